#pragma once
// The eight DDS measurement types of keshxolif as the tests see them: type
// support, table, and the facts the tests hold them to (member names, encoded
// kinds, body sizes, maximum serialized size, bounded flag, member offsets),
// written down here from the interface's own rules, independently of the
// generator. Also fillers that give every member of a sample a value through
// the type's table.
#include <keshxolif/dds/Keshxolif_DdsTypeObjectSupport.hpp>

#include <tavo/dds/types/TableTopicDataType.hpp>
#include <tavo/dds/types/TypeTable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kesh::ddsxoltest {

using ::quon::tavo::dds::types::StructInfo;
using ::quon::tavo::dds::types::TableTopicDataType;

// Encoded kinds, one letter per member in member order: b boolean, o octet,
// h int16, u uint32, L uint64, d double, s unbounded string.
struct MeasurementFacts {
    std::string name;
    std::function<std::unique_ptr<TableTopicDataType>(std::int16_t representation)> support;
    const StructInfo* table;
    std::vector<std::string> members;
    std::string kinds;
    std::uint32_t bodyXcdr1;          // default sample (an empty string)
    std::uint32_t maxSerializedSize;
    bool bounded;
    std::vector<std::size_t> offsets;  // XCDR1 body offset of each member; XCDR2 adds 4
};

const std::vector<MeasurementFacts>& measurementTypes();
const MeasurementFacts& facts(const std::string& name);

// Encoded width of a kind letter (strings: 0).
std::size_t widthOf(char kind);

// Every member a value of its own that differs from its default and from
// the other members; the string gets `stringLength` characters. Integers use
// their top bit, so sign and width slips show.
void fillSample(const MeasurementFacts& type, void* sample, std::size_t stringLength = 3, int seed = 1);

// The extremes of every kind: `high` picks the largest values (octet 255,
// int16 32767, the unsigned maxima, true, a double with every mantissa bit
// set), otherwise the smallest (0, -32768, false, -0.0).
void fillExtremes(const MeasurementFacts& type, void* sample, bool high);

}  // namespace kesh::ddsxoltest
