#pragma once
#include <memory>

namespace quon {
namespace tavo {
namespace ps {

// Root of every data entity. Bases that stand for a data entity inherit it
// virtually, so an implementation holds exactly one.
class DataEntityBase {
public:
    virtual ~DataEntityBase() = default;
};

template <typename T>
class DataEntity : virtual public DataEntityBase {
public:
    ~DataEntity() override = default;
    virtual std::unique_ptr<T> clone() const = 0;
    virtual bool keyEquals(const T& other) const = 0;
    virtual std::unique_ptr<T> cloneKey() const = 0;
    virtual bool hasKey() const = 0;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
