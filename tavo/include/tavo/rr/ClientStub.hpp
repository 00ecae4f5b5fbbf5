#pragma once
// What every method of a generated vyn client stub does, written once: carry
// the argument into the request, hand the request to the engine, and turn the
// reply into the result or an exception on the client's executor.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/chrono.hpp>
#include <boost/thread/concurrent_queues/queue_op_status.hpp>
#include <boost/thread/future.hpp>

#include <tavo/Future.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Tracing.hpp>
#include <tavo/util/Deadline.hpp>
#include <tavo/util/Interruption.hpp>

namespace quon {
namespace tavo {
namespace rr {
namespace stub {

// Copies a data-type argument into its request field: the binding's own
// entity as its whole message, any other implementation through a temporary
// entity filled from the argument's getters.
template <typename Impl, typename T, typename Field>
void copyArgument(const std::shared_ptr<T>& argument, const char* name, Field& field) {
    if (!argument) throw_exception(DataEntityNullException(std::string("Parameter ") + name + " is NULL"));
    if (const auto* own = dynamic_cast<const Impl*>(argument.get())) {
        field.CopyFrom(*own->getWireMessage());
        return;
    }
    Impl converted;
    converted.copy(*argument);
    field.CopyFrom(*converted.getWireMessage());
}

// The exception a non-zero completion code stands for.
[[noreturn]] inline void throwForCode(std::int32_t code, const std::string* errorText) {
    const std::string text =
        "Code:" + std::to_string(code) + " Message:" + (errorText != nullptr ? *errorText : "Unknown error message");
    switch (code) {
        case 7: throw_exception(UnhandledRemoteException(text));
        case 8: throw_exception(DataEntityNullException(text));
        case 9: throw_exception(HashMismatchException(text));
        default: throw_exception(TavoException(text));
    }
}

// Turns one reply into the method's result. `out` picks the method's Out
// message from the reply (an empty one when the reply holds another
// method's); `result` reads the value from it; VuqImpl is the interface
// exception's binding class, built from the Out's exception message.
template <typename VuqImpl, typename Reply, typename PickOut, typename ReadResult>
auto decodeReply(const Reply& reply, PickOut out, ReadResult result) -> decltype(result(out(reply))) {
    const std::int32_t code = reply.has_header() ? static_cast<std::int32_t>(reply.header().code()) : 0;
    if (code != 0) throwForCode(code, reply.header().has_errortext() ? &reply.header().errortext() : nullptr);
    const auto& chosen = out(reply);
    if (chosen.has_exvuqexception()) throw_exception(VuqImpl(chosen.exvuqexception()));
    return result(chosen);
}

// Waits for the future of the call `requestId` up to the blocking client's
// call time-out; a call that outlasts it fails as the client `front` says. A
// caller whose wait times out or is interrupted abandons the call: a request
// still waiting for its server never leaves, and a reply, should it come,
// finds nobody waiting. A time-out too long for the clock waits as long as
// the call takes.
template <typename R, typename Front>
R wait(boost::future<R> result, std::int32_t requestId, std::int64_t timeoutMs, Front& front) {
    using TimePoint = boost::chrono::steady_clock::time_point;
    const TimePoint deadline = util::deadlineAfter(boost::chrono::steady_clock::now(), timeoutMs);
    if (!result.valid()) boost::throw_exception(boost::future_uninitialized());
    bool ready = false;
    try {
        ready = util::waitInSlices(deadline, [&result](TimePoint end) {
            if (end == TimePoint::max()) {
                result.wait();
                return true;
            }
            return result.wait_until(end) == boost::future_status::ready;
        });
    } catch (...) {
        front.abandon(requestId);
        throw;
    }
    if (!ready) {
        front.abandon(requestId);
        throw TimeoutException(front.timeoutText());
    }
    return result.get();
}

// Sends the request through the client front and attaches `decode` as the
// continuation on the client's executor; the span covers building and
// sending only. The continuation depends only on the reply and result types,
// so the methods of an interface share one instantiation of the future
// library's continuation machinery. The call's id goes to `requestId` when
// given. The result comes through a promise of its own, whose wait refuses
// the thread that reads the replies (see listenerWaitCheck).
template <typename Front, typename Request, typename Reply, typename Result>
future<Result> send(Front& front, Request& request, const char* interfaceName, const char* methodName,
                    std::function<Result(const Reply&)> decode, std::int32_t* requestId) {
    std::shared_ptr<opentelemetry::trace::Span> span = util::tracing::startSpan(
        interfaceName, methodName,
        {{"rpc.system", "grpc"}, {"rpc.service", interfaceName}, {"rpc.method", methodName}}, false);
    auto reply = front.sendRequest(request, span, 0, requestId);
    // close() may have run on another thread since the send: the call was
    // cancelled and the executor takes no more work, so the call counts as
    // one made after close(). Some Boost versions report the closed executor
    // through the returned future instead of throwing, hence the test first.
    if (front.continuationExecutor().closed()) throw_exception(IllegalStateException("ClientAsync closed"));
    // On the heap: the wait callback is handed the promise, which must be
    // there whenever a wait can run it (until the promise is kept or broken).
    auto completion = std::make_shared<boost::promise<Result>>();
    completion->set_wait_callback(front.listenerWaitCheck());
    future<Result> result = completion->get_future();
    try {
        reply.then(front.continuationExecutor(),
                   [decode = std::move(decode), completion](future<Reply> completed) {
                       try {
                           if constexpr (std::is_void_v<Result>) {
                               decode(completed.get());
                               completion->set_value();
                           } else {
                               completion->set_value(decode(completed.get()));
                           }
                       } catch (...) {
                           completion->set_exception(boost::current_exception());
                       }
                   });
        return result;
    } catch (const boost::sync_queue_is_closed&) {
        // close() ran on another thread between the send and this attachment:
        // the call was already cancelled and the executor takes no more work,
        // so the call counts as one made after close().
        throw_exception(IllegalStateException("ClientAsync closed"));
    }
}

// One method's call: the request goes out through send(), the reply is
// decoded with the method's `out` and `result`.
template <typename VuqImpl, typename Front, typename Request, typename PickOut, typename ReadResult>
auto call(Front& front, Request& request, const char* interfaceName, const char* methodName, PickOut out,
          ReadResult result, std::int32_t* requestId) {
    using Reply = typename FutureValue<decltype(front.sendRequest(request, nullptr, 0))>::type;
    using Result = decltype(decodeReply<VuqImpl>(std::declval<const Reply&>(), out, result));
    return send<Front, Request, Reply, Result>(
        front, request, interfaceName, methodName,
        [out, result](const Reply& reply) -> Result { return decodeReply<VuqImpl>(reply, out, result); }, requestId);
}

}  // namespace stub
}  // namespace rr
}  // namespace tavo
}  // namespace quon
