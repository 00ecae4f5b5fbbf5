/*
 * Attaches an in-memory log4cplus appender to the named logger and lowers or raises that logger's
 * level for the object's lifetime, then undoes both. Events arrive on whichever thread logs and
 * are stored under the appender's mutex; the query methods work on copies, so they can run while
 * logging goes on.
 */
#pragma once
// For tests that check what the platform logs: while a LogCapture lives, the
// events of one logger (and of its children) are recorded.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <tavo/Logging.hpp>

namespace kesh::testing {

class LogCapture {
public:
    using Event = std::pair<log4cplus::LogLevel, std::string>;

    // The initializers run in member declaration order, so logger_ must stay declared before
    // previousLevel_, which reads it.
    explicit LogCapture(const std::string& loggerName, log4cplus::LogLevel level = log4cplus::TRACE_LOG_LEVEL)
        : logger_(quon::tavo::logging::getLogger(loggerName)),
          previousLevel_(logger_.getLogLevel()),
          appender_(new Recorder) {
        appender_->setName("tavo-testing-capture");
        logger_.addAppender(appender_);
        logger_.setLogLevel(level);
    }

    ~LogCapture() {
        logger_.removeAppender(appender_);
        logger_.setLogLevel(previousLevel_);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Event> events() const { return recorder().events(); }

    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        // Moving the texts out is harmless: events() returned a copy, which the loop keeps alive.
        for (auto& event : events()) texts.push_back(std::move(event.second));
        return texts;
    }

    // True when some message contains `text`.
    bool contains(const std::string& text) const {
        for (const auto& message : messages()) {
            if (message.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    class Recorder : public log4cplus::Appender {
    public:
        // The log4cplus base destructor can no longer reach this class's close(), so
        // destructorImpl() has to be called here.
        ~Recorder() override { destructorImpl(); }
        void close() override { closed = true; }

        std::vector<Event> events() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return events_;
        }

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent& event) override {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.emplace_back(event.getLogLevel(), event.getMessage());
        }

    private:
        mutable std::mutex mutex_;
        std::vector<Event> events_;
    };

    // The cast holds because appender_ is set only in the constructor, and to a Recorder.
    const Recorder& recorder() const { return static_cast<const Recorder&>(*appender_); }

    log4cplus::Logger logger_;
    log4cplus::LogLevel previousLevel_;
    log4cplus::SharedAppenderPtr appender_;
};

}  // namespace kesh::testing
