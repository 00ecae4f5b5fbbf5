#pragma once
// Shared by the vyn subscriber tests and their publishing peer process: the
// table of keshif's data types, the samples a run publishes, and the
// messages a plain ZeroMQ PUB sends in their place.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <kesh/testing/RawZmq.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <tavo/TavoTypeTraits.hpp>
#include <tavo/vyn/Frames.hpp>

#include "PubSubTestSupport.hpp"
#include "WireTestSupport.hpp"
#include "vyn.pb.h"

namespace subtest {

using namespace std::chrono_literals;

// The type hashes are written out here, not taken from the generator's
// table, so that a wrong table shows.
template <class T, class ST, std::uint32_t Hash>
struct Row {
    using Type = T;
    using Impl = ST;
    static constexpr std::uint32_t typeHash = Hash;
    static std::string name() { return quon::tavo::TavoTypeTraits<T, true>::name; }
};

template <class... Rs>
struct RowList {};

using AllRows = RowList<
    Row<keshif::ObpSv, keshif::vyn::ObpSvImpl, 0x084e1b6du>, Row<keshif::GpSv, keshif::vyn::GpSvImpl, 0x46703fccu>,
    Row<keshif::CwmSv, keshif::vyn::CwmSvImpl, 0x9493d7c5u>, Row<keshif::CplcSv, keshif::vyn::CplcSvImpl, 0x528eb20fu>,
    Row<keshif::CsSv, keshif::vyn::CsSvImpl, 0xa02c7660u>, Row<keshif::HmpsSv, keshif::vyn::HmpsSvImpl, 0x4bd9c3d3u>,
    Row<keshif::PacSv, keshif::vyn::PacSvImpl, 0x8f528f53u>,
    Row<keshif::GpTargetTel, keshif::vyn::GpTargetTelImpl, 0x33ab4915u>,
    Row<keshif::GpTargetProbe, keshif::vyn::GpTargetProbeImpl, 0x410c42d6u>,
    Row<keshif::GpTarget, keshif::vyn::GpTargetImpl, 0xa1ccb640u>,
    Row<keshif::GpForwardCommand, keshif::vyn::GpForwardCommandImpl, 0xb7c5c76bu>,
    Row<keshif::GpXY, keshif::vyn::GpXYImpl, 0xfb8bca54u>, Row<keshif::GpNamedPos, keshif::vyn::GpNamedPosImpl, 0x926e92dau>,
    Row<keshif::GpRaw, keshif::vyn::GpRawImpl, 0x158d2a9cu>, Row<keshif::HmpsYZ, keshif::vyn::HmpsYZImpl, 0xc4aadcf1u>,
    Row<keshif::GuideStarArgs, keshif::vyn::GuideStarArgsImpl, 0x9ade0e7au>,
    Row<keshif::TargetArgs, keshif::vyn::TargetArgsImpl, 0x6c144baeu>, Row<keshif::XY, keshif::vyn::XYImpl, 0xad4ff57fu>,
    Row<keshif::GpHierarchyArgs, keshif::vyn::GpHierarchyArgsImpl, 0xf58d4386u>,
    Row<keshif::RecordingAxesArgs, keshif::vyn::RecordingAxesArgsImpl, 0xf857dd48u>>;

// Calls f(Row{}) for the row whose type is called `name`; false when none is.
template <class F, class... Rs>
bool withRow(RowList<Rs...>, const std::string& name, F&& f) {
    return ((name == Rs::name() ? (f(Rs{}), true) : false) || ...);
}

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
