// The binary encoding without a server: round trips of the value types, and
// hostile input that must end in DecodeError, never a crash or an over-read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>

#include "Binary.hpp"
#include "Services.hpp"

namespace {

using namespace quon::tavo::opcua::detail;

// The start of a ReadResponse: type id and a response header.
Encoder readResponseStart(UA_StatusCode status = UA_STATUSCODE_GOOD) {
    // The fields follow the order of a ResponseHeader on the wire: timestamp, request handle,
    // service result, diagnostics, string table, additional header. Test cases append the results
    // array right behind it, so a field missing here would shift every byte after it.
    Encoder e;
    e.numericNodeId(ids::ReadResponse);
    e.i64(UA_DATETIME_UNIX_EPOCH);
    e.u32(7);
    e.u32(status);
    e.u8(0);        // no diagnostics
    e.i32(-1);      // no string table
    e.nullExtensionObject();
    return e;
}

// Each pass wraps one scalar in a DataValue that also carries a status, a source timestamp and
// picoseconds, encodes it, and compares what the decoder makes of the bytes.
TEST(OpcUaCodecTest, ScalarValuesSurviveEncodingAndDecoding) {
    UA_Boolean b = true;
    UA_SByte sb = -5;
    UA_Byte by = 200;
    UA_Int16 i16 = -300;
    UA_UInt16 u16 = 60000;
    UA_Int32 i32 = -70000;
    UA_UInt32 u32 = 4000000000u;
    UA_Int64 i64 = -5000000000LL;
    UA_UInt64 u64 = 10000000000000000000ULL;
    UA_Float f = 1.25f;
    UA_Double d = -7.5;
    char chars[] = "text";
    UA_String s{4, reinterpret_cast<UA_Byte*>(chars)};
    UA_DateTime t = UA_DateTime_now();
    // Looked up by index into UA_TYPES, so the order must match that table. A type added there
    // without an entry here would leave a null pointer at its index.
    void* data[UA_TYPES_COUNT] = {&b, &sb, &by, &i16, &u16, &i32, &u32, &i64, &u64, &f, &d, &s, &t};

    for (int type = 0; type < UA_TYPES_COUNT; ++type) {
        SCOPED_TRACE(UA_TYPES[type].typeName);
        UA_DataValue value{};
        value.value.type = &UA_TYPES[type];
        // The data are locals of this test, so the variant is marked as not owning them.
        value.value.storageType = UA_VARIANT_DATA_NODELETE;
        value.value.data = data[type];
        value.hasValue = value.hasStatus = value.hasSourceTimestamp = value.hasSourcePicoseconds = true;
        // Not zero, because a zero status could not be told from a field that was dropped on the
        // way.
        value.status = 0x40920000;
        value.sourceTimestamp = 123456789;
        value.sourcePicoseconds = 9999;
        Encoder e;
        e.dataValue(value);

        Decoder d(e.buffer());
        OwnedDataValue decoded;
        d.dataValue(decoded.value);
        // Nothing may be left over: encoder and decoder have to agree on the length of each field,
        // not only on its value.
        EXPECT_EQ(d.left(), 0u);
        ASSERT_EQ(decoded.value.value.type, &UA_TYPES[type]);
        EXPECT_EQ(decoded.value.status, value.status);
        EXPECT_EQ(decoded.value.sourceTimestamp, value.sourceTimestamp);
        EXPECT_EQ(decoded.value.sourcePicoseconds, value.sourcePicoseconds);
        // The one optional part checked here that was never set; its flag must not appear by way
        // of the others.
        EXPECT_FALSE(decoded.value.hasServerTimestamp);
        // A UA_String holds a pointer, so comparing the structs would compare addresses. Length
        // and characters are compared instead.
        if (type == UA_TYPES_STRING) {
            const auto* out = static_cast<UA_String*>(decoded.value.value.data);
            ASSERT_EQ(out->length, 4u);
            EXPECT_EQ(std::memcmp(out->data, chars, 4), 0);
        } else {
            EXPECT_EQ(std::memcmp(decoded.value.value.data, data[type], UA_TYPES[type].memSize), 0);
        }
    }
}

TEST(OpcUaCodecTest, ArraysAndTypesTheBindingsDoNotUseDecodeSafely) {
    Encoder e = readResponseStart();
    e.i32(3);
    // An array of two Doubles.
    e.u8(0x01);
    // The low six bits of a variant's first byte are the built-in type, 11 for Double, and 0x80
    // marks an array, whose Int32 length comes next.
    e.u8(11 | 0x80);
    e.i32(2);
    e.f64(1.0);
    e.f64(2.0);
    // A LocalizedText: read over, left empty.
    e.u8(0x01);
    e.u8(21);
    // Both mask bits are set, so a locale and a text follow. The decoder must consume exactly
    // these bytes, or the third result would start in the wrong place.
    e.u8(0x03);
    e.string(std::string("en"));
    e.string(std::string("hello"));
    // An empty array of Int32.
    e.u8(0x01);
    e.u8(6 | 0x80);
    e.i32(0);
    e.i32(-1);  // no diagnostics

    auto response = decodeRead(e.buffer());
    ASSERT_EQ(response->resultsSize, 3u);
    EXPECT_EQ(response->responseHeader.requestHandle, 7u);
    EXPECT_EQ(response->results[0].value.arrayLength, 2u);
    EXPECT_EQ(static_cast<double*>(response->results[0].value.data)[1], 2.0);
    // A skipped value keeps its place among the results: hasValue says that the server sent one,
    // the null type that its content was not kept.
    EXPECT_EQ(response->results[1].value.type, nullptr);
    EXPECT_TRUE(response->results[1].hasValue);
    // An empty array is not a null one: its data is the sentinel, neither a null pointer nor an
    // address to read from.
    EXPECT_EQ(response->results[2].value.data, UA_EMPTY_ARRAY_SENTINEL);
}

// A fault consists of a response header alone under its own type id. Both decoders tried here
// accept it in place of their own response and hand the status on in serviceResult instead of
// throwing.
TEST(OpcUaCodecTest, AServiceFaultIsAResponseWithItsStatus) {
    Encoder e;
    e.numericNodeId(ids::ServiceFault);
    e.i64(0);
    e.u32(1);
    e.u32(0x80340000);
    e.u8(0);
    e.i32(-1);
    e.nullExtensionObject();
    auto response = decodeRead(e.buffer());
    EXPECT_STREQ(UA_StatusCode_name(response->responseHeader.serviceResult), "BadNodeIdUnknown");
    EXPECT_EQ(response->resultsSize, 0u);
    EXPECT_EQ(decodeWrite(e.buffer())->responseHeader.serviceResult, 0x80340000u);
}

// Each case starts from a valid header and lets its tail spoil what comes after it, so that the
// refusal comes from the intended spot.
TEST(OpcUaCodecTest, HostileResponsesAreRefused) {
    struct Case {
        const char* what;
        std::function<void(Encoder&)> tail;
    };
    // The first case cuts into the header itself. In the array cases -2 is refused although -1 is
    // a legal length, the one of a null array.
    const std::vector<Case> cases = {
        {"truncated header", [](Encoder& e) { e.buffer().resize(e.buffer().size() - 3); }},
        {"array length beyond the message", [](Encoder& e) { e.i32(0x7FFFFFFF); }},
        {"negative array length", [](Encoder& e) { e.i32(-2); }},
        {"string length beyond the message",
         [](Encoder& e) {
             e.i32(1);
             e.u8(0x01);
             e.u8(12);
             // Type 12 is String. It claims 1000 bytes where three follow, so the length has to be
             // held against what is left before anything is copied.
             e.i32(1000);
             e.bytes("abc");
         }},
        {"negative string length",
         [](Encoder& e) {
             e.i32(1);
             e.u8(0x01);
             e.u8(12);
             // Only -1 stands for a null string; other negative lengths have no meaning.
             e.i32(-5);
         }},
        {"variant array length beyond the message",
         [](Encoder& e) {
             e.i32(1);
             e.u8(0x01);
             e.u8(11 | 0x80);
             // 0x10000000 Doubles of 8 bytes would take 2 GiB, yet only 8 bytes follow. The
             // outcome must be DecodeError and not a failed allocation.
             e.i32(0x10000000);
             e.f64(1.0);
         }},
        {"unknown built-in type",
         [](Encoder& e) {
             e.i32(1);
             e.u8(0x01);
             // Fits into the six type bits, but the built-in types end well below 40.
             e.u8(40);
         }},
        {"unknown data value flags",
         [](Encoder& e) {
             e.i32(1);
             // 0x01 announces a value; 0x40 is no flag of a DataValue. What it would add to the
             // message is unknown, so the rest could not be read reliably.
             e.u8(0x41);
         }},
        {"variants nested without end",
         [](Encoder& e) {
             e.i32(1);
             e.u8(0x01);
             // Type 24 is Variant, so each byte opens another variant inside the last one. The
             // decoder needs a depth limit, or the sender would decide how deep its recursion
             // goes.
             for (int i = 0; i < 200; ++i) e.u8(24);
         }},
        {"diagnostics nested without end",
         [](Encoder& e) {
             e.i32(0);
             e.i32(1);
             // 0x40 in a DiagnosticInfo means that an inner DiagnosticInfo follows, which makes
             // 200 levels out of 200 bytes.
             for (int i = 0; i < 200; ++i) e.u8(0x40);
         }},
        {"message ends inside a value",
         [](Encoder& e) {
             // Two results are announced and one is there, so the input runs out where the second
             // should begin.
             e.i32(2);
             e.u8(0x01);
             e.u8(11);
             e.f64(1.0);
         }},
    };
    for (const auto& c : cases) {
        Encoder e = readResponseStart();
        c.tail(e);
        EXPECT_THROW(decodeRead(e.buffer()), DecodeError) << c.what;
    }
    // Not a read response at all.
    Encoder other;
    other.numericNodeId(ids::WriteResponse);
    EXPECT_THROW(decodeRead(other.buffer()), DecodeError);
    // Node ids of unknown encodings, and empty input, for every decoder.
    for (const std::string& body : {std::string("\x09\x00", 2), std::string()}) {
        // The first body is built with an explicit length of 2, because its second byte is NUL and
        // a plain C string would end there.
        EXPECT_THROW(decodeRead(body), DecodeError);
        EXPECT_THROW(decodeWrite(body), DecodeError);
        EXPECT_THROW(decodePublish(body), DecodeError);
        EXPECT_THROW(decodeCreateSession(body), DecodeError);
        EXPECT_THROW(decodeOpenSecureChannel(body), DecodeError);
    }
}

// Results of the smallest encoding (no filter result) fill a response
// exactly: as many as a type has fields, e.g. after a reconnection.
TEST(OpcUaCodecTest, CreatedMonitoredItemsOfTheSmallestEncodingDecode) {
    // One result takes 4 + 4 + 8 + 4 + 3 = 23 bytes. A length check that assumed 24 would still
    // pass a single result, since the 4 bytes of the diagnostics length make 27, but would refuse
    // 14 of them: 336 needed, 326 there. Hence the larger counts.
    for (const uint32_t count : {1u, 14u, 72u}) {
        Encoder e;
        e.numericNodeId(ids::CreateMonitoredItemsResponse);
        e.i64(0);
        e.u32(3);
        e.u32(0);
        e.u8(0);
        e.i32(-1);
        e.nullExtensionObject();
        e.i32(static_cast<int32_t>(count));
        for (uint32_t i = 0; i < count; ++i) {
            e.u32(0);
            e.u32(100 + i);
            e.f64(250.0);
            e.u32(1);
            e.nullExtensionObject();
        }
        e.i32(0);
        const auto result = decodeCreateMonitoredItems(e.buffer());
        ASSERT_EQ(result.results.size(), count);
        // The ids count up from 100, so for 72 results the last is 171; a wrong stride through the
        // array would show here.
        EXPECT_EQ(result.results.back().monitoredItemId, 100 + count - 1);
    }
}

TEST(OpcUaCodecTest, ChunkHeadersAreChecked) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    auto header = [](const char* type, uint32_t size) {
        std::string h(type, 4);
        // Least significant byte first, as the protocol wants it: 65536 becomes 00 00 01 00.
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(size >> (8 * i)));
        return h;
    };
    // The limit passed below is 65536, so that size is still valid and 65537 is not. An ACK of 28
    // is the 8 byte header and five UInt32. A MSG of 8 would have no room for its channel and
    // sequence fields.
    const std::vector<Case> cases = {
        {header("MSGF", 100), true},     {header("MSGC", 65536), true},  {header("ACKF", 28), true},
        {header("XYZF", 100), false},    {header("MSGQ", 100), false},   {header("MSGF", 8), false},
        {header("MSGF", 65537), false},  {header("OPNC", 100), false},   {header("ERRF", 4), false},
        {header("MSGF", 0xFFFFFFFF), false},
    };
    for (const auto& c : cases) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        if (c.valid) {
            EXPECT_NO_THROW(decodeTransportHeader(bytes, 65536)) << c.bytes.substr(0, 4);
        } else {
            EXPECT_THROW(decodeTransportHeader(bytes, 65536), DecodeError) << c.bytes.substr(0, 4);
        }
    }
}

// The type is 'C' for a chunk with more to come, 'F' for the final one and 'A' for an abort.
// Sequence numbers run on across requests; the request id says which message a chunk belongs to.
SecureChunk chunk(char type, uint32_t sequence, uint32_t request, std::string body) {
    return SecureChunk{"MSG", type, 1, 1, sequence, request, std::move(body)};
}

TEST(OpcUaCodecTest, ChunksComeBackTogetherPerRequest) {
    MessageAssembler assembler(1000, 10);
    EXPECT_FALSE(assembler.add(chunk('C', 1, 5, "ab")).complete);
    EXPECT_FALSE(assembler.add(chunk('C', 2, 6, "xy")).complete);
    // Request 6 has put a chunk in between, and its "xy" must not end up in this body.
    auto done = assembler.add(chunk('F', 3, 5, "cd"));
    ASSERT_TRUE(done.complete);
    EXPECT_EQ(done.complete->requestId, 5u);
    EXPECT_EQ(done.complete->body, "abcd");

    Encoder abort;
    // The body of an abort chunk is a status code followed by the reason as a string.
    abort.u32(0x80AE0000);
    abort.string(std::string("gone"));
    auto aborted = assembler.add(chunk('A', 4, 6, abort.take()));
    ASSERT_TRUE(aborted.aborted);
    EXPECT_EQ(aborted.aborted->requestId, 6u);
    EXPECT_EQ(aborted.aborted->error.reason, "gone");

    // The last number was 4, so 5 would be next.
    EXPECT_THROW(assembler.add(chunk('F', 9, 7, "")), DecodeError);  // a gap in the sequence
}

TEST(OpcUaCodecTest, OversizedMessagesAreRefused) {
    // The first argument limits the bytes of a message, the second its chunks, and 0 lifts a
    // limit. Here 6 + 6 = 12 bytes exceed 10.
    MessageAssembler bySize(10, 0);
    bySize.add(chunk('C', 1, 1, "123456"));
    EXPECT_THROW(bySize.add(chunk('F', 2, 1, "789012")), DecodeError);
    MessageAssembler byCount(0, 2);
    byCount.add(chunk('C', 1, 1, "a"));
    byCount.add(chunk('C', 2, 1, "b"));
    // The third chunk breaks the limit of two, although it is the final one.
    EXPECT_THROW(byCount.add(chunk('F', 3, 1, "c")), DecodeError);
}

TEST(OpcUaCodecTest, LargeRequestsAreSplitIntoChunks) {
    uint32_t sequence = 1;
    const std::string body(20000, 'x');
    // The 8192 bytes include a chunk's headers. Two chunks hold fewer than 16384 bytes of body, so
    // 20000 need a third. The sequence number is advanced by one per chunk, from 1 to 4, the next
    // one free.
    const auto chunks = encodeSecureChunks("MSG", 3, 4, sequence, 9, body, 8192);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(sequence, 4u);
    MessageAssembler assembler(0, 0);
    std::string joined;
    for (const auto& bytes : chunks) {
        EXPECT_LE(bytes.size(), 8192u);
        const auto header = decodeTransportHeader(reinterpret_cast<const uint8_t*>(bytes.data()), 8192);
        auto result = assembler.add(decodeSecureChunk(header, bytes.substr(transportHeaderSize)));
        // Stays empty unless some chunk completes the message, so the comparison at the end also
        // fails when none does.
        if (result.complete) joined = result.complete->body;
    }
    EXPECT_EQ(joined, body);
}

TEST(OpcUaCodecTest, StatusCodesHaveTheirStandardNames) {
    const std::pair<UA_StatusCode, const char*> cases[] = {
        {UA_STATUSCODE_GOOD, "Good"},
        {0x40000000, "Uncertain"},
        {0x80000000, "Bad"},
        {0x04090000, "GoodCascade"},
        {0x80340000, "BadNodeIdUnknown"},
        {0x80340400, "BadNodeIdUnknown"},  // info bits ignored
        {0x80810000, "BadTcpNotEnoughResources"},
        {0x80830000, "BadTcpEndpointUrlInvalid"},
        {0x80E70000, "BadDataSetIdInvalid"},
        {0x81230000, "Unknown StatusCode"},
        {0xFFFF0000, "Unknown StatusCode"},
    };
    for (const auto& [code, name] : cases) {
        // Only the upper 16 bits choose the name, so 0x80340400 is looked up as 0x80340000. A code
        // without a name yields a fixed text, not a null pointer.
        EXPECT_STREQ(UA_StatusCode_name(code), name) << std::hex << code;
    }
}

}  // namespace
