#include "gui/long_text.h"

#include "contract/text.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

namespace tessarin::gui {

namespace {

// The end of the part that starts at `from`: PART_BYTES on, moved back to a
// line break near it when there is one, and never inside a UTF-8 sequence.
size_t part_end(const std::string& text, size_t from) {
    if (text.size() - from <= LongText::PART_BYTES) return text.size();
    size_t end = from + LongText::PART_BYTES;
    const size_t line = text.rfind('\n', end - 1);
    if (line != std::string::npos && line >= from && end - line < 4096) return line + 1;
    return cut_before(text, end);
}

}  // namespace

LongText::LongText(QPlainTextEdit* view) : QObject(view), view_(view) {
    QScrollBar* bar = view->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, &LongText::follow_scroll);
    connect(bar, &QScrollBar::rangeChanged, this, &LongText::follow_scroll);
}

void LongText::show(const SharedText& text) {
    text_ = text;
    const std::string& s = text_.str();
    shown_ = part_end(s, 0);
    view_->setPlainText(QString::fromUtf8(s.data(), static_cast<qsizetype>(shown_)));
    // A read-only view: the parts appended later need no undo history.
    view_->document()->setUndoRedoEnabled(false);
    follow_scroll();
}

void LongText::forget() {
    text_ = SharedText();
    shown_ = 0;
}

void LongText::show_more() {
    const std::string& s = text_.str();
    if (shown_ >= s.size()) return;
    // The insertion moves the scroll bar's range at once, which asks for the
    // next part: this one counts as shown before it is inserted.
    const size_t from = shown_;
    shown_ = part_end(s, from);
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromUtf8(s.data() + from, static_cast<qsizetype>(shown_ - from)));
}

void LongText::follow_scroll() {
    if (shown_ >= text_.str().size()) return;
    const QScrollBar* bar = view_->verticalScrollBar();
    // Within a page of the end, or nothing to scroll yet: the next part.
    if (bar->maximum() == 0 || bar->value() >= bar->maximum() - bar->pageStep()) show_more();
}

}  // namespace tessarin::gui
