#pragma once
// TCP ports of 127.0.0.1 chosen at run time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "kesh/process/Claims.hpp"

namespace kesh::process {

// Binds 127.0.0.1:port (0: any free port) and listens; returns the port, or
// 0 when it is taken. `keep` leaves the socket open and returns its
// descriptor.
inline int bindLoopback(int port, int* keep = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    const int on = 1;
    // Connections of an earlier run may linger in TIME_WAIT; a listener may not.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return 0;
    }
    if (keep) {
        *keep = fd;
    } else {
        ::close(fd);
    }
    return ntohs(address.sin_port);
}

// The ports freePort() hands out: the 10,000 below the kernel's ephemeral
// range, which neither a bind to port 0 nor an outgoing connection takes.
inline std::pair<int, int> pickedPortRange() {
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    return {std::max(1024, low - 10000), low - 1};
}

// Where the pickers of every process of this user leave their claims: a
// directory of this user's alone, or "" when there is none to be had.
inline std::string portClaimsDirectory() { return claimsDirectory("kesh-ports"); }

// Claims `port` for the next five to ten minutes against every other picker
// of this user (a file per port and five minutes, made only if neither it
// nor the one of the five minutes before is there); true if it was free to
// claim, or if there is nowhere to claim it.
inline bool claimPort(const std::string& directory, int port) {
    if (directory.empty()) return true;
    const long now = static_cast<long>(std::time(nullptr)) / 300;
    const auto claim = [&](long period) { return directory + "/" + std::to_string(port) + "." + std::to_string(period); };
    ::unlink(claim(now - 2).c_str());
    if (::access(claim(now - 1).c_str(), F_OK) == 0) return false;
    const int fd = ::open(claim(now).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return errno != EEXIST && ::access(claim(now).c_str(), F_OK) != 0;
    ::close(fd);
    return true;
}

// A port of 127.0.0.1 that nobody listens on right now, for a process that
// binds it later. Taken from below the ephemeral range, it stays free until
// then unless something else binds it: the pickers of this user's other
// processes (the tests that run side by side) keep off it, as they see its
// claim, and this process never hands out one of its last 64 again.
inline int freePort() {
    static std::mutex mutex;
    static std::deque<int> given;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::lock_guard<std::mutex> lock(mutex);
    const auto [low, high] = pickedPortRange();
    if (low < high) {
        const std::string claims = portClaimsDirectory();
        std::uniform_int_distribution<int> pick(low, high);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const int port = pick(random);
            if (std::find(given.begin(), given.end(), port) != given.end()) continue;
            if (bindLoopback(port) != port || !claimPort(claims, port)) continue;
            given.push_back(port);
            if (given.size() > 64) given.pop_front();
            return port;
        }
    }
    const int port = bindLoopback(0);
    if (port == 0) throw std::runtime_error("no free port");
    return port;
}

}  // namespace kesh::process
