#include <tavo/Uri.hpp>

#include <algorithm>

#include <uriparser/Uri.h>

namespace quon::tavo {
namespace {

std::string rangeText(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr) return {};
    return std::string(range.first, range.afterLast);
}

// Frees the parser's linked structures whichever way the constructor leaves.
struct ParsedUri {
    UriUriA uri{};
    ~ParsedUri() { uriFreeUriMembersA(&uri); }
};

}  // namespace

Uri::Uri(const std::string& text) : text_(text) {
    ParsedUri parsed;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&parsed.uri, begin, end, &errorPos) != URI_SUCCESS) throw UriSyntaxError(text);
    const UriUriA& u = parsed.uri;
    // Only absolute URIs name an endpoint; a relative reference has no scheme.
    if (u.scheme.first == nullptr || u.scheme.first == u.scheme.afterLast) throw UriSyntaxError(text);

    scheme_ = rangeText(u.scheme);
    host_ = rangeText(u.hostText);
    port_ = rangeText(u.portText);

    // Authority, path, query and fragment are cut from the validated text
    // itself: uriparser keeps the path as a list of segments, and the raw text
    // is what peers compare. None of the delimiters below can occur inside a
    // valid authority, not even an IPv6 one.
    std::string rest(u.scheme.afterLast + 1, end);  // after "scheme:"
    if (rest.compare(0, 2, "//") == 0) {
        const std::size_t authorityEnd = rest.find_first_of("/?#", 2);
        authority_ = rest.substr(2, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 2);
        rest.erase(0, authorityEnd == std::string::npos ? rest.size() : authorityEnd);
    }
    const std::size_t hash = rest.find('#');
    const std::size_t question = rest.substr(0, hash).find('?');
    path_ = rest.substr(0, std::min(question, hash));
    if (question != std::string::npos) {
        hasQuery_ = true;
        query_ = rest.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
    }
    if (hash != std::string::npos) fragment_ = rest.substr(hash + 1);
}

int Uri::port_number() const {
    if (port_.empty()) throw UriSyntaxError(text_);
    int value = 0;
    for (char c : port_) {
        if (c < '0' || c > '9') throw UriSyntaxError(text_);
        value = value * 10 + (c - '0');
        if (value > 65535) throw UriSyntaxError(text_);  // checked per digit: long texts must not overflow
    }
    return value;
}

}  // namespace quon::tavo
