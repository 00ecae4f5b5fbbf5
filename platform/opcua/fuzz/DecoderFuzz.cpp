// libFuzzer target over everything the client decodes from a server: chunk
// headers, secure-conversation headers, reassembly and every response. The
// first byte picks one response decoder; any other value feeds the rest as a
// byte stream of chunks. DecodeError is the only acceptable way to refuse.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Services.hpp"

using namespace quon::tavo::opcua::detail;

namespace {

void decodeEveryWay(const std::string& body) {
    auto attempt = [&](auto decode) {
        try {
            decode(body);
        } catch (const DecodeError&) {
        }
    };
    attempt([](const std::string& b) { decodeRead(b); });
    attempt([](const std::string& b) { decodeWrite(b); });
    attempt([](const std::string& b) { decodePublish(b); });
    attempt([](const std::string& b) { decodeCreateSession(b); });
    attempt([](const std::string& b) { decodeOpenSecureChannel(b); });
    attempt([](const std::string& b) { decodeCreateSubscription(b); });
    attempt([](const std::string& b) { decodeCreateMonitoredItems(b); });
    attempt([](const std::string& b) { decodeHeaderOnly(b, ids::ActivateSessionResponse); });
    attempt([](const std::string& b) { decodeAcknowledge(b); });
    attempt([](const std::string& b) { decodeTransportError(b); });
}

void decodeStream(const uint8_t* data, std::size_t size) {
    MessageAssembler assembler(1 << 20, 64);
    while (size >= transportHeaderSize) {
        try {
            const TransportHeader header = decodeTransportHeader(data, 8192);
            if (header.size > size) return;
            const std::string rest(reinterpret_cast<const char*>(data) + transportHeaderSize,
                                   header.size - transportHeaderSize);
            data += header.size;
            size -= header.size;
            if (header.type == "ACK" || header.type == "ERR") {
                decodeEveryWay(rest);
                continue;
            }
            auto result = assembler.add(decodeSecureChunk(header, rest));
            if (result.complete) decodeEveryWay(result.complete->body);
        } catch (const DecodeError&) {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] < 0x80) {
        decodeEveryWay(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    } else {
        decodeStream(data + 1, size - 1);
    }
    return 0;
}
