// The DDS bindings of both interfaces in one process: every type of both
// registers with the process-wide registry without a complaint (they share the
// unbounded string type), measurement samples cross real Fast DDS writers and
// readers beside a keshif type, from the plug-in's participant to another; the
// entry points of both have the one type the plug-in calls them through; and
// an entity of one interface on a topic name of the other is refused.
#include <kesh/testing/DdsChannel.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/DdsParticipants.hpp>
#include "KeshxolifDdsTypes.hpp"

#include <keshif/KeshifTraits.hpp>
#include <keshif/dds/Keshif_DdsTypeObjectSupport.hpp>
#include <keshif/ddsimpl/KeshifDdsEntryPoints.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsEntryPoints.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/dds/DdsUri.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastrtps/types/TypeObjectFactory.h>
#include <gtest/gtest.h>
#include <kesh/testing/Timing.hpp>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <type_traits>

using namespace kesh::ddsxoltest;
namespace fdds = eprosima::fastdds::dds;
using kesh::testing::DdsChannel;
using Participant = kesh::testing::DdsParticipant;
namespace xol = generated::dds_::keshxolif;

// The DDS plug-in calls every entry point through one function type, which
// it reaches through a cast from dlsym: an interface whose entry points took
// another middleware-instance parameter would still build and link, and fail
// only when called.
template <typename F>
constexpr bool isPubSubEntryPoint = std::is_same_v<F, quon::tavo::dds::PubSubEntryPoint>;
// The alias is spelled out here once, parameter by parameter. The checks below only compare entry
// points with the alias, so if the alias and every entry point changed together, they would still
// pass and this assertion alone would stop the build.
static_assert(std::is_same_v<quon::tavo::dds::PubSubEntryPoint,
                             void*(const std::shared_ptr<quon::tavo::DdsTavo>&, const quon::tavo::Uri&,
                                   const std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>&,
                                   const quon::tavo::Tavo::Properties&)>);
// One data type per kind of entity stands for keshif here, while the macro below covers each
// listed keshxolif type with all three kinds.
static_assert(isPubSubEntryPoint<decltype(generated_dds_Publisher_keshif_GpSv)> &&
              isPubSubEntryPoint<decltype(generated_dds_Subscriber_keshif_GpXY)> &&
              isPubSubEntryPoint<decltype(generated_dds_MrvSubscriber_keshif_GpTarget)>);
// The data entity entry point does not have the pub/sub signature, so it is compared with its
// keshif counterpart instead of the alias. Both interfaces must therefore change that signature
// together.
#define KESH_XOL_ENTRY_POINTS(T)                                                                   \
    static_assert(isPubSubEntryPoint<decltype(generated_dds_Publisher_keshxolif_##T)> &&           \
                  isPubSubEntryPoint<decltype(generated_dds_Subscriber_keshxolif_##T)> &&          \
                  isPubSubEntryPoint<decltype(generated_dds_MrvSubscriber_keshxolif_##T)> &&       \
                  std::is_same_v<decltype(generated_dds_DataEntity_keshxolif_##T),                 \
                                 decltype(generated_dds_DataEntity_keshif_GpSv)>);
// A measurement type added to the interface needs its own line here, since nothing derives this
// list from measurementTypes().
KESH_XOL_ENTRY_POINTS(ObpMeasurements)
KESH_XOL_ENTRY_POINTS(GpMeasurements)
KESH_XOL_ENTRY_POINTS(CwmMeasurements)
KESH_XOL_ENTRY_POINTS(CplcMeasurements)
KESH_XOL_ENTRY_POINTS(CamMeasurements)
KESH_XOL_ENTRY_POINTS(CsMeasurements)
KESH_XOL_ENTRY_POINTS(HmpsMeasurements)
KESH_XOL_ENTRY_POINTS(PacMeasurements)
#undef KESH_XOL_ENTRY_POINTS

namespace {

// Returns the text of the std::exception that the call throws. A call that succeeds gives "no
// exception", which equals none of the expected refusals, so a missing refusal shows up as a
// readable mismatch. Anything not derived from std::exception passes through to gtest.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// The log takes ownership of its consumer and destroys it on ClearConsumers, so the messages live
// in a vector shared with the test, which can read them whatever happens to the consumer.
class Messages : public fdds::LogConsumer {
public:
    explicit Messages(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
    // Runs on the log's own thread, not on the thread of the test. The mutex covers only the
    // appending; a reader of the vector has to call Log::Flush first.
    void Consume(const fdds::Log::Entry& entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out_->push_back(entry.message);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<std::vector<std::string>> out_;
};

// An upper bound for a slow machine, not a delay: a sample that arrives sooner ends the wait.
constexpr std::chrono::seconds kDelivery{20};

template <typename Support>
void sendAndReceive(DdsChannel<Support>& channel, const typename Support::type& sent) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the samples after
    // it are still sent and a single run shows which of the types fail.
    ASSERT_TRUE(channel.write(sent));
    const auto received = channel.take(kDelivery);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, sent);
}

}  // namespace

// keshif is registered on both sides of keshxolif, so the second interface meets the types of the
// first and the repeated call meets the types of both. A conflict over the shared string type
// would appear as a log message, not as a return value, which is why the log is captured.
TEST(KeshxolifBesideKeshif, BothInterfacesRegisterTheirTypesQuietly) {
    auto messages = std::make_shared<std::vector<std::string>>();
    // Drops the consumers the log starts with, so that the one registered next receives the
    // messages. This has to come before the registrations, or their first complaints would go
    // elsewhere.
    fdds::Log::ClearConsumers();
    fdds::Log::RegisterConsumer(std::make_unique<Messages>(messages));
    generated::dds_::keshif::registerKeshifTypes();
    xol::registerKeshxolifTypes();
    generated::dds_::keshif::registerKeshifTypes();
    auto& registry = *eprosima::fastrtps::types::TypeObjectFactory::get_instance();
    // The second argument asks for the complete type object rather than the minimal one. A null
    // result means that nothing is registered under that name, so a quiet registration that did
    // nothing fails here.
    EXPECT_NE(registry.get_type_object("generated::dds_::keshif::GpSv", true), nullptr);
    for (const MeasurementFacts& type : measurementTypes()) {
        EXPECT_NE(registry.get_type_object(type.table->typeName, true), nullptr) << type.name;
    }
    // Entries are queued and consumed on another thread. Without the flush the vector could still
    // be empty when it is checked, and the test would pass despite a complaint.
    fdds::Log::Flush();
    // gtest evaluates the streamed operand only when the expectation fails, so front() is not
    // called on an empty vector.
    EXPECT_TRUE(messages->empty()) << messages->front();
    fdds::Log::ClearConsumers();
}

TEST(KeshxolifBesideKeshif, MeasurementSamplesCrossFastDdsBesideAKeshifType) {
    const quon::tavo::Uri uri("dds.ps://" + std::to_string(kesh::testing::testDomain(0)) + "/keshxolif");
    const Participant writerSide = std::make_shared<quon::tavo::DdsTavo>()->getDomainParticipant(uri, {});
    // The other side as another process would have it.
    const Participant readerSide = kesh::testing::separateParticipant(quon::tavo::DdsUriHelper::domainId(uri));

    // All five channels exist before the first sample is sent, so both interfaces have their types
    // in use on the same two participants at once.
    DdsChannel<xol::GpMeasurementsPubSubType> gp(writerSide, readerSide, "keshxolif/GpMeasurements");
    DdsChannel<xol::HmpsMeasurementsPubSubType> hmps(writerSide, readerSide, "keshxolif/HmpsMeasurements");
    DdsChannel<xol::CsMeasurementsPubSubType> cs(writerSide, readerSide, "keshxolif/CsMeasurements");
    DdsChannel<xol::ObpMeasurementsPubSubType> obp(writerSide, readerSide, "keshxolif/ObpMeasurements");
    DdsChannel<generated::dds_::keshif::GpXYPubSubType> xy(writerSide, readerSide, "keshif/GpXY");

    xol::GpMeasurements gpSample;
    fillSample(facts("GpMeasurements"), &gpSample);
    sendAndReceive(gp, gpSample);
    // The low sample is taken before the high one is written. The reader therefore holds one
    // sample at a time, and each comparison is made against the sample just sent.
    for (bool high : {false, true}) {
        xol::HmpsMeasurements hmpsSample;
        fillExtremes(facts("HmpsMeasurements"), &hmpsSample, high);
        sendAndReceive(hmps, hmpsSample);
    }
    xol::CsMeasurements csSample;
    fillSample(facts("CsMeasurements"), &csSample);
    sendAndReceive(cs, csSample);
    xol::ObpMeasurements obpSample;
    // In XCDR1 this takes 4 octets of length, 300 characters and a terminating zero, so 305, and
    // 309 with the encapsulation header. That exceeds the 268 listed for this type, so the path
    // must cope with a payload larger than the stated maximum.
    obpSample.obp() = std::string(300, 'p');  // beyond the 255 characters the maximum counts
    sendAndReceive(obp, obpSample);
    generated::dds_::keshif::GpXY xySample;
    xySample.x() = 1.5;
    sendAndReceive(xy, xySample);
}

TEST(KeshxolifBesideKeshif, AnEntityOfOneInterfaceOnATopicOfTheOtherIsRefused) {
    using quon::tavo::Uri;
    const std::string base = "dds.ps://" + std::to_string(kesh::testing::testDomain(160)) + "/kesh/shared/";
    const quon::tavo::Tavo::Properties noWait{{"dds.wait_for_ack.timeout_ms", "0"}};
    quon::tavo::KorrFactory factory;

    const Uri first(base + "first");
    // Both entities must stay alive to the end of the test: they give the topic its type, and the
    // last step sends a value through them after the refusals.
    auto xy = factory.getPublisher<keshif::GpXY>(first, {}, noWait);
    auto xyReader = factory.getMrvSubscriber<keshif::GpXY>(first);
    // The topic appears without the leading slash of the URI path, and the type already on the
    // topic is named before the refused one.
    const std::string refused = "Topic kesh/shared/first carries type generated::dds_::keshif::GpXY, not "
                                "generated::dds_::keshxolif::GpMeasurements Uri: " + first.string();
    // All three kinds of entity must give the same text, so the check cannot be missing from just
    // one of the ways to create them.
    EXPECT_EQ(errorOf([&] { factory.getPublisher<keshxolif::GpMeasurements>(first, {}, noWait); }), refused);
    EXPECT_EQ(errorOf([&] { factory.getSubscriber<keshxolif::GpMeasurements>(first); }), refused);
    EXPECT_EQ(errorOf([&] { factory.getMrvSubscriber<keshxolif::GpMeasurements>(first); }), refused);

    const Uri second(base + "second");
    // The roles are swapped: keshxolif comes first, and with a queued subscriber only. The refusal
    // thus depends neither on which interface arrives first nor on a publisher being there.
    auto gp = factory.getSubscriber<keshxolif::GpMeasurements>(second);
    EXPECT_EQ(errorOf([&] { factory.getPublisher<keshif::GpXY>(second, {}, noWait); }),
              "Topic kesh/shared/second carries type generated::dds_::keshxolif::GpMeasurements, not "
              "generated::dds_::keshif::GpXY Uri: " + second.string());

    // The refusals left the topic to its own type: GpXY still goes through.
    std::shared_ptr<keshif::GpXY> sent = xy->createDataEntity();
    // Both values have exact binary representations, so the == comparisons below need no
    // tolerance.
    sent->setX(1.5);
    sent->setY(-2.25);
    // Writer and reader may not have discovered each other at the first attempt, so each round
    // publishes again and looks for at most 50 ms. The condition asks for exactly one value with
    // both coordinates, so an empty result just leads to another round.
    EXPECT_TRUE(kesh::testing::waitUntil(
        [&] {
            xy->publish(*sent, std::chrono::milliseconds(0));
            const auto values = xyReader->readMostRecent(std::chrono::milliseconds(50));
            return values.size() == 1 && values[0]->getX() == 1.5 && values[0]->getY() == -2.25;
        },
        std::chrono::seconds(20)));
}
