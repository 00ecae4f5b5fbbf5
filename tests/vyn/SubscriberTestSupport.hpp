#pragma once
// Shared by the vyn subscriber tests and their publishing peer process: the
// samples a run publishes, and the messages a plain ZeroMQ PUB sends in their
// place.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <kesh/testing/RawZmq.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <tavo/vyn/Frames.hpp>

#include "DataTypeTable.hpp"
#include "PubSubTestSupport.hpp"
#include "WireTestSupport.hpp"
#include <kesh/proto/vyn.pb.h>

namespace subtest {

using namespace std::chrono_literals;

// What the peer publishes: probes until the test has joined, then a run.
// Probes carry a negative source time so that a reader can skip them.
constexpr double PROBE_TIME = -1.0;
inline double runTime(std::size_t index) { return 1000.0 + static_cast<double>(index); }

// Every field of every level set, the values differing with `seed`; run
// sample n has seed n + 1, probes seed 0.
template <class ST>
std::unique_ptr<ST> sample(int seed) {
    auto entity = std::make_unique<ST>();
    testsupport::fillAll(*entity->getWireMessage(), seed);
    return entity;
}

using kesh::testing::RawPublisher;
using pubsubtest::topicFrame;

inline std::string header(std::uint32_t typeHash, double sourceTimestamp) {
    quon::tavo::vyn::rr::VynHeader h;
    h.set_typehash(typeHash);
    h.set_sourcetimestamp(sourceTimestamp);
    return h.SerializeAsString();
}

template <class ST>
std::string payload(const ST& entity) {
    std::string bytes;
    if (!entity.toByteArray(bytes)) throw std::runtime_error("entity does not encode");
    return bytes;
}

constexpr std::uint32_t XY_HASH = 0xad4ff57fu;

// The encoding of an XY, complete unless `complete` is false (y unset).
inline std::string xyPayload(double x, bool complete = true) {
    keshif::vyn::XYImpl entity;
    entity.setX(x);
    if (complete) entity.setY(-x);
    std::string bytes;
    entity.getWireMessage()->SerializePartialToString(&bytes);
    return bytes;
}

// A well-formed XY sample of `topic`, as a vyn publisher would send it.
inline std::vector<std::string> xyMessage(const std::string& topic, double x, double sourceTimestamp = 5.0) {
    return {topicFrame(topic), header(XY_HASH, sourceTimestamp), xyPayload(x)};
}

}  // namespace subtest
