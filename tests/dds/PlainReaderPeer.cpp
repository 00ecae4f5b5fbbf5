// A plain Fast DDS reader of keshif types in a process of its own, on a
// loopback participant of the DDS plug-in. Arguments: domain id, topic
// prefix, then type names. For each type it takes one sample from the topic
// <prefix><Type> (reliable, transient local, so samples written before it
// started arrive), checks it byte for byte against the sample that
// fillSample gives with the type's seed (its position among the arguments,
// from 1), and prints "<Type> ok <seconds> <nanoseconds>" with the sample's
// source time, or "<Type> <failure>". With KESH_PEER_HOLD set in its
// environment it keeps its readers afterwards, prints "held" and waits to be
// ended (stopped, it then acknowledges nothing more).
#include "KeshifDdsTypes.hpp"

#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/SerializedPayload.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

namespace fdds = eprosima::fastdds::dds;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;
using kesh::ddstest::TypeFacts;

namespace {

std::vector<unsigned char> encode(fdds::TopicDataType& support, void* sample) {
    eprosima::fastrtps::rtps::SerializedPayload_t payload(support.getSerializedSizeProvider(sample)());
    if (!support.serialize(sample, &payload)) return {};
    return std::vector<unsigned char>(payload.data, payload.data + payload.length);
}

std::string readOne(fdds::DomainParticipant& participant, fdds::Subscriber& subscriber, const TypeFacts& facts,
                    const std::string& topicName, int seed, bool keep) {
    fdds::TypeSupport type(facts.support(0).release());
    if (type.register_type(&participant) != ReturnCode_t::RETCODE_OK) return "type refused";
    fdds::Topic* topic = participant.create_topic(topicName, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    if (topic == nullptr) return "no topic";
    fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    fdds::DataReader* reader = subscriber.create_datareader(topic, qos);
    if (reader == nullptr) return "no reader";

    void* received = type.create_data();
    void* expected = type.create_data();
    kesh::ddstest::fillSample(*facts.table, expected, 7, seed);
    std::string result = "no sample";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    fdds::SampleInfo info;
    while (std::chrono::steady_clock::now() < until) {
        if (reader->take_next_sample(received, &info) == ReturnCode_t::RETCODE_OK && info.valid_data) {
            if (encode(*type.get(), received) != encode(*type.get(), expected)) {
                result = "differs";
            } else {
                result = "ok " + std::to_string(info.source_timestamp.seconds()) + " " +
                         std::to_string(info.source_timestamp.nanosec());
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    type.delete_data(received);
    type.delete_data(expected);
    if (keep) return result;
    subscriber.delete_datareader(reader);
    participant.delete_topic(topic);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string domain = argv[1];
    const std::string prefix = argv[2];
    auto tavo = std::make_shared<quon::tavo::DdsTavo>();
    auto participant = tavo->getDomainParticipant(quon::tavo::Uri("dds.ps://" + domain + "/peer"), {});
    fdds::Subscriber* subscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    const bool hold = std::getenv("KESH_PEER_HOLD") != nullptr;
    for (int i = 3; i < argc; ++i) {
        const std::string name = argv[i];
        std::string result = "unknown type";
        for (const TypeFacts& facts : kesh::ddstest::allTypes()) {
            if (facts.name == name) result = readOne(*participant, *subscriber, facts, prefix + name, i - 2, hold);
        }
        std::cout << name << " " << result << std::endl;
    }
    if (hold) {
        std::cout << "held" << std::endl;
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    participant->delete_subscriber(subscriber);
    return 0;
}
