#include <tavo/Logging.hpp>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <tavo/LogMacros.hpp>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/factory.h>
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

// The stdio stream behind one of the standard C++ streams, or null.
std::FILE* standardFileOf(const log4cplus::tostream& stream) {
    if (&stream == &std::cerr || &stream == &std::clog) return stderr;
    if (&stream == &std::cout) return stdout;
    return nullptr;
}

// A console line of the layer's goes out whole, in one write to its
// descriptor, rather than in the pieces a log4cplus layout writes to the
// stream: a padded level goes a character at a time, which the C library
// keeps in the stream's buffer until its write has returned, and a child
// forked meanwhile by another thread would write that part of the parent's
// line as it ends. So no buffer of the process ever holds part of a line.
// What the program left in the stream's buffer goes out first, under the
// stream's lock, so that its output and the lines keep their order.
class WholeLines : public log4cplus::Layout {
public:
    explicit WholeLines(std::unique_ptr<log4cplus::Layout> layout) : layout_(std::move(layout)) {}

    void formatAndAppend(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event) override {
        std::FILE* const file = standardFileOf(output);
        if (file == nullptr) {
            layout_->formatAndAppend(output, event);
            return;
        }
        std::ostringstream formatted;
        layout_->formatAndAppend(formatted, event);
        const std::string line = formatted.str();
        ::flockfile(file);
        output.flush();
        std::fflush(file);
        const int fd = ::fileno(file);
        for (std::size_t done = 0; fd >= 0 && done < line.size();) {
            const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;  // as a stream that fails drops the line
            done += static_cast<std::size_t>(written);
        }
        ::funlockfile(file);
    }

private:
    const std::unique_ptr<log4cplus::Layout> layout_;
};

// The layout that log4cplus gives an appender of `properties` (those of
// "log4cplus.appender.<name>."), which the appender keeps to itself.
std::unique_ptr<log4cplus::Layout> layoutOf(const log4cplus::helpers::Properties& properties) {
    const log4cplus::tstring name = properties.getProperty(LOG4CPLUS_TEXT("layout"));
    if (name.empty()) return std::make_unique<log4cplus::SimpleLayout>();
    log4cplus::spi::LayoutFactory* factory = log4cplus::spi::getLayoutFactoryRegistry().get(name);
    if (factory == nullptr) return nullptr;
    return factory->createObject(properties.getPropertySubset(LOG4CPLUS_TEXT("layout.")));
}

// The configuration of TAVO_LOG_CONFIG, whose console appenders are the
// layer's own: they write whole lines too.
class Configurator : public log4cplus::PropertyConfigurator {
public:
    using PropertyConfigurator::PropertyConfigurator;

protected:
    // For each logger an appender goes to, once it is made.
    void addAppender(log4cplus::Logger& logger, log4cplus::SharedAppenderPtr& appender) override {
        if (dynamic_cast<log4cplus::ConsoleAppender*>(appender.get()) != nullptr &&
            dynamic_cast<WholeLines*>(appender->getLayout()) == nullptr) {
            const log4cplus::tstring prefix = LOG4CPLUS_TEXT("appender.") + appender->getName() + LOG4CPLUS_TEXT(".");
            std::unique_ptr<log4cplus::Layout> layout;
            try {
                layout = layoutOf(properties.getPropertySubset(prefix));
            } catch (const std::exception&) {
                // log4cplus has said why as it made the appender's own.
            }
            if (layout) appender->setLayout(std::make_unique<WholeLines>(std::move(layout)));
        }
        PropertyConfigurator::addAppender(logger, appender);
    }
};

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
            Configurator(file).configure();
        } else {
            log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true /* stderr */, true /* flush */));
            console->setLayout(std::make_unique<WholeLines>(
                std::make_unique<log4cplus::PatternLayout>("%D{%H:%M:%S.%q} %-5p %c - %m%n")));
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
