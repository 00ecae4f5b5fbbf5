#include <gtest/gtest.h>

#include <cstdlib>

#include <log4cplus/loggingmacros.h>
#include <log4cplus/nullappender.h>

#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/RecordingTracer.hpp>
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
            if (c.environment) {
                ::setenv("TAVO_LOG_LEVEL", c.environment, 1);
            } else {
                ::unsetenv("TAVO_LOG_LEVEL");
            }
            log4cplus::Logger root = log4cplus::Logger::getRoot();
            if (c.applicationConfigured) {
                root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
                root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
            }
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
