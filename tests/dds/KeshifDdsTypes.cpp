/*
 * Walks a type's member table and writes a value derived from a running seed into each element,
 * descending into nested structs, so that one routine serves every type. The same type, length and
 * seed give the same sample again.
 */
#include "KeshifDdsTypes.hpp"

#include <algorithm>
#include <stdexcept>

namespace kesh::ddstest {

using ::quon::tavo::dds::types::MemberInfo;
using ::quon::tavo::dds::types::MemberKind;

int fillSample(const StructInfo& type, void* sample, std::size_t stringLength, int seed) {
    for (std::size_t i = 0; i < type.memberCount; ++i) {
        const MemberInfo& member = type.members[i];
        // A plain member may have array length 0 in the table; it still counts as one element.
        const std::uint32_t count = std::max<std::uint32_t>(1, member.arrayLength);
        auto* at = static_cast<unsigned char*>(member.access(sample));
        for (std::uint32_t element = 0; element < count; ++element, ++seed) {
            switch (member.kind) {
                case MemberKind::Bool:
                    reinterpret_cast<bool*>(at)[element] = seed % 2 == 1;
                    break;
                case MemberKind::Octet:
                    reinterpret_cast<unsigned char*>(at)[element] = static_cast<unsigned char>(0x80 + seed);
                    break;
                case MemberKind::Enum:
                    // Gives 1 or 2, never 0.
                    reinterpret_cast<std::int32_t*>(at)[element] = 1 + seed % 2;
                    break;
                case MemberKind::Double:
                    reinterpret_cast<double*>(at)[element] = seed + 0.25;
                    break;
                case MemberKind::String:
                    reinterpret_cast<std::string*>(at)[element] =
                        std::string(stringLength, static_cast<char>('a' + seed % 26));
                    break;
                case MemberKind::Struct:
                    // The nested call returns its next free seed and the loop then adds one more:
                    // a nested struct with one double at seed 5 returns 6, and the next member
                    // gets 7.
                    seed = fillSample(*member.nested, at + element * member.nested->sampleSize, stringLength, seed);
                    break;
                default:
                    throw std::logic_error(std::string("member kind not used by keshif: ") + member.name);
            }
        }
    }
    return seed;
}

}  // namespace kesh::ddstest
