#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <keshif/vyn/KeshifVynImpl.hpp>
#include <tavo/TavoException.hpp>
#include <vuqif/vyn/VuqExceptionImpl.hpp>

#include "WireTestSupport.hpp"

using google::protobuf::util::MessageDifferencer;
using testsupport::fillAll;

namespace {

std::string bytesOf(const std::initializer_list<unsigned char>& b) { return std::string(b.begin(), b.end()); }

template <class Impl>
std::string encode(const Impl& entity) {
    std::string out;
    EXPECT_TRUE(entity.toByteArray(out));
    return out;
}

template <class Impl>
class EveryEntity : public ::testing::Test {};

using Entities = ::testing::Types<
    keshif::vyn::ObpSvImpl, keshif::vyn::GpSvImpl, keshif::vyn::CwmSvImpl, keshif::vyn::CplcSvImpl, keshif::vyn::CsSvImpl,
    keshif::vyn::HmpsSvImpl, keshif::vyn::PacSvImpl, keshif::vyn::GpTargetTelImpl, keshif::vyn::GpTargetProbeImpl,
    keshif::vyn::GpTargetImpl, keshif::vyn::GpForwardCommandImpl, keshif::vyn::GpXYImpl, keshif::vyn::GpNamedPosImpl,
    keshif::vyn::GpRawImpl, keshif::vyn::HmpsYZImpl, keshif::vyn::GuideStarArgsImpl, keshif::vyn::TargetArgsImpl,
    keshif::vyn::XYImpl, keshif::vyn::GpHierarchyArgsImpl, keshif::vyn::RecordingAxesArgsImpl,
    vuqif::vyn::CommonSvParametersImpl, pomif::vyn::RecPropertiesImpl, pomif::vyn::RecStatusImpl>;
TYPED_TEST_SUITE(EveryEntity, Entities);

}  // namespace

TYPED_TEST(EveryEntity, CompleteEntityRoundTripsAndCopiesAreIndependent) {
    TypeParam a;
    fillAll(*a.getWireMessage());
    const std::string bytes = encode(a);

    TypeParam b;
    ASSERT_TRUE(b.fromByteArray(bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(*a.getWireMessage(), *b.getWireMessage()));

    // The ZeroMQ form is rebuilt to exactly the encoding, whatever it held.
    zmq::message_t frame(std::string(300, 'x'));
    ASSERT_TRUE(a.toByteArray(frame));
    EXPECT_EQ(frame.to_string(), bytes);

    auto cloned = a.clone();
    auto* clone = dynamic_cast<TypeParam*>(cloned.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(MessageDifferencer::Equals(*a.getWireMessage(), *clone->getWireMessage()));
    fillAll(*clone->getWireMessage(), 7);
    EXPECT_EQ(encode(a), bytes);

    // copy goes through the abstract accessors of the source.
    TypeParam c;
    c.copy(*clone);
    EXPECT_TRUE(MessageDifferencer::Equals(*c.getWireMessage(), *clone->getWireMessage()));
    fillAll(*c.getWireMessage(), 9);
    EXPECT_TRUE(MessageDifferencer::Equals(*c.getWireMessage(), *c.getWireMessage()));
    EXPECT_FALSE(MessageDifferencer::Equals(*c.getWireMessage(), *clone->getWireMessage()));

    EXPECT_FALSE(a.hasKey());
    EXPECT_FALSE(a.keyEquals(a));
    auto key = a.cloneKey();
    EXPECT_EQ(encode(*dynamic_cast<TypeParam*>(key.get())), encode(TypeParam()));
}

TYPED_TEST(EveryEntity, FreshEntityEncodesButOnlyItsCloneDecodes) {
    TypeParam fresh;
    TypeParam other;
    EXPECT_FALSE(other.fromByteArray(encode(fresh)));
    // clone and copy set every member, so their encodings are complete.
    auto cloned = fresh.clone();
    EXPECT_TRUE(other.fromByteArray(encode(*dynamic_cast<TypeParam*>(cloned.get()))));
    TypeParam copied;
    copied.copy(fresh);
    EXPECT_TRUE(other.fromByteArray(encode(copied)));
}

TYPED_TEST(EveryEntity, BadInputIsRefused) {
    TypeParam complete;
    fillAll(*complete.getWireMessage());
    const std::string bytes = encode(complete);
    TypeParam target;
    EXPECT_FALSE(target.fromByteArray(std::string()));
    EXPECT_FALSE(target.fromByteArray(bytes.substr(0, bytes.size() - 1)));
    EXPECT_FALSE(target.fromByteArray(bytesOf({0xff, 0xff, 0xff, 0xff})));
    EXPECT_FALSE(target.fromByteArray(std::string(64, '\x80')));
    // Sizes beyond what the decoder takes are refused before anything is read.
    EXPECT_FALSE(target.fromByteArray(bytes.data(), std::size_t(1) << 31));
    // The entity stays usable after refusals.
    EXPECT_TRUE(target.fromByteArray(bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(*complete.getWireMessage(), *target.getWireMessage()));
}

TEST(WireSchema, DescriptorCounts) {
    const auto* file = generated::vyn::keshif::GpSv::descriptor()->file();
    EXPECT_EQ(file->name(), "Keshif.proto");
    EXPECT_EQ(file->package(), "generated.vyn.keshif");
    ASSERT_EQ(file->message_type_count(), 118);
    EXPECT_EQ(file->enum_type_count(), 2);
    int fields = 0, oneofs = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
        fields += file->message_type(i)->field_count();
        oneofs += file->message_type(i)->oneof_decl_count();
    }
    EXPECT_EQ(fields, 295);
    EXPECT_EQ(oneofs, 16);
    const std::vector<std::string> firstCommands = {"ObpCmds_PropagateBeam_In", "ObpCmds_Call", "ObpCmds_Request",
                                                    "ObpCmds_PropagateBeam_Out", "ObpCmds_Return", "ObpCmds_Reply"};
    for (std::size_t i = 0; i < firstCommands.size(); ++i) {
        EXPECT_EQ(file->message_type(20 + int(i))->name(), firstCommands[i]);
    }
    EXPECT_EQ(file->enum_type(0)->name(), "GuideProbeId");
}

TEST(WireSchema, ByteExamples) {
    generated::vyn::keshif::GpSv sv;
    std::string out;
    ASSERT_TRUE(sv.SerializePartialToString(&out));
    EXPECT_EQ(out, "");
    sv.mutable_common();
    ASSERT_TRUE(sv.SerializePartialToString(&out));
    EXPECT_EQ(out, bytesOf({0x0a, 0x00}));

    generated::vyn::keshif::GpCmds_Call call;
    call.mutable_startcontrolling();
    ASSERT_TRUE(call.SerializePartialToString(&out));
    EXPECT_EQ(out, bytesOf({0x2a, 0x00}));

    // A reply without data decodes; a request without data does not.
    generated::vyn::keshif::GpCmds_Reply reply;
    fillAll(*reply.mutable_header());
    ASSERT_TRUE(reply.SerializePartialToString(&out));
    EXPECT_TRUE(generated::vyn::keshif::GpCmds_Reply().ParseFromString(out));
    generated::vyn::keshif::GpCmds_Request request;
    fillAll(*request.mutable_header());
    ASSERT_TRUE(request.SerializePartialToString(&out));
    generated::vyn::keshif::GpCmds_Request requestBack;
    EXPECT_FALSE(requestBack.ParsePartialFromString(out) && requestBack.IsInitialized());
    EXPECT_TRUE(generated::vyn::keshif::GpCmds_MoveGPTo_Out().ParseFromString(""));
}

TEST(Entities, FreshEncodings) {
    EXPECT_EQ(encode(keshif::vyn::GpSvImpl()), bytesOf({0x0a, 0x00}));
    EXPECT_EQ(encode(keshif::vyn::GpTargetImpl()), bytesOf({0x0a, 0x00, 0x12, 0x00}));
    EXPECT_EQ(encode(keshif::vyn::RecordingAxesArgsImpl()), bytesOf({0x12, 0x00}));
    EXPECT_TRUE(keshif::vyn::GpTargetImpl().getGp().empty());
}

TEST(Entities, NestedMembersAreLiveViews) {
    keshif::vyn::GpSvImpl sv;
    auto common = sv.getCommon();
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(sv.getCommon(), common);
    common->setDisplay_value("ok");
    EXPECT_NE(encode(sv).find("ok"), std::string::npos);

    // The setter copies and keeps nothing of its argument.
    auto given = std::make_shared<vuqif::vyn::CommonSvParametersImpl>(12.5, true, "given");
    sv.setCommon(given);
    given->setDisplay_value("changed later");
    EXPECT_EQ(sv.getCommon()->getDisplay_value(), "given");
    EXPECT_EQ(sv.getCommon(), common);

    // Decoding reuses the sub-message: a view taken before shows the new values.
    keshif::vyn::GpSvImpl other;
    fillAll(*other.getWireMessage());
    ASSERT_TRUE(sv.fromByteArray(encode(other)));
    EXPECT_EQ(common->getDisplay_value(), other.getCommon()->getDisplay_value());

    // After a failed decode without common, the setter makes it present again.
    EXPECT_FALSE(sv.fromByteArray(bytesOf({0x12, 0x01, 'x'})));
    EXPECT_FALSE(sv.getWireMessage()->has_common());
    sv.setCommon(given);
    EXPECT_EQ(encode(sv).substr(0, 1), bytesOf({0x0a}));

    keshif::vyn::GpTargetImpl target;
    EXPECT_EQ(target.getTel(), target.getTel());
    target.getTel()->setXins(1.5);
    EXPECT_EQ(target.getTel()->getXins(), 1.5);
    target.setTel(target.getTel());
    EXPECT_EQ(target.getTel()->getXins(), 1.5);

    keshif::vyn::RecordingAxesArgsImpl args;
    auto t = std::make_shared<quon::tavo::types::vyn::TimestampImpl>();
    t->setTimestamp(1.25);
    args.setStart_time(t);
    EXPECT_EQ(args.getStart_time()->getTimestamp(), 1.25);
    EXPECT_EQ(args.getStart_time(), args.getStart_time());

    EXPECT_THROW(sv.setCommon(nullptr), quon::tavo::DataEntityNullException);
    EXPECT_THROW(target.setGp({nullptr}), quon::tavo::DataEntityNullException);
}

namespace {
// A probe of another implementation: setGp copies it member by member.
class PlainProbe : public keshif::GpTargetProbe {
public:
    std::string getMode() const override { return mode; }
    void setMode(const std::string& v) override { mode = v; }
    double getRa_icrs() const override { return d[0]; }
    void setRa_icrs(double v) override { d[0] = v; }
    double getDec_icrs() const override { return d[1]; }
    void setDec_icrs(double v) override { d[1] = v; }
    bool getIs_valid_ra_dec() const override { return valid; }
    void setIs_valid_ra_dec(bool v) override { valid = v; }
    double getX() const override { return d[2]; }
    void setX(double v) override { d[2] = v; }
    double getY() const override { return d[3]; }
    void setY(double v) override { d[3] = v; }
    double getAz() const override { return d[4]; }
    void setAz(double v) override { d[4] = v; }
    double getSar() const override { return d[5]; }
    void setSar(double v) override { d[5] = v; }
    double getPom() const override { return d[6]; }
    void setPom(double v) override { d[6] = v; }
    double getTrom() const override { return d[7]; }
    void setTrom(double v) override { d[7] = v; }
    std::unique_ptr<keshif::GpTargetProbe> clone() const override { return std::make_unique<PlainProbe>(*this); }
    bool keyEquals(const keshif::GpTargetProbe&) const override { return false; }
    std::unique_ptr<keshif::GpTargetProbe> cloneKey() const override { return std::make_unique<PlainProbe>(); }
    bool hasKey() const override { return false; }
    std::string mode;
    bool valid = false;
    double d[8] = {};
};
}  // namespace

TEST(Entities, StructArrayTravelsByValueWithAnyCount) {
    for (std::size_t n : {0u, 1u, 3u, 4u}) {
        keshif::vyn::GpTargetImpl target;
        std::vector<std::shared_ptr<keshif::GpTargetProbe>> probes;
        for (std::size_t i = 0; i < n; ++i) {
            auto p = std::make_shared<keshif::vyn::GpTargetProbeImpl>();
            fillAll(*p->getWireMessage(), int(i) + 1);
            probes.push_back(p);
        }
        target.setGp(probes);
        auto got = target.getGp();
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i]->getX(), probes[i]->getX());
        generated::vyn::keshif::GpTarget decoded;
        ASSERT_TRUE(decoded.ParsePartialFromString(encode(target)));
        EXPECT_EQ(std::size_t(decoded.gp_size()), n);
    }

    keshif::vyn::GpTargetImpl target;
    target.setGp({std::make_shared<keshif::vyn::GpTargetProbeImpl>()});
    auto copies = target.getGp();
    copies[0]->setMode("changed");
    EXPECT_EQ(target.getGp()[0]->getMode(), "");
    target.setGp(copies);
    EXPECT_EQ(target.getGp()[0]->getMode(), "changed");

    // A fresh vyn probe is stored without fields, so the target cannot be
    // decoded; a fresh probe of another implementation has all ten fields.
    keshif::vyn::GpTargetImpl complete;
    complete.copy(keshif::vyn::GpTargetImpl());
    complete.setGp({std::make_shared<keshif::vyn::GpTargetProbeImpl>()});
    keshif::vyn::GpTargetImpl receiver;
    EXPECT_FALSE(receiver.fromByteArray(encode(complete)));
    complete.setGp({std::make_shared<PlainProbe>()});
    EXPECT_TRUE(receiver.fromByteArray(encode(complete)));

    // copy onto itself keeps every value.
    keshif::vyn::GpTargetImpl self;
    fillAll(*self.getWireMessage());
    const std::string before = encode(self);
    self.copy(self);
    EXPECT_EQ(encode(self), before);
    auto cloned = self.clone();
    EXPECT_EQ(cloned->getGp().size(), 3u);
    cloned->getTel()->setXins(-1);
    EXPECT_EQ(encode(self), before);
}

TEST(Entities, CrossImplementationCopy) {
    PlainProbe plain;
    plain.mode = "sky";
    plain.valid = true;
    for (int i = 0; i < 8; ++i) plain.d[i] = i + 0.5;
    keshif::vyn::GpTargetProbeImpl probe;
    probe.copy(plain);
    EXPECT_EQ(probe.getMode(), "sky");
    EXPECT_TRUE(probe.getIs_valid_ra_dec());
    EXPECT_EQ(probe.getTrom(), 7.5);
    EXPECT_TRUE(probe.getWireMessage()->IsInitialized());
    // And back, through the abstract assignment.
    PlainProbe back;
    static_cast<keshif::GpTargetProbe&>(back) = probe;
    EXPECT_EQ(back.d[5], 5.5);
}

TEST(Entities, EnumerationsAcceptOnlyDefinedValues) {
    keshif::vyn::GpXYImpl xy;
    xy.setId(keshif::GuideProbeId::B);
    EXPECT_THROW(xy.setId(static_cast<keshif::GuideProbeId>(3)), std::invalid_argument);
    EXPECT_THROW(xy.setId(static_cast<keshif::GuideProbeId>(-1)), std::invalid_argument);
    EXPECT_EQ(xy.getId(), keshif::GuideProbeId::B);

    keshif::vyn::GpForwardCommandImpl forward;
    forward.setCommand_id(keshif::GpForwardedCommandId::OpticsBoxC_DisablePupilYDrive);
    EXPECT_THROW(forward.setCommand_id(static_cast<keshif::GpForwardedCommandId>(38)), std::invalid_argument);
    EXPECT_EQ(forward.getCommand_id(), keshif::GpForwardedCommandId::OpticsBoxC_DisablePupilYDrive);

    // An undefined number on the wire makes the message undecodable: id = 3.
    keshif::vyn::GpXYImpl received;
    EXPECT_FALSE(received.fromByteArray(bytesOf({0x08, 0x03, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0x19, 0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(received.fromByteArray(bytesOf({0x08, 0x02, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0x19, 0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(received.getId(), keshif::GuideProbeId::C);
}

TEST(Entities, SmallIntegersTravelWidenedAndReadAsLowBits) {
    keshif::vyn::GpHierarchyArgsImpl args;
    args.setA(-1);
    EXPECT_EQ(encode(args), bytesOf({0x08, 0x01}));
    for (int8_t v : {int8_t(-128), int8_t(127), int8_t(0)}) {
        args.setB(v);
        EXPECT_EQ(args.getB(), v);
    }
    keshif::vyn::GpHierarchyArgsImpl received;
    ASSERT_TRUE(received.fromByteArray(bytesOf({0x08, 0x90, 0x03, 0x10, 0x00, 0x18, 0x00})));  // a = 200
    EXPECT_EQ(received.getA(), -56);
    auto cloned = received.clone();
    EXPECT_EQ(dynamic_cast<keshif::vyn::GpHierarchyArgsImpl&>(*cloned).getWireMessage()->a(), -56);
    received.getWireMessage()->set_a(300);
    EXPECT_EQ(received.getA(), 44);
    received.getWireMessage()->set_a(-129);
    EXPECT_EQ(received.getA(), 127);
}

TEST(IncludedEntities, RecordingTypes) {
    pomif::vyn::RecStatusImpl status;
    EXPECT_EQ(status.getStatus(), pomif::RecStatusNames::Active);
    EXPECT_TRUE(status.getDpFiles().empty());
    EXPECT_EQ(status.getSizeRecorded(), 0);
    status.setStatus(pomif::RecStatusNames::Completed);
    EXPECT_THROW(status.setStatus(static_cast<pomif::RecStatusNames>(6)), std::invalid_argument);
    EXPECT_EQ(status.getStatus(), pomif::RecStatusNames::Completed);
    status.setDpFiles({"a", "b"});
    auto files = status.getDpFiles();
    files.push_back("c");
    EXPECT_EQ(status.getDpFiles().size(), 2u);

    pomif::vyn::RecPropertiesImpl properties;
    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i) forty.push_back("publisher" + std::to_string(i));
    properties.setPublishers(forty);
    EXPECT_EQ(properties.getPublishers(), forty);
    properties.setPublishers({"x", "y"});
    EXPECT_EQ(properties.getPublishers(), (std::vector<std::string>{"x", "y"}));
}

TEST(IncludedEntities, TimestampCloneOfAViewIsIndependent) {
    std::unique_ptr<quon::tavo::types::Timestamp> cloned;
    {
        keshif::vyn::RecordingAxesArgsImpl parent;
        parent.getStart_time()->setTimestamp(3.5);
        cloned = parent.getStart_time()->clone();
        cloned->setTimestamp(4.5);
        EXPECT_EQ(parent.getStart_time()->getTimestamp(), 3.5);
    }
    EXPECT_EQ(cloned->getTimestamp(), 4.5);
    EXPECT_FALSE(cloned->hasKey());
}

TEST(IncludedEntities, VuqExceptionKeepsItsDescriptionAcrossCopiesAndThrows) {
    vuqif::VuqException raised("drive fault");
    vuqif::vyn::VuqExceptionImpl impl(raised);
    EXPECT_EQ(impl.getDesc(), "drive fault");
    EXPECT_STREQ(impl.what(), "::vuqif::VuqException");
    try {
        quon::tavo::throw_exception(impl);
    } catch (const vuqif::vyn::VuqExceptionImpl& e) {
        EXPECT_EQ(e.getDesc(), "drive fault");
        EXPECT_EQ(e.getWireMessage(), impl.getWireMessage());
    }
    vuqif::vyn::VuqExceptionImpl fromWire{generated::vyn::vuqif::VuqException()};
    EXPECT_EQ(fromWire.getDesc(), "");
    vuqif::vyn::VuqExceptionImpl again(static_cast<const vuqif::VuqException&>(impl));
    EXPECT_EQ(again.getDesc(), "drive fault");
}
