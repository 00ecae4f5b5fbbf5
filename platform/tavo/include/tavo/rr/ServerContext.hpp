#pragma once
#include <memory>

namespace quon {
namespace tavo {

class Tavo;

namespace rr {

// What a service implementation sees of the request it is serving.
class ServerContextBase {
public:
    virtual std::shared_ptr<Tavo> getTavo() const = 0;
    virtual ~ServerContextBase() = default;
};

// R is the reply type of the request being served.
template <typename R>
class ServerContext : public virtual ServerContextBase {
public:
    // Handle for several replies to one request; the type is left open because
    // no server here offers multi-reply requests.
    virtual std::shared_ptr<void> createAmi() = 0;
};

// The context of the request that the current thread is serving.
class ServerContextProvider {
public:
    // Owned; lives in the middleware layer's library.
    static thread_local ServerContextBase* instance;

    template <typename C>
    static void setInstance(std::unique_ptr<C>& context) {
        ServerContextBase* next = context.release();
        ServerContextBase* previous = instance;
        instance = next;
        delete previous;
        if (next != nullptr) deleteAtThreadEnd();
    }

private:
    // The thread's last context goes with the thread.
    static void deleteAtThreadEnd();
};

}  // namespace rr
}  // namespace tavo
}  // namespace quon
