#pragma once
#include <ostream>
#include <stdexcept>
#include <string>

namespace quon::tavo {

class UriSyntaxError : public std::invalid_argument {
public:
    explicit UriSyntaxError(const std::string& text) : std::invalid_argument("Invalid URI: " + text) {}
};

// An absolute URI such as "vyn.ps://127.0.0.1:5555/kesh/gp/sv". The parts are
// copied out at construction so that the value can be passed across binding
// libraries without any parser types.
class Uri {
public:
    // An empty value, only so that a Uri can live in containers and be
    // assigned later; every accessor returns "".
    Uri() = default;
    explicit Uri(const std::string& text);

    const std::string& string() const { return text_; }
    const std::string& scheme() const { return scheme_; }
    // IPv6 addresses come without their brackets, ready for a socket call.
    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::string& query() const { return query_; }
    const std::string& fragment() const { return fragment_; }
    // [userinfo@]host[:port], as written.
    const std::string& authority() const { return authority_; }

    bool has_port() const { return !port_.empty(); }
    bool has_path() const { return !path_.empty(); }
    // True for "x://h/p?" too: an empty query is still a query.
    bool has_query() const { return hasQuery_; }

    // Throws UriSyntaxError when there is no port or it is out of range.
    int port_number() const;

    friend bool operator==(const Uri& a, const Uri& b) { return a.text_ == b.text_; }
    friend bool operator!=(const Uri& a, const Uri& b) { return a.text_ != b.text_; }
    friend bool operator<(const Uri& a, const Uri& b) { return a.text_ < b.text_; }
    friend std::ostream& operator<<(std::ostream& os, const Uri& uri) { return os << uri.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::string port_;
    std::string path_;
    std::string query_;
    std::string fragment_;
    std::string authority_;
    bool hasQuery_ = false;
};

}  // namespace quon::tavo
