#pragma once
// DDS domains that one process of this user holds at a time: the demo's, and
// those the tests take. A domain is held by a lock on a file of its own in
// $TMPDIR/kesh-dds-domains-<uid>, which the process keeps open for the rest
// of its life (processes of other PID namespaces that share the directory
// see it too); the lock goes with the process, however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "kesh/process/Claims.hpp"

namespace kesh::process {

// Domains 1 to 232: Fast DDS's ports of higher ones would pass 65535, and 0
// is every DDS program's default.
inline constexpr int FIRST_CLAIMED_DOMAIN = 1;
inline constexpr int LAST_CLAIMED_DOMAIN = 232;

// Where the claims of every process of this user are, or "" when there is
// no such directory of this user's alone.
inline std::string domainClaimsDirectory() { return claimsDirectory("kesh-dds-domains"); }

// Claims `domain` for the rest of this process's life: true if no other
// process holds it (or this one already does), or if there is nowhere to
// claim it.
inline bool claimDomain(int domain) {
    static std::mutex mutex;
    static std::map<int, int> held;
    std::lock_guard<std::mutex> lock(mutex);
    if (held.count(domain) != 0) return true;
    static const std::string directory = domainClaimsDirectory();
    if (directory.empty()) return true;
    const std::string file = directory + "/" + std::to_string(domain);
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held[domain] = fd;
    return true;
}

// A domain that this process claims now, none that it holds already; waits
// up to a minute for one when every domain is held.
inline int freeDomain() {
    static std::mutex mutex;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    static std::map<int, bool> given;
    std::lock_guard<std::mutex> lock(mutex);
    constexpr int count = LAST_CLAIMED_DOMAIN - FIRST_CLAIMED_DOMAIN + 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    do {
        const int start = std::uniform_int_distribution<int>(0, count - 1)(random);
        for (int i = 0; i < count; ++i) {
            const int domain = FIRST_CLAIMED_DOMAIN + (start + i) % count;
            if (given.count(domain) == 0 && claimDomain(domain)) {
                given[domain] = true;
                return domain;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    throw std::runtime_error("every DDS domain is held by another process");
}

}  // namespace kesh::process
