// libFuzzer driver over the XCDR payload decoder. The first byte picks one of a
// few representative types; the rest is the payload. Whatever decodes must
// encode again to a payload of the computed size that decodes to the same bytes.

#include "TestTypes.hpp"

#include <tavo/dds/types/XcdrCodec.hpp>

#include <fastcdr/exceptions/Exception.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace quon::tavo::dds::types;

namespace {

// Decodes the input, encodes the sample, decodes that and encodes again, then compares the two
// encodings. The input itself is not compared.
template <typename Sample>
void roundTrip(const StructInfo& type, const std::uint8_t* data, std::size_t size) {
    Sample sample;
    DecodedHeader header{};
    try {
        header = deserializePayload(type, &sample, data, size);
    } catch (const eprosima::fastcdr::exception::Exception&) {
        // Refusing malformed input is a valid outcome, so the run simply ends here.
        return;
    }
    // Encodes again in the version the input arrived in, so both XCDR1 and XCDR2 inputs exercise
    // their own encoder.
    const std::int16_t representation = header.version == XcdrVersion::Xcdr1 ? 0 : 2;
    std::vector<std::uint8_t> first(calculateSerializedSize(type, &sample, representation));
    // The size calculation and the encoder must agree exactly; abort makes libFuzzer record the
    // input as a crash.
    if (serializePayload(type, &sample, representation, first.data(), first.size()) != first.size()) std::abort();
    Sample again;
    // Outside the try block on purpose: an exception on a payload the encoder itself produced
    // escapes and fails the run.
    deserializePayload(type, &again, first.data(), first.size());
    std::vector<std::uint8_t> second(first.size());
    serializePayload(type, &again, representation, second.data(), second.size());
    // Comparing bytes rather than fields also works for NaN values, which never equal themselves.
    if (first != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    ++data;
    --size;
    // The remainder maps every byte value to a type: 13 gives 1 and so GpXY, while 11 gives 5 and
    // falls to the default. Changing the divisor or the case order changes what existing corpus
    // inputs test.
    switch (selector % 6) {
        case 0: roundTrip<generated::dds_::keshif::GpTarget>(generated::dds_::keshif::kGpTargetType, data, size); break;
        case 1: roundTrip<generated::dds_::keshif::GpXY>(generated::dds_::keshif::kGpXYType, data, size); break;
        case 2:
            roundTrip<generated::dds_::keshif::RecordingAxesArgs>(generated::dds_::keshif::kRecordingAxesArgsType, data,
                                                                  size);
            break;
        case 3:
            roundTrip<generated::dds_::keshif::GpCmds_MoveGPTo_In>(generated::dds_::keshif::kGpCmds_MoveGPTo_InType,
                                                                   data, size);
            break;
        case 4:
            roundTrip<generated::dds_::keshxolif::HmpsMeasurements>(generated::dds_::keshxolif::kHmpsMeasurementsType,
                                                                    data, size);
            break;
        default:
            roundTrip<generated::dds_::keshif::CplcSv>(generated::dds_::keshif::kCplcSvType, data, size);
            break;
    }
    return 0;
}
