// A station program that forks while it uses a middleware, again and again:
// each child ends at once, with the entities it inherited open, and the
// program goes on using them. Its samples of keshxolif's GpMeasurements go
// out on one entity URI and come back on another, through another process:
//   fork <out uri> <back uri> exit|return <children> [<vyn.rr uri>]
// forks the children one after another; each ends with exit(0), or returns
// from main, which destroys the entities it holds. A child must end at once
// and exit 0: waiting, in its end, no longer than KESH_AT_ONCE_MS (a second
// unless the environment says) in all, the time it spent on a CPU or
// waiting for one aside, so that a loaded machine's slowness is not taken
// for a wait (a child that has not ended after ten times that is taken to
// stand still: its stacks are shown and it is killed). Afterwards the
// program must still have what it publishes come back, and, given a vyn.rr
// URI, its client of the server it serves there answered. It prints nothing
// unless something fails, then says why and exits 1.
//   echo <in uri> <out uri>
// is that other process for vyn and DDS (an OPC UA server is its own): it
// says "ready", then republishes every sample it reads until its input ends.
#include <kesh/testing/EnvironmentSetting.hpp>
#include <kesh/testing/Stacks.hpp>
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/Server.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ps = quon::tavo::ps;
using keshxolif::GpMeasurements;
using std::chrono::steady_clock;

namespace {

// The sanitizers' children run their destructors several times slower.
const std::chrono::milliseconds CHILD_ENDS(kesh::testing::settingFromEnvironment("KESH_AT_ONCE_MS", 1000));
// A child that has not ended by then stands still.
const std::chrono::milliseconds CHILD_STANDS_STILL = 10 * CHILD_ENDS;
constexpr auto SAMPLE_ARRIVES = std::chrono::seconds(10);

// Thrown in a child that is to return from main.
struct ChildReturns {};

class Plc : public keshif::CplcCmds {
public:
    std::string PowerOn() override { return "camera powered"; }
    std::string PowerOff() override { return "camera off"; }
};

// A vyn server of this program and a client of it, or neither.
struct Commands {
    explicit Commands(const std::string& uri) {
        if (uri.empty()) return;
        auto& factory = quon::tavo::KorrFactory::getInstance();
        server = factory.getServer(quon::tavo::Uri(uri));
        server->registerService("CplcCmds", std::make_shared<Plc>(),
                                quon::tavo::TavoTypeTraits<keshif::CplcCmds>::libraryName,
                                quon::tavo::TavoTypeTraits<keshif::CplcCmds>::name);
        client = factory.getClient<keshif::CplcCmdsSync>(quon::tavo::Uri(uri + "/CplcCmds"));
    }

    bool answered() {
        if (!client) return true;
        try {
            if (client->PowerOn() == "camera powered") return true;
            std::fprintf(stderr, "the server gave another answer\n");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the call failed: %s\n", e.what());
        }
        return false;
    }

    std::shared_ptr<quon::tavo::rr::Server> server;
    std::unique_ptr<keshif::CplcCmdsSync> client;
};

// Publishes `value` until the subscriber has read it.
bool publishAndReceive(ps::Publisher<GpMeasurements>& publisher, ps::Subscriber<GpMeasurements>& subscriber,
                       double value) {
    // A clone has every field set, as vyn's subscribers require.
    auto sample = publisher.createDataEntity()->clone();
    sample->setSensorArmA_Azimuth_Feedback_Pos_Actual(value);
    const auto end = steady_clock::now() + SAMPLE_ARRIVES;
    while (steady_clock::now() < end) {
        publisher.publish(*sample, std::chrono::seconds(5));
        std::vector<std::shared_ptr<ps::DataEvent<GpMeasurements>>> events;
        subscriber.readDataEvents(ps::DataEventFilter<GpMeasurements>(), events, 100, std::chrono::milliseconds(50));
        for (const auto& event : events) {
            if (event->hasValidData() && event->getData()->getSensorArmA_Azimuth_Feedback_Pos_Actual() == value) {
                return true;
            }
        }
    }
    std::fprintf(stderr, "the sample %g did not arrive within %lld s\n", value,
                 static_cast<long long>(SAMPLE_ARRIVES.count()));
    return false;
}

long long msOf(steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The time the process `pid` (a zombie, or running) has spent on a CPU and
// waiting for one, in ns, as its scheduler accounts it; false where that
// cannot be read.
bool scheduled(pid_t pid, long long& running, long long& queued) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    return static_cast<bool>(in >> running >> queued);
}

// What each thread of `pid` is doing: its state and the kernel function it
// waits in.
std::string threadsOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string text;
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return "(no threads to read)";
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::string stat;
        std::string wchan;
        std::getline(std::ifstream(task + "/stat"), stat);
        std::getline(std::ifstream(task + "/wchan"), wchan);
        // "<tid> (<name>) <state> ..."
        const auto close = stat.rfind(')');
        text += "\n  thread " + stat.substr(0, close == std::string::npos ? stat.size() : close + 1) +
                (close == std::string::npos || close + 2 >= stat.size() ? "" : " " + stat.substr(close + 2, 1)) +
                " in " + (wchan.empty() || wchan == "0" ? "user space" : wchan);
    }
    closedir(dir);
    return text;
}

// Whether the child, forked at `forked`, ended at once with status 0; when
// not, says why.
bool childEnded(pid_t child, int run, steady_clock::time_point forked) {
    std::string late;
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            std::perror("waitid");
            return false;
        }
        if (info.si_pid == child) break;
        const auto took = steady_clock::now() - forked;
        if (late.empty() && took >= CHILD_ENDS) late = threadsOf(child);
        if (took >= CHILD_STANDS_STILL) {
            std::fprintf(stderr, "child %d did not end within %lld ms; at %lld ms its threads were:%s\nits stacks:\n%s\n",
                         run, msOf(took), static_cast<long long>(CHILD_ENDS.count()), late.c_str(),
                         kesh::testing::stacksOf(child).c_str());
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto took = steady_clock::now() - forked;
    long long running = 0;
    long long queued = 0;
    const bool accounted = scheduled(child, running, queued);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child %d ended with wait status %d\n", run, status);
        return false;
    }
    // Without the scheduler's accounts, all of its time counts as a wait.
    const long long waited = msOf(took) - (accounted ? (running + queued) / 1000000 : 0);
    if (waited > CHILD_ENDS.count()) {
        std::fprintf(stderr,
                     "child %d waited %lld ms in its end, more than %lld ms: it ended after %lld ms, of which it "
                     "ran %lld ms and waited %lld ms for a CPU%s; at %lld ms its threads were:%s\n",
                     run, waited, static_cast<long long>(CHILD_ENDS.count()), msOf(took), running / 1000000,
                     queued / 1000000, accounted ? "" : " (not accounted)", static_cast<long long>(CHILD_ENDS.count()),
                     late.empty() ? " (it had ended)" : late.c_str());
        return false;
    }
    return true;
}

// Republishes every sample it reads on `in` on `out`, until its input ends.
int echo(const quon::tavo::Uri& in, const quon::tavo::Uri& out) {
    auto& factory = quon::tavo::KorrFactory::getInstance();
    auto subscriber = factory.getSubscriber<GpMeasurements>(in);
    auto publisher = factory.getPublisher<GpMeasurements>(out);
    std::atomic<bool> ended{false};
    std::thread input([&ended] {
        while (std::getchar() != EOF) {
        }
        ended = true;
    });
    std::printf("ready\n");
    std::fflush(stdout);
    while (!ended) {
        std::vector<std::shared_ptr<ps::DataEvent<GpMeasurements>>> events;
        subscriber->readDataEvents(ps::DataEventFilter<GpMeasurements>(), events, 100, std::chrono::milliseconds(50));
        for (const auto& event : events) {
            if (event->hasValidData()) publisher->publish(*event->getData(), std::chrono::seconds(5));
        }
    }
    input.join();
    return 0;
}

int forkChildren(const quon::tavo::Uri& out, const quon::tavo::Uri& back, const std::string& ending, int children,
                 const std::string& commandsUri) {
    auto& factory = quon::tavo::KorrFactory::getInstance();
    Commands commands(commandsUri);
    if (!commands.answered()) return 1;
    quon::tavo::Tavo::Properties properties;
    if (out.scheme() == "opc.ps") properties["opc.ps.pollingPeriodMs"] = "50";
    auto subscriber = factory.getSubscriber<GpMeasurements>(back, {}, properties);
    auto publisher = factory.getPublisher<GpMeasurements>(out, {}, properties);
    if (!publishAndReceive(*publisher, *subscriber, 0.5)) return 1;
    for (int run = 1; run <= children; ++run) {
        std::fflush(stdout);
        std::fflush(stderr);
        const auto forked = steady_clock::now();
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            if (ending == "exit") std::exit(0);
            // Returns from main, which destroys the entities above.
            throw ChildReturns();
        }
        if (!childEnded(child, run, forked)) return 1;
        if (!publishAndReceive(*publisher, *subscriber, run) || !commands.answered()) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "echo" && argc == 4) return echo(quon::tavo::Uri(argv[2]), quon::tavo::Uri(argv[3]));
        if (mode == "fork" && (argc == 6 || argc == 7)) {
            return forkChildren(quon::tavo::Uri(argv[2]), quon::tavo::Uri(argv[3]), argv[4], std::atoi(argv[5]),
                                argc == 7 ? argv[6] : "");
        }
    } catch (const ChildReturns&) {
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s fork <out uri> <back uri> exit|return <children> [<vyn.rr uri>]\n"
                 "       %s echo <in uri> <out uri>\n",
                 argv[0], argv[0]);
    return 2;
}
