/*
 * Counts overlapping loads and shows them as one delayed label: the first begin starts a one-shot
 * timer, the last end stops it and hides the label.
 */
#include "gui/busy_indicator.h"
#include "gui/palette.h"

#include <QTimer>

namespace tessarin::gui {

BusyIndicator::BusyIndicator(QWidget* parent) : QLabel(QStringLiteral("Loading…"), parent) {
    setObjectName(QStringLiteral("busy_indicator"));
    setStyleSheet(palette::themed("color: @muted; font-size: 11px; border: none; background: transparent;"));
    hide();
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    timer_->setInterval(SHOW_AFTER_MS);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (pending_ > 0) show();
    });
}

void BusyIndicator::begin() {
    if (pending_++ == 0) timer_->start();
}

void BusyIndicator::end() {
    // An end without a begin is ignored, so the count cannot go negative.
    if (pending_ == 0 || --pending_ > 0) return;
    timer_->stop();
    hide();
}

}  // namespace tessarin::gui
