#include <tavo/ps/internal/DdsWritesOnThisThread.hpp>

#include <string>
#include <vector>

#include <log4cplus/loggingmacros.h>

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
// may ask, and what is pending when exit() is called from a listener is
// never deleted.
int& depth() {
    thread_local int writes = 0;
    return writes;
}

using Pending = std::vector<std::function<void()>>;

Pending*& pending() {
    thread_local Pending* held = nullptr;
    return held;
}

void runPending() {
    while (Pending* held = pending()) {
        pending() = nullptr;
        for (std::function<void()>& deletion : *held) {
            deletion();
            deletion = nullptr;
        }
        delete held;
    }
}

}  // namespace

WriteOnThisThread::WriteOnThisThread() { ++depth(); }

WriteOnThisThread::~WriteOnThisThread() {
    if (--depth() == 0) runPending();
}

bool WriteOnThisThread::any() { return depth() != 0; }

void AfterWrites::run(std::function<void()> deletion) {
    if (!deletion) return;
    if (!WriteOnThisThread::any()) {
        deletion();
        return;
    }
    Pending*& held = pending();
    if (held == nullptr) held = new Pending();
    held->push_back(std::move(deletion));
}

void AfterWrites::release(std::shared_ptr<void> holder) {
    if (!holder) return;
    run([holder = std::move(holder)]() mutable { holder.reset(); });
}

void refuseInsideWrite(const char* kind, const Uri& uri) {
    if (!WriteOnThisThread::any()) return;
    // Never destroyed: a program may end from a listener.
    static auto* const refusals = new util::LogThrottle();
    const std::string text = std::string("A DDS ") + kind + MADE_INSIDE_WRITE + " Uri: " + uri.string();
    std::string note;
    if (refusals->admit(note)) LOG4CPLUS_ERROR(logging::getLogger("korr.tavo.dds.internal"), text << note);
    throw TavoException(text);
}

}  // namespace dds
}  // namespace ps
}  // namespace tavo
}  // namespace quon
