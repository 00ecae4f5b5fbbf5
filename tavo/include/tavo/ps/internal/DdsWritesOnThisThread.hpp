#pragma once
// The writes of DDS publishers under way on the calling thread, and what a
// listener that such a write called leaves to it. Fast DDS hands a sample to
// the readers of its own process on the writing thread, inside write().
#include <memory>
#include <utility>
#include <vector>

namespace quon {
namespace tavo {
namespace ps {
namespace dds {

// The publishers whose write is under way on the calling thread, innermost
// last. A listener that closes the publisher whose write called it, or ends
// the process, reaches close() or the destructor while that write still
// holds the publisher's lock and uses its writer: such a close() may neither
// wait for the write nor delete the writer under it.
class WriteOnThisThread {
public:
    explicit WriteOnThisThread(const void* publisher) : publisher_(publisher), outer_(innermost()) {
        innermost() = this;
    }
    ~WriteOnThisThread() { innermost() = outer_; }
    WriteOnThisThread(const WriteOnThisThread&) = delete;
    WriteOnThisThread& operator=(const WriteOnThisThread&) = delete;

    static bool any() { return innermost() != nullptr; }

    static bool of(const void* publisher) {
        for (const WriteOnThisThread* w = innermost(); w != nullptr; w = w->outer_) {
            if (w->publisher_ == publisher) return true;
        }
        return false;
    }

private:
    // A plain pointer: exit() destroys the thread's objects before it runs
    // the static destructors that may ask.
    static const WriteOnThisThread*& innermost() {
        thread_local const WriteOnThisThread* w = nullptr;
        return w;
    }

    const void* publisher_;
    const WriteOnThisThread* outer_;
};

// DDS entities let go under a write of this thread (by a listener that the
// write called). Deleting a writer there can wait for Fast DDS's event thread
// while that thread waits for the writer that is writing: they are let go
// once the outermost write of the thread has returned, in the order given,
// and never when it does not return (exit() from the listener).
class AfterWrites {
public:
    static void release(std::shared_ptr<void> holder) {
        if (!holder) return;
        if (!WriteOnThisThread::any()) {
            holder.reset();
            return;
        }
        std::vector<std::shared_ptr<void>>*& held = pending();
        if (held == nullptr) held = new std::vector<std::shared_ptr<void>>();
        held->push_back(std::move(holder));
    }

    // Called by every write once it holds no lock of its publisher.
    static void releasePending() {
        if (WriteOnThisThread::any() || pending() == nullptr) return;
        std::unique_ptr<std::vector<std::shared_ptr<void>>> held(pending());
        pending() = nullptr;
        for (std::shared_ptr<void>& holder : *held) holder.reset();
    }

private:
    // A plain pointer, as WriteOnThisThread's.
    static std::vector<std::shared_ptr<void>>*& pending() {
        thread_local std::vector<std::shared_ptr<void>>* held = nullptr;
        return held;
    }
};

}  // namespace dds
}  // namespace ps
}  // namespace tavo
}  // namespace quon
