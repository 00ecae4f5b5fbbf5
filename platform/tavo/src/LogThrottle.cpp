/*
 * Limits similar log lines to a burst per period; those refused are counted under the mutex and
 * told in the next admitted line's note.
 */
#include <tavo/util/LogThrottle.hpp>

namespace quon::tavo::util {

LogThrottle::LogThrottle(std::size_t burst, std::chrono::milliseconds period) : burst_(burst), period_(period) {}

bool LogThrottle::admit(std::string& note) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    // A window opens with an admitted line: with a burst of 2, the third is refused until the
    // period has passed.
    if (inWindow_ == 0 || now - windowStart_ >= period_) {
        windowStart_ = now;
        inWindow_ = 0;
    }
    if (inWindow_ >= burst_) {
        ++suppressed_;
        return false;
    }
    ++inWindow_;
    note = suppressed_ == 0 ? std::string() : " (" + std::to_string(suppressed_) + " similar lines suppressed)";
    suppressed_ = 0;
    return true;
}

std::size_t LogThrottle::suppressed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return suppressed_;
}

}  // namespace quon::tavo::util
