// Prints what the interface-definition libraries deliver: the registered names
// under which the middleware layer finds each type and command interface, and
// the definition document of keshif.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <keshif/KeshifTraits.hpp>
#include <keshxolif/KeshxolifTraits.hpp>

namespace {

// One line of the registry: a section heading when `role` is empty.
struct Row {
    // In a heading row this field carries the heading's text, because print() writes nothing else
    // for such a row.
    std::string library;
    std::string role;
    std::string name;
};

// `B` is handed on as the second argument of TavoTypeTraits and must be the same for both lookups,
// so that library and name come from one specialisation.
template <typename T, bool B = true>
Row row(const char* role) {
    // The values fill Row by position, so their order must follow the order of its members.
    return {quon::tavo::TavoTypeTraits<T, B>::libraryName, role, quon::tavo::TavoTypeTraits<T, B>::name};
}

Row heading(const char* text) { return {text, "", ""}; }

// Roles are tied to the template arguments by position alone: swapping two types in a call would
// print their names under the wrong roles.
template <typename Cmds, typename Sync, typename Async, typename AsyncService>
void commands(std::vector<Row>& rows) {
    rows.push_back(row<Cmds>("blocking service"));
    rows.push_back(row<Sync>("blocking client"));
    rows.push_back(row<Async>("future-returning client"));
    // The one lookup made with `false`; the other three take the default `true`.
    rows.push_back(row<AsyncService, false>("asynchronous service"));
}

// The fold over the comma operator runs left to right, so the rows keep the order of the template
// arguments.
template <typename... Types>
void topics(std::vector<Row>& rows) {
    (rows.push_back(row<Types>("topic")), ...);
}

// Rows are printed in the order they are added here, so a heading has to be pushed before the rows
// it introduces.
std::vector<Row> registry() {
    std::vector<Row> rows{heading("Command interfaces of keshif:")};
    commands<keshif::ObpCmds, keshif::ObpCmdsSync, keshif::ObpCmdsAsync, keshif::AsyncObpCmds>(rows);
    commands<keshif::GpCmds, keshif::GpCmdsSync, keshif::GpCmdsAsync, keshif::AsyncGpCmds>(rows);
    commands<keshif::CplcCmds, keshif::CplcCmdsSync, keshif::CplcCmdsAsync, keshif::AsyncCplcCmds>(rows);
    commands<keshif::RecCmds, keshif::RecCmdsSync, keshif::RecCmdsAsync, keshif::AsyncRecCmds>(rows);
    commands<keshif::DcsCmds, keshif::DcsCmdsSync, keshif::DcsCmdsAsync, keshif::AsyncDcsCmds>(rows);
    commands<keshif::CsCmds, keshif::CsCmdsSync, keshif::CsCmdsAsync, keshif::AsyncCsCmds>(rows);
    commands<keshif::HmpsCmds, keshif::HmpsCmdsSync, keshif::HmpsCmdsAsync, keshif::AsyncHmpsCmds>(rows);
    commands<keshif::PacCmds, keshif::PacCmdsSync, keshif::PacCmdsAsync, keshif::AsyncPacCmds>(rows);
    rows.push_back(heading("State variables of keshif:"));
    topics<keshif::ObpSv, keshif::GpSv, keshif::CwmSv, keshif::CplcSv, keshif::CsSv, keshif::HmpsSv, keshif::PacSv>(rows);
    // Registered and published like the state variables: the values the
    // commands take and the guide probe's targets and positions.
    rows.push_back(heading("Other data types of keshif:"));
    topics<keshif::GpTargetTel, keshif::GpTargetProbe, keshif::GpTarget, keshif::GpForwardCommand, keshif::GpXY,
           keshif::GpNamedPos, keshif::GpRaw, keshif::HmpsYZ, keshif::GuideStarArgs, keshif::TargetArgs, keshif::XY,
           keshif::GpHierarchyArgs, keshif::RecordingAxesArgs>(rows);
    rows.push_back(heading("Measurements of keshxolif:"));
    topics<keshxolif::ObpMeasurements, keshxolif::GpMeasurements, keshxolif::CwmMeasurements,
           keshxolif::CplcMeasurements, keshxolif::CamMeasurements, keshxolif::CsMeasurements,
           keshxolif::HmpsMeasurements, keshxolif::PacMeasurements>(rows);
    return rows;
}

// Columns as wide as their widest entry, so that every name starts in the
// same column.
void print(const std::vector<Row>& rows) {
    std::size_t libraryWidth = 0;
    std::size_t roleWidth = 0;
    for (const Row& r : rows) {
        // Headings are printed unpadded; counting their text would widen the library column for
        // nothing.
        if (r.role.empty()) continue;
        libraryWidth = std::max(libraryWidth, r.library.size());
        roleWidth = std::max(roleWidth, r.role.size());
    }
    for (const Row& r : rows) {
        if (r.role.empty()) {
            std::cout << r.library << '\n';
            continue;
        }
        // The unsigned subtractions cannot wrap, as both widths are maxima over these same rows.
        // With "future-returning client" (23 characters) as the widest role, "topic" (5) is
        // followed by 23 - 5 + 2 = 20 spaces.
        std::cout << "  " << r.library << std::string(libraryWidth - r.library.size() + 2, ' ') << r.role
                  << std::string(roleWidth - r.role.size() + 2, ' ') << r.name << '\n';
    }
}

void usage(std::ostream& out) {
    out << "usage: keshif-describe [--registry | --definition]\n"
           "  --registry    the registered names of every data type and command interface\n"
           "  --definition  the definition document of keshif\n"
           "  (without an option: both)\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Help is recognised only as the sole argument; together with another one it ends in the usage
    // error below.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(std::cout);
        return 0;
    }
    // Testing argc first keeps strcmp from getting the null argv[1] of a call without arguments.
    // Such a call leaves both flags false, which selects both parts.
    const bool registryOnly = argc == 2 && std::strcmp(argv[1], "--registry") == 0;
    const bool definitionOnly = argc == 2 && std::strcmp(argv[1], "--definition") == 0;
    if (argc > 2 || (argc == 2 && !registryOnly && !definitionOnly)) {
        usage(std::cerr);
        return 2;
    }
    if (!definitionOnly) print(registry());
    if (!registryOnly) {
        // The title only separates the two parts, so `--definition` alone writes the document with
        // nothing before it.
        if (!definitionOnly) std::cout << "\nDefinition document of keshif:\n";
        std::cout << keshif::GpCmds::serviceDescription();
    }
    return 0;
}
