#pragma once
// The OPC UA binary encoding of the built-in types (little-endian), as far as
// the client needs it. The decoder never reads past its buffer: every length
// is checked against what is left before anything is read or allocated, and
// any inconsistency throws DecodeError.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <tavo/opcua/UaTypes.hpp>

namespace quon::tavo::opcua::detail {

class DecodeError : public std::runtime_error {
public:
    explicit DecodeError(const std::string& what) : std::runtime_error(what) {}
};

class Encoder {
public:
    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void f32(float v);
    void f64(double v);
    void boolean(bool v) { u8(v ? 1 : 0); }
    // A null string when `data` is nullptr.
    void string(const UA_String& s);
    void string(const std::string& s);
    void nullString() { i32(-1); }
    void bytes(const std::string& s) { out_ += s; }
    void nodeId(const UA_NodeId& id);
    void numericNodeId(uint32_t id, uint16_t ns = 0);
    void nullExtensionObject() {
        numericNodeId(0);
        u8(0);
    }
    void variant(const UA_Variant& v);
    void dataValue(const UA_DataValue& v);

    std::size_t size() const { return out_.size(); }
    std::string& buffer() { return out_; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// A C value decoded into memory of its own, released with its clear function.
template <class V, void (*Clear)(V*)>
struct Owned {
    V value{};
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Clear(&value); }
};
using OwnedNodeId = Owned<UA_NodeId, UA_NodeId_clear>;
using OwnedDataValue = Owned<UA_DataValue, UA_DataValue_clear>;

class Decoder {
public:
    Decoder(const void* data, std::size_t size) : p_(static_cast<const uint8_t*>(data)), left_(size) {}
    explicit Decoder(const std::string& data) : Decoder(data.data(), data.size()) {}

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    float f32();
    double f64();
    bool boolean() { return u8() != 0; }
    // A null string decodes as "".
    std::string string();
    // The number of elements of an array whose elements take at least
    // `minElementSize` bytes each; 0 for a null array. A negative length
    // other than -1, or one that cannot fit in what is left, is refused.
    std::size_t arrayLength(std::size_t minElementSize);
    // Fills `id`, which must be cleared by the caller (Owned does that).
    void nodeId(UA_NodeId& id);
    // The numeric identifier of a namespace-0 node id; anything else is 0.
    uint32_t numericNodeIdOf();
    void dataValue(UA_DataValue& value);

    void skip(std::size_t n);
    void skipString() { (void)stringView(); }
    void skipNodeId() { readNodeId(nullptr, false); }
    void skipExpandedNodeId() { readNodeId(nullptr, true); }
    void skipLocalizedText();
    void skipQualifiedName();
    void skipExtensionObject();
    void skipDiagnosticInfo();
    void skipDiagnosticInfos();
    void skipVariant();
    // A string array, element by element.
    void skipStringArray();

    std::size_t left() const { return left_; }
    const uint8_t* position() const { return p_; }

private:
    // (pointer, length) of a string's bytes inside the buffer; length -1 for null.
    std::pair<const uint8_t*, int32_t> stringView();
    void readNodeId(UA_NodeId* id, bool expanded);
    void variant(UA_Variant& v);
    void skipBuiltin(uint8_t builtinId);
    void need(std::size_t n) const;

    // Nested variants, data values and diagnostic infos recurse: bounded so
    // that a hostile message cannot exhaust the stack.
    struct Depth {
        explicit Depth(Decoder& d);
        ~Depth() { --d.depth_; }
        Decoder& d;
    };

    const uint8_t* p_;
    std::size_t left_;
    int depth_ = 0;
};

}  // namespace quon::tavo::opcua::detail
