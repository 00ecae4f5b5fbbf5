#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include <zmq.hpp>

#include <tavo/ps/VynDataEntity.hpp>
#include <tavo/types/Timestamp.hpp>

#include <kesh/proto/tavoTypes.pb.h>

namespace quon {
namespace tavo {
namespace types {
namespace vyn {

// The vyn form of the layer's timestamp. Only ever a member of other entities
// (no topic carries it), so its byte operations are reached from this class
// alone.
class TimestampImpl : public Timestamp, private ps::VynDataEntity<Timestamp> {
public:
    using Message = generated::vyn::quon::tavo::types::Timestamp;

    static void deleter(Message* message);
    static void noDeleter(Message* message);

    TimestampImpl();
    // View over a sub-message owned by a parent entity or a received request.
    explicit TimestampImpl(Message* message);
    ~TimestampImpl() override;

    std::unique_ptr<Timestamp> clone() const override;
    bool keyEquals(const Timestamp& other) const override;
    std::unique_ptr<Timestamp> cloneKey() const override;
    bool hasKey() const override;
    double getTimestamp() const override;
    void setTimestamp(double value) override;

    void copy(const Timestamp& other) override;
    bool toByteArray(zmq::message_t& out) const override;
    bool toByteArray(std::string& out) const override;
    bool fromByteArray(const std::string& bytes) override;
    bool fromByteArray(const void* data, std::size_t size) override;

    const std::shared_ptr<Message>& getWireMessage() const { return wireMessage; }

private:
    std::shared_ptr<Message> wireMessage;
};

}  // namespace vyn
}  // namespace types
}  // namespace tavo
}  // namespace quon
