// The DDS pub/sub base over a real participant of the DDS plug-in (loopback
// only, a domain of this test process): URI and type checks, entity state,
// sample ages, topics shared per participant, publishers and subscribers.
#include <kesh/testing/DdsDomain.hpp>
#include <keshif/ddsimpl/GpSv.hpp>
#include <keshif/ddsimpl/GpXY.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>
#include <tavo/ps/DdsSubscriber.hpp>
#include <tavo/ps/MrvDdsSubscriber.hpp>
#include <tavo/ps/internal/DdsBasePubSub.hpp>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>

#include <kesh/testing/LogCapture.hpp>

#include <gtest/gtest.h>
#include <kesh/testing/Expect.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace view = generated::ddsimpl::keshif;
namespace fdds = eprosima::fastdds::dds;
namespace qos = quon::tavo::ps::qos;
using quon::tavo::Uri;
using GpSvBase = quon::tavo::ps::internal::DdsBasePubSub<keshif::GpSv, view::GpSv>;
using GpXYBase = quon::tavo::ps::internal::DdsBasePubSub<keshif::GpXY, view::GpXY>;
using QosList = GpSvBase::QosList;
using std::chrono::milliseconds;

namespace {

int testDomain(int offset = 0) { return kesh::testing::testDomain(offset); }

using kesh::testing::errorOf;

class DdsBase : public ::testing::Test {
protected:
    Uri uri(const std::string& topic = "kesh/gp/sv") const {
        return Uri("dds.ps://" + std::to_string(testDomain()) + "/" + topic);
    }

    std::shared_ptr<quon::tavo::DdsTavo> tavo_ = std::make_shared<quon::tavo::DdsTavo>();
    GpSvBase::Participant participant_ = tavo_->getDomainParticipant(uri(), {});
};

}  // namespace

TEST_F(DdsBase, UriOfAnotherKindIsRefusedBeforeAnyRegistration) {
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const Uri requestReply("dds.rr://" + std::to_string(testDomain()) + "/kesh/rr");
    EXPECT_EQ(errorOf([&] { GpSvBase base(requestReply, {}, {}, participant_); }),
              "Uri " + requestReply.string() + " is not DDS PubSub profile");
    EXPECT_TRUE(log.contains("Uri " + requestReply.string() + " is not DDS PubSub profile"));
    EXPECT_FALSE(participant_->find_type("generated::dds_::keshif::GpSv"));

    EXPECT_THROW(GpSvBase(Uri("dds.ps://" + std::to_string(testDomain()) + "/"), {}, {}, participant_),
                 quon::tavo::TavoException);
    EXPECT_THROW(GpSvBase(uri(), {}, {}, nullptr), quon::tavo::TavoException);
}

TEST_F(DdsBase, ConstructionRegistersTheTypeAndLeavesTheEntityUninitialised) {
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    {
        GpSvBase base(uri(), {}, {}, participant_);
        EXPECT_EQ(base.topicName, "kesh/gp/sv");
        EXPECT_TRUE(participant_->find_type("generated::dds_::keshif::GpSv"));
        EXPECT_EQ(errorOf([&] { base.checkState(); }), "Entity is not INITIALIZED. Uri: " + uri().string());
        EXPECT_THROW(base.checkState(), quon::tavo::IllegalStateException);
        base.state = GpSvBase::INITIALIZED;
        const auto records = log.events().size();
        EXPECT_NO_THROW(base.checkState());
        EXPECT_EQ(log.events().size(), records);
        base.state = GpSvBase::CLOSED;
        EXPECT_EQ(errorOf([&] { base.checkState(); }), "Entity closed Uri: " + uri().string());
        EXPECT_TRUE(log.contains("Entity closed Uri: " + uri().string()));
    }
    // Registered again by the next entity, with a type support of its own.
    EXPECT_NO_THROW(GpSvBase(uri(), {}, {}, participant_));
    EXPECT_TRUE(participant_->find_type("generated::dds_::keshif::GpSv"));
}

TEST_F(DdsBase, RefusedRegistrationNamesUriTypeAndCode) {
    // Another type under the same name: the participant refuses the real one.
    auto other = participant_;
    fdds::TypeSupport impostor(new generated::dds_::keshif::GpXYPubSubType());
    impostor->setName("generated::dds_::keshif::GpSv");
    ASSERT_EQ(impostor.register_type(participant_.get()), eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);

    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const std::string error = errorOf([&] { GpSvBase base(uri(), {}, {}, participant_); });
    const std::string expected = "Failed to register a DDS type. Uri: " + uri().string() +
                                 "type namegenerated::dds_::keshif::GpSv code:";
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    EXPECT_TRUE(log.contains("errMsg:" + error));
}

TEST(DdsBaseQos, LatencyAndDeadlineComeFromTheList) {
    struct Case {
        QosList list;
        std::pair<int, int> expected;
    };
    auto latency = [](long ms) { return std::make_shared<qos::Latency>(milliseconds(ms)); };
    auto deadline = [](long ms) { return std::make_shared<qos::Deadline>(milliseconds(ms)); };
    const Case cases[] = {
        {{}, {0, 0}},
        {{latency(250)}, {250, 0}},
        {{latency(100), nullptr, std::make_shared<qos::QoS>(), latency(200)}, {200, 0}},
        {{deadline(500)}, {0, 500}},
        {{deadline(2147483647), latency(1)}, {1, 2147483647}},
    };
    for (const auto& c : cases) EXPECT_EQ(GpSvBase::getDeadlineAndLatencyDuration(c.list), c.expected);

    // Beyond 32 bits a duration would wrap: refused.
    EXPECT_THROW(GpSvBase::getDeadlineAndLatencyDuration({latency(2147483648L)}), quon::tavo::TavoException);
    EXPECT_THROW(GpSvBase::getDeadlineAndLatencyDuration({deadline(-2147483649L)}), quon::tavo::TavoException);
}

TEST_F(DdsBase, DurationBeyond32BitsMakesTheEntityFail) {
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const QosList list{std::make_shared<qos::Deadline>(milliseconds(4294967296L + 100))};
    const std::string error = errorOf([&] { GpSvBase base(uri(), list, {}, participant_); });
    EXPECT_NE(error.find("4294967396"), std::string::npos) << error;
    EXPECT_TRUE(log.contains(error));

    GpSvBase base(uri(), {std::make_shared<qos::Latency>(milliseconds(250))}, {}, participant_);
    EXPECT_EQ(base.latencyMs, 250);
    EXPECT_EQ(base.deadlineMs, 0);
}

TEST(DdsBaseQos, MillisecondsBecomeDdsDurations) {
    const std::tuple<int, int32_t, uint32_t> cases[] = {
        {1500, 1, 500000000u}, {1000, 1, 0u}, {1, 0, 1000000u}, {250, 0, 250000000u}, {2000, 2, 0u}};
    for (const auto& [millis, seconds, nanos] : cases) {
        const auto duration = GpSvBase::ddsDurationFromMillis(millis);
        EXPECT_EQ(duration.seconds, seconds) << millis;
        EXPECT_EQ(duration.nanosec, nanos) << millis;
    }
}

namespace {

std::int64_t fixedNow = 0;
std::int64_t fixedClock() { return fixedNow; }

bool exceeded(std::int64_t sourceNanos, std::int64_t nowNanos, int latencyMs, int deadlineMs) {
    fixedNow = nowNanos;
    eprosima::fastrtps::rtps::Time_t source;
    source.seconds(static_cast<int32_t>(sourceNanos / 1000000000));
    source.nanosec(static_cast<uint32_t>(sourceNanos % 1000000000));
    return quon::tavo::ps::internal::ddsbase::isQosExceeded(source, latencyMs, deadlineMs, &fixedClock);
}

std::int64_t clockNotRead() {
    ADD_FAILURE() << "clock read";
    return 0;
}

}  // namespace

TEST(DdsBaseQos, SampleAgeBoundaries) {
    const std::int64_t ms = 1000000;
    const std::int64_t base = 1700000000LL * 1000000000LL + 123456789;
    struct Case {
        std::int64_t source, now;
        int latency, deadline;
        bool expected;
        const char* what;
    };
    const Case cases[] = {
        // Latency in whole milliseconds, strictly more than the limit.
        {base, base + 100 * ms, 100, 0, false, "latency reached"},
        {base, base + 101 * ms, 100, 0, true, "latency exceeded"},
        {base, base + 100 * ms + 500000, 100, 0, false, "latency over by half a millisecond, cut to whole ones"},
        // Deadline in nanoseconds, reached counts.
        {base, base + 100 * ms, 0, 100, true, "deadline reached"},
        {base, base + 100 * ms - 1, 0, 100, false, "deadline 1 ns before"},
        {10LL * 1000000000 + 900000000, 11LL * 1000000000 + 150000000, 0, 250, true, "expiry carries into seconds"},
        {10LL * 1000000000 + 900000000, 11LL * 1000000000 + 149999999, 0, 250, false, "just before the carried expiry"},
        // The sender's clock ahead: a negative age.
        {base + 500 * ms, base, 100, 0, false, "negative age, latency"},
        {base + 500 * ms, base + 599 * ms, 0, 100, false, "negative age, deadline not yet"},
        {base + 500 * ms, base + 600 * ms, 0, 100, true, "negative age, deadline reached"},
        {base, base + 150 * ms, 100, 1000, true, "either test fires"},
        {base, base + 50 * ms, 100, 1000, false, "neither fires"},
    };
    for (const auto& c : cases) EXPECT_EQ(exceeded(c.source, c.now, c.latency, c.deadline), c.expected) << c.what;

    eprosima::fastrtps::rtps::Time_t source(1, 0);
    EXPECT_FALSE(quon::tavo::ps::internal::ddsbase::isQosExceeded(source, 0, 0, &clockNotRead));
}

TEST_F(DdsBase, TopicIsSharedPerParticipantAndNameAndDeletedWithItsLastShare) {
    auto creator = std::make_unique<GpSvBase>(uri(), QosList{}, quon::tavo::Tavo::Properties{}, participant_);
    auto user = std::make_unique<GpSvBase>(uri(), QosList{}, quon::tavo::Tavo::Properties{}, participant_);
    auto first = creator->createTopic();
    auto second = user->createTopic();
    EXPECT_TRUE(first.second);
    EXPECT_FALSE(second.second);
    EXPECT_EQ(first.first, second.first);
    EXPECT_EQ(quon::tavo::ps::internal::ddsbase::topicShares(participant_.get(), "kesh/gp/sv"), 2u);

    // The creator going first leaves the topic to the other user.
    first.first.reset();
    creator.reset();
    EXPECT_NE(participant_->lookup_topicdescription("kesh/gp/sv"), nullptr);
    second.first.reset();
    EXPECT_EQ(participant_->lookup_topicdescription("kesh/gp/sv"), nullptr);
    EXPECT_EQ(quon::tavo::ps::internal::ddsbase::topicShares(participant_.get(), "kesh/gp/sv"), 0u);

    // A new topic of the name afterwards.
    EXPECT_TRUE(user->createTopic().second);
}

TEST_F(DdsBase, ConcurrentEntitiesGetOneTopic) {
    GpSvBase a(uri(), {}, {}, participant_);
    GpSvBase b(uri(), {}, {}, participant_);
    std::pair<std::shared_ptr<fdds::Topic>, bool> ra, rb;
    std::thread ta([&] { ra = a.createTopic(); });
    std::thread tb([&] { rb = b.createTopic(); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.first, rb.first);
    EXPECT_NE(ra.second, rb.second);
}

TEST_F(DdsBase, TopicOfAnotherTypeOrKindIsRefused) {
    GpSvBase sv(uri(), {}, {}, participant_);
    GpXYBase xy(uri(), {}, {}, participant_);
    auto topic = sv.createTopic();
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const std::string error = errorOf([&] { xy.createTopic(); });
    EXPECT_EQ(error, "Topic kesh/gp/sv carries type generated::dds_::keshif::GpSv, not generated::dds_::keshif::GpXY "
                     "Uri: " + uri().string());
    EXPECT_TRUE(log.contains(error));

    // A topic made outside the layer is checked the same way, and never
    // deleted by it.
    auto* foreign = participant_->create_topic("kesh/foreign", "generated::dds_::keshif::GpSv", fdds::TOPIC_QOS_DEFAULT);
    ASSERT_NE(foreign, nullptr);
    GpXYBase onForeign(uri("kesh/foreign"), {}, {}, participant_);
    EXPECT_THROW(onForeign.createTopic(), std::runtime_error);
    {
        GpSvBase reuse(uri("kesh/foreign"), {}, {}, participant_);
        auto shared = reuse.createTopic();
        EXPECT_EQ(shared.first.get(), foreign);
        EXPECT_FALSE(shared.second);
    }
    EXPECT_EQ(participant_->lookup_topicdescription("kesh/foreign"), foreign);

    auto* filtered = participant_->create_contentfilteredtopic("kesh/filtered", foreign, "", {});
    ASSERT_NE(filtered, nullptr);
    GpSvBase onFiltered(uri("kesh/filtered"), {}, {}, participant_);
    EXPECT_EQ(errorOf([&] { onFiltered.createTopic(); }),
              "Topic kesh/filtered is not a plain topic Uri: " + uri("kesh/filtered").string());
    participant_->delete_contentfilteredtopic(filtered);
    participant_->delete_topic(foreign);
}

TEST_F(DdsBase, RefusedTopicOfTheBuiltInPath) {
    GpSvBase base(uri(), {}, {}, participant_);
    // A type the participant no longer knows cannot have a topic.
    ASSERT_EQ(participant_->unregister_type("generated::dds_::keshif::GpSv"),
              eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    EXPECT_EQ(errorOf([&] { base.createTopic(); }), "Failed to create topic with Uri: " + uri().string());
    EXPECT_TRUE(log.contains("Failed to create topic with Uri: " + uri().string()));
}

TEST_F(DdsBase, PublishersAndSubscribersAreNewEachTime) {
    GpSvBase base(uri(), {}, {}, participant_);
    fdds::Publisher* p1 = base.createPublisher();
    fdds::Publisher* p2 = base.createPublisher();
    ASSERT_NE(p1, nullptr);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(participant_->delete_publisher(p1), eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
    EXPECT_EQ(participant_->delete_publisher(p2), eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);

    auto s1 = base.createSubscriber();
    auto s2 = base.createSubscriber();
    EXPECT_NE(s1, s2);
    auto copy = s1;
    s1.reset();
    EXPECT_TRUE(participant_->contains_entity(copy->get_instance_handle()));
    const auto handle = copy->get_instance_handle();
    copy.reset();
    EXPECT_FALSE(participant_->contains_entity(handle));

    // A subscriber that still holds a reader cannot be deleted: logged only.
    auto topic = base.createTopic();
    fdds::DataReader* reader = s2->create_datareader(topic.first.get(), fdds::DATAREADER_QOS_DEFAULT);
    ASSERT_NE(reader, nullptr);
    fdds::Subscriber* raw = s2.get();
    {
        kesh::testing::LogCapture log("korr.tavo.dds.internal");
        EXPECT_NO_THROW(s2.reset());
        EXPECT_TRUE(log.contains("Failed to delete subscriber code:4"));
    }
    raw->delete_datareader(reader);
    participant_->delete_subscriber(raw);
}

namespace {

class DdsBaseProfiles : public DdsBase {
protected:
    void SetUp() override {
        file_ = ::testing::TempDir() + "kesh-dds-base-" + std::to_string(getpid()) + ".xml";
        std::ofstream(file_) << R"(<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <topic profile_name="tavo.topic"><historyQos><kind>KEEP_LAST</kind><depth>7</depth></historyQos></topic>
  <publisher profile_name="tavo.publisher"><qos><partition><names><name>station</name></names></partition></qos></publisher>
  <subscriber profile_name="tavo.subscriber"><qos><partition><names><name>station</name></names></partition></qos></subscriber>
</profiles>
)";
        tavo_->getDomainParticipant(uri(), properties());
    }
    void TearDown() override { std::remove(file_.c_str()); }

    quon::tavo::Tavo::Properties properties(const std::string& profile = "") const {
        quon::tavo::Tavo::Properties p{{"dds.qos.profile.library", file_}};
        if (!profile.empty()) {
            p["dds.qos.profile.topic"] = profile;
            p["dds.qos.profile.publisher"] = profile;
            p["dds.qos.profile.subscriber"] = profile;
        }
        return p;
    }

    std::string file_;
};

}  // namespace

TEST_F(DdsBaseProfiles, ProfilesConfigureTopicPublisherAndSubscriber) {
    GpSvBase base(uri(), {}, properties(), participant_);
    auto topic = base.createTopic();
    EXPECT_EQ(topic.first->get_qos().history().depth, 7);
    fdds::Publisher* publisher = base.createPublisher();
    EXPECT_EQ(publisher->get_qos().partition().names(), std::vector<std::string>{"station"});
    participant_->delete_publisher(publisher);
    EXPECT_EQ(base.createSubscriber()->get_qos().partition().names(), std::vector<std::string>{"station"});

    // An empty library property means the built-in QoS.
    GpSvBase builtIn(uri("kesh/built-in"), {}, {{"dds.qos.profile.library", ""}}, participant_);
    EXPECT_NE(builtIn.createTopic().first->get_qos().history().depth, 7);
}

TEST_F(DdsBaseProfiles, UnknownProfilesMakeCreationsFail) {
    GpSvBase base(uri(), {}, properties("station.none"), participant_);
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const std::string texts[] = {
        errorOf([&] { base.createTopic(); }),
        errorOf([&] { base.createPublisher(); }),
        errorOf([&] { base.createSubscriber(); }),
    };
    const std::string expected[] = {
        "Failed to create topic with profile:station.none Uri: " + uri().string(),
        "Failed to create publisher with profile:station.none Uri: " + uri().string(),
        "Failed to create subscriber with profile:station.none Uri: " + uri().string(),
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(texts[i], expected[i]);
        EXPECT_TRUE(log.contains(expected[i]));
    }
}

TEST_F(DdsBase, RefusedPublisherAndSubscriberOfTheBuiltInPath) {
    // Fast DDS makes these with built-in QoS on any live participant, so the
    // refusal comes from stand-ins of its calls.
    namespace core = quon::tavo::ps::internal::ddsbase;
    auto logger = quon::tavo::logging::getLogger("korr.tavo.dds.internal");
    auto noPublisher = [](fdds::DomainParticipant&, const std::string*) -> fdds::Publisher* { return nullptr; };
    auto noSubscriber = [](fdds::DomainParticipant&, const std::string*) -> fdds::Subscriber* { return nullptr; };
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    EXPECT_EQ(errorOf([&] { core::createPublisher(participant_, {}, uri(), logger, noPublisher); }),
              "Failed to create publisher for Uri: " + uri().string());
    EXPECT_EQ(errorOf([&] { core::createSubscriber(participant_, {}, uri(), logger, noSubscriber); }),
              "Failed to create subscriber  Uri: " + uri().string());
    EXPECT_TRUE(log.contains("Failed to create publisher for Uri: " + uri().string()));
    EXPECT_TRUE(log.contains("Failed to create subscriber  Uri: " + uri().string()));
}

TEST_F(DdsBase, CloseOnAnotherThreadIsSeenByCheckState) {
    GpSvBase base(uri(), {}, {}, participant_);
    base.state = GpSvBase::INITIALIZED;
    std::atomic<bool> refused{false};
    std::thread checker([&] {
        while (!refused) {
            try {
                base.checkState();
            } catch (const quon::tavo::IllegalStateException&) {
                refused = true;
            }
        }
    });
    base.state = GpSvBase::CLOSED;
    checker.join();
    EXPECT_TRUE(refused);
}

TEST_F(DdsBase, SharesTakenAndDroppedOnManyThreadsNeverMeetADeletedTopic) {
    std::vector<std::unique_ptr<GpSvBase>> bases;
    for (int i = 0; i < 4; ++i) bases.push_back(std::make_unique<GpSvBase>(uri(), QosList{}, quon::tavo::Tavo::Properties{}, participant_));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (auto& base : bases) {
        threads.emplace_back([&failures, &base] {
            for (int round = 0; round < 50; ++round) {
                try {
                    auto share = base->createTopic();
                    if (!share.first || share.first->get_type_name() != "generated::dds_::keshif::GpSv") ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(quon::tavo::ps::internal::ddsbase::topicShares(participant_.get(), "kesh/gp/sv"), 0u);
    EXPECT_EQ(participant_->lookup_topicdescription("kesh/gp/sv"), nullptr);
}

namespace {

// The participant deletes the topic but answers an error, as it never does
// on its own for a topic that nothing uses.
eprosima::fastrtps::types::ReturnCode_t deleteButRefuse(fdds::DomainParticipant& participant, fdds::Topic* topic) {
    participant.delete_topic(topic);
    return eprosima::fastrtps::types::ReturnCode_t::RETCODE_ERROR;
}

class RefusingTopicDeletion {
public:
    RefusingTopicDeletion() : previous_(quon::tavo::ps::internal::ddsbase::exchangeTopicDeleter(&deleteButRefuse)) {}
    ~RefusingTopicDeletion() { quon::tavo::ps::internal::ddsbase::exchangeTopicDeleter(previous_); }

private:
    quon::tavo::ps::internal::ddsbase::TopicDeleter previous_;
};

}  // namespace

TEST_F(DdsBase, ARefusedTopicDeletionIsReportedByTheEntityThatReleasedTheTopicLast) {
    namespace ps = quon::tavo::ps;
    using Publisher = ps::DdsPublisherDelegator<keshif::GpSv, view::GpSv>;
    using Subscriber = ps::DdsSubscriberDelegator<keshif::GpSv, view::GpSv>;
    using Mrv = ps::MrvDdsSubscriber<keshif::GpSv, view::GpSv>;
    const quon::tavo::Tavo::Properties noWait = {{"dds.wait_for_ack.timeout_ms", "0"}};
    const std::map<std::string, std::function<std::shared_ptr<void>()>> make = {
        {"publisher", [&] { return std::shared_ptr<void>(Publisher::create(tavo_, uri(), {}, noWait)); }},
        {"subscriber", [&] { return std::shared_ptr<void>(Subscriber::create(tavo_, uri(), {}, noWait)); }},
        {"mrv", [&] { return std::shared_ptr<void>(Mrv::create(tavo_, uri(), {}, noWait)); }},
    };
    const std::string onUri = " Uri:" + uri().string();
    struct Case {
        std::vector<std::string> released;  // made in this order, released in this order
        std::string logger;
        std::string record;
    };
    const Case cases[] = {
        {{"publisher"}, "korr.tavo.dds.publisher", "Failed to delete topic for dds publisher code:1"},
        {{"subscriber"}, "korr.tavo.dds.subscriber", "Failed to delete topic for dds subscriber" + onUri + " code:1"},
        {{"mrv"}, "korr.tavo.dds.subscriber", "Failed to delete topic for Mrv dds subscriber." + onUri + " code:1"},
        // The topic's maker goes first: the last holder reports.
        {{"subscriber", "publisher"}, "korr.tavo.dds.publisher", "Failed to delete topic for dds publisher code:1"},
        {{"publisher", "mrv"}, "korr.tavo.dds.subscriber", "Failed to delete topic for Mrv dds subscriber." + onUri + " code:1"},
        {{"mrv", "subscriber"}, "korr.tavo.dds.subscriber", "Failed to delete topic for dds subscriber" + onUri + " code:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.released.back() + " released last of " + std::to_string(c.released.size()));
        std::map<std::string, std::unique_ptr<kesh::testing::LogCapture>> logs;
        for (const char* name : {"korr.tavo.dds.publisher", "korr.tavo.dds.subscriber", "korr.tavo.dds.internal"}) {
            logs[name] = std::make_unique<kesh::testing::LogCapture>(name, log4cplus::ERROR_LOG_LEVEL);
        }
        std::vector<std::shared_ptr<void>> entities;
        for (const std::string& kind : c.released) entities.push_back(make.at(kind)());
        {
            RefusingTopicDeletion refusing;
            for (auto& entity : entities) entity.reset();
        }
        EXPECT_EQ(participant_->lookup_topicdescription("kesh/gp/sv"), nullptr);
        for (const auto& log : logs) {
            const std::vector<std::string> expected =
                log.first == c.logger ? std::vector<std::string>{c.record} : std::vector<std::string>{};
            EXPECT_EQ(log.second->messages(), expected) << log.first;
        }
    }
}
