#include <tavo/util/LoopExecutor.hpp>

#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/Signals.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quon::tavo::util {
namespace {

class DrivenLoop;

// The calling thread's loop while it has one; never made just to be looked at.
thread_local DrivenLoop* existing = nullptr;

// A loop executor and the thread that drives it.
class DrivenLoop {
public:
    DrivenLoop() : driver_(startThread([this] { executor_.loop(); })) { existing = this; }
    ~DrivenLoop() {
        existing = nullptr;
        executor_.close();
        if (driver_.get_id() == std::this_thread::get_id()) {
            // A closure let the last owner go on the driver itself.
            driver_.detach();
        } else {
            driver_.join();
        }
    }
    DrivenLoop(const DrivenLoop&) = delete;
    DrivenLoop& operator=(const DrivenLoop&) = delete;

    boost::executors::loop_executor& executor() { return executor_; }
    // A forked child has the calling thread's loop but not its driver.
    bool driven() const noexcept { return !process_.inherited(); }

private:
    util::OwningProcess process_;
    boost::executors::loop_executor executor_;
    std::thread driver_;
};

}  // namespace

boost::executors::loop_executor& getThreadLocalLoopExecutor() {
    thread_local DrivenLoop loop;
    return loop.executor();
}

void catchUpThreadLocalLoopExecutor(std::chrono::milliseconds bound) {
    if (existing == nullptr || !existing->driven()) return;
    // Shared with the closure, which may run after a wait that gave up.
    struct Mark {
        std::mutex mutex;
        std::condition_variable reached;
        bool done = false;
    };
    auto mark = std::make_shared<Mark>();
    try {
        existing->executor().submit([mark] {
            std::lock_guard<std::mutex> lock(mark->mutex);
            mark->done = true;
            mark->reached.notify_all();
        });
    } catch (const boost::sync_queue_is_closed&) {
        return;  // the thread is ending: its driver runs what is queued
    }
    std::unique_lock<std::mutex> lock(mark->mutex);
    mark->reached.wait_for(lock, bound, [&mark] { return mark->done; });
}

}  // namespace quon::tavo::util
