#include <tavo/util/LoopExecutor.hpp>

#include <thread>

namespace quon::tavo::util {
namespace {

// A loop executor and the thread that drives it.
class DrivenLoop {
public:
    DrivenLoop() : driver_([this] { executor_.loop(); }) {}
    ~DrivenLoop() {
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

private:
    boost::executors::loop_executor executor_;
    std::thread driver_;
};

}  // namespace

boost::executors::loop_executor& getThreadLocalLoopExecutor() {
    thread_local DrivenLoop loop;
    return loop.executor();
}

}  // namespace quon::tavo::util
