#pragma once

// Scroll bars in the dark palette: a surface-coloured track, a handle in the
// line colour that turns muted under the pointer, no arrow buttons. Rules for the QScrollBar type, to
// append to the style sheet of a scroll area, list or text view (they reach its
// own scroll bars).

#include <QString>

namespace tessarin::gui {

inline const QString& scroll_bar_rules() {
    static const QString rules = palette::themed(" QScrollBar:vertical { background: @surface; width: 10px; margin: 0; border: none; }"
        " QScrollBar:horizontal { background: @surface; height: 10px; margin: 0; border: none; }"
        " QScrollBar::handle:vertical { background: @line; min-height: 24px; border-radius: 4px; margin: 1px; }"
        " QScrollBar::handle:horizontal { background: @line; min-width: 24px; border-radius: 4px; margin: 1px; }"
        " QScrollBar::handle:hover { background: @muted; }"
        " QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
        " QScrollBar::add-page, QScrollBar::sub-page { background: none; }");
    return rules;
}

}  // namespace tessarin::gui
