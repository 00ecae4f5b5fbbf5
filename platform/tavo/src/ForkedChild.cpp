#include <tavo/util/ForkedChild.hpp>

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace quon::tavo::util {
namespace {

// Read in a child as the fork left it: set before the first thread of the
// libraries started, so a child that finds it 0 has none of their threads'
// state to fear.
std::atomic<pid_t> user{0};

// A child forked from the libraries' user leaves their exit work (and what
// came before the user's first middleware instance) to the parent, whose
// threads it would wait for: it ends as soon as the exit work that came
// after is done.
void endChildOfLibrariesUser(int status, void*) {
    if (forkedFromLibrariesUser()) endForkedChildNow(status);
}

// The status of a forked child's exit(), which only the exit handlers are
// told: taken by a handler registered as the process first forks, so that
// it runs in the child's exit before what was registered earlier (a program
// that links the libraries had their static objects made, and its own, well
// before).
std::atomic<pid_t> firstForkedIn{0};
std::atomic<bool> exiting{false};
std::atomic<int> exitStatus{0};

void takeExitStatus(int status, void*) {
    if (::getpid() == firstForkedIn.load()) return;
    exitStatus.store(status);
    exiting.store(true);
}

void beforeFork() {
    static std::once_flag once;
    std::call_once(once, [] {
        firstForkedIn.store(::getpid());
        ::on_exit(&takeExitStatus, nullptr);
    });
}

const int forkWatched = ::pthread_atfork(&beforeFork, nullptr, nullptr);

}  // namespace

pid_t librariesUser() noexcept { return user.load(); }

void beginUsingLibraries() noexcept {
    pid_t none = 0;
    user.compare_exchange_strong(none, ::getpid());
}

void endForkedChildrenOfUserHere() noexcept {
    static std::atomic<pid_t> registeredIn{0};
    pid_t none = 0;
    if (user.load() == ::getpid() && registeredIn.compare_exchange_strong(none, ::getpid())) {
        ::on_exit(&endChildOfLibrariesUser, nullptr);
    }
}

bool forkedChildExiting(int& status) noexcept {
    if (!exiting.load()) return false;
    status = exitStatus.load();
    return true;
}

void endForkedChildNow(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace quon::tavo::util
