#pragma once
// A keyed variant of GpXY, which only the tests use (the interface's types
// have no key members), and a reader of the publisher's own process.
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace kesh::ddstest {

namespace fdds = eprosima::fastdds::dds;
using quon::tavo::Uri;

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

struct KeyedGpXY : generated::ddsimpl::keshif::GpXY {
    using DdsPubSubType = KeyedGpXYPubSubType;
    using generated::ddsimpl::keshif::GpXY::GpXY;
    using generated::ddsimpl::keshif::GpXY::operator=;
};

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


}  // namespace kesh::ddstest
