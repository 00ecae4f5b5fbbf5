#pragma once
#include <memory>

#include <tavo/TavoException.hpp>
#include <tavo/rr/ServerContext.hpp>

namespace quon {
namespace tavo {
namespace rr {

// The context of one request served over vyn. It never keeps the middleware
// instance alive: once that is gone, getTavo() answers an empty pointer.
template <typename R>
class ServerContextVyn : public virtual ServerContext<R> {
public:
    explicit ServerContextVyn(std::weak_ptr<Tavo> tavo) : tavo_(std::move(tavo)) {}
    std::shared_ptr<Tavo> getTavo() const override { return tavo_.lock(); }
    ~ServerContextVyn() override = default;
    // Every request served here has exactly one reply.
    std::shared_ptr<void> createAmi() override { throw IllegalStateException("Non AMI request"); }

private:
    std::weak_ptr<Tavo> tavo_;
};

}  // namespace rr
}  // namespace tavo
}  // namespace quon
