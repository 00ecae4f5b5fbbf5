#pragma once
// Whether a publisher's host resolves, asked off the caller's thread: a name
// server may take seconds to answer, and making a subscriber must not wait
// for it.
#include <atomic>
#include <memory>
#include <string>

#include "WakeUp.hpp"

namespace quon::tavo::vyn::detail {

// The answer to one lookup.
struct HostLookup {
    std::string host;
    // Why the host does not resolve, or empty when it does; read only once
    // `answered` is true.
    std::string failure;
    std::atomic<bool> answered{false};
};

// True when `host` (a URI's host, an IPv6 address without its brackets) is an
// IPv4 or IPv6 address, not a name.
bool isIpAddress(const std::string& host);

// Why `binder` ("a publisher", "a server") refuses `host`, a name: a name may
// stand for several addresses, or for none of this machine's, and what binds
// is told the one address it binds.
std::string namedBindHostRefusal(const std::string& host, const std::string& binder);

// Asks whether `host` resolves; `wake` is signalled once the answer is in.
// An address is answered at once; a name is looked up on one of a few
// threads that the process shares, which start when there is something to
// look up, end when there is nothing more, and are never waited for (the end
// of the program does not wait for a name server either).
std::shared_ptr<HostLookup> lookUpHost(const std::string& host, std::shared_ptr<WakeUp> wake);

}  // namespace quon::tavo::vyn::detail
