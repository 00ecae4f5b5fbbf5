#pragma once
// The parts of the publish/subscribe API that carry no data type: the
// instance state and event of a sample, and the handle of a registration.
// Plug-ins and the layer's Python module use them without the typed
// publisher and subscriber interfaces.
#include <cstdint>

namespace quon {
namespace tavo {
namespace ps {

enum InstanceState : std::int32_t {
    ALIVE = 0,
    NOT_ALIVE = 1,
    ANY = 2,  // only in filters
};

enum InstanceEvent : std::int32_t {
    CREATED = 0,  // first sample of an instance, or the first after it was not alive
    UPDATED = 1,
    REMOVED = 2,
};

class Subscription {
public:
    virtual void close() = 0;
    virtual ~Subscription() = default;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
