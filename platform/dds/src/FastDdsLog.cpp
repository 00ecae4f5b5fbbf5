#include <tavo/dds/FastDdsLog.hpp>

#include <memory>
#include <mutex>
#include <string>

#include <fastdds/dds/log/Log.hpp>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/util/Signals.hpp>

namespace quon::tavo::dds {
namespace {

using eprosima::fastdds::dds::Log;

// The category of the entry that starts Fast DDS's logging thread, which no
// consumer is given.
constexpr const char* STARTING = "kesh.starting";

// Fast DDS owns its consumers and runs them on its logging thread until its
// own statics go, after log4cplus may be gone: entries that come after this
// library's statics end are dropped.
struct Route {
    std::mutex mutex;
    bool open = true;
    log4cplus::Logger logger = logging::getLogger(FAST_DDS_LOGGER);
};

class Log4cplusConsumer : public eprosima::fastdds::dds::LogConsumer {
public:
    explicit Log4cplusConsumer(std::shared_ptr<Route> route) : route_(std::move(route)) {}

    void Consume(const Log::Entry& entry) override {
        if (entry.context.category == STARTING) return;
        const log4cplus::LogLevel level = entry.kind == Log::Kind::Error     ? log4cplus::ERROR_LOG_LEVEL
                                          : entry.kind == Log::Kind::Warning ? log4cplus::WARN_LOG_LEVEL
                                                                             : log4cplus::INFO_LOG_LEVEL;
        const char* category = entry.context.category != nullptr ? entry.context.category : "";
        std::lock_guard<std::mutex> lock(route_->mutex);
        if (!route_->open || !route_->logger.isEnabledFor(level)) return;
        route_->logger.forcedLog(level, "[" + std::string(category) + "] " + entry.message);
    }

private:
    std::shared_ptr<Route> route_;
};

// Closes the route when this library's statics end; made after log4cplus
// is set up, so it ends before log4cplus does.
class RouteCloser {
public:
    explicit RouteCloser(std::shared_ptr<Route> route) : route_(std::move(route)) {}
    ~RouteCloser() {
        std::lock_guard<std::mutex> lock(route_->mutex);
        route_->open = false;
    }
    RouteCloser(const RouteCloser&) = delete;
    RouteCloser& operator=(const RouteCloser&) = delete;

private:
    std::shared_ptr<Route> route_;
};

}  // namespace

void routeFastDdsLog() {
    static const RouteCloser closer = [] {
        auto route = std::make_shared<Route>();
        Log::ClearConsumers();
        Log::RegisterConsumer(std::make_unique<Log4cplusConsumer>(route));
        // Fast DDS starts its logging thread with the first entry, on
        // whichever thread logs it: here, with the process's signals blocked
        // (<tavo/util/Signals.hpp>), rather than in a write of the program's.
        util::withAsynchronousSignalsBlocked([] {
            Log::QueueLog(std::string(), Log::Context{"", 0, "", STARTING}, Log::Kind::Info);
        });
        return RouteCloser(route);
    }();
    (void)closer;
}

}  // namespace quon::tavo::dds
