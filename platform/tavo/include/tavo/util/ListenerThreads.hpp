#pragma once
// The threads on which the middlewares run listeners, for every binding at
// once: vyn's poller, Fast DDS's threads and a DDS write's own thread, the
// OPC UA plug-in's listener thread. A listener there may let go of any
// entity of any binding, and what the entity's release would wait for (a
// lock that the middleware's thread holds, acknowledgements that arrive on
// it, the thread itself) must not hold that thread: the release is deferred
// until the call that runs listeners has returned. The same marks tell the
// end of the program which threads it must let finish before the libraries'
// static objects (log4cplus's among them) go.
#include <functional>
#include <memory>
#include <string>

namespace quon::tavo::util {

// Marks, for as long as it lives, a call on the calling thread that runs
// listeners: LISTENER for a middleware's own thread (its pass over the
// listeners it calls), WRITE for a write of the application's thread inside
// which the middleware calls listeners of the same process, BACKLOG for the
// listener calls that the layer makes on its caller's thread for the events
// already queued (subscribeAsync), which hold the subscriber's own lock and
// none of a middleware's (released as after a LISTENER's). Marks nest.
class ListenerThreadMark {
public:
    enum Kind { LISTENER, WRITE, BACKLOG };
    explicit ListenerThreadMark(Kind kind = LISTENER);
    ~ListenerThreadMark();
    ListenerThreadMark(const ListenerThreadMark&) = delete;
    ListenerThreadMark& operator=(const ListenerThreadMark&) = delete;

private:
    const bool backlog_;
};

// Whether a mark of any kind is under way on the calling thread.
bool insideListenerThreadMark();

// Whether a LISTENER or WRITE mark is under way on the calling thread: the
// listeners it calls run inside a middleware's own call, which may hold the
// middleware's locks (Fast DDS's, in a write of this process) until it
// returns.
bool insideMiddlewareListenerCall();

// Runs `release` at once when the calling thread is not marked; else once
// its outermost mark has ended, in the order let go: on this thread when
// that was a WRITE (the application's thread, free of the middleware's
// locks by then), else on a release thread of the libraries, since the
// middleware's thread may still hold its locks after the call. Never when
// the outermost mark does not end (exit() inside a listener). `release` is
// dropped right after it ran, and with it what it holds; it never throws.
void runOutsideListeners(std::function<void()> release);

// Drops `holder` as runOutsideListeners would: its last share may release
// entities.
void releaseOutsideListeners(std::shared_ptr<void> holder);

// Whether the end of the program has begun: the first of the libraries'
// exit work has run (after main() returned or exit() was called; see the
// two functions below), and their static objects are about to go or going.
// From then on no listener call of a middleware's thread should start, and
// nothing is made.
bool programEnding();

// Begins the end of the program now, for programEnding(): for a host whose
// own end comes before the process's exit handlers (the Python
// interpreter's exit hook, which closes what Python holds).
void beginProgramEnd();

// Makes the end of the program begin, for programEnding(), before the static
// objects made so far (by the plug-ins and the middlewares they load, the
// first time they make `what`) are destroyed, rather than only once
// libtavo's own go. Once for each `what`: every call after the first costs
// a look-up.
void endBeginsBeforeWhatIsMade(const std::string& what);

// Has `work` done as the libraries' last exit work: after the program's own,
// whenever the program registered that and wherever it holds its entities
// (libtavo's static objects go after those of the program, whose code is
// loaded after libtavo), once the listener calls under way and the releases
// have ended. For a plug-in whose threads must end, and whose sends must go
// out, before the process does, and whose entities must work until then. In
// the order registered, each once; never in a forked child.
void atLibrariesEnd(void (*work)());

// Whether the release threads have been joined at the end of the program:
// what is let go from then on stays to the end of the process, since a
// listener call may never return then (exit() inside it).
bool processExiting();

// Keeps `work` where it stays reachable, never run, to the end of the
// process.
void leaveToProcessEnd(std::function<void()> work);

}  // namespace quon::tavo::util
