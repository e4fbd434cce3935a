#pragma once

// Writes a version's change summary into a text document as a coloured
// unified diff: one character format per line, the background on the line's
// characters only.

#include <QColor>
#include <QString>

class QTextDocument;

namespace tessarin::gui {

inline const QString INITIAL_CAPTURE = QStringLiteral("Initial capture");

struct DiffLineColors {
    QColor foreground;
    QColor background;
};

// The colours of the first rule the line's beginning matches.
DiffLineColors diff_line_colors(const QString& line);

// Clears `doc` and writes `summary`: nothing for an empty one, the grey notice
// for "Initial capture", otherwise every line followed by a line break.
void write_change_summary(QTextDocument* doc, const QString& summary);

}  // namespace tessarin::gui
