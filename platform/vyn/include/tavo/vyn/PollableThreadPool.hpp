#pragma once
#include <pthread.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/thread/concurrent_queues/sync_queue.hpp>
#include <boost/thread/executors/work.hpp>

namespace quon::tavo::rr::detail {

// The executor of a VynServer, usable with boost::future::then. It has no
// thread of its own: tasks run on the owner thread, the server thread that
// owns the server socket, so every reply is sent there. A task submitted on
// the owner thread runs at once; one submitted elsewhere is queued and the
// owner is woken through the notifier, after which it calls
// try_executing_one() until that returns false.
class pollable_thread_pool {
public:
    using work = boost::executors::work;

    explicit pollable_thread_pool(std::function<void()> notifier = nullptr);
    ~pollable_thread_pool();

    pollable_thread_pool(const pollable_thread_pool&) = delete;
    pollable_thread_pool& operator=(const pollable_thread_pool&) = delete;

    // Refuses further tasks from other threads; queued ones stay runnable.
    void close();
    bool closed();

    // Throws boost::concurrent::sync_queue_is_closed when queued after
    // close(), and std::bad_function_call (after queueing) without notifier.
    void submit(work&& task);

    template <typename Closure, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Closure>, work>>>
    void submit(Closure&& closure) {
        submit(work(std::forward<Closure>(closure)));
    }

    // Runs the oldest queued task, if any, on the calling thread; never waits.
    // A task that throws ends the process, as it would on any executor thread.
    bool try_executing_one() noexcept;

    // The owner side, for the server thread.
    void setOwner(pthread_t thread);
    // After this no thread is the owner, so a thread that later gets the same
    // id cannot run tasks inline by mistake.
    void clearOwner();
    bool isOwnerThread() const;
    // Destroys the queued tasks without running them, for an owner that stops.
    void discardQueued() noexcept;

private:
    std::atomic<pthread_t> owner_{0};
    boost::concurrent::sync_queue<work> queue_;
    const std::function<void()> notifier_;
};

}  // namespace quon::tavo::rr::detail
