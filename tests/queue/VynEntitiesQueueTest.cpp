// The queued engine and the latest-value store over a real entity of the vyn
// binding, which has no key members.
#include <gtest/gtest.h>

#include <keshif/vyn/KeshifVynImpl.hpp>
#include <tavo/ps/queue/MapMrvSubscriber.hpp>
#include <tavo/ps/queue/QueuedSubscriber.hpp>

namespace {

using namespace quon::tavo::ps;
using keshif::GpSv;
using keshif::vyn::GpSvImpl;
using std::chrono::milliseconds;

std::unique_ptr<GpSvImpl> sample(const std::string& state) {
    auto s = std::make_unique<GpSvImpl>();
    s->setState(state);
    return s;
}

// Supplies the time argument of newData as a double, converted from the current time in
// milliseconds.
double nowSeconds() { return quon::tavo::util::timestampToDouble(quon::tavo::util::currentTimeMillis()); }

TEST(QueuedGpSv, HandsBackTheFedEntitiesAndFindsNoInstance) {
    queue::QueuedSubscriber<GpSv, GpSvImpl> subscriber({});
    auto first = sample("TRACKING");
    // Taken before the move below empties first; comparing it with samples[0] later shows that
    // read hands back the very object that was fed, not a copy.
    const GpSv* fed = first.get();
    subscriber.newData(std::move(first), nowSeconds(), 1);
    subscriber.newData(sample("MOVING"), nowSeconds(), 1);

    EXPECT_NE(dynamic_cast<GpSvImpl*>(subscriber.createDataEntity().get()), nullptr);
    GpSvImpl out;
    // Both forms of readInstance find nothing although two samples are queued: one returns null,
    // the other false.
    EXPECT_EQ(subscriber.readInstance(GpSvImpl()), nullptr);
    EXPECT_FALSE(subscriber.readInstance(GpSvImpl(), out));

    DataEventFilter<GpSv> named;
    named.setInstance(std::make_shared<GpSvImpl>());
    std::vector<std::shared_ptr<DataEvent<GpSv>>> events;
    EXPECT_EQ(subscriber.readDataEvents(named, events, 0, milliseconds(0)), 0u);

    // Still finds both samples, in the order fed, so the instance lookups and the filtered read
    // above took nothing from the queue.
    const auto samples = subscriber.read(0);
    // An ASSERT, since the indexing below would run past the end of a shorter result.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].get(), fed);
    EXPECT_EQ(samples[1]->getState(), "MOVING");
}

TEST(QueuedGpSv, AsynchronousListenerConsumesArrivals) {
    queue::QueuedSubscriber<GpSv, GpSvImpl> subscriber({std::make_shared<qos::Latency>(milliseconds(60000))});
    std::vector<std::string> heard;
    // Declared after heard, so it is destroyed first, while the vector its listener writes to
    // still exists.
    const auto handle = subscriber.subscribeAsync(DataEventFilter<GpSv>(), [&](Subscriber<GpSv>&, const DataEvent<GpSv>& e) {
        heard.push_back(e.getData()->getState());
    });
    subscriber.newData(sample("A"), nowSeconds(), 1);
    subscriber.newData(sample("B"), nowSeconds(), 1);
    // Checked without a wait or lock, so the listener must have run by the time newData returns.
    EXPECT_EQ(heard, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(subscriber.read(0).empty());
}

TEST(MrvGpSv, KeepsOnlyTheLastSample) {
    queue::MapMrvSubscriber<GpSv, GpSvImpl> store;
    store.newData(sample("A"));
    store.newData(sample("B"));
    const auto latest = store.readMostRecent(milliseconds(0));
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0]->getState(), "B");
}

}  // namespace
