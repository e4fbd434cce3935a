#pragma once

// Shows a text of any length in a plain-text view a part at a time: the first
// part at once, each next one as the view's scroll bar nears its end. A view
// never lays out more than the user has scrolled through, so a 15 MB clip costs
// what its first part costs. Interface thread only.

#include <cstddef>

#include <QObject>

#include "contract/records.h"

class QPlainTextEdit;

namespace tessarin::gui {

class LongText : public QObject {
    Q_OBJECT

public:
    static constexpr size_t PART_BYTES = 128 * 1024;

    explicit LongText(QPlainTextEdit* view);

    // Replaces what the view shows with the start of `text`.
    void show(const SharedText& text);
    // The view's text is someone else's now (a failure written into it).
    void forget();
    void show_more();

private:
    void follow_scroll();

    QPlainTextEdit* view_;
    SharedText text_;
    size_t shown_ = 0;
};

}  // namespace tessarin::gui
