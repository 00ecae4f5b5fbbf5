#pragma once
#include <tavo/ps/DataEntity.hpp>

namespace quon {
namespace tavo {
namespace types {

// The layer's own time value: seconds since the Unix epoch.
class Timestamp : public ps::DataEntity<Timestamp> {
public:
    ~Timestamp() override = default;
    virtual double getTimestamp() const = 0;
    virtual void setTimestamp(double value) = 0;

    Timestamp& operator=(const Timestamp& other) {
        setTimestamp(other.getTimestamp());
        return *this;
    }

protected:
    Timestamp() = default;
    Timestamp(const Timestamp&) = default;
};

}  // namespace types
}  // namespace tavo
}  // namespace quon
