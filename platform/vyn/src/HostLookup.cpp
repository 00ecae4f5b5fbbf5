/*
 * Finds out, away from the calling thread, whether a host name resolves. An IP address is answered
 * at once; a name is queued for a few detached threads, which end when the queue is empty. A
 * thread stores the failure text, sets `answered` and then signals the caller's wake-up, so
 * `failure` is to be read only once `answered` is true.
 */
#include "HostLookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <tavo/util/Signals.hpp>

namespace quon::tavo::vyn::detail {
namespace {

// Lookups under way at once, at most; more wait their turn.
constexpr int MAX_LOOKUP_THREADS = 4;

// Why `host` does not resolve now, or empty when it does.
std::string resolutionFailure(const std::string& host) {
    // Either address family will do, and the addresses found are freed unused: only success or
    // failure counts.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error == 0) {
        freeaddrinfo(found);
        return std::string();
    }
    return error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error);
}

class Lookups {
public:
    // Never destroyed: its threads may still wait for a name server while
    // the process exits.
    static Lookups& instance() {
        static Lookups* const lookups = new Lookups();
        return *lookups;
    }

    void add(std::string host, std::shared_ptr<HostLookup> lookup, std::shared_ptr<WakeUp> wake) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(Job{std::move(host), std::move(lookup), std::move(wake)});
            if (threads_ >= MAX_LOOKUP_THREADS) return;
            // Counted under the lock before the thread exists, so that concurrent callers cannot
            // exceed the limit. With four threads at work, a fifth job just stays queued for the
            // first one free.
            ++threads_;
        }
        try {
            util::startThread([this] { work(); }).detach();
        } catch (const std::system_error&) {
            // No thread now: the lookup waits for the next one that starts.
            std::lock_guard<std::mutex> lock(mutex_);
            --threads_;
        }
    }

private:
    struct Job {
        std::string host;
        std::shared_ptr<HostLookup> lookup;
        std::shared_ptr<WakeUp> wake;
    };

    void work() {
        pthread_setname_np(pthread_self(), "vyn-lookup");
        for (;;) {
            Job job;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) {
                    // Leaves the count under the same lock that found the queue empty: a job added
                    // later sees the lower count and starts a thread, so none is left behind by a
                    // thread about to end.
                    --threads_;
                    return;
                }
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the lock, so a slow name server does not hold up add() or the other
            // threads.
            job.lookup->failure = resolutionFailure(job.host);
            // The release order makes `failure` visible to a thread that reads true here with
            // acquire order.
            job.lookup->answered.store(true, std::memory_order_release);
            job.wake->signal();
        }
    }

    std::mutex mutex_;
    std::deque<Job> queue_;
    int threads_ = 0;
};

}  // namespace

bool isIpAddress(const std::string& host) {
    // Sized for IPv6, 16 bytes, which also holds the 4 of IPv4.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string namedBindHostRefusal(const std::string& host, const std::string& binder) {
    return "names its host, " + host + ", by a name: " + binder +
           " binds an IP address, such as 127.0.0.1 for this machine alone or the address of one of its "
           "interfaces, not a name";
}

std::shared_ptr<HostLookup> lookUpHost(const std::string& host, std::shared_ptr<WakeUp> wake) {
    auto lookup = std::make_shared<HostLookup>();
    lookup->host = host;
    if (isIpAddress(host)) {
        // Answered before the caller gets it, so the wake-up is not signalled and `failure` is
        // left untouched.
        lookup->answered = true;
        return lookup;
    }
    Lookups::instance().add(host, lookup, std::move(wake));
    return lookup;
}

}  // namespace quon::tavo::vyn::detail
