#pragma once
// The single-owner handle that a binding's entry point hands out over an
// entity that must live in shared ownership (it gives its middleware weak
// references to itself, and helpers such as instance publishers may hold
// shares of it). Middleware-neutral: each binding's delegators derive from it
// and add the forwarding of their interface.
#include <memory>
#include <utility>

#include <tavo/util/ForkedChild.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

template <typename Held>
class SharedEntityHandle {
public:
    explicit SharedEntityHandle(std::shared_ptr<Held> entity) : entity(std::move(entity)) {}

protected:
    // A child forked after the handle was made leaves the entity to the
    // parent.
    ~SharedEntityHandle() { util::keepInForkedChild(process, entity); }

    // So does its close() there.
    bool leftToParent() const noexcept { return util::leftToParent(process); }

    // A new entity of the concrete class Made (Held or derived from it) behind
    // a new handle of class Handle, after the entity's init(). When init()
    // throws, the handle and with it the entity are destroyed and the
    // exception passes on.
    template <typename Handle, typename Made, typename... Args>
    static std::unique_ptr<Handle> open(Args&&... args) {
        std::unique_ptr<Handle> handle(new Handle(std::make_shared<Made>(std::forward<Args>(args)...)));
        static_cast<SharedEntityHandle&>(*handle).entity->init();
        return handle;
    }

    // For forwarded calls that may run a callback deleting this handle: the
    // temporary keeps the entity alive to the end of the full expression.
    std::shared_ptr<Held> held() const { return entity; }

    // For forwarded calls that run no callback, and for sharing the entity.
    Held& ref() const { return *entity; }
    const std::shared_ptr<Held>& shared() const { return entity; }

private:
    const std::shared_ptr<Held> entity;
    const util::OwningProcess process;
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
