#pragma once
// The standard error of a program that a test runs (ChildProcess::Errors::Kept):
// its time and exit status alone pass a program whose end the sanitizers
// reported, or that UndefinedBehaviorSanitizer let go on.
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Stacks.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>

namespace kesh::testing {

// A regular expression of the line that the layer's logger writes at `level`
// (ERROR, WARN, ...) from a logger whose name starts with `logger`, its text
// matching `text`.
inline std::string logLine(const std::string& level, const std::string& logger, const std::string& text) {
    std::string escaped;
    for (char c : logger) {
        if (c == '.') escaped += '\\';
        escaped += c;
    }
    return "[0-9:.]+ " + level + " +" + escaped + "[a-z.]* - " + text;
}

// Success when every line that `program` wrote to its standard error matches
// `expected` whole (no line by default); otherwise what it wrote, whole.
inline ::testing::AssertionResult onlyExpectedErrors(const ChildProcess& program, const std::string& expected = "") {
    const std::string errors = program.errors();
    const std::regex allowed(expected.empty() ? "[^\\s\\S]" : expected);
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, allowed)) {
            return ::testing::AssertionFailure() << "unexpected on its standard error: " << line << "\nall of it:\n"
                                                 << errors;
        }
    }
    return ::testing::AssertionSuccess();
}

// The report of a program that said nothing more in time: every thread's
// stack while it still runs, or how it ended, and what it wrote to its
// standard error (Errors::Kept).
inline std::string silentProgram(ChildProcess& program) {
    std::string report;
    // A program whose output has just ended may not have been reaped yet.
    if (const auto status = program.waitForExit(std::chrono::milliseconds(200))) {
        report = "\nit had ended, wait status " + std::to_string(*status) +
                 (WIFSIGNALED(*status) ? " (signal " + std::to_string(WTERMSIG(*status)) + ")" : "");
    } else if (program.pid() > 0) {
        report = "\nits stacks:\n" + stacksOf(program.pid());
    }
    return report + "\nits standard error:\n" + program.errors();
}

}  // namespace kesh::testing
