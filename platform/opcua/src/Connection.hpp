#pragma once
// One TCP connection to an OPC UA server with its secure channel (policy
// None): hello/acknowledge, opening and renewing the channel, chunking
// requests and reassembling responses, matching them to their requests.
// Every handler runs on the thread of the io_context; call() and abort() may
// be called from any thread.
#include <boost/asio.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Services.hpp"

namespace quon::tavo::opcua::detail {

struct ConnectionSettings {
    std::string host;
    std::string port;
    std::string endpointUrl;
    uint32_t channelLifetimeMs = 600000;
    // What we announce: the largest chunk and message we accept.
    uint32_t receiveBufferSize = 65536;
    uint32_t maxMessageSize = 64 * 1024 * 1024;
    uint32_t maxChunkCount = 4096;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Exactly one of body and error is set.
    using Completion = std::function<void(const std::string* body, std::exception_ptr error)>;

    // `onLost` is called once, on the I/O thread, when an open connection
    // fails or is closed by the server; never after close().
    Connection(boost::asio::io_context& io, ConnectionSettings settings, std::function<void(const std::string&)> onLost);
    ~Connection();

    // Connects, says hello and opens the channel; `done` gets "" on success,
    // else the reason.
    void open(std::function<void(const std::string&)> done);

    // Encodes the request on the calling thread with a fresh request handle
    // and the session's token, then sends it. `done` runs once on the I/O
    // thread: with the response body, or with a TavoException when the
    // request cannot be sent or the connection ends first.
    void call(const std::function<std::string(const RequestContext&)>& encode, Completion done);

    void setAuthenticationToken(const std::string& token);

    // `done` runs once on the I/O thread when no request is pending any
    // more (at once when none is), or when the connection ends.
    void whenAllAnswered(std::function<void()> done);

    // Fails everything pending with `reason` and closes the socket; a lost
    // connection is reported to onLost unless `quiet`.
    void abort(const std::string& reason, bool quiet = false);
    // Says goodbye to the channel (CLO), then closes quietly.
    void close();

    bool isOpen() const;

private:
    void connectTo(const boost::asio::ip::tcp::resolver::results_type& results,
                   boost::asio::ip::tcp::resolver::results_type::iterator next, boost::system::error_code last);
    void onConnected();
    void readHeader();
    void readBody(const TransportHeader& header);
    void handleChunk(const TransportHeader& header, std::string afterHeader);
    void handleMessage(MessageAssembler::Complete message);
    void sendOpen(bool renew);
    void scheduleRenewal(uint32_t lifetimeMs);
    void send(const std::string& type, uint32_t requestId, const std::string& body);
    void enqueue(std::string bytes);
    void writeNext();
    void fail(const std::string& reason, bool quiet);
    void complete(uint32_t requestId, const std::string* body, std::exception_ptr error);
    void allAnswered();

    boost::asio::io_context& io_;
    const ConnectionSettings settings_;
    std::function<void(const std::string&)> onLost_;
    std::function<void(const std::string&)> openDone_;

    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer renewTimer_;
    uint8_t header_[transportHeaderSize];
    std::string body_;
    std::deque<std::string> writeQueue_;

    // I/O thread only.
    bool helloDone_ = false;
    bool channelOpen_ = false;
    bool closed_ = false;
    bool closing_ = false;
    Limits server_{};
    uint32_t channelId_ = 0;
    uint32_t tokenId_ = 0;
    uint32_t nextSequence_ = 1;
    uint32_t nextRequestId_ = 1;
    uint32_t openRequestId_ = 0;
    MessageAssembler assembler_;
    std::map<uint32_t, Completion> pending_;
    std::vector<std::function<void()>> allAnswered_;

    mutable std::mutex mutex_;  // for what callers touch
    std::string authenticationToken_;
    uint32_t nextRequestHandle_ = 1;
    bool usable_ = true;
};

}  // namespace quon::tavo::opcua::detail
