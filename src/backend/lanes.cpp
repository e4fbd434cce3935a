/*
 * Runs posted tasks on a lane's own threads and lends store connections through callbacks. A
 * lane's post, loop and stop share one queue under one mutex, which is released while a task runs.
 * The pool's idle connections, waiting requests and lent count live in a State that each lent
 * handle also holds, so a connection can still come back after the pool itself is gone. Callbacks
 * run outside the lock, on the thread that asked or the one that returned a connection.
 */
#include "backend/lanes.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "backend/store.h"

namespace tessarin::backend {

void lower_thread_priority(int nice) {
    // Linux applies a nice value to the calling thread alone.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
}

TaskLane::TaskLane(size_t threads, int nice) : thread_count_(threads), nice_(nice) {}

TaskLane::~TaskLane() { stop(); }

void TaskLane::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
        while (threads_.size() < thread_count_) threads_.emplace_back([this] { loop(nice_); });
    }
    wake_.notify_one();
}

// Must not run on one of the lane's own threads, which cannot join itself. The joins need no lock:
// once stopping_ is set, post() adds no thread. A later call, as from the destructor, finds
// nothing left to join.
void TaskLane::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

void TaskLane::loop(int nice) {
    if (nice) lower_thread_priority(nice);
    std::unique_lock lock(mutex_);
    for (;;) {
        // The condition is tested before sleeping, so a task posted while the threads were busy is
        // found without another notify.
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // its captures go before the lock is taken again
        lock.lock();
    }
}

struct StorePool::State : std::enable_shared_from_this<State> {
    Open open;
    size_t max = 0;
    size_t keep = 0;
    std::mutex mutex;
    size_t lent = 0;
    std::vector<std::unique_ptr<Store>> idle;
    std::deque<Ready> waiting;

    std::shared_ptr<Store> lend(Store* store) {
        auto self = shared_from_this();
        return std::shared_ptr<Store>(store, [self](Store* s) { self->give_back(std::unique_ptr<Store>(s)); });
    }

    void give_back(std::unique_ptr<Store> store) {
        std::unique_lock lock(mutex);
        // The connection goes straight to the oldest request and lent stays as it is: with max 2
        // and both out, still 2. The lock is released first because next may drop its handle at
        // once, which enters give_back again.
        if (!waiting.empty()) {
            Ready next = std::move(waiting.front());
            waiting.pop_front();
            lock.unlock();
            next(lend(store.release()), {});
            return;
        }
        --lent;
        if (idle.size() < keep) {
            idle.push_back(std::move(store));
            return;
        }
        lock.unlock();  // the connection closes outside the lock
    }
};

StorePool::StorePool(Open open, size_t max, size_t keep) : state_(std::make_shared<State>()) {
    state_->open = std::move(open);
    state_->max = max;
    state_->keep = keep;
}

StorePool::~StorePool() = default;

bool StorePool::open_ahead(size_t count, std::string* error) {
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<Store> s = state_->open(error);
        if (!s) return false;
        std::lock_guard lock(state_->mutex);
        state_->idle.push_back(std::move(s));
    }
    return true;
}

void StorePool::acquire(Ready ready) {
    std::unique_lock lock(state_->mutex);
    if (!state_->idle.empty()) {
        std::unique_ptr<Store> s = std::move(state_->idle.back());
        state_->idle.pop_back();
        ++state_->lent;
        lock.unlock();
        ready(state_->lend(s.release()), {});
        return;
    }
    if (state_->lent >= state_->max) {
        state_->waiting.push_back(std::move(ready));
        return;
    }
    // Counted before the lock is released, so requests arriving during the slow open see this
    // place as taken.
    ++state_->lent;
    lock.unlock();
    std::string error;
    std::unique_ptr<Store> s = state_->open(&error);
    if (!s) {
        {
            std::lock_guard again(state_->mutex);
            --state_->lent;
        }
        ready(nullptr, error);
        return;
    }
    ready(state_->lend(s.release()), {});
}

}  // namespace tessarin::backend
