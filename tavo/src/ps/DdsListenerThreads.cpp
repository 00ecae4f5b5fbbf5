#include <tavo/ps/internal/DdsListenerThreads.hpp>

#include <string>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/util/LogThrottle.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace dds {

namespace {

// Plain thread-local values, compiled once for every binding library: exit()
// destroys the thread's objects before it runs the static destructors that
// may ask.
template <bool Listener>
int& depth() {
    thread_local int marks = 0;
    return marks;
}

}  // namespace

template <bool Listener>
OnThisThread<Listener>::OnThisThread() : mark_(Listener ? util::ListenerThreadMark::LISTENER
                                                         : util::ListenerThreadMark::WRITE) {
    ++depth<Listener>();
}

template <bool Listener>
OnThisThread<Listener>::~OnThisThread() {
    // Before the libraries' mark ends, which releases what was let go.
    --depth<Listener>();
}

template class OnThisThread<false>;
template class OnThisThread<true>;

bool insideListenerOrWrite() { return depth<false>() != 0 || depth<true>() != 0; }

void refuseInsideListener(const char* kind, const Uri& uri) {
    if (!insideListenerOrWrite()) return;
    const bool writing = depth<false>() != 0;
    // Never destroyed: a program may end from a listener.
    static auto* const refusals = new util::LogThrottle();
    const std::string text =
        std::string("A DDS ") + kind + (writing ? MADE_INSIDE_WRITE : MADE_INSIDE_LISTENER) + " Uri: " + uri.string();
    std::string note;
    if (refusals->admit(note)) TAVO_LOG_ERROR(logging::getLogger("korr.tavo.dds.internal"), text << note);
    throw TavoException(text);
}

}  // namespace dds
}  // namespace ps
}  // namespace tavo
}  // namespace quon
