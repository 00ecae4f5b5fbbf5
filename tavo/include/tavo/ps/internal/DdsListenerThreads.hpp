#pragma once
// The threads on which this layer's DDS listeners run, and what an entity let
// go, made or read there becomes. Fast DDS calls a reader's listener while it
// holds locks of its own: inside write() for the readers of the writing
// process (the writer's and the reader's), and on its receive threads for the
// samples of other processes (the receiver's, which making or deleting any
// writer or reader of the participant waits for, and on which the samples
// and acknowledgements of that receiver arrive). One rule for both, kept
// here: what a listener lets go is deleted once its call has returned,
// making an entity there is refused, and a read there does not wait.
#include <functional>
#include <memory>
#include <utility>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <tavo/Uri.hpp>
#include <tavo/util/ListenerThreads.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace dds {

// Marks, for as long as it lives, a write of a DDS publisher (Listener
// false) or a listener call of a DDS reader (true) under way on the calling
// thread. A listener that a write calls runs under the writer's lock and the
// locks of the readers it delivers to; a listener call on a thread of Fast
// DDS, under the lock of the receiver whose message it handles. It is also
// a mark of the libraries' listener threads (util::ListenerThreadMark): what
// is let go under it is released as OutsideListeners says.
template <bool Listener>
class OnThisThread {
public:
    OnThisThread();
    ~OnThisThread();
    OnThisThread(const OnThisThread&) = delete;
    OnThisThread& operator=(const OnThisThread&) = delete;

private:
    util::ListenerThreadMark mark_;
};
using WriteOnThisThread = OnThisThread<false>;
using ListenerCallOnThisThread = OnThisThread<true>;

// Whether a DDS write or a DDS listener call is under way on the calling
// thread: Fast DDS's locks are held there.
bool insideListenerOrWrite();

// How every DDS entity of this layer (writer, DDS publisher, reader, DDS
// subscriber, topic, and the shares of the participant) is deleted. Fast DDS
// deletes an entity by waiting for locks that a write or a listener call of
// the deleting thread may hold: its event thread, which may wait for the
// writer being written (a heartbeat to a reader of this process), and the
// receiver whose message a listener call is handling; a writer's release
// also waits for acknowledgements, which would hold a listener of any
// middleware for as long. An entity let go under a mark of the libraries'
// listener threads (a DDS write or listener call, vyn's poller, the OPC UA
// plug-in's listener thread) is released once the outermost mark has
// returned, in the order let go: on this thread when that was a write (the
// application's thread, free of Fast DDS's locks by then), else on a
// release thread, since the middleware's thread may still hold its locks
// after the call; never when it does not return (exit() from the listener).
// Elsewhere it is deleted at once.
class OutsideListeners {
public:
    // Runs `deletion` at once, or as said above; it is dropped right after it
    // ran, and with it what it holds. It never throws.
    static void run(std::function<void()> deletion) { util::runOutsideListeners(std::move(deletion)); }

    // Drops `holder` as run() would: its last share may delete entities.
    static void release(std::shared_ptr<void> holder) { util::releaseOutsideListeners(std::move(holder)); }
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
// The `kind` of a subscriber's event read with a count and no time-out,
// which waits until that many have come: inside a listener they could only
// come once it has returned.
inline constexpr const char* READ_WITHOUT_TIMEOUT = "subscriber's read without a time-out";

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
