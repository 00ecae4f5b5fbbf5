#include "Listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <tavo/util/Interruption.hpp>
#include <tavo/vyn/Interrupted.hpp>

#include "Limits.hpp"

namespace quon::tavo::vyn::detail {

struct Listener::Closing {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // The thread that closes the listener, which must not wait for itself.
    std::thread::id closer;
};

namespace {

using Clock = std::chrono::steady_clock;

// The listeners of this process that are closing, by key (see parse()).
// Never destroyed: a listener may close during the process's exit.
struct Closings {
    std::mutex mutex;
    std::multimap<std::string, std::shared_ptr<Listener::Closing>> byKey;
};

Closings& closings() {
    static auto* const all = new Closings;
    return *all;
}

// The longest a bind waits for a listener of this process to close: a
// server's connections stay half a second after its last reply before its
// listener closes, and ZeroMQ's own close then takes its time.
constexpr std::chrono::milliseconds OWN_CLOSE_WAIT = REPLY_LINGER_MS + LISTENER_CLOSE_WAIT;

// ZeroMQ's default listen backlog, the socket's option when it was given.
constexpr int DEFAULT_BACKLOG = 100;

struct Address {
    sockaddr_storage socket{};
    socklen_t length = 0;
    // The address and port in one form whatever their spelling.
    std::string key;
};

bool parseHost(const std::string& host, Address& out) {
    std::memset(&out.socket, 0, sizeof out.socket);
    char text[INET6_ADDRSTRLEN] = {};
    auto& six = reinterpret_cast<sockaddr_in6&>(out.socket);
    if (inet_pton(AF_INET6, host.c_str(), &six.sin6_addr) == 1) {
        six.sin6_family = AF_INET6;
        out.length = sizeof six;
        inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text);
        out.key = std::string("[") + text + "]";
        return true;
    }
    auto& four = reinterpret_cast<sockaddr_in&>(out.socket);
    if (inet_pton(AF_INET, host.c_str(), &four.sin_addr) == 1) {
        four.sin_family = AF_INET;
        out.length = sizeof four;
        inet_ntop(AF_INET, &four.sin_addr, text, sizeof text);
        out.key = text;
        return true;
    }
    return false;
}

std::string unbracketed(const std::string& host) {
    return host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

// "tcp://<address>:<port>", the address numeric.
bool parse(const std::string& endpoint, Address& out) {
    static const std::string scheme = "tcp://";
    if (endpoint.compare(0, scheme.size(), scheme) != 0) return false;
    const std::string rest = endpoint.substr(scheme.size());
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return false;
    if (!parseHost(unbracketed(rest.substr(0, colon)), out)) return false;
    const auto network = htons(static_cast<std::uint16_t>(number));
    if (out.socket.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(out.socket).sin6_port = network;
    } else {
        reinterpret_cast<sockaddr_in&>(out.socket).sin_port = network;
    }
    out.key += ":" + port;
    return true;
}

[[noreturn]] void failWith(int error) {
    errno = error;
    throw zmq::error_t();
}

// Waits for a listener of this process at `key` that is closing; true when
// there was one and it has closed.
bool awaitOwnClose(const std::string& key) {
    std::shared_ptr<Listener::Closing> closing;
    {
        Closings& all = closings();
        std::lock_guard<std::mutex> lock(all.mutex);
        const auto found = all.byKey.find(key);
        if (found != all.byKey.end()) closing = found->second;
    }
    if (!closing || closing->closer == std::this_thread::get_id()) return false;
    std::unique_lock<std::mutex> lock(closing->mutex);
    return util::waitWatched(Clock::now() + OWN_CLOSE_WAIT, [&](Clock::time_point end) {
        return closing->ended.wait_until(lock, end, [&] { return closing->done; });
    });
}

// How a close waits for ZeroMQ's I/O thread, which tells the socket that
// owned the listener (a command to the socket's mailbox) once it has closed
// its descriptor. For a moment the close looks again and again, yielding its
// core: the system most often wakes the I/O thread on the core of the thread
// that woke it, and that is all the thread takes when it gets the core.
// Then it sleeps on the socket's mailbox, which the socket's other commands
// only wake early.
constexpr std::chrono::microseconds CLOSE_SPIN{30};

}  // namespace

Listener::Listener(zmq::socket_t& socket, const std::string& endpoint) : socket_(socket) {
    Address parsed;
    if (!parse(endpoint, parsed)) failWith(EINVAL);
    key_ = parsed.key;
    family_ = parsed.socket.ss_family;
    // Not blocking, unlike ZeroMQ's own: a connection that its peer resets
    // before ZeroMQ accepts it then costs a failed accept, never a wait of
    // ZeroMQ's I/O thread.
    const int fd = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) throw zmq::error_t();
    int held = -1;
    try {
        // As ZeroMQ binds: connections of an earlier listener at the port
        // that are still closing do not count.
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw zmq::error_t();
        const auto* address = reinterpret_cast<const sockaddr*>(&parsed.socket);
        if (::bind(fd, address, parsed.length) != 0) {
            if (errno != EADDRINUSE || !awaitOwnClose(key_)) throw zmq::error_t();
            if (::bind(fd, address, parsed.length) != 0) throw zmq::error_t();
        }
        const int backlog = socket.get(zmq::sockopt::backlog);
        if (::listen(fd, backlog > 0 ? backlog : DEFAULT_BACKLOG) != 0) throw zmq::error_t();
        struct stat identity {};
        if (::fstat(fd, &identity) != 0) throw zmq::error_t();
        device_ = identity.st_dev;
        inode_ = identity.st_ino;
        held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (held < 0) throw zmq::error_t();
        socket.set(zmq::sockopt::use_fd, fd);
        try {
            vyn::retryInterrupted([&] { socket.bind(endpoint); });
        } catch (...) {
            socket.set(zmq::sockopt::use_fd, -1);
            throw;
        }
    } catch (...) {
        // ZeroMQ has not taken the socket.
        if (held >= 0) ::close(held);
        ::close(fd);
        throw;
    }
    // Later binds of the socket, were there any, are ZeroMQ's own.
    socket.set(zmq::sockopt::use_fd, -1);
    fd_ = fd;
    held_ = held;
    address_ = socket.get(zmq::sockopt::last_endpoint);
}

Listener::~Listener() { close(); }

void Listener::announceClose() {
    if (closing_ || closed_) return;
    closing_ = std::make_shared<Closing>();
    closing_->closer = std::this_thread::get_id();
    Closings& all = closings();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.byKey.emplace(key_, closing_);
}

void Listener::unbind() {
    if (unbound_ || closed_ || process_.inherited()) return;
    announceClose();
    int rc;
    do {
        rc = zmq_unbind(socket_.handle(), address_.c_str());
    } while (rc != 0 && zmq_errno() == EINTR);
    unbound_ = rc == 0;
}

void Listener::close() {
    if (closed_) return;
    // A forked child has no thread of ZeroMQ's to close anything with; its
    // copy of the plug-in's descriptor would keep the port from the parent.
    if (process_.inherited()) {
        closed_ = true;
        ::close(held_);
        held_ = -1;
        return;
    }
    unbind();
    closed_ = true;
    // A wait that ends unanswered (ZeroMQ's thread held up) leaves the port
    // to ZeroMQ, which frees it a moment later.
    if (unbound_) {
        (void)util::waitWatched(Clock::now() + LISTENER_CLOSE_WAIT,
                                [this](Clock::time_point end) { return awaitRelease(end); });
    }
    // The socket's last descriptor once ZeroMQ has closed its own: the port
    // is free when this returns.
    ::close(held_);
    held_ = -1;
    {
        Closings& all = closings();
        std::lock_guard<std::mutex> lock(all.mutex);
        for (auto it = all.byKey.find(key_); it != all.byKey.end() && it->first == key_; ++it) {
            if (it->second == closing_) {
                all.byKey.erase(it);
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(closing_->mutex);
        closing_->done = true;
    }
    closing_->ended.notify_all();
}

bool Listener::awaitRelease(Clock::time_point end) {
    const Clock::time_point spun = Clock::now() + CLOSE_SPIN;
    int mailbox = -1;
    for (;;) {
        if (releasedByZeroMq()) return true;
        const Clock::time_point now = Clock::now();
        if (now >= end) return false;
        if (now < spun) {
            sched_yield();
            continue;
        }
        if (mailbox < 0) {
            try {
                mailbox = socket_.get(zmq::sockopt::fd);
            } catch (const zmq::error_t&) {
                // The context is ending: the socket has no commands to wait on.
                std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(1), end - now));
                continue;
            }
        }
        pollfd item{mailbox, POLLIN, 0};
        // A signal's handler that ends the poll early has the close look again.
        (void)::poll(&item, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
        // The socket takes its commands, and its mailbox stays quiet until
        // the next.
        try {
            (void)vyn::retryInterrupted([&] { return socket_.get(zmq::sockopt::events); });
        } catch (const zmq::error_t&) {
            mailbox = -1;
        }
    }
}

bool Listener::releasedByZeroMq() const {
    // The look races with ZeroMQ's close of that descriptor on purpose: the
    // kernel answers for the number as it stands at the call, and a number
    // that names another file by then is told apart by the socket's
    // identity. It is made as a system call of its own, which
    // ThreadSanitizer does not take for a use of a descriptor that another
    // thread closes (its report, slow to make, would hold up the close).
    struct stat now {};
    if (::syscall(SYS_newfstatat, fd_, "", &now, AT_EMPTY_PATH) != 0) return true;
    return now.st_dev != device_ || now.st_ino != inode_;
}

int Listener::acceptRefusal() const {
    // Once unbound, the socket takes no more peers.
    if (unbound_ || closed_) return 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(held_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_LISTEN) return 0;
    // Of a listening socket, the connections that wait to be accepted.
    if (info.tcpi_unacked == 0) return 0;
    // ZeroMQ's accept needs what a new socket needs: when none can be had,
    // ZeroMQ cannot take the peer either (it retries, and says nothing).
    const int probe = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (probe >= 0) {
        ::close(probe);
        return 0;
    }
    return errno;
}

}  // namespace quon::tavo::vyn::detail
