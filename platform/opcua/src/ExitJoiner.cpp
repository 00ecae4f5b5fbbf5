#include "ExitJoiner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <tavo/Logging.hpp>
#include <tavo/Plugin.hpp>
#include <tavo/util/ListenerThreads.hpp>

namespace quon::tavo::opcua::detail {

namespace {

thread_local bool pluginThread = false;

template <class T>
void dropExpired(std::vector<std::weak_ptr<T>>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& weak) { return weak.expired(); }), list.end());
}

void joinUnlessSelf(OwnedThread& owned) {
    if (!owned.thread.joinable()) return;
    if (owned.thread.get_id() == std::this_thread::get_id()) {
        // exit() was called on this very thread: it runs nothing else.
        owned.thread.detach();
        return;
    }
    owned.thread.join();
}

}  // namespace

void markPluginThread() { pluginThread = true; }

bool onPluginThread() { return pluginThread; }

std::shared_ptr<ContextThread> ContextThread::start() {
    std::shared_ptr<ContextThread> context(new ContextThread());
    ExitJoiner::instance().add(context);
    return context;
}

ContextThread::ContextThread()
    : io_(std::make_shared<Context>()),
      work_(boost::asio::make_work_guard(*io_)),
      // The thread shares the context: the last owner may let go inside a
      // handler, and the context must outlive the handler that is running.
      thread_(startThread([io = io_] { io->run(); })),
      threadId_(thread_.thread.get_id()) {}

ContextThread::~ContextThread() { stop(); }

boost::asio::io_context& ContextThread::context() { return *io_; }

void ContextThread::stop() {
    const bool handOver = onPluginThread();
    // Held while joining, so that a second caller returns only once the
    // thread has ended; never on a thread of the plug-in, which someone may
    // be joining.
    std::unique_lock<std::mutex> joining(joinMutex_, std::defer_lock);
    if (!handOver) joining.lock();
    OwnedThread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.reset();
        io_->stop();
        thread = std::move(thread_);
    }
    if (!thread.thread.joinable()) return;
    if (handOver) {
        ExitJoiner::instance().adopt(std::move(thread));
        return;
    }
    thread.thread.join();
}

void ContextThread::discardQueued() {
    if (threadId_ == std::this_thread::get_id()) return;
    io_->shutdown();
}

ExitJoiner& ExitJoiner::instance() {
    static ExitJoiner* const joiner = new ExitJoiner();
    return *joiner;
}

ExitJoiner::ExitJoiner() : process_(::getpid()) {
    // The libraries' last exit work, after the program's own, which may still
    // publish, close and destroy OPC UA entities, whenever it was
    // registered, and before log4cplus shuts down.
    util::atLibrariesEnd(&ExitJoiner::atExit);
    atPluginsEnd(&ExitJoiner::beforeExit);
}

void ExitJoiner::atExit() { instance().end(true); }

// Threads handed over afterwards (by entities the host destroys on its way
// out) are still joined at exit.
void ExitJoiner::beforeExit() { instance().end(false); }

void ExitJoiner::add(const std::shared_ptr<ContextThread>& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropExpired(contexts_);
    contexts_.push_back(context);
}

void ExitJoiner::add(const std::weak_ptr<ExitClosable>& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropExpired(clients_);
    clients_.push_back(client);
}

void ExitJoiner::adopt(OwnedThread thread) {
    std::vector<OwnedThread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) {
            // Only the thread that runs the exit work can get here now.
            thread.thread.detach();
            return;
        }
        if (::getpid() != process_) {
            // A forked child letting go of what it inherited: the threads
            // run in the parent, and joining one would wait for good.
            adopted_.push_back(std::move(thread));
            return;
        }
        auto still = std::partition(adopted_.begin(), adopted_.end(),
                                    [](const OwnedThread& t) { return !t.finished->load(); });
        std::move(still, adopted_.end(), std::back_inserter(ended));
        adopted_.erase(still, adopted_.end());
        adopted_.push_back(std::move(thread));
    }
    for (auto& owned : ended) joinUnlessSelf(owned);
}

void ExitJoiner::end(bool last) {
    // A child forked from this process exits without the threads, which
    // stayed with the parent.
    if (::getpid() != process_) return;
    std::vector<std::shared_ptr<ContextThread>> contexts;
    std::vector<std::shared_ptr<ExitClosable>> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& weak : contexts_) {
            if (auto context = weak.lock()) contexts.push_back(std::move(context));
        }
        for (const auto& weak : clients_) {
            if (auto client = weak.lock()) clients.push_back(std::move(client));
        }
        contexts_.clear();
        clients_.clear();
    }
    // No entity's handler runs from here on; one that is running finishes
    // first.
    for (const auto& context : contexts) context->stop();
    // Every session is closed at the same time: each waits for its answer
    // until the same moment, whatever it had in flight.
    const auto closedBy = std::chrono::steady_clock::now() + closeSessionWait;
    for (const auto& client : clients) client->stopAtExit(closedBy);
    for (const auto& client : clients) client->closeAtExit();
    // The threads handed over: those of the clients let go of, which end
    // once their close is done, and of the contexts whose last owner let go
    // on a thread of the plug-in. Once they are joined, no
    // session is open and nothing completes a read or a write, or posts to a
    // context, any more.
    joinAdopted(false);
    for (const auto& context : contexts) context->discardQueued();
    // What the entities held of the contexts and the clients goes here.
    clients.clear();
    contexts.clear();
    joinAdopted(last);
}

void ExitJoiner::joinAdopted(bool last) {
    while (true) {
        std::vector<OwnedThread> adopted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (adopted_.empty()) {
                ended_ = last;
                return;
            }
            adopted.swap(adopted_);
        }
        for (auto& owned : adopted) joinUnlessSelf(owned);
    }
}

}  // namespace quon::tavo::opcua::detail
