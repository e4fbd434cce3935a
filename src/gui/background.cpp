#include "gui/background.h"

#include <QCoreApplication>

namespace tessarin::gui {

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
