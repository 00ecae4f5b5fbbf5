#include <tavo/Logging.hpp>

#include <pthread.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <tavo/LogMacros.hpp>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/filter.h>
#include <log4cplus/spi/loggingevent.h>

#include <tavo/util/ForkedChild.hpp>

namespace quon::tavo::logging {

namespace detail {
std::atomic<bool> loggingEnded{false};
std::atomic<int> threadsLogging{0};
}  // namespace detail

namespace {

// Made before every other static object of libtavo, so destroyed after them
// all (the end of the program's last work among them) and after those of
// everything loaded later, right before log4cplus's own.
//
// log4cplus starts its thread pool as it loads, and its destruction at exit
// waits for the pool's workers, which a forked child does not have, whether
// or not its parent used the libraries. Such a child ends here instead, with
// the status its exit() was given and its output flushed: all of its exit
// work has run but log4cplus's and that of the libraries loaded before
// libtavo. A child forked from the libraries' user has ended earlier
// (<tavo/util/ForkedChild.hpp>).
struct EndOfLogging {
    EndOfLogging() = default;
    EndOfLogging(const EndOfLogging&) = delete;
    EndOfLogging& operator=(const EndOfLogging&) = delete;
    ~EndOfLogging() {
        detail::loggingEnded.store(true, std::memory_order_release);
        int status = 0;
        if (util::forkedChildExiting(status)) util::endForkedChildNow(status);
    }
};

__attribute__((init_priority(101))) const EndOfLogging endOfLogging;

// A child forked from this process has none of its other threads, and
// log4cplus's locks that one of them held at the fork stay held there for
// good. The layer's logging ends in the child, from the fork on, where a
// thread of the parent may have held one: once the parent had begun to use
// the libraries (a listener may be logging, a thread of a middleware asking
// for a logger), or while another thread was inside the layer's logging.
// Nothing the child runs before it ends or execs (a Python program's exit
// hooks, a refused make) then takes one of them. A child forked before
// either logs as any program does.
void decideLoggingInForkedChild() {
    if (util::forkedFromLibrariesUser() || detail::threadsLogging.load() != 0) {
        detail::loggingEnded.store(true, std::memory_order_release);
    }
}

const int forkWatched = ::pthread_atfork(nullptr, nullptr, &decideLoggingInForkedChild);

bool levelFromName(const std::string& name, log4cplus::LogLevel& level) {
    static const std::pair<const char*, log4cplus::LogLevel> levels[] = {
        {"TRACE", log4cplus::TRACE_LOG_LEVEL}, {"DEBUG", log4cplus::DEBUG_LOG_LEVEL},
        {"INFO", log4cplus::INFO_LOG_LEVEL},   {"WARN", log4cplus::WARN_LOG_LEVEL},
        {"ERROR", log4cplus::ERROR_LOG_LEVEL}, {"FATAL", log4cplus::FATAL_LOG_LEVEL},
        {"OFF", log4cplus::OFF_LOG_LEVEL}};
    for (const auto& [text, value] : levels) {
        if (name == text) {
            level = value;
            return true;
        }
    }
    return false;
}

// An application that configured log4cplus itself keeps its appenders and
// level. One that did not (a Python program cannot) may name a configuration
// file in the environment; the level switch still wins, as an operator's
// override.
void configure() {
    log4cplus::initialize();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    if (root.getAllAppenders().empty()) {
        const char* file = std::getenv("TAVO_LOG_CONFIG");
        const bool named = file != nullptr && *file != '\0';
        if (named && std::ifstream(file)) {
            log4cplus::PropertyConfigurator::doConfigure(file);
        } else {
            log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true /* stderr */, true /* flush */));
            console->setLayout(std::make_unique<log4cplus::PatternLayout>("%D{%H:%M:%S.%q} %-5p %c - %m%n"));
            root.addAppender(console);
            root.setLogLevel(log4cplus::WARN_LOG_LEVEL);
            if (named) {
                TAVO_LOG_WARN(root, "Ignoring TAVO_LOG_CONFIG=" << file << ": the file cannot be read");
            }
        }
    }
    if (const char* env = std::getenv("TAVO_LOG_LEVEL"); env != nullptr && *env != '\0') {
        log4cplus::LogLevel level;
        if (levelFromName(env, level)) {
            root.setLogLevel(level);
        } else {
            TAVO_LOG_WARN(root, "Ignoring TAVO_LOG_LEVEL=" << env
                                     << ": expected TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF");
        }
    }
}

}  // namespace

log4cplus::Logger getLogger(const std::string& name) {
    const detail::InsideLogging inside;
    if (ended()) return log4cplus::Logger();
    static std::once_flag once;
    std::call_once(once, configure);
    return log4cplus::Logger::getInstance(name);
}

void dropEventsWhere(std::function<bool()> quiet) {
    const detail::InsideLogging inside;
    if (ended()) return;
    getLogger("korr");
    std::vector<log4cplus::Logger> loggers = log4cplus::Logger::getCurrentLoggers();
    loggers.push_back(log4cplus::Logger::getRoot());
    for (auto& logger : loggers) {
        for (auto& appender : logger.getAllAppenders()) {
            appender->addFilter([quiet](const log4cplus::spi::InternalLoggingEvent&) {
                return quiet() ? log4cplus::spi::DENY : log4cplus::spi::NEUTRAL;
            });
        }
    }
}

}  // namespace quon::tavo::logging
