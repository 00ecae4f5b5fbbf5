/*
 * Keeps a stack of interruption checks for each thread, linked through the objects that install
 * them, with current() at the innermost. The interruption points run that check on the calling
 * thread, and untilInterruptionDue tells a waiter how long it may wait before the next. Installers
 * must end in reverse order on the thread that made them, as each destructor puts back the pointer
 * it found.
 */
#include <tavo/util/Interruption.hpp>

#include <algorithm>
#include <chrono>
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
    : check_(std::move(check)), kind_(kind), previous_(current()), lastRun_(std::chrono::steady_clock::now()) {
    current() = this;
}

void InterruptionCheck::run() const {
    // Also when the check throws: a caller that goes on waiting (a check
    // that only watches) gets a whole slice.
    struct Stamp {
        const InterruptionCheck& check;
        ~Stamp() { check.lastRun_ = std::chrono::steady_clock::now(); }
    } stamp{*this};
    check_();
}

InterruptionCheck::~InterruptionCheck() { current() = previous_; }

// Hides the outer checks too, since look-ups see only current().
WithoutInterruptionCheck::WithoutInterruptionCheck() : suspended_(current()) { current() = nullptr; }

WithoutInterruptionCheck::~WithoutInterruptionCheck() { current() = suspended_; }

bool interruptible() { return current() != nullptr; }

bool onlyWatched() { return current() != nullptr && current()->neverThrows(); }

void interruptionPoint() {
    if (const InterruptionCheck* check = current()) check->run();
}

void interruptionPointIfDue() {
    const InterruptionCheck* check = current();
    if (check != nullptr && std::chrono::steady_clock::now() >= check->due()) check->run();
}

std::chrono::steady_clock::duration untilInterruptionDue() {
    const InterruptionCheck* check = current();
    if (check == nullptr) return INTERRUPTION_SLICE;
    const auto left = check->due() - std::chrono::steady_clock::now();
    // A check overdue by 5 ms gives zero, not -5 ms, and no wait exceeds one slice.
    return std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero(),
                                                           INTERRUPTION_SLICE);
}

}  // namespace quon::tavo::util
