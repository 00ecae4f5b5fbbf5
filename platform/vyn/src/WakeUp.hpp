#pragma once
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quon::tavo::vyn::detail {

// Wakes a thread that sleeps in zmq::poll from any other thread. A ZeroMQ
// socket cannot do this, since it must not be written by several threads; an
// eventfd can, and zmq::poll watches it like a socket.
class WakeUp {
public:
    WakeUp() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~WakeUp() { close(fd_); }

    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    int fd() const { return fd_; }

    void signal() noexcept {
        const uint64_t one = 1;
        // Fails only when the counter would overflow, and then it is set.
        (void)!write(fd_, &one, sizeof one);
    }

    void drain() noexcept {
        uint64_t count;
        (void)!read(fd_, &count, sizeof count);
    }

private:
    const int fd_;
};

}  // namespace quon::tavo::vyn::detail
