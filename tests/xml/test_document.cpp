// The document on its own: the nesting scan that guards the parser, loads at
// and beyond the nesting limit, refused zero characters, and the index.
#include "xml_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// `depth` opening tags of the element `open` inside one another, unclosed.
std::string opened(std::size_t depth, const std::string& open) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
    }
    return text;
}

// The deepest element nesting of what the parser built, every top-level node
// included.
std::size_t builtNesting(const Document& document) {
    std::size_t deepest = 0;
    for (const Node* n = document.first_node(); n; n = nextInWalk(n, &document)) {
        if (n->type() == rapidxml::node_element) {
            std::size_t depth = 0;
            for (const Node* p = n; p && p != &document; p = p->parent()) {
                depth += p->type() == rapidxml::node_element;
            }
            deepest = std::max(deepest, depth);
        }
    }
    return deepest;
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
        {"\xEF\xBB\xBF<r><a/></r>", 2},
        {"<?xml version='1.0'?><r><a/></r>", 2},
        {"<?xml v='?><b><b>'?><r/>", 1},
        {"<?XmL\tv=\"?>\"?><r/>", 1},
        {"<?pi <a><a> ?><r/>", 1},
        {"<?xml?><r/>", 1},
        {"<!-- <a><a><a> --><r/>", 1},
        {"<!--><a>--><r/>", 1},
        {"<r><![CDATA[<a><a>]]></r>", 1},
        {"<!DOCTYPE r [ <!ELEMENT r ANY> <!ATTLIST r a CDATA '>'> ]><r><a/></r>", 2},
        {"<!DOCTYPE r [ [<a>] ]><r/>", 1},
        {"<!DOCTYPEr [ > <a><a/></a>", 2},
        {"<!other [ x ]><r><a/></r>", 2},
        {"<r a='>' b=\"<c>\"><d/></r>", 2},
        {"<r a='/'><d/></r>", 2},
        {"<r a = 'x'b='y'><d/></r>", 2},
        // The parser takes both quotes, '<', '=', '!' and '[' into names.
        {"<a\"><b><b></b></b></a\">", 3},
        {"<a'><b/></a'>", 2},
        {"<a b\"='x'><c><d/></c></a>", 3},
        {"<a<b><c/></a<b>", 2},
        {"<a b'c='\"'><d/></a>", 2},
        // Where the parser fails, nothing after counts.
        {"</x><a><a><a>", 0},
        {std::string("<a>\0<a><a>", 10), 1},
        {"<!DOCTYPE r [ <!-- ]> --> ]><r/>", 0},
        {"<!other <a> > <r/>", 0},
        {"<a><b></a><c><c><c>", 2},
        {"<a><b/ ><c><c>", 2},
        {"<a b=c><d>", 1},
        {"<a b><d>", 1},
        {"<a b='x><d>", 1},
        {"<a><!-- <b>", 1},
        {"<a><![CDATA[ <b>", 1},
        {"<r><![CDATA[<a><a>]]<a/></r>", 1},
        {"<a><?pi <b>", 1},
        {"<a><!DOCTYPE r [ <b>", 1},
        {"<? <a>", 0},
        {"x<a>", 0},
        {"<a></a ><b><c></c></b><d/>", 2},
        {"<a></ a><b><c/></b>", 1},
        {nested(300), 257},
        {opened(100000, "<b>"), 257},
        {"<a\">" + opened(100000, "<b>"), 257},
        {"<a'>" + opened(100000, "<b>"), 257},
        {"<a b\"='x'>" + opened(100000, "<b>"), 257},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(elementNesting(c.text), c.nesting);
    }
}

// Random markup for the scan to agree on with the parser: documents of nested
// elements whose names and attributes use every character the parser allows
// there, with comments, CDATA, processing instructions and a document type,
// then with a few bytes changed; and pieces of markup in any order.
class RandomMarkup {
public:
    std::string document() {
        std::string text = pick({"", "<?xml version='1.0'?>", "\xEF\xBB\xBF", "<!DOCTYPE r [<!ENTITY e 'x'>]>",
                                 "<!-- <a> -->", "<?pi <a>?>"});
        element(text, 0);
        if (number(3) == 0) {
            element(text, 3);
        }
        for (int k = number(3); k > 0; --k) {
            change(text);
        }
        return text;
    }

    std::string pieces() {
        std::string text;
        for (int k = 1 + number(14); k > 0; --k) {
            text += pick({"<", ">", "/", "/>", "</", "a", "b", " ", "=", "'", "\"", "!", "?", "--", "-->", "?>",
                          "[", "]", "]]>", "<a>", "</a>", "<b>", "</b>", "<a/>", "<!--", "<![CDATA[",
                          "<!DOCTYPE ", "<?xml ", "<?", "&#x41;", "&amp;", "x='y'", "<a\"", "<b'"});
        }
        return text;
    }

private:
    int number(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

    std::string pick(std::initializer_list<const char*> choices) {
        return *(choices.begin() + number(static_cast<int>(choices.size())));
    }

    void element(std::string& text, int depth) {
        const std::string name = pick({"a", "b", "a\"", "b'", "c<d", "e=", "f!", "g[", "h&amp;", "i]]>"});
        text += "<" + name;
        for (int k = number(3); k > 0; --k) {
            text += pick({" x='1'", " y\"='2'", " z = \"'\"", "\tw='>'", " v'=\"</a>\"", " u='&lt;'"});
        }
        if (depth >= 6 || number(4) == 0) {
            text += pick({"/>", " />"});
            return;
        }
        text += ">";
        for (int k = number(4); k > 0; --k) {
            switch (number(6)) {
            case 0: text += pick({"t", " ", "&amp;", "&#x41;", "]]>", "?>", "-->"}); break;
            case 1: text += pick({"<!-- <a> -->", "<![CDATA[<a>]]>", "<?pi <a> ?>", "<!x <a>"}); break;
            default: element(text, depth + 1); break;
            }
        }
        text += "</" + name + pick({">", " >", "\n>"});
    }

    // Deletes, repeats or adds a few bytes.
    void change(std::string& text) {
        if (text.empty()) {
            return;
        }
        const std::size_t at = static_cast<std::size_t>(number(static_cast<int>(text.size())));
        switch (number(8)) {
        case 0: text.erase(at, 1 + number(3)); break;
        case 1: text.insert(at, text.substr(at, 1 + number(8))); break;
        case 2: text.insert(at, 1, '\0'); break;
        default: text.insert(at, pick({"<", ">", "/", "'", "\"", "=", " ", "!", "?", "-", "[", "]"})); break;
        }
    }

    std::mt19937 random_{12345};
};

// Where the parser succeeds the scan finds exactly the nesting it built,
// where it fails at least the nesting of the nodes it completed.
TEST(XmlNesting, ScanAgreesWithTheParserOnRandomMarkup) {
    RandomMarkup markup;
    // Large: its first pool block is inside.
    const auto held = std::make_unique<Document>();
    Document& document = *held;
    long parsed = 0;
    long failed = 0;
    std::size_t deepest = 0;
    for (int round = 0; round < 100000; ++round) {
        const std::string text = round % 2 ? markup.document() : markup.pieces();
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        document.clear();
        bool ok = true;
        try {
            document.parse<parseFlags>(buffer.data());
        } catch (const rapidxml::parse_error&) {
            ok = false;
        }
        const std::size_t scanned = elementNesting(text);
        const std::size_t built = builtNesting(document);
        if (ok) {
            ++parsed;
            deepest = std::max(deepest, built);
            ASSERT_EQ(scanned, built) << text;
        } else {
            ++failed;
            ASSERT_GE(scanned, built) << text;
        }
    }
    // The mix reaches both sides, and depth.
    EXPECT_GT(parsed, 10000);
    EXPECT_GT(failed, 10000);
    EXPECT_GE(deepest, 5u);
}

TEST(XmlNesting, LoadsUpToTheLimitAndRefusesDeeperDocumentsBeforeParsing) {
    XmlDocument document;
    EXPECT_FALSE(document.load(nested(maxNesting, "x")));
    EXPECT_EQ(document.size(), static_cast<long>(maxNesting));
    EXPECT_EQ(document.depthAt(document.size() - 1), static_cast<long>(maxNesting) - 1);

    auto failure = document.load(nested(maxNesting + 1));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, nestingError());
    EXPECT_EQ(document.size(), static_cast<long>(maxNesting));

    failure = document.load(nested(100000));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, nestingError());
}

// A load refuses for nesting exactly the texts whose scan finds more than the
// limit; every other text fares as the parser alone makes it fare. Closing
// names that differ but have the open name's length are where a cheaper
// reading could see more nesting than the parser reaches.
TEST(XmlNesting, LoadRefusesForNestingExactlyWhatTheScanFindsTooDeep) {
    const std::string deep = opened(maxNesting + 10, "<a>");
    const std::string cases[] = {
        "<r><b></c>" + deep,
        "<r><bb></cc>" + deep,
        opened(maxNesting - 5, "<a>") + "<bb></cc>" + opened(10, "<a>"),
        opened(maxNesting - 1, "<a>") + "<b></c>" + nested(300),
        "<r><abc></ab",
        "<r><abc></abcd>" + deep,
        "<r><abc></ab>" + deep,
        "<r><abc></abc" + deep,
        nested(maxNesting - 1, "<long-element-name-of-thirty-two></long-element-name-of-thirty-two>"),
        nested(maxNesting - 1, "<long-element-name-of-thirty-two></long-element-name-of-thirty-twO>") + deep,
        nested(maxNesting, "<b/>"),
        nested(maxNesting + 1),
        opened(maxNesting, "<a x='</a>'>") + "<b>",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        std::optional<std::string> expected;
        if (elementNesting(text) > maxNesting) {
            expected = nestingError();
        } else {
            std::vector<char> buffer(text.begin(), text.end());
            buffer.push_back('\0');
            Document parsed;
            try {
                parsed.parse<parseFlags>(buffer.data());
            } catch (const rapidxml::parse_error& e) {
                expected = e.what();
            }
        }
        XmlDocument document;
        EXPECT_EQ(document.load(text), expected);
    }
}

// The scan meets the common letters of a name with one comparison: every byte
// above '?' must be a name character for the parser, of elements and of
// attributes alike.
TEST(XmlNesting, EveryByteAboveTheQuestionMarkIsANameCharacter) {
    using Tables = rapidxml::internal::lookup_tables<0>;
    for (int c = '?' + 1; c < 256; ++c) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(Tables::lookup_node_name[c]);
        EXPECT_TRUE(Tables::lookup_attribute_name[c]);
    }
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

// Nodes completed before the failure stay nowhere: the document is the one
// loaded before, whole.
TEST(XmlDocumentText, AParseFailureLeavesTheDocumentAsItWas) {
    const struct {
        const char* text;
        const char* failure;
    } cases[] = {
        {"<a/><b>", "unexpected end of data"},
        {"<a>one</a><b>", "unexpected end of data"},
        {"<![CDATA[secret]]><!-- c --><r>unclosed", "unexpected end of data"},
        {"<?xml version='1.0'?><a/><b></c>", "invalid closing tag name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        XmlDocument document;
        ASSERT_FALSE(document.load("<old/>"));
        auto failure = document.load(c.text);
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, c.failure);
        EXPECT_EQ(document.size(), 1);
        EXPECT_EQ(document.printDocument(), "<old/>\n\n");
    }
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
