#pragma once
// What every vyn service entity does, written once: check and decode a
// request, call the application's implementation, and answer from the
// server's executor with exactly one reply. The generated entity of each
// command interface adds only its method switch.
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/thread/concurrent_queues/queue_op_status.hpp>
#include <boost/thread/future.hpp>
#include <tavo/LogMacros.hpp>
#include <zmq.hpp>

#include <tavo/Future.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Tracing.hpp>
#include <tavo/rr/ServerContextVyn.hpp>
#include <tavo/util/LogThrottle.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynRrEntity.hpp>
#include <tavo/vyn/VynServer.hpp>

#include <kesh/proto/vyn.pb.h>

namespace quon {
namespace tavo {
namespace rr {
namespace service {

using vyn::rr::ReplyHeader;

// Where a reply goes: the requester's envelope, kept by the continuation.
struct Envelope {
    zmq::socket_t* socket;
    std::string frame1, frame2, frame3;
};

// A result of the binding's data types onto its wire field: the binding's
// own entity as its whole message, any other through a temporary entity.
// False for a missing value.
template <typename Entity, typename T, typename Msg>
bool toWire(const std::shared_ptr<T>& value, Msg& wire) {
    if (!value) return false;
    if (const auto* own = dynamic_cast<const Entity*>(value.get())) {
        wire.CopyFrom(*own->getWireMessage());
    } else {
        Entity converted;
        converted.copy(*value);
        wire.CopyFrom(*converted.getWireMessage());
    }
    return true;
}

// The server's executor as continuations see it. A future that completes
// after the server has stopped must not throw on the application's thread
// that completed it: the hand-over is dropped and logged instead.
class ReplyExecutor {
public:
    using work = detail::pollable_thread_pool::work;

    ReplyExecutor(detail::pollable_thread_pool& pool, log4cplus::Logger logger) : pool_(pool), logger_(std::move(logger)) {}
    void close() { pool_.close(); }
    bool closed() { return pool_.closed(); }
    bool try_executing_one() { return pool_.try_executing_one(); }
    void submit(work&& task) {
        try {
            pool_.submit(std::move(task));
        } catch (const boost::sync_queue_is_closed&) {
            TAVO_LOG_ERROR(logger_, "Reply dropped: the server has stopped");
        }
    }
    template <typename Closure>
    void submit(Closure&& closure) {
        submit(work(std::forward<Closure>(closure)));
    }

private:
    detail::pollable_thread_pool& pool_;
    log4cplus::Logger logger_;
};

// The values of one command interface, generated: Service (the asynchronous
// interface served), Request, Reply and Return (its messages), ContextResult
// (the reply type of its server context), Exception and ExceptionImpl (the
// interface exception and its vyn form), typeHash and interfaceName.
template <typename Traits>
class ServiceEntity : public virtual VynRrEntity {
public:
    using Impl = typename Traits::Service;
    using TReq = typename Traits::Request;
    using TRep = typename Traits::Reply;
    using TReturn = typename Traits::Return;

    ServiceEntity(VynServer& server, std::shared_ptr<Impl> serviceImpl, const std::string& name,
                  const std::shared_ptr<Tavo>& tavo)
        : server(server),
          serviceImpl(std::move(serviceImpl)),
          name(name),
          tavoInstance(tavo),
          executor(std::make_shared<ReplyExecutor>(server.getExecutor(), logger)) {}
    ~ServiceEntity() override = default;

    std::string serviceName() const override { return name; }

    void processRequest(zmq::socket_t& socket, const std::string& envelope1, const std::string& envelope2,
                        const std::string& envelope3, const vyn::rr::VynHeader& header) override {
        const Envelope envelope{&socket, envelope1, envelope2, envelope3};
        if (!util::getSocketHasRcvMore(socket)) {
            sendFailure(envelope, vyn::rr::MALFORMED_REQUEST, "missing request frame");
            return;
        }
        if (header.has_typehash() && header.typehash() != 0 && header.typehash() != Traits::typeHash) {
            sendFailure(envelope, vyn::rr::HASH_MISMATCH, "type hash mismatch");
            return;
        }
        zmq::message_t frame;
        (void)socket.recv(frame, zmq::recv_flags::none);
        // Shared, so that struct arguments handed to an asynchronous
        // implementation stay valid until it lets go of them.
        auto request = std::make_shared<TReq>();
        if (frame.size() > static_cast<std::size_t>(INT_MAX) ||
            !request->ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
            sendFailure(envelope, vyn::rr::MALFORMED_REQUEST, "Invalid Request: Request parsing failed");
            return;
        }
        if (!dispatch(request, envelope, header)) {
            auto code = std::make_unique<ReplyHeader>();
            code->set_code(vyn::rr::NO_SUCH_METHOD);
            sendReply(envelope, std::move(code), nullptr);
        }
    }

    void sendReply(const Envelope& envelope, std::unique_ptr<ReplyHeader> header, std::unique_ptr<TReturn> data) {
        TRep reply;
        reply.set_allocated_header(header.release());
        if (data) reply.set_allocated_data(data.release());
        if (!server.sendReply(*envelope.socket, envelope.frame1, envelope.frame2, envelope.frame3,
                              reply.SerializeAsString())) {
            // A requester that leaves or stops reading can cause this at will.
            // Never destroyed: a reply may go out while the program ends.
            static auto* const throttle = new util::LogThrottle();
            std::string note;
            if (throttle->admit(note)) {
                TAVO_LOG_ERROR(logger, "Reply of service " << name
                                                            << " could not be sent: the requester is gone or too slow"
                                                            << note);
            }
        }
    }

    void sendCompletedReply(const Envelope& envelope, std::unique_ptr<TReturn> data) {
        auto header = std::make_unique<ReplyHeader>();
        header->set_code(vyn::rr::COMPLETED);
        sendReply(envelope, std::move(header), std::move(data));
    }

    void sendUnhandledExceptionReply(const Envelope& envelope, boost::exception_ptr error) {
        std::string text = "Unknown";
        try {
            boost::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        sendFailure(envelope, vyn::rr::UNHANDLED_EXCEPTION, text);
    }

    void sendNoReturnValueReply(const Envelope& envelope, const std::string& errorText) {
        sendFailure(envelope, vyn::rr::DATA_ENTITY_NULL, errorText);
    }

protected:
    // Selects the method of the request and serves it with serve(); false
    // when the request names no method.
    virtual bool dispatch(const std::shared_ptr<TReq>& request, const Envelope& envelope,
                          const vyn::rr::VynHeader& header) = 0;

    // A struct argument: the binding's entity viewing the request's
    // sub-message, sharing ownership of the whole request.
    template <typename Entity, typename T, typename Msg>
    static std::shared_ptr<T> argument(const std::shared_ptr<TReq>& request, Msg* field) {
        return std::make_shared<Entity>(std::shared_ptr<Msg>(request, field));
    }

    // A string result goes into retval as it is.
    static bool storeString(std::string& retval, std::string& value) {
        retval = std::move(value);
        return true;
    }

    // Serves one method: span, server context, the call, and the reply from
    // the continuation. `call` invokes the implementation and returns its
    // future; `out` gives the method's Out message inside a Return; `store`
    // puts a value into that Out and answers false for a missing value.
    template <typename Call, typename Out, typename Store>
    void serve(const Envelope& envelope, const vyn::rr::VynHeader& header, const char* method, Call call, Out out,
               Store store) {
        using Result = typename FutureValue<decltype(call())>::type;
        std::shared_ptr<opentelemetry::trace::Span> span;
        if (header.has_tracecontext()) {
            span = util::tracing::createSpan(Traits::interfaceName, std::string(Traits::interfaceName) + "::" + method,
                                             header.tracecontext(), opentelemetry::trace::SpanKind::kServer);
            util::tracing::ScopeManagerFactory::getScopeManager()->activate(span);
        }
        std::unique_ptr<ServerContext<typename Traits::ContextResult>> context =
            std::make_unique<ServerContextVyn<typename Traits::ContextResult>>(tavoInstance);
        ServerContextProvider::setInstance(context);

        future<Result> result;
        try {
            result = call();
        } catch (const typename Traits::Exception& e) {
            // Thrown at once rather than through the future, as a Python
            // service does: still the interface's answer.
            boost::promise<Result> failed;
            failed.set_exception(boost::copy_exception(typename Traits::ExceptionImpl(e)));
            result = failed.get_future();
        } catch (const std::exception& e) {
            // A method that throws instead of failing its future still owes the
            // requester an answer.
            endSpan(span);
            sendFailure(envelope, vyn::rr::UNHANDLED_EXCEPTION, e.what());
            return;
        } catch (...) {
            endSpan(span);
            sendFailure(envelope, vyn::rr::UNHANDLED_EXCEPTION, "Unknown");
            return;
        }
        if (!result.valid()) {
            endSpan(span);
            sendFailure(envelope, vyn::rr::UNHANDLED_EXCEPTION, "Service returned no result");
            return;
        }
        replyWhenDone<Result>(std::move(result), [this, envelope, span, out, store](future<Result> done) {
            reply(envelope, span, std::move(done), out, store);
        });
    }

    VynServer& server;
    std::shared_ptr<Impl> serviceImpl;
    std::string name;
    std::weak_ptr<Tavo> tavoInstance;

private:
    // The continuation keeps the executor it is handed to: the future may
    // complete after this entity is gone (a server closed while an
    // implementation still works), and the hand-over must then be refused by
    // the stopped executor rather than touch freed memory. It depends only on
    // the result type, so the methods of a service share one instantiation of
    // the future library's continuation machinery.
    template <typename Result>
    void replyWhenDone(future<Result> result, std::function<void(future<Result>)> send) {
        result.then(*executor, [this, keep = executor, send = std::move(send)](future<Result> done) {
            try {
                send(std::move(done));
            } catch (const std::exception& e) {
                TAVO_LOG_ERROR(logger, "Reply of service " << name << " failed: " << e.what());
            } catch (...) {
                TAVO_LOG_ERROR(logger, "Reply of service " << name << " failed");
            }
        });
    }

    // Logged here rather than in reply(): a log record carries the function it
    // comes from, and reply()'s name spells out the generated methods' lambda
    // types, which some compilers give with the build's source paths.
    void logBrokenPromise(const char* what) { TAVO_LOG_ERROR(logger, what); }

    static void endSpan(const std::shared_ptr<opentelemetry::trace::Span>& span) {
        if (span) span->End();
    }

    void sendFailure(const Envelope& envelope, vyn::rr::CompletionCode code, const std::string& text) {
        auto header = std::make_unique<ReplyHeader>();
        header->set_code(code);
        header->set_errortext(text);
        sendReply(envelope, std::move(header), nullptr);
    }

    template <typename Result, typename Out, typename Store>
    void reply(const Envelope& envelope, const std::shared_ptr<opentelemetry::trace::Span>& span,
               future<Result> done, const Out& out, const Store& store) {
        try {
            Result value = done.get();
            auto data = std::make_unique<TReturn>();
            if (!store(*out(*data)->mutable_retval(), value)) {
                endSpan(span);
                sendNoReturnValueReply(envelope, "Server did not return data entity value");
                return;
            }
            endSpan(span);
            sendCompletedReply(envelope, std::move(data));
        } catch (const typename Traits::Exception& e) {
            auto data = std::make_unique<TReturn>();
            *out(*data)->mutable_exvuqexception() = *typename Traits::ExceptionImpl(e).getWireMessage();
            endSpan(span);
            sendCompletedReply(envelope, std::move(data));
        } catch (const boost::broken_promise& e) {
            endSpan(span);
            sendFailure(envelope, vyn::rr::UNHANDLED_EXCEPTION, e.what());
            logBrokenPromise(e.what());
        } catch (const std::exception& e) {
            endSpan(span);
            sendFailure(envelope, vyn::rr::UNHANDLED_EXCEPTION, e.what());
        } catch (...) {
            endSpan(span);
            sendFailure(envelope, vyn::rr::UNHANDLED_EXCEPTION, "Unknown");
        }
    }

    std::shared_ptr<ReplyExecutor> executor;
};

}  // namespace service
}  // namespace rr
}  // namespace tavo
}  // namespace quon
