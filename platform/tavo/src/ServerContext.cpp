#include <tavo/rr/ServerContext.hpp>

namespace quon {
namespace tavo {
namespace rr {

// One slot per thread: each server thread sees only the context it installed.
thread_local ServerContextBase* ServerContextProvider::instance = nullptr;

}  // namespace rr
}  // namespace tavo
}  // namespace quon
