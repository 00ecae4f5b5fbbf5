#pragma once
#include <cstddef>
#include <string>

#include <zmq.hpp>

#include <tavo/ps/DataEntity.hpp>

namespace quon {
namespace tavo {
namespace ps {

// What the vyn binding adds to every data entity: its bytes on the wire and a
// member-wise copy from any implementation of T.
template <typename T>
class VynDataEntity : public DataEntity<T> {
public:
    ~VynDataEntity() override = default;
    // Rebuilds `out` to exactly the encoded size and encodes into its buffer.
    virtual bool toByteArray(zmq::message_t& out) const = 0;
    virtual bool toByteArray(std::string& out) const = 0;
    // Replaces the whole content; false when the bytes are malformed or a
    // required field is missing at any level.
    virtual bool fromByteArray(const std::string& bytes) = 0;
    virtual bool fromByteArray(const void* data, std::size_t size) = 0;
    virtual void copy(const T& other) = 0;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
