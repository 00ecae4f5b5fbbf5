#include <tavo/util/Interruption.hpp>

#include <utility>

namespace quon::tavo::util {
namespace {

// A plain pointer to the check of the innermost installer on this thread.
const std::function<void()>*& current() {
    thread_local const std::function<void()>* check = nullptr;
    return check;
}

}  // namespace

InterruptionCheck::InterruptionCheck(std::function<void()> check) : check_(std::move(check)), previous_(current()) {
    current() = &check_;
}

InterruptionCheck::~InterruptionCheck() { current() = previous_; }

bool interruptible() { return current() != nullptr; }

void interruptionPoint() {
    if (const std::function<void()>* check = current()) (*check)();
}

}  // namespace quon::tavo::util
