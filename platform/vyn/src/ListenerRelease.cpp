/*
 * Turns the text of a TCP endpoint into a socket address, then binds short-lived sockets to it
 * until one bind settles whether the port is free or time runs out. parse() runs once and its
 * result feeds each probe(); awaitListenerClosed() repeats the probe only while the answer is
 * TAKEN. No state outlives a call.
 */
#include "ListenerRelease.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace quon::tavo::vyn::detail {
namespace {

// The socket address of a ZMQ_LAST_ENDPOINT of TCP; false for anything else.
bool parse(const std::string& address, sockaddr_storage& out, socklen_t& length) {
    static const std::string scheme = "tcp://";
    if (address.compare(0, scheme.size(), scheme) != 0) return false;
    const std::string rest = address.substr(scheme.size());
    // The last colon, since an IPv6 host has its own: "[::1]:5555" splits into "[::1]" and "5555".
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    // Digits only and five at most, so std::stoul cannot throw; "99999" gets through here and
    // fails the range check below.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
    const unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return false;
    std::memset(&out, 0, sizeof out);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        auto& six = reinterpret_cast<sockaddr_in6&>(out);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(static_cast<std::uint16_t>(number));
        if (inet_pton(AF_INET6, host.c_str(), &six.sin6_addr) != 1) return false;
        length = sizeof six;
        return true;
    }
    auto& four = reinterpret_cast<sockaddr_in&>(out);
    four.sin_family = AF_INET;
    four.sin_port = htons(static_cast<std::uint16_t>(number));
    if (inet_pton(AF_INET, host.c_str(), &four.sin_addr) != 1) return false;
    length = sizeof four;
    return true;
}

enum class Probe { FREE, TAKEN, UNKNOWN };

Probe probe(const sockaddr_storage& address, socklen_t length) {
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Probe::UNKNOWN;
    const int on = 1;
    Probe result = Probe::UNKNOWN;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            result = Probe::FREE;
        } else if (errno == EADDRINUSE) {
            // errno is read before close(), which may overwrite it.
            result = Probe::TAKEN;
        }
    }
    // Gives up the port that a successful bind took, so that the caller can bind it next.
    close(fd);
    return result;
}

}  // namespace

bool awaitListenerClosed(const std::string& address, std::chrono::steady_clock::time_point until) {
    sockaddr_storage socketAddress{};
    socklen_t length = 0;
    if (!parse(address, socketAddress, length)) return false;
    std::chrono::microseconds pause{50};
    for (;;) {
        const Probe found = probe(socketAddress, length);
        if (found != Probe::TAKEN) return found == Probe::FREE;
        // Checked after the probe, so even a deadline already past gets one try.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(pause);
        // Doubles from 50 microseconds to 1600, then stays at 2000; the last sleep may overrun
        // `until` by about that much.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
    }
}

}  // namespace quon::tavo::vyn::detail
