// Our XCDR1 payloads read member by member with Fast CDR 1.0 itself, so the
// plain encoding is checked by a decoder we did not write.

#include "TestTypes.hpp"

#include <tavo/dds/types/XcdrCodec.hpp>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <gtest/gtest.h>

#include <vector>

using namespace quon::tavo::dds::types;
using namespace generated::dds_::keshif;
using eprosima::fastcdr::Cdr;
using eprosima::fastcdr::FastBuffer;

namespace {

// Opens a payload for reading with Fast CDR. The vector is wrapped and not copied, so it must
// outlive the reader and must not be resized meanwhile.
struct FastCdrReader {
    explicit FastCdrReader(std::vector<std::uint8_t>& bytes)
        : buffer(reinterpret_cast<char*>(bytes.data()), bytes.size()), cdr(buffer, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR) {
        // Takes the endianness from the header and restarts alignment after it; otherwise each
        // double would be looked for four bytes off.
        cdr.read_encapsulation();
    }
    // Must be declared before cdr, which is built on a reference to it.
    FastBuffer buffer;
    Cdr cdr;
};

std::vector<std::uint8_t> xcdr1Payload(const StructInfo& type, const void* sample) {
    std::vector<std::uint8_t> bytes(4096);
    // Representation 0 selects XCDR1. Shrinking to the returned length lets the tests compare
    // size() with what Fast CDR consumed.
    bytes.resize(serializePayload(type, sample, 0, bytes.data(), bytes.size()));
    return bytes;
}

void readProbe(Cdr& cdr, GpTargetProbe& p) {
    bool valid = false;
    // Has to follow the order of kGpTargetProbeMembers, because the payload carries no names or
    // tags.
    cdr >> p.mode() >> p.ra_icrs() >> p.dec_icrs() >> valid >> p.x() >> p.y() >> p.az() >> p.sar() >> p.pom() >>
        p.trom();
    p.is_valid_ra_dec() = valid;
}

}  // namespace

TEST(FastCdrCrossCheck, GpTargetReadByFastCdr) {
    GpTarget s;
    s.common().timestamp() = 1.25;
    s.common().quality() = true;
    s.common().display_value() = "display";
    s.tel().ra_icrs() = 10;
    s.tel().yins() = 13;
    for (std::size_t i = 0; i < 3; ++i) {
        // Lengths 1, 4 and 7 make the string fields 6, 9 and 12 bytes long, so the double after
        // each needs different padding: 2, 7 and 4 bytes.
        s.gp()[i].mode() = std::string(i * 3 + 1, 'm');
        s.gp()[i].is_valid_ra_dec() = i != 1;
        s.gp()[i].ra_icrs() = 20.0 + static_cast<double>(i);
        s.gp()[i].trom() = 30.0 + static_cast<double>(i);
    }
    std::vector<std::uint8_t> bytes = xcdr1Payload(kGpTargetType, &s);
    FastCdrReader in(bytes);
    EXPECT_EQ(in.cdr.endianness(), Cdr::DEFAULT_ENDIAN);

    double timestamp = 0;
    bool quality = false;
    std::string display;
    // The nested struct is read as if its members stood in the outer one, since XCDR1 adds no
    // header for it.
    in.cdr >> timestamp >> quality >> display;
    EXPECT_EQ(timestamp, 1.25);
    EXPECT_TRUE(quality);
    EXPECT_EQ(display, "display");
    GpTargetTel tel;
    in.cdr >> tel.ra_icrs() >> tel.dec_icrs() >> tel.xins() >> tel.yins();
    EXPECT_EQ(tel.ra_icrs(), 10);
    EXPECT_EQ(tel.yins(), 13);
    for (std::size_t i = 0; i < 3; ++i) {
        GpTargetProbe p;
        readProbe(in.cdr, p);
        EXPECT_EQ(p.mode(), s.gp()[i].mode());
        EXPECT_EQ(p.is_valid_ra_dec(), s.gp()[i].is_valid_ra_dec());
        EXPECT_EQ(p.ra_icrs(), s.gp()[i].ra_icrs());
        EXPECT_EQ(p.trom(), s.gp()[i].trom());
    }
    // Equal only if nothing is left over, which catches extra bytes at the end that the value
    // checks would miss.
    EXPECT_EQ(in.cdr.getSerializedDataLength(), bytes.size());
}

TEST(FastCdrCrossCheck, GpXYAndHmpsMeasurementsReadByFastCdr) {
    GpXY xy;
    xy.id() = C;
    xy.x() = -1;
    xy.y() = 2;
    std::vector<std::uint8_t> bytes = xcdr1Payload(kGpXYType, &xy);
    FastCdrReader in(bytes);
    std::int32_t id = 0;
    double x = 0, y = 0;
    in.cdr >> id >> x >> y;
    // C is the third literal, so it travels as the 32-bit value 2.
    EXPECT_EQ(id, 2);
    EXPECT_EQ(x, -1);
    EXPECT_EQ(y, 2);

    generated::dds_::keshxolif::HmpsMeasurements m;
    m.HmpsY_Feedback_Torque_Actual() = 4.5;
    // Eight different bytes, so any wrong order shows. The 200 and -3 below do the same for
    // unsigned and signed reading.
    m.HmpsY_Feedback_EncHead_Actual() = 0x0102030405060708ull;
    m.HmpsY_Feedback_Enc_Status() = 200;
    m.HmpsY_Feedback_Axis_Status() = -3;
    m.HmpsY_Feedback_Error_Code() = 77;
    m.HmpsZ_Feedback_Simulation_Mode() = true;
    std::vector<std::uint8_t> hmps = xcdr1Payload(generated::dds_::keshxolif::kHmpsMeasurementsType, &m);
    FastCdrReader h(hmps);
    // The table lists the same 15 members for Y and then for Z. Each axis takes 63 bytes, so one
    // byte of padding precedes the second.
    for (int axis = 0; axis < 2; ++axis) {
        double doubles[5];
        std::uint64_t encHead = 0;
        std::uint8_t encStatus = 0, limit = 0;
        bool drive = false, brake = false, error = false, configured = false, simulation = false;
        std::int16_t status = 0;
        std::uint32_t code = 0;
        for (double& d : doubles) h.cdr >> d;
        h.cdr >> encHead >> encStatus >> drive >> status >> brake >> limit >> code >> error >> configured >> simulation;
        if (axis == 0) {
            // The fifth double is the torque, the only one of the five that was set.
            EXPECT_EQ(doubles[4], 4.5);
            EXPECT_EQ(encHead, 0x0102030405060708ull);
            EXPECT_EQ(encStatus, 200);
            EXPECT_EQ(status, -3);
            EXPECT_EQ(code, 77u);
        } else {
            EXPECT_TRUE(simulation);
        }
    }
    EXPECT_EQ(h.cdr.getSerializedDataLength(), hmps.size());
}
