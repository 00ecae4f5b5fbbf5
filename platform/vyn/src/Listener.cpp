#include "Listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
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
#include <vector>

#include <tavo/LogMacros.hpp>
#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/ListenerThreads.hpp>
#include <tavo/vyn/Interrupted.hpp>

#include "Limits.hpp"

namespace quon::tavo::vyn::detail {

struct Listener::Closing {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // Set once ZeroMQ has been told to close the listener; a close from a
    // service announces itself earlier, while the service runs.
    bool unbound = false;
    // The thread that closes the listener, which must not wait for itself.
    std::thread::id closer;
    // Set, with `done`, by a close whose wait ended before ZeroMQ's thread
    // had closed its descriptor (held up): the port is free once ZeroMQ's
    // descriptor no longer names the socket.
    bool leftToZeroMq = false;
    int zeroMqFd = -1;
    dev_t device = 0;
    ino_t inode = 0;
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

// The descriptors of this process's listening sockets, ZeroMQ's and the
// plug-in's own. A child forked without exec would otherwise keep the
// sockets open with its copies, and the port taken after the parent's
// close, as long as it lives: the child closes them as it starts. Never
// destroyed, as Closings.
struct Held {
    int zeroMq = -1;
    int own = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

struct Listening {
    std::mutex mutex;
    std::vector<Held> all;
};

Listening& listening() {
    static auto* const held = new Listening;
    return *held;
}

// Whether `fd` names the socket of that identity now. The look may race
// with ZeroMQ's close of that descriptor on purpose: the kernel answers for
// the number as it stands at the call, and a number that names another
// file by then is told apart by the socket's identity. It is made as a
// system call of its own, which ThreadSanitizer does not take for a use of
// a descriptor that another thread closes (its report, slow to make, would
// hold up the close).
bool names(int fd, dev_t device, ino_t inode) {
    struct stat now {};
    return fd >= 0 && ::syscall(SYS_newfstatat, fd, "", &now, AT_EMPTY_PATH) == 0 && now.st_dev == device &&
           now.st_ino == inode;
}

bool names(int fd, const Held& socket) { return names(fd, socket.device, socket.inode); }

// Held from before the fork to after it, so that the list is whole in the
// child: nothing else is done under the lock.
void beforeFork() { listening().mutex.lock(); }
void afterForkInParent() { listening().mutex.unlock(); }
// A number that no longer names its socket (ZeroMQ closed it, and another
// file may have it now) is left alone.
void afterForkInChild() {
    Listening& held = listening();
    for (const Held& socket : held.all) {
        if (names(socket.zeroMq, socket)) ::close(socket.zeroMq);
        if (names(socket.own, socket)) ::close(socket.own);
    }
    held.all.clear();
    held.mutex.unlock();
}

const int forkWatched = ::pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);

void hold(const Held& socket) {
    Listening& held = listening();
    std::lock_guard<std::mutex> lock(held.mutex);
    held.all.push_back(socket);
}

void letGo(dev_t device, ino_t inode) {
    Listening& held = listening();
    std::lock_guard<std::mutex> lock(held.mutex);
    held.all.erase(std::remove_if(held.all.begin(), held.all.end(),
                                  [&](const Held& socket) { return socket.device == device && socket.inode == inode; }),
                   held.all.end());
}

// How long a bind waits for a listener of this process at most once ZeroMQ
// has been told to close it: its close gives up after LISTENER_CLOSE_WAIT,
// leaving the port to ZeroMQ, and the bind waits for ZeroMQ then, as long
// as a thread of ZeroMQ's that is held up may hold it, before it tries all
// the same.
constexpr std::chrono::milliseconds OWN_CLOSE_WAIT = LISTENER_CLOSE_WAIT + std::chrono::milliseconds(100);
constexpr std::chrono::milliseconds LEFT_TO_ZEROMQ_WAIT{10000};
// How often such a bind looks at ZeroMQ's descriptor.
constexpr std::chrono::milliseconds LEFT_TO_ZEROMQ_LOOK{1};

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

// Whether a listener of this process at `key` is closing: its close not
// done, or done and left to ZeroMQ, whose descriptor still names the socket.
bool closingListed(const std::string& key) {
    Closings& all = closings();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (auto it = all.byKey.find(key); it != all.byKey.end() && it->first == key; ++it) {
        std::lock_guard<std::mutex> state(it->second->mutex);
        if (!it->second->done) return true;
        if (names(it->second->zeroMqFd, it->second->device, it->second->inode)) return true;
    }
    return false;
}

[[noreturn]] void refuse(const std::string& text) {
    TAVO_LOG_ERROR(logging::getLogger("korr.tavo.vyn.internal"), text);
    throw TavoException(text);
}

}  // namespace

void awaitClosingListeners(const std::string& endpoint, const std::string& failure) {
    Address parsed;
    // The bind tells what is wrong with it.
    if (!parse(endpoint, parsed)) return;
    const std::string& key = parsed.key;
    // A middleware's thread, which what the close waits for may need.
    const bool inListener = util::insideMiddlewareListenerCall();
    for (;;) {
        std::shared_ptr<Listener::Closing> closing;
        bool ownThread = false;
        bool awaitsService = false;
        {
            Closings& all = closings();
            std::lock_guard<std::mutex> lock(all.mutex);
            for (auto it = all.byKey.find(key); it != all.byKey.end() && it->first == key; ++it) {
                std::lock_guard<std::mutex> state(it->second->mutex);
                if (it->second->done) continue;
                if (it->second->closer == std::this_thread::get_id()) {
                    ownThread = true;
                    break;
                }
                if (inListener && !it->second->unbound) {
                    awaitsService = true;
                    break;
                }
                if (!closing) closing = it->second;
            }
            if (!closing && !ownThread && !awaitsService) {
                // What is left is closes that left the port to ZeroMQ.
                for (auto it = all.byKey.find(key); it != all.byKey.end() && it->first == key;) {
                    if (names(it->second->zeroMqFd, it->second->device, it->second->inode)) {
                        if (!closing) closing = it->second;
                        ++it;
                    } else {
                        it = all.byKey.erase(it);
                    }
                }
            }
        }
        if (ownThread) {
            refuse(failure +
                   ": its listener is being closed by this very thread, whose close ends only once this thread has "
                   "returned (a server closed by one of its own services closes once the service has returned), "
                   "so the make would wait for itself: make it once the service has returned, or on another thread");
        }
        if (awaitsService) {
            refuse(failure +
                   ": a vyn server of this process there closes once its service has returned, and a make inside "
                   "a listener does not wait for a service: make it outside the listener");
        }
        if (!closing) return;
        bool leftToZeroMq;
        {
            std::lock_guard<std::mutex> state(closing->mutex);
            leftToZeroMq = closing->done && closing->leftToZeroMq;
        }
        if (leftToZeroMq) {
            const auto bound = inListener ? std::chrono::milliseconds(OWN_CLOSE_WAIT) : LEFT_TO_ZEROMQ_WAIT;
            const bool released = util::waitWatched(Clock::now() + bound, [&](Clock::time_point end) {
                for (;;) {
                    if (!names(closing->zeroMqFd, closing->device, closing->inode)) return true;
                    const Clock::time_point now = Clock::now();
                    if (now >= end) return false;
                    std::this_thread::sleep_for(std::min<Clock::duration>(LEFT_TO_ZEROMQ_LOOK, end - now));
                }
            });
            Closings& all = closings();
            std::lock_guard<std::mutex> lock(all.mutex);
            for (auto it = all.byKey.find(key); it != all.byKey.end() && it->first == key; ++it) {
                if (it->second == closing) {
                    all.byKey.erase(it);
                    break;
                }
            }
            // The bind tries, and says what holds the port.
            if (!released) return;
            continue;
        }
        // The lock is the slice's alone: what the thread's check runs between
        // slices may close a listener.
        const auto until = [&](Clock::time_point deadline, auto&& ready) {
            return util::waitWatched(deadline, [&](Clock::time_point end) {
                std::unique_lock<std::mutex> lock(closing->mutex);
                return closing->ended.wait_until(lock, end, ready);
            });
        };
        while (!until(Clock::now() + std::chrono::hours(1), [&] { return closing->done || closing->unbound; })) {
        }
        // A close held up past its own bound is waited for no longer: the
        // bind tries.
        if (!until(Clock::now() + OWN_CLOSE_WAIT, [&] { return closing->done; })) return;
    }
}

namespace {

// How a close waits for ZeroMQ's I/O thread to close its descriptor. For a
// moment the close looks again and again, yielding its core: the system most
// often wakes the I/O thread on the core of the thread that woke it, and
// that is all the thread takes when it gets the core. Then it sleeps on the
// socket's mailbox, looking again at each wake and at least every
// CLOSE_LOOK_MAX: ZeroMQ's thread tells the socket (its term-ack) only once
// the listener's connections have ended too, which a connection that
// lingers holds up long after the descriptor has gone, and the socket's
// other commands come when they come.
constexpr std::chrono::microseconds CLOSE_SPIN{30};
constexpr std::chrono::microseconds CLOSE_LOOK_FIRST{50};
constexpr std::chrono::microseconds CLOSE_LOOK_MAX{1000};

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
    bool listed = false;
    try {
        struct stat identity {};
        if (::fstat(fd, &identity) != 0) throw zmq::error_t();
        device_ = identity.st_dev;
        inode_ = identity.st_ino;
        hold(Held{fd, -1, device_, inode_});
        listed = true;
        // As ZeroMQ binds: connections of an earlier listener at the port
        // that are still closing do not count.
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw zmq::error_t();
        const auto* address = reinterpret_cast<const sockaddr*>(&parsed.socket);
        if (::bind(fd, address, parsed.length) != 0) {
            if (errno != EADDRINUSE) throw zmq::error_t();
            // Its maker waits for it, on its own thread.
            if (closingListed(key_)) throw OwnCloseUnderWay();
            // A close that ended between the two looks has freed the port.
            if (::bind(fd, address, parsed.length) != 0) throw zmq::error_t();
        }
        const int backlog = socket.get(zmq::sockopt::backlog);
        if (::listen(fd, backlog > 0 ? backlog : DEFAULT_BACKLOG) != 0) throw zmq::error_t();
        held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (held < 0) throw zmq::error_t();
        hold(Held{-1, held, device_, inode_});
        socket.set(zmq::sockopt::use_fd, fd);
        try {
            vyn::retryInterrupted([&] { socket.bind(endpoint); });
        } catch (...) {
            socket.set(zmq::sockopt::use_fd, -1);
            throw;
        }
    } catch (...) {
        // ZeroMQ has not taken the socket.
        if (listed) letGo(device_, inode_);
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
    {
        std::lock_guard<std::mutex> lock(closing_->mutex);
        closing_->unbound = true;
    }
    closing_->ended.notify_all();
}

void Listener::close() {
    if (closed_) return;
    // A forked child has no thread of ZeroMQ's to close anything with, and
    // has closed its copies of the socket as it started.
    if (process_.inherited()) {
        closed_ = true;
        held_ = -1;
        return;
    }
    unbind();
    closed_ = true;
    // A wait that ends unanswered (ZeroMQ's thread held up) leaves the port
    // to ZeroMQ, which frees it a moment later.
    const bool released = unbound_ && util::waitWatched(Clock::now() + LISTENER_CLOSE_WAIT, [this](Clock::time_point end) {
        return awaitRelease(end);
    });
    // A child forked a moment ago may not have run yet to close its copies
    // of the socket: the socket stops listening for every process that holds
    // it, and a bind that reuses the address, as the plug-in's and ZeroMQ's
    // do, finds the port free. Only once ZeroMQ has let go of it: its accept
    // would take the error for a fault of its own.
    if (released) ::shutdown(held_, SHUT_RDWR);
    // The socket's last descriptor once ZeroMQ has closed its own: the port
    // is free when this returns. Listed until then: a child forked meanwhile
    // finds the number closed, or naming another file.
    ::close(held_);
    held_ = -1;
    letGo(device_, inode_);
    // A close that left the port to ZeroMQ stays listed, for a make of this
    // process to wait for ZeroMQ.
    const bool leftToZeroMq = unbound_ && !released;
    if (!leftToZeroMq) {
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
        closing_->leftToZeroMq = leftToZeroMq;
        closing_->zeroMqFd = fd_;
        closing_->device = device_;
        closing_->inode = inode_;
        closing_->done = true;
    }
    closing_->ended.notify_all();
}

bool Listener::awaitRelease(Clock::time_point end) {
    const Clock::time_point spun = Clock::now() + CLOSE_SPIN;
    int mailbox = -1;
    std::chrono::microseconds look = CLOSE_LOOK_FIRST;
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
        const auto sleep = std::min<Clock::duration>(look, end - now);
        look = std::min(look * 2, CLOSE_LOOK_MAX);
        const auto seconds = std::chrono::floor<std::chrono::seconds>(sleep);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(sleep - seconds).count())};
        pollfd item{mailbox, POLLIN, 0};
        // A signal's handler that ends the poll early has the close look again.
        (void)::ppoll(&item, 1, &timeout, nullptr);
        // The socket takes its commands, and its mailbox stays quiet until
        // the next.
        try {
            (void)vyn::retryInterrupted([&] { return socket_.get(zmq::sockopt::events); });
        } catch (const zmq::error_t&) {
            mailbox = -1;
        }
    }
}

bool Listener::releasedByZeroMq() const { return !names(fd_, device_, inode_); }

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
