// What a make and a close of a vyn publisher and of a vyn server cost, and
// the drop of an endpoint's only publisher, beside raw cppzmq PUB and ROUTER
// sockets bound and closed at the same ports, in the same run. Each entity is
// the only one of its endpoint, so that every make binds and every close
// frees the port; the ports are taken in turn, so that a port is bound again
// only once the others have been. A publisher of another endpoint keeps the
// vyn instance between them.
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include <tavo/TavoException.hpp>

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <kesh/testing/Ports.hpp>
#include <keshif/KeshifTraits.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/rr/Server.hpp>

namespace {

using quon::tavo::KorrFactory;
using quon::tavo::Uri;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPorts = 64;

struct Ports {
    std::array<int, kPorts> ports{};
    std::size_t turn = 0;
    Ports() {
        for (int& port : ports) port = kesh::testing::freePort();
    }
    int next() { return ports[turn++ % kPorts]; }
};

Ports& publisherPorts() {
    static Ports ports;
    return ports;
}

Ports& serverPorts() {
    static Ports ports;
    return ports;
}

Ports& rawPorts() {
    static Ports ports;
    return ports;
}

// Holds the vyn instance, which the factory would otherwise make anew for
// each make (and end with each close): a publisher of an endpoint of its own.
void keepTheInstance() {
    static const auto keeper = KorrFactory::getInstance().getPublisher<keshif::XY>(
        Uri("vyn.ps://127.0.0.1:" + std::to_string(kesh::testing::freePort()) + "/costs/keeper"));
    (void)keeper;
}

// A make that finds the port still held by a listener that an earlier close
// left to ZeroMQ is made again at the next port, and counted.
template <class Make>
auto madeAtNextFreePort(benchmark::State& state, Make make) {
    for (;;) {
        try {
            return make();
        } catch (const quon::tavo::TavoException& e) {
            if (std::string(e.what()).find("Address already in use") == std::string::npos) throw;
            state.counters["refused"] += 1;
        }
    }
}

std::unique_ptr<quon::tavo::ps::Publisher<keshif::XY>> makePublisher(benchmark::State& state) {
    return madeAtNextFreePort(state, [] {
        return KorrFactory::getInstance().getPublisher<keshif::XY>(
            Uri("vyn.ps://127.0.0.1:" + std::to_string(publisherPorts().next()) + "/costs/xy"));
    });
}

std::shared_ptr<quon::tavo::rr::Server> makeServer(benchmark::State& state) {
    return madeAtNextFreePort(state, [] {
        return KorrFactory::getInstance().getServer(
            Uri("vyn.rr://127.0.0.1:" + std::to_string(serverPorts().next())));
    });
}

// A raw close returns before ZeroMQ has closed its listener: a port still
// held is passed over for the next.
void rawBind(zmq::socket_t& socket) {
    for (;;) {
        try {
            socket.bind("tcp://127.0.0.1:" + std::to_string(rawPorts().next()));
            return;
        } catch (const zmq::error_t& e) {
            if (e.num() != EADDRINUSE) throw;
        }
    }
}

void BM_VynPublisherMakeClose(benchmark::State& state) {
    keepTheInstance();
    for (auto _ : state) {
        auto publisher = makePublisher(state);
        publisher->close();
    }
}
BENCHMARK(BM_VynPublisherMakeClose)->Unit(benchmark::kMicrosecond);

// The make is not timed: only the destruction of the endpoint's only
// publisher, without a close before it.
void BM_VynPublisherDrop(benchmark::State& state) {
    keepTheInstance();
    for (auto _ : state) {
        auto publisher = makePublisher(state);
        const auto start = Clock::now();
        publisher.reset();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_VynPublisherDrop)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A make and a drop, timed whole: what a drop leaves to the middleware's
// threads falls into the next make.
void BM_VynPublisherMakeDrop(benchmark::State& state) {
    keepTheInstance();
    for (auto _ : state) {
        auto publisher = makePublisher(state);
        publisher.reset();
    }
}
BENCHMARK(BM_VynPublisherMakeDrop)->Unit(benchmark::kMicrosecond);

void BM_VynServerMakeClose(benchmark::State& state) {
    keepTheInstance();
    for (auto _ : state) {
        auto server = makeServer(state);
        server->close();
    }
}
BENCHMARK(BM_VynServerMakeClose)->Unit(benchmark::kMicrosecond);

zmq::context_t& rawContext() {
    static zmq::context_t context;
    return context;
}

void BM_RawPubBindClose(benchmark::State& state) {
    keepTheInstance();
    for (auto _ : state) {
        zmq::socket_t socket(rawContext(), zmq::socket_type::pub);
        rawBind(socket);
        socket.close();
    }
}
BENCHMARK(BM_RawPubBindClose)->Unit(benchmark::kMicrosecond);

void BM_RawRouterBindClose(benchmark::State& state) {
    keepTheInstance();
    for (auto _ : state) {
        zmq::socket_t socket(rawContext(), zmq::socket_type::router);
        rawBind(socket);
        socket.close();
    }
}
BENCHMARK(BM_RawRouterBindClose)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
