// Command round trip between two processes over 127.0.0.1: a blocking keshif
// client calling a vyn service, beside raw cppzmq DEALER/ROUTER carrying the
// same three frames, measured in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Ports.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/vyn/KeshifVynClients.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/vyn/Frames.hpp>

#include <kesh/proto/Keshif.pb.h>
#include <kesh/proto/vyn.pb.h>

namespace {

// The raw peer: does the work the vyn server must do for every request
// (parse the header and the request, pick the method, build and serialise a
// reply carrying the request's sequence number) on a plain ROUTER.
[[noreturn]] void rawEchoServer(int port) {
    // Answers requests one after another in a single thread, and does not return. A request is
    // read as four frames, because ROUTER puts the sender's routing id before the three that the
    // DEALER sent.
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.bind("tcp://127.0.0.1:" + std::to_string(port));
    std::cout << "ready" << std::endl;
    for (;;) {
        zmq::message_t routing, frame0, headerFrame, payload;
        (void)router.recv(routing);
        (void)router.recv(frame0);
        (void)router.recv(headerFrame);
        (void)router.recv(payload);
        quon::tavo::vyn::rr::VynHeader header;
        header.ParseFromArray(headerFrame.data(), static_cast<int>(headerFrame.size()));
        quon::tavo::vyn::rr::VynHeader replyHeader;
        replyHeader.set_sampleseq(header.sampleseq());
        if (header.has_typehash()) replyHeader.set_typehash(header.typehash());
        generated::vyn::keshif::GpCmds_Request request;
        request.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
        generated::vyn::keshif::GpCmds_Reply reply;
        if (request.data().request_case() == generated::vyn::keshif::GpCmds_Call::kStartControlling) {
            // Only StartControlling is known here. Any other request gets a reply with
            // NO_SUCH_METHOD and no data, so that its sender is still answered.
            reply.mutable_header()->set_code(quon::tavo::vyn::rr::COMPLETED);
            reply.mutable_data()->mutable_startcontrolling()->set_retval("GpCmds.StartControlling");
        } else {
            reply.mutable_header()->set_code(quon::tavo::vyn::rr::NO_SUCH_METHOD);
        }
        // The reply is addressed to the topic id read from the request's own first frame, so the
        // server needs no topic of its own.
        const std::string replyFrame0 =
            quon::tavo::util::createFrame0(quon::tavo::util::getFrame0TopicId(frame0.to_string()));
        // ROUTER takes this first frame as the address and strips it, so the client receives three
        // frames again.
        router.send(routing, zmq::send_flags::sndmore);
        router.send(zmq::buffer(replyFrame0), zmq::send_flags::sndmore);
        router.send(zmq::buffer(replyHeader.SerializeAsString()), zmq::send_flags::sndmore);
        router.send(zmq::buffer(reply.SerializeAsString()), zmq::send_flags::none);
    }
}

// The members are initialised in the order of declaration, so the ports must stand before the
// processes that are given them. Both processes are started before the constructor waits for
// either, so their start-up times overlap. If one does not report ready in 20 seconds the program
// exits with 1, as there would be nothing to measure against.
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

// Made at the first call and then shared by the benchmarks, so one pair of processes serves the
// whole run.
Peers& peers() {
    static Peers instance;
    return instance;
}

std::unique_ptr<keshif::GpCmdsSync> vynClient() {
    auto client = quon::tavo::KorrFactory::getInstance().getClient<keshif::GpCmdsSync>(
        quon::tavo::Uri("vyn.rr://127.0.0.1:" + std::to_string(peers().vynPort) + "/GpCmds"));
    // Waits up to ten seconds for the connection, so that setting it up does not fall into the
    // first timed call.
    client->asyncConnect().wait_for(boost::chrono::seconds(10));
    return client;
}

// The same three frames on a plain DEALER, and the reply parsed.
class RawClient {
public:
    RawClient() : dealer(context, zmq::socket_type::dealer) {
        // Messages still unsent when the socket closes are discarded, so that the context's
        // destructor does not wait for them.
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect("tcp://127.0.0.1:" + std::to_string(peers().rawPort));
        // In protobuf, taking the mutable pointer marks a field as present even when nothing is
        // written to it. That selects the startControlling case, on which the server's switch
        // depends. The request is built once, but is serialised for every call.
        request.mutable_header();
        request.mutable_data()->mutable_startcontrolling();
    }

    // Sends one request and waits for its reply without a time limit. As only one request is under
    // way at a time, the reply needs no matching by sequence number.
    std::string call() {
        quon::tavo::vyn::rr::VynHeader header;
        header.set_sampleseq(id++);
        header.set_typehash(0x9f73c925u);
        dealer.send(zmq::buffer(frame0), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(request.SerializeAsString()), zmq::send_flags::none);
        zmq::message_t part;
        // Each frame overwrites the one before it, so that the last, the payload, is what remains
        // for parsing.
        do {
            (void)dealer.recv(part);
        } while (part.more());
        generated::vyn::keshif::GpCmds_Reply reply;
        reply.ParseFromArray(part.data(), static_cast<int>(part.size()));
        // A reply without this field gives protobuf's default, an empty string.
        return reply.data().startcontrolling().retval();
    }

private:
    // The context is declared before the socket so that it outlives it, and frame0, request and id
    // are initialised before the constructor's body runs.
    zmq::context_t context;
    zmq::socket_t dealer;
    const std::string frame0 = quon::tavo::util::createFrame0(quon::tavo::util::topicNameHash("/GpCmds"));
    generated::vyn::keshif::GpCmds_Request request;
    int32_t id = 0;
};

void BM_VynCommandRoundTrip(benchmark::State& state) {
    // Made before the loop, so that only the calls are timed; the items are then round trips per
    // second.
    auto client = vynClient();
    for (auto _ : state) benchmark::DoNotOptimize(client->StartControlling());
    state.SetItemsProcessed(state.iterations());
}

void BM_RawDealerRouterRoundTrip(benchmark::State& state) {
    RawClient raw;
    for (auto _ : state) benchmark::DoNotOptimize(raw.call());
    state.SetItemsProcessed(state.iterations());
}

// One raw and one vyn call in turn, each timed: on a shared, busy machine
// both meet the same load, and the medians of the pairs compare them.
void BM_PairedRoundTrip(benchmark::State& state) {
    RawClient raw;
    auto client = vynClient();
    std::vector<double> rawUs, vynUs;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(raw.call());
        // One reading ends the raw call and starts the vyn call, so no untimed gap lies between
        // them. The vectors grow only after the last reading, outside both spans.
        auto middle = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(client->StartControlling());
        auto end = std::chrono::steady_clock::now();
        rawUs.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
        vynUs.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
    }
    // Puts only the middle element in its place, which is cheaper than a full sort, and reorders
    // the vector it is given. For an even number it takes the upper middle: index 2 of 4 values.
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    // Both vectors grow together, so testing one covers both.
    if (!rawUs.empty()) {
        const double r = median(rawUs), v = median(vynUs);
        state.counters["raw_median_us"] = r;
        state.counters["vyn_median_us"] = v;
        // The ratio of the two medians, not the median of the ratios: 50 and 75 microseconds give
        // 1.5.
        state.counters["ratio"] = v / r;
    }
}

// The calling thread sleeps until the reply is there, so CPU time would leave out most of a round
// trip.
BENCHMARK(BM_RawDealerRouterRoundTrip)->UseRealTime();
BENCHMARK(BM_VynCommandRoundTrip)->UseRealTime();
BENCHMARK(BM_PairedRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The server mode does not return, so the child never reaches peers() and starts no processes
    // of its own.
    if (argc == 3 && std::string(argv[1]) == "--raw-echo-server") rawEchoServer(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    // Starts the peers before any benchmark runs, so that no benchmark bears their start-up.
    peers();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
