// The other process of the endpoint life-cycle tests:
//
//   kesh_lifecycle_peer cycles <port>[,<port>...] <count> <client|clients|alone> <open files|-> [<CPU>]
//       with the limit of open files set to <open files> (unless "-"), and
//       on that CPU alone when one is given, makes and closes a vyn server
//       <count> times, through the factory as an application does, each with
//       a client (client) or 20 (clients) that call it once and are closed
//       before it, or alone, on one
//       thread per port at once, each at vyn.rr://127.0.0.1:<its port>; in
//       ten rounds, after each of which it says "FDS <cycles> <open files>",
//       then "DONE <count>, the longest close <ms> ms" (the server's close()),
//       or "FAILED <cycle> <why>" and ends.
//
//   kesh_lifecycle_peer endpoint <server|publisher> <port> <name> <CPU|->
//       runs on that CPU alone (on any, with "-") and, for each line on its
//       input: "make" makes a vyn server (serving
//       CplcCmds, whose PowerOn answers "<name> <incarnation>") or a
//       publisher of keshif::XY at vyn.ps://127.0.0.1:<port>/xy (publishing
//       x = <incarnation>, y = <name>, a number, every 2 ms) and says
//       "up <incarnation>", or
//       "refused <why>"; "close" closes it with close(), "drop" destroys it
//       unclosed, each saying "closed" once it has returned; "close and
//       make" and "drop and make" make the next at once after that, and say
//       what "make" says; "make and drop" makes one that serves or publishes
//       nothing and destroys it as soon as the make has returned, saying
//       "closed" once it has (a subscriber of the endpoint, made with the
//       first, keeps the vyn instance between them).
//
//   kesh_lifecycle_peer spin <CPU>
//       keeps that CPU busy at the lowest priority until its input closes,
//       so that the threads of the processes there wait their turn; says
//       "spinning".
//
//   kesh_lifecycle_peer squeeze <vyn-server|vyn-publisher|vyn-subscriber|
//                                vyn-mrv|vyn-client|dds-publisher|
//                                dds-subscriber|dds-mrv|opcua-publisher|
//                                opcua-subscriber|opcua-polled|opcua-mrv>
//                               <port> <DDS domain>
//       takes every open file the process may hold but 0, 1, 2 ... 24, and
//       each time makes one entity of that kind and lets it go, saying
//       "free <n> alone: made" or "free <n> alone: refused <why>": first as
//       the only entity of its middleware (vyn at <port>, DDS on <DDS domain>,
//       or OPC UA with the test server at <port>), then ("beside") while a publisher and a subscriber of
//       that middleware carry samples, which they still do after:
//       "works before", "works after".
//
//   kesh_lifecycle_peer limit <kind> <port> <later port> <DDS domain> <free>
//       under a limit of 128 open files, takes every one it may still open
//       but <free>, makes an entity of that kind (as the squeeze does) and
//       keeps it: the first of its middleware in the process; says
//       "first: made" or "first: refused <why>". Then, beside an entity of
//       that middleware (the first, or one made with room to spare), makes
//       another at <later port> or on another topic with <free> left again:
//       "later: ...". Then with 80 more free it writes "80 freed" to its
//       standard error and makes one more, "freed: ...", that must log
//       nothing there.
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <keshif/KeshifCmds.hpp>
#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/Server.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>

namespace {

using namespace std::chrono_literals;
using quon::tavo::KorrFactory;
using quon::tavo::TavoTypeTraits;
using quon::tavo::Uri;
namespace ps = quon::tavo::ps;

KorrFactory& factory() { return KorrFactory::getInstance(); }

void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << line << std::endl;
}

// The layer's log on its standard error, a line at a time: the console
// appender writes a line a field at a time, and the sanitizers' reports
// written meanwhile by another thread would split it.
class WholeLines : public log4cplus::Appender {
public:
    WholeLines() { setLayout(std::make_unique<log4cplus::PatternLayout>("%D{%H:%M:%S.%q} %-5p %c - %m%n")); }
    ~WholeLines() override { destructorImpl(); }
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        log4cplus::tostringstream line;
        layout->formatAndAppend(line, event);
        const std::string text = line.str();
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            done += static_cast<std::size_t>(written);
        }
    }
};

// Before the layer's first logger, which then keeps this configuration.
void logWholeLines() {
    log4cplus::initialize();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.addAppender(log4cplus::SharedAppenderPtr(new WholeLines()));
    root.setLogLevel(log4cplus::WARN_LOG_LEVEL);
}

// Counted once what is closing has had a moment to go: a vyn instance's
// ZeroMQ context ends on a thread of its own.
int openFiles() {
    std::this_thread::sleep_for(100ms);
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count - 3;  // ".", ".." and the directory's own descriptor
}

bool limitOpenFiles(const std::string& files) {
    if (files == "-") return true;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::stoul(files);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class Plc : public keshif::CplcCmds {
public:
    explicit Plc(std::string answer) : answer_(std::move(answer)) {}
    std::string PowerOn() override { return answer_; }
    std::string PowerOff() override { return "off"; }

private:
    const std::string answer_;
};

std::shared_ptr<quon::tavo::rr::Server> serve(const std::string& port, const std::string& answer) {
    auto server = factory().getServer(Uri("vyn.rr://127.0.0.1:" + port));
    server->registerService("CplcCmds", std::make_shared<Plc>(answer), TavoTypeTraits<keshif::CplcCmds>::libraryName,
                            TavoTypeTraits<keshif::CplcCmds>::name);
    return server;
}

std::unique_ptr<keshif::CplcCmdsSync> client(const std::string& port) {
    return factory().getClient<keshif::CplcCmdsSync>(
        Uri("vyn.rr://127.0.0.1:" + port + "/CplcCmds"),
        {std::make_shared<quon::tavo::rr::qos::ReplyTime>(std::chrono::seconds(10))});
}

// One cycle: a server, with the calls of `clients` clients, each closed
// after its call, made and closed; the close's time.
std::chrono::steady_clock::duration cycle(const std::string& port, int clients) {
    auto server = serve(port, "powered");
    std::vector<std::unique_ptr<keshif::CplcCmdsSync>> callers;
    for (int n = 0; n < clients; ++n) callers.push_back(client(port));
    for (auto& caller : callers) {
        const std::string answer = caller->PowerOn();
        if (answer != "powered") throw std::runtime_error("answered " + answer);
    }
    for (auto& caller : callers) caller->close();
    const auto start = std::chrono::steady_clock::now();
    server->close();
    return std::chrono::steady_clock::now() - start;
}

// The process and the threads it starts run on that CPU alone.
bool pinTo(const std::string& cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::stoi(cpu), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

int cycles(const std::vector<std::string>& args) {
    if (!limitOpenFiles(args[4])) {
        say("cannot set the limit of open files");
        return 1;
    }
    if (args.size() > 5 && !pinTo(args[5])) {
        say("cannot run on CPU " + args[5]);
        return 1;
    }
    std::vector<std::string> ports;
    for (std::size_t start = 0, comma;; start = comma + 1) {
        comma = args[1].find(',', start);
        ports.push_back(args[1].substr(start, comma - start));
        if (comma == std::string::npos) break;
    }
    const int count = std::stoi(args[2]);
    const int clients = args[3] == "client" ? 1 : args[3] == "clients" ? 20 : 0;
    const int threads = static_cast<int>(ports.size());
    // In ten rounds, each shared out between the threads; the open files are
    // counted between rounds, when nothing is open.
    const int round = std::max(1, count / 10);
    std::atomic<bool> failed{false};
    std::mutex longestMutex;
    std::chrono::steady_clock::duration longest{};
    for (int done = 0; done < count && !failed;) {
        const int size = std::min(round, count - done);
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&, t] {
                for (int n = t; n < size && !failed; n += threads) {
                    try {
                        const auto took = cycle(ports[t], clients);
                        std::lock_guard<std::mutex> lock(longestMutex);
                        longest = std::max(longest, took);
                    } catch (const std::exception& e) {
                        if (!failed.exchange(true)) say("FAILED " + std::to_string(done + n + 1) + " " + e.what());
                    }
                }
            });
        }
        for (auto& thread : running) thread.join();
        done += size;
        if (!failed) say("FDS " + std::to_string(done) + " " + std::to_string(openFiles()));
    }
    if (failed) return 1;
    say("DONE " + std::to_string(count) + ", the longest close " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()) + " ms");
    return 0;
}

// One incarnation after another of a server or a publisher at one endpoint.
class Endpoint {
public:
    Endpoint(std::string kind, std::string port, std::string name)
        : kind_(std::move(kind)), port_(std::move(port)), name_(std::move(name)) {}

    ~Endpoint() { let(false); }

    // An entity that does nothing in its life, made and destroyed at once,
    // while a subscriber of the endpoint keeps the middleware's instance.
    void makeAndDrop() {
        if (!keeper_) keeper_ = factory().getSubscriber<keshif::XY>(Uri("vyn.ps://127.0.0.1:" + port_ + "/xy"));
        ++incarnation_;
        if (kind_ == "server") {
            factory().getServer(Uri("vyn.rr://127.0.0.1:" + port_)).reset();
        } else {
            factory().getPublisher<keshif::XY>(Uri("vyn.ps://127.0.0.1:" + port_ + "/xy")).reset();
        }
    }

    std::string make() {
        ++incarnation_;
        if (kind_ == "server") {
            server_ = serve(port_, name_ + " " + std::to_string(incarnation_));
        } else {
            publisher_ = factory().getPublisher<keshif::XY>(Uri("vyn.ps://127.0.0.1:" + port_ + "/xy"));
            publishing_ = true;
            sender_ = std::thread([this, incarnation = incarnation_] {
                auto sample = publisher_->createDataEntity();
                sample->setX(incarnation);
                sample->setY(std::stod(name_));
                while (publishing_) {
                    publisher_->publish(*sample, 1s);
                    std::this_thread::sleep_for(2ms);
                }
            });
        }
        return "up " + std::to_string(incarnation_);
    }

    // close(), or the destructor alone.
    void let(bool close) {
        publishing_ = false;
        if (sender_.joinable()) sender_.join();
        if (close && server_) server_->close();
        if (close && publisher_) publisher_->close();
        server_.reset();
        publisher_.reset();
    }

private:
    const std::string kind_;
    const std::string port_;
    const std::string name_;
    int incarnation_ = 0;
    std::shared_ptr<quon::tavo::rr::Server> server_;
    std::unique_ptr<ps::Publisher<keshif::XY>> publisher_;
    std::unique_ptr<ps::Subscriber<keshif::XY>> keeper_;
    std::atomic<bool> publishing_{false};
    std::thread sender_;
};


int endpoint(const std::vector<std::string>& args) {
    if (args[4] != "-" && !pinTo(args[4])) {
        say("cannot run on CPU " + args[4]);
        return 1;
    }
    Endpoint at(args[1], args[2], args[3]);
    for (std::string line; std::getline(std::cin, line);) {
        try {
            if (line == "make") {
                say(at.make());
            } else if (line == "close" || line == "drop") {
                at.let(line == "close");
                say("closed");
            } else if (line == "close and make" || line == "drop and make") {
                at.let(line == "close and make");
                say(at.make());
            } else if (line == "make and drop") {
                at.makeAndDrop();
                say("closed");
            }
        } catch (const std::exception& e) {
            say(std::string("refused ") + e.what());
        }
    }
    return 0;
}

// Busy on the CPU, at the lowest priority, until its input closes.
int spin(const std::vector<std::string>& args) {
    if (!pinTo(args[1]) || setpriority(PRIO_PROCESS, 0, 19) != 0) {
        say("cannot spin on CPU " + args[1]);
        return 1;
    }
    std::atomic<bool> ending{false};
    std::thread watch([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        ending = true;
    });
    say("spinning");
    for (volatile unsigned long n = 0; !ending; n = n + 1) {
    }
    watch.join();
    return 0;
}

// Every descriptor the process may still open, but `free` of them.
class Squeeze {
public:
    explicit Squeeze(int free) {
        for (int fd; (fd = eventfd(0, EFD_CLOEXEC)) >= 0;) held_.push_back(fd);
        for (int i = 0; i < free && !held_.empty(); ++i) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
    ~Squeeze() {
        for (const int fd : held_) ::close(fd);
    }
    Squeeze(const Squeeze&) = delete;
    Squeeze& operator=(const Squeeze&) = delete;

private:
    std::vector<int> held_;
};

// A publisher and a subscriber that carry a sample within a few seconds.
// Over OPC UA the sample is a camera's measurement, written to its node and
// polled back.
class Carrier {
public:
    virtual ~Carrier() = default;
    virtual bool works() = 0;
};

class XYCarrier : public Carrier {
public:
    explicit XYCarrier(const std::string& uri)
        : publisher_(factory().getPublisher<keshif::XY>(Uri(uri))),
          subscriber_(factory().getSubscriber<keshif::XY>(Uri(uri))) {}

    bool works() override {
        auto sample = publisher_->createDataEntity();
        sample->setX(++sent_);
        sample->setY(1);
        std::vector<std::shared_ptr<ps::DataEvent<keshif::XY>>> events;
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            publisher_->publish(*sample, 1s);
            events.clear();
            subscriber_->readDataEvents(ps::DataEventFilter<keshif::XY>(), events, 0, 100ms);
            for (const auto& event : events) {
                if (event->hasValidData() && event->getData()->getX() == sent_) return true;
            }
        }
        return false;
    }

private:
    std::unique_ptr<ps::Publisher<keshif::XY>> publisher_;
    std::unique_ptr<ps::Subscriber<keshif::XY>> subscriber_;
    int sent_ = 0;
};

class CamCarrier : public Carrier {
public:
    explicit CamCarrier(const std::string& uri)
        : publisher_(factory().getPublisher<keshxolif::CamMeasurements>(Uri(uri))),
          reader_(factory().getMrvSubscriber<keshxolif::CamMeasurements>(Uri(uri), {}, POLLED)) {}

    bool works() override {
        auto sample = publisher_->createDataEntity();
        const double value = ++sent_;
        sample->setCameraSupport_Feedback_Cam(value);
        publisher_->publish(*sample, 5s);
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            for (const auto& read : reader_->readMostRecent(100ms)) {
                if (read->getCameraSupport_Feedback_Cam() == value) return true;
            }
        }
        return false;
    }

private:
    static inline const quon::tavo::Tavo::Properties POLLED{{"opc.ps.usePollSubscriber", "1"},
                                                           {"opc.ps.pollingPeriodMs", "20"}};
    std::unique_ptr<ps::Publisher<keshxolif::CamMeasurements>> publisher_;
    std::unique_ptr<ps::MrvSubscriber<keshxolif::CamMeasurements>> reader_;
    int sent_ = 0;
};

// The camera's measurement on the OPC UA test server at `port`.
std::string camUri(const std::string& port) {
    return "opc.ps://127.0.0.1:" + port + "?ns=1;s=keshxolif.CamMeasurements.CameraSupport_Feedback_Cam";
}

// Makes an entity of `kind` and hands it over; `which` parts the topics of
// the entities of one process.
std::function<std::shared_ptr<void>()> maker(const std::string& kind, const std::string& port,
                                             const std::string& domain, const std::string& which = "") {
    const std::string vynPs = "vyn.ps://127.0.0.1:" + port + "/squeezed" + which;
    const std::string dds = "dds.ps://" + domain + "/squeezed" + which;
    using Made = std::shared_ptr<void>;
    if (kind == "vyn-server") {
        // Let go by its close.
        return [port]() -> Made {
            auto server = serve(port, "squeezed");
            return Made(server.get(), [server](void*) { server->close(); });
        };
    }
    if (kind == "vyn-publisher") return [vynPs]() -> Made { return factory().getPublisher<keshif::XY>(Uri(vynPs)); };
    if (kind == "vyn-subscriber") {
        return [vynPs]() -> Made { return factory().getSubscriber<keshif::XY>(Uri(vynPs)); };
    }
    if (kind == "vyn-mrv") return [vynPs]() -> Made { return factory().getMrvSubscriber<keshif::XY>(Uri(vynPs)); };
    if (kind == "vyn-client") return [port]() -> Made { return client(port); };
    if (kind == "dds-publisher") return [dds]() -> Made { return factory().getPublisher<keshif::GpXY>(Uri(dds)); };
    if (kind == "dds-subscriber") return [dds]() -> Made { return factory().getSubscriber<keshif::GpXY>(Uri(dds)); };
    if (kind == "dds-mrv") return [dds]() -> Made { return factory().getMrvSubscriber<keshif::GpXY>(Uri(dds)); };
    const std::string opcua = camUri(port);
    using Cam = keshxolif::CamMeasurements;
    if (kind == "opcua-publisher") return [opcua]() -> Made { return factory().getPublisher<Cam>(Uri(opcua)); };
    if (kind == "opcua-subscriber") return [opcua]() -> Made { return factory().getSubscriber<Cam>(Uri(opcua)); };
    if (kind == "opcua-mrv") return [opcua]() -> Made { return factory().getMrvSubscriber<Cam>(Uri(opcua)); };
    if (kind == "opcua-polled") {
        return [opcua]() -> Made {
            return factory().getSubscriber<Cam>(Uri(opcua), {}, {{"opc.ps.usePollSubscriber", "1"}});
        };
    }
    return nullptr;
}

// What a make came to: "made", or "refused" and the TavoException's text.
std::string outcomeOf(const std::function<std::shared_ptr<void>()>& make, std::shared_ptr<void>& made) {
    try {
        made = make();
        return "made";
    } catch (const quon::tavo::TavoException& e) {
        return std::string("refused ") + e.what();
    } catch (const std::exception& e) {
        return std::string("refused, not a TavoException: ") + e.what();
    }
}

// Makes one entity with `free` descriptors left, and lets it go.
void makeSqueezed(const std::function<std::shared_ptr<void>()>& make, int free, const std::string& where) {
    std::string outcome;
    {
        Squeeze squeezed(free);
        std::shared_ptr<void> made;
        outcome = outcomeOf(make, made);
    }
    say("free " + std::to_string(free) + " " + where + ": " + outcome);
}

int squeeze(const std::vector<std::string>& args) {
    // Few enough to take them all in a moment.
    if (!limitOpenFiles("512")) {
        say("cannot set the limit of open files");
        return 1;
    }
    const std::string& kind = args[1];
    const std::string& port = args[2];
    const auto make = maker(kind, port, args[3]);
    if (!make) {
        say("unknown kind " + kind);
        return 2;
    }
    // First as the first entity of its middleware in the process, which
    // starts the middleware's instance (or DDS participant) too.
    for (int free = 0; free <= 24; ++free) makeSqueezed(make, free, "alone");
    // Then beside entities made before, which go on working.
    std::unique_ptr<Carrier> carrier;
    if (kind.rfind("dds", 0) == 0) {
        carrier = std::make_unique<XYCarrier>("dds.ps://" + args[3] + "/carried");
    } else if (kind.rfind("opcua", 0) == 0) {
        carrier = std::make_unique<CamCarrier>(camUri(port));
    } else {
        carrier = std::make_unique<XYCarrier>("vyn.ps://127.0.0.1:" + std::to_string(std::stoi(port) + 1) + "/carried");
    }
    say(carrier->works() ? "works before" : "fails before");
    for (int free = 0; free <= 24; ++free) makeSqueezed(make, free, "beside");
    say(carrier->works() ? "works after" : "fails after");
    return 0;
}

// Fast DDS writes its log on a thread of its own: what it has of a make is
// written once this returns. Found only where the DDS plug-in has loaded it.
void flushFastDdsLog() {
    void* library = ::dlopen("libfastrtps.so.2.9", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return;
    if (auto* flush = reinterpret_cast<void (*)()>(::dlsym(library, "_ZN8eprosima7fastdds3dds3Log5FlushEv"))) flush();
    ::dlclose(library);
}

int limit(const std::vector<std::string>& args) {
    if (!limitOpenFiles("128")) {
        say("cannot set the limit of open files");
        return 1;
    }
    const std::string& kind = args[1];
    const std::string& domain = args[4];
    const int free = std::stoi(args[5]);
    const auto first = maker(kind, args[2], domain);
    // A vyn server of its own endpoint, anything else on a topic of its own
    // (of the same OPC UA server).
    const std::string& laterPort = kind.rfind("opcua", 0) == 0 ? args[2] : args[3];
    const auto later = maker(kind, laterPort, domain, "-later");
    const auto freed = maker(kind, laterPort, domain, "-freed");
    if (!first || !later || !freed) {
        say("unknown kind " + kind);
        return 2;
    }
    std::shared_ptr<void> kept;
    std::string outcome;
    {
        Squeeze squeezed(free);
        outcome = outcomeOf(first, kept);
    }
    say("first: " + outcome);
    if (!kept) {
        outcome = outcomeOf(first, kept);
        if (!kept) {
            say("no first entity with room to spare: " + outcome);
            return 1;
        }
    }
    {
        Squeeze squeezed(free);
        std::shared_ptr<void> made;
        outcome = outcomeOf(later, made);
    }
    say("later: " + outcome);
    {
        Squeeze squeezed(free + 80);
        flushFastDdsLog();
        // One write: a sanitizer's report on another thread may meet it.
        std::cerr << "80 freed\n";
        std::shared_ptr<void> made;
        outcome = outcomeOf(freed, made);
        made.reset();
        flushFastDdsLog();
    }
    say("freed: " + outcome);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 5 || args.size() == 6) && args[0] == "cycles") return cycles(args);
    if (args.size() == 5 && args[0] == "endpoint") return endpoint(args);
    if (args.size() == 2 && args[0] == "spin") return spin(args);
    if (args.size() == 4 && args[0] == "squeeze") {
        logWholeLines();
        return squeeze(args);
    }
    if (args.size() == 6 && args[0] == "limit") {
        logWholeLines();
        return limit(args);
    }
    std::cerr << "usage: kesh_lifecycle_peer cycles <port>[,<port>...] <count> <client|clients|alone> <open files|-> [<CPU>]\n"
                 "       kesh_lifecycle_peer endpoint <server|publisher> <port> <name> <CPU>\n"
                 "       kesh_lifecycle_peer spin <CPU>\n"
                 "       kesh_lifecycle_peer squeeze <kind> <port> <DDS domain>\n"
                 "       kesh_lifecycle_peer limit <kind> <port> <later port> <DDS domain> <free>\n";
    return 2;
}
