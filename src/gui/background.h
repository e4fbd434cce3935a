#pragma once

// Every service call of the interface runs on a pool thread, and its result
// lands on the receiver's thread by a queued call; the interface thread never
// waits for the service. A receiver deleted meanwhile drops the result; a
// receiver that moved on (another filter, another clip) drops it by comparing
// a Generation. Writes go one after another on a lane of their own, in the
// order they were asked for, so a later write is never overtaken by an earlier one.

#include <memory>
#include <utility>

#include <QFutureWatcher>
#include <QObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "gui/background_mode.h"

namespace tessarin::gui {

// The one thread that runs writes, in order. It belongs to the application:
// writes still queued when the event loop ends are sent before the process ends.
QThreadPool* write_lane();

// Runs `work()` on `pool`; then `done(result)` on `receiver`'s thread.
template <class Work, class Done>
void run_on(QThreadPool* pool, QObject* receiver, Work work, Done done) {
    using T = decltype(work());
    if (background_inline()) {
        done(work());
        return;
    }
    // The result travels in a shared box: QFuture wants copyable results.
    using Box = std::shared_ptr<T>;
    auto* watcher = new QFutureWatcher<Box>(receiver);
    QObject::connect(watcher, &QFutureWatcherBase::finished, receiver,
                     [watcher, done = std::move(done)]() mutable {
                         Box box = watcher->result();
                         watcher->deleteLater();
                         done(std::move(*box));
                     });
    watcher->setFuture(
        QtConcurrent::run(pool, [work = std::move(work)]() mutable { return std::make_shared<T>(work()); }));
}

// Reads: on the global pool, answered in any order.
template <class Work, class Done>
void run_in_background(QObject* receiver, Work work, Done done) {
    run_on(QThreadPool::globalInstance(), receiver, std::move(work), std::move(done));
}

// Writes: on the write lane, answered in the order they were asked for.
template <class Work, class Done>
void run_in_order(QObject* receiver, Work work, Done done) {
    run_on(write_lane(), receiver, std::move(work), std::move(done));
}

}  // namespace tessarin::gui
