#pragma once
// What the listener programs of these tests say, a line at a time, and how
// they time a step.
#include <chrono>
#include <cstdio>
#include <string>

namespace kesh::endings {

using Clock = std::chrono::steady_clock;

// A whole line on standard output, flushed at once: the test reads it as it
// comes.
inline void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

inline long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// " in <ms> ms", as the tests' timed lines end.
inline std::string took(Clock::time_point start) { return " in " + std::to_string(msSince(start)) + " ms"; }

}  // namespace kesh::endings
