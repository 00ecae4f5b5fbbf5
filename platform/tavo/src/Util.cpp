/*
 * Gathers small helpers for time, identities, typed properties, hex text and the reply time of a
 * QoS list. The property readers share one rule: a missing key gives the caller's default, while a
 * malformed value throws a TavoException naming key and value. The identities come from one locked
 * engine for the whole process.
 */
#include <tavo/Util.hpp>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>

#include <tavo/TavoException.hpp>

namespace quon::tavo::util {

int64_t currentTimeMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double timestampToDouble(int64_t millis) { return static_cast<double>(millis) / 1000.0; }

// Rounds rather than truncates: 1005 ms becomes 1.005, which times 1000 may land just under 1005
// and would otherwise lose a millisecond.
int64_t timestampFromDouble(double seconds) { return std::llround(seconds * 1000.0); }

namespace {

// One engine for the whole process, so that two callers can never draw from
// equal states. It is reseeded after a fork: parent and child would otherwise
// hand out the same identities.
class UuidSource {
public:
    std::string next() {
        std::lock_guard<std::mutex> lock(mutex_);
        const pid_t pid = ::getpid();
        // pid_ starts at 0, which is no process's own id, so the first call seeds as well.
        if (pid != pid_) seed(pid);
        uint64_t hi = engine_();
        uint64_t lo = engine_();
        hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
        // Clears the top two bits and sets them to 10, so the first digit of this half is 8, 9, a
        // or b: f becomes 3, then b.
        lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
        return format(hi, lo);
    }

private:
    void seed(pid_t pid) {
        std::random_device device;
        const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // The pid differs between parent and child, so their seed sequences differ even if the
        // device gave both the same words.
        std::seed_seq seq{device(), device(), device(), device(), device(), device(), device(), device(),
                          static_cast<unsigned>(now), static_cast<unsigned>(now >> 32), static_cast<unsigned>(pid)};
        engine_.seed(seq);
        pid_ = pid;
    }

    // Writes the 8-4-4-4-12 form, 36 characters: in the first half a hyphen follows digits 8 and
    // 12 (i == 8 and i == 4), in the second digit 4 (i == 12).
    static std::string format(uint64_t hi, uint64_t lo) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        text.reserve(36);
        for (int i = 15; i >= 0; --i) {
            text += digits[(hi >> (i * 4)) & 0xF];
            if (i == 8 || i == 4) text += '-';
        }
        text += '-';
        for (int i = 15; i >= 0; --i) {
            text += digits[(lo >> (i * 4)) & 0xF];
            if (i == 12) text += '-';
        }
        return text;
    }

    std::mutex mutex_;
    std::mt19937_64 engine_;
    pid_t pid_ = 0;
};

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

[[noreturn]] void invalidProperty(const std::string& key, const std::string& value) {
    throw TavoException("Invalid value for property " + key + ": " + value);
}

}  // namespace

std::string newUUID() {
    // Never destroyed: entities are made, and named, while the program ends.
    static auto* const source = new UuidSource();
    return source->next();
}

long getLongProperty(const Properties& properties, const std::string& key, long defaultValue) {
    const auto it = properties.find(key);
    if (it == properties.end()) return defaultValue;
    const std::string& value = it->second;
    // strtol alone would accept leading blanks, trailing junk and overflow.
    const std::size_t digitsAt = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
    // No digits at all: an empty value (0 == 0) or a lone sign (1 == 1).
    if (value.size() == digitsAt) invalidProperty(key, value);
    for (std::size_t i = digitsAt; i < value.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(value[i]))) invalidProperty(key, value);
    }
    // strtol sets errno on overflow but does not clear it on success; a stale ERANGE would reject
    // a good value.
    errno = 0;
    const long result = std::strtol(value.c_str(), nullptr, 10);
    if (errno == ERANGE) invalidProperty(key, value);
    return result;
}

long getLongProperty(const Properties& properties, const std::string& key, long defaultValue, long minValue,
                     long maxValue) {
    const long value = getLongProperty(properties, key, defaultValue);
    // Both bounds are inclusive and apply to given values alone: a default of -1 passes a range of
    // 1 to 10 when the key is absent.
    if (properties.count(key) != 0 && (value < minValue || value > maxValue)) invalidProperty(key, properties.at(key));
    return value;
}

bool getTavoBoolProperty(const Properties& properties, const std::string& key, bool defaultValue) {
    const auto it = properties.find(key);
    if (it == properties.end()) return defaultValue;
    const std::string value = lower(it->second);
    if (value == "true" || value == "1" || value == "yes" || value == "on") return true;
    if (value == "false" || value == "0" || value == "no" || value == "off") return false;
    invalidProperty(key, it->second);
}

std::string hexStr(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// With maxBytes 2, the five bytes 01 02 03 04 05 give "0102...(5 bytes)"; the count is of the
// whole input.
std::string hexPrefix(const std::string& bytes, std::size_t maxBytes) {
    if (bytes.size() <= maxBytes) return hexStr(bytes);
    return hexStr(bytes.substr(0, maxBytes)) + "...(" + std::to_string(bytes.size()) + " bytes)";
}

// The last ReplyTime in the list wins, and null entries are skipped since dynamic_cast of null is
// null. Without one the result is INT32_MAX ms, nearly 25 days.
int64_t getReplyTimeQoS(const std::vector<std::shared_ptr<rr::qos::QoS>>& qos) {
    int64_t millis = INT32_MAX;
    for (const auto& policy : qos) {
        if (const auto* replyTime = dynamic_cast<const rr::qos::ReplyTime*>(policy.get())) {
            millis = replyTime->getDuration().count();
        }
    }
    return millis;
}

}  // namespace quon::tavo::util
