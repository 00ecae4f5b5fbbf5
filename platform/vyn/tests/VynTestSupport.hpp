#pragma once
// Test entities for the vyn plug-in, shared by the tests and the peer process
// they start: a handler that records what the poller tells it, and an echo
// service for VynServer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <kesh/testing/RawZmq.hpp>
#include <tavo/EventsHandler.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynServer.hpp>

namespace vyntest {

using quon::tavo::VynTavoEvent;
using kesh::testing::Frames;
using kesh::testing::sendFrames;
using namespace std::chrono_literals;

inline std::string header(int32_t sampleSeq, uint32_t typeHash) {
    quon::tavo::vyn::rr::VynHeader h;
    h.set_sampleseq(sampleSeq);
    h.set_typehash(typeHash);
    return h.SerializeAsString();
}

// An entity as the poller sees it: it keeps the socket of REGISTERED, reads
// at most one whole message per POLLER_READABLE without waiting for it,
// answers HEARTBEAT_REQUEST on its DEALER like a client, and records
// everything with the thread it came on, except the POLLER_READABLE that
// found the socket empty.
class Recorder : public quon::tavo::EventsHandler {
public:
    // Set before registering; the DEALER (clients only) and the topic frame
    // its heartbeats carry.
    zmq::socket_t* dealer = nullptr;
    std::string topicFrame;
    // Runs on the poller thread after each event has been recorded.
    std::function<void(VynTavoEvent)> onEvent;

    // Some tests derive from it.
    virtual ~Recorder() = default;

    bool events(std::shared_ptr<zmq::socket_t>& socket, VynTavoEvent event) override {
        Frames message;
        if (event == quon::tavo::REGISTERED) {
            std::lock_guard<std::mutex> lock(mutex_);
            registered_ = socket;
        }
        // Read on the poller thread only, so the socket needs no lock here.
        if (event == quon::tavo::POLLER_READABLE) {
            if (registered_) message = kesh::testing::tryReceiveFrames(*registered_);
            if (message.empty()) return false;
        }
        if (event == quon::tavo::HEARTBEAT_REQUEST && dealer) sendOnDealer({topicFrame, ""});
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
            if (!message.empty()) messages_.push_back(std::move(message));
            threads_.push_back(std::this_thread::get_id());
        }
        changed_.notify_all();
        if (onEvent) onEvent(event);
        return true;
    }

    // The DEALER is shared by the test thread and the poller thread, one at a
    // time, like a client's.
    bool sendOnDealer(const Frames& frames) {
        std::lock_guard<std::mutex> lock(sendMutex_);
        return sendFrames(*dealer, frames);
    }

    // The socket REGISTERED handed over.
    std::shared_ptr<zmq::socket_t> socket() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return registered_;
    }

    std::vector<VynTavoEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<VynTavoEvent> eventsWithout(VynTavoEvent skipped) const {
        std::vector<VynTavoEvent> kept;
        for (auto event : events()) {
            if (event != skipped) kept.push_back(event);
        }
        return kept;
    }
    std::vector<Frames> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    std::size_t count(VynTavoEvent event) const {
        std::size_t n = 0;
        for (auto e : events()) n += e == event;
        return n;
    }

    bool waitFor(VynTavoEvent event, std::chrono::milliseconds timeout = 5s, std::size_t times = 1) {
        return waitUntil([&] { return countLocked(event) >= times; }, timeout);
    }
    bool waitForMessages(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        return waitUntil([&] { return messages_.size() >= n; }, timeout);
    }

private:
    template <class Predicate>
    bool waitUntil(Predicate ready, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, ready);
    }
    std::size_t countLocked(VynTavoEvent event) const {
        std::size_t n = 0;
        for (auto e : events_) n += e == event;
        return n;
    }

    std::shared_ptr<zmq::socket_t> registered_;
    std::mutex sendMutex_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<VynTavoEvent> events_;
    std::vector<Frames> messages_;
    std::vector<std::thread::id> threads_;
};

// Answers every request with "echo:" and the request frame.
class EchoService : public quon::tavo::rr::VynRrEntity {
public:
    explicit EchoService(quon::tavo::rr::VynServer& server) : server_(server) {}

    void processRequest(zmq::socket_t& socket, const std::string& envelope1, const std::string& envelope2,
                        const std::string& envelope3, const quon::tavo::vyn::rr::VynHeader&) override {
        quon::tavo::util::requireMoreFrames(socket);
        const std::string request = quon::tavo::util::readFrame(socket);
        server_.sendReply(socket, envelope1, envelope2, envelope3, "echo:" + request);
    }

    std::string serviceName() const override { return "echo"; }

private:
    quon::tavo::rr::VynServer& server_;
};

}  // namespace vyntest
