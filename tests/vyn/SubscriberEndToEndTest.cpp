// Every keshif data type between processes, and a long run of one.
#include <chrono>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include <kesh/testing/ChildProcess.hpp>
#include <tavo/KorrFactory.hpp>

#include "SubscribedDataType.hpp"

namespace {
using KeshifRows = keshif::testing::DataTypeRows<datatypes::Row>::List<datatypes::RowList>;
using KeshifTypes = datatypes::Rebind<::testing::Types, KeshifRows>::type;
}  // namespace
INSTANTIATE_TYPED_TEST_SUITE_P(Keshif, SubscribedDataType, KeshifTypes);

// As fast as the peer can publish, with this reader keeping up: nothing
// lost, nothing out of order. The index of each sample is its source time
// and its content.
TEST(SubscriberThroughput, HundredThousandSamplesArriveCompleteAndInOrder) {
    using R = datatypes::Row<keshif::XY, keshif::vyn::XYImpl, 0xad4ff57fu>;
    constexpr std::size_t COUNT = 100000;
    PeerRun<R> run(COUNT);
    auto subscriber = KorrFactory::getInstance().getSubscriber<keshif::XY>(run.uri);
    ASSERT_TRUE(run.peer.waitForLine("ready", 10s));
    const auto joinDeadline = std::chrono::steady_clock::now() + 10s;
    Events<keshif::XY> probes;
    while (probes.empty() && std::chrono::steady_clock::now() < joinDeadline) {
        subscriber->readDataEvents(DataEventFilter<keshif::XY>(), probes, 1, 20ms);
    }
    ASSERT_FALSE(probes.empty());

    const auto start = std::chrono::steady_clock::now();
    run.peer.send("go");
    const Events<keshif::XY> events = readRun(*subscriber, COUNT, 60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%zu samples received in %lld ms\n", events.size(), static_cast<long long>(took.count()));

    ASSERT_EQ(events.size(), COUNT);
    std::size_t outOfOrder = 0;
    for (std::size_t n = 0; n < COUNT; ++n) {
        const auto& event = *events[n];
        // Run sample n was filled with seed n + 1: x = 100 (n + 1) + 1.25.
        const double x = 100.0 * static_cast<double>(n + 1) + 1.25;
        if (event.getSourceTimestamp() != subtest::runTime(n) || !event.hasValidData() || event.getData()->getX() != x) {
            ++outOfOrder;
        }
    }
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_TRUE(run.peer.waitForLine("sent", 10s));
}
