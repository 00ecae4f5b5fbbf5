// The client names every status code of the OPC UA standard's table: the same
// table, name for name, as the one node-opcua carries.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include <tavo/opcua/UaTypes.hpp>

namespace {

// node-opcua's table, code to name, as the installed package lists it.
std::map<UA_StatusCode, std::string> nodeOpcUaTable() {
    const std::string script =
        "const m = require(process.argv[1]);"
        "for (const c of Object.values(m.StatusCodes))"
        "  if (c instanceof m.ConstantStatusCode) console.log(c.value + ' ' + c.name);";
    const std::string command = std::string("'") + OPCUA_NODE + "' -e \"" + script + "\" '" + OPCUA_SERVER_DIR +
                                "/node_modules/node-opcua-status-code'";
    std::map<UA_StatusCode, std::string> table;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return table;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    pclose(out);
    std::istringstream lines(text);
    unsigned long code = 0;
    std::string name;
    while (lines >> code >> name) table[static_cast<UA_StatusCode>(code)] = name;
    return table;
}

TEST(StatusCodeTable, EqualsTheTableOfNodeOpcUa) {
    const auto theirs = nodeOpcUaTable();
    ASSERT_GT(theirs.size(), 250u) << "node-opcua-status-code did not list its table";
    for (const auto& [code, name] : theirs) {
        EXPECT_STREQ(UA_StatusCode_name(code), name.c_str()) << std::hex << code;
    }
    // And no code beyond theirs has a name: the low 16 bits are flags, so
    // every code is one of the 65536 values of the high half.
    std::size_t named = 0;
    for (std::uint32_t high = 0; high <= 0xFFFFu; ++high) {
        if (std::string(UA_StatusCode_name(high << 16)) != "Unknown StatusCode") ++named;
    }
    EXPECT_EQ(named, theirs.size());
}

}  // namespace
