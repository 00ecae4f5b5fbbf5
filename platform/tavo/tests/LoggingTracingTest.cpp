#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <log4cplus/loggingmacros.h>
#include <log4cplus/appender.h>
#include <log4cplus/nullappender.h>

#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/RecordingTracer.hpp>
#include <tavo/LogMacros.hpp>
#include <tavo/Logging.hpp>
#include <tavo/Tracing.hpp>

namespace trace = opentelemetry::trace;
namespace tracing = quon::tavo::util::tracing;
using kesh::testing::LogCapture;
using kesh::testing::RecordingTracerProvider;
using kesh::testing::ScopedTracerProvider;

namespace {

TEST(LogCapture, RecordsExactTextsAndLevelsWhileAlive) {
    auto logger = quon::tavo::logging::getLogger("tavo.test.capture");
    const log4cplus::LogLevel before = logger.getLogLevel();
    {
        LogCapture capture("tavo.test.capture");
        LOG4CPLUS_DEBUG(logger, "subscribed to " << 3 << " topics");
        LOG4CPLUS_ERROR(quon::tavo::logging::getLogger("tavo.test.capture.child"), "lost peer");
        LOG4CPLUS_ERROR(quon::tavo::logging::getLogger("tavo.test.elsewhere"), "not ours");

        EXPECT_EQ(capture.messages(), (std::vector<std::string>{"subscribed to 3 topics", "lost peer"}));
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].first, log4cplus::DEBUG_LOG_LEVEL);
        EXPECT_EQ(events[1].first, log4cplus::ERROR_LOG_LEVEL);
        EXPECT_TRUE(capture.contains("3 topics"));
        EXPECT_FALSE(capture.contains("not ours"));
    }
    EXPECT_EQ(logger.getLogLevel(), before);
    EXPECT_TRUE(logger.getAllAppenders().empty());
}

TEST(LogCapture, LevelFiltersBelowIt) {
    LogCapture capture("tavo.test.level", log4cplus::WARN_LOG_LEVEL);
    auto logger = quon::tavo::logging::getLogger("tavo.test.level");
    LOG4CPLUS_INFO(logger, "quiet");
    LOG4CPLUS_WARN(logger, "loud");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"loud"});
}

// Set-up happens once per process, so each case runs in a freshly started
// copy of this test program.

// The environment a case's process starts with (null: unset), and an
// application that configured log4cplus before the libraries' first logger.
log4cplus::Logger startProcess(const char* configFile, const char* level, bool applicationConfigured) {
    for (const auto& [name, value] : {std::pair{"TAVO_LOG_CONFIG", configFile}, std::pair{"TAVO_LOG_LEVEL", level}}) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    if (applicationConfigured) {
        root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
        root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    }
    return root;
}
struct SetupCase {
    const char* environment;  // null: unset
    bool applicationConfigured;
    log4cplus::LogLevel expectedRootLevel;
};

class LoggingSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(LoggingSetup, RootLevelAndAppenders) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SetupCase c = GetParam();
    EXPECT_EXIT(
        {
            log4cplus::Logger root = startProcess(nullptr, c.environment, c.applicationConfigured);
            quon::tavo::logging::getLogger("tavo.test.setup");
            const bool levelOk = root.getLogLevel() == c.expectedRootLevel;
            const bool oneAppender = root.getAllAppenders().size() == 1;
            std::exit(levelOk && oneAppender ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Table, LoggingSetup,
                         ::testing::Values(SetupCase{nullptr, false, log4cplus::WARN_LOG_LEVEL},
                                           SetupCase{"DEBUG", false, log4cplus::DEBUG_LOG_LEVEL},
                                           SetupCase{"ERROR", false, log4cplus::ERROR_LOG_LEVEL},
                                           SetupCase{"chatty", false, log4cplus::WARN_LOG_LEVEL},
                                           SetupCase{nullptr, true, log4cplus::INFO_LOG_LEVEL},
                                           SetupCase{"TRACE", true, log4cplus::TRACE_LOG_LEVEL}),
                         [](const auto& info) {
                             return std::string(info.param.applicationConfigured ? "configured_" : "bare_") +
                                    (info.param.environment ? info.param.environment : "unset");
                         });

// A configuration file named by TAVO_LOG_CONFIG, for programs that cannot
// configure log4cplus themselves.
struct FileCase {
    const char* name;
    bool fileExists;
    const char* level;  // TAVO_LOG_LEVEL, null: unset
    bool applicationConfigured;
    log4cplus::LogLevel expectedRootLevel;
    bool loggedToFile;
    const char* stderrPattern;
};

// Runs in a fresh process: set-up happens once per process.
int configureFromFile(const FileCase& c) {
    const std::string base = ::testing::TempDir() + "tavo-log-" + std::to_string(::getpid());
    const std::string config = base + ".properties";
    const std::string log = base + ".log";
    if (c.fileExists) {
        std::ofstream(config) << "log4cplus.rootLogger=INFO, file\n"
                                 "log4cplus.appender.file=log4cplus::FileAppender\n"
                                 "log4cplus.appender.file.File="
                              << log << "\n";
    }
    log4cplus::Logger root = startProcess(config.c_str(), c.level, c.applicationConfigured);
    LOG4CPLUS_ERROR(quon::tavo::logging::getLogger("korr.tavo.test"), "to the file");
    std::ifstream in(log);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::remove(config.c_str());
    std::remove(log.c_str());
    const bool levelOk = root.getLogLevel() == c.expectedRootLevel;
    const bool fileOk = (written.find("to the file") != std::string::npos) == c.loggedToFile;
    return levelOk && fileOk ? 0 : 1;
}

class LoggingConfigurationFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(LoggingConfigurationFile, TakesTheLogUnlessTheApplicationConfiguredIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FileCase c = GetParam();
    EXPECT_EXIT(std::exit(configureFromFile(c)), ::testing::ExitedWithCode(0), c.stderrPattern);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoggingConfigurationFile,
    ::testing::Values(FileCase{"file", true, nullptr, false, log4cplus::INFO_LOG_LEVEL, true, "^$"},
                      FileCase{"file_and_level", true, "ERROR", false, log4cplus::ERROR_LOG_LEVEL, true, "^$"},
                      FileCase{"missing_file", false, nullptr, false, log4cplus::WARN_LOG_LEVEL, false,
                               "Ignoring TAVO_LOG_CONFIG=.*tavo-log-[0-9]+\\.properties: the file cannot be "
                               "read(.|\n)*to the file"},
                      FileCase{"application_configured", true, nullptr, true, log4cplus::INFO_LOG_LEVEL, false,
                               "^$"}),
    [](const auto& info) { return std::string(info.param.name); });

// An appender whose append waits until it is let go: a thread inside it
// holds its logger's list of appenders, and the appender, meanwhile.
class HoldingAppender : public log4cplus::Appender {
public:
    ~HoldingAppender() override { destructorImpl(); }
    void close() override {}

    void awaitInside() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return inside_; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent&) override {
        std::unique_lock<std::mutex> lock(mutex_);
        inside_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool released_ = false;
};

// Waits 10 s at most for `child` to end: the child once it has (its wait
// status in `status`), else 0, the child killed.
pid_t awaitChild(pid_t child, int& status) {
    for (int i = 0; i < 1000; ++i) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended != 0) return ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return 0;
}

// The end of a child forked while another thread logs: what the libraries
// run there (a Python program's exit hook sets the filters of every
// appender; a make that the child is refused may log) neither logs nor
// touches log4cplus, whose locks that thread holds in the child for good.
TEST(Logging, AForkedChildTakesNoLockOfTheLoggingThatAThreadHeldAtTheFork) {
    auto logger = quon::tavo::logging::getLogger("tavo.test.fork");
    auto* holding = new HoldingAppender();
    log4cplus::SharedAppenderPtr appender(holding);
    logger.addAppender(appender);
    std::thread logging([&logger] { TAVO_LOG_ERROR(logger, "held across the fork"); });
    holding->awaitInside();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        quon::tavo::logging::dropEventsWhere([] { return false; });
        TAVO_LOG_ERROR(quon::tavo::logging::getLogger("tavo.test.fork"), "from the child");
        ::_exit(quon::tavo::logging::ended() ? 0 : 1);
    }
    int status = 0;
    const pid_t ended = awaitChild(child, status);
    holding->letGo();
    logging.join();
    logger.removeAppender(appender);
    ASSERT_EQ(ended, child) << "the child stood still for 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_FALSE(quon::tavo::logging::ended());
}

// A child forked while no other thread is inside the logging, from a
// program that has not used the libraries, logs as any program does.
TEST(Logging, AForkedChildLogsWhenNoThreadLoggedAtTheFork) {
    LogCapture capture("tavo.test.fork.quiet");
    std::thread([] { TAVO_LOG_ERROR(quon::tavo::logging::getLogger("tavo.test.fork.quiet"), "before the fork"); })
        .join();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TAVO_LOG_ERROR(quon::tavo::logging::getLogger("tavo.test.fork.quiet"), "from the child");
        ::_exit(!quon::tavo::logging::ended() && capture.contains("from the child") ? 0 : 1);
    }
    int status = 0;
    const pid_t ended = awaitChild(child, status);
    ASSERT_EQ(ended, child) << "the child stood still for 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(Tracing, OffWithoutProvider) {
    EXPECT_EQ(trace::Provider::GetTracerProvider(), nullptr);
    EXPECT_EQ(tracing::startSpan("tavo.vyn", "publish", trace::SpanKind::kProducer), nullptr);
    EXPECT_EQ(tracing::serializeSpan(nullptr), "");
}

TEST(Tracing, SpansComeFromTheInstalledProvider) {
    auto provider = std::make_shared<RecordingTracerProvider>();
    {
        ScopedTracerProvider installed(provider);
        auto span = tracing::startSpan("tavo.vyn", "publish", trace::SpanKind::kProducer);
        ASSERT_NE(span, nullptr);
        span->End();
        tracing::startSpan("tavo.vyn", "call");

        const auto spans = provider->spans();
        ASSERT_EQ(spans.size(), 2u);
        EXPECT_EQ(spans[0]->tracerName(), "tavo.vyn");
        EXPECT_EQ(spans[0]->name(), "publish");
        EXPECT_EQ(spans[0]->kind(), trace::SpanKind::kProducer);
        EXPECT_TRUE(spans[0]->ended());
        EXPECT_EQ(spans[1]->kind(), trace::SpanKind::kInternal);
        EXPECT_FALSE(spans[1]->ended());

        EXPECT_TRUE(span->GetContext().IsValid());
        const std::string parent = tracing::serializeSpan(span);
        EXPECT_EQ(parent, "00-" + span->GetContext().trace_id() + "-" + span->GetContext().span_id() + "-01");
        EXPECT_NE(parent, tracing::serializeSpan(spans[1]));
    }
    EXPECT_EQ(trace::Provider::GetTracerProvider(), nullptr);
}

TEST(Tracing, ProviderWithoutTracerMeansNoSpan) {
    struct EmptyProvider : trace::TracerProvider {
        std::shared_ptr<trace::Tracer> GetTracer(const std::string&, const std::string&,
                                                 const std::string&) override {
            return nullptr;
        }
    };
    ScopedTracerProvider installed(std::make_shared<EmptyProvider>());
    EXPECT_EQ(tracing::startSpan("tavo.vyn", "publish"), nullptr);
}

TEST(Tracing, InvalidContextsAreNotPropagated) {
    struct FixedSpan : trace::Span {
        explicit FixedSpan(trace::SpanContext c) : context(std::move(c)) {}
        void End() override {}
        void SetAttribute(std::string, std::string) override {}
        void AddEvent(std::string) override {}
        trace::SpanContext GetContext() const override { return context; }
        trace::SpanContext context;
    };
    const std::string trace32 = "4bf92f3577b34da6a3ce929d0e0e4736";
    const std::string span16 = "00f067aa0ba902b7";
    const trace::SpanContext invalid[] = {
        {},
        {std::string(32, '0'), span16},
        {trace32, std::string(16, '0')},
        {trace32.substr(1), span16},
        {trace32, span16 + "0"},
        {"4BF92F3577B34DA6A3CE929D0E0E4736", span16},
        {trace32, "00f067aa0ba902bz"}};
    for (const auto& context : invalid) {
        EXPECT_EQ(tracing::serializeSpan(std::make_shared<FixedSpan>(context)), "")
            << context.trace_id() << "/" << context.span_id();
    }
    EXPECT_EQ(tracing::serializeSpan(std::make_shared<FixedSpan>(trace::SpanContext(trace32, span16))),
              "00-" + trace32 + "-" + span16 + "-01");
}

}  // namespace
