// A station program that forks while it uses a middleware, again and again:
// each child ends at once, with the entities it inherited open, and the
// program goes on using them; and one that forks before it uses the
// libraries at all, whose children use them as any program does. Its
// samples of keshxolif's GpMeasurements go out on one entity URI and come
// back on another, through another process:
//   fork <out uri> <back uri> exit|return|sigterm|close-<kind> <children> [<vyn.rr uri>]
// forks the children one after another; each ends with status 7: by exit(),
// by returning from main, which destroys the entities it holds, by exit()
// in its SIGTERM handler, which the program sends once the child is ready,
// or by exit() once it has closed the entity of that kind that it inherited
// (close-publisher, -subscriber, -mrv, -subscription, and given a vyn.rr
// URI -client, -server): a close there leaves the entity to the program,
// which must still find it working, and must find every file of /dev/shm
// that it had mapped (Fast DDS's shared memory) still there at its end.
// A child must end at once with its status: waiting, in its end, no longer
// than KESH_AT_ONCE_MS (a second unless the environment says) in all, the
// time it spent on a CPU or waiting for one aside, so that a loaded
// machine's slowness is not taken for a wait (a child that has not ended
// after ten times that is taken to stand still: its stacks are shown and it
// is killed). Afterwards the program must still have what it publishes come
// back, and, given a vyn.rr URI, its client of the server it serves there
// answered.
//   before <out uri> <back uri> <ending> <children> <taken vyn.ps uri> [<vyn.rr uri>]
// forks its children before it has called anything of the libraries (a
// program that only links them), then uses them as "fork" does. Its
// children end as above (exit, return, sigterm), or first use the
// libraries as any program does (use-exit, use-return): they publish and
// read through the other process, call their own server there, and are
// refused a vyn publisher at <taken vyn.ps uri>, whose port another process
// holds, which the libraries log as an ERROR; such a child ends with its
// status within ten times KESH_AT_ONCE_MS of its work's end.
// The program prints nothing unless something fails, then says why and
// exits 1 (but for the ERROR of each child's refused make).
//   echo <in uri> <out uri>
// is that other process for vyn and DDS (an OPC UA server is its own): it
// says "ready", then republishes every sample it reads until its input ends.
//   logging <vyn.ps uri> <children> thread|listener
// forks its children from a thread of its own, or from a listener of a
// subscriber at that URI, one after another, while four threads have the
// libraries log a warning over and over (each closes a closed vyn
// subscriber again): each child has a standard error of its own and must
// end at once with its status, having written nothing there. The warnings
// are drained from the program's standard error, which passes on the rest.
//   caller <vyn.rr uri>
// is a peer that calls CplcCmds.PowerOn of the program's server at that URI
// over and over until its input ends; it fails (status 1, saying why) when a
// call failed between two that were answered, or none was answered: what a
// child closed of the program's server must not make its peers miss a call.
#include <kesh/testing/EnvironmentSetting.hpp>
#include <kesh/testing/Stacks.hpp>
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/Server.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// What every child ends with.
constexpr int CHILD_STATUS = 7;
// How long a child may take to get ready for its end.
constexpr auto CHILD_READY = std::chrono::seconds(60);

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
// waits in; and the signals it has pending, blocked and caught.
std::string threadsOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string text = "\n  signals";
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        for (const char* field : {"SigPnd", "ShdPnd", "SigBlk", "SigCgt"}) {
            if (line.rfind(field, 0) == 0) text += " " + line;
        }
    }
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

// Whether the child ended with CHILD_STATUS, waiting no longer than `ends`
// in all from `from` on; when not, says why.
bool childEnded(pid_t child, int run, steady_clock::time_point from, std::chrono::milliseconds ends = CHILD_ENDS) {
    const auto forked = from;
    const auto standsStill = std::max(CHILD_STANDS_STILL, 2 * ends);
    // What it had run and waited for a CPU so far is not part of its end.
    long long ranBefore = 0;
    long long queuedBefore = 0;
    scheduled(child, ranBefore, queuedBefore);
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
        if (late.empty() && took >= ends) late = threadsOf(child);
        if (took >= standsStill) {
            std::fprintf(stderr, "child %d did not end within %lld ms; at %lld ms its threads were:%s\nits stacks:\n%s\n",
                         run, msOf(took), static_cast<long long>(ends.count()), late.c_str(),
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
    running -= ranBefore;
    queued -= queuedBefore;
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != CHILD_STATUS) {
        std::fprintf(stderr, "child %d ended with wait status %d, not with exit status %d\n", run, status,
                     CHILD_STATUS);
        return false;
    }
    // Without the scheduler's accounts, all of its time counts as a wait.
    const long long waited = msOf(took) - (accounted ? (running + queued) / 1000000 : 0);
    if (waited > ends.count()) {
        std::fprintf(stderr,
                     "child %d waited %lld ms in its end, more than %lld ms: it ended after %lld ms, of which it "
                     "ran %lld ms and waited %lld ms for a CPU%s; at %lld ms its threads were:%s\n",
                     run, waited, static_cast<long long>(ends.count()), msOf(took), running / 1000000,
                     queued / 1000000, accounted ? "" : " (not accounted)", static_cast<long long>(ends.count()),
                     late.empty() ? " (it had ended)" : late.c_str());
        return false;
    }
    return true;
}

// A pipe from a child to the program: the child tells that it is ready
// for its end by writing to it (or by ending).
struct ReadyPipe {
    ReadyPipe() {
        if (::pipe(ends) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
    }
    ~ReadyPipe() {
        for (int end : ends) {
            if (end >= 0) ::close(end);
        }
    }
    ReadyPipe(const ReadyPipe&) = delete;
    ReadyPipe& operator=(const ReadyPipe&) = delete;

    void inChild() { closeEnd(0); }
    void inParent() { closeEnd(1); }

    void tellReady() {
        const char byte = 'r';
        while (::write(ends[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }

    // In the program: whether the child said it was ready within
    // CHILD_READY (false once it ended without saying so).
    bool awaitReady(int run) {
        pollfd readable{ends[0], POLLIN, 0};
        const auto until = steady_clock::now() + CHILD_READY;
        while (steady_clock::now() < until) {
            const int ready = ::poll(&readable, 1, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            char byte = 0;
            if (::read(ends[0], &byte, 1) == 1) return true;
            break;
        }
        std::fprintf(stderr, "child %d was not ready for its end\n", run);
        return false;
    }

private:
    void closeEnd(int which) {
        ::close(ends[which]);
        ends[which] = -1;
    }

    int ends[2] = {-1, -1};
};

// Publishes `value` until the most-recent-value subscriber has it.
bool mostRecentIs(ps::Publisher<GpMeasurements>& publisher, ps::MrvSubscriber<GpMeasurements>& mrv, double value) {
    auto sample = publisher.createDataEntity()->clone();
    sample->setSensorArmA_Azimuth_Feedback_Pos_Actual(value);
    const auto end = steady_clock::now() + SAMPLE_ARRIVES;
    while (steady_clock::now() < end) {
        for (const auto& latest : mrv.readMostRecent(std::chrono::milliseconds(50))) {
            if (latest->getSensorArmA_Azimuth_Feedback_Pos_Actual() == value) return true;
        }
        publisher.publish(*sample, std::chrono::seconds(5));
    }
    std::fprintf(stderr, "the most recent value was not %g within %lld s\n", value,
                 static_cast<long long>(SAMPLE_ARRIVES.count()));
    return false;
}

// The entities a child or the program uses: a subscriber of the samples
// coming back, a publisher of those going out and, given a vyn.rr URI, a
// server and a client of it; with `everyKind`, also a most-recent-value
// subscriber and a subscriber whose listener hears the samples coming back.
struct Station {
    Station(const quon::tavo::Uri& out, const quon::tavo::Uri& back, const std::string& commandsUri,
            bool everyKind = false)
        : commands(commandsUri) {
        auto& factory = quon::tavo::KorrFactory::getInstance();
        quon::tavo::Tavo::Properties properties;
        if (out.scheme() == "opc.ps") properties["opc.ps.pollingPeriodMs"] = "50";
        subscriber = factory.getSubscriber<GpMeasurements>(back, {}, properties);
        publisher = factory.getPublisher<GpMeasurements>(out, {}, properties);
        if (!everyKind) return;
        mrv = factory.getMrvSubscriber<GpMeasurements>(back, {}, properties);
        listened = factory.getSubscriber<GpMeasurements>(back, {}, properties);
        subscription = listened->subscribeAsync(
            ps::DataEventFilter<GpMeasurements>(),
            [this](ps::Subscriber<GpMeasurements>&, const ps::DataEvent<GpMeasurements>& event) {
                if (event.hasValidData()) heard = event.getData()->getSensorArmA_Azimuth_Feedback_Pos_Actual();
            });
    }

    bool goesOn(double value) {
        if (!commands.answered() || !publishAndReceive(*publisher, *subscriber, value)) return false;
        if (mrv && !mostRecentIs(*publisher, *mrv, value)) return false;
        if (!subscription) return true;
        const auto end = steady_clock::now() + SAMPLE_ARRIVES;
        while (heard.load() != value) {
            if (steady_clock::now() > end) {
                std::fprintf(stderr, "the listener did not hear %g within %lld s\n", value,
                             static_cast<long long>(SAMPLE_ARRIVES.count()));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // In a child: closes what it inherited of `kind`; false for a kind it
    // does not have.
    bool close(const std::string& kind) {
        if (kind == "publisher") {
            publisher->close();
        } else if (kind == "subscriber") {
            subscriber->close();
        } else if (kind == "mrv" && mrv) {
            mrv->close();
        } else if (kind == "subscription" && subscription) {
            subscription->close();
        } else if (kind == "client" && commands.client) {
            commands.client->close();
        } else if (kind == "server" && commands.server) {
            commands.server->close();
        } else {
            return false;
        }
        return true;
    }

    Commands commands;
    std::shared_ptr<ps::Subscriber<GpMeasurements>> subscriber;
    std::shared_ptr<ps::Publisher<GpMeasurements>> publisher;
    std::unique_ptr<ps::MrvSubscriber<GpMeasurements>> mrv;
    std::unique_ptr<ps::Subscriber<GpMeasurements>> listened;
    std::atomic<double> heard{-1};
    std::unique_ptr<ps::Subscription> subscription;
};

// The files of /dev/shm that this process has mapped.
std::vector<std::string> sharedMemoryMapped() {
    std::vector<std::string> files;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find(" /dev/shm/");
        if (at == std::string::npos) continue;
        std::string file = line.substr(at + 1);
        if (const auto deleted = file.find(" (deleted)"); deleted != std::string::npos) file.erase(deleted);
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
    return files;
}

void sigtermEndsTheChild(int) { std::exit(CHILD_STATUS); }

// A child that is to end from its SIGTERM handler: ready once the handler is
// in place, it waits for the signal.
[[noreturn]] void awaitSigterm(ReadyPipe& ready) {
    struct sigaction action {};
    action.sa_handler = &sigtermEndsTheChild;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    ready.tellReady();
    for (;;) ::pause();
}

// A child forked before the program used the libraries, using them as any
// program does, and refused a publisher at `taken` as any program is: the
// refusal must say why, and the libraries log it. Its station, or none
// (after saying why) if something did not work as it should.
std::unique_ptr<Station> useAsAnyProgram(const std::string& out, const std::string& back, const std::string& taken,
                                         const std::string& commandsUri) {
    auto station = std::make_unique<Station>(quon::tavo::Uri(out), quon::tavo::Uri(back), commandsUri);
    if (!station->goesOn(0.25)) return nullptr;
    try {
        quon::tavo::KorrFactory::getInstance().getPublisher<GpMeasurements>(quon::tavo::Uri(taken));
        std::fprintf(stderr, "the child made a publisher at %s, whose port is taken\n", taken.c_str());
        return nullptr;
    } catch (const quon::tavo::TavoException& e) {
        if (std::string(e.what()).find("Address already in use") == std::string::npos) {
            std::fprintf(stderr, "the child's publisher at %s was refused otherwise: %s\n", taken.c_str(), e.what());
            return nullptr;
        }
    }
    if (!station->goesOn(0.75)) return nullptr;
    return station;
}

// The child's side of a fork: it ends as `ending` says, with CHILD_STATUS;
// one that used the libraries ends with its station open, one that closes
// an entity of `inherited` once it has closed it.
[[noreturn]] void endChild(const std::string& ending, ReadyPipe& ready, const std::vector<std::string>& use,
                           Station* inherited) {
    ready.inChild();
    if (ending == "sigterm") awaitSigterm(ready);
    if (ending.rfind("close-", 0) == 0) {
        if (inherited == nullptr || !inherited->close(ending.substr(6))) {
            std::fprintf(stderr, "the child has no %s to close\n", ending.substr(6).c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
        std::exit(CHILD_STATUS);
    }
    std::unique_ptr<Station> station;
    if (ending.rfind("use-", 0) == 0) {
        station = useAsAnyProgram(use.at(0), use.at(1), use.at(2), use.at(3));
        if (!station) {
            std::fflush(stderr);
            std::exit(1);
        }
        ready.tellReady();
    }
    if (ending == "exit" || ending == "use-exit") std::exit(CHILD_STATUS);
    // Returns from main, which destroys the entities above.
    throw ChildReturns();
}

// The program's side: whether the child, forked at `forked`, ended as it
// should.
bool awaitChild(pid_t child, int run, const std::string& ending, ReadyPipe& ready, steady_clock::time_point forked) {
    ready.inParent();
    if (ending == "sigterm" || ending.rfind("use-", 0) == 0) {
        if (!ready.awaitReady(run)) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return false;
        }
        if (ending == "sigterm") {
            kill(child, SIGTERM);
            return childEnded(child, run, steady_clock::now());
        }
        return childEnded(child, run, steady_clock::now(), CHILD_STANDS_STILL);
    }
    return childEnded(child, run, forked);
}

// Forks a child, which ends as `ending` says; the program waits for it.
bool forkChild(int run, const std::string& ending, const std::vector<std::string>& use = {},
               Station* inherited = nullptr) {
    std::fflush(stdout);
    std::fflush(stderr);
    ReadyPipe ready;
    const auto forked = steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return false;
    }
    if (child == 0) endChild(ending, ready, use, inherited);
    return awaitChild(child, run, ending, ready, forked);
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
    const bool closing = ending.rfind("close-", 0) == 0;
    Station station{out, back, commandsUri, closing};
    if (!station.goesOn(0.5)) return 1;
    const std::vector<std::string> mapped = sharedMemoryMapped();
    for (int run = 1; run <= children; ++run) {
        if (!forkChild(run, ending, {}, &station) || !station.goesOn(run)) return 1;
    }
    for (const std::string& file : mapped) {
        if (::access(file.c_str(), F_OK) != 0) {
            std::fprintf(stderr, "%s, which the program had mapped, is gone\n", file.c_str());
            return 1;
        }
    }
    return 0;
}

// What the logging threads have the libraries write, again and again.
constexpr const char* LOGGED = "Publisher already closed";

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Reads `fd` on a thread of its own until every write end is closed, and
// passes on to `to` every line but the logging threads' warnings.
class Drain {
public:
    Drain(int fd, int to) : fd_(fd), to_(to), thread_([this] { run(); }) {}
    ~Drain() { thread_.join(); }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

private:
    void run() {
        std::string pending;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                if (line.find(LOGGED) == std::string::npos) writeAll(to_, line);
            }
        }
        writeAll(to_, pending);
        ::close(fd_);
    }

    const int fd_;
    const int to_;
    std::thread thread_;
};

int forkChildrenWhileLogging(const quon::tavo::Uri& uri, int children, const std::string& from) {
    auto& factory = quon::tavo::KorrFactory::getInstance();
    std::atomic<bool> logging{true};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 4; ++i) {
        std::shared_ptr<ps::Subscriber<GpMeasurements>> closed = factory.getSubscriber<GpMeasurements>(uri);
        closed->close();
        loggers.emplace_back([closed, &logging] {
            while (logging) closed->close();
        });
    }
    int wrote = 0;
    std::string first;
    // One child, forked on the calling thread, with a standard error of its
    // own.
    auto forkOne = [&](int run) {
        int errors[2];
        if (::pipe(errors) != 0) {
            std::perror("pipe");
            return false;
        }
        const auto forked = steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            ::dup2(errors[1], 2);
            ::close(errors[0]);
            ::close(errors[1]);
            std::exit(CHILD_STATUS);
        }
        ::close(errors[1]);
        const bool ended = child > 0 && childEnded(child, run, forked);
        const std::string written = readAll(errors[0]);
        ::close(errors[0]);
        if (!written.empty() && wrote++ == 0) first = written;
        return ended;
    };
    // Set by the listener, read by the main thread meanwhile.
    std::atomic<bool> ok{true};
    if (from == "thread") {
        std::thread forker([&] {
            for (int run = 1; run <= children && ok; ++run) ok = forkOne(run);
        });
        forker.join();
    } else {
        auto publisher = factory.getPublisher<GpMeasurements>(uri);
        auto subscriber = factory.getSubscriber<GpMeasurements>(uri);
        std::atomic<int> forked{0};
        auto subscription = subscriber->subscribeAsync(
            ps::DataEventFilter<GpMeasurements>(),
            [&](ps::Subscriber<GpMeasurements>&, const ps::DataEvent<GpMeasurements>&) {
                if (forked.load() >= children || !ok) return;
                ok = forkOne(forked.load() + 1);
                ++forked;
            });
        // One sample for each child, again after 100 ms when it does not come
        // (the first ones go before the subscriber has connected).
        auto sample = publisher->createDataEntity()->clone();
        auto heard = steady_clock::now();
        while (forked.load() < children && ok) {
            const int before = forked.load();
            publisher->publish(*sample, std::chrono::seconds(5));
            const auto retry = steady_clock::now() + std::chrono::milliseconds(100);
            while (forked.load() == before && steady_clock::now() < retry) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (forked.load() != before) {
                heard = steady_clock::now();
            } else if (steady_clock::now() - heard > SAMPLE_ARRIVES) {
                std::fprintf(stderr, "the listener heard no sample for %lld s\n",
                             static_cast<long long>(SAMPLE_ARRIVES.count()));
                ok = false;
            }
        }
        subscription->close();
    }
    logging = false;
    for (auto& logger : loggers) logger.join();
    if (wrote > 0) {
        std::fprintf(stderr, "%d of %d children forked from a %s wrote to their standard error, the first \"%s\"\n",
                     wrote, children, from.c_str(), first.c_str());
        ok = false;
    }
    return ok ? 0 : 1;
}

// The program's standard error is a pipe that a thread drains meanwhile.
int forkWhileLogging(const quon::tavo::Uri& uri, int children, const std::string& from) {
    const int saved = ::dup(2);
    int logs[2];
    if (saved < 0 || ::pipe(logs) != 0) {
        std::perror("dup or pipe");
        return 1;
    }
    ::dup2(logs[1], 2);
    ::close(logs[1]);
    int status = 1;
    {
        const Drain drain(logs[0], saved);
        try {
            status = forkChildrenWhileLogging(uri, children, from);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        // The drain ends once the pipe's last write end has gone.
        ::dup2(saved, 2);
    }
    ::close(saved);
    return status;
}

// Calls the program's server until its input ends: see the top.
int caller(const std::string& uri) {
    auto client = quon::tavo::KorrFactory::getInstance().getClient<keshif::CplcCmdsSync>(
        quon::tavo::Uri(uri + "/CplcCmds"),
        {std::make_shared<quon::tavo::rr::qos::ReplyTime>(std::chrono::seconds(5))});
    std::atomic<bool> ended{false};
    std::thread input([&ended] {
        while (std::getchar() != EOF) {
        }
        ended = true;
    });
    long answered = 0;
    std::string failure;
    std::string missed;
    while (!ended && missed.empty()) {
        try {
            if (client->PowerOn() != "camera powered") {
                missed = "the server gave another answer";
                break;
            }
            if (!failure.empty()) missed = "a call between answered ones failed: " + failure;
            ++answered;
        } catch (const std::exception& e) {
            if (answered > 0) failure = e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    input.join();
    if (missed.empty() && answered > 0) return 0;
    std::fprintf(stderr, "caller: %s (%ld calls answered)\n", missed.empty() ? "no call was answered" : missed.c_str(),
                 answered);
    return 1;
}

// Nothing of the libraries is called before the children are forked: not
// even a URI is parsed.
int forkChildrenBeforeUse(const std::vector<std::string>& args) {
    const std::string& ending = args[2];
    const int children = std::atoi(args[3].c_str());
    const std::string commandsUri = args.size() > 5 ? args[5] : "";
    const std::vector<std::string> use{args[0], args[1], args[4], commandsUri};
    for (int run = 1; run <= children; ++run) {
        if (!forkChild(run, ending, use)) return 1;
    }
    Station station{quon::tavo::Uri(args[0]), quon::tavo::Uri(args[1]), commandsUri};
    return station.goesOn(0.5) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "echo" && argc == 4) return echo(quon::tavo::Uri(argv[2]), quon::tavo::Uri(argv[3]));
        if (mode == "caller" && argc == 3) return caller(argv[2]);
        if (mode == "logging" && argc == 5) {
            return forkWhileLogging(quon::tavo::Uri(argv[2]), std::atoi(argv[3]), argv[4]);
        }
        if (mode == "fork" && (argc == 6 || argc == 7)) {
            return forkChildren(quon::tavo::Uri(argv[2]), quon::tavo::Uri(argv[3]), argv[4], std::atoi(argv[5]),
                                argc == 7 ? argv[6] : "");
        }
        if (mode == "before" && (argc == 7 || argc == 8)) {
            return forkChildrenBeforeUse(std::vector<std::string>(argv + 2, argv + argc));
        }
    } catch (const ChildReturns&) {
        return CHILD_STATUS;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s fork <out uri> <back uri> exit|return|sigterm|close-<kind> <children> [<vyn.rr uri>]\n"
                 "       %s before <out uri> <back uri> exit|return|sigterm|use-exit|use-return <children> "
                 "<taken vyn.ps uri> [<vyn.rr uri>]\n"
                 "       %s echo <in uri> <out uri>\n"
                 "       %s logging <vyn.ps uri> <children> thread|listener\n"
                 "       %s caller <vyn.rr uri>\n",
                 argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
