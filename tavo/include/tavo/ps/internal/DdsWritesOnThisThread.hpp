#pragma once
// The writes of DDS publishers under way on the calling thread, and what a
// listener that such a write called leaves to it. Fast DDS hands a sample to
// the readers of its own process on the writing thread, inside write().
#include <memory>
#include <utility>
#include <vector>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/topic/Topic.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace dds {

// Marks a write of a DDS publisher under way on the calling thread, for as
// long as it lives. A listener that a write called, which closes a publisher
// or ends the program, reaches close() or the destructor while that write
// uses its writer: no writer may be deleted under it.
class WriteOnThisThread {
public:
    WriteOnThisThread() { ++depth(); }
    ~WriteOnThisThread() { --depth(); }
    WriteOnThisThread(const WriteOnThisThread&) = delete;
    WriteOnThisThread& operator=(const WriteOnThisThread&) = delete;

    static bool any() { return depth() != 0; }

private:
    // A plain count: exit() destroys the thread's objects before it runs the
    // static destructors that may ask.
    static int& depth() {
        thread_local int writes = 0;
        return writes;
    }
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
    // A plain pointer, for exit() as WriteOnThisThread's count.
    static std::vector<std::shared_ptr<void>>*& pending() {
        thread_local std::vector<std::shared_ptr<void>>* held = nullptr;
        return held;
    }
};

// A write's own shares of the writer and of its topic, let go in that order
// (DDS refuses to delete a topic that a writer uses) as AfterWrites allows:
// the last share, when a close() has come meanwhile, releases the writer.
struct WritingShares {
    WritingShares() = default;
    WritingShares(const WritingShares&) = delete;
    WritingShares& operator=(const WritingShares&) = delete;
    ~WritingShares() {
        AfterWrites::release(std::move(writer));
        AfterWrites::release(std::move(topic));
    }

    std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
};

}  // namespace dds
}  // namespace ps
}  // namespace tavo
}  // namespace quon
