// The other processes of the tests of vyn's listening sockets
// (ListenerTest.cpp):
//
//   kesh_listener_peer handover <server|publisher> <port>
//       for each line on its input: "take" makes a vyn server (serving
//       CplcCmds) or a publisher of keshif::XY at 127.0.0.1:<port>, again
//       every millisecond while the port is taken, saying "trying" after the
//       first refusal and "taken" once made; "close" closes it and says
//       "closed <microseconds the close took>".
//
//   kesh_listener_peer limited <server|publisher> <port> <open files>
//       with the limit of open files set to <open files>, makes a server
//       (CplcCmds, PowerOn answers "on") or a publisher of keshif::XY that
//       publishes every 10 ms at 127.0.0.1:<port>, says "up" and keeps it
//       until its input closes.
//
//   kesh_listener_peer crowd <dealer|sub> <port> <count>
//       connects <count> plain ZeroMQ sockets of that kind to
//       127.0.0.1:<port>, says "connecting", and holds them until its input
//       closes.
//
//   kesh_listener_peer self-closing <port> <CPU|->
//       on that CPU alone (on any, with "-"), serves CplcCmds at
//       127.0.0.1:<port>, whose PowerOn answers "on" and whose PowerOff
//       closes its own server; once PowerOff has closed it, the program makes
//       a server there again at once, holding the closed one until the make
//       has returned, and says "remade", or "refused <why>". Says "up" once
//       the first serves; until its input closes.
//
//   kesh_listener_peer remaking <port> <period ms>
//       publishes keshif::XY at vyn.ps://127.0.0.1:<port>/xy as fast as it
//       can, closing its publisher and making it again every <period ms>,
//       until a line comes on its input or it closes; then says
//       "remade <times>".
//
//   kesh_listener_peer subscribing <port>
//       makes a subscriber of keshif::XY at vyn.ps://127.0.0.1:<port>/xy,
//       reads 20 samples, closes it and makes another, for ever.
//
//   kesh_listener_peer serving <port>
//       serves CplcCmds at 127.0.0.1:<port> (PowerOn answers "on"), says
//       "up" and serves until its input closes.
//
//   kesh_listener_peer feeding <port>
//       publishes keshif::XY at vyn.ps://127.0.0.1:<port>/xy every 10 ms,
//       says "up" and publishes until its input closes.
//
//   kesh_listener_peer restarting <port>
//       serves DcsCmds at 127.0.0.1:<port>: GetConfig answers "up";
//       SetConfig("server") and SetConfig("publisher") close their own
//       server and then, on the service's thread, make a server or a
//       publisher at that endpoint, answering "made in <ms> ms" or "refused
//       in <ms> ms: <why>". Once such a service has returned, the program
//       makes its server again and says "remade" (or "refused <why>").
//       Says "up" once the first serves; until its input closes.
//
//   kesh_listener_peer close-sleeping <port> <feed port> <server port> <sleep ms>
//       reads keshif::XY at vyn.ps://127.0.0.1:<feed port>/xy, holds a
//       client of CplcCmds at 127.0.0.1:<server port> and serves DcsCmds at
//       127.0.0.1:<port>, saying "up" once it has read a sample. SetConfig
//       closes its own server, sleeps <sleep ms>, then calls PowerOn through
//       the client made before and through one it makes itself, and answers
//       "answered <first> <second>" (or "failed <why>"). Meanwhile the main
//       thread makes a publisher at that endpoint as soon as the server is
//       closed, says "publisher made in <ms> ms" (or "refused <why>"), then,
//       once the service has returned, "largest gap <ms> ms": the longest
//       the subscriber went without a sample from the close to then. The
//       subscriber's listener makes a publisher there too, once, as the
//       first sample after the close comes: says "in a listener: made" or
//       "in a listener: refused <why>".
//
//   kesh_listener_peer forking <server|publisher> <port>
//       makes a server or a publisher at 127.0.0.1:<port>, forks a child
//       that does not exec and lives until the parent tells it to end, then
//       closes its server or publisher and at once makes it again: says
//       "remade" or "refused <why>", then, once the child has ended with
//       exit(7), "child ended with status <n>" (or "child ended by signal
//       <n>"). A server made again answers PowerOn "on".
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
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
using Clock = std::chrono::steady_clock;

KorrFactory& factory() { return KorrFactory::getInstance(); }

void say(const std::string& line) { std::cout << line << std::endl; }

class Plc : public keshif::CplcCmds {
public:
    std::string PowerOn() override { return "on"; }
    std::string PowerOff() override { return "off"; }
};

std::shared_ptr<quon::tavo::rr::Server> serve(const std::string& port) {
    auto server = factory().getServer(Uri("vyn.rr://127.0.0.1:" + port));
    server->registerService("CplcCmds", std::make_shared<Plc>(), TavoTypeTraits<keshif::CplcCmds>::libraryName,
                            TavoTypeTraits<keshif::CplcCmds>::name);
    return server;
}

std::unique_ptr<quon::tavo::ps::Publisher<keshif::XY>> publish(const std::string& port) {
    return factory().getPublisher<keshif::XY>(Uri("vyn.ps://127.0.0.1:" + port + "/xy"));
}

// A thread that publishes keshif::XY through `publisher` every 10 ms while
// `publishing`.
std::thread publishEvery10Ms(quon::tavo::ps::Publisher<keshif::XY>& publisher, const std::atomic<bool>& publishing) {
    return std::thread([&publisher, &publishing] {
        auto sample = publisher.createDataEntity();
        sample->setY(1);
        for (int x = 0; publishing; ++x) {
            sample->setX(x);
            publisher.publish(*sample, 1s);
            std::this_thread::sleep_for(10ms);
        }
    });
}

int handover(const std::string& kind, const std::string& port) {
    std::shared_ptr<quon::tavo::rr::Server> server;
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::XY>> publisher;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "take") {
            for (bool told = false;;) {
                try {
                    if (kind == "server") {
                        server = serve(port);
                    } else {
                        publisher = publish(port);
                    }
                    break;
                } catch (const quon::tavo::TavoException&) {
                    if (!told) say("trying");
                    told = true;
                    std::this_thread::sleep_for(1ms);
                }
            }
            say("taken");
        } else if (line == "close") {
            const auto start = Clock::now();
            if (server) server->close();
            if (publisher) publisher->close();
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            server.reset();
            publisher.reset();
            say("closed " + std::to_string(took.count()));
        }
    }
    return 0;
}

int limited(const std::string& kind, const std::string& port, const std::string& files) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::stoul(files);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        say("cannot set the limit of open files");
        return 1;
    }
    std::shared_ptr<quon::tavo::rr::Server> server;
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::XY>> publisher;
    std::atomic<bool> publishing{true};
    std::thread sender;
    if (kind == "server") {
        server = serve(port);
    } else {
        publisher = publish(port);
        sender = publishEvery10Ms(*publisher, publishing);
    }
    say("up");
    for (std::string line; std::getline(std::cin, line);) {
    }
    publishing = false;
    if (sender.joinable()) sender.join();
    return 0;
}

int crowd(const std::string& kind, const std::string& port, int count) {
    zmq::context_t context;
    std::vector<zmq::socket_t> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.emplace_back(context, kind == "sub" ? zmq::socket_type::sub : zmq::socket_type::dealer);
        sockets.back().set(zmq::sockopt::linger, 0);
        sockets.back().connect("tcp://127.0.0.1:" + port);
    }
    say("connecting");
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}

bool pinTo(const std::string& cpu) {
    if (cpu == "-") return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::stoi(cpu), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// What the program hears of its services' closes and of its input.
struct Closes {
    std::mutex mutex;
    std::condition_variable told;
    int closed = 0;
    bool ending = false;

    // A service has closed its server (or, once more, returned after it).
    void tell() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++closed;
        }
        told.notify_all();
    }
};

// PowerOff closes its own server, as a station's "close" command does, and
// tells the program.
class ClosingPlc : public keshif::CplcCmds {
public:
    explicit ClosingPlc(Closes& closes) : closes_(closes) {}
    std::string PowerOn() override { return "on"; }
    std::string PowerOff() override {
        if (const auto own = server.lock()) own->close();
        closes_.tell();
        return "off";
    }
    std::weak_ptr<quon::tavo::rr::Server> server;

private:
    Closes& closes_;
};

// Until the program's input closes.
void awaitEndOfInput() {
    for (std::string line; std::getline(std::cin, line);) {
    }
}

// Serves through `serve`, which sets `server`, and says "up"; then, each
// time a service has closed its server, serves again and says "remade" (or
// "refused <why>", and stops), until the program's input closes.
int serveAgainAfterEachClose(Closes& closes, std::shared_ptr<quon::tavo::rr::Server>& server,
                             const std::function<void()>& serve) {
    serve();
    say("up");
    std::thread input([&] {
        awaitEndOfInput();
        std::lock_guard<std::mutex> lock(closes.mutex);
        closes.ending = true;
        closes.told.notify_all();
    });
    for (int seen = 0;;) {
        {
            std::unique_lock<std::mutex> lock(closes.mutex);
            closes.told.wait(lock, [&] { return closes.closed > seen || closes.ending; });
            if (closes.closed == seen) break;
            seen = closes.closed;
        }
        // As `server = factory.getServer(...)` does: the closed one goes
        // once the make has returned.
        const std::shared_ptr<quon::tavo::rr::Server> closed = server;
        try {
            serve();
            say("remade");
        } catch (const std::exception& e) {
            say(std::string("refused ") + e.what());
            break;
        }
    }
    input.join();
    server.reset();
    return 0;
}

int selfClosing(const std::string& port, const std::string& cpu) {
    if (!pinTo(cpu)) {
        say("cannot run on CPU " + cpu);
        return 1;
    }
    const Uri uri("vyn.rr://127.0.0.1:" + port);
    Closes closes;
    std::shared_ptr<quon::tavo::rr::Server> server;
    return serveAgainAfterEachClose(closes, server, [&] {
        server = factory().getServer(uri);
        auto service = std::make_shared<ClosingPlc>(closes);
        service->server = server;
        server->registerService("CplcCmds", service, TavoTypeTraits<keshif::CplcCmds>::libraryName,
                                TavoTypeTraits<keshif::CplcCmds>::name);
    });
}

int remaking(const std::string& port, int periodMs) {
    const Uri uri("vyn.ps://127.0.0.1:" + port + "/xy");
    std::atomic<bool> ending{false};
    std::thread input([&] {
        std::string line;
        std::getline(std::cin, line);
        ending = true;
    });
    int remade = 0;
    auto publisher = factory().getPublisher<keshif::XY>(uri);
    auto sample = publisher->createDataEntity();
    sample->setY(1);
    for (auto next = Clock::now() + std::chrono::milliseconds(periodMs); !ending;) {
        if (Clock::now() >= next) {
            publisher->close();
            publisher = factory().getPublisher<keshif::XY>(uri);
            ++remade;
            next = Clock::now() + std::chrono::milliseconds(periodMs);
        }
        sample->setX(remade);
        publisher->publish(*sample, 1s);
    }
    publisher->close();
    input.join();
    say("remade " + std::to_string(remade));
    return 0;
}

int subscribing(const std::string& port) {
    const Uri uri("vyn.ps://127.0.0.1:" + port + "/xy");
    std::vector<std::shared_ptr<quon::tavo::ps::DataEvent<keshif::XY>>> events;
    for (;;) {
        auto subscriber = factory().getSubscriber<keshif::XY>(uri);
        for (std::size_t read = 0; read < 20;) {
            events.clear();
            subscriber->readDataEvents(quon::tavo::ps::DataEventFilter<keshif::XY>(), events, 20 - read, 100ms);
            read += events.size();
        }
        subscriber->close();
    }
}

int serving(const std::string& port) {
    const auto server = serve(port);
    say("up");
    awaitEndOfInput();
    return 0;
}

int feeding(const std::string& port) {
    const auto publisher = publish(port);
    std::atomic<bool> publishing{true};
    std::thread sender = publishEvery10Ms(*publisher, publishing);
    say("up");
    awaitEndOfInput();
    publishing = false;
    sender.join();
    return 0;
}

long millisSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::shared_ptr<quon::tavo::rr::Server> serveDcs(const Uri& uri, const std::shared_ptr<keshif::DcsCmds>& service) {
    auto server = factory().getServer(uri);
    server->registerService("DcsCmds", service, TavoTypeTraits<keshif::DcsCmds>::libraryName,
                            TavoTypeTraits<keshif::DcsCmds>::name);
    return server;
}

// SetConfig closes its own server and makes one, or a publisher, at its
// endpoint on its own thread: a station's "restart" command.
class RestartingDcs : public keshif::DcsCmds {
public:
    RestartingDcs(std::string port, Closes& closes) : port_(std::move(port)), closes_(closes) {}
    std::string GetConfig(const std::string&) override { return "up"; }
    std::string SetConfig(const std::string& kind) override {
        if (const auto own = server.lock()) own->close();
        const auto start = Clock::now();
        std::string outcome;
        try {
            if (kind == "server") {
                serve(port_)->close();
            } else {
                publish(port_)->close();
            }
            outcome = "made in " + std::to_string(millisSince(start)) + " ms";
        } catch (const std::exception& e) {
            outcome = "refused in " + std::to_string(millisSince(start)) + " ms: " + e.what();
        }
        closes_.tell();
        return outcome;
    }
    std::weak_ptr<quon::tavo::rr::Server> server;

private:
    const std::string port_;
    Closes& closes_;
};

int restarting(const std::string& port) {
    const Uri uri("vyn.rr://127.0.0.1:" + port);
    Closes closes;
    std::shared_ptr<quon::tavo::rr::Server> server;
    return serveAgainAfterEachClose(closes, server, [&] {
        auto service = std::make_shared<RestartingDcs>(port, closes);
        server = serveDcs(uri, service);
        service->server = server;
    });
}

// The longest stretch without a sample, from `from` on.
struct Gaps {
    std::mutex mutex;
    Clock::time_point last = Clock::now();
    Clock::duration largest{};
    bool heard = false;

    void heardOne() {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = Clock::now();
        largest = std::max(largest, now - last);
        last = now;
        heard = true;
    }
    void from() {
        std::lock_guard<std::mutex> lock(mutex);
        last = Clock::now();
        largest = {};
    }
    long largestMs() {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = Clock::now();
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::max(largest, now - last)).count());
    }
};

class SleepingDcs : public keshif::DcsCmds {
public:
    SleepingDcs(std::string otherPort, std::chrono::milliseconds sleep, Closes& closes)
        : otherPort_(std::move(otherPort)), sleep_(sleep), closes_(closes) {}
    std::string GetConfig(const std::string&) override { return "up"; }
    std::string SetConfig(const std::string&) override {
        if (const auto own = server.lock()) own->close();
        closes_.tell();
        std::this_thread::sleep_for(sleep_);
        std::string outcome;
        try {
            const std::string first = before->PowerOn();
            const std::string second = client(otherPort_)->PowerOn();
            outcome = "answered " + first + " " + second;
        } catch (const std::exception& e) {
            outcome = std::string("failed ") + e.what();
        }
        closes_.tell();
        return outcome;
    }
    static std::unique_ptr<keshif::CplcCmdsSync> client(const std::string& port) {
        return factory().getClient<keshif::CplcCmdsSync>(Uri("vyn.rr://127.0.0.1:" + port + "/CplcCmds"),
                                                         {std::make_shared<quon::tavo::rr::qos::ReplyTime>(10s)});
    }
    std::weak_ptr<quon::tavo::rr::Server> server;
    std::unique_ptr<keshif::CplcCmdsSync> before;

private:
    const std::string otherPort_;
    const std::chrono::milliseconds sleep_;
    Closes& closes_;
};

int closeSleeping(const std::string& port, const std::string& feedPort, const std::string& otherPort, int sleepMs) {
    Gaps gaps;
    // Set once the server is closed: the listener then makes a publisher at
    // its endpoint, once, which must not wait on the poller's thread.
    std::atomic<bool> makeInListener{false};
    std::promise<std::string> listenerMade;
    auto subscriber = factory().getSubscriber<keshif::XY>(Uri("vyn.ps://127.0.0.1:" + feedPort + "/xy"));
    const auto subscription = subscriber->subscribeAsync(
        quon::tavo::ps::DataEventFilter<keshif::XY>(),
        [&](quon::tavo::ps::Subscriber<keshif::XY>&, const quon::tavo::ps::DataEvent<keshif::XY>&) {
            gaps.heardOne();
            if (!makeInListener.exchange(false)) return;
            try {
                publish(port)->close();
                listenerMade.set_value("made");
            } catch (const std::exception& e) {
                listenerMade.set_value(std::string("refused ") + e.what());
            }
        });
    Closes closes;
    auto service = std::make_shared<SleepingDcs>(otherPort, std::chrono::milliseconds(sleepMs), closes);
    service->before = SleepingDcs::client(otherPort);
    auto server = serveDcs(Uri("vyn.rr://127.0.0.1:" + port), service);
    service->server = server;
    for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
        {
            std::lock_guard<std::mutex> lock(gaps.mutex);
            if (gaps.heard) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    say("up");
    const auto awaitTold = [&](int count) {
        std::unique_lock<std::mutex> lock(closes.mutex);
        closes.told.wait(lock, [&] { return closes.closed >= count; });
    };
    awaitTold(1);
    gaps.from();
    makeInListener = true;
    const auto start = Clock::now();
    try {
        auto publisher = publish(port);
        say("publisher made in " + std::to_string(millisSince(start)) + " ms");
    } catch (const std::exception& e) {
        say(std::string("refused ") + e.what());
    }
    awaitTold(2);
    say("largest gap " + std::to_string(gaps.largestMs()) + " ms");
    say("in a listener: " + listenerMade.get_future().get());
    awaitEndOfInput();
    subscriber->close();
    return 0;
}

int forking(const std::string& kind, const std::string& port) {
    std::shared_ptr<quon::tavo::rr::Server> server;
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::XY>> publisher;
    const auto make = [&] {
        if (kind == "server") {
            server = serve(port);
        } else {
            publisher = publish(port);
        }
    };
    make();
    int tell[2];
    if (::pipe(tell) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(tell[1]);
        char end;
        while (::read(tell[0], &end, 1) < 0 && errno == EINTR) {
        }
        std::exit(7);
    }
    ::close(tell[0]);
    if (server) server->close();
    if (publisher) publisher->close();
    try {
        make();
        say("remade");
    } catch (const std::exception& e) {
        say(std::string("refused ") + e.what());
    }
    ::close(tell[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    say(WIFEXITED(status) ? "child ended with status " + std::to_string(WEXITSTATUS(status))
                          : "child ended by signal " + std::to_string(WTERMSIG(status)));
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "handover") return handover(args[1], args[2]);
    if (args.size() == 4 && args[0] == "limited") return limited(args[1], args[2], args[3]);
    if (args.size() == 4 && args[0] == "crowd") return crowd(args[1], args[2], std::stoi(args[3]));
    if (args.size() == 3 && args[0] == "self-closing") return selfClosing(args[1], args[2]);
    if (args.size() == 3 && args[0] == "remaking") return remaking(args[1], std::stoi(args[2]));
    if (args.size() == 2 && args[0] == "subscribing") return subscribing(args[1]);
    if (args.size() == 3 && args[0] == "forking") return forking(args[1], args[2]);
    if (args.size() == 2 && args[0] == "serving") return serving(args[1]);
    if (args.size() == 2 && args[0] == "feeding") return feeding(args[1]);
    if (args.size() == 2 && args[0] == "restarting") return restarting(args[1]);
    if (args.size() == 5 && args[0] == "close-sleeping") {
        return closeSleeping(args[1], args[2], args[3], std::stoi(args[4]));
    }
    std::cerr << "usage: kesh_listener_peer handover <server|publisher> <port> | limited <server|publisher> <port> "
                 "<open files> | crowd <dealer|sub> <port> <count> | self-closing <port> <CPU|-> | remaking <port> "
                 "<period ms> | subscribing <port> | forking <server|publisher> <port> | serving <port> | feeding <port> | "
                 "restarting <port> | close-sleeping <port> <feed port> <server port> <sleep ms>"
              << std::endl;
    return 2;
}
