// Commands: how other threads have the poller thread act on its state.
#include <future>
#include <optional>

#include <log4cplus/loggingmacros.h>

#include <tavo/TavoException.hpp>

#include "Poller.hpp"

namespace quon::tavo::vyn::detail {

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
    execute([command = std::move(command), outcome] {
        try {
            command();
            outcome->set_value(std::nullopt);
        } catch (const std::exception& e) {
            outcome->set_value(std::string(e.what()));
        }
    });
    if (const std::optional<std::string> failure = done.get()) throw TavoException(*failure);
}

void Poller::execute(std::function<void()> command) {
    if (isPollerThread()) {
        command();
        return;
    }
    // Past this point nobody would run it, and a caller of call() would wait
    // for ever.
    if (stopping_) throw TavoException("VynTavo is shutting down");
    {
        std::lock_guard<std::mutex> lock(commandsMutex_);
        commands_.push_back(std::move(command));
        commandsWaiting_ = true;
    }
    wake_->signal();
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
            LOG4CPLUS_ERROR(logger_, "Vyn poller command failed: " << e.what());
        }
    }
}

}  // namespace quon::tavo::vyn::detail
