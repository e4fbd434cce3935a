#include "gui/diff_format.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace tessarin::gui {

DiffLineColors diff_line_colors(const QString& line) {
    if (line.startsWith(QLatin1Char('+')) && !line.startsWith(QLatin1String("+++")))
        return {QColor("#3fb950"), QColor("#0d2a15")};
    if (line.startsWith(QLatin1Char('-')) && !line.startsWith(QLatin1String("---")))
        return {QColor("#f85149"), QColor("#2a0d0d")};
    if (line.startsWith(QLatin1String("@@"))) return {QColor("#4f8ef7"), QColor("#0d1117")};
    return {QColor("#8b949e"), QColor("#0d1117")};
}

void write_change_summary(QTextDocument* doc, const QString& summary) {
    doc->clear();
    if (summary.isEmpty()) return;
    QTextCursor cursor(doc);
    if (summary == INITIAL_CAPTURE) {
        QTextCharFormat muted;
        muted.setForeground(QColor("#8b949e"));
        cursor.insertText(QStringLiteral("Initial capture — no diff available."), muted);
        return;
    }
    static const QRegularExpression line_break(QStringLiteral("\r\n|\n|\r"));
    QStringList lines = summary.split(line_break);
    // A final line break ends the last line rather than starting an empty one.
    if (lines.size() > 1 && lines.last().isEmpty()) lines.removeLast();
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
}

}  // namespace tessarin::gui
