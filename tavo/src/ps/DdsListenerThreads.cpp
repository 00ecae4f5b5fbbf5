#include <tavo/ps/internal/DdsListenerThreads.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <log4cplus/loggingmacros.h>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/util/ForkedChild.hpp>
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
template <bool Listener>
int& depth() {
    thread_local int marks = 0;
    return marks;
}

// Whether the outermost mark of the thread is a listener call, whose thread
// still holds Fast DDS's locks once it has returned.
bool& listenerOutermost() {
    thread_local bool listener = false;
    return listener;
}

using Pending = std::vector<std::function<void()>>;

Pending*& pending() {
    thread_local Pending* held = nullptr;
    return held;
}

bool marked() { return depth<false>() != 0 || depth<true>() != 0; }

void runAll(Pending& deletions) {
    for (std::function<void()>& deletion : deletions) {
        deletion();
        deletion = nullptr;
    }
}

// Set as the process exits, once the release threads are being joined.
// Plain data, so that it is there for whatever is destroyed after it is set.
std::atomic<bool> exiting{false};

// The threads that delete what listener calls let go, each a batch in the
// order let go. They are joined as they finish, and all of them before the
// process's own static objects (the logging library's among them) go at
// exit.
class ReleaseThreads {
public:
    static ReleaseThreads& instance() {
        static ReleaseThreads releases;
        return releases;
    }

    void run(std::function<void()> work) {
        // Once set, this object may be gone already.
        if (!exiting.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!exiting.load()) {
                joinFinished();
                auto done = std::make_shared<std::atomic<bool>>(false);
                try {
                    threads_.push_back({std::thread([work, done]() mutable {
                                            work();
                                            work = nullptr;
                                            done->store(true);
                                        }),
                                        done});
                    return;
                } catch (const std::system_error&) {
                    // No thread to spare: deleting here could wait for this
                    // very thread, so the entities stay, unused.
                }
            }
        }
        leaveToProcessEnd(std::move(work));
    }

    ~ReleaseThreads() {
        // A forked child has none of these threads, nor another thread that
        // could hold the lock: what the parent's threads do stays theirs.
        if (process_.inherited()) {
            exiting = true;
            (void)new std::vector<Entry>(std::move(threads_));
            return;
        }
        std::vector<Entry> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            exiting = true;
            all.swap(threads_);
        }
        for (Entry& entry : all) entry.thread.join();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void joinFinished() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::vector<Entry> threads_;
    const util::OwningProcess process_;
};

// The outermost mark of the thread has ended: what was let go meanwhile is
// deleted, the deletions' own releases included.
void endOfMarks() {
    if (!listenerOutermost()) {
        while (Pending* held = pending()) {
            pending() = nullptr;
            runAll(*held);
            delete held;
        }
        return;
    }
    Pending* held = pending();
    if (held == nullptr) return;
    pending() = nullptr;
    std::shared_ptr<Pending> batch(held);
    ReleaseThreads::instance().run([batch] { runAll(*batch); });
}

}  // namespace

template <bool Listener>
OnThisThread<Listener>::OnThisThread() {
    if (!marked()) listenerOutermost() = Listener;
    ++depth<Listener>();
}

template <bool Listener>
OnThisThread<Listener>::~OnThisThread() {
    --depth<Listener>();
    if (!marked()) endOfMarks();
}

template class OnThisThread<false>;
template class OnThisThread<true>;

bool insideListenerOrWrite() { return marked(); }

void OutsideListeners::run(std::function<void()> deletion) {
    if (!deletion) return;
    if (!marked()) {
        deletion();
        return;
    }
    Pending*& held = pending();
    if (held == nullptr) held = new Pending();
    held->push_back(std::move(deletion));
}

void OutsideListeners::release(std::shared_ptr<void> holder) {
    if (!holder) return;
    run([holder = std::move(holder)]() mutable { holder.reset(); });
}

void refuseInsideListener(const char* kind, const Uri& uri) {
    if (!marked()) return;
    const bool writing = depth<false>() != 0;
    // Never destroyed: a program may end from a listener.
    static auto* const refusals = new util::LogThrottle();
    const std::string text =
        std::string("A DDS ") + kind + (writing ? MADE_INSIDE_WRITE : MADE_INSIDE_LISTENER) + " Uri: " + uri.string();
    std::string note;
    if (refusals->admit(note)) LOG4CPLUS_ERROR(logging::getLogger("korr.tavo.dds.internal"), text << note);
    throw TavoException(text);
}

bool processExiting() { return exiting.load(); }

void leaveToProcessEnd(std::function<void()> work) {
    static auto* const mutex = new std::mutex();
    static auto* const left = new std::vector<std::function<void()>>();
    std::lock_guard<std::mutex> lock(*mutex);
    left->push_back(std::move(work));
}

}  // namespace dds
}  // namespace ps
}  // namespace tavo
}  // namespace quon
