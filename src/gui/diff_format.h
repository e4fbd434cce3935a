#pragma once

// Writes a version's change summary into a text document as a coloured
// unified diff: one character format per line, the background on the line's
// characters only.

#include <QColor>
#include <QString>

#include <string>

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
// for "Initial capture", otherwise every line followed by a line break. At
// most DIFF_MAX_LINES lines and DIFF_MAX_CHARS characters are laid out; a muted
// last line says how many lines were left out.
inline constexpr int DIFF_MAX_LINES = 2000;
inline constexpr int DIFF_MAX_CHARS = 200 * 1024;
// `more_lines`: lines of the summary left out of `summary` already.
void write_change_summary(QTextDocument* doc, const QString& summary, qsizetype more_lines = 0);

// The start of a stored summary, long enough for write_change_summary's caps,
// and how many lines follow it; only the start is converted.
struct SummaryHead {
    QString text;
    qsizetype more_lines = 0;
};
SummaryHead summary_head(const std::string& summary);

}  // namespace tessarin::gui
