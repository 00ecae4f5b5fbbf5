#pragma once
#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/thread/executors/loop_executor.hpp>

namespace quon::tavo::util {

// The loop executor of the calling thread, for continuations that must not
// run on the thread that completes a future. Each thread's executor is driven
// by a thread of its own, started on first use, that runs every closure
// submitted to it in order; when the calling thread ends, its executor is
// closed, the driver runs the closures still queued and is joined.
boost::executors::loop_executor& getThreadLocalLoopExecutor();

}  // namespace quon::tavo::util
