#pragma once
// What a program run at its limit of open files may write to its standard
// error beside what it is expected to: the sanitizers' misreadings there.
#include <cxxabi.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyntest {

// Whether a program that ran at its limit of open files wrote to its standard
// error, and ended with `status`, as it may: lines that match `refusal` (its
// refusals at the limit, logged) and, at a limit given to it (`limited`),
// UndefinedBehaviorSanitizer's vptr reports that the program itself found
// misread (MisreadVptrChecks.cpp, linked into it: the check reads the
// object's vtable through a pipe, which a process at its limit cannot open).
// Each such report follows the program's line, of the same reported type;
// its note says that the vptr is invalid or, when a file was free again by
// the time it was written, names the object's type as the program's line
// does. The sanitizer leaks the copies of the names which it demangled for
// the note, and LeakSanitizer reports them as the process ends, with
// status 1: allocations of libstdc++'s demangler, no frame of ours, two for
// each named note at most, three for a note of a base class subobject (the
// whole object's type in the note and in its mark of the vptr, and the
// base's there). A type of internal linkage (a lambda's) is named as its
// type information names it, '*' and the mangled name, which the
// sanitizer's demangler does not take. Anything else fails: a report the program did not
// find misread, a leak of ours, AddressSanitizer's report of a freed object.
// A program whose log lines the reports may meet writes them a line at a
// time: the layer's console appender writes a field at a time, which the
// reports would split.

// The type that type information names `raw` ("*" and a mangled name), or
// nothing.
inline std::string demangledRaw(const std::string& raw) {
    if (raw.size() < 2 || raw[0] != '*') return std::string();
    int status = 0;
    char* const name = abi::__cxa_demangle(raw.c_str() + 1, nullptr, nullptr, &status);
    const std::string text = status == 0 && name != nullptr ? name : "";
    std::free(name);
    return text;
}

inline ::testing::AssertionResult endedAsExpectedAtTheLimit(const std::string& errors, std::optional<int> status,
                                                            bool limited, const std::regex& refusal) {
    static const std::regex misread("misread vptr check: '(.+)' derives from '([^']+)'");
    static const std::regex report(
        R"(\S+:[0-9]+:[0-9]+: runtime error: (member call on|member access within|downcast of|upcast of|cast to virtual base of) )"
        R"(address 0x[0-9a-f]+ which does not point to an object of type '([^']+)')");
    static const std::regex invalid(R"(0x[0-9a-f]+: note: object has invalid vptr)");
    static const std::regex named(R"(0x[0-9a-f]+: note: object (is|is base class subobject at offset [0-9]+ )"
                                  R"(within object) of type '(.+)')");
    // What follows a note: the object's memory, or that it cannot be shown.
    static const std::regex memory(
        R"(<memory cannot be printed>|[ 0-9a-f]+|\s*\^[ ~]*|\s*(invalid vptr|vptr for '.+'))");
    static const std::regex leaks("==[0-9]+==ERROR: LeakSanitizer: detected memory leaks");
    static const std::regex leak(R"(Direct leak of [0-9]+ byte\(s\) in ([0-9]+) object\(s\) allocated from:)");
    static const std::regex reallocated(R"(\s+#0 0x[0-9a-f]+ in (__interceptor_)?realloc .*)");
    static const std::regex inLibstdcxx(R"(\s+#[1-9][0-9]* 0x[0-9a-f]+ +\(\S+/libstdc\+\+\.so\.6\+0x[0-9a-f]+\))");
    static const std::regex summary(
        R"(SUMMARY: AddressSanitizer: [0-9]+ byte\(s\) leaked in [0-9]+ allocation\(s\)\.)");
    std::istringstream in(errors);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto unexpected = [&](std::size_t i, const std::string& why) {
        return ::testing::AssertionFailure() << why << ": " << (i < lines.size() ? lines[i] : "(the end)")
                                             << "\nall of it:\n" << errors;
    };
    long namedNotes = 0;
    long demangled = 0;
    long leaked = 0;
    bool leakReport = false;
    std::smatch m;
    // The line after `i` that is not a refusal, which another thread may
    // write in the middle of a report.
    const auto next = [&](std::size_t& i) {
        while (++i < lines.size() && std::regex_match(lines[i], refusal)) {
        }
        return i < lines.size();
    };
    // LeakSanitizer's report begins with a blank line, a rule and its heading.
    const auto rule = [&](std::size_t at) {
        return at < lines.size() && !lines[at].empty() && lines[at].find_first_not_of('=') == std::string::npos;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], refusal)) continue;
        if (limited && std::regex_match(lines[i], m, misread)) {
            const std::string type = m[1];
            const std::string reported = m[2];
            if (!next(i) || !std::regex_match(lines[i], m, report) || m[2] != reported) {
                return unexpected(i, "no vptr report of '" + reported + "' after the program's line");
            }
            if (next(i) && std::regex_match(lines[i], m, named) && (m[2] == type || demangledRaw(m[2]) == type)) {
                ++namedNotes;
                demangled += m[1] == "is" ? 2 : 3;
            } else if (i == lines.size() || !std::regex_match(lines[i], invalid)) {
                return unexpected(i, "a note of another object than the program's '" + type + "'");
            }
            for (std::size_t after = i; next(after) && std::regex_match(lines[after], memory);) i = after;
            continue;
        }
        if (limited && lines[i].empty() && rule(i + 1)) continue;
        if (limited && !leakReport && rule(i) && i + 1 < lines.size() && std::regex_match(lines[i + 1], leaks)) {
            leakReport = true;
            for (i += 2; i < lines.size() && !std::regex_match(lines[i], summary); ++i) {
                if (lines[i].empty()) continue;
                if (!std::regex_match(lines[i], m, leak) || ++i == lines.size() ||
                    !std::regex_match(lines[i], reallocated) || i + 1 == lines.size() ||
                    !std::regex_match(lines[i + 1], inLibstdcxx)) {
                    return unexpected(i, "a leak other than of the demangler");
                }
                leaked += std::stol(m[1]);
                while (i + 1 < lines.size() && std::regex_match(lines[i + 1], inLibstdcxx)) ++i;
            }
            if (i == lines.size()) return unexpected(i, "LeakSanitizer's report has no summary");
            continue;
        }
        return unexpected(i, "unexpected on its standard error");
    }
    if (leaked > demangled) {
        return unexpected(lines.size(), std::to_string(leaked) + " objects leaked, more than the demangler's for " +
                                            std::to_string(namedNotes) + " notes that named a type");
    }
    if (!status) return ::testing::AssertionFailure() << "the process did not end";
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != (leakReport ? 1 : 0)) {
        return ::testing::AssertionFailure() << "the process ended with wait status " << *status
                                             << "\nits standard error:\n" << errors;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vyntest
