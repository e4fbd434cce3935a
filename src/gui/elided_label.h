#pragma once

// A plain-text label that never asks for more width than it is given: a word
// too long for a line is drawn cut with an ellipsis, and with a line limit the
// last line ends with one when text is left over. Without word wrap it is one
// line, cut at the right. text() stays the whole text. Interface thread only.

#include <QLabel>
#include <QString>

class QPaintEvent;

namespace tessarin::gui {

class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // At most this many lines when words wrap; 0: no limit of its own.
    void set_max_lines(int lines);
    // The text as it is drawn at the present width.
    QString shown_text() const;

    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect text_rect() const;
    // The text as it shows within `text_width` pixels.
    QString fitted(int text_width) const;

    int max_lines_ = 0;
};

}  // namespace tessarin::gui
