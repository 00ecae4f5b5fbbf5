// Instance publishers: refused for the interface's types, which have no key
// members; working with a keyed variant of GpXY that only these tests use.
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/LogCapture.hpp>

#include <gtest/gtest.h>
#include <kesh/testing/Expect.hpp>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace view = generated::ddsimpl::keshif;
namespace fdds = eprosima::fastdds::dds;
using quon::tavo::Uri;
using std::chrono::milliseconds;

namespace {

// GpXY keyed on its probe id.
class KeyedGpXYPubSubType : public generated::dds_::keshif::GpXYPubSubType {
public:
    KeyedGpXYPubSubType() {
        setName("kesh::test::KeyedGpXY");
        m_isGetKeyDefined = true;
    }

    void register_type_object_representation() override {}

    bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool) override {
        const auto id = static_cast<std::int32_t>(static_cast<generated::dds_::keshif::GpXY*>(data)->id());
        *handle = eprosima::fastrtps::rtps::InstanceHandle_t();
        handle->value[0] = 1;
        std::memcpy(&handle->value[1], &id, sizeof id);
        return true;
    }
};

struct KeyedGpXY : view::GpXY {
    using DdsPubSubType = KeyedGpXYPubSubType;
};

using KeyedDelegator = quon::tavo::ps::DdsPublisherDelegator<keshif::GpXY, KeyedGpXY>;
using GpSvDelegator = quon::tavo::ps::DdsPublisherDelegator<keshif::GpSv, view::GpSv>;

using kesh::testing::testDomain;

using kesh::testing::errorOf;

const quon::tavo::Tavo::Properties kNoWait = {{"dds.wait_for_ack.timeout_ms", "0"}};

class InstancePublishers : public ::testing::Test {
protected:
    Uri uri(const std::string& topic) const { return Uri("dds.ps://" + std::to_string(domain_) + "/" + topic); }

    template <typename D>
    std::unique_ptr<D> make(const std::string& topic) {
        return std::unique_ptr<D>(dynamic_cast<D*>(D::create(tavo_, uri(topic), {}, kNoWait)));
    }

    std::shared_ptr<keshif::GpXY> keyed(KeyedDelegator& delegator, keshif::GuideProbeId id, double x) {
        auto value = delegator.createDataEntity();
        value->setId(id);
        value->setX(x);
        value->setY(-x);
        return value;
    }

    const int domain_ = testDomain(40);
    std::shared_ptr<quon::tavo::DdsTavo> tavo_ = std::make_shared<quon::tavo::DdsTavo>();
};

}  // namespace

TEST_F(InstancePublishers, TypesWithoutKeyMembersRegisterNoInstance) {
    auto delegator = make<GpSvDelegator>("kesh/inst/gpsv");
    auto value = delegator->createDataEntity();
    kesh::testing::LogCapture log("korr.tavo.dds.publisher");
    EXPECT_EQ(errorOf([&] { delegator->createInstancePublisher(*value); }), "Key instance not created");
    EXPECT_THROW(delegator->createInstancePublisher(*value), quon::tavo::IllegalStateException);
    EXPECT_TRUE(log.contains("Key instance not created"));
    EXPECT_TRUE(delegator->publisher->instancePublishers.empty());
    EXPECT_FALSE(log.contains("Failed to delete"));
    delegator->publish(*value, milliseconds(0));
}

TEST_F(InstancePublishers, KeyedInstanceIsRegisteredPublishedAndClosedWithItsParent) {
    auto delegator = make<KeyedDelegator>("kesh/inst/keyed");
    auto participant = tavo_->getDomainParticipant(uri("kesh/inst/keyed"), {});
    fdds::Subscriber* subscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    fdds::DataReaderQos readerQos = fdds::DATAREADER_QOS_DEFAULT;
    readerQos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    readerQos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
    readerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    fdds::DataReader* reader = subscriber->create_datareader(delegator->publisher->topic.get(), readerQos);
    ASSERT_NE(reader, nullptr);

    auto instance = keyed(*delegator, keshif::GuideProbeId::B, 1.5);
    auto first = delegator->createInstancePublisher(*instance);
    auto second = delegator->createInstancePublisher(*instance);
    EXPECT_EQ(delegator->publisher->instancePublishers.size(), 2u);
    auto& firstImpl = dynamic_cast<quon::tavo::ps::InstanceDdsPublisher<keshif::GpXY, KeyedGpXY>&>(*first);
    EXPECT_NE(firstImpl.ddsPublisher, delegator->publisher->ddsPublisher);
    const fdds::DataWriterQos qos = firstImpl.writer->get_qos();
    EXPECT_EQ(qos.history().kind, fdds::KEEP_ALL_HISTORY_QOS);
    EXPECT_EQ(qos.history().depth, fdds::DataWriterQos().history().depth);
    EXPECT_EQ(qos.resource_limits().max_samples, 40000);
    EXPECT_EQ(first->getTavo(), tavo_);

    // The key entity carries the registered key (Fast DDS 2.9 hands back the
    // whole registered sample).
    auto key = first->createDataEntity();
    EXPECT_EQ(key->getId(), keshif::GuideProbeId::B);

    EXPECT_EQ(errorOf([&] { first->publish(*instance, milliseconds(-1)); }), "Negative timeout given to publish instance");
    kesh::testing::LogCapture log("korr.tavo.dds.publisher");
    EXPECT_EQ(errorOf([&] { first->publish(*keyed(*delegator, keshif::GuideProbeId::C, 2.0), milliseconds(0)); }),
              "Publish failed code:" + std::to_string(eprosima::fastrtps::types::ReturnCode_t::RETCODE_PRECONDITION_NOT_MET));
    EXPECT_TRUE(log.contains("errMsg:Publish failed code:"));
    first->publish(4.5, *instance, milliseconds(0));

    generated::dds_::keshif::GpXY sample;
    fdds::SampleInfo info;
    bool received = false;
    for (int i = 0; i < 500 && !received; ++i) {
        received = reader->take_next_sample(&sample, &info) == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK;
        if (!received) std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(sample.x(), 1.5);
    EXPECT_EQ(info.source_timestamp, eprosima::fastrtps::Time_t(4, 500000000));
    EXPECT_EQ(info.instance_handle, firstImpl.instanceHandle);
    // The reader uses the publisher's topic: gone before the publisher lets go of it.
    subscriber->delete_datareader(reader);
    participant->delete_subscriber(subscriber);

    delegator->close();
    EXPECT_EQ(errorOf([&] { first->publish(*instance, milliseconds(0)); }), "InstancePublisher already closed");
    EXPECT_THROW(second->createDataEntity(), quon::tavo::IllegalStateException);
    EXPECT_EQ(errorOf([&] { delegator->createInstancePublisher(*instance); }), "Entity closed Uri: " + uri("kesh/inst/keyed").string());
    first.reset();
    EXPECT_EQ(delegator->publisher->instancePublishers.size(), 1u);
    second.reset();
    EXPECT_TRUE(delegator->publisher->instancePublishers.empty());
}

TEST_F(InstancePublishers, InstancePublisherKeepsItsParentOpenAfterTheDelegatorGoes) {
    auto delegator = make<KeyedDelegator>("kesh/inst/parent");
    auto instance = keyed(*delegator, keshif::GuideProbeId::A, 3.0);
    auto publisher = delegator->createInstancePublisher(*instance);
    std::weak_ptr<quon::tavo::ps::DdsPublisher<keshif::GpXY, KeyedGpXY>> parent = delegator->publisher;
    delegator.reset();
    ASSERT_FALSE(parent.expired());
    EXPECT_NO_THROW(parent.lock()->checkState());
    publisher->publish(*instance, milliseconds(0));
    publisher.reset();
    EXPECT_TRUE(parent.expired());
}

TEST_F(InstancePublishers, NoInstancePublisherStaysOpenAfterItsParentClosed) {
    for (int round = 0; round < 3; ++round) {
        auto delegator = make<KeyedDelegator>("kesh/inst/race");
        auto instance = keyed(*delegator, keshif::GuideProbeId::C, 1.0);
        std::vector<std::unique_ptr<quon::tavo::ps::InstancePublisher<keshif::GpXY>>> created;
        std::atomic<bool> started{false};
        std::thread creator([&] {
            for (int i = 0; i < 20; ++i) {
                try {
                    created.push_back(delegator->createInstancePublisher(*instance));
                    created.back()->publish(*instance, milliseconds(0));
                } catch (const quon::tavo::IllegalStateException&) {
                }
                started = true;
            }
        });
        while (!started.load()) std::this_thread::yield();
        delegator->close();
        creator.join();
        for (auto& publisher : created) {
            EXPECT_EQ(errorOf([&] { publisher->createDataEntity(); }), "InstancePublisher already closed");
        }
    }
}

namespace {

// A reader of the publisher's own process: Fast DDS hands it each sample on
// the writing thread, inside the write, and it runs `onData` there. It goes
// after the publisher, and deletes the topic that the publisher could not
// delete while the reader used it.
class SameProcessReader : public fdds::DataReaderListener {
public:
    SameProcessReader(quon::tavo::DdsTavo& tavo, const Uri& uri, fdds::Topic* topic) : topic_(topic) {
        participant_ = tavo.getDomainParticipant(uri, {});
        subscriber_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
        qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        reader_ = subscriber_->create_datareader(topic, qos, this);
    }
    ~SameProcessReader() override {
        subscriber_->delete_datareader(reader_);
        participant_->delete_subscriber(subscriber_);
        participant_->delete_topic(topic_);
    }

    void on_data_available(fdds::DataReader* reader) override {
        generated::dds_::keshif::GpXY sample;
        fdds::SampleInfo info;
        while (reader->take_next_sample(&sample, &info) == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
            if (onData && !done.exchange(true)) {
                onThread = std::this_thread::get_id();
                onData();
            }
        }
    }

    std::function<void()> onData;
    std::atomic<bool> done{false};
    std::thread::id onThread;

private:
    fdds::Topic* topic_;
    std::shared_ptr<fdds::DomainParticipant> participant_;
    fdds::Subscriber* subscriber_ = nullptr;
    fdds::DataReader* reader_ = nullptr;
};

}  // namespace

// A listener that closes the publisher (or the instance publisher) whose
// write delivers its sample neither waits for that write nor deletes the
// writer under it: the publisher is closed at once, and the write releases
// the writer once it has returned.
TEST_F(InstancePublishers, ListenerOfThisProcessClosesThePublisherInsideItsWrite) {
    using Impl = quon::tavo::ps::InstanceDdsPublisher<keshif::GpXY, KeyedGpXY>;
    enum class Closes { Parent, ItsInstance, ParentUnderInstance };
    for (const Closes closes : {Closes::Parent, Closes::ItsInstance, Closes::ParentUnderInstance}) {
        SCOPED_TRACE(static_cast<int>(closes));
        const std::string topic = "kesh/inst/listener" + std::to_string(static_cast<int>(closes));
        std::unique_ptr<SameProcessReader> sameProcess;
        auto delegator = make<KeyedDelegator>(topic);
        sameProcess = std::make_unique<SameProcessReader>(*tavo_, uri(topic), delegator->publisher->topic.get());
        SameProcessReader& reader = *sameProcess;
        auto instance = keyed(*delegator, keshif::GuideProbeId::A, 1.0);
        auto instancePublisher = delegator->createInstancePublisher(*instance);
        auto& instanceImpl = dynamic_cast<Impl&>(*instancePublisher);
        reader.onData = [&] {
            if (closes == Closes::ItsInstance) {
                instancePublisher->close();
            } else {
                delegator->close();
            }
        };
        for (int i = 0; i < 500 && !reader.done; ++i) {
            if (closes == Closes::Parent) {
                delegator->publish(*instance, milliseconds(0));
            } else {
                instancePublisher->publish(*instance, milliseconds(0));
            }
            if (!reader.done) std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_TRUE(reader.done);
        EXPECT_EQ(reader.onThread, std::this_thread::get_id()) << "delivered on another thread: nothing was tried";
        EXPECT_EQ(errorOf([&] { instancePublisher->publish(*instance, milliseconds(0)); }),
                  "InstancePublisher already closed");
        EXPECT_EQ(instanceImpl.writer, nullptr);
        if (closes != Closes::ItsInstance) {
            EXPECT_EQ(errorOf([&] { delegator->publish(*instance, milliseconds(0)); }),
                      "Entity closed Uri: " + uri(topic).string());
            EXPECT_EQ(delegator->publisher->dataWriter, nullptr);
        } else {
            delegator->publish(*instance, milliseconds(0));
        }
    }
}
