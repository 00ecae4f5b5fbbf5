// Every data type of keshif published the way applications do it: through
// KorrFactory, the vyn plug-in and the binding's exported entry points, and
// checked on the wire by a plain ZeroMQ subscriber.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <keshif/KeshifTraits.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/vyn/Frames.hpp>

#include "DataTypeTable.hpp"
#include "PubSubTestSupport.hpp"
#include "WireTestSupport.hpp"

namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using pubsubtest::Frames;
using quon::tavo::KorrFactory;
using quon::tavo::Uri;

using Rows = datatypes::Rebind<::testing::Types, datatypes::AllRows>::type;

// Publishes samples of each row's data type through a factory-made publisher and reads them back,
// frame by frame, with a raw subscriber. One typed test does it all: it joins the subscriber by
// publishing an empty entity, sends three samples by different routes, then receives them in the
// same order. The checks after the loop cover what the instance publisher keeps, what closing its
// publisher does to it, and who still owns the Tavo instance.
template <class R>
class EveryDataType : public ::testing::Test {};
TYPED_TEST_SUITE(EveryDataType, Rows);

template <class ST>
std::string encode(const ST& entity) {
    std::string bytes;
    EXPECT_TRUE(entity.toByteArray(bytes));
    return bytes;
}

}  // namespace

TYPED_TEST(EveryDataType, PublishersFrameEverySampleForTheTopicsSubscribers) {
    using T = typename TypeParam::Type;
    using ST = typename TypeParam::Impl;
    const std::string port = kesh::testing::freePortText();
    const std::string topic = std::string("/kesh/") + quon::tavo::TavoTypeTraits<T, true>::name;
    const Uri uri("vyn.ps://127.0.0.1:" + port + topic);
    pubsubtest::RawSubscriber subscriber(port, pubsubtest::topicFrame(topic));

    KorrFactory& factory = KorrFactory::getInstance();
    const std::shared_ptr<quon::tavo::Tavo> tavo = factory.getTavo(uri);
    auto publisher = factory.getPublisher<T>(uri, {std::make_shared<quon::tavo::ps::qos::Latency>(100ms)});
    ASSERT_NE(publisher, nullptr);
    // The factory gives the same instance for the same URI; the test keeps its pointer for the
    // ownership check at the end.
    EXPECT_EQ(publisher->getTavo(), tavo);

    const std::shared_ptr<T> empty = publisher->createDataEntity();
    // Joining uses up sequence numbers, so the loop below compares each number with the one before
    // it and expects no fixed start.
    subscriber.join([&] { publisher->publish(*empty, 100ms); });

    // The data-entity entry point gives the binding's own, distinct entities.
    const std::shared_ptr<T> sample = factory.createDataEntity<T>(uri);
    ST* const full = dynamic_cast<ST*>(sample.get());
    ASSERT_NE(full, nullptr);
    EXPECT_NE(factory.createDataEntity<T>(uri), sample);
    testsupport::fillAll(*full->getWireMessage());

    // These two readings bracket the one publish call that passes no timestamp of its own.
    const std::int64_t before = quon::tavo::util::currentTimeMillis();
    publisher->publish(*sample, 100ms);
    const std::int64_t after = quon::tavo::util::currentTimeMillis();
    // Bound to the filled sample here; publishing the empty one through it does not change what
    // its createDataEntity returns later.
    auto instancePublisher = publisher->createInstancePublisher(*sample);
    // A caller's timestamp must arrive untouched, even a negative one. Both -2.5 and
    // 1234567890.125 are exact in binary, so they can be compared with plain equality.
    instancePublisher->publish(-2.5, *empty, 100ms);
    publisher->publish(1234567890.125, *sample, 100ms);

    std::int32_t previousSeq = 0;
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const Frames frames = subscriber.receive();
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0], quon::tavo::util::createFrame0(quon::tavo::util::topicNameHash(topic)));
        const auto header = pubsubtest::parseHeader(frames[1]);
        EXPECT_TRUE(header.has_typehash() && header.has_topicidhash() && header.has_sampleseq() &&
                    header.has_sourcetimestamp());
        EXPECT_FALSE(header.has_tracecontext());
        EXPECT_EQ(header.typehash(), TypeParam::typeHash);
        EXPECT_EQ(header.topicidhash(), quon::tavo::util::topicNameHash(topic));
        // One sequence for the publisher and its instance publishers.
        if (n > 0) {
            EXPECT_EQ(header.sampleseq(), previousSeq + 1);
        }
        previousSeq = header.sampleseq();

        if (n == 0) {
            // Stamped to the millisecond, so that sub-second Latency and
            // Deadline settings judge the sample's true age.
            EXPECT_GE(header.sourcetimestamp(), before / 1000.0);
            EXPECT_LE(header.sourcetimestamp(), after / 1000.0);
        } else {
            EXPECT_EQ(header.sourcetimestamp(), n == 1 ? -2.5 : 1234567890.125);
        }

        if (n == 1) {
            EXPECT_EQ(frames[2], encode(dynamic_cast<const ST&>(*empty)));
        } else {
            // Filled samples are compared as messages, because protobuf does not promise identical
            // bytes for equal messages.
            ST decoded;
            ASSERT_TRUE(decoded.fromByteArray(frames[2]));
            EXPECT_TRUE(MessageDifferencer::Equals(*decoded.getWireMessage(), *full->getWireMessage()));
        }
    }

    const auto copy = instancePublisher->createDataEntity();
    EXPECT_TRUE(MessageDifferencer::Equals(*dynamic_cast<ST&>(*copy).getWireMessage(), *full->getWireMessage()));

    publisher->close();
    // Closing the publisher also ends the instance publishers made from it.
    EXPECT_THROW(instancePublisher->publish(*sample, 0ms), quon::tavo::IllegalStateException);

    // Both publishers must go before the wait. The entities are still alive, so the check also
    // shows that they hold no share of the instance.
    publisher.reset();
    instancePublisher.reset();
    EXPECT_TRUE(kesh::testing::waitUntilSoleOwner(tavo));
}
