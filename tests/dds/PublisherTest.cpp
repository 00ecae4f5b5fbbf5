// The DDS publisher through the factory and the entry points, against plain
// Fast DDS readers: every type arrives whole with its source time in another
// process; the writer's QoS; the refusals and log lines; closing while other
// threads publish.
#include "KeshifDdsTypes.hpp"

#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <keshif/ddsimpl/KeshifDdsTestTypes.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/LogCapture.hpp>

#include <gtest/gtest.h>
#include <kesh/testing/Expect.hpp>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

namespace view = generated::ddsimpl::keshif;
namespace fdds = eprosima::fastdds::dds;
namespace qos = quon::tavo::ps::qos;
using quon::tavo::Uri;
using std::chrono::milliseconds;
using GpSvDelegator = quon::tavo::ps::DdsPublisherDelegator<keshif::GpSv, view::GpSv>;

#ifndef KESH_PLAIN_READER_PEER
#error "KESH_PLAIN_READER_PEER must name the peer executable"
#endif

namespace {

// Domains apart from the other DDS test programs running at the same time.
using kesh::testing::testDomain;

Uri uriOf(int domain, const std::string& topic) { return Uri("dds.ps://" + std::to_string(domain) + "/" + topic); }

using kesh::testing::errorOf;

// Puts the captured lines into one text, so that a failed expectation can show what was logged
// instead.
std::string joined(const kesh::testing::LogCapture& log) {
    std::string out;
    for (const std::string& message : log.messages()) out += message + "\n";
    return out;
}

// Bounds the wait for acknowledgements when a publisher is released to half a second; with no such
// property the wait is 5000 ms, as BuiltInWriterQosAndDeadline checks.
const quon::tavo::Tavo::Properties kQuickRelease = {{"dds.wait_for_ack.timeout_ms", "500"}};

// Publishes, through the factory, one filled sample of T with a source time.
struct Published {
    std::string name;
    // The result is untyped so that publishers of different types fit in one vector. The caller
    // has to hold it: the writer's history, which a late reader depends on, goes with the
    // publisher.
    std::function<std::shared_ptr<void>(quon::tavo::KorrFactory&, const Uri&, int seed, double sourceTime)> publish;
};

// T is the interface type the factory is asked for and ST its DDS implementation. The sample is
// filled through ST, then published through the interface like a user's value.
template <typename T, typename ST>
std::shared_ptr<void> publishOne(quon::tavo::KorrFactory& factory, const Uri& uri, int seed, double sourceTime) {
    std::shared_ptr<quon::tavo::ps::Publisher<T>> publisher = factory.getPublisher<T>(uri, {}, kQuickRelease);
    std::shared_ptr<T> value = publisher->createDataEntity();
    // A cast to a reference throws std::bad_cast if the factory's entity is not an ST, so a wrong
    // implementation type ends the test here.
    ST& impl = dynamic_cast<ST&>(*value);
    // The 7 and the seed must equal what the reader peer passes to fillSample; with other values
    // its byte comparison reports "differs".
    kesh::ddstest::fillSample(typename ST::DdsPubSubType().table(), impl.getDdsSample(), 7, seed);
    publisher->publish(sourceTime, *value, milliseconds(0));
    return publisher;
}

// The comma at the end lets the expansions stand side by side in an initializer list. The
// stringized name serves both as the end of the topic and as the name the peer looks up.
#define KESH_PUBLISHED(T) Published{#T, &publishOne<keshif::T, view::T>},

// The order of this list fixes the seeds: the test below numbers the types from 1 in this order,
// both when publishing and when checking the peer's lines.
const std::vector<Published>& allPublished() {
    static const std::vector<Published> all = {KESHIF_DDS_EACH_TYPE(KESH_PUBLISHED)};
    return all;
}

// A publisher built by the entry point's own path, with the publisher behind
// the delegator reachable.
struct Direct {
    // An exception from create leaves through this constructor, which is how the profile test sees
    // a refused writer.
    explicit Direct(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qosList = {},
                    quon::tavo::Tavo::Properties properties = kQuickRelease)
        : delegator(dynamic_cast<GpSvDelegator*>(GpSvDelegator::create(tavo, uri, qosList, properties))) {}

    // Still usable after close, when the tests look at what was released, but not once the
    // delegator has been reset.
    quon::tavo::ps::DdsPublisher<keshif::GpSv, view::GpSv>& publisher() { return *delegator->publisher; }

    // Has to stay declared before the delegator: members are initialized in declaration order, and
    // create is given this pointer. It is also destroyed after the delegator.
    std::shared_ptr<quon::tavo::DdsTavo> tavo = std::make_shared<quon::tavo::DdsTavo>();
    std::unique_ptr<GpSvDelegator> delegator;
};

}  // namespace

// All samples are written before the reader process starts, so they reach it only from the
// writers' transient-local history. The vector keeps the publishers alive until the last line has
// been checked.
TEST(DdsPublisher, EveryTypeArrivesWholeWithItsSourceTimeInAnotherProcess) {
    const int domain = testDomain(0);
    quon::tavo::KorrFactory factory;
    std::vector<std::shared_ptr<void>> publishers;
    std::vector<std::string> args = {KESH_PLAIN_READER_PEER, std::to_string(domain), "kesh/pub/"};
    int seed = 1;
    for (const Published& type : allPublished()) {
        // The quarter second is exact in a double, so no rounding blurs the comparison: seed 1
        // gives 1700000001.25, which the peer prints as "ok 1700000001 250000000".
        publishers.push_back(type.publish(factory, uriOf(domain, "kesh/pub/" + type.name), seed,
                                          1700000000.0 + seed + 0.25));
        // The peer takes its seed from the argument's position, index minus 2. Three entries come
        // before the types, so the first type has index 3 and seed 1, in step with the counter
        // here.
        args.push_back(type.name);
        ++seed;
    }
    kesh::testing::ChildProcess reader(args);
    seed = 1;
    for (const Published& type : allPublished()) {
        std::string line;
        // The peer gives up on a type after 30 seconds and prints "no sample", so this longer
        // limit lets that line arrive and be reported. Without a line the test stops, as the
        // following ones could not be assigned to their types.
        ASSERT_TRUE(reader.readLine(line, std::chrono::seconds(60))) << type.name;
        EXPECT_EQ(line, type.name + " ok " + std::to_string(1700000000 + seed) + " 250000000");
        ++seed;
    }
}

TEST(DdsPublisher, SourceTimesConvertToDdsTimeAndUnrepresentableOnesAreRefused) {
    struct Row {
        double t;
        std::int32_t seconds;
        std::uint32_t nanoseconds;
    };
    // Seconds round down and the nanoseconds count up from there, so -1.25 becomes -2 s plus
    // 750000000 ns. Fractions of a nanosecond are cut off: 1.9 ns gives 1. In the last row doubles
    // lie about 238 ns apart, and the nearest one to .1234567 is slightly above it, hence
    // 123456716.
    for (const Row& row : {Row{2.5, 2, 500000000}, Row{-1.25, -2, 750000000}, Row{-0.5, -1, 500000000},
                           Row{0.0000000019, 0, 1}, Row{1700000000.0, 1700000000, 0},
                           Row{1700000000.1234567, 1700000000, 123456716}}) {
        const auto time = quon::tavo::ps::internal::ddsbase::ddsTimeFromSeconds(row.t);
        EXPECT_EQ(time.seconds, row.seconds) << row.t;
        EXPECT_EQ(time.nanosec, row.nanoseconds) << row.t;
    }
    // The seconds must fit a signed 32-bit integer. The two finite values lie one second beyond
    // its ends, and NaN and infinity have no seconds at all.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 2147483648.0, -2147483649.0}) {
        EXPECT_THROW(quon::tavo::ps::internal::ddsbase::ddsTimeFromSeconds(bad), quon::tavo::TavoException) << bad;
    }
    // The lowest representable second is itself still accepted.
    const auto edge = quon::tavo::ps::internal::ddsbase::ddsTimeFromSeconds(-2147483648.0);
    EXPECT_EQ(edge.seconds, std::numeric_limits<std::int32_t>::min());

    Direct direct(uriOf(testDomain(1), "kesh/pub/time"));
    auto value = direct.delegator->createDataEntity();
    EXPECT_THROW(direct.delegator->publish(std::nan(""), *value, milliseconds(0)), quon::tavo::TavoException);
    // Fast DDS takes no time before the epoch: its refusal is the failed
    // write, and the publisher stays usable.
    kesh::testing::LogCapture log("korr.tavo.dds.publisher");
    const std::string refused = "Writer failed to write for dds publisher Uri:" +
                                uriOf(testDomain(1), "kesh/pub/time").string() + " code:3";
    // -0.5 converts without complaint, to -1 s and 500000000 ns, so this error comes from the
    // write and not from the conversion checked above.
    EXPECT_EQ(errorOf([&] { direct.delegator->publish(-0.5, *value, milliseconds(0)); }), refused);
    EXPECT_TRUE(log.contains("errMsg:" + refused));
    EXPECT_NO_THROW(direct.delegator->publish(0.5, *value, milliseconds(0)));
}

TEST(DdsPublisher, BuiltInWriterQosAndDeadline) {
    const int domain = testDomain(2);
    {
        Direct direct(uriOf(domain, "kesh/pub/qos"));
        const fdds::DataWriterQos qos = direct.publisher().dataWriter->get_qos();
        EXPECT_EQ(qos.history().kind, fdds::KEEP_ALL_HISTORY_QOS);
        // Under KEEP_ALL the depth does not limit the history; the resource limits do. It is
        // checked as a setting that a reader of the QoS would see.
        EXPECT_EQ(qos.history().depth, 1000);
        EXPECT_EQ(qos.resource_limits().max_samples, 40000);
        EXPECT_EQ(qos.resource_limits().max_instances, 100);
        EXPECT_EQ(qos.endpoint().history_memory_policy, eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE);
        // With no Deadline in the list, the period must equal that of a default-constructed QoS.
        EXPECT_EQ(qos.deadline().period, fdds::DataWriterQos().deadline().period);
        // Reliability and durability stay the library's writer defaults:
        // reliable and transient-local, which a late transient-local reader
        // relies on for the history.
        EXPECT_EQ(qos.reliability().kind, fdds::RELIABLE_RELIABILITY_QOS);
        EXPECT_EQ(qos.durability().kind, fdds::TRANSIENT_LOCAL_DURABILITY_QOS);
        // The wait is held in two places, the publisher and its delegator, and both have to take
        // the property.
        EXPECT_EQ(direct.publisher().waitForAckMs, 500);
        EXPECT_EQ(direct.delegator->waitForAckMs, 500);
        EXPECT_EQ(direct.delegator->getTavo(), direct.tavo);
    }
    {
        // The properties are deliberately empty here, so the 5000 ms below is the built-in wait.
        // The deadline of 1500 ms splits into 1 s and 500000000 ns.
        Direct direct(uriOf(domain, "kesh/pub/qos"), {std::make_shared<qos::Deadline>(milliseconds(1500))}, {});
        EXPECT_EQ(direct.publisher().dataWriter->get_qos().deadline().period, eprosima::fastrtps::Duration_t(1, 500000000));
        EXPECT_EQ(direct.publisher().waitForAckMs, 5000);
        EXPECT_EQ(direct.delegator->waitForAckMs, 5000);
    }
}

TEST(DdsPublisher, ProfileDecidesTheWriterQos) {
    // The process id keeps test programs running at the same time from overwriting each other's
    // file.
    const std::string file = ::testing::TempDir() + "kesh_pub_profiles_" + std::to_string(getpid()) + ".xml";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the publisher below loads it.
    std::ofstream(file) << R"(<?xml version="1.0" encoding="UTF-8"?>
<dds xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles"><profiles>
  <topic profile_name="tavo.topic"><historyQos><kind>KEEP_LAST</kind><depth>3</depth></historyQos></topic>
  <publisher profile_name="tavo.publisher"><qos><partition><names><name>station</name></names></partition></qos></publisher>
  <data_writer profile_name="kesh.test.writer">
    <topic><historyQos><kind>KEEP_LAST</kind><depth>7</depth></historyQos></topic>
  </data_writer>
</profiles></dds>)";
    // Three sources compete for the writer's QoS: the topic profile with depth 3, the named writer
    // profile with depth 7, and the Deadline in the list.
    Direct direct(uriOf(testDomain(3), "kesh/pub/profile"), {std::make_shared<qos::Deadline>(milliseconds(1500))},
                  {{"dds.qos.profile.library", file}, {"dds.qos.profile.datawriter", "kesh.test.writer"},
                   {"dds.wait_for_ack.timeout_ms", "0"}});
    const fdds::DataWriterQos qos = direct.publisher().dataWriter->get_qos();
    EXPECT_EQ(qos.history().kind, fdds::KEEP_LAST_HISTORY_QOS);
    // Depth 7 and not 3: the named writer profile wins over the topic profile.
    EXPECT_EQ(qos.history().depth, 7);
    // The 1500 ms from the list is not applied when a writer profile is named; the period stays at
    // the default.
    EXPECT_EQ(qos.deadline().period, fdds::DataWriterQos().deadline().period);

    kesh::testing::LogCapture log("korr.tavo.dds.publisher");
    EXPECT_EQ(errorOf([&] {
                  Direct refused(uriOf(testDomain(3), "kesh/pub/profile2"), {},
                                 {{"dds.qos.profile.library", file}, {"dds.qos.profile.datawriter", "kesh.none"}});
              }),
              "Failed to create writer with profile:kesh.none");
    EXPECT_TRUE(log.contains("Failed to create writer with profile:kesh.none"));
}

TEST(DdsPublisher, RefusalsAndClosing) {
    Direct direct(uriOf(testDomain(4), "kesh/pub/refusals"));
    const std::string uri = uriOf(testDomain(4), "kesh/pub/refusals").string();
    auto& delegator = *direct.delegator;
    auto value = delegator.createDataEntity();
    EXPECT_NE(dynamic_cast<view::GpSv*>(value.get()), nullptr);

    // A negative timeout is refused without harm to the publisher: the two calls after these
    // refusals publish normally.
    EXPECT_EQ(errorOf([&] { delegator.publish(*value, milliseconds(-1)); }), "Negative timeout given to publish Uri:" + uri);
    EXPECT_THROW(delegator.publish(1.0, *value, milliseconds(-1)), quon::tavo::TavoException);
    delegator.publish(*value, milliseconds(0));
    delegator.publish(*value, milliseconds(60000));

    {
        kesh::testing::LogCapture log("korr.tavo.dds.publisher");
        // It implements the same interface, so the call compiles, but it is not the DDS
        // implementation; only a check at run time can turn it away.
        keshif::vyn::GpSvImpl foreign;
        EXPECT_EQ(errorOf([&] { delegator.publish(foreign, milliseconds(0)); }),
                  "Data type for instance or value is incorrect. Not a DDS supported type");
        EXPECT_THROW(delegator.publish(foreign, milliseconds(0)), quon::tavo::IllegalStateException);
        EXPECT_TRUE(log.contains("Data type for instance or value is incorrect. Not a DDS supported type"));
    }
    EXPECT_EQ(errorOf([&] { direct.publisher().createInstancePublisher(*value); }), "Not implemented");

    kesh::testing::LogCapture internal("korr.tavo.dds.internal");
    kesh::testing::LogCapture publisherLog("korr.tavo.dds.publisher");
    delegator.close();
    // Closing gives up the writer and the topic but keeps the DDS publisher, which goes only when
    // the object itself is destroyed.
    EXPECT_EQ(direct.publisher().dataWriter, nullptr);
    EXPECT_EQ(direct.publisher().topic, nullptr);
    EXPECT_NE(direct.publisher().ddsPublisher, nullptr);
    // A second close must be harmless.
    delegator.close();
    // The closed state is checked before the arguments: the same timeout of -1 gave the "Negative
    // timeout" message while the publisher was open.
    EXPECT_EQ(errorOf([&] { delegator.publish(*value, milliseconds(-1)); }), "Entity closed Uri: " + uri);
    EXPECT_THROW(delegator.publish(2.0, *value, milliseconds(0)), quon::tavo::IllegalStateException);
    EXPECT_THROW(delegator.createDataEntity(), quon::tavo::IllegalStateException);
    // On the open publisher this call answered "Not implemented"; through the closed delegator the
    // closed state comes first.
    EXPECT_EQ(errorOf([&] { delegator.createInstancePublisher(*value); }), "Entity closed Uri: " + uri);
    EXPECT_TRUE(internal.contains("Entity closed Uri: " + uri));
    // A program that goes on publishing: every call is refused, the lines
    // are bounded and say how many were left out.
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        try {
            delegator.publish(*value, milliseconds(0));
        } catch (const quon::tavo::IllegalStateException& e) {
            refused += std::string(e.what()) == "Entity closed Uri: " + uri ? 1 : 0;
        }
    }
    EXPECT_EQ(refused, 1000);
    // The capture began before the close, so the bound also covers the lines from the single
    // refused calls above, not just the loop's.
    EXPECT_LE(internal.messages().size(), 12u);
    EXPECT_EQ(delegator.getTavo(), direct.tavo);
    // No acknowledgement could fail: nothing matched the writer.
    EXPECT_FALSE(publisherLog.contains("acknowledgment failed"));
    EXPECT_FALSE(publisherLog.contains("Failed to delete"));
}

// A publish that meets a close must either write or be refused with IllegalStateException. Another
// exception would escape its thread and end the whole program.
TEST(DdsPublisher, CloseWhileOtherThreadsPublish) {
    for (int round = 0; round < 3; ++round) {
        Direct direct(uriOf(testDomain(5), "kesh/pub/race"), {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
        auto value = direct.delegator->createDataEntity();
        std::atomic<int> written{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    try {
                        // Even threads publish without a source time and odd ones with it, so both
                        // overloads run against the close.
                        if (t % 2 == 0) {
                            direct.delegator->publish(*value, milliseconds(0));
                        } else {
                            direct.delegator->publish(1.5, *value, milliseconds(0));
                        }
                        ++written;
                    } catch (const quon::tavo::IllegalStateException&) {
                        ++refused;
                    }
                }
            });
        }
        while (written.load() < 20) std::this_thread::yield();
        // Two closes run at once, one here and one on the main thread, and they start only after
        // 20 writes, when the publishing threads are known to be under way.
        std::thread closer([&] { direct.delegator->close(); });
        direct.delegator->close();
        closer.join();
        for (auto& thread : threads) thread.join();
        // Four threads make 200 calls each, so the sum of 800 shows that no call was lost or
        // counted twice.
        EXPECT_EQ(written + refused, 800);
        EXPECT_EQ(direct.publisher().dataWriter, nullptr);
    }
}

TEST(DdsPublisher, ReleaseWarnsWhenAReaderDoesNotAcknowledge) {
    const int domain = testDomain(6);
    const Uri uri = uriOf(domain, "kesh/pub/ack/GpSv");
    Direct direct(uri, {}, {{"dds.wait_for_ack.timeout_ms", "300"}});
    auto value = direct.delegator->createDataEntity();
    kesh::ddstest::fillSample(view::GpSv::DdsPubSubType().table(), dynamic_cast<view::GpSv&>(*value).getDdsSample(), 7,
                              1);
    direct.delegator->publish(3.0, *value, milliseconds(0));
    // The hold variable keeps the peer's reader alive after its sample. The peer then loops
    // without end, so it has to be killed rather than waited for.
    kesh::testing::ChildProcess reader({KESH_PLAIN_READER_PEER, std::to_string(domain), "kesh/pub/ack/", "GpSv"},
                                       kesh::testing::ChildProcess::Ending::Kill, {"KESH_PEER_HOLD=1"});
    std::string line;
    ASSERT_TRUE(reader.readLine(line, std::chrono::seconds(60)));
    EXPECT_EQ(line, "GpSv ok 3 0");
    // The peer prints this after it has taken its sample, so stopping it from here on cannot
    // disturb the first delivery.
    ASSERT_TRUE(reader.waitForLine("held", std::chrono::seconds(30)));
    // A matched reader that no longer answers: what is written now stays
    // unacknowledged.
    reader.signal(SIGSTOP);
    direct.delegator->publish(*value, milliseconds(0));

    kesh::testing::LogCapture log("korr.tavo.dds.publisher");
    // Waits up to the 300 ms set above for the stopped reader, then logs the failure and still
    // deletes the writer and the topic.
    direct.delegator->close();
    // Fast DDS 2.9 answers a wait that runs out with RETCODE_ERROR.
    EXPECT_TRUE(log.contains("Writer waiting for acknowledgment failed code:1")) << joined(log);
    EXPECT_FALSE(log.contains("Failed to delete"));
    // The DDS publisher's own wait comes after its writer is gone: nothing
    // is left to acknowledge.
    direct.delegator.reset();
    EXPECT_FALSE(log.contains("Publisher waiting for acknowledgment failed")) << joined(log);
    EXPECT_FALSE(log.contains("Failed to delete"));
    reader.kill();
}
