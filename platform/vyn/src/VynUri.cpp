#include <tavo/vyn/VynUri.hpp>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>

#include "HostLookup.hpp"

namespace quon::tavo {
namespace {

bool isWildcardHost(const std::string& host) {
    return host == "*" || host == "0.0.0.0" || host == "::" || host == "[::]";
}

std::string bracketed(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

[[noreturn]] void refuse(const Uri& uri, const std::string& reason) {
    const std::string text = "Uri " + uri.string() + " " + reason;
    TAVO_LOG_ERROR(logging::getLogger("korr.tavo.vyn.internal"), text);
    throw TavoException(text);
}

}  // namespace

bool VynUriHelper::isPubSubUri(const Uri& uri) { return uri.scheme() == PUB_SUB_SCHEME; }

bool VynUriHelper::isRequestReplyUri(const Uri& uri) { return uri.scheme() == REQUEST_REPLY_SCHEME; }

std::string VynUriHelper::tcpEndpoint(const Uri& uri) { return "tcp://" + bracketed(uri.host()) + ":" + uri.port(); }

namespace util {

bool hasValidPort(const Uri& uri) {
    int port = 0;
    try {
        port = uri.port_number();
    } catch (const std::exception&) {
        return false;
    }
    return port >= 1 && port <= 65535;
}

void checkVynUri(const Uri& uri, bool sender, bool pubSub) {
    const char* scheme = pubSub ? VynUriHelper::PUB_SUB_SCHEME : VynUriHelper::REQUEST_REPLY_SCHEME;
    if (uri.scheme() != scheme) refuse(uri, std::string("is not a ") + scheme + " URI");
    if (uri.host().empty()) refuse(uri, "has no host");
    if (!uri.has_port()) refuse(uri, "has no port");
    if (!hasValidPort(uri)) refuse(uri, "has an invalid port");
    if (uri.authority() != bracketed(uri.host()) + ":" + uri.port()) refuse(uri, "has user information");
    if (uri.path().empty() || uri.path() == "/") refuse(uri, "has no topic or service name in its path");
    if (sender && isWildcardHost(uri.host())) refuse(uri, "names no single host");
    if (sender && pubSub && !vyn::detail::isIpAddress(uri.host())) {
        refuse(uri, vyn::detail::namedBindHostRefusal(uri.host(), "a publisher"));
    }
}

}  // namespace util
}  // namespace quon::tavo
