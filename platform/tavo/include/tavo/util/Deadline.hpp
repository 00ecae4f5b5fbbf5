#pragma once
// The time point at which a wait with a time-out in milliseconds ends.
#include <cstdint>

namespace quon::tavo::util {

// The time point `millis` milliseconds after `start`, or the clock's last
// time point when that lies beyond what the clock holds: a time-out too long
// for the clock waits as long as it takes instead of wrapping into the past.
// Zero or below gives `start`. Works with the time points of std::chrono and
// of boost::chrono alike.
template <class TimePoint>
TimePoint deadlineAfter(TimePoint start, std::int64_t millis) {
    using Duration = typename TimePoint::duration;
    using Period = typename Duration::period;
    static_assert(Period::num == 1 && Period::den % 1000 == 0, "a clock that counts milliseconds or finer");
    constexpr std::int64_t perMilli = Period::den / 1000;
    if (millis <= 0) return start;
    if (millis > (TimePoint::max() - start).count() / perMilli) return TimePoint::max();
    return start + Duration(millis * perMilli);
}

}  // namespace quon::tavo::util
