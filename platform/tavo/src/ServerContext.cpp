#include <tavo/rr/ServerContext.hpp>

namespace quon {
namespace tavo {
namespace rr {

// One slot per thread: each server thread sees only the context it installed.
thread_local ServerContextBase* ServerContextProvider::instance = nullptr;

namespace {

struct LastContext {
    ~LastContext() {
        delete ServerContextProvider::instance;
        ServerContextProvider::instance = nullptr;
    }
};

}  // namespace

void ServerContextProvider::deleteAtThreadEnd() {
    // Made on the thread's first context, destroyed as the thread ends.
    static thread_local LastContext last;
    (void)last;
}

}  // namespace rr
}  // namespace tavo
}  // namespace quon
