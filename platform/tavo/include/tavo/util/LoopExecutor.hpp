#pragma once
#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/thread/executors/loop_executor.hpp>

#include <chrono>

namespace quon::tavo::util {

// The loop executor of the calling thread, for continuations that must not
// run on the thread that completes a future. Each thread's executor is driven
// by a thread of its own, started on first use, that runs every closure
// submitted to it in order; when the calling thread ends, its executor is
// closed, the driver runs the closures still queued and is joined.
boost::executors::loop_executor& getThreadLocalLoopExecutor();

// Waits, at most `bound`, until the calling thread's executor has run every
// closure submitted to it so far; returns at once for a thread that has none.
// A thread that has just failed futures (closing a client) calls it so that
// their continuations have run when it goes on.
void catchUpThreadLocalLoopExecutor(std::chrono::milliseconds bound);

}  // namespace quon::tavo::util
