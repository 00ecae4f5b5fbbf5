// The other process of the vyn transport tests.
//
//   vyn_peer publish <port> <topic> <other topic>
//       publishes on 127.0.0.1:<port> one sample of each topic every 10 ms:
//       [topic frame, VynHeader{topicIdHash, sampleSeq, typeHash}, "<topic>#<seq>"]
//   vyn_peer serve <port> <service>
//       serves an echo service at vyn.rr://127.0.0.1:<port>/<service>
//   vyn_peer publish-through-exit <port>
//       registers a publisher at 127.0.0.1:<port>, sends on its link from a
//       thread of its own and, meanwhile, ends the program with exit(0); the
//       thread goes on sending once the instance has stopped, and the
//       program's last exit handler prints "AFTER THE END <n>" once it has
//       seen <n> = 100 such sends (or 10 s have passed). Its standard error
//       (the log) goes to its standard output.
//
// It prints "READY" once registered or bound, and ends when its parent ends,
// when it is killed, or after a minute.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <tavo/vyn/VynServer.hpp>
#include <tavo/vyn/VynTavo.hpp>

#include "VynTestSupport.hpp"

namespace {

using namespace quon::tavo;
using namespace std::chrono_literals;

constexpr uint32_t SAMPLE_TYPE_HASH = 0xfeedbeef;
const auto LIFETIME = 60s;

int publish(const std::string& port, const std::vector<std::string>& topics) {
    auto tavo = std::make_shared<VynTavo>();
    auto dealer = tavo->createDealer();
    auto handler = std::make_shared<vyntest::Recorder>();
    tavo->registerPublisher("tcp://127.0.0.1:" + port, util::getSocketIdentity(*dealer), handler, {});
    if (!handler->waitFor(REGISTERED)) return 2;
    std::cout << "READY" << std::endl;

    const auto end = std::chrono::steady_clock::now() + LIFETIME;
    for (int32_t seq = 0; std::chrono::steady_clock::now() < end; ++seq) {
        for (const auto& topic : topics) {
            vyn::rr::VynHeader header;
            header.set_topicidhash(util::topicNameHash(topic));
            header.set_sampleseq(seq);
            header.set_typehash(SAMPLE_TYPE_HASH);
            header.set_sourcetimestamp(1.5);
            kesh::testing::sendFrames(*dealer, {util::createFrame0(util::topicNameHash(topic)), header.SerializeAsString(),
                                    topic + "#" + std::to_string(seq)});
        }
        std::this_thread::sleep_for(10ms);
    }
    tavo->unregisterPublisher("tcp://127.0.0.1:" + port, util::getSocketIdentity(*dealer), {});
    dealer.reset();
    return 0;
}

int serve(const std::string& port, const std::string& service) {
    auto tavo = std::make_shared<VynTavo>();
    rr::VynServer server(Uri("vyn.rr://127.0.0.1:" + port), tavo);
    std::shared_ptr<rr::VynRrEntity> echo = std::make_shared<vyntest::EchoService>(server);
    server.registerService(service, echo);
    std::cout << "READY" << std::endl;
    std::this_thread::sleep_for(LIFETIME);
    return 0;
}

// The thread that sends as the program ends, and how many sends it made.
std::thread sending;
std::atomic<bool> stopSending{false};
std::atomic<long> sends{0};

// An exit handler registered before the instance is made, so that it runs
// after the instance's own, which stops its poller.
void sendAfterTheEnd() {
    constexpr long AFTER = 100;
    const long before = sends.load();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (sends.load() < before + AFTER && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    stopSending = true;
    if (sending.joinable()) sending.join();
    std::printf("AFTER THE END %ld\n", std::min(sends.load() - before, AFTER));
    std::fflush(stdout);
}

int publishThroughExit(const std::string& port) {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    std::atexit(sendAfterTheEnd);
    auto tavo = std::make_shared<VynTavo>();
    auto dealer = tavo->createDealer();
    auto handler = std::make_shared<vyntest::Recorder>();
    const std::string identity = util::getSocketIdentity(*dealer);
    tavo->registerPublisher("tcp://127.0.0.1:" + port, identity, handler, {});
    if (!handler->waitFor(REGISTERED)) return 2;
    const std::shared_ptr<vyn::PublisherLink> link = tavo->publisherLink(identity);
    if (!link) return 2;
    std::cout << "READY" << std::endl;
    sending = std::thread([link] {
        const std::string frames[] = {util::createFrame0(util::topicNameHash("/end")), "header", "sample"};
        while (!stopSending) {
            for (std::size_t i = 0; i < 3; ++i) {
                zmq::message_t frame(frames[i].data(), frames[i].size());
                link->send(frame, i + 1 < 3);
            }
            ++sends;
        }
    });
    while (sends.load() < 10) std::this_thread::sleep_for(1ms);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Never outlive the test that started us.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "publish") return publish(args[1], {args[2], args[3]});
    if (args.size() == 3 && args[0] == "serve") return serve(args[1], args[2]);
    if (args.size() == 2 && args[0] == "publish-through-exit") return publishThroughExit(args[1]);
    std::cerr << "usage: vyn_peer publish <port> <topic> <other topic> | serve <port> <service> | "
                 "publish-through-exit <port>\n";
    return 1;
}
