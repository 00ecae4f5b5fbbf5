// Programs that make Fast DDS participants of their own beside the
// libraries' (dds_own_participants_program), with peer processes that read
// what both publish: the program's participants keep their ids, come out
// enabled and are deleted, and nothing is logged of a collision. And the
// libraries' makes while another thread takes the last descriptors now and
// then: each is refused with a TavoException or heard by a peer. And
// participants of the program made and deleted while the libraries make and
// close theirs: nothing crashes.
// KESH_ENDING_RUNS programs per case (3 by default).
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/EnvironmentSetting.hpp>
#include <kesh/testing/ProgramErrors.hpp>
#include <kesh/process/Domains.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef KESH_OWN_PARTICIPANTS_PROGRAM
#error "KESH_OWN_PARTICIPANTS_PROGRAM must name the program"
#endif
#ifndef KESH_PLAIN_READER_PEER
#error "KESH_PLAIN_READER_PEER must name the peer executable"
#endif
#ifndef KESH_PUBLISHER_PEER
#error "KESH_PUBLISHER_PEER must name the peer executable"
#endif

namespace {

using kesh::testing::ChildProcess;
using kesh::testing::testDomain;
using namespace std::chrono_literals;

int runs() { return kesh::testing::settingFromEnvironment("KESH_ENDING_RUNS", 3); }

std::unique_ptr<ChildProcess> program(const std::vector<std::string>& args,
                                      const std::vector<std::string>& environment = {}) {
    std::vector<std::string> all{KESH_OWN_PARTICIPANTS_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(all, ChildProcess::Ending::CloseInput, environment,
                                          ChildProcess::Errors::Kept);
}

// The program's lines up to "ready", which must come.
std::vector<std::string> untilReady(ChildProcess& child) {
    std::vector<std::string> lines;
    for (std::string line; child.readLine(line, 120s);) {
        if (line == "ready") return lines;
        lines.push_back(line);
    }
    ADD_FAILURE() << "no \"ready\"" << (lines.empty() ? "" : " after " + lines.back())
                  << kesh::testing::silentProgram(child);
    return lines;
}

// A peer process that reads one sample of each of `types` from the topics
// `prefix`<type> of `domain`, as the program published them (seeds 1, 2).
std::unique_ptr<ChildProcess> reader(int domain, const std::string& prefix, const std::vector<std::string>& types) {
    std::vector<std::string> args{KESH_PLAIN_READER_PEER, std::to_string(domain), prefix};
    args.insert(args.end(), types.begin(), types.end());
    return std::make_unique<ChildProcess>(args);
}

void expectRead(ChildProcess& peer, const std::string& type, const std::string& context = "") {
    std::string line;
    ASSERT_TRUE(peer.readLine(line, 120s)) << "the peer read no " << type << context;
    EXPECT_EQ(line.rfind(type + " ok ", 0), 0u) << line << context;
}

// After the word to end: each of the program's `own` participants with an id
// of its own, enabled (or not), every participant of the process with an id
// of its own, the program's deleted, and the end with status 0.
void expectTheEnd(ChildProcess& child, std::size_t own, bool enabled = true) {
    child.send("end");
    std::set<std::string> ids;
    for (std::size_t i = 0; i < own; ++i) {
        std::string line;
        ASSERT_TRUE(child.readLine(line, 120s)) << kesh::testing::silentProgram(child);
        const std::string prefix = "own " + std::to_string(i) + " id ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        EXPECT_EQ(line.substr(line.rfind(' ')), enabled ? " enabled" : " disabled") << line;
        ids.insert(line.substr(prefix.size(), line.rfind(' ') - prefix.size()));
    }
    EXPECT_EQ(ids.size(), own) << "the program's participants share ids";
    for (const char* expected : {"ids distinct", "deleted own"}) {
        std::string line;
        ASSERT_TRUE(child.readLine(line, 120s)) << kesh::testing::silentProgram(child);
        EXPECT_EQ(line, expected);
    }
    const auto status = child.waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the program did not end" << kesh::testing::silentProgram(child);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wait status " << *status << "\n" << child.errors();
}

// Participants of the program made before the libraries make theirs in the
// same domain, with Fast DDS's choice of ids (0 for the first, which the
// libraries took before): the libraries' publisher and subscriber are made
// beside them, the program's writer reaches the libraries' subscriber and a
// peer, and so does the libraries' publisher. With a factory that the program
// told to make its participants disabled, they stay so, and the libraries'
// participant is enabled all the same.
struct Before {
    int participants;
    bool disabling;
};

class DdsOwnParticipantsMadeBefore : public ::testing::TestWithParam<Before> {};

TEST_P(DdsOwnParticipantsMadeBefore, KeepTheirIdsAndTheLibrariesMakeTheirsAndEveryoneIsHeard) {
    const Before& before = GetParam();
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const int domain = testDomain(0);
        std::vector<std::string> args{"before", std::to_string(domain), std::to_string(before.participants)};
        if (before.disabling) args.push_back("disabling");
        const auto child = program(args);
        const std::vector<std::string> lines = untilReady(*child);
        if (before.disabling) {
            EXPECT_EQ(lines, (std::vector<std::string>{"made"}));
            const auto peer = reader(domain, "own/", {"GpSv"});
            expectRead(*peer, "GpSv");
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{"made", "library heard own"}));
            const auto peer = reader(domain, "own/", {"GpSv", "GpXY"});
            expectRead(*peer, "GpSv");
            expectRead(*peer, "GpXY");
        }
        expectTheEnd(*child, static_cast<std::size_t>(before.participants), !before.disabling);
        // Neither a collision nor anything else is logged.
        EXPECT_TRUE(kesh::testing::onlyExpectedErrors(*child));
    }
}

INSTANTIATE_TEST_SUITE_P(Participants, DdsOwnParticipantsMadeBefore,
                         ::testing::Values(Before{1, false}, Before{4, false}, Before{1, true}),
                         [](const ::testing::TestParamInfo<Before>& info) {
                             return std::to_string(info.param.participants) +
                                    (info.param.disabling ? "_disabled" : "_enabled");
                         });

// `count` domains of this process's own, below 200: Fast DDS ends a process
// whose participant's well-known port would pass 65535, in domain 232 from
// participant id 63 on, and the program holds 78 participants.
std::vector<int> lowDomains(int count) {
    static std::vector<int> claimed;
    for (int domain = 1; domain < 200 && static_cast<int>(claimed.size()) < count; ++domain) {
        if (kesh::process::claimDomain(domain)) claimed.push_back(domain);
    }
    if (static_cast<int>(claimed.size()) < count) throw std::runtime_error("too few DDS domains free below 200");
    return claimed;
}

// A thread of the program makes a participant in each of 39 domains while
// another makes the first publisher of each, at once: every participant of
// the program comes out enabled, as the factory's QoS says, each with an id
// of its own, and in the first domain both are heard.
TEST(DdsOwnParticipants, MadeWhileTheLibrariesMakeTheirsComeOutEnabledWithIdsOfTheirOwn) {
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> args{"during"};
        for (const int domain : lowDomains(39)) args.push_back(std::to_string(domain));
        const auto child = program(args);
        const std::vector<std::string> lines = untilReady(*child);
        EXPECT_EQ(lines, (std::vector<std::string>{"made", "library heard own"}));
        const auto peer = reader(std::stoi(args[1]), "own/", {"GpSv", "GpXY"});
        expectRead(*peer, "GpSv");
        expectRead(*peer, "GpXY");
        expectTheEnd(*child, 39);
        EXPECT_TRUE(kesh::testing::onlyExpectedErrors(*child));
    }
}

// Two threads of the program make participants of its own in four of the
// libraries' domains and delete each a moment later, while its main thread
// makes and closes the libraries' publishers and subscribers there, for
// KESH_OWN_CHURN_SECONDS (3 s) a run: no run crashes, and the libraries'
// subscriber then hears a peer. On Debian's own Fast DDS 2.9.1 a discovery
// writer of the libraries' participant, taking a deleted announcement out of
// its history, told a reader of the program's participant being deleted
// meanwhile, and the process died (docs/dds.md).
TEST(DdsOwnParticipants, MadeAndDeletedWhileTheLibrariesMakeAndCloseTheirsCrashNothing) {
    const int seconds = kesh::testing::settingFromEnvironment("KESH_OWN_CHURN_SECONDS", 3);
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> args{"churn", std::to_string(seconds)};
        for (const int domain : lowDomains(4)) args.push_back(std::to_string(domain));
        const auto child = program(args);
        std::string line;
        ASSERT_TRUE(child->readLine(line, std::chrono::seconds(seconds) + 120s)) << kesh::testing::silentProgram(*child);
        static const std::regex churned("churned ([0-9]+) ([0-9]+)");
        std::smatch counts;
        ASSERT_TRUE(std::regex_match(line, counts, churned)) << line << kesh::testing::silentProgram(*child);
        EXPECT_GT(std::stol(counts[1]), 0) << line;
        EXPECT_GT(std::stol(counts[2]), 0) << line;
        ASSERT_TRUE(child->readLine(line, 60s)) << kesh::testing::silentProgram(*child);
        ASSERT_EQ(line, "listening");
        const ChildProcess peer({KESH_PUBLISHER_PEER, args[2], "churn/", "GpXY"}, ChildProcess::Ending::CloseInput);
        ASSERT_TRUE(child->readLine(line, 60s)) << kesh::testing::silentProgram(*child);
        EXPECT_EQ(line, "heard peer");
        const auto status = child->waitForExit(60s);
        ASSERT_TRUE(status.has_value()) << "the program did not end" << kesh::testing::silentProgram(*child);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "wait status " << *status << "\n" << child->errors();
        EXPECT_TRUE(kesh::testing::onlyExpectedErrors(*child));
    }
}

// Under a limit of 256 open files with 24 left, another thread takes the
// last descriptors now and then while the libraries make the first
// publisher of three domains: each make is refused with a TavoException, or
// made and heard by a peer; once the descriptors are free, what was refused
// is made and heard too.
TEST(DdsMakes, WhileAnotherThreadTakesTheLastDescriptorsAreRefusedSayingWhyOrHeard) {
    // Fast DDS keeps what a participant that could not be made had taken.
    const std::string leaks = std::string("LSAN_OPTIONS=intercept_tls_get_addr=0:print_suppressions=0:suppressions=") +
                              KESH_SANITIZER_DIR + "/lsan-at-the-limit.supp";
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> args{"race", "24"};
        for (int i = 0; i < 4; ++i) args.push_back(std::to_string(testDomain(i)));
        const auto child = program(args, {leaks});
        const std::vector<std::string> lines = untilReady(*child);
        std::vector<int> heard;
        std::set<std::string> refused;
        // "refused <domain>: <why>", never another exception's.
        static const std::regex refusal("refused ([0-9]+): .+");
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            std::smatch m;
            if (line.rfind("made ", 0) == 0) {
                const std::string domain = line.substr(line.rfind(' ') + 1);
                heard.push_back(std::stoi(domain));
                EXPECT_TRUE(line.rfind("made again ", 0) != 0 || refused.erase(domain) == 1);
            } else {
                ASSERT_TRUE(std::regex_match(line, m, refusal));
                refused.insert(m[1]);
            }
        }
        EXPECT_TRUE(refused.empty()) << "refused again once the descriptors were free";
        EXPECT_EQ(heard.size(), 3u);
        std::vector<std::unique_ptr<ChildProcess>> peers;
        for (const int domain : heard) peers.push_back(reader(domain, "race/", {"GpSv"}));
        std::string context;
        for (const std::string& line : lines) context += "\n" + line;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            expectRead(*peers[i], "GpSv",
                       " of domain " + std::to_string(heard[i]) + context + "\nits standard error:\n" + child->errors());
        }
        child->send("end");
        const auto status = child->waitForExit(60s);
        ASSERT_TRUE(status.has_value()) << "the program did not end" << kesh::testing::silentProgram(*child);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "wait status " << *status << "\n" << child->errors();
    }
}

}  // namespace
