#pragma once
// The writes of DDS publishers under way on the calling thread, and what a
// listener that such a write called leaves to it. Fast DDS hands a sample to
// the readers of its own process on the writing thread, inside write().
#include <functional>
#include <memory>
#include <utility>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <tavo/Uri.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace dds {

// Marks a write of a DDS publisher under way on the calling thread, for as
// long as it lives. A listener that a write called, which lets go of an
// entity or ends the program, does so while that write holds the writer's
// lock and the locks of the readers it delivers to. When the outermost
// write of the thread ends, what was let go meanwhile is deleted (see
// AfterWrites).
class WriteOnThisThread {
public:
    WriteOnThisThread();
    ~WriteOnThisThread();
    WriteOnThisThread(const WriteOnThisThread&) = delete;
    WriteOnThisThread& operator=(const WriteOnThisThread&) = delete;

    static bool any();
};

// How every DDS entity of this layer (writer, DDS publisher, reader, DDS
// subscriber, topic, and the shares of the participant) is deleted. Fast DDS
// deletes an entity by waiting for its event thread, and that thread may be
// waiting for a writer or a reader that a write of the deleting thread holds
// (a heartbeat to a reader of this process): an entity let go under a write
// of this thread is deleted once the outermost write of the thread has
// returned, in the order let go, and never when it does not return (exit()
// from the listener). Elsewhere it is deleted at once.
class AfterWrites {
public:
    // Runs `deletion` at once, or once the outermost write of this thread
    // has returned; it is dropped right after it ran, and with it what it
    // holds. It never throws.
    static void run(std::function<void()> deletion);

    // Drops `holder` as run() would: its last share may delete entities.
    static void release(std::shared_ptr<void> holder);
};

// A holder of a DDS entity whose last share deletes it as AfterWrites
// allows: `deletion` gets the entity and holds what must outlive it (the
// entities it was made from), which it lets go once it has deleted it.
template <class Entity, class Deletion>
std::shared_ptr<Entity> holdEntity(Entity* entity, Deletion deletion) {
    return std::shared_ptr<Entity>(entity, [deletion = std::move(deletion)](Entity* held) mutable {
        AfterWrites::run([held, deletion = std::move(deletion)]() mutable { deletion(held); });
    });
}

// Refuses, with TavoException (logged at ERROR, bounded), to make an entity
// inside a write of this thread: Fast DDS makes one under the participant's
// lock, then waits for the writers and readers it matches, which another
// thread's write may hold while its listener waits for that lock in turn.
// `kind` names the entity ("publisher", "subscriber", ...).
void refuseInsideWrite(const char* kind, const Uri& uri);

// The text of that refusal, after "A DDS <kind>".
inline constexpr const char* MADE_INSIDE_WRITE = " cannot be made inside a listener called by a write of this process";

// A write's own shares of the writer and of its topic, let go in that order
// (DDS refuses to delete a topic that a writer uses): the last share, when a
// close() has come meanwhile, releases the writer.
struct WritingShares {
    WritingShares() = default;
    WritingShares(const WritingShares&) = delete;
    WritingShares& operator=(const WritingShares&) = delete;
    ~WritingShares() {
        writer.reset();
        topic.reset();
    }

    std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
};

}  // namespace dds
}  // namespace ps
}  // namespace tavo
}  // namespace quon
