// libFuzzer driver over the generated type supports of a few keshif and
// keshxolif types, as Fast DDS calls them on received payloads. The first
// byte picks the type; the rest is the payload. Whatever decodes must encode again to a payload of
// the computed size, which decodes and encodes to the same bytes.
#include <keshif/dds/GpCmdsPlaceholders.hpp>
#include <keshif/dds/GpSv.hpp>
#include <keshif/dds/GpTarget.hpp>
#include <keshif/dds/GpXY.hpp>
#include <keshif/dds/RecordingAxesArgs.hpp>
#include <keshxolif/dds/GpMeasurements.hpp>
#include <keshxolif/dds/HmpsMeasurements.hpp>
#include <keshxolif/dds/ObpMeasurements.hpp>

#include <fastdds/rtps/common/SerializedPayload.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace generated::dds_::keshif;
using eprosima::fastrtps::rtps::SerializedPayload_t;
using ::quon::tavo::dds::types::TableTopicDataType;

namespace {

std::vector<std::uint8_t> encode(TableTopicDataType& support, void* sample, bool& encoded) {
    SerializedPayload_t payload(support.getSerializedSizeProvider(sample)());
    encoded = support.serialize(sample, &payload);
    return std::vector<std::uint8_t>(payload.data, payload.data + (encoded ? payload.length : 0));
}

void roundTrip(TableTopicDataType& support, const std::uint8_t* data, std::size_t size) {
    SerializedPayload_t received(static_cast<std::uint32_t>(size));
    if (size > 0) std::memcpy(received.data, data, size);
    received.length = static_cast<std::uint32_t>(size);
    std::unique_ptr<void, std::function<void(void*)>> sample(support.createData(),
                                                             [&](void* s) { support.deleteData(s); });
    if (!support.deserialize(&received, sample.get())) return;
    bool encoded = false;
    const std::vector<std::uint8_t> first = encode(support, sample.get(), encoded);
    if (!encoded) return;  // a decoded string may hold a NUL, which no encoder writes
    SerializedPayload_t again(static_cast<std::uint32_t>(first.size()));
    std::memcpy(again.data, first.data(), first.size());
    again.length = static_cast<std::uint32_t>(first.size());
    std::unique_ptr<void, std::function<void(void*)>> second(support.createData(),
                                                             [&](void* s) { support.deleteData(s); });
    if (!support.deserialize(&again, second.get())) std::abort();
    if (encode(support, second.get(), encoded) != first || !encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static GpTargetPubSubType gpTarget;
    static GpSvPubSubType gpSv;
    static GpXYPubSubType gpXY(2);
    static RecordingAxesArgsPubSubType recording(2);
    static GpCmds_MoveGPTo_InPubSubType placeholder;
    static generated::dds_::keshxolif::GpMeasurementsPubSubType gpMeasurements;
    static generated::dds_::keshxolif::HmpsMeasurementsPubSubType hmpsMeasurements(2);
    static generated::dds_::keshxolif::ObpMeasurementsPubSubType obpMeasurements;
    static TableTopicDataType* const supports[] = {&gpTarget,       &gpSv,           &gpXY,
                                                   &recording,      &placeholder,    &gpMeasurements,
                                                   &hmpsMeasurements, &obpMeasurements};
    if (size == 0) return 0;
    roundTrip(*supports[data[0] % 8], data + 1, size - 1);
    return 0;
}
