#include "gui/elided_label.h"

#include <QFontMetrics>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOption>
#include <QTextLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace tessarin::gui {

namespace {

constexpr QChar ELLIPSIS(0x2026);

// Every run of non-blank characters wider than `width` cut to fit, ellipsis included.
QString cut_long_words(const QString& text, const QFontMetrics& fm, int width) {
    static const QRegularExpression word(QStringLiteral("\\S+"));
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        const QString w = m.captured();
        out += fm.horizontalAdvance(w) > width ? fm.elidedText(w, Qt::ElideRight, width) : w;
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

void chop_char(QString& s) {
    s.chop(s.size() >= 2 && s.back().isLowSurrogate() ? 2 : 1);
}

// The text's first `max_lines` lines as word wrap makes them at `width`; when
// text is left over, the last of them ends with an ellipsis.
QString limit_lines(const QString& text, const QFont& font, const QFontMetrics& fm, int width, int max_lines) {
    QString laid = text;
    laid.replace(u'\n', QChar::LineSeparator);  // same length: positions stay valid
    QTextLayout layout(laid, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    std::vector<std::pair<int, int>> lines;  // start, length
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.emplace_back(line.textStart(), line.textLength());
        if (static_cast<int>(lines.size()) > max_lines) break;
    }
    layout.endLayout();
    if (static_cast<int>(lines.size()) <= max_lines) return text;

    const auto [start, length] = lines[static_cast<size_t>(max_lines - 1)];
    QString last = text.mid(start, length);
    while (!last.isEmpty() && last.back().isSpace()) chop_char(last);
    while (!last.isEmpty() && fm.horizontalAdvance(last + ELLIPSIS) > width) chop_char(last);
    return text.left(start) + last + ELLIPSIS;
}

}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // A framed label indents its text by half an "x" unless told otherwise; the
    // fitting below counts on the contents rectangle alone.
    setIndent(0);
}

void ElidedLabel::set_max_lines(int lines) {
    max_lines_ = lines;
    updateGeometry();
    update();
}

QRect ElidedLabel::text_rect() const {
    const int m = margin();
    return contentsRect().adjusted(m, m, -m, -m);
}

QString ElidedLabel::shown_text() const { return fitted(std::max(1, text_rect().width())); }

QString ElidedLabel::fitted(int text_width) const {
    const QFontMetrics fm = fontMetrics();
    if (!wordWrap()) return fm.elidedText(text(), Qt::ElideRight, text_width);
    QString shown = cut_long_words(text(), fm, text_width);
    if (max_lines_ > 0) shown = limit_lines(shown, font(), fm, text_width, max_lines_);
    return shown;
}

QSize ElidedLabel::minimumSizeHint() const {
    QSize hint = QLabel::minimumSizeHint();
    const QMargins m = contentsMargins();
    const int least = fontMetrics().horizontalAdvance(ELLIPSIS) + m.left() + m.right() + 2 * margin();
    hint.setWidth(std::min(hint.width(), least));
    return hint;
}

int ElidedLabel::heightForWidth(int width) const {
    if (!wordWrap()) return QLabel::heightForWidth(width);
    const QMargins m = contentsMargins();
    const int text_width = std::max(1, width - m.left() - m.right() - 2 * margin());
    QString shown = fitted(text_width);
    if (shown.isEmpty()) shown = QStringLiteral(" ");
    const QRect box = fontMetrics().boundingRect(0, 0, text_width, 0x7fff, Qt::TextWordWrap, shown);
    return std::max(box.height() + m.top() + m.bottom() + 2 * margin(), minimumHeight());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    // As QLabel paints plain text, with the fitted text in place of the whole.
    QPainter painter(this);
    drawFrame(&painter);
    const QString shown = shown_text();
    int flags = QStyle::visualAlignment(shown.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight, alignment());
    if (wordWrap()) flags |= Qt::TextWordWrap;
    QStyleOption option;
    option.initFrom(this);
    style()->drawItemText(&painter, text_rect(), flags, option.palette, isEnabled(), shown, foregroundRole());
}

}  // namespace tessarin::gui
