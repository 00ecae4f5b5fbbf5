// Presenting a GpMeasurements sample (72 fields) as OPC UA data values, the
// publisher's step before the client encodes a Write, against the baseline of
// a plain struct whose 72 values are pointed at by hand-filled records.
#include <array>
#include <cstdint>

#include <benchmark/benchmark.h>

#include <keshxolif/opcua/GpMeasurements.hpp>

namespace {

void presentEntity(benchmark::State& state) {
    generated::opcua::keshxolif::GpMeasurements sample;
    sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(1.5);
    std::array<UA_WriteValue, 72> values{};
    for (auto _ : state) {
        sample.fillOpcUaDataValues(&values[0].value, sizeof(UA_WriteValue));
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(presentEntity);

// The same 72 scalars (48 double, 24 of the smaller types stood in by int16)
// in a plain struct, pointed at record by record.
struct Plain {
    double doubles[48];
    std::int16_t smalls[24];
};

void presentPlainStruct(benchmark::State& state) {
    Plain plain{};
    std::array<UA_WriteValue, 72> values{};
    for (auto _ : state) {
        for (int i = 0; i < 72; ++i) {
            UA_DataValue& record = values[i].value;
            record = UA_DataValue{};
            record.value.type = &UA_TYPES[i < 48 ? UA_TYPES_DOUBLE : UA_TYPES_INT16];
            record.value.storageType = UA_VARIANT_DATA_NODELETE;
            record.value.data = i < 48 ? static_cast<void*>(&plain.doubles[i]) : &plain.smalls[i - 48];
            record.hasValue = true;
        }
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(presentPlainStruct);

}  // namespace

BENCHMARK_MAIN();
