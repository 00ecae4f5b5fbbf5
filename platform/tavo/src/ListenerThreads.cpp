#include <tavo/util/ListenerThreads.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/Signals.hpp>

namespace quon::tavo::util {
namespace {

// How long the end of the program waits for the listener calls and writes
// under way on other threads: they may touch the logging library, which
// goes right after. A call that takes longer is let be.
constexpr std::chrono::milliseconds PROGRAM_END_WAIT{2000};

// Plain thread-local values: exit() destroys the thread's objects before it
// runs the static destructors that may ask, and what is pending when exit()
// is called inside a mark is never released.
int& depth() {
    thread_local int marks = 0;
    return marks;
}

// Whether the outermost mark of the thread is a LISTENER, whose thread may
// still hold the middleware's locks once it has returned.
bool& listenerOutermost() {
    thread_local bool listener = false;
    return listener;
}

// The marks of the thread that a middleware's call made (not BACKLOG).
int& middlewareDepth() {
    thread_local int marks = 0;
    return marks;
}

using Pending = std::vector<std::function<void()>>;

Pending*& pending() {
    thread_local Pending* held = nullptr;
    return held;
}

void runAll(Pending& releases) {
    for (std::function<void()>& release : releases) {
        release();
        release = nullptr;
    }
}

// Plain data, so that they are there for whatever runs after the object
// below is gone.
std::atomic<bool> ending{false};
std::atomic<bool> exiting{false};
// Threads inside their outermost mark, the hand-off of what it let go
// included.
std::atomic<int> threadsInside{0};

// The plug-ins' last exit work. Never destroyed: a plug-in may register it
// while the program ends.
class LibrariesEnd {
public:
    // False once the work has been taken: the end is under way or done.
    bool add(void (*work)()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken_) return false;
        work_.push_back(work);
        return true;
    }

    std::vector<void (*)()> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ = true;
        return std::move(work_);
    }

private:
    std::mutex mutex_;
    std::vector<void (*)()> work_;
    bool taken_ = false;
};

LibrariesEnd& librariesEnd() {
    static auto* const end = new LibrariesEnd();
    return *end;
}

// The release threads, each a batch in the order let go, joined as they
// finish. Made as libtavo is loaded, after the logging library it links, so
// it is destroyed before that library's static objects at the end of the
// program: then it first lets the marks under way on other threads end
// (bounded), then joins every release thread.
class ProgramEnd {
public:
    ProgramEnd() = default;
    ProgramEnd(const ProgramEnd&) = delete;
    ProgramEnd& operator=(const ProgramEnd&) = delete;

    void run(std::function<void()> work) {
        // Once set, this object may be gone already.
        if (!exiting.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!exiting.load()) {
                joinFinished();
                auto done = std::make_shared<std::atomic<bool>>(false);
                try {
                    threads_.push_back({startThread([work, done]() mutable {
                                            work();
                                            work = nullptr;
                                            done->store(true);
                                        }),
                                        done});
                    return;
                } catch (const std::system_error&) {
                    // No thread to spare: releasing here could wait for this
                    // very thread, so the entities stay, unused.
                }
            }
        }
        leaveToProcessEnd(std::move(work));
    }

    ~ProgramEnd() {
        ending = true;
        // A child forked from the libraries' user has none of these threads,
        // nor another thread that could hold the lock or a mark: what the
        // parent's threads do stays theirs. One forked before has only what
        // it started itself.
        if (forkedFromLibrariesUser()) {
            exiting = true;
            (void)new std::vector<Entry>(std::move(threads_));
            return;
        }
        // A program may end inside a mark of its own (exit() in a listener).
        const int own = depth() > 0 ? 1 : 0;
        const auto until = std::chrono::steady_clock::now() + PROGRAM_END_WAIT;
        while (threadsInside.load() > own && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::vector<Entry> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            exiting = true;
            all.swap(threads_);
        }
        for (Entry& entry : all) entry.thread.join();
        for (void (*work)() : librariesEnd().take()) work();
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
};

ProgramEnd programEnd;

// The outermost mark of the thread has ended: what was let go meanwhile is
// released, the releases' own let-gos included.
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
    programEnd.run([batch] { runAll(*batch); });
}

}  // namespace

ListenerThreadMark::ListenerThreadMark(Kind kind) : backlog_(kind == BACKLOG) {
    if (depth() == 0) {
        listenerOutermost() = kind != WRITE;
        threadsInside.fetch_add(1);
    }
    ++depth();
    if (!backlog_) ++middlewareDepth();
}

ListenerThreadMark::~ListenerThreadMark() {
    if (!backlog_) --middlewareDepth();
    if (--depth() != 0) return;
    endOfMarks();
    threadsInside.fetch_sub(1);
}

bool insideListenerThreadMark() { return depth() != 0; }

bool insideMiddlewareListenerCall() { return middlewareDepth() != 0; }

void runOutsideListeners(std::function<void()> release) {
    if (!release) return;
    if (depth() == 0) {
        release();
        return;
    }
    Pending*& held = pending();
    if (held == nullptr) held = new Pending();
    held->push_back(std::move(release));
}

void releaseOutsideListeners(std::shared_ptr<void> holder) {
    if (!holder) return;
    runOutsideListeners([holder = std::move(holder)]() mutable { holder.reset(); });
}

bool programEnding() { return ending.load(); }

void beginProgramEnd() { ending = true; }

void endBeginsBeforeWhatIsMade(const std::string& what) {
    static auto* const mutex = new std::mutex();
    static auto* const marked = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(*mutex);
    if (!marked->insert(what).second) return;
    // Exit handlers run in the reverse order of their registration, static
    // destructors among them: this one runs before those of whatever was
    // made until now.
    std::atexit([] { ending = true; });
}

void atLibrariesEnd(void (*work)()) {
    // Registered once the libraries' end has run (by a plug-in first used in
    // the exit work of a library loaded before libtavo): the exit handlers
    // still to run are the only ones left.
    if (!librariesEnd().add(work)) std::atexit(work);
}

bool processExiting() { return exiting.load(); }

void leaveToProcessEnd(std::function<void()> work) {
    static auto* const mutex = new std::mutex();
    static auto* const left = new std::vector<std::function<void()>>();
    std::lock_guard<std::mutex> lock(*mutex);
    left->push_back(std::move(work));
}

}  // namespace quon::tavo::util
