// A plain Fast DDS writer that sends payloads exactly as it is given them, in
// a process of its own on a loopback participant of the DDS plug-in: a peer
// whose payloads our type supports may refuse. Arguments: domain id, topic,
// registered type name. Its type support writes the bytes of a sample as the
// whole serialized payload, encapsulation header included, and announces
// nothing but the type name, as ours do. It prints "ready" once its writer
// (reliable, keep-all) exists, then reads one command per line until its
// standard input closes:
//   matched <n>   waits up to 30 s until the writer has matched n readers,
//                 then prints "matched" (or "unmatched")
//   <hex bytes>   writes one payload of these bytes, then prints "sent"
//                 (or "refused")
#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/SerializedPayload.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::SerializedPayload_t;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

namespace {

struct RawPayload {
    std::vector<std::uint8_t> bytes;
};

class RawPayloadType : public fdds::TopicDataType {
public:
    explicit RawPayloadType(const std::string& typeName) {
        setName(typeName.c_str());
        m_typeSize = 4096;
        m_isGetKeyDefined = false;
        auto_fill_type_object(false);
        auto_fill_type_information(false);
    }

    bool serialize(void* data, SerializedPayload_t* payload) override {
        const std::vector<std::uint8_t>& bytes = static_cast<RawPayload*>(data)->bytes;
        if (bytes.size() > payload->max_size) return false;
        if (!bytes.empty()) std::memcpy(payload->data, bytes.data(), bytes.size());
        payload->length = static_cast<std::uint32_t>(bytes.size());
        payload->encapsulation = bytes.size() > 1 && (bytes[1] & 1) != 0 ? CDR_LE : CDR_BE;
        return true;
    }

    bool deserialize(SerializedPayload_t* payload, void* data) override {
        static_cast<RawPayload*>(data)->bytes.assign(payload->data, payload->data + payload->length);
        return true;
    }

    std::function<std::uint32_t()> getSerializedSizeProvider(void* data) override {
        return [data] { return static_cast<std::uint32_t>(static_cast<RawPayload*>(data)->bytes.size()); };
    }

    void* createData() override { return new RawPayload(); }
    void deleteData(void* data) override { delete static_cast<RawPayload*>(data); }
    bool getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) override { return false; }
};

bool fromHex(const std::string& text, std::vector<std::uint8_t>& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return true;
}

bool waitMatched(fdds::DataWriter& writer, int readers) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        fdds::PublicationMatchedStatus status;
        writer.get_publication_matched_status(status);
        if (status.current_count >= readers) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: dds_raw_writer_peer <domain> <topic> <type name>" << std::endl;
        return 2;
    }
    auto tavo = std::make_shared<quon::tavo::DdsTavo>();
    auto participant = tavo->getDomainParticipant(quon::tavo::Uri(std::string("dds.ps://") + argv[1] + "/peer"), {});
    fdds::TypeSupport type(new RawPayloadType(argv[3]));
    if (type.register_type(participant.get()) != ReturnCode_t::RETCODE_OK) return 1;
    fdds::Topic* topic = participant->create_topic(argv[2], type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::Publisher* publisher = participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    fdds::DataWriter* writer = topic && publisher ? publisher->create_datawriter(topic, qos) : nullptr;
    if (writer == nullptr) return 1;
    std::cout << "ready" << std::endl;

    std::string line;
    RawPayload sample;
    while (std::getline(std::cin, line)) {
        if (line.rfind("matched ", 0) == 0) {
            std::cout << (waitMatched(*writer, std::stoi(line.substr(8))) ? "matched" : "unmatched") << std::endl;
        } else if (fromHex(line, sample.bytes) && writer->write(&sample)) {
            std::cout << "sent" << std::endl;
        } else {
            std::cout << "refused" << std::endl;
        }
    }
    publisher->delete_datawriter(writer);
    participant->delete_publisher(publisher);
    participant->delete_topic(topic);
    return 0;
}
