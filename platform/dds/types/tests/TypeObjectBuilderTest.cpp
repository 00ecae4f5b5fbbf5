/*
 * Registers the sample descriptor tables with a Fast DDS type object factory and checks the type
 * objects, the order of registration and the errors logged on failure. Most tests use the
 * fixture's own factory, so a name can be seeded or forgotten beforehand without touching the
 * process-wide registry; the last two go through the free functions and that registry. The
 * expected flow is depth first: a struct looks up its own name, then resolves its members in
 * order, registering strings, enumerations, arrays and nested structs on the way, and is itself
 * registered last. The first member that fails ends the attempt.
 */
#include "TestTypes.hpp"

#include <tavo/dds/types/TypeObjectBuilder.hpp>

#include <fastdds/dds/log/Log.hpp>
#include <fastrtps/types/DynamicType.h>
#include <fastrtps/types/TypeIdentifier.h>
#include <fastrtps/types/TypeObject.h>
#include <fastrtps/types/TypeObjectFactory.h>
#include <gtest/gtest.h>
#include <kesh/testing/FreshTypeObjectFactory.hpp>
#include <kesh/testing/FastDdsLogCapture.hpp>

#include <memory>
#include <string>
#include <vector>

using namespace quon::tavo::dds::types;
using namespace generated::dds_::keshif;
namespace ft = eprosima::fastrtps::types;
using eprosima::fastdds::dds::Log;

namespace {

// Log entries for the keshif types are expected to carry this source name rather than the path of
// the builder's own source.
const char* const kKeshifSource = "keshif/src/Keshif_DdsTypeObjectSupport";

using FreshFactory = kesh::testing::FreshTypeObjectFactory;

using LoggedEntry = kesh::testing::FastDdsLogEntry;

// Brings together a factory, a builder bound to it, the list of names the builder reports and a
// log capture. GoogleTest constructs a new fixture for each test, so registrations in factory_ and
// names in registered_ do not carry over from one test to the next.
class TypeObjectBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback records names in the order of registration. A name that was merely found is
        // not reported, which is how the tests tell a look-up from a build.
        builder_.onRegistered = [this](const std::string& name) { registered_.push_back(name); };
    }

    std::vector<LoggedEntry> logged() { return log_.entries(); }
    std::vector<std::string> loggedMessages() { return log_.messages(); }

    // Fetches the complete form (the `true` argument) of a struct that must already be registered.
    // The result refers into the factory's object instead of copying it.
    const ft::CompleteStructType& structObject(const std::string& name) {
        const ft::TypeObject* object = factory_.get_type_object(name, true);
        // A non-fatal check is used because GoogleTest's ASSERT macros return without a value and
        // so cannot stand in a function that returns a reference.
        EXPECT_NE(object, nullptr) << name;
        return object->complete().struct_type();
    }

    FreshFactory factory_;
    // The builder is constructed from factory_, so factory_ has to stay declared above it: members
    // are initialised in declaration order.
    TypeObjectBuilder builder_{factory_};
    std::vector<std::string> registered_;
    kesh::testing::FastDdsLogCapture log_;
};

}  // namespace

TEST_F(TypeObjectBuilderTest, StructMembersIdsTypesAndFlags) {
    const ft::TypeIdentifier* id = builder_.registerStruct(kGpXYType);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->_d(), ft::EK_COMPLETE);
    // GuideProbeId comes first because the struct's first member needs its identifier; double adds
    // no entry, as the factory knows it already.
    EXPECT_EQ(registered_, (std::vector<std::string>{"generated::dds_::keshif::GuideProbeId", "generated::dds_::keshif::GpXY"}));

    const ft::CompleteStructType& gpxy = structObject("generated::dds_::keshif::GpXY");
    EXPECT_TRUE(gpxy.struct_flags().IS_APPENDABLE());
    EXPECT_FALSE(gpxy.struct_flags().IS_FINAL());
    EXPECT_EQ(gpxy.header().detail().type_name(), "generated::dds_::keshif::GpXY");
    ASSERT_EQ(gpxy.member_seq().size(), 3u);
    const char* names[] = {"id", "x", "y"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const ft::CompleteStructMember& member = gpxy.member_seq()[i];
        // Member ids are the positions 0, 1, 2. Moving a member in the table therefore changes its
        // id as well.
        EXPECT_EQ(member.common().member_id(), i);
        EXPECT_EQ(member.detail().name(), names[i]);
        EXPECT_FALSE(member.common().member_flags().IS_KEY());
        EXPECT_FALSE(member.common().member_flags().IS_OPTIONAL());
        EXPECT_FALSE(member.common().member_flags().IS_MUST_UNDERSTAND());
    }
    // The enumeration is referred to by its complete identifier, while double has a single
    // identifier that is looked up without asking for the complete form.
    EXPECT_EQ(gpxy.member_seq()[0].common().member_type_id(),
              *factory_.get_type_identifier("generated::dds_::keshif::GuideProbeId", true));
    EXPECT_EQ(gpxy.member_seq()[1].common().member_type_id(), *factory_.get_type_identifier("double"));

    const ft::TypeObject* guide = factory_.get_type_object("generated::dds_::keshif::GuideProbeId", true);
    ASSERT_NE(guide, nullptr);
    const ft::CompleteEnumeratedType& literals = guide->complete().enumerated_type();
    // 32 bits matches the int32 underlying type of GuideProbeId.
    EXPECT_EQ(literals.header().common().bit_bound(), 32);
    ASSERT_EQ(literals.literal_seq().size(), 3u);
    EXPECT_EQ(literals.literal_seq()[2].detail().name(), "C");
    EXPECT_EQ(literals.literal_seq()[2].common().value(), 2);
    // No literal is flagged as the default, not even A, although it is the value a new sample
    // starts with.
    for (const auto& literal : literals.literal_seq()) EXPECT_FALSE(literal.common().flags().IS_DEFAULT());
    EXPECT_TRUE(logged().empty());
}

TEST_F(TypeObjectBuilderTest, SecondRegistrationBuildsAndLogsNothing) {
    const ft::TypeIdentifier* first = builder_.registerStruct(kGpNamedPosType);
    ASSERT_NE(first, nullptr);
    // The identifier is copied by value so that the comparison below does not depend on where the
    // factory keeps it or on whether both calls return the same pointer.
    const ft::TypeIdentifier copy = *first;
    // Clearing the list leaves just what the following calls register: nothing for the repeated
    // struct.
    registered_.clear();
    const ft::TypeIdentifier* second = builder_.registerStruct(kGpNamedPosType);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, copy);
    // GpXY shares the enumeration: found, not registered again.
    ASSERT_NE(builder_.registerStruct(kGpXYType), nullptr);
    EXPECT_EQ(registered_, (std::vector<std::string>{"generated::dds_::keshif::GpXY"}));
    EXPECT_TRUE(logged().empty());
}

TEST_F(TypeObjectBuilderTest, NestedTypesRegisterFirstInMemberOrder) {
    ASSERT_NE(builder_.registerStruct(kGpTargetType), nullptr);
    // The order follows from the members. CommonSvParameters needs the string type, so that
    // precedes it; GpTargetTel holds doubles alone; the array needs its element GpTargetProbe
    // first, whose own string is found by then; GpTarget closes the list. In the array's name each
    // "::" of the element name becomes one underscore and the bound 3 is appended, hence the
    // double underscore after "dds".
    EXPECT_EQ(registered_, (std::vector<std::string>{
                               "anonymous_string_unbounded",
                               "generated::dds_::vuqif::CommonSvParameters",
                               "generated::dds_::keshif::GpTargetTel",
                               "generated::dds_::keshif::GpTargetProbe",
                               "anonymous_array_generated_dds__keshif_GpTargetProbe_3",
                               "generated::dds_::keshif::GpTarget",
                           }));
    const ft::CompleteStructType& target = structObject("generated::dds_::keshif::GpTarget");
    ASSERT_EQ(target.member_seq().size(), 3u);
    const ft::TypeIdentifier& gp = target.member_seq()[2].common().member_type_id();
    // A bound of 3 fits in one octet, which selects the small array form with its short bound
    // sequence.
    ASSERT_EQ(gp._d(), ft::TI_PLAIN_ARRAY_SMALL);
    EXPECT_EQ(gp.array_sdefn().array_bound_seq(), (ft::SBoundSeq{3}));
    // The array takes over the complete equivalence kind because its element is a complete type,
    // not a primitive.
    EXPECT_EQ(gp.array_sdefn().header().equiv_kind(), ft::EK_COMPLETE);
    EXPECT_EQ(*gp.array_sdefn().element_identifier(),
              *factory_.get_type_identifier("generated::dds_::keshif::GpTargetProbe", true));
    EXPECT_EQ(target.member_seq()[0].common().member_type_id(),
              *factory_.get_type_identifier("generated::dds_::vuqif::CommonSvParameters", true));

    // A struct registered as a member is found by its own registration later.
    registered_.clear();
    // GpTargetTel is found and reports nothing. CplcSv is new, but its CommonSvParameters member
    // and the string below that are already there, so one name is recorded.
    EXPECT_NE(builder_.registerStruct(kGpTargetTelType), nullptr);
    EXPECT_NE(builder_.registerStruct(kCplcSvType), nullptr);
    EXPECT_EQ(registered_, (std::vector<std::string>{"generated::dds_::keshif::CplcSv"}));
    EXPECT_TRUE(logged().empty());
}

TEST_F(TypeObjectBuilderTest, RegisteredArrayIsTakenWithoutItsElement) {
    // Seeds the name of the array with a real array identifier whose element is double instead of
    // GpTargetProbe.
    ft::TypeIdentifier array;
    array._d(ft::TI_PLAIN_ARRAY_SMALL);
    // EK_BOTH is the kind for elements that look the same in minimal and complete form, as
    // primitives do.
    array.array_sdefn().header().equiv_kind(ft::EK_BOTH);
    array.array_sdefn().array_bound_seq().push_back(3);
    array.array_sdefn().element_identifier(factory_.get_type_identifier("double"));
    factory_.add_type_identifier("anonymous_array_generated_dds__keshif_GpTargetProbe_3", &array);
    // The look-up by name accepts an identifier of the array kind and does not go on to the
    // element. GpTarget is therefore registered while GpTargetProbe, which is reached through the
    // array alone, stays unknown.
    ASSERT_NE(builder_.registerStruct(kGpTargetType), nullptr);
    EXPECT_EQ(factory_.get_type_object("generated::dds_::keshif::GpTargetProbe", true), nullptr);
}

TEST_F(TypeObjectBuilderTest, PrimitiveAndWiderKindsUseTheFactoryNames) {
    ASSERT_NE(builder_.registerStruct(generated::dds_::keshxolif::kHmpsMeasurementsType), nullptr);
    const auto& hmps = structObject("generated::dds_::keshxolif::HmpsMeasurements");
    // Two axes of 15 members each, so index 15 + n is the HmpsZ counterpart of index n.
    ASSERT_EQ(hmps.member_seq().size(), 30u);
    auto typeOf = [&](std::size_t i) { return hmps.member_seq()[i].common().member_type_id(); };
    EXPECT_EQ(hmps.member_seq()[5].detail().name(), "HmpsY_Feedback_EncHead_Actual");
    // The indexes pick one member for each width: 5 is the encoder value, 6 an octet, 8 the int16,
    // 11 the uint32, and 29 the last bool of HmpsZ. Unsigned eight-bit members are looked up as
    // "octet".
    EXPECT_EQ(typeOf(5), *factory_.get_type_identifier("uint64_t"));
    EXPECT_EQ(typeOf(6), *factory_.get_type_identifier("octet"));
    EXPECT_EQ(typeOf(8), *factory_.get_type_identifier("int16_t"));
    EXPECT_EQ(typeOf(11), *factory_.get_type_identifier("uint32_t"));
    EXPECT_EQ(typeOf(29), *factory_.get_type_identifier("bool"));

    ASSERT_NE(builder_.registerStruct(kGpCmds_MoveGPTo_InType), nullptr);
    const auto& placeholder = structObject("generated::dds_::keshif::GpCmds_MoveGPTo_In");
    ASSERT_EQ(placeholder.member_seq().size(), 1u);
    EXPECT_EQ(placeholder.member_seq()[0].detail().name(), "dummy");
    EXPECT_EQ(placeholder.member_seq()[0].common().member_type_id(), *factory_.get_type_identifier("octet"));
    EXPECT_TRUE(logged().empty());
}

TEST_F(TypeObjectBuilderTest, MissingPrimitiveAbandonsTheStructAndKeepsEarlierMembers) {
    // Removing the primitive before the first registration makes the look-up for member x fail
    // after id has been resolved.
    factory_.forget("double");
    EXPECT_EQ(builder_.registerStruct(kGpXYType), nullptr);
    EXPECT_EQ(factory_.get_type_object("generated::dds_::keshif::GpXY", true), nullptr);
    // Registration is not rolled back: the enumeration resolved for id remains, and a later
    // attempt would find it.
    EXPECT_NE(factory_.get_type_object("generated::dds_::keshif::GuideProbeId", true), nullptr);
    const std::vector<LoggedEntry> entries = logged();
    // One entry shows that the attempt stops at x. Going on to y, also a double, would have logged
    // a second one.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "x Structure member TypeIdentifier unknown to TypeObjectRegistry.");
    EXPECT_EQ(entries[0].category, "XTYPES_TYPE_REPRESENTATION");
    // The function name is built from the unqualified type name, GpXY, not from the full scoped
    // one.
    EXPECT_EQ(entries[0].function, "register_GpXY_type_identifier");
    EXPECT_EQ(entries[0].file, kKeshifSource);
    EXPECT_EQ(entries[0].kind, Log::Kind::Error);
}

TEST_F(TypeObjectBuilderTest, AFailureDeepInTheChainLogsOncePerLevel) {
    factory_.forget("double");
    EXPECT_EQ(builder_.registerStruct(kGpTargetType), nullptr);
    const std::vector<LoggedEntry> entries = logged();
    // The level that misses the primitive reports the unknown member; the struct above it reports
    // its own member as inconsistent. GpTarget stops at common, so tel and gp, which hold doubles
    // too, add nothing.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "timestamp Structure member TypeIdentifier unknown to TypeObjectRegistry.");
    EXPECT_EQ(entries[0].function, "register_CommonSvParameters_type_identifier");
    EXPECT_EQ(entries[1].message, "Structure common member TypeIdentifier inconsistent.");
    EXPECT_EQ(entries[1].function, "register_GpTarget_type_identifier");
    // A later attempt starts again from the look-up.
    EXPECT_EQ(builder_.registerStruct(kGpTargetType), nullptr);
    // The failure is not remembered: the second attempt takes the same path and adds the same two
    // entries, 2 + 2 = 4.
    EXPECT_EQ(logged().size(), 4u);
}

TEST_F(TypeObjectBuilderTest, NamesHeldByADifferentTypeAreRefused) {
    // The identifier of double serves as the wrong type in each case, since it is neither a
    // struct, an enumeration, a string nor an array.
    const ft::TypeIdentifier* dbl = factory_.get_type_identifier("double");
    struct Case {
        const char* seeded;
        const StructInfo* type;
        std::vector<std::string> messages;
    };
    // Each case lists the messages from the inside out. A refused struct name at the top gives one
    // message; a refused member type gives a second one from the struct that holds it. When the
    // array's element is refused, the second message comes from the array step and GpTarget adds
    // none of its own.
    const Case cases[] = {
        {"generated::dds_::keshif::GpXY", &kGpXYType,
         {"generated::dds_::keshif::GpXY already registered in TypeObjectRegistry for a different type."}},
        {"generated::dds_::keshif::GuideProbeId", &kGpXYType,
         {"generated::dds_::keshif::GuideProbeId already registered in TypeObjectRegistry for a different type.",
          "Structure id member TypeIdentifier inconsistent."}},
        {"anonymous_string_unbounded", &kGpNamedPosType,
         {"anonymous_string_unbounded already registered in TypeObjectRegistry for a different type.",
          "Structure name member TypeIdentifier inconsistent."}},
        {"anonymous_array_generated_dds__keshif_GpTargetProbe_3", &kGpTargetType,
         {"anonymous_array_generated_dds__keshif_GpTargetProbe_3 already registered in TypeObjectRegistry for a "
          "different type.",
          "Structure gp member TypeIdentifier inconsistent."}},
        {"generated::dds_::keshif::GpTargetProbe", &kGpTargetType,
         {"generated::dds_::keshif::GpTargetProbe already registered in TypeObjectRegistry for a different type.",
          "Array element TypeIdentifier inconsistent."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seeded);
        // A factory for each case keeps the seeded name of one from affecting the next. The
        // fixture's log capture still receives the entries, as it is not tied to a factory.
        FreshFactory factory;
        TypeObjectBuilder builder(factory);
        factory.add_type_identifier(c.seeded, dbl);
        // The capture accumulates over the loop, so the count taken here marks where this case's
        // messages begin; the older ones are erased before comparing.
        const std::size_t before = logged().size();
        EXPECT_EQ(builder.registerStruct(*c.type), nullptr);
        EXPECT_EQ(factory.get_type_object(c.type->typeName, true), nullptr);
        std::vector<std::string> messages = loggedMessages();
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(messages, c.messages);
    }
    for (const LoggedEntry& e : logged()) {
        EXPECT_EQ(e.category, "XTYPES_TYPE_REPRESENTATION");
        EXPECT_EQ(e.kind, Log::Kind::Error);
    }
}

TEST_F(TypeObjectBuilderTest, ProcessWideRegistryThroughTheFreeFunctions) {
    // The process-wide registry outlives this test, so other tests may have registered some of
    // these types already. The checks are on returned identifiers and not on a list of new names,
    // and hold in any test order.
    const ft::TypeIdentifier* id = registerStructTypeObject(kGpHierarchyArgsType);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(*id, *ft::TypeObjectFactory::get_instance()->get_type_identifier(
                        "generated::dds_::keshif::GpHierarchyArgs", true));
    // Here the very same pointer is expected, not just an equal identifier.
    EXPECT_EQ(registerStructTypeObject(kGpHierarchyArgsType), id);
    EXPECT_NE(registerEnumTypeObject(kGuideProbeIdEnum), nullptr);
    EXPECT_TRUE(logged().empty());
}

// Fast DDS 2.9 resolves member types through the minimal forms: with them it
// can describe the type and build a dynamic type of it.
TEST_F(TypeObjectBuilderTest, FastDdsDescribesAndRebuildsTheRegisteredTypes) {
    // Registering the complete form must also have put the minimal form under the same name; the
    // calls below ask for that form by passing `false`.
    const ft::TypeIdentifier* id = registerStructTypeObject(kGpTargetType);
    ASSERT_NE(id, nullptr);
    ft::TypeObjectFactory& factory = *ft::TypeObjectFactory::get_instance();
    const ft::TypeIdentifier* minimal = factory.get_type_identifier("generated::dds_::keshif::GpTarget", false);
    ASSERT_NE(minimal, nullptr);
    EXPECT_EQ(minimal->_d(), ft::EK_MINIMAL);
    const ft::TypeInformation* info = factory.get_type_information("generated::dds_::keshif::GpTarget");
    ASSERT_NE(info, nullptr);
    // The type information has to pair the two identifiers the factory returns by name, or a
    // remote participant would be told of a type that cannot be looked up here.
    EXPECT_EQ(info->minimal().typeid_with_size().type_id(), *minimal);
    EXPECT_EQ(info->complete().typeid_with_size().type_id(), *id);

    // GpTarget contains no enumeration, so GpXY is registered to bring in GuideProbeId and check
    // its minimal form.
    ASSERT_NE(registerStructTypeObject(kGpXYType), nullptr);
    const ft::TypeObject* enumMinimal = factory.get_type_object("generated::dds_::keshif::GuideProbeId", false);
    ASSERT_NE(enumMinimal, nullptr);
    EXPECT_EQ(enumMinimal->minimal().enumerated_type().literal_seq().size(), 3u);

    // Building starts from the complete identifier and descends through the nested structs, the
    // string and the array, which makes it a check that their identifiers can be resolved as well.
    ft::DynamicType_ptr dynamic =
        factory.build_dynamic_type("generated::dds_::keshif::GpTarget", id, factory.get_type_object(id));
    ASSERT_TRUE(dynamic);
    EXPECT_EQ(dynamic->get_kind(), ft::TK_STRUCTURE);
    EXPECT_EQ(dynamic->get_name(), "generated::dds_::keshif::GpTarget");
    EXPECT_TRUE(logged().empty());
}
