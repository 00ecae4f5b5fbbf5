#pragma once
// os.fork() in a program whose middleware threads enter Python through the
// gate (Gate.hpp).
//
// os.fork() holds the interpreter lock, and the middleware's threads may be
// anywhere on their way in then; the child has none of them. So:
// - a thread counts as inside from before it has the lock: the child's gate
//   counts only the thread that forked;
// - CPython 3.11 makes a thread state under a lock of its own, without the
//   interpreter lock, and the child takes that lock before it resets it: a
//   fork while a middleware thread makes its state would leave the child
//   stuck in os.fork(), so no fork starts while one is being made.
#include <functional>
#include <mutex>
#include <utility>

#include <pybind11/pybind11.h>

namespace quon::tavo::python {

// The gate's side of a fork: its own lock, held by the forking thread across
// the fork, and what the child resets of its count of the threads inside.
struct GateAtFork {
    std::function<void()> lock;
    std::function<void()> unlock;
    std::function<void()> resetInChild;  // under the lock, which it leaves held
};

// The forks of the process that made the gate, and the thread states that
// the middleware's threads get through it.
class GateForks {
public:
    // Made under the interpreter lock. The hooks are Python's, not
    // pthread_atfork's: they run before CPython prepares the fork (later
    // versions take the thread-state lock there, which a thread holding
    // making_ waits for) and after it has reset its own state in the child.
    explicit GateForks(GateAtFork gate) : gate_(std::move(gate)) {
        pybind11::module_::import("os").attr("register_at_fork")(
            pybind11::arg("before") = pybind11::cpp_function([this] { beforeFork(); }),
            pybind11::arg("after_in_parent") = pybind11::cpp_function([this] { afterForkInParent(); }),
            pybind11::arg("after_in_child") = pybind11::cpp_function([this] { afterForkInChild(); }));
    }
    GateForks(const GateForks&) = delete;
    GateForks& operator=(const GateForks&) = delete;

    // A new thread state of the calling thread, which has none (a middleware
    // thread inside the gate); without the interpreter lock.
    PyThreadState* newThreadState() {
        std::lock_guard<std::mutex> lock(making_);
        return PyThreadState_New(pybind11::detail::get_internals().istate);
    }

private:
    // Both locks are held across the fork by the forking thread, so the
    // child's count is one that no other thread was changing. Neither is held
    // by a thread that waits for the interpreter lock.
    void beforeFork() {
        making_.lock();
        gate_.lock();
    }
    void afterForkInParent() {
        gate_.unlock();
        making_.unlock();
    }
    void afterForkInChild() {
        gate_.resetInChild();
        gate_.unlock();
        making_.unlock();
    }

    const GateAtFork gate_;
    std::mutex making_;  // held while a thread state is made
};

}  // namespace quon::tavo::python
