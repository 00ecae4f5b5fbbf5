#pragma once
// A stand-in for the service side of the keshif command interfaces, which is
// not built yet: a VynRrEntity that records every request it is sent and
// answers with replies picked by the request's content. Shared by the client
// tests and the peer process they start.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Ports.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynRrEntity.hpp>
#include <tavo/vyn/VynServer.hpp>

#include <kesh/proto/Keshif.pb.h>
#include "WireTestSupport.hpp"

namespace clienttest {

using namespace std::chrono_literals;

// One message sent back for a request. Unset parts are those the server
// gave for the request: its topic frame and a header with the request id.
struct Reply {
    std::string payload;
    std::chrono::milliseconds delay{0};
    std::optional<std::string> topicFrame{};
    std::optional<std::string> header{};
};

// No replies: the request is left unanswered.
using Answer = std::vector<Reply>;

struct Received {
    quon::tavo::vyn::rr::VynHeader header;
    std::string payload;
};

// The name of the method a request calls: the member set in its `data`.
template <class Request>
std::string methodOf(const Request& request) {
    const auto& call = request.data();
    const auto* oneof = call.GetDescriptor()->oneof_decl(0);
    const auto* field = call.GetReflection()->GetOneofFieldDescriptor(call, oneof);
    return field ? field->name() : std::string();
}

// A reply of code 0 whose Out message of `method` carries `key` as retval:
// the string itself, or a complete RecStatus whose id is `key`.
template <class ReplyMessage>
std::string retvalReply(const std::string& method, const std::string& key) {
    ReplyMessage reply;
    reply.mutable_header()->set_code(quon::tavo::vyn::rr::COMPLETED);
    auto* ret = reply.mutable_data();
    const auto* field = ret->GetDescriptor()->FindFieldByName(method);
    if (field == nullptr) return reply.SerializeAsString();
    auto* out = ret->GetReflection()->MutableMessage(ret, field);
    const auto* retval = out->GetDescriptor()->FindFieldByName("retval");
    if (retval->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
        out->GetReflection()->SetString(out, retval, key);
    } else {
        auto* status = out->GetReflection()->MutableMessage(out, retval);
        testsupport::fillAll(*status);
        status->GetReflection()->SetString(status, status->GetDescriptor()->FindFieldByName("id"), key);
    }
    return reply.SerializeAsString();
}

// The key that scripts a request: the argument text of the methods that have
// one worth steering by, else the method name.
inline std::string keyOf(const generated::vyn::keshif::GpCmds_Request& request) {
    if (request.data().has_movegptonamedpos()) return request.data().movegptonamedpos().args().name();
    return methodOf(request);
}
inline std::string keyOf(const generated::vyn::keshif::RecCmds_Request& request) {
    if (request.data().has_recstart()) return request.data().recstart().properties().id();
    return methodOf(request);
}
template <class Request>
std::string keyOf(const Request& request) {
    return methodOf(request);
}

// Records every request; answers a scripted key with its script, any other
// key with a retval equal to the key. A key "<n>ms:<text>" is answered after
// n milliseconds, "silent" never.
template <class Request, class ReplyMessage>
class FakeService : public quon::tavo::rr::VynRrEntity {
public:
    explicit FakeService(quon::tavo::rr::VynServer& server) : server_(server) {}
    ~FakeService() override { stop(); }

    void script(const std::string& key, Answer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        scripts_[key] = std::move(answer);
    }

    std::vector<Received> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
    }

    // Joins the senders of delayed replies; call before the server goes.
    // Delayed replies of requests that arrive afterwards are not sent.
    void stop() {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            workers.swap(workers_);
        }
        for (auto& worker : workers) worker.join();
    }

    void processRequest(zmq::socket_t& socket, const std::string& envelope1, const std::string& envelope2,
                        const std::string& envelope3, const quon::tavo::vyn::rr::VynHeader& header) override {
        quon::tavo::util::requireMoreFrames(socket);
        Received request{header, quon::tavo::util::readFrame(socket)};
        Request parsed;
        parsed.ParsePartialFromString(request.payload);
        const std::string key = keyOf(parsed);
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(request);
            const auto script = scripts_.find(key);
            if (script != scripts_.end()) {
                answer = script->second;
            } else if (key != "silent") {
                answer = {Reply{retvalReply<ReplyMessage>(methodOf(parsed), key), delayOf(key)}};
            }
        }
        changed_.notify_all();
        for (const auto& reply : answer) {
            const std::string frame0 = reply.topicFrame.value_or(envelope2);
            const std::string head = reply.header.value_or(envelope3);
            if (reply.delay.count() == 0) {
                server_.sendReply(socket, envelope1, frame0, head, reply.payload);
                continue;
            }
            // Replies leave from the server thread only: the worker hands the
            // send to the server's executor once the delay has passed.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) break;
            workers_.emplace_back([this, &socket, envelope1, frame0, head, reply] {
                std::this_thread::sleep_for(reply.delay);
                try {
                    server_.getExecutor().submit(
                        [this, &socket, envelope1, frame0, head, payload = reply.payload] {
                            server_.sendReply(socket, envelope1, frame0, head, payload);
                        });
                } catch (...) {
                    // The server has stopped taking work: the reply is lost, as
                    // with a server that went away.
                }
            });
        }
    }

private:
    static std::chrono::milliseconds delayOf(const std::string& key) {
        const auto at = key.find("ms:");
        if (at == std::string::npos || at == 0 || key.find_first_not_of("0123456789") != at) return 0ms;
        return std::chrono::milliseconds(std::stol(key.substr(0, at)));
    }

    quon::tavo::rr::VynServer& server_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Answer> scripts_;
    std::vector<Received> received_;
    std::vector<std::thread> workers_;
    bool stopped_ = false;
};

using GpService = FakeService<generated::vyn::keshif::GpCmds_Request, generated::vyn::keshif::GpCmds_Reply>;
using RecService = FakeService<generated::vyn::keshif::RecCmds_Request, generated::vyn::keshif::RecCmds_Reply>;
using HmpsService = FakeService<generated::vyn::keshif::HmpsCmds_Request, generated::vyn::keshif::HmpsCmds_Reply>;
using ObpService = FakeService<generated::vyn::keshif::ObpCmds_Request, generated::vyn::keshif::ObpCmds_Reply>;

using kesh::testing::ChildProcess;
using kesh::testing::freePort;

}  // namespace clienttest
