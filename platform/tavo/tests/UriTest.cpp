#include <gtest/gtest.h>

#include <tavo/Uri.hpp>

using quon::tavo::Uri;
using quon::tavo::UriSyntaxError;

namespace {

struct GoodUri {
    std::string text;
    std::string scheme, host, port, path, query, fragment, authority;
    bool hasQuery;
};

class UriParts : public ::testing::TestWithParam<GoodUri> {};

TEST_P(UriParts, SplitsIntoParts) {
    const GoodUri& expected = GetParam();
    const Uri uri(expected.text);
    EXPECT_EQ(uri.string(), expected.text);
    EXPECT_EQ(uri.scheme(), expected.scheme);
    EXPECT_EQ(uri.host(), expected.host);
    EXPECT_EQ(uri.port(), expected.port);
    EXPECT_EQ(uri.path(), expected.path);
    EXPECT_EQ(uri.query(), expected.query);
    EXPECT_EQ(uri.fragment(), expected.fragment);
    EXPECT_EQ(uri.authority(), expected.authority);
    EXPECT_EQ(uri.has_port(), !expected.port.empty());
    EXPECT_EQ(uri.has_path(), !expected.path.empty());
    EXPECT_EQ(uri.has_query(), expected.hasQuery);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriParts,
    ::testing::Values(
        GoodUri{"vyn.ps://127.0.0.1:5555/kesh/gp/sv", "vyn.ps", "127.0.0.1", "5555", "/kesh/gp/sv", "", "",
                "127.0.0.1:5555", false},
        GoodUri{"vyn.rr://station-1.example:6000/kesh/gp/ctrl?timeout=5&mode=fast#top", "vyn.rr",
                "station-1.example", "6000", "/kesh/gp/ctrl", "timeout=5&mode=fast", "top",
                "station-1.example:6000", true},
        GoodUri{"dds.ps:///kesh/gp", "dds.ps", "", "", "/kesh/gp", "", "", "", false},
        GoodUri{"opc.tcp://plc:4840", "opc.tcp", "plc", "4840", "", "", "", "plc:4840", false},
        GoodUri{"opc.ps://[::1]:4840/ns=2", "opc.ps", "::1", "4840", "/ns=2", "", "", "[::1]:4840", false},
        GoodUri{"vyn.ps://op:secret@host/x?", "vyn.ps", "host", "", "/x", "", "", "op:secret@host", true},
        GoodUri{"vyn.ps://host#frag?not-a-query", "vyn.ps", "host", "", "", "", "frag?not-a-query", "host", false},
        GoodUri{"urn:kesh:gp", "urn", "", "", "kesh:gp", "", "", "", false}),
    [](const auto& info) { return std::to_string(info.index); });

class BadUri : public ::testing::TestWithParam<std::string> {};

TEST_P(BadUri, IsRejectedWithTheText) {
    try {
        Uri uri(GetParam());
        FAIL() << "accepted: " << uri.string();
    } catch (const UriSyntaxError& e) {
        // STREQ: the text with an embedded NUL can only be shown up to it.
        EXPECT_STREQ(e.what(), ("Invalid URI: " + GetParam()).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadUri,
                         ::testing::Values("", "/kesh/gp/sv", "kesh/gp", "//host:1/x", "vyn ps://host/x",
                                           "vyn.ps://host/with space", "vyn.ps://ho st/x", "vyn.ps://host:12ab/x",
                                           "1vyn://host/x", "vyn.ps://[::1/x", std::string("vyn.ps://h/\0x", 12)),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(Uri, PortNumber) {
    EXPECT_EQ(Uri("vyn.ps://h:0/x").port_number(), 0);
    EXPECT_EQ(Uri("vyn.ps://h:5555/x").port_number(), 5555);
    EXPECT_EQ(Uri("vyn.ps://h:65535/x").port_number(), 65535);
    EXPECT_THROW(Uri("vyn.ps://h:65536/x").port_number(), UriSyntaxError);
    EXPECT_EQ(Uri("vyn.ps://h:0000080/x").port_number(), 80);
    EXPECT_THROW(Uri("vyn.ps://h:99999999999/x").port_number(), UriSyntaxError);
    EXPECT_THROW(Uri("vyn.ps://h/x").port_number(), UriSyntaxError);
    EXPECT_THROW(Uri("vyn.ps://h:/x").port_number(), UriSyntaxError);
}

TEST(Uri, ComparesByText) {
    const Uri a("vyn.ps://h:1/a");
    EXPECT_EQ(a, Uri("vyn.ps://h:1/a"));
    EXPECT_NE(a, Uri("vyn.ps://h:1/b"));
    EXPECT_LT(a, Uri("vyn.ps://h:1/b"));
    EXPECT_FALSE(Uri("vyn.ps://h:1/b") < a);
    Uri copy;
    copy = a;
    EXPECT_EQ(copy.path(), "/a");
}

}  // namespace
