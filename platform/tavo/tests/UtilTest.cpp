#include <gtest/gtest.h>

#include <boost/chrono.hpp>

#include <chrono>
#include <climits>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kesh/testing/Expect.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/util/Deadline.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/PropertyKeys.hpp>
#include <tavo/util/Signals.hpp>

namespace util = quon::tavo::util;
using quon::tavo::Properties;
using kesh::testing::whatThrown;
using quon::tavo::TavoException;
using quon::tavo::rr::qos::QoS;
using quon::tavo::rr::qos::ReplyTime;

namespace {

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool isUuidV4(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

struct BoolCase {
    std::string value;
    bool expected;
};

TEST(BoolProperty, AcceptedSpellings) {
    const BoolCase cases[] = {{"true", true},  {"TRUE", true},  {"1", true},    {"yes", true},   {"On", true},
                              {"false", false}, {"False", false}, {"0", false}, {"NO", false}, {"off", false}};
    for (const auto& c : cases) {
        // The opposite default proves the value was read.
        EXPECT_EQ(util::getTavoBoolProperty({{"k", c.value}}, "k", !c.expected), c.expected) << c.value;
    }
}

TEST(BoolProperty, AbsentGivesDefaultInvalidThrows) {
    EXPECT_TRUE(util::getTavoBoolProperty({{"other", "false"}}, "k", true));
    EXPECT_FALSE(util::getTavoBoolProperty({}, "k", false));
    for (const std::string value : {"", "2", "truee", " true", "y"}) {
        EXPECT_EQ(whatThrown<TavoException>([&] { util::getTavoBoolProperty({{"k", value}}, "k", true); }),
                  "Invalid value for property k: " + value);
    }
}

TEST(LongProperty, WholeDecimalNumbers) {
    const std::pair<std::string, long> cases[] = {
        {"0", 0}, {"42", 42}, {"-17", -17}, {"+8", 8}, {"007", 7}, {"9223372036854775807", LONG_MAX},
        {"-9223372036854775808", LONG_MIN}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(util::getLongProperty({{"n", value}}, "n", -1), expected) << value;
    }
    EXPECT_EQ(util::getLongProperty({}, "n", 1234), 1234);
}

TEST(LongProperty, InvalidValuesThrow) {
    for (const std::string value :
         {"", "-", "+", "12a", "1.5", " 12", "12 ", "0x10", "1e3", "9223372036854775808", "-9223372036854775809"}) {
        EXPECT_EQ(whatThrown<TavoException>([&] { util::getLongProperty({{"max.size", value}}, "max.size", 0); }),
                  "Invalid value for property max.size: " + value);
    }
}

TEST(LongProperty, ValuesOutsideTheirRangeThrow) {
    EXPECT_EQ(util::getLongProperty({{"n", "1"}}, "n", 5, 1, 10), 1);
    EXPECT_EQ(util::getLongProperty({{"n", "10"}}, "n", 5, 1, 10), 10);
    EXPECT_EQ(util::getLongProperty({}, "n", 5, 1, 10), 5);
    for (const std::string value : {"0", "-5", "11", "lots"}) {
        EXPECT_EQ(whatThrown<TavoException>([&] { util::getLongProperty({{"n", value}}, "n", 5, 1, 10); }),
                  "Invalid value for property n: " + value);
    }
}

TEST(HexStr, TwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(util::hexStr(""), "");
    EXPECT_EQ(util::hexStr(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
    EXPECT_EQ(util::hexStr("Az"), "417a");
}

TEST(Timestamps, RoundTripThroughSeconds) {
    for (const int64_t millis : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{999}, int64_t{1700000000123},
                                 int64_t{4102444800999}}) {
        EXPECT_EQ(util::timestampFromDouble(util::timestampToDouble(millis)), millis) << millis;
    }
    EXPECT_DOUBLE_EQ(util::timestampToDouble(1500), 1.5);
    // Rounded, not truncated: 0.0029999 s is 3 ms.
    EXPECT_EQ(util::timestampFromDouble(0.0029999), 3);
    EXPECT_EQ(util::timestampFromDouble(-0.0029999), -3);
}

TEST(Timestamps, CurrentTimeIsWallClock) {
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const int64_t now = util::currentTimeMillis();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 5000);
}

TEST(NewUUID, VersionFourTextNeverRepeatedAcrossThreads) {
    constexpr int threads = 4;
    constexpr int perThread = 10000;
    std::vector<std::vector<std::string>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < perThread; ++i) drawn[t].push_back(util::newUUID());
        });
    }
    for (auto& w : workers) w.join();

    std::set<std::string> unique;
    for (const auto& list : drawn) {
        for (const auto& id : list) {
            unique.insert(id);
        }
    }
    EXPECT_EQ(unique.size(), std::size_t{threads * perThread});
    std::size_t malformed = 0;
    for (const auto& id : unique) malformed += isUuidV4(id) ? 0 : 1;
    EXPECT_EQ(malformed, 0u) << *unique.begin();
    EXPECT_TRUE(isUuidV4(quon::tavo::ps::detail::newUUID()));
}

TEST(NewUUID, ForkedChildDrawsDifferentIds) {
    util::newUUID();  // the parent's generator is seeded before the fork
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string id = util::newUUID();
        const ssize_t written = ::write(fds[1], id.data(), id.size());
        ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    const std::string parentId = util::newUUID();
    char buffer[64] = {};
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 36);
    EXPECT_NE(std::string(buffer, 36), parentId);
}

TEST(ReplyTimeQoS, LastReplyTimeWins) {
    using std::chrono::milliseconds;
    class OtherPolicy : public virtual QoS {};
    using List = std::vector<std::shared_ptr<QoS>>;

    EXPECT_EQ(util::getReplyTimeQoS({}), 2147483647);
    EXPECT_EQ(util::getReplyTimeQoS(List{nullptr, std::make_shared<OtherPolicy>()}), 2147483647);
    EXPECT_EQ(util::getReplyTimeQoS(List{std::make_shared<ReplyTime>(milliseconds(250))}), 250);
    EXPECT_EQ(util::getReplyTimeQoS(List{std::make_shared<ReplyTime>(milliseconds(250)), nullptr,
                                         std::make_shared<OtherPolicy>(),
                                         std::make_shared<ReplyTime>(milliseconds(3000)), nullptr}),
              3000);
}

TEST(PropertyKeys, NearestKnownKeyForTheUsualSlips) {
    const std::vector<std::string> known{"dds.transport.interfaces", "dds.discovery.peers",
                                         "dds.wait_for_ack.timeout_ms"};
    EXPECT_EQ(util::nearestKey("dds.transport.interface", known), "dds.transport.interfaces");
    EXPECT_EQ(util::nearestKey("dds.discovery.peer", known), "dds.discovery.peers");
    EXPECT_EQ(util::nearestKey("dds.discovery.pereS", known), "dds.discovery.peers");
    EXPECT_EQ(util::nearestKey("dds.wait_for_ack.timeout", known), "dds.wait_for_ack.timeout_ms");
    EXPECT_EQ(util::nearestKey("x", {}), "");
}

// Only keys of the middleware's own namespaces that it does not read are
// told, each once in a process, whichever entity gets it next.
TEST(PropertyKeys, UnknownKeysOfTheNamespaceAreToldOnce) {
    const util::PropertyKeys keys{"vyn", {"vyn."}, {"vyn.maxMessageSize", "vyn.ps.slowJoinerDelayMs"}};
    kesh::testing::LogCapture log("tavo.test.keys");
    const auto logger = quon::tavo::logging::getLogger("tavo.test.keys");
    const quon::tavo::Properties given{{"vyn.maxMessageSise", "1"}, {"vyn.ps.slowJoinerDelayMs", "0"},
                                       {"dds.transport.interface", "10.0.0.1"}, {"vynx", "1"}, {"", ""}};
    util::warnUnknownProperties(keys, given, "the Subscriber of vyn.ps://127.0.0.1:5001/kesh/obp/sv", logger);
    util::warnUnknownProperties(keys, given, "the Publisher of vyn.ps://127.0.0.1:5001/kesh/obp/sv", logger);
    util::warnUnknownProperties(keys, {{"vyn.ps.slowJoinerDelay", "0"}}, "the vyn middleware instance", logger);
    EXPECT_EQ(log.events(),
              (std::vector<kesh::testing::LogCapture::Event>{
                  {log4cplus::WARN_LOG_LEVEL,
                   "Property vyn.maxMessageSise given to the Subscriber of vyn.ps://127.0.0.1:5001/kesh/obp/sv is not "
                   "a property of the vyn middleware and has no effect; did you mean vyn.maxMessageSize?"},
                  {log4cplus::WARN_LOG_LEVEL,
                   "Property vyn.ps.slowJoinerDelay given to the vyn middleware instance is not a property of the vyn "
                   "middleware and has no effect; did you mean vyn.ps.slowJoinerDelayMs?"}}));
}

// Where the duration is given, not at the first call, which would only time
// out; zero still means "give up at once".
TEST(ReplyTimeQoS, NegativeDurationIsRefusedNamingIt) {
    try {
        ReplyTime(std::chrono::seconds(-1));
        ADD_FAILURE() << "a negative reply time was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid reply time: -1000 ms; a reply time is 0 (give up at once unless the reply "
                               "has already been decoded) or more");
    }
    EXPECT_THROW(ReplyTime(std::chrono::milliseconds(-1)), std::invalid_argument);
    EXPECT_EQ(ReplyTime(std::chrono::milliseconds(0)).getDuration().count(), 0);
}

// A time-out becomes a time point without wrapping, on either library's
// steady clock, wherever its start lies.
template <class TimePoint>
void expectDeadlines() {
    using Duration = typename TimePoint::duration;
    const Duration ms = Duration(1000000);  // both clocks count nanoseconds
    const TimePoint max = TimePoint::max();
    const TimePoint now = TimePoint(Duration(123456789));
    const struct {
        const char* what;
        TimePoint start;
        std::int64_t millis;
        TimePoint expected;
    } cases[] = {
        {"zero", now, 0, now},
        {"negative", now, -5, now},
        {"one", now, 1, now + ms},
        {"a day", now, 86400000, now + 86400000 * ms},
        {"400 years", now, 24LL * 365 * 400 * 3600 * 1000, max},
        {"the largest", now, INT64_MAX, max},
        {"exactly to the end", TimePoint(max - 5 * ms), 5, TimePoint(max - 5 * ms) + 5 * ms},
        {"one past the end", TimePoint(max - 5 * ms), 6, max},
        {"at the end", max, 1, max},
    };
    for (const auto& c : cases) EXPECT_TRUE(util::deadlineAfter(c.start, c.millis) == c.expected) << c.what;
}

TEST(Deadline, SaturatesAtTheClocksEnd) {
    expectDeadlines<std::chrono::steady_clock::time_point>();
    expectDeadlines<boost::chrono::steady_clock::time_point>();
}

// Waits that end early again and again, as a read that the samples of a busy
// topic wake while another reader takes them: the caller waits again at
// once, for 350 ms, and its check runs all the same, once a slice.
template <class TimePoint>
void expectChecksAmongEarlyEnds(TimePoint deadline) {
    using namespace std::chrono_literals;
    int runs = 0;
    const util::InterruptionCheck check([&runs] { ++runs; });
    for (const auto end = std::chrono::steady_clock::now() + 350ms; std::chrono::steady_clock::now() < end;) {
        EXPECT_TRUE(util::waitInSlices(deadline, [](TimePoint) {
            std::this_thread::sleep_for(1ms);
            return true;
        }));
    }
    EXPECT_GE(runs, 2);
    EXPECT_LE(runs, 4);
}

TEST(Interruption, ChecksRunWithinASliceHoweverOftenWaitsEndEarly) {
    expectChecksAmongEarlyEnds(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    expectChecksAmongEarlyEnds(boost::chrono::steady_clock::now() + boost::chrono::seconds(10));
}

void ignored(int) {}

// SIGALRM every 0.1 ms to a handler installed without SA_RESTART: the
// sleep ends where it was to, within 5 % and 10 ms.
TEST(SleepUntil, KeepsItsEndUnderSignals) {
    using namespace std::chrono_literals;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = &ignored;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous);
    const itimerval every{{0, 100}, {0, 100}};
    setitimer(ITIMER_REAL, &every, nullptr);
    for (const auto length : {0ms, 50ms, 300ms}) {
        const auto start = std::chrono::steady_clock::now();
        util::sleepUntil(start + length);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, length);
        EXPECT_LE(took, length * 105 / 100 + 10ms) << std::chrono::duration<double, std::milli>(took).count() << " ms";
    }
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
}

}  // namespace
