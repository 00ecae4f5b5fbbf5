#pragma once
// How the threads of the OPC UA plug-in end before the process does.
//
// A process may end while entities are open (exit(), the end of a Python
// program, a static holder), while the clients whose last owner let go are
// still closing their sessions (the owner does not wait for that), or after
// the last owner of the middleware's I/O context let go on a thread of the
// plug-in, which does not join (see onPluginThread). Either way the threads
// must be gone before the libraries' static objects are destroyed
// (log4cplus's among them), and a client's session must be closed on the
// server, which otherwise keeps it until its time-out and refuses new
// sessions past its limit.
//
// ExitJoiner does this at exit: it stops the I/O contexts of the middleware
// instances, so that no entity's handler runs any more, closes every client
// still open (its session as its release closes it, all of them at once, so
// that servers that do not answer hold up the end by closeSessionWait in
// all), throws away the handlers the contexts still hold, and joins the
// threads handed to it: those of the clients let go of, which end once their
// close is done (by closeSessionWait after their release at the latest), and
// those whose owners let go on them. It runs as the libraries' last exit
// work (tavo/util/ListenerThreads.hpp), after the program's own and before
// log4cplus shuts down. A host may have it done earlier (endPlugins,
// tavo/Plugin.hpp).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <tavo/util/Signals.hpp>

namespace quon::tavo::opcua::detail {

// A thread of the plug-in. It sets its flag as the last thing its function
// does, so that whoever holds it can tell a thread that is ending from one
// that runs on.
struct OwnedThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

// Marks the calling thread as one of the plug-in's.
void markPluginThread();

// Whether the calling thread is one of the plug-in's. Such a thread never
// joins another: it hands the join to the exit joiner instead. A client's
// threads end the I/O context's middleware instance, and that context's
// thread ends clients, so two of them could otherwise wait for each other.
bool onPluginThread();

template <class F>
OwnedThread startThread(F body) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = util::startThread([body = std::move(body), finished]() mutable {
        markPluginThread();
        body();
        finished->store(true);
    });
    return {std::move(thread), std::move(finished)};
}

// How long closing a session waits for the server's answer: the close that
// a client's release starts, and the exit work for all clients together.
constexpr std::chrono::milliseconds closeSessionWait{500};

// A client, as the exit work sees it.
class ExitClosable {
public:
    virtual ~ExitClosable() = default;
    // Starts closing, the session's answer waited for until `closedBy`, and
    // returns at once; a client that is closing already keeps its own time.
    virtual void stopAtExit(std::chrono::steady_clock::time_point closedBy) = 0;
    // Waits for the close and joins the client's threads, from any thread
    // but those of the plug-in, which hand them over; a second call, or one
    // while another thread closes, returns once the first has joined.
    virtual void closeAtExit() = 0;
};

// The I/O context of a middleware instance with the one thread that runs it.
class ContextThread {
public:
    // Runs at once, known to the exit joiner.
    static std::shared_ptr<ContextThread> start();
    ~ContextThread();
    ContextThread(const ContextThread&) = delete;
    ContextThread& operator=(const ContextThread&) = delete;

    boost::asio::io_context& context();

    // Stops the context; joins its thread, or, on a thread of the plug-in
    // (that thread itself among them), hands it to the exit joiner. A second
    // call returns once the first has joined.
    void stop();

    // At exit, once stopped and its thread joined: destroys the handlers
    // still queued without running them. They own entities' shares of the
    // middleware that owns this context, a cycle nothing else would break.
    // Does nothing on the context's own thread.
    void discardQueued();

private:
    ContextThread();

    // io_context keeps shutdown() to itself; it is the way to drop what is
    // queued without running it.
    struct Context : boost::asio::io_context {
        using boost::asio::io_context::shutdown;
    };

    std::shared_ptr<Context> io_;
    std::mutex joinMutex_;
    std::mutex mutex_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    OwnedThread thread_;
    const std::thread::id threadId_;
};

class ExitJoiner {
public:
    // Never destroyed: owners may hand threads over while the process exits,
    // after the exit work.
    static ExitJoiner& instance();

    void add(const std::shared_ptr<ContextThread>& context);
    void add(const std::weak_ptr<ExitClosable>& client);

    // A thread whose owner let go of it: joined once it has ended, at the
    // latest at exit. Those handed over before that have ended are joined
    // now. In a forked child none is joined: they run in the parent.
    void adopt(OwnedThread thread);

private:
    ExitJoiner();
    static void atExit();
    static void beforeExit();
    // With `last`, at exit: no thread is taken afterwards.
    void end(bool last);
    // With `last`, no thread is taken afterwards.
    void joinAdopted(bool last);

    const pid_t process_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<ContextThread>> contexts_;
    std::vector<std::weak_ptr<ExitClosable>> clients_;
    std::vector<OwnedThread> adopted_;
    bool ended_ = false;
};

}  // namespace quon::tavo::opcua::detail
