#pragma once
#include <functional>
#include <memory>
#include <utility>

#include <tavo/Future.hpp>

namespace quon {
namespace tavo {

class Tavo;

namespace rr {

// Root of all request/reply entities; a service object is handed to the
// server as std::shared_ptr<RrEntity> and recognised by dynamic cast.
class RrEntity {
public:
    virtual ~RrEntity() = default;
};

// Handle of a connection listener: destroying it removes the listener.
// Move-only, so that the remover runs exactly once.
class ListenerRegistration {
public:
    ListenerRegistration() = default;
    explicit ListenerRegistration(std::function<void()> remover) : remover_(std::move(remover)) {}
    ListenerRegistration(ListenerRegistration&& other) noexcept : remover_(std::exchange(other.remover_, nullptr)) {}
    ListenerRegistration& operator=(ListenerRegistration&& other) noexcept {
        if (this != &other) {
            release();
            remover_ = std::exchange(other.remover_, nullptr);
        }
        return *this;
    }
    ListenerRegistration(const ListenerRegistration&) = delete;
    ListenerRegistration& operator=(const ListenerRegistration&) = delete;
    ~ListenerRegistration() { release(); }

private:
    void release() noexcept {
        if (remover_) {
            auto remover = std::exchange(remover_, nullptr);
            try {
                remover();
            } catch (...) {
                // A destructor must not throw; a failed removal leaves a listener that
                // holds no more than a callable.
            }
        }
    }

    std::function<void()> remover_;
};

class ClientRrEntity : public virtual RrEntity {
public:
    ~ClientRrEntity() override = default;
    virtual std::shared_ptr<Tavo> getTavo() const = 0;
    // Only classes with nothing to release keep this default.
    virtual void close() {}
    virtual future<void> asyncConnect() = 0;
    virtual ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) = 0;
};

}  // namespace rr
}  // namespace tavo
}  // namespace quon
