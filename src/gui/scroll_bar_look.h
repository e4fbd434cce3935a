#pragma once

// Scroll bars in the dark palette: a #161b22 track, a #21262d handle that turns
// #8b949e under the pointer, no arrow buttons. Rules for the QScrollBar type, to
// append to the style sheet of a scroll area, list or text view (they reach its
// own scroll bars).

#include <QString>

namespace tessarin::gui {

inline const QString& scroll_bar_rules() {
    static const QString rules = QStringLiteral(
        " QScrollBar:vertical { background: #161b22; width: 10px; margin: 0; border: none; }"
        " QScrollBar:horizontal { background: #161b22; height: 10px; margin: 0; border: none; }"
        " QScrollBar::handle:vertical { background: #21262d; min-height: 24px; border-radius: 4px; margin: 1px; }"
        " QScrollBar::handle:horizontal { background: #21262d; min-width: 24px; border-radius: 4px; margin: 1px; }"
        " QScrollBar::handle:hover { background: #8b949e; }"
        " QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
        " QScrollBar::add-page, QScrollBar::sub-page { background: none; }");
    return rules;
}

}  // namespace tessarin::gui
