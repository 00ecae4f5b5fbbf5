#pragma once
// TCP ports of 127.0.0.1 chosen at run time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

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

// A port of 127.0.0.1 that nobody listens on right now.
inline int freePort() {
    const int port = bindLoopback(0);
    if (port == 0) throw std::runtime_error("no free port");
    return port;
}

}  // namespace kesh::process
