// A reliable Fast DDS reader of XY in a process of its own, on a loopback
// participant of the DDS plug-in: it counts the samples of a burst. Arguments:
// the domain and the topic. It says "first" once a sample with x 0 (what the
// writer sends before its burst) has come, takes the burst's samples (x from
// 1 up) and, for each line "count" on its input, says "received <n>": how
// many different x values of the burst have come. It ends when its input
// closes.
#include <keshif/dds/XY.hpp>
#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace fdds = eprosima::fastdds::dds;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto tavo = std::make_shared<quon::tavo::DdsTavo>();
    auto participant = tavo->getDomainParticipant(quon::tavo::Uri(std::string("dds.ps://") + argv[1] + "/peer"), {});
    fdds::TypeSupport type(new generated::dds_::keshif::XYPubSubType());
    if (type.register_type(participant.get()) != ReturnCode_t::RETCODE_OK) return 1;
    fdds::Topic* topic = participant->create_topic(argv[2], type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::Subscriber* subscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    fdds::DataReader* reader = subscriber->create_datareader(topic, qos);
    if (topic == nullptr || subscriber == nullptr || reader == nullptr) return 1;

    std::mutex mutex;
    std::set<double> received;
    std::atomic<bool> ended{false};
    std::thread taker([&] {
        bool first = false;
        generated::dds_::keshif::XY sample;
        fdds::SampleInfo info;
        while (!ended) {
            if (reader->take_next_sample(&sample, &info) != ReturnCode_t::RETCODE_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (!info.valid_data) continue;
            if (sample.x() == 0.0) {
                if (!first) std::cout << "first" << std::endl;
                first = true;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            received.insert(sample.x());
        }
    });
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "count") continue;
        std::lock_guard<std::mutex> lock(mutex);
        std::cout << "received " << received.size() << std::endl;
    }
    ended = true;
    taker.join();
    subscriber->delete_datareader(reader);
    participant->delete_subscriber(subscriber);
    participant->delete_topic(topic);
    return 0;
}
