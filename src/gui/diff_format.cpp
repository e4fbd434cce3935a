#include "gui/diff_format.h"
#include "gui/palette.h"

#include <QRegularExpression>

#include <algorithm>
#include <QStringList>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace tessarin::gui {

DiffLineColors diff_line_colors(const QString& line) {
    if (line.startsWith(QLatin1Char('+')) && !line.startsWith(QLatin1String("+++")))
        return {palette::color(palette::success), palette::color(palette::success_fill)};
    if (line.startsWith(QLatin1Char('-')) && !line.startsWith(QLatin1String("---")))
        return {palette::color(palette::failure), palette::color(palette::failure_fill)};
    if (line.startsWith(QLatin1String("@@"))) return {palette::color(palette::accent), palette::color(palette::canvas)};
    return {palette::color(palette::muted), palette::color(palette::canvas)};
}

void write_change_summary(QTextDocument* doc, const QString& summary, qsizetype more_lines) {
    doc->clear();
    if (summary.isEmpty()) return;
    QTextCursor cursor(doc);
    if (summary == INITIAL_CAPTURE) {
        QTextCharFormat muted;
        muted.setForeground(palette::color(palette::muted));
        cursor.insertText(QStringLiteral("Initial capture — no diff available."), muted);
        return;
    }
    static const QRegularExpression line_break(QStringLiteral("\r\n|\n|\r"));
    QStringList lines = summary.split(line_break);
    // A final line break ends the last line rather than starting an empty one.
    if (lines.size() > 1 && lines.last().isEmpty()) lines.removeLast();
    // A huge diff: what fits the caps, then how much was left out.
    qsizetype shown = 0, chars = 0;
    while (shown < lines.size() && shown < DIFF_MAX_LINES && chars + lines[shown].size() <= DIFF_MAX_CHARS)
        chars += lines[shown++].size() + 1;
    const qsizetype left_out = lines.size() - shown + more_lines;
    lines.resize(shown);
    // Every line is laid out left to right: a line of right-to-left text would
    // otherwise start at the right and carry its "+" or "-" to the far end.
    QTextBlockFormat block;
    block.setLayoutDirection(Qt::LeftToRight);
    cursor.setBlockFormat(block);
    for (const QString& line : lines) {
        const DiffLineColors colors = diff_line_colors(line);
        QTextCharFormat format;
        format.setForeground(colors.foreground);
        format.setBackground(colors.background);
        cursor.insertText(line, format);
        cursor.insertBlock(block, format);
    }
    if (left_out > 0) {
        QTextCharFormat muted;
        muted.setForeground(palette::color(palette::muted));
        muted.setFontItalic(true);
        cursor.insertText(QStringLiteral("… %1 more lines not shown").arg(left_out), muted);
    }
}

SummaryHead summary_head(const std::string& summary) {
    size_t end = 0;
    int lines = 0;
    while (end < summary.size() && lines <= DIFF_MAX_LINES && end <= static_cast<size_t>(DIFF_MAX_CHARS) * 4) {
        const size_t nl = summary.find('\n', end);
        if (nl == std::string::npos) {
            end = summary.size();
            break;
        }
        end = nl + 1;
        ++lines;
    }
    if (end >= summary.size()) return {QString::fromStdString(summary), 0};
    const auto rest = std::count(summary.begin() + static_cast<std::ptrdiff_t>(end), summary.end(), '\n');
    // A last line without a line break counts too.
    const bool open_end = summary.back() != '\n';
    return {QString::fromUtf8(summary.data(), static_cast<qsizetype>(end)), static_cast<qsizetype>(rest + open_end)};
}

}  // namespace tessarin::gui
