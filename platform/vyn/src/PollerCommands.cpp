// Commands: how other threads have the poller thread act on its state.
#include <future>
#include <optional>

#include <tavo/LogMacros.hpp>

#include <tavo/TavoException.hpp>
#include <tavo/util/Interruption.hpp>

#include "Poller.hpp"

namespace quon::tavo::vyn::detail {

namespace {

// Once the poller has stopped (the libraries' last exit work, after the
// program's own), nothing carries what an entity would have it do.
constexpr const char* STOPPED = "The program is ending: the vyn middleware has stopped";

}  // namespace

void Poller::call(std::function<void()> command) {
    if (isPollerThread()) {
        command();
        return;
    }
    // The failure comes back as text and is thrown anew here: an exception
    // object shared between threads is released inside libstdc++, where
    // ThreadSanitizer cannot follow it. Every command fails with
    // TavoException anyway.
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> done = outcome->get_future();
    const bool queued = execute([command = std::move(command), outcome] {
        try {
            command();
            outcome->set_value(std::nullopt);
        } catch (const std::exception& e) {
            outcome->set_value(std::string(e.what()));
        }
    });
    if (!queued) throw TavoException(STOPPED);
    std::optional<std::string> failure;
    try {
        // The poller may be running a listener meanwhile, for as long as it
        // takes.
        util::waitWatched(done);
        failure = done.get();
    } catch (const std::future_error&) {
        // Stopped before the command's turn came: the end dropped it.
        throw TavoException(STOPPED);
    }
    if (failure) throw TavoException(*failure);
}

bool Poller::execute(std::function<void()> command) {
    if (isPollerThread()) {
        command();
        return true;
    }
    // Past this point nobody would run it, and a caller of call() would wait
    // for ever.
    if (stopping_) return false;
    {
        std::lock_guard<std::mutex> lock(commandsMutex_);
        commands_.push_back(std::move(command));
        commandsWaiting_ = true;
    }
    wake_->signal();
    return true;
}

void Poller::unregister(std::function<void()> command, const std::weak_ptr<EventsHandler>& handler,
                        const std::shared_ptr<zmq::socket_t>& socket) {
    if (execute(std::move(command))) return;
    // The end of the poller has ended every registration: the entity is told
    // at once, on this thread, since no poller thread will tell it.
    if (const std::shared_ptr<EventsHandler> target = handler.lock()) {
        std::shared_ptr<zmq::socket_t> copy = socket;
        try {
            target->events(copy, UNREGISTERED);
        } catch (...) {
            // What an entity makes of its UNREGISTERED is its own.
        }
    }
}

void Poller::runCommands() {
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> lock(commandsMutex_);
        pending.swap(commands_);
        commandsWaiting_ = false;
    }
    for (auto& command : pending) {
        try {
            command();
        } catch (const std::exception& e) {
            TAVO_LOG_ERROR(logger_, "Vyn poller command failed: " << e.what());
        }
    }
}

}  // namespace quon::tavo::vyn::detail
