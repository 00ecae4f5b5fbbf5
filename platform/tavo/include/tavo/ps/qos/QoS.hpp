#pragma once
#include <chrono>

namespace quon {
namespace tavo {
namespace ps {
namespace qos {

// Entries of a QoS list are told apart by their dynamic type.
class QoS {
public:
    virtual ~QoS() = default;
};

class DurationBasedQoS : public virtual QoS {
public:
    explicit DurationBasedQoS(std::chrono::milliseconds duration = std::chrono::milliseconds(0)) : duration_(duration) {}
    // 0 means the setting is off.
    std::chrono::milliseconds getDuration() const { return duration_; }
    void setDuration(std::chrono::milliseconds duration) { duration_ = duration; }

private:
    std::chrono::milliseconds duration_;
};

// Largest age a sample may have when it is received.
class Latency : public virtual DurationBasedQoS {
public:
    explicit Latency(std::chrono::milliseconds duration = std::chrono::milliseconds(0)) : DurationBasedQoS(duration) {}
};

// Longest time a received sample stays available for reading.
class Deadline : public virtual DurationBasedQoS {
public:
    explicit Deadline(std::chrono::milliseconds duration = std::chrono::milliseconds(0)) : DurationBasedQoS(duration) {}
};

}  // namespace qos
}  // namespace ps
}  // namespace tavo
}  // namespace quon
