// The latest-value store behind the most-recent-value subscribers.
#include <gtest/gtest.h>

#include <thread>

#include <tavo/ps/queue/MapMrvSubscriber.hpp>

#include "QueueTestSupport.hpp"

namespace queuetest {
namespace {

using quon::tavo::IllegalStateException;
using quon::tavo::TavoException;
using Clock = std::chrono::steady_clock;
template <typename ST>
using Store = queue::MapMrvSubscriber<Sample, ST>;

TEST(MapMrvSubscriber, KeepsTheLatestValueOfEachInstance) {
    Store<KeylessImpl> keyless;
    EXPECT_TRUE(keyless.readMostRecent(milliseconds(0)).empty());
    keyless.newData(std::make_unique<KeylessImpl>(1, 10));
    auto second = std::make_unique<KeylessImpl>(2, 20);
    const Sample* latest = second.get();
    keyless.newData(std::move(second));
    const auto first = keyless.readMostRecent(milliseconds(0));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].get(), latest);
    EXPECT_EQ(keyless.readMostRecent(milliseconds(0))[0], first[0]);  // shared, not copied

    Store<KeyedImpl> keyed;
    keyed.newData(std::make_unique<KeyedImpl>(1, 10));
    keyed.newData(std::make_unique<KeyedImpl>(2, 20));
    keyed.newData(std::make_unique<KeyedImpl>(1, 11));
    std::vector<int> got = values(keyed.readMostRecent(milliseconds(0)));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{11, 20}));
}

TEST(MapMrvSubscriber, WaitsTheWholeTimeoutAndSeesWhatArrivedMeanwhile) {
    Store<KeylessImpl> store;
    store.newData(std::make_unique<KeylessImpl>(0, 1));
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(50));
        store.newData(std::make_unique<KeylessImpl>(0, 2));
        store.close();  // the sleeping reader still returns
    });
    const auto start = Clock::now();
    const auto got = store.readMostRecent(milliseconds(200));
    EXPECT_GE(Clock::now() - start, milliseconds(200));
    feeder.join();
    EXPECT_EQ(values(got), (std::vector<int>{2}));
}

TEST(MapMrvSubscriber, AClosedStoreRefusesReadsButKeepsTakingValues) {
    Store<KeylessImpl> store;
    try {
        store.readMostRecent(milliseconds(-1));
        FAIL();
    } catch (const TavoException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to Mrv subscriber readMostRecent");
    }
    store.close();
    store.close();
    store.newData(std::make_unique<KeylessImpl>(0, 1));
    for (long timeout : {0L, -1L}) {
        try {
            store.readMostRecent(milliseconds(timeout));
            ADD_FAILURE();
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "VynMrvSubscriber already closed");
        }
    }
}

}  // namespace
}  // namespace queuetest
