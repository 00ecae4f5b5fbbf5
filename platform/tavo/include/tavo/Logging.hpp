#pragma once
#include <atomic>
#include <functional>
#include <string>

#include <log4cplus/logger.h>

namespace quon::tavo::logging {

// A logger of the platform's hierarchy. The first call in the process sets up
// log4cplus when the application has not: from the properties file that the
// environment variable TAVO_LOG_CONFIG names, else warnings and errors to
// stderr. The environment variable TAVO_LOG_LEVEL (TRACE, DEBUG, INFO, WARN,
// ERROR, FATAL or OFF) then sets the root level, whoever configured it.
// Once the logging has ended (see ended()), a logger that must not be used:
// log4cplus is gone or about to go.
log4cplus::Logger getLogger(const std::string& name);

namespace detail {
extern std::atomic<bool> loggingEnded;

// The threads inside the layer's logging (a log statement that logs, a
// logger asked for), which may hold log4cplus's locks meanwhile.
extern std::atomic<int> threadsLogging;

// Counts the calling thread as inside for its life. Made before the thread
// takes any of log4cplus's locks, so that a child forked while it holds one
// finds it counted.
class InsideLogging {
public:
    InsideLogging() noexcept { threadsLogging.fetch_add(1); }
    ~InsideLogging() { threadsLogging.fetch_sub(1); }
    InsideLogging(const InsideLogging&) = delete;
    InsideLogging& operator=(const InsideLogging&) = delete;
};
}  // namespace detail

// Whether the layer's logging has ended: set as the last of libtavo's static
// objects goes, after those of everything loaded later (the plug-ins, the
// bindings, the program) and before log4cplus's, which libtavo loaded
// first. Whatever runs from then on (the destructors of a library loaded
// before libtavo, of a plug-in host's globals, a thread of the program)
// neither logs nor asks for a logger: log4cplus's default context and
// per-thread data are destroyed with its static objects. In a child forked
// from the process it has ended from the fork on when the parent had begun
// to use the libraries (<tavo/util/ForkedChild.hpp>), or when another of its
// threads was inside the layer's logging at the fork: log4cplus's locks may
// be held there for good by threads of the parent that the child does not
// have. A child forked before either logs as any program does. The log
// statements of <tavo/LogMacros.hpp> check it first.
inline bool ended() noexcept { return detail::loggingEnded.load(std::memory_order_acquire); }

// From now on the events that `quiet` answers true for, asked on the thread
// that logs them, reach none of the appenders configured so far (the
// platform's own, once this call has set them up). Nothing once the
// logging has ended.
void dropEventsWhere(std::function<bool()> quiet);

}  // namespace quon::tavo::logging
