// The OPC UA entities of keshxolif without a server: their defaults, their
// views of the fields, the type check when they take values, the ways they
// are created and the check that a value is one of them.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <new>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kesh/testing/Expect.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/opcua/KeshxolifOpcUaPubSub.hpp>
#include <keshxolif/vyn/KeshxolifVynImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/icd/opcua/TavoOpcUaTraits.hpp>
#include <tavo/ps/OpcUaObtainImpl.hpp>
#include <tavo/ps/internal/OpcUaWriteSupport.hpp>

#include "OpcUaTestSupport.hpp"

// Allocations of this thread, counted so that a test can show that
// presenting an entity allocates nothing.
namespace {
// Thread-local, so allocations by background threads of the libraries do not disturb a comparison
// made in a test.
thread_local std::size_t allocations = 0;
}
// The pair keeps malloc and free together; GCC cannot see that through
// inlined callers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // The standard `new[]` calls this function, so arrays are counted too. Direct calls to malloc
    // are not.
    ++allocations;
    // malloc may return null for size 0, which would look like a failure, whereas `operator new`
    // must return a usable pointer. One byte is requested instead.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
// Memory now comes from malloc, so the plain and the sized form both have to give it back with
// free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace {

using quon::tavo::IllegalStateException;
using quon::tavo::icd::opcua::TavoOpcUaTraits;

// Expected twice below: as the text of the exception and as the logged message.
const char* const kNotOurs = "data type for instance or value is incorrect. Not a OpcUa supported type";

// Each row names an abstract type `T` and its OPC UA implementation `ST`. The typed tests run once
// per row.
template <class R>
class EveryEntity : public ::testing::Test {};
using Rows = keshxolif::testing::OpcUaTypeRows<opcuatest::Row>::List<::testing::Types>;
TYPED_TEST_SUITE(EveryEntity, Rows);

// The bytes a view points at, compared with what another view points at.
bool sameValue(const UA_DataValue& a, const UA_DataValue& b) {
    // Types are compared by address, which works because they are entries of the one `UA_TYPES`
    // table. Equal types are also what lets the code below read both sides in the same way.
    if (a.value.type != b.value.type) return false;
    // A UA_String holds a length and a pointer. Comparing its raw bytes would compare addresses,
    // and equal text in two entities would count as different.
    if (a.value.type == &UA_TYPES[UA_TYPES_STRING]) {
        const auto* x = static_cast<const UA_String*>(a.value.data);
        const auto* y = static_cast<const UA_String*>(b.value.data);
        // The length is tested first, so the data pointers of empty strings are never followed.
        return x->length == y->length && (x->length == 0 || std::memcmp(x->data, y->data, x->length) == 0);
    }
    // The comparison is bitwise: 0.0 and -0.0 count as different, and a NaN equals a NaN with the
    // same bits.
    return std::memcmp(a.value.data, b.value.data, a.value.type->memSize) == 0;
}

template <class ST>
void expectSameFields(const ST& a, const ST& b) {
    const UA_DataValue* x = a.getOpcUaDataValues();
    const UA_DataValue* y = b.getOpcUaDataValues();
    for (std::size_t i = 0; i < ST::fieldCount; ++i) EXPECT_TRUE(sameValue(x[i], y[i])) << ST::fieldLabels[i];
}

// A view is a bare scalar pointing into the entity: no-delete storage,
// hasValue alone, status Good, no timestamps.
void expectBareView(const UA_DataValue& view) {
    EXPECT_NE(view.value.type, nullptr);
    // With this storage type, clearing the variant does not free the data, which belongs to the
    // entity.
    EXPECT_EQ(view.value.storageType, UA_VARIANT_DATA_NODELETE);
    // A length of 0 together with a real data pointer is how open62541 marks a scalar. A length of
    // 1 would make it an array.
    EXPECT_EQ(view.value.arrayLength, 0u);
    EXPECT_EQ(view.value.arrayDimensionsSize, 0u);
    EXPECT_TRUE(view.hasValue);
    EXPECT_FALSE(view.hasStatus || view.hasSourceTimestamp || view.hasServerTimestamp || view.hasSourcePicoseconds ||
                 view.hasServerPicoseconds);
    EXPECT_EQ(view.status, 0u);
    EXPECT_EQ(view.sourceTimestamp, 0);
    EXPECT_EQ(view.serverTimestamp, 0);
    EXPECT_EQ(view.sourcePicoseconds, 0);
}

TYPED_TEST(EveryEntity, StartsAtDefaultsFromEveryCreationPath) {
    using T = typename TypeParam::T;
    using ST = typename TypeParam::ST;
    ST filled;
    // Filled first, so that `cloneKey` below has values it could wrongly carry over. The key has
    // to come out at defaults.
    opcuatest::fill(filled, 3);

    const ST blank;
    // Through the plug-in, which finds the data-entity entry point by name.
    std::shared_ptr<T> fromEntry =
        quon::tavo::KorrFactory::getInstance().createDataEntity<T>(quon::tavo::Uri("opc.ps://127.0.0.1:1?i=1"));
    std::unique_ptr<T> made = TavoOpcUaTraits<T>::makeImpl();
    std::unique_ptr<T> key = filled.cloneKey();
    // Plain pointers to entities owned by the variables above, which stay alive for the whole
    // loop.
    const std::vector<const T*> entities = {&blank, fromEntry.get(), made.get(), key.get()};
    for (const T* entity : entities) {
        // The cast throws if a creation path delivers some other implementation, which fails the
        // test.
        const auto& st = dynamic_cast<const ST&>(*entity);
        EXPECT_EQ(st.getDataValueCount(), ST::fieldCount);
        const UA_DataValue* views = st.getOpcUaDataValues();
        for (std::size_t i = 0; i < ST::fieldCount; ++i) {
            expectBareView(views[i]);
            if (views[i].value.type == &UA_TYPES[UA_TYPES_STRING]) {
                EXPECT_EQ(static_cast<const UA_String*>(views[i].value.data)->length, 0u);
            } else {
                // The expected value is as many zero bytes as the type is wide, 8 for a Double.
                // This covers numbers and Booleans alike.
                const std::string zeros(views[i].value.type->memSize, '\0');
                EXPECT_EQ(std::memcmp(views[i].value.data, zeros.data(), zeros.size()), 0) << ST::fieldLabels[i];
            }
        }
    }
    EXPECT_FALSE(filled.hasKey());
    // Without a key there is nothing to match, so the answer is false even for the same object.
    EXPECT_FALSE(filled.keyEquals(filled));
}

// Every getter and setter, through the abstract type's assignment, and the
// copies: all of them carry every field.
TYPED_TEST(EveryEntity, AccessorsCopiesAndClonesCarryEveryField) {
    using T = typename TypeParam::T;
    using ST = typename TypeParam::ST;
    ST source;
    opcuatest::fill(source, 7);

    ST assigned;
    // The casts select the abstract type's `operator=`. Without them the implementation's own
    // assignment would run and the accessors would stay untested.
    static_cast<T&>(assigned) = static_cast<const T&>(source);
    expectSameFields(assigned, source);

    ST copied;
    copied.copy(source);
    expectSameFields(copied, source);

    std::unique_ptr<T> clone = source.clone();
    expectSameFields(dynamic_cast<const ST&>(*clone), source);

    // A clone is independent of its source.
    opcuatest::fill(dynamic_cast<ST&>(*clone), 11);
    // `copied` still holds the values of seed 7 and serves as the reference. If the clone shared
    // storage with its source, filling it with seed 11 would have changed `source` and the two
    // would differ.
    expectSameFields(copied, source);
}

TYPED_TEST(EveryEntity, FactoriesAndImplementationChecks) {
    using T = typename TypeParam::T;
    using ST = typename TypeParam::ST;
    ST entity;
    const auto logger = quon::tavo::logging::getLogger("test.opcua.entities");
    const ST& obtained = quon::tavo::ps::obtainImpl<T, ST>(entity, logger);
    // The same object comes back, so what is done through the reference reaches the caller's
    // entity and not a copy.
    EXPECT_EQ(&obtained, &entity);
    EXPECT_TRUE(TavoOpcUaTraits<T>::isImpl(&entity));
    // Null is a permitted argument and counts as not being an implementation.
    EXPECT_FALSE(TavoOpcUaTraits<T>::isImpl(nullptr));
    std::unique_ptr<T> clone = entity.clone();
    EXPECT_TRUE(TavoOpcUaTraits<T>::isImpl(clone.get()));

    std::shared_ptr<T> shared = quon::tavo::ps::createDataEntityInternal<T, ST>(logger);
    // A count of 1 shows that the creating function keeps no reference of its own.
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_NE(dynamic_cast<ST*>(shared.get()), nullptr);
    EXPECT_NE(quon::tavo::ps::createDataEntityImpl<ST>(logger), nullptr);
}

TEST(Entities, DataEntityEntryPointsMakeNewEntities) {
    // Storing the address in a typed pointer makes the compiler check the signature: no arguments,
    // and a raw pointer to the abstract type as the result.
    const struct {
        keshxolif::CamMeasurements* (*entry)();
    } cam{&generated_opcua_DataEntity_keshxolif_CamMeasurements};
    // The entry point returns a raw pointer and the caller owns it, hence the immediate wrapping.
    std::unique_ptr<keshxolif::CamMeasurements> a(cam.entry());
    std::unique_ptr<keshxolif::CamMeasurements> b(cam.entry());
    // Both are alive here, so different addresses prove two objects and not one shared instance.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->getCameraSupport_Feedback_Cam(), 0.0);
    std::unique_ptr<keshxolif::GpMeasurements> gp(generated_opcua_DataEntity_keshxolif_GpMeasurements());
    EXPECT_EQ(dynamic_cast<generated::opcua::keshxolif::GpMeasurements&>(*gp).getDataValueCount(), 72u);
    std::unique_ptr<keshxolif::ObpMeasurements> obp(generated_opcua_DataEntity_keshxolif_ObpMeasurements());
    EXPECT_EQ(obp->getObp(), "");
}

// `setOpcUaDataValues` receives a pointer without a length, so these counts are the number of
// records a caller must have ready.
TEST(Entities, NodeCountsOfTheTypes) {
    EXPECT_EQ(generated::opcua::keshxolif::ObpMeasurements().getDataValueCount(), 1u);
    EXPECT_EQ(generated::opcua::keshxolif::GpMeasurements().getDataValueCount(), 72u);
    EXPECT_EQ(generated::opcua::keshxolif::CwmMeasurements().getDataValueCount(), 1u);
    EXPECT_EQ(generated::opcua::keshxolif::CplcMeasurements().getDataValueCount(), 1u);
    EXPECT_EQ(generated::opcua::keshxolif::CamMeasurements().getDataValueCount(), 1u);
    EXPECT_EQ(generated::opcua::keshxolif::CsMeasurements().getDataValueCount(), 13u);
    EXPECT_EQ(generated::opcua::keshxolif::HmpsMeasurements().getDataValueCount(), 30u);
    EXPECT_EQ(generated::opcua::keshxolif::PacMeasurements().getDataValueCount(), 1u);
}

TEST(Entities, ViewsPointAtTheFields) {
    generated::opcua::keshxolif::CamMeasurements cam;
    cam.setCameraSupport_Feedback_Cam(1.5);
    const UA_DataValue* view = cam.getOpcUaDataValues();
    expectBareView(*view);
    EXPECT_EQ(view->value.type, &UA_TYPES[UA_TYPES_DOUBLE]);
    EXPECT_EQ(*static_cast<const double*>(view->value.data), 1.5);

    generated::opcua::keshxolif::GpMeasurements gp;
    gp.setSensorArmA_Azimuth_Feedback_Axis_State(-7);
    gp.setOpticsBoxC_PickOffMirror_Feedback_Error_Status(true);
    const UA_DataValue* views = gp.getOpcUaDataValues();
    // Positions follow the field order: index 4 is the fifth field, and 71 is the last of the 72.
    EXPECT_EQ(views[4].value.type, &UA_TYPES[UA_TYPES_INT16]);
    EXPECT_EQ(*static_cast<const int16_t*>(views[4].value.data), -7);
    EXPECT_EQ(views[71].value.type, &UA_TYPES[UA_TYPES_BOOLEAN]);
    EXPECT_EQ(*static_cast<const bool*>(views[71].value.data), true);
    // The view points into the entity: a change shows at the same address.
    gp.setSensorArmA_Azimuth_Feedback_Axis_State(9);
    // Read through the pointer obtained before the change, without asking for the views again.
    EXPECT_EQ(*static_cast<const int16_t*>(views[4].value.data), 9);

    generated::opcua::keshxolif::ObpMeasurements obp;
    const auto* empty = static_cast<const UA_String*>(obp.getOpcUaDataValues()->value.data);
    EXPECT_EQ(empty->length, 0u);
    // An empty string carries the sentinel and not null, because OPC UA tells an empty string from
    // a null one.
    EXPECT_EQ(static_cast<void*>(empty->data), UA_EMPTY_ARRAY_SENTINEL);
    obp.setObp("abc");
    const auto* abc = static_cast<const UA_String*>(obp.getOpcUaDataValues()->value.data);
    EXPECT_EQ(abc->length, 3u);
    // The length governs: the bytes of a UA_String need no terminating NUL, so exactly 3 are
    // taken.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(abc->data), 3), "abc");

    // Presenting copies nothing and allocates nothing.
    const std::size_t before = allocations;
    gp.getOpcUaDataValues();
    obp.getOpcUaDataValues();
    // A local array, so that the storage for the records adds nothing to the count being checked.
    UA_DataValue records[72];
    gp.fillOpcUaDataValues(records, sizeof(UA_DataValue));
    EXPECT_EQ(allocations, before);

    // Presenting into the caller's records writes the same views and leaves
    // the entity's own alone.
    UA_DataValue mine[2] = {};
    cam.setCameraSupport_Feedback_Cam(2.5);
    cam.fillOpcUaDataValues(mine, sizeof(UA_DataValue));
    expectBareView(mine[0]);
    EXPECT_EQ(*static_cast<const double*>(mine[0].value.data), 2.5);
    // The second record was zeroed and must remain so: a type with one field writes one record and
    // nothing past it.
    EXPECT_EQ(mine[1].value.type, nullptr);
}

// Records made by hand: one value of `type` at `data`.
UA_DataValue record(const UA_DataType* type, void* data, size_t arrayLength = 0) {
    // Zeroing leaves the storage type at the owning default. These records point at the tests'
    // local variables, so they must not be passed to a function that clears them.
    UA_DataValue r{};
    r.value.type = type;
    r.value.data = data;
    r.value.arrayLength = arrayLength;
    r.hasValue = true;
    return r;
}

TEST(Entities, TypeMismatchesAreRefusedNamingTheField) {
    generated::opcua::keshxolif::CamMeasurements cam;
    cam.setCameraSupport_Feedback_Cam(4.0);
    float single = 1.0f;
    const UA_DataValue asFloat = record(&UA_TYPES[UA_TYPES_FLOAT], &single);
    // The text names the field with its type, then the expected and the received data type. A
    // Float is refused even though it would convert to Double without loss.
    kesh::testing::expectThrowWithText<std::runtime_error>(
        [&] { cam.setOpcUaDataValues(&asFloat); },
        "field ::keshxolif::CamMeasurements.CameraSupport_Feedback_Cam: expected data type Double, received Float");
    EXPECT_EQ(cam.getCameraSupport_Feedback_Cam(), 4.0);

    // Node 3 of GpMeasurements is Boolean: 0 to 2 take their values, the rest keep theirs.
    generated::opcua::keshxolif::GpMeasurements gp;
    // Set beforehand, like the field below, so the test can tell a kept value from a default.
    gp.setSensorArmA_Azimuth_Feedback_TrackingEnabled(true);
    gp.setOpticsBoxC_PickOffMirror_Feedback_Pos_Error(8.0);
    opcuatest::Records records;
    // Each record carries its own index: field 0 gets 100.0 and field 2 gets 102.0, which shows
    // that values land in their own fields.
    for (std::size_t i = 0; i < 72; ++i) records.add<double>(&UA_TYPES[UA_TYPES_DOUBLE], 100.0 + i);
    kesh::testing::expectThrowWithText<std::runtime_error>(
        [&] { gp.setOpcUaDataValues(records.values.data()); },
        "field ::keshxolif::GpMeasurements.SensorArmA_Azimuth_Feedback_TrackingEnabled: expected data type Boolean, "
        "received Double");
    EXPECT_EQ(gp.getSensorArmA_Azimuth_Feedback_Pos_Actual(), 100.0);
    EXPECT_EQ(gp.getSensorArmA_Azimuth_Feedback_Pos_Error(), 102.0);
    EXPECT_TRUE(gp.getSensorArmA_Azimuth_Feedback_TrackingEnabled());
    // All the records hold at least 100, so 8.0 can only be the earlier value: nothing after the
    // refused field was written.
    EXPECT_EQ(gp.getOpticsBoxC_PickOffMirror_Feedback_Pos_Error(), 8.0);

    // An empty variant, an empty array and a null array are refused before
    // anything is read through them.
    const UA_DataValue empty{};
    // `rfind` with start 0 returns 0 only if the text begins with the given prefix. The name shown
    // for a missing type is left open.
    EXPECT_EQ(kesh::testing::whatThrown<std::runtime_error>([&] { cam.setOpcUaDataValues(&empty); })
                  .rfind("field ::keshxolif::CamMeasurements.CameraSupport_Feedback_Cam: expected data type Double, "
                         "received ",
                         0),
              0u);
    // The type is right in this record and the next, so the refusal comes from the data pointer
    // alone. A length of 0 with the sentinel means an empty array, and with null it means no
    // array.
    const UA_DataValue emptyArray = record(&UA_TYPES[UA_TYPES_DOUBLE], UA_EMPTY_ARRAY_SENTINEL);
    const UA_DataValue nullArray = record(&UA_TYPES[UA_TYPES_DOUBLE], nullptr);
    EXPECT_THROW(cam.setOpcUaDataValues(&emptyArray), std::runtime_error);
    EXPECT_THROW(cam.setOpcUaDataValues(&nullArray), std::runtime_error);
    EXPECT_EQ(cam.getCameraSupport_Feedback_Cam(), 4.0);
}

TEST(Entities, WhatARecordCarriesBesidesItsValueIsIgnored) {
    generated::opcua::keshxolif::CamMeasurements cam;
    double value = 3.25;
    UA_DataValue bad = record(&UA_TYPES[UA_TYPES_DOUBLE], &value);
    // The entity does not look at these flags, so the value is taken although the record says it
    // has none and carries a status. Code that cares about quality has to check it before this
    // call.
    bad.hasValue = false;
    bad.hasStatus = true;
    bad.status = 0x80340000;
    cam.setOpcUaDataValues(&bad);
    EXPECT_EQ(cam.getCameraSupport_Feedback_Cam(), 3.25);

    double pair[2] = {6.5, 7.5};
    // From an array the first element is taken, here 6.5, and the rest is ignored.
    const UA_DataValue array = record(&UA_TYPES[UA_TYPES_DOUBLE], pair, 2);
    cam.setOpcUaDataValues(&array);
    EXPECT_EQ(cam.getCameraSupport_Feedback_Cam(), 6.5);

    generated::opcua::keshxolif::CplcMeasurements cplc;
    unsigned char stray = 2;  // not a valid bool byte: still true, and no undefined read
    const UA_DataValue flag = record(&UA_TYPES[UA_TYPES_BOOLEAN], &stray);
    cplc.setOpcUaDataValues(&flag);
    EXPECT_TRUE(cplc.getCameraPlc_0_0_Feedback_Running());
}

TEST(Entities, StringRecords) {
    generated::opcua::keshxolif::ObpMeasurements obp;
    obp.setObp("old");
    // Length 0 with null data is a null string. It is accepted and read as empty, so "old" is
    // replaced.
    UA_String nullText{0, nullptr};
    const UA_DataValue empty = record(&UA_TYPES[UA_TYPES_STRING], &nullText);
    obp.setOpcUaDataValues(&empty);
    EXPECT_EQ(obp.getObp(), "");

    obp.setObp("old");
    // Length 4 without data contradicts itself. The expected text is the one libstdc++ gives when
    // a string is built from null with a length.
    UA_String broken{4, nullptr};
    const UA_DataValue nullData = record(&UA_TYPES[UA_TYPES_STRING], &broken);
    kesh::testing::expectThrowWithText<std::logic_error>([&] { obp.setOpcUaDataValues(&nullData); },
                                                         "basic_string: construction from null is not valid");
    // The sentinel is not null, so a plain null test would let it through and 4 bytes would be
    // read from an address that holds none. It has to be refused in the same way.
    UA_String sentinel{4, static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL)};
    const UA_DataValue sentinelData = record(&UA_TYPES[UA_TYPES_STRING], &sentinel);
    EXPECT_THROW(obp.setOpcUaDataValues(&sentinelData), std::logic_error);
    // Both refusals happen before the field is touched.
    EXPECT_EQ(obp.getObp(), "old");

    // A NUL in the middle is ordinary content: all 3 bytes must arrive, where reading up to the
    // first NUL would give just "a".
    char bytes[] = {'a', '\0', 'b'};
    UA_String withNul{3, reinterpret_cast<UA_Byte*>(bytes)};
    const UA_DataValue binary = record(&UA_TYPES[UA_TYPES_STRING], &withNul);
    obp.setOpcUaDataValues(&binary);
    EXPECT_EQ(obp.getObp(), std::string(bytes, 3));

    // The clone has its own text, so changing it leaves the original's 3 bytes alone.
    std::unique_ptr<keshxolif::ObpMeasurements> clone = obp.clone();
    clone->setObp("changed");
    EXPECT_EQ(obp.getObp(), std::string(bytes, 3));
}

TEST(Entities, AnotherBindingsEntityIsNotOurs) {
    // Implements the same abstract type for a different binding, so it has the getters but no OPC
    // UA views.
    keshxolif::vyn::GpMeasurementsImpl foreign;
    foreign.setSensorArmA_Azimuth_Feedback_Pos_Actual(1.25);
    foreign.setOpticsBoxC_PickOffMirror_Feedback_Error_Status(true);
    foreign.setSensorArmB_Radial_Feedback_Axis_State(-3);

    // copy takes any implementation, through its getters, and leaves the views alone.
    generated::opcua::keshxolif::GpMeasurements gp;
    const UA_DataValue* views = gp.getOpcUaDataValues();
    // A copy of the record itself, including its data pointer, taken before the values change.
    const UA_DataValue before = views[0];
    gp.copy(foreign);
    EXPECT_EQ(gp.getSensorArmA_Azimuth_Feedback_Pos_Actual(), 1.25);
    EXPECT_TRUE(gp.getOpticsBoxC_PickOffMirror_Feedback_Error_Status());
    EXPECT_EQ(gp.getSensorArmB_Radial_Feedback_Axis_State(), -3);
    // Byte equality means the view still points at the same address, while the value there went
    // from 0 to 1.25.
    EXPECT_EQ(std::memcmp(&before, &views[0], sizeof before), 0);

    using T = keshxolif::GpMeasurements;
    using ST = generated::opcua::keshxolif::GpMeasurements;
    // Sharing the abstract type is not enough: `copy` accepts this object, while `isImpl` and
    // `obtainImpl` refuse it.
    EXPECT_FALSE(TavoOpcUaTraits<T>::isImpl(&foreign));

    const std::string name = "test.opcua.obtain";
    {
        // The braces end this capture before the next one is set up for the same logger.
        kesh::testing::LogCapture log(name);
        kesh::testing::expectThrowWithText<IllegalStateException>(
            [&] { quon::tavo::ps::obtainImpl<T, ST>(foreign, quon::tavo::logging::getLogger(name)); }, kNotOurs);
        // Has to stop the test on failure, since the lines below index the first event.
        ASSERT_EQ(log.events().size(), 1u);
        EXPECT_EQ(log.events()[0].first, log4cplus::ERROR_LOG_LEVEL);
        EXPECT_EQ(log.events()[0].second, kNotOurs);
    }
    {
        // With the level off nothing is logged, yet the exception must still come: refusing does
        // not depend on logging.
        kesh::testing::LogCapture log(name, log4cplus::OFF_LOG_LEVEL);
        EXPECT_THROW((quon::tavo::ps::obtainImpl<T, ST>(foreign, quon::tavo::logging::getLogger(name))),
                     IllegalStateException);
        EXPECT_TRUE(log.events().empty());
    }
}

// Seconds since 1970 as an OPC UA DateTime (100 ns since 1601) and the rest
// in units of 10 ps, floored so that the rest is never negative.
TEST(Entities, SourceTimes) {
    using quon::tavo::ps::internal::toSourceTime;
    // 1.50390625 s is 15039062.5 intervals of 100 ns. The whole part goes to the DateTime and the
    // half, 50 ns, is 5000 units of 10 ps. -1.49609375 s is -14960937.5 intervals, floored to
    // -14960938, so the rest is again +5000. The fractions are exact in binary, so exact
    // comparison works. The last row is the start of the DateTime range, which gives 0.
    const struct {
        double seconds;
        UA_DateTime dateTime;
        UA_UInt16 picoseconds;
    } rows[] = {
        {1.5, 116444736015000000, 0},
        {1.50390625, 116444736015039062, 5000},
        {-1.49609375, 116444735985039062, 5000},
        {0.0, 116444736000000000, 0},
        {-11644473600.0, 0, 0},
    };
    for (const auto& row : rows) {
        const auto time = toSourceTime(row.seconds);
        EXPECT_EQ(time.dateTime, row.dateTime) << row.seconds;
        EXPECT_EQ(time.picoseconds, row.picoseconds) << row.seconds;
    }
    // A rest just below one interval stays below 10000.
    EXPECT_LE(toSourceTime(std::nextafter(2.0, 0.0)).picoseconds, 9999);
    // None of these has a DateTime: NaN and the infinities are not times, and 1e300 s exceeds a
    // 64-bit count of intervals, where converting the double to an integer would be undefined.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       1e300, -1e300}) {
        EXPECT_THROW(toSourceTime(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
