// Command round trip between two processes over 127.0.0.1: a blocking keshif
// client calling a vyn service, beside raw cppzmq DEALER/ROUTER carrying the
// same three frames, measured in the same run.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Ports.hpp>
#include <keshif/vyn/KeshifVynClients.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/vyn/Frames.hpp>

#include "Keshif.pb.h"
#include "vyn.pb.h"

namespace {

// The raw peer: echoes every message back with a reply payload of the size
// the service sends.
[[noreturn]] void rawEchoServer(int port) {
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.bind("tcp://127.0.0.1:" + std::to_string(port));
    generated::vyn::keshif::GpCmds_Reply reply;
    reply.mutable_header()->set_code(quon::tavo::vyn::rr::COMPLETED);
    reply.mutable_data()->mutable_startcontrolling()->set_retval("GpCmds.StartControlling");
    const std::string replyBytes = reply.SerializeAsString();
    std::cout << "ready" << std::endl;
    for (;;) {
        std::vector<zmq::message_t> frames;
        do {
            frames.emplace_back();
            (void)router.recv(frames.back());
        } while (frames.back().more());
        router.send(frames[0], zmq::send_flags::sndmore);
        router.send(frames[1], zmq::send_flags::sndmore);
        router.send(frames[2], zmq::send_flags::sndmore);
        router.send(zmq::buffer(replyBytes), zmq::send_flags::none);
    }
}

struct Peers {
    int vynPort = kesh::testing::freePort();
    int rawPort = kesh::testing::freePort();
    kesh::testing::ChildProcess vyn{{TEST_SERVER, std::to_string(vynPort)}};
    kesh::testing::ChildProcess raw{{SELF, "--raw-echo-server", std::to_string(rawPort)}};
    Peers() {
        if (!vyn.waitForLine("ready", std::chrono::seconds(20)) || !raw.waitForLine("ready", std::chrono::seconds(20))) {
            std::cerr << "peers did not start" << std::endl;
            std::exit(1);
        }
    }
};

Peers& peers() {
    static Peers instance;
    return instance;
}

void BM_VynCommandRoundTrip(benchmark::State& state) {
    auto client = quon::tavo::KorrFactory::getInstance().getClient<keshif::GpCmdsSync>(
        quon::tavo::Uri("vyn.rr://127.0.0.1:" + std::to_string(peers().vynPort) + "/GpCmds"));
    client->asyncConnect().wait_for(boost::chrono::seconds(10));
    for (auto _ : state) benchmark::DoNotOptimize(client->StartControlling());
    state.SetItemsProcessed(state.iterations());
}

void BM_RawDealerRouterRoundTrip(benchmark::State& state) {
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(peers().rawPort));
    const std::string frame0 = quon::tavo::util::createFrame0(quon::tavo::util::topicNameHash("/GpCmds"));
    generated::vyn::keshif::GpCmds_Request request;
    request.mutable_header();
    request.mutable_data()->mutable_startcontrolling();
    int32_t id = 0;
    for (auto _ : state) {
        quon::tavo::vyn::rr::VynHeader header;
        header.set_sampleseq(id++);
        header.set_typehash(0x9f73c925u);
        dealer.send(zmq::buffer(frame0), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(request.SerializeAsString()), zmq::send_flags::none);
        zmq::message_t part;
        do {
            (void)dealer.recv(part);
        } while (part.more());
        generated::vyn::keshif::GpCmds_Reply reply;
        reply.ParseFromArray(part.data(), static_cast<int>(part.size()));
        benchmark::DoNotOptimize(reply.data().startcontrolling().retval());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawDealerRouterRoundTrip)->UseRealTime();
BENCHMARK(BM_VynCommandRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--raw-echo-server") rawEchoServer(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    peers();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
