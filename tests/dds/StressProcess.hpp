#pragma once
// A process of a DDS stress test, watched through its standard output: the
// first line "ready <pid>", then "cycles <n>" as it goes, and "done <n>"
// once it has stopped. A process that counts nothing for a while stands
// still, and the test prints every thread's stack of every process.
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/ProgramErrors.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesh::testing {

struct StressProcess {
    using Clock = std::chrono::steady_clock;

    StressProcess(const std::string& name, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment = {})
        : name(name), child(std::make_unique<ChildProcess>(args, ChildProcess::Ending::Kill, environment)) {}

    // Reads what the process said meanwhile; false once it said "done".
    bool poll() {
        std::string line;
        while (child->readLine(line, std::chrono::milliseconds(20))) {
            long n = 0;
            if (std::sscanf(line.c_str(), "ready %d", &pid) == 1) {
                progress = Clock::now();
            } else if (std::sscanf(line.c_str(), "cycles %ld", &n) == 1 && n > cycles) {
                cycles = n;
                progress = Clock::now();
            } else if (std::sscanf(line.c_str(), "done %ld", &n) == 1) {
                cycles = n;
                done = true;
                return false;
            }
        }
        return !done;
    }

    bool stoodStill(Clock::duration stall) const { return Clock::now() - progress > stall; }

    // Why a process still to say "done" has ended, or nothing while it runs.
    std::optional<std::string> endedUnfinished() const {
        const auto status = child->waitForExit(std::chrono::milliseconds(0));
        if (!status) return std::nullopt;
        const std::string signal = WIFSIGNALED(*status) ? " (signal " + std::to_string(WTERMSIG(*status)) + ")" : "";
        return name + " ended after " + std::to_string(cycles) + " cycles without finishing, wait status " +
               std::to_string(*status) + signal;
    }

    // Once it said "done": it ends with status 0, having counted cycles.
    void expectFinished() const {
        const auto status = child->waitForExit(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value()) << name << " did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << name << " wait status " << *status;
        EXPECT_GT(cycles, 0) << name;
    }

    std::string name;
    std::unique_ptr<ChildProcess> child;
    int pid = -1;
    long cycles = 0;
    bool done = false;
    Clock::time_point progress = Clock::now();
};

// The end of a stress `length` from now, as its processes take it: the
// milliseconds since the epoch.
inline std::string stressEnd(std::chrono::seconds length) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() + length).time_since_epoch())
                              .count());
}

// The stacks of every process of a stress, for the report of one that stood
// still.
inline std::string stacksOfAll(const std::vector<StressProcess*>& processes) {
    std::string stacks;
    for (const StressProcess* each : processes) {
        stacks += "\n" + each->name + " after " + std::to_string(each->cycles) + " cycles:\n" +
                  (each->pid > 0 ? stacksOf(each->pid) : "it never said it was ready");
    }
    return stacks;
}

}  // namespace kesh::testing
