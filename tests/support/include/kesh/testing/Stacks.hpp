#pragma once
// Every thread's stack of a running process, for the report of a program
// that stands still.
#include <array>
#include <cstdio>
#include <string>

namespace kesh::testing {

// gdb's backtrace of every thread of `pid`.
inline std::string stacksOf(int pid) {
    const std::string command = "gdb -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>&1";
    std::string text;
    if (FILE* gdb = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), gdb)) > 0;) text.append(buffer.data(), n);
        ::pclose(gdb);
    }
    return text.empty() ? "no stacks (gdb)" : text;
}

}  // namespace kesh::testing
