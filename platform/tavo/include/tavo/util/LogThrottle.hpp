#pragma once
// Bounds a log line that outside input, or a caller's repeated mistake, can
// trigger at will: at most `burst` lines per `period`, and the next line
// written after a quiet spell says how many were withheld. Thread-safe.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace quon::tavo::util {

class LogThrottle {
public:
    explicit LogThrottle(std::size_t burst = 10, std::chrono::milliseconds period = std::chrono::seconds(10));

    // True when a line may be written now; `note` is then empty or
    // " (<n> similar lines suppressed)", to be appended to the line.
    bool admit(std::string& note);

    // Lines withheld since the last one admitted.
    std::size_t suppressed() const;

private:
    using Clock = std::chrono::steady_clock;
    const std::size_t burst_;
    const std::chrono::milliseconds period_;
    mutable std::mutex mutex_;
    Clock::time_point windowStart_{};
    std::size_t inWindow_ = 0;
    std::size_t suppressed_ = 0;
};

}  // namespace quon::tavo::util
