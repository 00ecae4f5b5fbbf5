#pragma once
// A child forked from a process that uses the libraries inherits their
// objects but none of their threads, and shares their sockets and
// connections with its parent. It may end (exit, or return from main);
// whatever of the libraries it inherited stays as it is there, left to the
// parent: ending it would wait for threads that are not there, or speak to
// peers on the parent's behalf.
#include <sys/types.h>
#include <unistd.h>

#include <memory>

namespace quon::tavo::util {

// The process an object was made in.
class OwningProcess {
public:
    OwningProcess() noexcept : pid_(::getpid()) {}

    // True in a child forked from that process (or from one of its children).
    bool inherited() const noexcept { return ::getpid() != pid_; }

private:
    pid_t pid_;
};

// In a child forked from `owner`'s process, keeps what `shares` point to for
// good, so that letting them go there ends nothing. True when it did: the
// caller then leaves the rest of its ending undone as well.
template <typename... T>
bool keepInForkedChild(const OwningProcess& owner, const std::shared_ptr<T>&... shares) {
    if (!owner.inherited()) return false;
    ((void)new std::shared_ptr<T>(shares), ...);
    return true;
}

}  // namespace quon::tavo::util
