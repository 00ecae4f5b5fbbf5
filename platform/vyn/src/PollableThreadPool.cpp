/*
 * Runs a task at once when the owner thread submits it; from other threads it queues the task and
 * calls the notifier, and try_executing_one() runs it later.
 */
#include <tavo/vyn/PollableThreadPool.hpp>

namespace quon::tavo::rr::detail {

pollable_thread_pool::pollable_thread_pool(std::function<void()> notifier) : notifier_(std::move(notifier)) {}

pollable_thread_pool::~pollable_thread_pool() = default;

void pollable_thread_pool::close() { queue_.close(); }

bool pollable_thread_pool::closed() { return queue_.closed(); }

void pollable_thread_pool::submit(work&& task) {
    if (isOwnerThread()) {
        task();
        return;
    }
    queue_.push(boost::move(task));
    // After the push, so that a thread woken by this finds the task.
    notifier_();
}

// A task must let no exception out: noexcept would end the process.
bool pollable_thread_pool::try_executing_one() noexcept {
    work task;
    if (queue_.try_pull(task) != boost::concurrent::queue_op_status::success) return false;
    task();
    return true;
}

void pollable_thread_pool::setOwner(pthread_t thread) { owner_ = thread; }

void pollable_thread_pool::clearOwner() { owner_ = 0; }

bool pollable_thread_pool::isOwnerThread() const {
    const pthread_t owner = owner_.load();
    // 0 means no owner, so every submit() queues.
    return owner != 0 && pthread_equal(owner, pthread_self());
}

void pollable_thread_pool::discardQueued() noexcept {
    work task;
    while (queue_.try_pull(task) == boost::concurrent::queue_op_status::success) task = work();
}

}  // namespace quon::tavo::rr::detail
