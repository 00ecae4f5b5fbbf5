// The type objects of every keshif type: structure, member names, ids and
// types, enumeration literals, the order in which member types are
// registered, and the registration functions on the process-wide registry.
#include "KeshifDdsTypes.hpp"

#include <tavo/dds/DdsTimestamp.hpp>
#include <tavo/dds/TypeIdentifierPair.hpp>
#include <tavo/dds/TypeObjectRegistration.hpp>
#include <tavo/dds/types/TypeObjectBuilder.hpp>

#include <fastdds/dds/log/Log.hpp>
#include <fastrtps/types/TypeObject.h>
#include <fastrtps/types/TypeObjectFactory.h>
#include <gtest/gtest.h>
#include <kesh/testing/FreshTypeObjectFactory.hpp>
#include <kesh/testing/FastDdsLogCapture.hpp>

#include <thread>

using namespace kesh::ddstest;
using namespace generated::dds_::keshif;
using ::quon::tavo::dds::TypeIdentifierPair;
using ::quon::tavo::dds::types::TypeObjectBuilder;
namespace ft = eprosima::fastrtps::types;

namespace {

using FreshFactory = kesh::testing::FreshTypeObjectFactory;

class BuilderOnFreshRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        builder_.onRegistered = [this](const std::string& name) { registered_.push_back(name); };
    }
    const ft::CompleteStructType& structObject(const std::string& name) {
        const ft::TypeObject* object = factory_.get_type_object(name, true);
        if (object == nullptr) throw std::runtime_error("no type object " + name);
        return object->complete().struct_type();
    }

    // What the registry holds under a name, complete or not.
    const ft::TypeIdentifier& identifierOf(const std::string& name) {
        const ft::TypeIdentifier* id = factory_.get_type_identifier(name, true);
        if (id == nullptr) id = factory_.get_type_identifier(name, false);
        if (id == nullptr) throw std::runtime_error("not registered: " + name);
        return *id;
    }

    FreshFactory factory_;
    TypeObjectBuilder builder_{factory_};
    std::vector<std::string> registered_;
};


}  // namespace

TEST_F(BuilderOnFreshRegistry, GpTargetRegistersItsMemberTypesFirst) {
    ASSERT_NE(builder_.registerStruct(kGpTargetType), nullptr);
    EXPECT_EQ(registered_, (std::vector<std::string>{
                               "anonymous_string_unbounded",
                               "generated::dds_::vuqif::CommonSvParameters",
                               "generated::dds_::keshif::GpTargetTel",
                               "generated::dds_::keshif::GpTargetProbe",
                               "anonymous_array_generated_dds__keshif_GpTargetProbe_3",
                               "generated::dds_::keshif::GpTarget",
                           }));
    registered_.clear();
    EXPECT_NE(builder_.registerStruct(kGpTargetTelType), nullptr);
    EXPECT_NE(builder_.registerStruct(kGpTargetType), nullptr);
    EXPECT_TRUE(registered_.empty());

    const ft::CompleteStructType& target = structObject("generated::dds_::keshif::GpTarget");
    ASSERT_EQ(target.member_seq().size(), 3u);
    EXPECT_EQ(target.member_seq()[2].common().member_type_id(),
              identifierOf("anonymous_array_generated_dds__keshif_GpTargetProbe_3"));
}

TEST_F(BuilderOnFreshRegistry, EveryTypeObjectFollowsItsType) {
    for (const TypeFacts& type : allTypes()) {
        SCOPED_TRACE(type.name);
        ASSERT_NE(builder_.registerStruct(*type.table), nullptr);
        const ft::CompleteStructType& object = structObject(type.table->typeName);
        EXPECT_TRUE(object.struct_flags().IS_APPENDABLE());
        EXPECT_FALSE(object.struct_flags().IS_FINAL());
        EXPECT_EQ(object.header().detail().type_name(), type.table->typeName);
        ASSERT_EQ(object.member_seq().size(), type.kinds.size());
        for (std::size_t i = 0; i < type.kinds.size(); ++i) {
            const ft::CompleteStructMember& member = object.member_seq()[i];
            EXPECT_EQ(member.common().member_id(), i);
            EXPECT_EQ(member.detail().name(), type.table->members[i].name);
            EXPECT_FALSE(member.common().member_flags().IS_KEY());
            EXPECT_FALSE(member.common().member_flags().IS_OPTIONAL());
            const char* primitive = type.kinds[i] == 'b' ? "bool" : type.kinds[i] == 'd' ? "double"
                                  : type.kinds[i] == 'o' ? "octet" : type.kinds[i] == 's' ? "anonymous_string_unbounded"
                                  : nullptr;
            if (primitive != nullptr) {
                EXPECT_EQ(member.common().member_type_id(), identifierOf(primitive)) << i;
            }
        }
    }
    // Names as the interface gives them, where a slip would not show in the
    // kinds: the strings of GuideStarArgs and the last member of GpSv.
    const ft::CompleteStructType& guide = structObject("generated::dds_::keshif::GuideStarArgs");
    EXPECT_EQ(guide.member_seq()[5].detail().name(), "epoch");
    EXPECT_EQ(guide.member_seq()[10].detail().name(), "band");
    EXPECT_EQ(structObject("generated::dds_::keshif::TargetArgs").member_seq()[4].detail().name(), "epoch");
    const ft::CompleteStructType& gpSv = structObject("generated::dds_::keshif::GpSv");
    EXPECT_EQ(gpSv.member_seq()[2].detail().name(), "degraded");
    EXPECT_EQ(gpSv.member_seq()[29].detail().name(), "tgt_y_gp_c");
    EXPECT_EQ(structObject("generated::dds_::keshif::PacCmds_SetPower_In").member_seq()[0].detail().name(), "dummy");
}

TEST_F(BuilderOnFreshRegistry, EnumerationsAndTheirLiterals) {
    ASSERT_NE(builder_.registerStruct(kGpForwardCommandType), nullptr);
    ASSERT_NE(builder_.registerStruct(kGpXYType), nullptr);
    EXPECT_EQ(registered_, (std::vector<std::string>{
                               "generated::dds_::keshif::GpForwardedCommandId",
                               "anonymous_string_unbounded",
                               "generated::dds_::keshif::GpForwardCommand",
                               "generated::dds_::keshif::GuideProbeId",
                               "generated::dds_::keshif::GpXY",
                           }));
    const ft::TypeObject* commands = factory_.get_type_object("generated::dds_::keshif::GpForwardedCommandId", true);
    ASSERT_NE(commands, nullptr);
    const ft::CompleteEnumeratedType& enumeration = commands->complete().enumerated_type();
    EXPECT_EQ(enumeration.header().common().bit_bound(), 32);
    ASSERT_EQ(enumeration.literal_seq().size(), 38u);
    for (std::size_t i = 0; i < 38; ++i) {
        EXPECT_EQ(enumeration.literal_seq()[i].common().value(), static_cast<std::int32_t>(i));
        EXPECT_FALSE(enumeration.literal_seq()[i].common().flags().IS_DEFAULT());
    }
    EXPECT_EQ(enumeration.literal_seq()[0].detail().name(), "ElectricalSystem_Ngs_EnableActiveLine");
    EXPECT_EQ(enumeration.literal_seq()[37].detail().name(), "OpticsBoxC_DisablePupilYDrive");
    const ft::CompleteEnumeratedType& probes =
        factory_.get_type_object("generated::dds_::keshif::GuideProbeId", true)->complete().enumerated_type();
    ASSERT_EQ(probes.literal_seq().size(), 3u);
    EXPECT_EQ(probes.literal_seq()[2].detail().name(), "C");
    EXPECT_EQ(probes.literal_seq()[2].common().value(), 2);
}

TEST(KeshifDdsTypeObjects, ThreadsRegisteringOneTypeAtOnceAllSucceedQuietly) {
    kesh::testing::FastDdsLogCapture log;
    // Entities of one type created on several threads: each may miss the
    // look-up and build the same type object; none of them is refused.
    for (int round = 0; round < 20; ++round) {
        FreshFactory factory;
        std::vector<const ft::TypeIdentifier*> results(6, nullptr);
        std::vector<std::thread> threads;
        for (auto& result : results) {
            threads.emplace_back([&factory, &result] { result = TypeObjectBuilder(factory).registerStruct(kGpTargetType); });
        }
        for (auto& thread : threads) thread.join();
        for (const ft::TypeIdentifier* result : results) {
            EXPECT_NE(result, nullptr);
            if (result != nullptr && results.front() != nullptr) {
                EXPECT_EQ(*result, *results.front());
            }
        }
    }
    for (const std::string& entry : log.messages()) ADD_FAILURE() << entry;
}

TEST(KeshifDdsTypeObjects, RegistrationFunctionsFillPairsAndRepeatSilently) {
    kesh::testing::FastDdsLogCapture log;

    registerKeshifTypes();
    for (const TypeFacts& type : allTypes()) {
        SCOPED_TRACE(type.name);
        auto first = type.support(0);
        auto second = type.support(0);
        auto* firstSupport = dynamic_cast<::quon::tavo::dds::types::TableTopicDataType*>(first.get());
        firstSupport->register_type_object_representation();
        second->register_type_object_representation();
        // The generated type supports keep their pair; reach it through the
        // one class every one of them is.
        const TypeIdentifierPair* pair = nullptr;
        if (type.name == "GpTarget") pair = &static_cast<GpTargetPubSubType*>(first.get())->type_identifiers();
        if (type.name == "GpCmds_MoveGPTo_In") {
            pair = &static_cast<GpCmds_MoveGPTo_InPubSubType*>(first.get())->type_identifiers();
            EXPECT_EQ(*pair, static_cast<GpCmds_MoveGPTo_InPubSubType*>(second.get())->type_identifiers());
        }
        if (pair != nullptr) {
            bool found = false;
            const ft::TypeIdentifier& complete = pair->complete(found);
            EXPECT_TRUE(found);
            EXPECT_EQ(complete._d(), ft::EK_COMPLETE);
            EXPECT_EQ(pair->type_identifier1()._d(), ft::EK_MINIMAL);
        }
        EXPECT_NE(ft::TypeObjectFactory::get_instance()->get_type_object(type.table->typeName, true), nullptr);
    }
    TypeIdentifierPair enumeration;
    register_GuideProbeId_type_identifier(enumeration);
    EXPECT_EQ(enumeration.type_identifier2()._d(), ft::EK_COMPLETE);
    TypeIdentifierPair timestamp;
    generated::dds_::quon::tavo::types::register_Timestamp_type_identifier(timestamp);
    EXPECT_EQ(timestamp.type_identifier2()._d(), ft::EK_COMPLETE);
    for (const char* name : {"generated::dds_::vuqif::CommonSvParameters", "anonymous_string_unbounded",
                             "anonymous_array_generated_dds__keshif_GpTargetProbe_3"}) {
        TypeIdentifierPair pair;
        EXPECT_TRUE(::quon::tavo::dds::lookupTypeIdentifiers(name, pair)) << name;
    }

    const std::vector<std::string> first = log.messages();
    EXPECT_TRUE(first.empty()) << first.front();
    log.clear();
    // Every type is registered now: a second round only looks them up.
    registerKeshifTypes();
    EXPECT_TRUE(log.messages().empty());
}
