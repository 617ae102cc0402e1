// The document on its own: the nesting scan that guards the parser, loads at
// and beyond the nesting limit, refused zero characters, and the index.
#include "xml_document.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra::rapidXML {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += "<a>";
    }
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) {
        text += "</a>";
    }
    return text;
}

TEST(XmlNesting, ScanFindsTheDeepestElementAsTheParserReadsIt) {
    struct Case {
        std::string text;
        std::size_t nesting;
    };
    const Case cases[] = {
        {"", 0},
        {"<r/>", 1},
        {"<r></r>", 1},
        {"<r><a/><b><c/></b></r>", 3},
        {"<?xml version='1.0'?><r><a/></r>", 2},
        {"<?xml v='?><b><b>'?><r/>", 1},
        {"<?pi <a><a> ?><r/>", 1},
        {"<!-- <a><a><a> --><r/>", 1},
        {"<r><![CDATA[<a><a>]]></r>", 1},
        {"<!DOCTYPE r [ <!ELEMENT r ANY> <!-- ]> --> ]><r/>", 1},
        {"<!DOCTYPEr [ > <a><a/></a>", 2},
        {"<!other <a> > <r/>", 1},
        {"<r a='>' b=\"<c>\"><d/></r>", 2},
        {"<r a='/'><d/></r>", 2},
        {"</x><a><a><a>", 0},
        {std::string("<a>\0<a><a>", 10), 1},
        {nested(300), 257},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(elementNesting(c.text), c.nesting);
    }
}

TEST(XmlNesting, LoadsUpToTheLimitAndRefusesDeeperDocumentsBeforeParsing) {
    XmlDocument document;
    EXPECT_FALSE(document.load(nested(maxNesting, "x")));
    EXPECT_EQ(document.size(), static_cast<long>(maxNesting));
    EXPECT_EQ(document.depthAt(document.size() - 1), static_cast<long>(maxNesting) - 1);

    auto failure = document.load(nested(maxNesting + 1));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, nestingError());
    EXPECT_TRUE(document.empty());
    EXPECT_FALSE(firstTopLevelElement(document.document()));

    failure = document.load(nested(100000));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, nestingError());
}

TEST(XmlNesting, EditsNeverNestDeeperThanTheLimit) {
    XmlDocument document;
    ASSERT_FALSE(document.load(nested(maxNesting)));
    const long deepest = document.size() - 1;
    EXPECT_EQ(document.addChild(deepest, "b", "", Place::Append), AddChild::TooDeep);
    EXPECT_EQ(document.addChild(deepest, "b", "", Place::Prepend), AddChild::TooDeep);
    EXPECT_EQ(document.addChild(deepest, "b", "", Place::Before), AddChild::Done);
    EXPECT_EQ(document.addChild(deepest - 1, "b", "", Place::Append), AddChild::Done);
}

TEST(XmlDocumentText, RefusesACharacterReferenceToZero) {
    for (const char* text : {"<r>a&#0;b</r>", "<r a='&#x0;'/>", "<r><![CDATA[x]]>&#00;</r>"}) {
        SCOPED_TRACE(text);
        XmlDocument document;
        auto failure = document.load(text);
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, "character reference to the zero character");
        EXPECT_TRUE(document.empty());
        EXPECT_FALSE(document.document().first_node());
    }
}

TEST(XmlDocumentText, AParseFailureKeepsTheCompletedTopLevelNodesOutOfTheIndex) {
    XmlDocument document;
    auto failure = document.load("<a/><b>");
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "unexpected end of data");
    EXPECT_TRUE(document.empty());
    EXPECT_EQ(document.printDocument().rfind("<a/>\n", 0), 0u);
    EXPECT_EQ(document.printDocument().find('b'), std::string::npos);
}

TEST(XmlDocumentIndex, LooksElementsUpBothWays) {
    XmlDocument document;
    ASSERT_FALSE(document.load("<r><a><b/></a>t<c/></r><s/>"));
    ASSERT_EQ(document.size(), 4);
    const char* names[] = {"r", "a", "b", "c"};
    const long depths[] = {0, 1, 2, 1};
    for (long i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nameOf(document.element(i)), names[i]);
        EXPECT_EQ(document.depthAt(i), depths[i]);
        EXPECT_EQ(depthOf(document.element(i)), depths[i]);
        EXPECT_EQ(document.indexOf(document.element(i)), i);
    }
    const Node* second = nextElementSibling(document.element(0));
    ASSERT_TRUE(second);
    EXPECT_EQ(document.indexOf(second), -1);
    EXPECT_EQ(document.element(4), nullptr);
    EXPECT_EQ(document.element(-1), nullptr);
}

}  // namespace
}  // namespace kovra::rapidXML
