#pragma once

// Threads and connections for the service's work off the io thread: a Lane
// runs tasks in order on its own threads; a StorePool lends store connections.
// Both are safe to use from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessarin::backend {

class Store;

// Gives the calling thread (alone) a lower priority: `nice` as in nice(1).
void lower_thread_priority(int nice);

class TaskLane {
public:
    // `nice`: a priority below the others' (for background work). The
    // threads start with the first task.
    TaskLane(size_t threads, int nice = 0);
    ~TaskLane();
    TaskLane(const TaskLane&) = delete;
    TaskLane& operator=(const TaskLane&) = delete;

    // Tasks must not throw. After stop() they are dropped.
    void post(std::function<void()> task);
    // Ends the threads once their current tasks end; queued ones are dropped.
    void stop();

private:
    void loop(int nice);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    size_t thread_count_;
    int nice_;
    std::vector<std::thread> threads_;
};

// Lends up to `max` connections opened by `open`, keeping `keep` of the
// returned ones for later. A request that finds all lent waits for the next
// one returned, in order. The lender's handle returns the connection when the
// last copy goes, on whichever thread that is.
class StorePool {
public:
    using Open = std::function<std::unique_ptr<Store>(std::string* error)>;
    // Called with a connection, or with null and why none could be opened.
    using Ready = std::function<void(std::shared_ptr<Store> store, const std::string& error)>;

    StorePool(Open open, size_t max, size_t keep);
    ~StorePool();
    // Opens up to `count` connections ahead of need (false with the reason
    // when one cannot be opened), so that the first requests find them ready,
    // and find them even once the file can no longer be opened.
    bool open_ahead(size_t count, std::string* error);
    void acquire(Ready ready);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tessarin::backend
