#pragma once
// How many ZeroMQ sockets a process may hold. Every socket holds at least one
// descriptor (its mailbox), so the process's limit of open files bounds them;
// ZeroMQ's own default of 1023 per context would bound them far below the
// usual limit instead.
#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>
#include <zmq.hpp>

#include <tavo/TavoException.hpp>
#include <tavo/util/Descriptors.hpp>

namespace quon::tavo::vyn::detail {

using util::openFilesLimit;
using util::outOfDescriptors;

// A context whose socket limit follows the limit of open files, within
// ZeroMQ's ceiling, and never below ZeroMQ's default.
inline zmq::context_t socketContext() {
    zmq::context_t context;
    const long files = openFilesLimit();
    const long ceiling = context.get(zmq::ctxopt::socket_limit);
    const long wanted = files < 0 ? ceiling : std::min(files, ceiling);
    if (wanted > ZMQ_MAX_SOCKETS_DFLT) context.set(zmq::ctxopt::max_sockets, static_cast<int>(wanted));
    return context;
}

// "<what>: <error>", and for a process out of descriptors or sockets which
// limit it reached and how to raise it.
inline std::string socketFailure(const std::string& what, int error, const char* text) {
    std::string failure = what + ": " + text;
    if (!outOfDescriptors(error)) return failure;
    const long files = openFilesLimit();
    return failure + " (this process may hold " + (files < 0 ? std::string("unlimited") : std::to_string(files)) +
           " open files, which its vyn sockets and connections share: a client takes about seven, a publisher one;"
           " raise the limit, e.g. with ulimit -n, before the process first uses vyn)";
}

[[noreturn]] inline void failSocket(const log4cplus::Logger& logger, const std::string& what, int error,
                                    const char* text) {
    const std::string failure = socketFailure(what, error, text);
    TAVO_LOG_ERROR(logger, failure);
    throw TavoException(failure);
}

[[noreturn]] inline void failSocket(const log4cplus::Logger& logger, const std::string& what, const zmq::error_t& e) {
    failSocket(logger, what, e.num(), e.what());
}

// A wake-up's eventfd that could not be made.
[[noreturn]] inline void failSocket(const log4cplus::Logger& logger, const std::string& what,
                                    const std::system_error& e) {
    failSocket(logger, what, e.code().value(), std::strerror(e.code().value()));
}

// What a bind takes: the two descriptors of the socket that listens,
// ZeroMQ's and the plug-in's own (Listener).
inline constexpr std::size_t BIND_DESCRIPTORS = 2;

// What a vyn instance takes before its first entity: ZeroMQ's context, the
// mailboxes and pollers of its two threads (ZeroMQ ends the process when it
// finds no descriptor for a poller as it starts them, with the first socket),
// the poller thread's socket and its wake-up.
inline constexpr std::size_t START_DESCRIPTORS = 7;

// Refuses an entity when fewer than `count` descriptors are free: the
// connections of entities are made later, by ZeroMQ on its own thread, where
// a failure is only retried, silently; so room is kept for those that are
// not made yet, and a new entity that would take it is refused instead.
inline void requireDescriptors(const log4cplus::Logger& logger, const std::string& what, std::size_t count) {
    const int error = util::descriptorsShort(count);
    if (outOfDescriptors(error)) failSocket(logger, what, error, std::strerror(error));
}

}  // namespace quon::tavo::vyn::detail
