// Decodes what the entities encode with protoc, a decoder that shares no code
// with them, against the generated schema.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <keshif/vyn/KeshifVynImpl.hpp>
#include <keshxolif/vyn/KeshxolifVynImpl.hpp>

namespace {

// Writes the bytes to a temporary file, feeds that file to protoc through a shell as its standard
// input, and returns what protoc prints as text. protoc's error output is dropped, so a decoder
// that cannot start or rejects its input before printing shows up as an empty text, which the
// callers' comparisons then fail on.
std::string protocDecode(const std::string& type, const std::string& bytes, const std::string& schema = "Keshif.proto") {
    // A writable array, because mkstemp replaces the six X's in place; from then on it holds the
    // name of the real file.
    char path[] = "/tmp/kesh-decode-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    {
        // The stream's own block closes it, and so flushes it, before protoc reads the file.
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    close(fd);
    std::string command = std::string(PROTOC_EXECUTABLE) + " --decode=" + type;
    std::stringstream paths(KESH_PROTO_PATHS);
    // The list is split at colons and empty pieces are skipped: "a::b" gives --proto_path=a and
    // --proto_path=b.
    for (std::string p; std::getline(paths, p, ':');) {
        if (!p.empty()) command += " --proto_path=" + p;
    }
    command += " " + schema + " < " + std::string(path) + " 2>/dev/null";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    std::remove(path);
    return text;
}

}  // namespace

TEST(IndependentDecoder, SeesWhatTheEntitiesSet) {
    keshif::vyn::GpTargetImpl target;
    target.getCommon()->setDisplay_value("station");
    target.getCommon()->setQuality(true);
    // A quarter is exact in binary, so the double prints back digit for digit.
    target.getCommon()->setTimestamp(1700000000.25);
    target.getTel()->setXins(1.5);
    std::vector<std::shared_ptr<keshif::GpTargetProbe>> probes;
    for (const char* mode : {"p0", "p1", "p2"}) {
        auto probe = std::make_shared<keshif::vyn::GpTargetProbeImpl>();
        probe->copy(keshif::vyn::GpTargetProbeImpl());
        probe->setMode(mode);
        probe->setTrom(-2.5);
        probes.push_back(probe);
    }
    target.setGp(probes);
    std::string bytes;
    ASSERT_TRUE(target.toByteArray(bytes));
    const std::string text = protocDecode("generated.vyn.keshif.GpTarget", bytes);
    for (const char* expected : {"display_value: \"station\"", "quality: true", "timestamp: 1700000000.25", "xins: 1.5",
                                 "mode: \"p0\"", "mode: \"p1\"", "mode: \"p2\"", "trom: -2.5"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in:\n" << text;
    }

    keshif::vyn::GpHierarchyArgsImpl hierarchy;
    hierarchy.setA(-5);
    // 127 and -128 are the ends of the signed 8-bit range.
    hierarchy.setB(127);
    hierarchy.setC(-128);
    ASSERT_TRUE(hierarchy.toByteArray(bytes));
    // The whole text is compared, so a field left in the reused buffer from the target above would
    // fail it too.
    EXPECT_EQ(protocDecode("generated.vyn.keshif.GpHierarchyArgs", bytes), "a: -5\nb: 127\nc: -128\n");

    keshif::vyn::GpXYImpl xy;
    xy.setId(keshif::GuideProbeId::C);
    xy.setX(0.5);
    xy.setY(-0.5);
    ASSERT_TRUE(xy.toByteArray(bytes));
    // The enum travels as a number; protoc prints C by looking that number up in the schema.
    EXPECT_EQ(protocDecode("generated.vyn.keshif.GpXY", bytes), "id: C\nx: 0.5\ny: -0.5\n");
}

TEST(IndependentDecoder, ReadsEveryWireTypeOfTheMeasurements) {
    keshxolif::vyn::HmpsMeasurementsImpl hmps;
    hmps.copy(keshxolif::vyn::HmpsMeasurementsImpl());
    hmps.setHmpsY_Feedback_Pos_Actual(-2.5);
    // The largest unsigned 64-bit value; read as signed it would print as -1.
    hmps.setHmpsY_Feedback_EncHead_Actual(18446744073709551615ull);
    // Above 127, so a signed byte would turn it into -56.
    hmps.setHmpsY_Feedback_Enc_Status(200);
    hmps.setHmpsY_Feedback_Axis_Status(-300);
    // Above the signed 32-bit maximum; read as signed it would be -294967296.
    hmps.setHmpsY_Feedback_Error_Code(4000000000u);
    hmps.setHmpsZ_Feedback_Simulation_Mode(true);
    std::string bytes;
    ASSERT_TRUE(hmps.toByteArray(bytes));
    const std::string text = protocDecode("generated.vyn.keshxolif.HmpsMeasurements", bytes, "Keshxolif.proto");
    EXPECT_NE(text.find("HmpsY_Feedback_Pos_Actual: -2.5"), std::string::npos) << text;
    EXPECT_NE(text.find("HmpsY_Feedback_EncHead_Actual: 18446744073709551615"), std::string::npos) << text;
    EXPECT_NE(text.find("HmpsY_Feedback_Enc_Status: 200"), std::string::npos) << text;
    EXPECT_NE(text.find("HmpsY_Feedback_Axis_Status: -300"), std::string::npos) << text;
    EXPECT_NE(text.find("HmpsY_Feedback_Error_Code: 4000000000"), std::string::npos) << text;
    EXPECT_NE(text.find("HmpsZ_Feedback_Simulation_Mode: true"), std::string::npos) << text;
}
