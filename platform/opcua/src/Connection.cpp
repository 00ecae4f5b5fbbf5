/*
 * Runs the client side of one OPC UA binary connection as a chain of asynchronous steps: resolve,
 * connect, Hello, ACK, open the secure channel, then exchange requests and answers until closed.
 * Incoming chunks pass through the assembler, and each finished answer finds its completion by
 * request id; outgoing chunks go through one queue that is written in order. mutex_ guards the
 * authentication token, the request handle counter and usable_; all other state is touched from
 * handlers of io_, which must not run concurrently. Every way down ends in fail, which settles
 * whatever is still waiting.
 */
#include "Connection.hpp"

#include <cstdio>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>

namespace quon::tavo::opcua::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The name of a status code, and the code itself when the name is unknown.
std::string statusText(UA_StatusCode status) {
    // A status 0x1234 without a name becomes "Unknown StatusCode 0x00001234"; the suffix takes 11
    // characters and a terminator, so it fits the buffer.
    std::string text = UA_StatusCode_name(status);
    if (text == "Unknown StatusCode") {
        char hex[16];
        std::snprintf(hex, sizeof hex, " 0x%08X", status);
        text += hex;
    }
    return text;
}

}  // namespace

// The assembler reads its limits from settings_, because the parameter has been moved from by
// then. Members are initialised in declaration order, so settings_ must stay declared before
// assembler_.
Connection::Connection(asio::io_context& io, ConnectionSettings settings, std::function<void(const std::string&)> onLost)
    : io_(io),
      settings_(std::move(settings)),
      onLost_(std::move(onLost)),
      resolver_(io),
      socket_(io),
      renewTimer_(io),
      assembler_(settings_.maxMessageSize, settings_.maxChunkCount) {}

// Every outstanding handler holds a shared pointer to the connection, so this runs only after the
// last one is gone. Dropping the caller's pointer therefore does not end an open connection: the
// read and the renewal timer keep it alive until fail stops them.
Connection::~Connection() = default;

// The object must already be owned by a shared_ptr, or shared_from_this throws. The callback waits
// in openDone_ until the channel is open, when it gets "", or until fail hands it the reason.
void Connection::open(std::function<void(const std::string&)> done) {
    asio::post(io_, [self = shared_from_this(), done = std::move(done)]() mutable {
        self->openDone_ = std::move(done);
        if (self->closed_) {
            self->fail("aborted", true);
            return;
        }
        self->resolver_.async_resolve(
            self->settings_.host, self->settings_.port,
            [self](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
                // A cancelled operation still runs its handler, so the handlers here test closed_
                // first and leave a connection that has already been torn down alone.
                if (self->closed_) return;
                if (ec) {
                    self->fail("cannot resolve " + self->settings_.host + ": " + ec.message(), false);
                    return;
                }
                self->connectTo(results, results.begin(), {});
            });
    });
}

// Each address in turn, as asio::async_connect would try them, but with
// the error of a socket that could not be opened (no descriptor to spare),
// which async_connect reports as "Operation canceled".
void Connection::connectTo(const tcp::resolver::results_type& results, tcp::resolver::results_type::iterator next,
                           boost::system::error_code last) {
    // With two addresses where the first refuses, the handler calls back in with the second and
    // the refusal in `last`; if that one fails too, its own error is the one reported.
    for (; next != results.end(); ++next) {
        boost::system::error_code ec;
        // A socket left open by the previous attempt cannot be opened again, and the next address
        // may need another protocol family.
        socket_.close(ec);
        if (socket_.open(next->endpoint().protocol(), ec)) {
            last = ec;
            continue;
        }
        // Only one attempt is in flight at a time; the loop goes on by itself only past addresses
        // whose socket could not be opened.
        socket_.async_connect(next->endpoint(), [self = shared_from_this(), results, next](
                                                    const boost::system::error_code& ec) {
            if (self->closed_) return;
            if (ec) {
                self->connectTo(results, std::next(next), ec);
                return;
            }
            self->onConnected();
        });
        return;
    }
    // `last` is still empty only when there was no address to try, and not_found then stands in
    // for it.
    fail("cannot connect: " + (last ? last : boost::system::error_code(asio::error::not_found)).message(), false);
}

void Connection::onConnected() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // The same buffer size is announced for both directions. Nothing but the Hello may be sent
    // yet, since send depends on the limits that arrive with the ACK.
    const Limits ours{settings_.receiveBufferSize, settings_.receiveBufferSize, settings_.maxMessageSize,
                      settings_.maxChunkCount};
    enqueue(encodeHello(ours, settings_.endpointUrl));
    readHeader();
}

// Header and body reads alternate, and the next header is asked for only after the chunk has been
// handled. That keeps a single read outstanding, so header_ and body_ are never overwritten while
// in use.
void Connection::readHeader() {
    asio::async_read(socket_, asio::buffer(header_, sizeof header_),
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                         if (self->closed_) return;
                         if (ec) {
                             self->fail(ec == asio::error::eof ? "closed by the server" : ec.message(), false);
                             return;
                         }
                         TransportHeader header;
                         try {
                             header = decodeTransportHeader(self->header_, self->settings_.receiveBufferSize);
                         } catch (const std::exception& e) {
                             self->fail(std::string("protocol error: ") + e.what(), false);
                             return;
                         }
                         self->readBody(header);
                     });
}

void Connection::readBody(const TransportHeader& header) {
    body_.assign(header.size - transportHeaderSize, '\0');
    asio::async_read(socket_, asio::buffer(&body_[0], body_.size()),
                     [self = shared_from_this(), header](const boost::system::error_code& ec, std::size_t) {
                         if (self->closed_) return;
                         if (ec) {
                             self->fail(ec == asio::error::eof ? "closed by the server in the middle of a message"
                                                               : ec.message(),
                                        false);
                             return;
                         }
                         try {
                             // Anything thrown while handling a chunk ends the connection as a
                             // protocol error, so the handlers below can simply throw on input
                             // that breaks the rules.
                             self->handleChunk(header, std::move(self->body_));
                         } catch (const std::exception& e) {
                             self->fail(std::string("protocol error: ") + e.what(), false);
                             return;
                         }
                         if (!self->closed_) self->readHeader();
                     });
}

void Connection::handleChunk(const TransportHeader& header, std::string afterHeader) {
    // Checked before the handshake state, because a server may answer the Hello with an error in
    // place of an ACK.
    if (header.type == "ERR") {
        const TransportError error = decodeTransportError(afterHeader);
        fail("server error " + statusText(error.status) + ": " + error.reason, false);
        return;
    }
    if (header.type == "ACK") {
        // A second ACK would replace the limits in use and open another channel.
        if (helloDone_) throw DecodeError("unexpected ACK");
        server_ = decodeAcknowledge(afterHeader);
        helloDone_ = true;
        sendOpen(false);
        return;
    }
    if (!helloDone_) throw DecodeError(header.type + " before ACK");
    SecureChunk chunk = decodeSecureChunk(header, afterHeader);
    // Until the first OPN answer is handled the channel id is not known, so it can be compared
    // only afterwards.
    if (channelOpen_ && chunk.channelId != channelId_) {
        throw DecodeError("chunk of channel " + std::to_string(chunk.channelId) + " on channel " +
                          std::to_string(channelId_));
    }
    MessageAssembler::Result result = assembler_.add(std::move(chunk));
    // An abort fails just the request it names; the connection and the other requests go on. When
    // neither field of the result is set, the message needs more chunks.
    if (result.aborted) {
        const auto& error = result.aborted->error;
        complete(result.aborted->requestId, nullptr,
                 std::make_exception_ptr(TavoException("OPC UA response aborted by the server: " +
                                                       statusText(error.status) + " " + error.reason)));
    }
    if (result.complete) handleMessage(std::move(*result.complete));
}

void Connection::handleMessage(MessageAssembler::Complete message) {
    if (message.type == "OPN") {
        // Open requests are not kept in pending_; openRequestId_ alone identifies the answer, so
        // they do not delay whenAllAnswered either.
        if (message.requestId != openRequestId_) throw DecodeError("OPN answers no open request");
        const OpenSecureChannelResult opened = decodeOpenSecureChannel(message.body);
        if (opened.header.serviceResult != UA_STATUSCODE_GOOD) {
            fail("secure channel refused: " + statusText(opened.header.serviceResult), false);
            return;
        }
        if (channelOpen_ && opened.channelId != channelId_) throw DecodeError("renewal changed the channel id");
        channelId_ = opened.channelId;
        if (channelOpen_) {
            TAVO_LOG_DEBUG(logging::getLogger("korr.tavo.opcua.client"),
                            "Secure channel " << channelId_ << " of " << settings_.endpointUrl << " renewed: token "
                                              << opened.tokenId << ", lifetime " << opened.revisedLifetimeMs << " ms");
        }
        // From here on send uses the new token, for renewals as well as for the first opening.
        tokenId_ = opened.tokenId;
        scheduleRenewal(opened.revisedLifetimeMs);
        if (!channelOpen_) {
            channelOpen_ = true;
            // Taken out and cleared before the call, so a later fail reports to onLost_ instead of
            // calling the open callback a second time.
            if (auto done = std::move(openDone_)) {
                openDone_ = nullptr;
                done("");
            }
        }
        return;
    }
    if (message.type != "MSG") throw DecodeError("unexpected " + message.type + " message");
    complete(message.requestId, &message.body, nullptr);
}

// Hands over either a body or an error, with the other one null. The body points into the message
// being handled and is valid only during the call.
void Connection::complete(uint32_t requestId, const std::string* body, std::exception_ptr error) {
    const auto it = pending_.find(requestId);
    if (it == pending_.end()) return;  // nobody waits any more
    // Moved out and erased first, so the entry is gone whatever the completion does and it cannot
    // be called twice.
    Completion done = std::move(it->second);
    pending_.erase(it);
    try {
        done(body, error);
    } catch (...) {
        // A completion reports its own failures; nothing may unwind the I/O loop.
    }
    if (pending_.empty()) allAnswered();
}

void Connection::whenAllAnswered(std::function<void()> done) {
    asio::post(io_, [self = shared_from_this(), done = std::move(done)]() mutable {
        self->allAnswered_.push_back(std::move(done));
        // With nothing pending, or after the connection has ended, no later answer would trigger
        // the callback, so it is run at once.
        if (self->closed_ || self->pending_.empty()) self->allAnswered();
    });
}

void Connection::allAnswered() {
    // The list is emptied before the calls, so each callback runs once and the loop does not walk
    // a list that is being changed.
    auto waiting = std::move(allAnswered_);
    allAnswered_.clear();
    for (auto& done : waiting) done();
}

void Connection::sendOpen(bool renew) {
    openRequestId_ = nextRequestId_++;
    RequestContext ctx;
    send("OPN", openRequestId_, encodeOpenSecureChannel(ctx, renew, settings_.channelLifetimeMs));
}

void Connection::scheduleRenewal(uint32_t lifetimeMs) {
    // Three quarters of the lifetime, as the protocol asks; a server that
    // revises it to nothing still gets a renewal now and then.
    const uint32_t lifetime = lifetimeMs == 0 ? settings_.channelLifetimeMs : lifetimeMs;
    // Dividing first keeps large lifetimes within 32 bits: 4000000000 gives 3000000000, while
    // multiplying first would overflow. 3600000 ms renews after 2700000 ms, and a lifetime of 3 ms
    // gives 0, raised to 100.
    renewTimer_.expires_after(std::chrono::milliseconds(std::max<uint32_t>(lifetime / 4 * 3, 100)));
    renewTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        // Setting a new expiry or calling fail cancels the wait, which arrives here as an error
        // and must not send a renewal.
        if (ec || self->closed_) return;
        self->sendOpen(true);
    });
}

void Connection::send(const std::string& type, uint32_t requestId, const std::string& body) {
    // Chunks are cut to what the server said it can receive, so this must not run before the ACK
    // has filled server_.
    const uint32_t chunkSize = server_.receiveBufferSize;
    std::vector<std::string> chunks =
        encodeSecureChunks(type, channelId_, tokenId_, nextSequence_, requestId, body, chunkSize);
    for (auto& chunk : chunks) enqueue(std::move(chunk));
}

// May be called from any thread. The request is encoded on the caller's thread, outside the lock,
// with the token current at that moment; `done` is called later from io_, never from inside this
// function.
void Connection::call(const std::function<std::string(const RequestContext&)>& encode, Completion done) {
    RequestContext ctx;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ctx.authenticationToken = authenticationToken_;
        ctx.requestHandle = nextRequestHandle_++;
    }
    std::string body;
    std::exception_ptr encodeError;
    try {
        body = encode(ctx);
    } catch (...) {
        // Kept and delivered through `done`, so the caller has one place to handle failures.
        encodeError = std::current_exception();
    }
    asio::post(io_, [self = shared_from_this(), body = std::move(body), encodeError, done = std::move(done)]() mutable {
        if (encodeError) {
            done(nullptr, encodeError);
            return;
        }
        if (self->closed_ || !self->channelOpen_) {
            done(nullptr, std::make_exception_ptr(TavoException("OPC UA client not connected to " +
                                                                self->settings_.endpointUrl)));
            return;
        }
        const Limits& server = self->server_;
        const std::size_t chunkRoom = server.receiveBufferSize - 24;
        // Rounds up: with a receive buffer of 8192 the room is 8168, so a body of 8168 bytes
        // counts as one chunk and 8169 as two. A server limit of 0 means no limit.
        const std::size_t chunks = (body.size() + chunkRoom - 1) / chunkRoom;
        if ((server.maxMessageSize != 0 && body.size() > server.maxMessageSize) ||
            (server.maxChunkCount != 0 && chunks > server.maxChunkCount)) {
            done(nullptr, std::make_exception_ptr(TavoException(
                              "OPC UA request of " + std::to_string(body.size()) + " bytes exceeds the limits of " +
                              self->settings_.endpointUrl)));
            return;
        }
        const uint32_t requestId = self->nextRequestId_++;
        // Registered before sending, so that if the send fails later, fail finds the completion
        // and reports to it.
        self->pending_.emplace(requestId, std::move(done));
        self->send("MSG", requestId, body);
    });
}

void Connection::setAuthenticationToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    authenticationToken_ = token;
}

void Connection::enqueue(std::string bytes) {
    writeQueue_.push_back(std::move(bytes));
    // A size of one means the queue was empty and no write is running. Otherwise the handler of
    // the current write picks this entry up, which keeps chunks in order and never interleaved.
    if (writeQueue_.size() == 1) writeNext();
}

void Connection::writeNext() {
    asio::async_write(socket_, asio::buffer(writeQueue_.front()),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec) {
                              self->fail("cannot send: " + ec.message(), false);
                              return;
                          }
                          // The entry is removed only now because the write reads straight from
                          // its memory.
                          self->writeQueue_.pop_front();
                          if (!self->writeQueue_.empty()) {
                              self->writeNext();
                          } else if (self->closing_) {
                              // Reached once everything queued, including the close message, has
                              // been written.
                              self->fail("closed by the client", true);
                          }
                      });
}

// Drops the connection without telling the server. usable_ is cleared right away, so isOpen
// answers false before the posted fail has run.
void Connection::abort(const std::string& reason, bool quiet) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        usable_ = false;
    }
    asio::post(io_, [self = shared_from_this(), reason, quiet] { self->fail(reason, quiet); });
}

void Connection::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        usable_ = false;
    }
    asio::post(io_, [self = shared_from_this()] {
        if (self->closed_) return;
        if (!self->channelOpen_) {
            // Without an open channel there is nothing to close on the server's side, so the
            // socket is simply shut.
            self->fail("closed by the client", true);
            return;
        }
        RequestContext ctx;
        // Goes behind requests already queued, so those are still sent. Their completions get an
        // error if no answer arrives before the queue runs empty.
        self->send("CLO", self->nextRequestId_++, encodeCloseSecureChannel(ctx));
        self->closing_ = true;
    });
}

bool Connection::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return usable_;
}

// Runs on io_ and takes effect once; later calls return at the top. `quiet` only suppresses
// onLost_: pending completions and a waiting open callback are told in any case.
void Connection::fail(const std::string& reason, bool quiet) {
    if (closed_) return;
    closed_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        usable_ = false;
    }
    boost::system::error_code ignored;
    renewTimer_.cancel(ignored);
    resolver_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // The write in flight still owns the front of the queue until its
    // handler runs; the queue goes with the connection.

    auto pending = std::move(pending_);
    // The completions are called from a local copy, so pending_ is already empty while they run,
    // and an exception from one does not keep the others from being told.
    pending_.clear();
    const auto error = std::make_exception_ptr(
        TavoException("OPC UA connection to " + settings_.endpointUrl + " lost: " + reason));
    for (auto& [id, done] : pending) {
        try {
            done(nullptr, error);
        } catch (...) {
        }
    }
    allAnswered();
    // A failure before the channel opened goes to the open callback alone; onLost_ hears only of
    // connections that have no open callback waiting.
    if (auto done = std::move(openDone_)) {
        openDone_ = nullptr;
        done(reason);
    } else if (!quiet && onLost_) {
        onLost_(reason);
    }
}

}  // namespace quon::tavo::opcua::detail
