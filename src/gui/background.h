#pragma once

// Work whose answer can be large (a list, a whole clip, a history) runs on a
// pool thread, and its result lands on the receiver's thread by a queued call.
// A receiver deleted meanwhile drops the result; a receiver that moved on
// (another filter, another clip) drops it by comparing a Generation.

#include <memory>
#include <utility>

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

#include "gui/background_mode.h"

namespace tessarin::gui {

// Runs `work()` on the global pool; then `done(result)` on `receiver`'s thread.
template <class Work, class Done>
void run_in_background(QObject* receiver, Work work, Done done) {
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
    watcher->setFuture(QtConcurrent::run([work = std::move(work)]() mutable { return std::make_shared<T>(work()); }));
}

}  // namespace tessarin::gui
