// Our DDS publishers and subscribers, through the factory, with a Cyclone
// DDS peer in another process: GpSv, GpTarget and GpXY go there and come
// back with one member changed, every member compared.
#include "KeshifDdsTypes.hpp"

#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/Timing.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

namespace view = generated::ddsimpl::keshif;
namespace dds_ = generated::dds_::keshif;
namespace ps = quon::tavo::ps;
using quon::tavo::Uri;
using std::chrono::milliseconds;

#ifndef KESH_CYCLONE_PEER
#error "KESH_CYCLONE_PEER must name the peer executable"
#endif

namespace {

using kesh::testing::testDomain;

// Seventeen significant digits tell any two different finite doubles apart, so comparing printed
// lines compares the values exactly: 0.1 prints as 0.10000000000000001. The peer has to print its
// doubles in the same form.
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Publishes `sample` to the peer until it prints `line`, then waits for
// the answer that it sends back; the answer must equal `expected`.
template <typename T, typename ST>
void exchange(quon::tavo::KorrFactory& factory, int domain, const std::string& name,
              const std::function<void(typename ST::DdsType&)>& fill, const std::function<std::string(const typename ST::DdsType&)>& printed,
              const std::function<void(typename ST::DdsType&)>& change, kesh::testing::ChildProcess& peer) {
    using D = typename ST::DdsType;
    // Two topics per type, one for each direction, so this subscriber does not hear our own
    // publisher on the way out.
    const std::string base = "dds.ps://" + std::to_string(domain) + "/keshif/" + name;
    std::unique_ptr<ps::Subscriber<T>> subscriber = factory.getSubscriber<T>(Uri(base + "/from_cyclone"));
    std::mutex mutex;
    std::unique_ptr<T> answer;
    // Only the first answer is kept, as a clone; later deliveries leave it alone. The handle is
    // declared after the mutex and the answer that the callback uses, so it is destroyed before
    // them, also when an ASSERT returns early.
    auto handle = subscriber->subscribeAsync(ps::DataEventFilter<T>(), [&](ps::Subscriber<T>&, const ps::DataEvent<T>& e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!answer) answer = e.getData()->clone();
    });
    std::unique_ptr<ps::Publisher<T>> publisher =
        factory.getPublisher<T>(Uri(base + "/to_cyclone"), {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    std::shared_ptr<T> value = publisher->createDataEntity();
    // A reference into the value's own sample: what fill writes here is what publish() sends
    // below.
    D& sample = *dynamic_cast<ST&>(*value).getDdsSample();
    fill(sample);
    std::string line;
    bool decoded = false;
    // A sample sent before the peer's reader has matched may be lost, hence the repeats: 300 waits
    // of 100 ms give the peer about 30 s. Any line ends the loop, so an unexpected one fails the
    // comparison below instead of being skipped.
    for (int attempt = 0; attempt < 300 && !decoded; ++attempt) {
        publisher->publish(*value, milliseconds(0));
        decoded = peer.readLine(line, milliseconds(100));
    }
    // A failed ASSERT leaves this function only; the test goes on with the next type.
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(line, printed(sample));
    // The change is made to a copy, so the published sample keeps its values.
    D expected = sample;
    change(expected);
    ASSERT_TRUE(kesh::testing::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return answer != nullptr;
        },
        std::chrono::seconds(20)))
        << name;
    // Keeps the callback out while the answer is compared; declared last, the lock is released
    // before the subscription handle goes.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(*dynamic_cast<ST&>(*answer).getDdsSample() == expected) << name;
}

// The seed varies the values from type to type while the strings keep length 7. It is captured by
// value because the returned function outlives this call.
template <typename ST>
std::function<void(typename ST::DdsType&)> filler(int seed) {
    return [seed](typename ST::DdsType& s) { kesh::ddstest::fillSample(typename ST::DdsPubSubType().table(), &s, 7, seed); };
}

}  // namespace

// One peer serves all three exchanges, one after the other, and the factory is made only once the
// peer has reported ready.
TEST(DdsCycloneInterop, ThreeTypesBothWaysWithCycloneDds) {
    const int domain = testDomain(100);
    kesh::testing::ChildProcess peer({KESH_CYCLONE_PEER, std::to_string(domain)});
    ASSERT_TRUE(peer.waitForLine("ready", std::chrono::seconds(30)));
    quon::tavo::KorrFactory factory;

    exchange<keshif::GpSv, view::GpSv>(
        factory, domain, "GpSv", filler<view::GpSv>(3),
        [](const dds_::GpSv& s) {
            return "GpSv " + s.state() + " " + std::to_string(s.degraded()) + " " + std::to_string(s.in_position_gp_c()) +
                   " " + number(s.act_x_gp_a()) + " " + number(s.tgt_y_gp_c()) + " " + s.common().display_value();
        },
        [](dds_::GpSv& s) { s.tgt_y_gp_c() += 1.0; }, peer);

    exchange<keshif::GpTarget, view::GpTarget>(
        factory, domain, "GpTarget", filler<view::GpTarget>(5),
        [](const dds_::GpTarget& s) {
            // Takes members from all three array elements, so that elements swapped or misplaced
            // on the way show in the line.
            return "GpTarget " + s.gp()[0].mode() + " " + s.gp()[2].mode() + " " + number(s.tel().yins()) + " " +
                   number(s.gp()[2].trom()) + " " + std::to_string(s.gp()[1].is_valid_ra_dec());
        },
        [](dds_::GpTarget& s) { s.gp()[2].trom() += 1.0; }, peer);

    // Here the changed member is the enum, stepped modulo 3 so that it stays within 0 to 2: an id
    // of 2 comes back as 0.
    exchange<keshif::GpXY, view::GpXY>(
        factory, domain, "GpXY", filler<view::GpXY>(8),
        [](const dds_::GpXY& s) {
            return "GpXY " + std::to_string(static_cast<int>(s.id())) + " " + number(s.x()) + " " + number(s.y());
        },
        [](dds_::GpXY& s) { s.id() = static_cast<dds_::GuideProbeId>((static_cast<int>(s.id()) + 1) % 3); }, peer);

    EXPECT_TRUE(peer.waitForLine("sent", std::chrono::seconds(20)));
}
