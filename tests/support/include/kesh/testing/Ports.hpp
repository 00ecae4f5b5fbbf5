#pragma once
// TCP ports of 127.0.0.1 chosen at run time: the demo's, and what only the
// tests ask of them.
#include <chrono>
#include <string>
#include <thread>

#include <kesh/process/Ports.hpp>

namespace kesh::testing {

using kesh::process::bindLoopback;
using kesh::process::freePort;

// The same, as the text a URI takes.
inline std::string freePortText() { return std::to_string(freePort()); }

// True once nobody listens on the port any more.
inline bool waitUntilReleased(int port, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (bindLoopback(port) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
inline bool waitUntilReleased(const std::string& port, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    return waitUntilReleased(std::stoi(port), timeout);
}

}  // namespace kesh::testing
