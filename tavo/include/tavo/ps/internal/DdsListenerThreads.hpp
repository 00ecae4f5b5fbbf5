#pragma once
// The threads on which this layer's DDS listeners run, and what an entity let
// go or made there becomes. Fast DDS calls a reader's listener while it holds
// locks of its own: inside write() for the readers of the writing process (the
// writer's and the reader's), and on its receive threads for the samples of
// other processes (the receiver's, which making or deleting any writer or
// reader of the participant waits for). One rule for both, kept here: what a
// listener lets go is deleted once its call has returned, and making an entity
// there is refused.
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

// Marks, for as long as it lives, a write of a DDS publisher (Listener
// false) or a listener call of a DDS reader (true) under way on the calling
// thread. A listener that a write calls runs under the writer's lock and the
// locks of the readers it delivers to; a listener call on a thread of Fast
// DDS, under the lock of the receiver whose message it handles.
template <bool Listener>
class OnThisThread {
public:
    OnThisThread();
    ~OnThisThread();
    OnThisThread(const OnThisThread&) = delete;
    OnThisThread& operator=(const OnThisThread&) = delete;
};
using WriteOnThisThread = OnThisThread<false>;
using ListenerCallOnThisThread = OnThisThread<true>;

// Whether a write or a listener call is under way on the calling thread.
bool insideListenerOrWrite();

// How every DDS entity of this layer (writer, DDS publisher, reader, DDS
// subscriber, topic, and the shares of the participant) is deleted. Fast DDS
// deletes an entity by waiting for locks that a write or a listener call of
// the deleting thread may hold: its event thread, which may wait for the
// writer being written (a heartbeat to a reader of this process), and the
// receiver whose message a listener call is handling. An entity let go under
// a write or a listener call of this thread is deleted once the outermost of
// them has returned, in the order let go: on this thread when that was a
// write (the application's thread, free of Fast DDS's locks by then), else on
// a release thread of this layer, since Fast DDS's thread still holds them
// after the listener call; never when it does not return (exit() from the
// listener). Elsewhere it is deleted at once.
class OutsideListeners {
public:
    // Runs `deletion` at once, or as said above; it is dropped right after it
    // ran, and with it what it holds. It never throws.
    static void run(std::function<void()> deletion);

    // Drops `holder` as run() would: its last share may delete entities.
    static void release(std::shared_ptr<void> holder);
};

// A holder of a DDS entity whose last share deletes it as OutsideListeners
// allows: `deletion` gets the entity and holds what must outlive it (the
// entities it was made from), which it lets go once it has deleted it.
template <class Entity, class Deletion>
std::shared_ptr<Entity> holdEntity(Entity* entity, Deletion deletion) {
    return std::shared_ptr<Entity>(entity, [deletion = std::move(deletion)](Entity* held) mutable {
        OutsideListeners::run([held, deletion = std::move(deletion)]() mutable { deletion(held); });
    });
}

// Refuses, with TavoException (logged at ERROR, bounded), to make an entity
// inside a write or a listener call of this thread: Fast DDS makes a writer or
// a reader under the participant's lock and then takes the lock of every
// receiver of the participant and of each writer or reader of the process
// that it matches. A listener call on a receive thread holds that receiver's
// lock, so the making would wait for its own thread; a write on another
// thread holds the lock of a writer while its listener waits for the
// participant's lock in turn. `kind` names the entity ("publisher", ...).
void refuseInsideListener(const char* kind, const Uri& uri);

// The texts of that refusal, after "A DDS <kind>".
inline constexpr const char* MADE_INSIDE_WRITE = " cannot be made inside a listener called by a write of this process";
inline constexpr const char* MADE_INSIDE_LISTENER = " cannot be made inside a listener";

// Whether the process is exiting and the release threads have been joined:
// what is let go from then on stays to the end of the process, since a
// listener call may never return then (exit() inside it).
bool processExiting();

// Keeps `work` where it stays reachable, never run, to the end of the
// process.
void leaveToProcessEnd(std::function<void()> work);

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
