#pragma once
#include <climits>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include <zmq.hpp>

#include <tavo/TavoException.hpp>
#include <tavo/ps/VynDataEntity.hpp>
#include <tavo/util/List.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

// What an entity's setters throw for a missing nested value or an
// enumeration value the wire type does not have.
[[noreturn]] inline void refuseNull(const char* member) {
    throw DataEntityNullException(std::string("Member ") + member + " must not be NULL");
}

[[noreturn]] inline void refuseEnum(const char* member, long long value) {
    throw std::invalid_argument("Value " + std::to_string(value) + " is not valid for member " + member);
}

// The part every vyn entity class shares: the wire message that holds all
// member values, owned or viewed, and its conversion to and from bytes.
// Impl is the entity class, Msg its Protocol Buffers message.
template <typename T, typename Impl, typename Msg>
class VynEntity : public virtual T, public virtual VynDataEntity<T> {
public:
    using Message = Msg;

    ~VynEntity() override = default;

    // A new owning entity holding a copy of every member.
    std::unique_ptr<T> clone() const override {
        auto twin = std::make_unique<Impl>();
        twin->copy(static_cast<const Impl&>(*this));
        return twin;
    }
    // No type has key members.
    bool keyEquals(const T&) const override { return false; }
    std::unique_ptr<T> cloneKey() const override { return std::make_unique<Impl>(); }
    bool hasKey() const override { return false; }

    bool toByteArray(zmq::message_t& out) const override {
        const std::size_t size = wireMessage->ByteSizeLong();
        if (size > static_cast<std::size_t>(INT_MAX)) return false;
        out.rebuild(size);
        // Partial: an incomplete entity is sent with the fields it has.
        return wireMessage->SerializePartialToArray(out.data(), static_cast<int>(size));
    }
    bool toByteArray(std::string& out) const override {
        if (wireMessage->ByteSizeLong() > static_cast<std::size_t>(INT_MAX)) return false;
        return wireMessage->SerializePartialToString(&out);
    }
    bool fromByteArray(const std::string& bytes) override { return fromByteArray(bytes.data(), bytes.size()); }
    bool fromByteArray(const void* data, std::size_t size) override {
        wireMessage->Clear();
        if (size > static_cast<std::size_t>(INT_MAX)) return false;
        // Parsed partially and checked after, so that a payload missing a
        // required field is refused without the library logging it.
        return wireMessage->ParsePartialFromArray(data, static_cast<int>(size)) && wireMessage->IsInitialized();
    }

    // The message holding every member value; shared with the views over it.
    const std::shared_ptr<Msg>& getWireMessage() const { return wireMessage; }

protected:
    // The message and its ownership count in one allocation: a subscriber
    // makes one entity per received sample.
    VynEntity() : wireMessage(std::make_shared<Msg>()) {}
    // View over a message owned elsewhere, valid while that owner lives.
    explicit VynEntity(Msg* message) : wireMessage(message, util::list::NoopDeleter<Msg*>()) {}
    // View that shares ownership of whatever owns the message (a received
    // request), so it stays valid for as long as the view is held.
    explicit VynEntity(std::shared_ptr<Msg> message) : wireMessage(std::move(message)) {}

    std::shared_ptr<Msg> wireMessage;
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
