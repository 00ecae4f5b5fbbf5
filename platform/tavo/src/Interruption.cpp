#include <tavo/util/Interruption.hpp>

#include <utility>

namespace quon::tavo::util {
namespace {

// The innermost installer on this thread.
const InterruptionCheck*& current() {
    thread_local const InterruptionCheck* check = nullptr;
    return check;
}

}  // namespace

InterruptionCheck::InterruptionCheck(std::function<void()> check, Kind kind)
    : check_(std::move(check)), kind_(kind), previous_(current()) {
    current() = this;
}

InterruptionCheck::~InterruptionCheck() { current() = previous_; }

WithoutInterruptionCheck::WithoutInterruptionCheck() : suspended_(current()) { current() = nullptr; }

WithoutInterruptionCheck::~WithoutInterruptionCheck() { current() = suspended_; }

bool interruptible() { return current() != nullptr; }

bool onlyWatched() { return current() != nullptr && current()->neverThrows(); }

void interruptionPoint() {
    if (const InterruptionCheck* check = current()) check->run();
}

}  // namespace quon::tavo::util
