#pragma once
// The IP sockets this process holds and the local addresses they are bound
// to, read from /proc: the socket inodes behind /proc/self/fd, looked up in
// the kernel's tables of the process's network namespace.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ddstest {

struct BoundSocket {
    std::string table;    // "udp", "udp6", "tcp", "tcp6"
    std::string address;  // dotted IPv4, or the raw hex of an IPv6 address
    unsigned port = 0;
};

inline std::set<std::string> socketInodes() {
    std::set<std::string> inodes;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return inodes;
    while (dirent* entry = readdir(dir)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[128];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string text(target, static_cast<std::size_t>(n));
        if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(dir);
    return inodes;
}

// "0100007F" (the kernel's byte order on little-endian hosts) -> "127.0.0.1".
inline std::string ipv4FromHex(const std::string& hex) {
    const unsigned long value = std::stoul(hex, nullptr, 16);
    return std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
           std::to_string((value >> 16) & 0xFF) + "." + std::to_string((value >> 24) & 0xFF);
}

inline std::vector<BoundSocket> socketsOfThisProcess() {
    const std::set<std::string> inodes = socketInodes();
    std::vector<BoundSocket> sockets;
    for (const std::string table : {"udp", "udp6", "tcp", "tcp6"}) {
        std::ifstream file("/proc/self/net/" + table);
        std::string line;
        std::getline(file, line);  // header
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (inodes.count(inode) == 0) continue;
            const std::size_t colon = local.find(':');
            BoundSocket socket;
            socket.table = table;
            const std::string hex = local.substr(0, colon);
            socket.address = table.back() == '6' ? hex : ipv4FromHex(hex);
            socket.port = static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16));
            sockets.push_back(socket);
        }
    }
    return sockets;
}

inline bool isLoopbackOrMulticast(const BoundSocket& socket) {
    if (socket.table.back() == '6') return false;
    if (socket.address == "127.0.0.1") return true;
    const int firstOctet = std::stoi(socket.address.substr(0, socket.address.find('.')));
    return firstOctet >= 224 && firstOctet <= 239;
}

}  // namespace ddstest
