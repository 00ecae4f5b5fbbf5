#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quon::tavo::rr::qos {

// Root of the request/reply QoS policies; bindings pick the ones they know
// with dynamic casts.
class QoS {
public:
    virtual ~QoS() = default;
};

// How long a client waits for a reply before the call fails with a timeout,
// blocking calls and futures alike. 0 gives up at once: the request is still
// sent, and the call fails unless its reply has already been decoded. A
// duration too long for the clock (milliseconds::max(), say) waits as long
// as the call takes. A negative duration is refused here, where it is given,
// with std::invalid_argument naming it: every call would otherwise fail at
// once with a time-out that says nothing of the cause.
class ReplyTime : public virtual QoS {
public:
    explicit ReplyTime(std::chrono::milliseconds duration) : duration_(checked(duration)) {}
    std::chrono::milliseconds getDuration() const { return duration_; }

    // The refusal of a reply time that is no duration of 0 or more, `given`
    // as its maker wrote it ("-1000 ms").
    static std::string refusal(const std::string& given) {
        return "Invalid reply time: " + given +
               "; a reply time is 0 (give up at once unless the reply has already been decoded) or more";
    }

private:
    static std::chrono::milliseconds checked(std::chrono::milliseconds duration) {
        if (duration.count() < 0) throw std::invalid_argument(refusal(std::to_string(duration.count()) + " ms"));
        return duration;
    }

    std::chrono::milliseconds duration_;
};

}  // namespace quon::tavo::rr::qos

namespace quon::tavo::util {

// The reply time in milliseconds of the last ReplyTime policy in the list,
// or INT32_MAX ("wait for ever") when there is none.
int64_t getReplyTimeQoS(const std::vector<std::shared_ptr<rr::qos::QoS>>& qos);

}  // namespace quon::tavo::util
