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
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <iostream>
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
#include <tavo/rr/Server.hpp>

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
        sender = std::thread([&] {
            auto sample = publisher->createDataEntity();
            sample->setY(1);
            for (int x = 0; publishing; ++x) {
                sample->setX(x);
                publisher->publish(*sample, 1s);
                std::this_thread::sleep_for(10ms);
            }
        });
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "handover") return handover(args[1], args[2]);
    if (args.size() == 4 && args[0] == "limited") return limited(args[1], args[2], args[3]);
    if (args.size() == 4 && args[0] == "crowd") return crowd(args[1], args[2], std::stoi(args[3]));
    std::cerr << "usage: kesh_listener_peer handover <server|publisher> <port> | limited <server|publisher> <port> "
                 "<open files> | crowd <dealer|sub> <port> <count>"
              << std::endl;
    return 2;
}
