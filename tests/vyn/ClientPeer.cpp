// The other process of the client tests:
//
//   kesh_client_peer serve <port> <service>
//       serves the fake GpCmds service at vyn.rr://127.0.0.1:<port>/<service>
//
//   kesh_client_peer crowd <port> <clients> <publish port> <publishers> [<open files>]
//       with the process's limit of open files set to <open files> (or else
//       raised as far as it may be), makes up to <clients> clients of
//       vyn.rr://127.0.0.1:<port>/gp, each with a connection listener, then
//       up to <publishers> publishers of GpSv at 127.0.0.1:<publish port>;
//       prints a line "REFUSED <text>" for each kind that was refused, then
//       "CREATED <clients> <publishers>"; once the clients are connected (or
//       30 s have passed) "CONNECTED <n>" and "MADE <clients> <publishers>";
//       then, once every client that was made has heard that its server is
//       lost (and not since that it is back), "LOST <n>".
//
//   kesh_client_peer count <port> <service> [busy]
//       serves GpCmds as "serve" does, and prints "EXECUTED <key>" for each
//       request as its service runs it (the key: MoveGpToNamedPos's name, or
//       the method's); a key "busy:<n>" keeps the server's thread busy for n
//       milliseconds after its reply, as a long blocking service does. With
//       "busy", the server's thread is busy from the moment its port is
//       bound, before it reads anything, until a line comes on the peer's
//       input: as if another client's blocking service had been the first
//       thing it ran.
//
// It prints "READY" once the service is registered, and ends when its parent
// ends, when it is killed, or after a minute.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>

#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/vyn/VynServer.hpp>
#include <tavo/vyn/VynTavo.hpp>

#include "ClientTestSupport.hpp"

namespace {

// Says what it runs, when it runs it.
class CountingService : public clienttest::GpService {
public:
    using clienttest::GpService::GpService;

    void processRequest(zmq::socket_t& socket, const std::string& envelope1, const std::string& envelope2,
                        const std::string& envelope3, const quon::tavo::vyn::rr::VynHeader& header) override {
        clienttest::GpService::processRequest(socket, envelope1, envelope2, envelope3, header);
        generated::vyn::keshif::GpCmds_Request request;
        request.ParsePartialFromString(received().back().payload);
        const std::string key = clienttest::keyOf(request);
        std::cout << "EXECUTED " << key << std::endl;
        if (key.rfind("busy:", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(key.substr(5))));
    }
};

template <class Service>
int serve(const std::vector<std::string>& args) {
    auto tavo = std::make_shared<quon::tavo::VynTavo>();
    quon::tavo::rr::VynServer server(quon::tavo::Uri("vyn.rr://127.0.0.1:" + args[1]), tavo);
    if (args.size() > 3) {
        server.getExecutor().submit([] {
            std::string line;
            std::getline(std::cin, line);
        });
    }
    auto service = std::make_shared<Service>(server);
    std::shared_ptr<quon::tavo::rr::VynRrEntity> entity = service;
    server.registerService(args[2], entity);
    std::cout << "READY" << std::endl;
    std::this_thread::sleep_for(std::chrono::minutes(1));
    service->stop();
    return 0;
}

// Makes up to `count` entities with `make`; prints why it had to stop.
template <class Entity, class Make>
void makeUpTo(std::size_t count, std::vector<Entity>& made, Make make) {
    try {
        while (made.size() < count) made.push_back(make());
    } catch (const quon::tavo::TavoException& e) {
        std::cout << "REFUSED " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cout << "REFUSED not a TavoException: " << e.what() << std::endl;
    }
}

int crowd(const std::vector<std::string>& args) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = args.size() > 5 ? std::stoul(args[5]) : files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
        std::cerr << "cannot set the limit of open files\n";
        return 1;
    }
    auto& factory = quon::tavo::KorrFactory::getInstance();
    // The clients without their server: on a busy machine (the sanitizers'
    // runs) a client may lose its server before it is stopped, for
    // heartbeats answered late, and connect again.
    std::atomic<std::size_t> lost{0};
    std::vector<std::pair<std::unique_ptr<keshif::GpCmdsAsync>, quon::tavo::rr::ListenerRegistration>> clients;
    makeUpTo(std::stoul(args[2]), clients, [&] {
        auto client = factory.getClient<keshif::GpCmdsAsync>(quon::tavo::Uri("vyn.rr://127.0.0.1:" + args[1] + "/gp"));
        auto down = std::make_shared<std::atomic<bool>>(false);
        auto registration = client->registerConnectionListener([&lost, down](bool up) {
            if (down->exchange(!up) == !up) return;
            if (up) {
                --lost;
            } else {
                ++lost;
            }
        });
        return std::make_pair(std::move(client), std::move(registration));
    });
    std::vector<std::unique_ptr<quon::tavo::ps::Publisher<keshif::GpSv>>> publishers;
    makeUpTo(std::stoul(args[4]), publishers, [&] {
        return factory.getPublisher<keshif::GpSv>(
            quon::tavo::Uri("vyn.ps://127.0.0.1:" + args[3] + "/gp/sv/" + std::to_string(publishers.size())));
    });
    std::cout << "CREATED " << clients.size() << " " << publishers.size() << std::endl;
    // Each client that was made reaches its server.
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(30);
    std::size_t connected = 0;
    for (auto& client : clients) {
        auto connection = client.first->asyncConnect();
        connected += connection.wait_until(deadline) == boost::future_status::ready && !connection.has_exception();
    }
    std::cout << "CONNECTED " << connected << std::endl;
    std::cout << "MADE " << clients.size() << " " << publishers.size() << std::endl;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         lost < clients.size() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cout << "LOST " << lost << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "serve") return serve<clienttest::GpService>(args);
    if ((args.size() == 3 || (args.size() == 4 && args[3] == "busy")) && args[0] == "count") {
        return serve<CountingService>(args);
    }
    if ((args.size() == 5 || args.size() == 6) && args[0] == "crowd") return crowd(args);
    std::cerr << "usage: kesh_client_peer serve <port> <service>\n"
                 "       kesh_client_peer count <port> <service> [busy]\n"
                 "       kesh_client_peer crowd <port> <clients> <publish port> <publishers> [<open files>]\n";
    return 1;
}
