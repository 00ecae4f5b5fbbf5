/*
 * Checks the compile-time name table of the two interface libraries: each entry pairs what
 * `TavoTypeTraits` reports for a type with the text that macros build from the type's own
 * spelling. `registry()` holds these pairs, and the first two tests walk it, one comparing text
 * and distinctness, the other comparing pointers. The last test reads the traits directly to cover
 * the flag and its default.
 */
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <keshif/KeshifTraits.hpp>
#include <keshxolif/KeshxolifTraits.hpp>

namespace {

struct Entry {
    const char* type;
    const char* name;
    const char* libraryName;
    const char* expectedName;
    const char* expectedLibrary;
};

// Stringizing supplies the expectation: `ENTRY(keshif, GpSv, true)` expects the name "keshif_GpSv"
// and the library "keshif".
#define ENTRY(lib, cls, flag) \
    Entry{#lib "::" #cls, quon::tavo::TavoTypeTraits<lib::cls, flag>::name, \
          quon::tavo::TavoTypeTraits<lib::cls, flag>::libraryName, #lib "_" #cls, #lib}
// Pasting happens before `ENTRY` is expanded, so `COMMANDS(Gp)` yields GpCmds, GpCmdsSync,
// GpCmdsAsync and AsyncGpCmds. Just the last takes the flag false.
#define COMMANDS(If) \
    ENTRY(keshif, If##Cmds, true), ENTRY(keshif, If##CmdsSync, true), ENTRY(keshif, If##CmdsAsync, true), \
        ENTRY(keshif, Async##If##Cmds, false)

const std::vector<Entry>& registry() {
    static const std::vector<Entry> entries = {
        ENTRY(keshif, ObpSv, true), ENTRY(keshif, GpSv, true), ENTRY(keshif, CwmSv, true),
        ENTRY(keshif, CplcSv, true), ENTRY(keshif, CsSv, true), ENTRY(keshif, HmpsSv, true),
        ENTRY(keshif, PacSv, true), ENTRY(keshif, GpTargetTel, true), ENTRY(keshif, GpTargetProbe, true),
        ENTRY(keshif, GpTarget, true), ENTRY(keshif, GpForwardCommand, true), ENTRY(keshif, GpXY, true),
        ENTRY(keshif, GpNamedPos, true), ENTRY(keshif, GpRaw, true), ENTRY(keshif, HmpsYZ, true),
        ENTRY(keshif, GuideStarArgs, true), ENTRY(keshif, TargetArgs, true), ENTRY(keshif, XY, true),
        ENTRY(keshif, GpHierarchyArgs, true), ENTRY(keshif, RecordingAxesArgs, true),
        COMMANDS(Obp), COMMANDS(Gp), COMMANDS(Cplc), COMMANDS(Rec),
        COMMANDS(Dcs), COMMANDS(Cs), COMMANDS(Hmps), COMMANDS(Pac),
        ENTRY(keshxolif, ObpMeasurements, true), ENTRY(keshxolif, GpMeasurements, true),
        ENTRY(keshxolif, CwmMeasurements, true), ENTRY(keshxolif, CplcMeasurements, true),
        ENTRY(keshxolif, CamMeasurements, true), ENTRY(keshxolif, CsMeasurements, true),
        ENTRY(keshxolif, HmpsMeasurements, true), ENTRY(keshxolif, PacMeasurements, true),
    };
    return entries;
}

}  // namespace

TEST(Registry, SixtyEntriesWithTheirNamesAndLibraries) {
    // 20 single keshif types, 8 command groups of 4 and 8 keshxolif types make 60.
    ASSERT_EQ(registry().size(), 60u);
    std::set<std::string> names;
    for (const auto& e : registry()) {
        // A null must end the test here, because `names.insert` would build a std::string from it.
        ASSERT_NE(e.name, nullptr) << e.type;
        ASSERT_NE(e.libraryName, nullptr) << e.type;
        EXPECT_STREQ(e.name, e.expectedName) << e.type;
        EXPECT_STREQ(e.libraryName, e.expectedLibrary) << e.type;
        names.insert(e.name);
    }
    // A type listed twice passes the comparisons above but leaves the set smaller.
    EXPECT_EQ(names.size(), 60u);
}

TEST(Registry, EntriesOfOneLibraryShareOneLibraryNameText) {
    const char* keshif = quon::tavo::TavoTypeTraits<keshif::GpSv, true>::libraryName;
    const char* keshxolif = quon::tavo::TavoTypeTraits<keshxolif::GpMeasurements, true>::libraryName;
    for (const auto& e : registry()) {
        // `EXPECT_EQ` on `const char*` compares addresses, so equal text stored twice would fail.
        EXPECT_EQ(e.libraryName, std::strcmp(e.expectedLibrary, "keshif") == 0 ? keshif : keshxolif) << e.type;
    }
}

TEST(Registry, FlagSeparatesAsynchronousServiceFromFutureReturningClient) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_STREQ((quon::tavo::TavoTypeTraits<keshif::AsyncGpCmds, false>::name), "keshif_AsyncGpCmds");
    EXPECT_STREQ((quon::tavo::TavoTypeTraits<keshif::GpCmdsAsync, true>::name), "keshif_GpCmdsAsync");
    // The default flag is true, which is how the factory templates read the traits.
    EXPECT_STREQ(quon::tavo::TavoTypeTraits<keshif::GpCmdsSync>::name, "keshif_GpCmdsSync");
}
