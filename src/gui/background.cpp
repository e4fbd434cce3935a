#include "gui/background.h"

#include <QCoreApplication>

namespace tessarin::gui {

namespace {
bool inline_work = false;
}  // namespace

void set_background_inline(bool on) { inline_work = on; }
bool background_inline() { return inline_work; }

QThreadPool* write_lane() {
    // A child of the application: its destruction waits for the writes still queued.
    static QThreadPool* lane = [] {
        auto* pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(1);
        pool->setObjectName(QStringLiteral("write_lane"));
        return pool;
    }();
    return lane;
}

}  // namespace tessarin::gui
