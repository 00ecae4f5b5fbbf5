#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace quon::tavo::rr::qos {

// Root of the request/reply QoS policies; bindings pick the ones they know
// with dynamic casts.
class QoS {
public:
    virtual ~QoS() = default;
};

// How long a client waits for a reply before the call fails with a timeout.
class ReplyTime : public virtual QoS {
public:
    explicit ReplyTime(std::chrono::milliseconds duration) : duration_(duration) {}
    std::chrono::milliseconds getDuration() const { return duration_; }

private:
    std::chrono::milliseconds duration_;
};

}  // namespace quon::tavo::rr::qos

namespace quon::tavo::util {

// The reply time in milliseconds of the last ReplyTime policy in the list,
// or INT32_MAX ("wait for ever") when there is none.
int64_t getReplyTimeQoS(const std::vector<std::shared_ptr<rr::qos::QoS>>& qos);

}  // namespace quon::tavo::util
