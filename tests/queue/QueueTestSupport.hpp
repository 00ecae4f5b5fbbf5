#pragma once
// A small data type with a keyless and a keyed binding implementation, so
// the engine's instance bookkeeping can be exercised, and a foreign
// implementation that the engine must refuse.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tavo/Util.hpp>
#include <tavo/ps/DataEntity.hpp>
#include <tavo/ps/queue/QueuedSubscriberImpl.hpp>

namespace queuetest {

using namespace quon::tavo::ps;

class Sample : public DataEntity<Sample> {
public:
    virtual int getKey() const = 0;
    virtual int getValue() const = 0;
};

template <bool Keyed>
class SampleImplT : public virtual Sample {
public:
    explicit SampleImplT(int key = 0, int value = 0) : key(key), value(value) {}
    int getKey() const override { return key; }
    int getValue() const override { return value; }
    std::unique_ptr<Sample> clone() const override { return std::make_unique<SampleImplT>(key, value); }
    bool keyEquals(const Sample& other) const override { return Keyed && key == other.getKey(); }
    std::unique_ptr<Sample> cloneKey() const override { return std::make_unique<SampleImplT>(key, 0); }
    bool hasKey() const override { return Keyed; }
    void copy(const Sample& other) {
        key = other.getKey();
        value = other.getValue();
    }

private:
    int key;
    int value;
};

using KeylessImpl = SampleImplT<false>;
using KeyedImpl = SampleImplT<true>;

class ForeignImpl : public Sample {
public:
    int getKey() const override { return 0; }
    int getValue() const override { return -1; }
    std::unique_ptr<Sample> clone() const override { return std::make_unique<ForeignImpl>(); }
    bool keyEquals(const Sample&) const override { return true; }
    std::unique_ptr<Sample> cloneKey() const override { return std::make_unique<ForeignImpl>(); }
    bool hasKey() const override { return false; }
};

using Engine = queue::detail::QueuedSubscriberImpl<Sample, KeylessImpl>;
using KeyedEngine = queue::detail::QueuedSubscriberImpl<Sample, KeyedImpl>;
using Events = std::vector<std::shared_ptr<DataEvent<Sample>>>;
using std::chrono::milliseconds;

inline std::shared_ptr<Engine> makeEngine(std::vector<std::shared_ptr<qos::QoS>> qos = {}) {
    return std::make_shared<Engine>(qos);
}
inline std::shared_ptr<KeyedEngine> makeKeyedEngine() {
    return std::make_shared<KeyedEngine>(std::vector<std::shared_ptr<qos::QoS>>{});
}

inline long nowMs() { return quon::tavo::util::currentTimeMillis(); }
inline double seconds(long ms) { return quon::tavo::util::timestampToDouble(ms); }

// A sample from a live source, stamped and received now unless told otherwise.
template <typename E>
void feed(E& engine, int value, int key = 0) {
    using Impl = std::conditional_t<std::is_same_v<E, KeyedEngine>, KeyedImpl, KeylessImpl>;
    const long now = nowMs();
    engine.newData(std::make_unique<Impl>(key, value), seconds(now), 1, now);
}
template <typename E>
void loseSource(E& engine) {
    engine.newData(nullptr, 0.0, 0, nowMs());
}

inline int valueOf(const DataEvent<Sample>& event) { return event.getData() ? event.getData()->getValue() : -1; }

// Takes every queued event without waiting, to look at what ingest made.
template <typename E>
Events drainEvents(E& engine, const DataEventFilter<Sample>& filter = DataEventFilter<Sample>()) {
    Events events;
    engine.readDataEvents(filter, events, 0, milliseconds(0));
    return events;
}

inline std::vector<int> values(const std::vector<std::shared_ptr<Sample>>& samples) {
    std::vector<int> out;
    for (const auto& s : samples) out.push_back(s->getValue());
    return out;
}

inline DataEventFilter<Sample> filterOf(InstanceState state, std::set<InstanceEvent> events = {}) {
    DataEventFilter<Sample> filter;
    filter.setInstanceState(state).setInstanceEvents(events);
    return filter;
}

// Captures what the engine writes on std::cerr while it lives.
class CerrCapture {
public:
    CerrCapture() : previous(std::cerr.rdbuf(buffer.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(previous); }
    std::string text() const { return buffer.str(); }

private:
    std::ostringstream buffer;
    std::streambuf* previous;
};

}  // namespace queuetest
