#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <keshif/KeshifCmds.hpp>

namespace {

const std::vector<std::function<std::string()>>& allDescriptions() {
    static const std::vector<std::function<std::string()>> fns = {
        keshif::ObpCmds::serviceDescription,  keshif::AsyncObpCmds::serviceDescription,
        keshif::GpCmds::serviceDescription,   keshif::AsyncGpCmds::serviceDescription,
        keshif::CplcCmds::serviceDescription, keshif::AsyncCplcCmds::serviceDescription,
        keshif::RecCmds::serviceDescription,  keshif::AsyncRecCmds::serviceDescription,
        keshif::DcsCmds::serviceDescription,  keshif::AsyncDcsCmds::serviceDescription,
        keshif::CsCmds::serviceDescription,   keshif::AsyncCsCmds::serviceDescription,
        keshif::HmpsCmds::serviceDescription, keshif::AsyncHmpsCmds::serviceDescription,
        keshif::PacCmds::serviceDescription,  keshif::AsyncPacCmds::serviceDescription,
    };
    return fns;
}

using boost::property_tree::ptree;

void countElements(const ptree& tree, std::map<std::string, int>& counts) {
    for (const auto& child : tree) {
        if (child.first == "<xmlattr>" || child.first == "<xmlcomment>") continue;
        ++counts[child.first];
        countElements(child.second, counts);
    }
}

ptree parse(const std::string& text) {
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

}  // namespace

TEST(ServiceDescription, AllSixteenReturnTheSameWholeDocument) {
    const std::string first = keshif::ObpCmds::serviceDescription();
    ASSERT_EQ(allDescriptions().size(), 16u);
    for (const auto& fn : allDescriptions()) EXPECT_EQ(fn(), first);
    for (const char* name : {"ObpCmds", "GpCmds", "CplcCmds", "RecCmds", "DcsCmds", "CsCmds", "HmpsCmds", "PacCmds"}) {
        EXPECT_NE(first.find(std::string("<interface name=\"") + name + "\">"), std::string::npos) << name;
    }
    for (const char* href : {"vuqif.xml", "pomif.xml", "gelif.xml"}) {
        EXPECT_NE(first.find(std::string("<include href=\"") + href + "\">"), std::string::npos) << href;
    }
}

TEST(ServiceDescription, TextForm) {
    const std::string doc = keshif::AsyncPacCmds::serviceDescription();
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    ASSERT_EQ(doc.compare(0, decl.size(), decl), 0);
    const std::string end = "\n</types>\n";
    ASSERT_GE(doc.size(), end.size());
    EXPECT_EQ(doc.substr(doc.size() - end.size()), end);
    EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 695);
    EXPECT_EQ(doc.find("/>"), std::string::npos);
    EXPECT_EQ(doc.find('\r'), std::string::npos);
    EXPECT_TRUE(std::all_of(doc.begin(), doc.end(), [](unsigned char c) { return c < 0x80; }));

    std::istringstream lines(doc);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        ASSERT_FALSE(line.empty()) << "line " << n;
        ASSERT_EQ(line.front(), '<') << "line " << n << ": " << line;
        ASSERT_EQ(line.back(), '>') << "line " << n << ": " << line;
        // exactly one tag per line
        ASSERT_EQ(std::count(line.begin(), line.end(), '<'), 1) << "line " << n << ": " << line;
    }
}

TEST(ServiceDescription, AttributesInFixedOrder) {
    const std::string doc = keshif::GpCmds::serviceDescription();
    for (const char* expected : {
             "<member name=\"common\" type=\"nonBasic\" nonBasicTypeName=\"::vuqif::CommonSvParameters\" key=\"false\">\n",
             "<member name=\"gp\" type=\"nonBasic\" nonBasicTypeName=\"GpTargetProbe\" arrayDimensions=\"[3]\" key=\"false\">\n",
             "<member name=\"publishers\" type=\"string\" arrayDimensions=\"(32)\" key=\"false\">\n",
             "<method name=\"RecStart\" returnType=\"nonBasic\" nonBasicReturnTypeName=\"::pomif::RecStatus\" "
             "throws=\"::vuqif::VuqException\">\n<argument name=\"properties\" type=\"nonBasic\" "
             "nonBasicTypeName=\"::pomif::RecProperties\">\n</argument>\n</method>\n",
             "<struct name=\"GpTarget\" trace=\"false\">\n",
             "<method name=\"SetGoal\" returnType=\"void\" throws=\"VuqException\">\n",
         }) {
        EXPECT_NE(doc.find(expected), std::string::npos) << expected;
    }
}

TEST(ServiceDescription, ElementCountsOfWholeDocumentAndOfKeshif) {
    const ptree tree = parse(keshif::DcsCmds::serviceDescription());
    std::map<std::string, int> all;
    countElements(tree, all);
    const std::map<std::string, int> expected = {
        {"types", 4},  {"include", 3},     {"package", 4},    {"exception", 3}, {"struct", 28},   {"member", 147},
        {"enum", 5},   {"enumerator", 53}, {"interface", 11}, {"method", 54},   {"argument", 35},
    };
    EXPECT_EQ(all, expected);

    const ptree* keshifPackage = nullptr;
    for (const auto& child : tree.get_child("types")) {
        if (child.first == "package") keshifPackage = &child.second;
    }
    ASSERT_NE(keshifPackage, nullptr);
    EXPECT_EQ(keshifPackage->get<std::string>("<xmlattr>.name"), "keshif");
    std::map<std::string, int> own;
    countElements(*keshifPackage, own);
    const std::map<std::string, int> expectedOwn = {
        {"struct", 20}, {"member", 111}, {"enum", 2}, {"enumerator", 41},
        {"interface", 8}, {"method", 33}, {"argument", 20},
    };
    EXPECT_EQ(own, expectedOwn);
}
