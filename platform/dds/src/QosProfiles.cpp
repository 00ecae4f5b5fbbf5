/*
 * Names the QoS profile of a profile type: the one its property sets, or else a default made of
 * the type's word.
 */
#include <tavo/dds/QosProfiles.hpp>

#include <tavo/TavoException.hpp>

namespace quon::tavo {
namespace {

// The word of each profile type, indexed by its value.
constexpr const char* PROFILE_KINDS[] = {"participant", "topic", "datawriter", "publisher", "datareader", "subscriber"};
constexpr int PROFILE_KIND_COUNT = sizeof PROFILE_KINDS / sizeof PROFILE_KINDS[0];

}  // namespace

std::string getProfileNameByProfileType(ProfileType type, const Properties& properties) {
    const int index = static_cast<int>(type);
    // The cast lets any number through, such as 6 or -1, which would read outside the table.
    if (index < 0 || index >= PROFILE_KIND_COUNT) {
        throw TavoException("Unknown DDS profile type " + std::to_string(index));
    }
    const std::string kind = PROFILE_KINDS[index];
    const auto it = properties.find("dds.qos.profile." + kind);
    return it != properties.end() ? it->second : "tavo." + kind;
}

}  // namespace quon::tavo
