// The type objects of the measurement types: structure, member ids, names
// and types, the string type that ObpMeasurements brings, the log entries of
// a registration that cannot be completed, and the registration functions on
// the process-wide registry.
#include "KeshxolifDdsTypes.hpp"

#include <tavo/dds/TypeIdentifierPair.hpp>
#include <tavo/dds/types/TypeObjectBuilder.hpp>

#include <fastdds/dds/log/Log.hpp>
#include <fastrtps/types/TypeObject.h>
#include <fastrtps/types/TypeObjectFactory.h>
#include <gtest/gtest.h>
#include <kesh/testing/FreshTypeObjectFactory.hpp>
#include <kesh/testing/FastDdsLogCapture.hpp>


using namespace kesh::ddsxoltest;
using namespace generated::dds_::keshxolif;
using ::quon::tavo::dds::TypeIdentifierPair;
using ::quon::tavo::dds::types::TypeObjectBuilder;
using eprosima::fastdds::dds::Log;
namespace ft = eprosima::fastrtps::types;

namespace {

const char* const kSource = "keshxolif/src/Keshxolif_DdsTypeObjectSupport";

using FreshFactory = kesh::testing::FreshTypeObjectFactory;

using Entry = kesh::testing::FastDdsLogEntry;

class KeshxolifTypeObjects : public ::testing::Test {
protected:
    void SetUp() override {
        builder_.onRegistered = [this](const std::string& name) { registered_.push_back(name); };
    }

    std::vector<Entry> logged() { return log_.entries(); }
    std::vector<std::string> messages() { return log_.messages(); }
    void clearLog() { log_.clear(); }

    const ft::CompleteStructType& structObject(const std::string& name) {
        const ft::TypeObject* object = factory_.get_type_object(name, true);
        if (object == nullptr) throw std::runtime_error("no type object " + name);
        return object->complete().struct_type();
    }
    const ft::TypeIdentifier& primitive(const std::string& name) {
        const ft::TypeIdentifier* id = factory_.get_type_identifier(name);
        if (id == nullptr) throw std::runtime_error("no identifier " + name);
        return *id;
    }
    const ft::TypeIdentifier& identifierOfKind(char kind) {
        switch (kind) {
            case 'b': return primitive(ft::TKNAME_BOOLEAN);
            case 'o': return primitive(ft::TKNAME_BYTE);
            case 'h': return primitive(ft::TKNAME_INT16);
            case 'u': return primitive(ft::TKNAME_UINT32);
            case 'L': return primitive(ft::TKNAME_UINT64);
            case 'd': return primitive(ft::TKNAME_FLOAT64);
            default: return primitive("anonymous_string_unbounded");
        }
    }

    kesh::testing::FastDdsLogCapture log_;
    FreshFactory factory_;
    TypeObjectBuilder builder_{factory_};
    std::vector<std::string> registered_;
};

}  // namespace

TEST_F(KeshxolifTypeObjects, EveryTypeObjectFollowsItsType) {
    for (const MeasurementFacts& type : measurementTypes()) {
        SCOPED_TRACE(type.name);
        ASSERT_NE(builder_.registerStruct(*type.table), nullptr);
        const ft::CompleteStructType& object = structObject("generated::dds_::keshxolif::" + type.name);
        EXPECT_TRUE(object.struct_flags().IS_APPENDABLE());
        EXPECT_FALSE(object.struct_flags().IS_FINAL());
        EXPECT_FALSE(object.struct_flags().IS_NESTED());
        EXPECT_FALSE(object.struct_flags().IS_AUTOID_HASH());
        EXPECT_EQ(object.header().base_type()._d(), ft::TK_NONE);
        EXPECT_EQ(object.header().detail().type_name(), "generated::dds_::keshxolif::" + type.name);
        EXPECT_TRUE(object.header().detail().ann_custom().empty());
        ASSERT_EQ(object.member_seq().size(), type.members.size());
        for (std::size_t i = 0; i < type.members.size(); ++i) {
            const ft::CompleteStructMember& member = object.member_seq()[i];
            EXPECT_EQ(member.common().member_id(), i);
            EXPECT_EQ(member.detail().name(), type.members[i]);
            EXPECT_EQ(member.common().member_type_id(), identifierOfKind(type.kinds[i])) << type.members[i];
            const ft::StructMemberFlag& flags = member.common().member_flags();
            EXPECT_FALSE(flags.IS_KEY() || flags.IS_OPTIONAL() || flags.IS_MUST_UNDERSTAND() || flags.IS_EXTERNAL());
            EXPECT_TRUE(member.detail().ann_custom().empty());
        }
    }
    EXPECT_TRUE(logged().empty());

    // The examples the interface names.
    const ft::CompleteStructType& gp = structObject("generated::dds_::keshxolif::GpMeasurements");
    ASSERT_EQ(gp.member_seq().size(), 72u);
    EXPECT_EQ(gp.member_seq()[0].detail().name(), "SensorArmA_Azimuth_Feedback_Pos_Actual");
    EXPECT_EQ(gp.member_seq()[9].detail().name(), "SensorArmA_Radial_Feedback_TrackingEnabled");
    EXPECT_EQ(gp.member_seq()[34].detail().name(), "SensorArmB_Radial_Feedback_Axis_State");
    EXPECT_EQ(gp.member_seq()[34].common().member_id(), 34u);
    EXPECT_EQ(gp.member_seq()[34].common().member_type_id(), primitive("int16_t"));
    EXPECT_EQ(gp.member_seq()[71].detail().name(), "OpticsBoxC_PickOffMirror_Feedback_Error_Status");
    EXPECT_EQ(gp.member_seq()[71].common().member_id(), 71u);
    EXPECT_EQ(gp.member_seq()[71].common().member_type_id(), primitive("bool"));
    const ft::CompleteStructType& hmps = structObject("generated::dds_::keshxolif::HmpsMeasurements");
    EXPECT_EQ(hmps.member_seq()[5].detail().name(), "HmpsY_Feedback_EncHead_Actual");
    EXPECT_EQ(hmps.member_seq()[5].common().member_type_id(), primitive("uint64_t"));
    EXPECT_EQ(hmps.member_seq()[11].detail().name(), "HmpsY_Feedback_Error_Code");
    EXPECT_EQ(hmps.member_seq()[11].common().member_type_id(), primitive("uint32_t"));
    // The interface's unsigned 8-bit members are octets.
    EXPECT_EQ(hmps.member_seq()[6].common().member_type_id(), primitive("octet"));
    const ft::CompleteStructType& cs = structObject("generated::dds_::keshxolif::CsMeasurements");
    EXPECT_EQ(cs.member_seq()[10].detail().name(), "CalibrationSourceSelection_Feedback_Error_Code");
    EXPECT_EQ(cs.member_seq()[10].common().member_type_id(), primitive("octet"));
}

TEST_F(KeshxolifTypeObjects, ObpRegistersTheUnboundedStringOnlyWhenMissing) {
    ASSERT_NE(builder_.registerStruct(kObpMeasurementsType), nullptr);
    EXPECT_EQ(registered_, (std::vector<std::string>{"anonymous_string_unbounded",
                                                     "generated::dds_::keshxolif::ObpMeasurements"}));
    const ft::TypeIdentifier& string = primitive("anonymous_string_unbounded");
    EXPECT_EQ(string._d(), ft::TI_STRING8_SMALL);
    EXPECT_EQ(string.string_sdefn().bound(), 0);

    FreshFactory other;
    TypeObjectBuilder builder(other);
    std::vector<std::string> registered;
    builder.onRegistered = [&registered](const std::string& name) { registered.push_back(name); };
    ASSERT_NE(builder.registerStruct(kGpMeasurementsType), nullptr);
    EXPECT_EQ(registered, std::vector<std::string>{"generated::dds_::keshxolif::GpMeasurements"});
    other.add_type_identifier("anonymous_string_unbounded", &string);
    registered.clear();
    ASSERT_NE(builder.registerStruct(kObpMeasurementsType), nullptr);
    EXPECT_EQ(registered, std::vector<std::string>{"generated::dds_::keshxolif::ObpMeasurements"});
    EXPECT_TRUE(logged().empty());
}

TEST_F(KeshxolifTypeObjects, RegistrationsThatCannotCompleteLogAndRegisterNothing) {
    struct Case {
        const char* forgotten;  // a primitive the registry lacks
        const char* seeded;     // or a name it holds for something else
        const StructInfo* type;
        std::vector<std::string> messages;
    };
    const std::string gp = "generated::dds_::keshxolif::GpMeasurements";
    const Case cases[] = {
        {"int16_t", nullptr, &kGpMeasurementsType,
         {"SensorArmA_Azimuth_Feedback_Axis_State Structure member TypeIdentifier unknown to TypeObjectRegistry."}},
        {"octet", nullptr, &kCsMeasurementsType,
         {"CalibrationSourceFilter_Feedback_Pos_Actual Structure member TypeIdentifier unknown to "
          "TypeObjectRegistry."}},
        {"uint64_t", nullptr, &kHmpsMeasurementsType,
         {"HmpsY_Feedback_EncHead_Actual Structure member TypeIdentifier unknown to TypeObjectRegistry."}},
        {"uint32_t", nullptr, &kHmpsMeasurementsType,
         {"HmpsY_Feedback_Error_Code Structure member TypeIdentifier unknown to TypeObjectRegistry."}},
        {"bool", nullptr, &kCplcMeasurementsType,
         {"CameraPlc_0_0_Feedback_Running Structure member TypeIdentifier unknown to TypeObjectRegistry."}},
        {nullptr, "anonymous_string_unbounded", &kObpMeasurementsType,
         {"anonymous_string_unbounded already registered in TypeObjectRegistry for a different type.",
          "Structure obp member TypeIdentifier inconsistent."}},
        {nullptr, "generated::dds_::keshxolif::GpMeasurements", &kGpMeasurementsType,
         {"generated::dds_::keshxolif::GpMeasurements already registered in TypeObjectRegistry for a different "
          "type."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type->typeName);
        clearLog();
        FreshFactory factory;
        TypeObjectBuilder builder(factory);
        if (c.forgotten != nullptr) factory.forget(c.forgotten);
        if (c.seeded != nullptr) factory.add_type_identifier(c.seeded, factory.get_type_identifier("double"));
        EXPECT_EQ(builder.registerStruct(*c.type), nullptr);
        EXPECT_EQ(factory.get_type_object(c.type->typeName, true), nullptr);
        EXPECT_EQ(factory.get_type_object(c.type->typeName, false), nullptr);
        const std::vector<Entry> entries = logged();
        std::vector<std::string> texts;
        for (const Entry& e : entries) {
            texts.push_back(e.message);
            EXPECT_EQ(e.category, "XTYPES_TYPE_REPRESENTATION");
            EXPECT_EQ(e.function, std::string("register_") +
                                      (std::string(c.type->typeName).substr(std::string("generated::dds_::keshxolif::").size())) +
                                      "_type_identifier");
            EXPECT_EQ(e.file, kSource);
            EXPECT_EQ(e.kind, Log::Kind::Error);
        }
        EXPECT_EQ(texts, c.messages);
    }
}

// The functions the type supports call, on the process-wide registry: the
// first call builds, every later one only looks up and fills the pair.
TEST_F(KeshxolifTypeObjects, RegistrationFunctionsFillPairsAndRepeatSilently) {
    registerKeshxolifTypes();
    ft::TypeObjectFactory& registry = *ft::TypeObjectFactory::get_instance();
    for (const MeasurementFacts& type : measurementTypes()) {
        SCOPED_TRACE(type.name);
        auto support = type.support(0);
        support->register_type_object_representation();
        const ft::TypeObject* object = registry.get_type_object(type.table->typeName, true);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->complete().struct_type().member_seq().size(), type.members.size());
        const ft::TypeIdentifier* complete = registry.get_type_identifier(type.table->typeName, true);
        ASSERT_NE(complete, nullptr);
        EXPECT_EQ(complete->_d(), ft::EK_COMPLETE);
    }
    GpMeasurementsPubSubType first;
    GpMeasurementsPubSubType second;
    first.register_type_object_representation();
    second.register_type_object_representation();
    bool found = false;
    EXPECT_EQ(first.type_identifiers().complete(found), *registry.get_type_identifier(kGpMeasurementsType.typeName, true));
    EXPECT_TRUE(found);
    EXPECT_EQ(first.type_identifiers(), second.type_identifiers());
    TypeIdentifierPair pair;
    register_HmpsMeasurements_type_identifier(pair);
    EXPECT_EQ(pair.type_identifier2()._d(), ft::EK_COMPLETE);
    EXPECT_EQ(pair.type_identifier1()._d(), ft::EK_MINIMAL);
    EXPECT_TRUE(logged().empty());
}
