#pragma once
// A child forked from a process that uses the libraries inherits their
// objects but none of their threads, and shares their sockets and
// connections with its parent. It may end (exit, or return from main);
// whatever of the libraries it inherited stays as it is there, left to the
// parent: ending it would wait for threads that are not there, or speak to
// peers on the parent's behalf.
//
// A child forked before its parent began to use them inherits nothing of
// them but what every process that loads them has, and uses them as any
// program does.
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

// In a child forked from `owner`'s process: a close there (a close(), a
// Python `with` block's end) leaves the entity to the parent as it is, and
// returns at once. Its threads are not there to end it, and ending it would
// speak to peers, or free what the parent's own uses, on the parent's behalf.
inline bool leftToParent(const OwningProcess& owner) noexcept { return owner.inherited(); }

// The process that began to use the libraries: the first whose factory set
// out to make a middleware instance, before any thread of the libraries
// started. 0 while none has.
pid_t librariesUser() noexcept;

// The factory, as it sets out to make a middleware instance: the calling
// process is the libraries' user from now on, unless it is a child forked
// from that user.
void beginUsingLibraries() noexcept;

// The factory, once it has made its first middleware instance or failed to
// (the plug-in loaded): a child forked from the user ends with its status as
// soon as the exit work registered from now on is done. What came before
// (the libraries' own exit work, the plug-ins' static objects) is the
// parent's, and would wait for its threads. Once: every call after the first
// costs a look.
void endForkedChildrenOfUserHere() noexcept;

// True in a child forked from the process that used the libraries (or from
// one of its children): it may only end or exec.
inline bool forkedFromLibrariesUser() noexcept {
    const pid_t user = librariesUser();
    return user != 0 && user != ::getpid();
}

// In a forked child whose exit() has begun (a return from main, a Python
// program's end, a signal handler's exit), the status it was given: true
// and `status` set, once the exit work registered before the process first
// forked is all that is left.
bool forkedChildExiting(int& status) noexcept;

// Ends a forked child at once with `status`, its standard streams flushed.
[[noreturn]] void endForkedChildNow(int status);

}  // namespace quon::tavo::util
