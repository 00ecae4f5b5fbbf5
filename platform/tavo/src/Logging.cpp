#include <tavo/Logging.hpp>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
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
}  // namespace detail

namespace {

// Made before every other static object of libtavo, so destroyed after them
// all (the end of the program's last work among them) and after those of
// everything loaded later, right before log4cplus's own.
struct EndOfLogging {
    EndOfLogging() = default;
    EndOfLogging(const EndOfLogging&) = delete;
    EndOfLogging& operator=(const EndOfLogging&) = delete;
    ~EndOfLogging() { detail::loggingEnded.store(true, std::memory_order_release); }
};

__attribute__((init_priority(101))) const EndOfLogging endOfLogging;

// A child forked from this process has none of its other threads, and
// log4cplus's locks that one of them held at the fork (a listener that was
// logging, or asking for a logger) stay held there for good: the layer's
// logging has ended in the child, from the fork on, so that nothing it runs
// before it ends or execs (a Python program's exit hooks, a refused make)
// takes one of them.
void endLoggingInForkedChild() { detail::loggingEnded.store(true, std::memory_order_release); }

const int forkWatched = ::pthread_atfork(nullptr, nullptr, &endLoggingInForkedChild);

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

// log4cplus starts its thread pool as it loads, and its destruction at exit
// waits for the pool's workers, which a forked child does not have. Such a
// child ends here instead, with the status it was given and its output
// flushed, once the exit work registered after the first logger is done:
// what would run after this point (log4cplus's, that of libraries loaded
// earlier) belongs to the parent.
const util::OwningProcess loadedIn;

void endForkedChild(int status, void*) {
    if (!loadedIn.inherited()) return;
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

// An application that configured log4cplus itself keeps its appenders and
// level. One that did not (a Python program cannot) may name a configuration
// file in the environment; the level switch still wins, as an operator's
// override.
void configure() {
    // Registered here rather than as the library loads: the handlers of
    // libraries that load before the program starts run after the libraries'
    // own exit work, log4cplus's among it.
    ::on_exit(&endForkedChild, nullptr);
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
    if (ended()) return log4cplus::Logger();
    static std::once_flag once;
    std::call_once(once, configure);
    return log4cplus::Logger::getInstance(name);
}

void dropEventsWhere(std::function<bool()> quiet) {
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
