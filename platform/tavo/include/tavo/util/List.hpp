#pragma once
#include <memory>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

namespace quon {
namespace tavo {
namespace util {
namespace list {

// Deleter of a shared pointer that only looks at what someone else owns.
template <typename P>
struct NoopDeleter {
    void operator()(P) const noexcept {}
};

// One new owning entity per element of a repeated message field, each a
// whole copy of its element.
template <typename T, typename Impl, typename Msg>
std::vector<std::shared_ptr<T>> createVector(const google::protobuf::RepeatedPtrField<Msg>& field) {
    std::vector<std::shared_ptr<T>> out;
    out.reserve(static_cast<std::size_t>(field.size()));
    for (const auto& element : field) {
        auto entity = std::make_shared<Impl>();
        *entity->getWireMessage() = element;
        out.push_back(std::move(entity));
    }
    return out;
}

}  // namespace list
}  // namespace util
}  // namespace tavo
}  // namespace quon
