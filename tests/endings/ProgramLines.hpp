#pragma once
// What the listener programs of these tests say, a line at a time, how they
// time a step, and how long they wait for their listener.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>

#include <tavo/TavoException.hpp>

namespace kesh::endings {

using Clock = std::chrono::steady_clock;

// Far past what any step needs: a listener that does not return fails the
// program instead of hanging it.
inline constexpr std::chrono::seconds LISTENER_BOUND{30};

// A whole line on standard output, flushed at once: the test reads it as it
// comes.
inline void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

inline long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// " in <ms> ms", as the tests' timed lines end.
inline std::string took(Clock::time_point start) { return " in " + std::to_string(msSince(start)) + " ms"; }

// Runs `step` and says "<done> <what> in <ms> ms", with ": <detail>" after
// it when the step gives one (a text, or a count); "refused <what> in <ms>
// ms: <why>" for a TavoException, "failed ..." for anything else.
template <class Step>
void timed(const std::string& done, const std::string& what, Step&& step) {
    const auto start = Clock::now();
    try {
        using Result = decltype(step());
        if constexpr (std::is_void_v<Result>) {
            step();
            say(done + " " + what + took(start));
        } else if constexpr (std::is_convertible_v<Result, std::string>) {
            const std::string detail = step();
            say(done + " " + what + took(start) + ": " + detail);
        } else {
            const auto count = step();
            say(done + " " + what + took(start) + ": " + std::to_string(count));
        }
    } catch (const quon::tavo::TavoException& e) {
        say("refused " + what + took(start) + ": " + e.what());
    } catch (const std::exception& e) {
        say("failed " + what + took(start) + ": " + e.what());
    }
}

// Waits until the listener has `returned`, running `tick` every 10 ms
// meanwhile. One that has not returned within LISTENER_BOUND ends the
// program with status 1: its entities would wait for it at the end.
template <class Tick>
void awaitListener(const std::atomic<bool>& returned, Tick&& tick) {
    for (const auto end = Clock::now() + LISTENER_BOUND; !returned && Clock::now() < end;) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (returned) return;
    say("no listener call returned within " + std::to_string(LISTENER_BOUND.count()) + " s");
    std::_Exit(1);
}

inline void awaitListener(const std::atomic<bool>& returned) {
    awaitListener(returned, [] {});
}

}  // namespace kesh::endings
