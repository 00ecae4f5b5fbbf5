#pragma once
#include <memory>
#include <utility>

#include <tavo/opcua/UaTypes.hpp>

namespace quon::tavo::util {

// Owns an OPC UA value through `Holder`: a std::shared_ptr for values that
// are shared (node ids: copies of a UaCpp share one UA_NodeId), a
// std::unique_ptr with the value's delete function for values that are
// handed over (responses).
template <class V, class Holder>
class UaCpp {
public:
    UaCpp() = default;
    explicit UaCpp(Holder holder) : holder_(std::move(holder)) {}

    V* get() const { return holder_.get(); }
    V& operator*() const { return *holder_; }
    V* operator->() const { return holder_.get(); }
    explicit operator bool() const { return static_cast<bool>(holder_); }

    const Holder& holder() const { return holder_; }
    Holder release() { return std::move(holder_); }

private:
    Holder holder_;
};

using NodeId = UaCpp<UA_NodeId, std::shared_ptr<UA_NodeId>>;
using ReadResponse = UaCpp<UA_ReadResponse, std::unique_ptr<UA_ReadResponse, void (*)(UA_ReadResponse*)>>;
using WriteResponse = UaCpp<UA_WriteResponse, std::unique_ptr<UA_WriteResponse, void (*)(UA_WriteResponse*)>>;

// A shared deep copy of `id`.
NodeId makeNodeId(const UA_NodeId& id);

}  // namespace quon::tavo::util
