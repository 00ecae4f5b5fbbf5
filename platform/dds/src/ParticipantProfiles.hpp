#pragma once
// The participant profiles of the XML files that Fast DDS has loaded, read
// again for what its parsed attributes cannot tell: whether a profile names
// its discovery writers' history memory policy, when the policy it holds is
// Fast DDS's default value, named or not.
//
// Which profile gives a participant's QoS follows Fast DDS 2.9's rules: a
// file whose XML it refuses (an unknown element, a bad value, anywhere in
// it) gives none of its profiles; otherwise a profile name belongs to the
// first loaded file that defines it (a later one of the same name is
// refused), and the default participant profile is the last one marked
// is_default_profile="true" whose name was new when the participant factory
// first read its default files. Files are read in the order Fast DDS loaded
// them, right after it did.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quon::tavo::dds::detail {

class ParticipantProfiles {
public:
    enum class Outcome {
        // Fast DDS took the file's new participant profiles, or the file has
        // none that could tell.
        Applied,
        // The file is there, and Fast DDS applied none of it.
        Refused,
        // No file to open.
        Missing,
    };

    // Reads the participant profiles of `file`, which Fast DDS has just
    // been given, when it applied them.
    Outcome read(const std::string& file);

    // Reads Fast DDS's default files as the participant factory loads them
    // when it first reads its profiles (the file that
    // FASTRTPS_DEFAULT_PROFILES_FILE names, then DEFAULT_FASTRTPS_PROFILES.xml
    // of the working directory unless SKIP_DEFAULT_XML is 1), and takes the
    // default participant profile as the factory does then. Returns the
    // files that are there, or were named, of which Fast DDS applied none.
    std::vector<std::string> readDefaultFiles();

    // Whether the participant profile `name` names the policy.
    bool namesWriterHistoryPolicy(const std::string& name) const;

    // Whether the default participant profile that the factory took names
    // the policy; false when it took none.
    bool defaultNamesWriterHistoryPolicy() const;

private:
    // Whether each profile names the policy, by profile name.
    std::map<std::string, bool> namesPolicy_;
    // The last default profile read so far, and the one the factory took.
    std::optional<std::string> lastDefault_;
    std::optional<std::string> factoryDefault_;
};

}  // namespace quon::tavo::dds::detail
