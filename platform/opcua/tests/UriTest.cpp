// Entity URIs, node ids, properties and timestamps of the plug-in.
#include <gtest/gtest.h>

#include <cmath>

#include <tavo/opcua/OpcUaTime.hpp>
#include <tavo/opcua/OpcUaUri.hpp>
#include <tavo/opcua/TavoProperty.hpp>

namespace {

using namespace quon::tavo;

TEST(OpcUaUriTest, NodeIdsComeFromTheQueryInOrder) {
    // A bare & separates the ids, so one inside an identifier is written %26. An id without ns= is
    // in namespace 0.
    const Uri uri("opc.ps://127.0.0.1:4840/plc?ns=1;s=Gp.Pos&i=2258&ns=2;i=7&ns=3;s=a%26b&ns=4;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
    const auto ids = util::getNodeIds(uri);
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(util::nodeIdToString(*ids[0]), "ns=1;s=Gp.Pos");
    EXPECT_EQ(util::nodeIdToString(*ids[1]), "i=2258");
    EXPECT_EQ(ids[2]->namespaceIndex, 2);
    EXPECT_EQ(ids[2]->identifier.numeric, 7u);
    // The printed form holds the decoded &, not the escape it was parsed from.
    EXPECT_EQ(util::nodeIdToString(*ids[3]), "ns=3;s=a&b");
    EXPECT_EQ(util::nodeIdToString(*ids[4]), "ns=4;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
    // The last argument asks for node ids and the middle one for an explicit port, as the checks
    // at the end of the next test show.
    EXPECT_NO_THROW(util::checkUri(uri, false, true));
    EXPECT_TRUE(OpcUaUriHelper::isPubSubUri(uri));
    // Every text form parses back to the same node.
    for (const auto& id : ids) {
        // The decoded & would no longer be valid query text, so this one id is given back its
        // escape before parsing.
        const auto again = util::parseNodeId(util::nodeIdToString(*id) == "ns=3;s=a&b" ? "ns=3;s=a%26b"
                                                                                     : util::nodeIdToString(*id));
        EXPECT_TRUE(UA_NodeId_equal(id.get(), again.get())) << util::nodeIdToString(*id);
    }
}

TEST(OpcUaUriTest, BadUrisAreInvalidArguments) {
    // The numeric cases lie beyond their types: 4294967296 is 2^32, one more than a 32-bit
    // identifier holds, and 70000 exceeds the 16-bit namespace index, whose maximum is 65535.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vyn.ps://127.0.0.1:4840?i=1", "not opc.ps"},
        {"opc.ps://127.0.0.1:4840", "no node ids"},
        {"opc.ps://127.0.0.1:4840?", "empty query"},
        {"opc.ps://127.0.0.1:4840?x=1", "unknown identifier kind"},
        {"opc.ps://127.0.0.1:4840?i=abc", "non-numeric identifier"},
        {"opc.ps://127.0.0.1:4840?i=4294967296", "identifier out of range"},
        {"opc.ps://127.0.0.1:4840?ns=70000;i=1", "namespace out of range"},
        {"opc.ps://127.0.0.1:4840?ns=1s=x", "no ';'"},
        {"opc.ps://127.0.0.1:4840?ns=1;s=", "empty string identifier"},
        {"opc.ps://127.0.0.1:4840?i=1&&i=2", "empty item"},
        {"opc.ps://127.0.0.1:4840?ns=1;s=a%2", "truncated escape"},
        {"opc.ps://127.0.0.1:4840?ns=1;g=1234", "bad GUID"},
        {"opc.ps://127.0.0.1:99999?i=1", "port out of range"},
        {"opc.ps://127.0.0.1:4840?i=1#frag", "fragment"},
    };
    for (const auto& [text, why] : cases) {
        EXPECT_THROW(util::checkUri(Uri(text), false, true), std::invalid_argument) << why << ": " << text;
    }
    // The same URI without a port is refused or accepted by the middle argument alone.
    EXPECT_THROW(util::checkUri(Uri("opc.ps://127.0.0.1?i=1"), true, true), std::invalid_argument);
    EXPECT_NO_THROW(util::checkUri(Uri("opc.ps://127.0.0.1?i=1"), false, true));
    EXPECT_NO_THROW(util::checkUri(Uri("opc.ps://127.0.0.1:4840"), false, false));
    EXPECT_FALSE(OpcUaUriHelper::isPubSubUri(Uri("opc.tcp://127.0.0.1:4840")));
}

TEST(OpcUaUriTest, PropertiesConvertOrAreRefusedWithTheirText) {
    // Both ends of int are probed: -2147483648 still fits, 2147483648 is one too many. A sign and
    // leading zeros are accepted, a leading blank is not.
    const Properties properties = {{"int", "+100"},  {"min", "-2147483648"}, {"big", "2147483648"},
                                   {"frac", "1.5"},  {"blank", " 100"},      {"one", "+0001"},
                                   {"zero", "-0"},   {"word", "true"},       {"minus", "-1"}};
    EXPECT_EQ(util::getTavoProperty<int>(properties, "int", 0), 100);
    // Written as a difference because the literal 2147483648 does not fit int, even with a minus
    // before it.
    EXPECT_EQ(util::getTavoProperty<int>(properties, "min", 0), -2147483647 - 1);
    EXPECT_EQ(util::getTavoProperty<int>(properties, "absent", 1000), 1000);
    // The defaults here and in the next check are the opposite of the expected results, so falling
    // back to the default would not pass unnoticed.
    EXPECT_TRUE(util::getTavoProperty<bool>(properties, "one", false));
    EXPECT_FALSE(util::getTavoProperty<bool>(properties, "zero", true));
    for (const char* key : {"big", "frac", "blank"}) {
        EXPECT_THROW(util::getTavoProperty<int>(properties, key, 0), std::runtime_error) << key;
    }
    // Caught by hand rather than with EXPECT_THROW, since the message must name both the property
    // and its refused text.
    try {
        util::getTavoProperty<bool>(properties, "word", false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid value for TAVO property \"word\": true");
    }
    EXPECT_THROW(util::getTavoProperty<bool>(properties, "minus", false), std::runtime_error);
}

TEST(OpcUaUriTest, TimestampsAreUnixSeconds) {
    // UA_DateTime counts 100 ns ticks, so 15000000 of them are 1.5 s.
    EXPECT_DOUBLE_EQ(util::unixTimestamp(UA_DATETIME_UNIX_EPOCH + 15000000, 0), 1.5);
    // The picoseconds field counts steps of 10 ps: 5000 steps are 50 ns, or 5e-8 s.
    EXPECT_NEAR(util::unixTimestamp(UA_DATETIME_UNIX_EPOCH, 5000), 5e-8, 1e-15);

    // Zeroed, so the third result has neither timestamp and must not affect the maximum. The array
    // is on the stack and the response only borrows it, so the response must not be cleared with
    // the library's functions.
    UA_DataValue results[3] = {};
    results[0].hasSourceTimestamp = true;
    results[0].sourceTimestamp = UA_DATETIME_UNIX_EPOCH + 20000000;
    results[1].hasServerTimestamp = true;
    results[1].serverTimestamp = UA_DATETIME_UNIX_EPOCH + 30000000;
    UA_ReadResponse response{};
    response.resultsSize = 3;
    response.results = results;
    EXPECT_DOUBLE_EQ(util::maxDataTimestamp(&response), 3.0);
    // Shrinking the size hides the later results: only the source timestamp of 2 s remains, and
    // with size 0 the answer is 0.
    response.resultsSize = 1;
    EXPECT_DOUBLE_EQ(util::maxDataTimestamp(&response), 2.0);
    response.resultsSize = 0;
    EXPECT_DOUBLE_EQ(util::maxDataTimestamp(&response), 0.0);
}

}  // namespace
