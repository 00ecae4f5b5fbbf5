/*
 * Implements the timestamp over a protobuf message held by a shared pointer, whose deleter settles
 * ownership: a default-built entity frees its message, while a view leaves it to its owner.
 * Accessors and byte conversions work on that one message, so setting or parsing through a view
 * changes the owner's data too.
 */
#include <tavo/types/vyn/TimestampImpl.hpp>

#include <climits>

namespace quon {
namespace tavo {
namespace types {
namespace vyn {

void TimestampImpl::deleter(Message* message) { delete message; }
void TimestampImpl::noDeleter(Message*) {}

TimestampImpl::TimestampImpl() : wireMessage(new Message(), &TimestampImpl::deleter) {}
// The message must outlive this view and every pointer copied from getWireMessage, since none of
// them keeps it alive.
TimestampImpl::TimestampImpl(Message* message) : wireMessage(message, &TimestampImpl::noDeleter) {}
TimestampImpl::~TimestampImpl() = default;

std::unique_ptr<Timestamp> TimestampImpl::clone() const {
    auto twin = std::make_unique<TimestampImpl>();
    // The twin owns a new message, so a clone of a view no longer depends on the parent.
    twin->setTimestamp(getTimestamp());
    return twin;
}
bool TimestampImpl::keyEquals(const Timestamp&) const { return false; }
std::unique_ptr<Timestamp> TimestampImpl::cloneKey() const { return std::make_unique<TimestampImpl>(); }
bool TimestampImpl::hasKey() const { return false; }
double TimestampImpl::getTimestamp() const { return wireMessage->timestamp(); }
void TimestampImpl::setTimestamp(double value) { wireMessage->set_timestamp(value); }
void TimestampImpl::copy(const Timestamp& other) { setTimestamp(other.getTimestamp()); }

bool TimestampImpl::toByteArray(zmq::message_t& out) const {
    const std::size_t size = wireMessage->ByteSizeLong();
    // Protobuf takes the array size as an int; a larger size is refused before the cast, leaving
    // the output untouched.
    if (size > static_cast<std::size_t>(INT_MAX)) return false;
    out.rebuild(size);
    return wireMessage->SerializePartialToArray(out.data(), static_cast<int>(size));
}
bool TimestampImpl::toByteArray(std::string& out) const { return wireMessage->SerializePartialToString(&out); }
bool TimestampImpl::fromByteArray(const std::string& bytes) { return fromByteArray(bytes.data(), bytes.size()); }
bool TimestampImpl::fromByteArray(const void* data, std::size_t size) {
    // Clearing comes before the size check, so even refused oversized input discards the previous
    // value.
    wireMessage->Clear();
    if (size > static_cast<std::size_t>(INT_MAX)) return false;
    return wireMessage->ParsePartialFromArray(data, static_cast<int>(size)) && wireMessage->IsInitialized();
}

}  // namespace vyn
}  // namespace types
}  // namespace tavo
}  // namespace quon
