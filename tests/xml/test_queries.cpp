// Queries and their element output through the host: each case gives the
// document, the message, the two output attributes and every outlet event in
// the order it left.
#include "xml_patch.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

using Lines = std::vector<std::string>;

// One row of a table. The digit before the colon in an expected line is the outlet: 6 carries the
// element's index, 5 its depth, 4 its name, 3 and 2 an attribute's name and value, 1 the text, 7
// the serialised document and 0 the result.
struct Case {
    const char* document;
    const char* message;
    // When on, outlets 6, 5 and 4 are sent again before each attribute instead of once per
    // element, and getText and getAttribute send them too.
    bool redundant;
    // When on, texts and values leave as written: "1.50 2" stays so, where otherwise it is split
    // into the list 1.5 2.
    bool symbolOutput;
    Lines expected;
};

// The value of a splits into two numbers while that of b stays words, and the plain text and the
// CDATA section are joined into t1t2. The child c has index 1.
const char* const mixed = "<r a='1 2' b='x y'><c/>t1<![CDATA[t2]]></r>";

// Indexes count elements only, in document order from the root at 0, so b in "<r><a/>text<b/></r>"
// is 2. A message without an index means element 0. A second top-level element lies outside the
// numbering: getNextSibling reaches s with index -1, yet getElement 1 fails.
TEST(XmlQueries, SendTheElementOutputInOrderAndTheResultLast) {
    // Outlet 0 gives -1 alone when the element or attribute asked for does not exist, and 0 after
    // a single element was sent. The messages that send several elements give their count, so
    // finding none is 0 and not -1. In "<r><a><a/></a><b><a/></b></r>" getElementsByTagName 0 a
    // finds 1, 2 and 4, at any depth; the ByTagName messages leave out the element they start
    // from, while getTree counts it.
    const Case cases[] = {
        {mixed, "getElement 0", false, false,
         {"6: int 0", "5: int 0", "4: r", "3: a", "2: list 1 2", "3: b", "2: x y", "1: t1t2",
          "0: int 0"}},
        {mixed, "getElement", false, false,
         {"6: int 0", "5: int 0", "4: r", "3: a", "2: list 1 2", "3: b", "2: x y", "1: t1t2",
          "0: int 0"}},
        {mixed, "getElement 0", true, false,
         {"6: int 0", "5: int 0", "4: r", "3: a", "2: list 1 2", "6: int 0", "5: int 0", "4: r",
          "3: b", "2: x y", "1: t1t2", "0: int 0"}},
        {mixed, "getElement 0", false, true,
         {"6: int 0", "5: int 0", "4: r", "3: a", "2: 1 2", "3: b", "2: x y", "1: t1t2",
          "0: int 0"}},
        {mixed, "getElement 1", false, false, {"6: int 1", "5: int 1", "4: c", "1: \"\"", "0: int 0"}},
        {mixed, "getElement 2", false, false, {"0: int -1"}},
        {mixed, "getElement -1", false, false, {"0: int -1"}},
        {"<r a=''/>", "getElement 0", false, false,
         {"6: int 0", "5: int 0", "4: r", "3: a", "2: \"\"", "1: \"\"", "0: int 0"}},
        {"<r>7</r>", "getElement 0", false, false, {"6: int 0", "5: int 0", "4: r", "1: int 7", "0: int 0"}},
        {"<r>7.5</r>", "getElement 0", false, false,
         {"6: int 0", "5: int 0", "4: r", "1: float 7.5", "0: int 0"}},
        {"<r> -0.25e1 </r>", "getText 0", false, false, {"1: float -2.5", "0: int 0"}},
        {"<r>1.50 2</r>", "getText 0", false, false, {"1: list 1.5 2", "0: int 0"}},
        {"<r>1.50 2</r>", "getText 0", false, true, {"1: 1.50 2", "0: int 0"}},
        {"<r>7</r>", "getText 0", true, false,
         {"6: int 0", "5: int 0", "4: r", "1: int 7", "0: int 0"}},
        {"<r/>", "getLastChild 0", false, false, {"0: int -1"}},
        {"<r>only text</r>", "getLastChild 0", false, false, {"0: int -1"}},
        {"<r><a/><b/>t</r>", "getLastChild", false, false,
         {"6: int 2", "5: int 1", "4: b", "1: \"\"", "0: int 0"}},
        {"<r>t<a/>u</r>", "getFirstChild 0", false, false,
         {"6: int 1", "5: int 1", "4: a", "1: \"\"", "0: int 0"}},
        {"<r><a/>text<b/></r>", "getPreviousSibling 2", false, false,
         {"6: int 1", "5: int 1", "4: a", "1: \"\"", "0: int 0"}},
        {"<r><a/>text<b/></r>", "getNextSibling 1", false, false,
         {"6: int 2", "5: int 1", "4: b", "1: \"\"", "0: int 0"}},
        {"<r><a/></r>", "getNextSibling 1", false, false, {"0: int -1"}},
        {"<r/><s>x</s>", "getNextSibling 0", false, false,
         {"6: int -1", "5: int 0", "4: s", "1: x", "0: int 0"}},
        {"<r/><s>x</s>", "getElement 1", false, false, {"0: int -1"}},
        {"<r><a/></r>", "getParentNode 0", false, false, {"0: int -1"}},
        {"<r><a/></r>", "getParentNode 1", false, false,
         {"6: int 0", "5: int 0", "4: r", "1: \"\"", "0: int 0"}},
        {"<r><a/>x<b/><a/></r>", "getChildNodes", false, false,
         {"6: int 1", "5: int 1", "4: a", "1: \"\"", "6: int 2", "5: int 1", "4: b", "1: \"\"",
          "6: int 3", "5: int 1", "4: a", "1: \"\"", "0: int 3"}},
        {"<r>x</r>", "getChildNodes 0", false, false, {"0: int 0"}},
        {"<r><a/><b/><a/></r>", "getChildNodesByTagName 0 a", false, false,
         {"6: int 1", "5: int 1", "4: a", "1: \"\"", "6: int 3", "5: int 1", "4: a", "1: \"\"",
          "0: int 2"}},
        {"<r><a/><b/></r>", "getChildNodesByTagName 0 *", false, false,
         {"6: int 1", "5: int 1", "4: a", "1: \"\"", "6: int 2", "5: int 1", "4: b", "1: \"\"",
          "0: int 2"}},
        {"<r><a/><b/></r>", "getChildNodesByTagName 0 z", false, false, {"0: int 0"}},
        {"<r><a><a/></a><b><a/></b></r>", "getElementsByTagName 0 a", false, false,
         {"6: int 1", "5: int 1", "4: a", "1: \"\"", "6: int 2", "5: int 2", "4: a", "1: \"\"",
          "6: int 4", "5: int 2", "4: a", "1: \"\"", "0: int 3"}},
        {"<a><a/></a>", "getElementsByTagName 0 a", false, false,
         {"6: int 1", "5: int 1", "4: a", "1: \"\"", "0: int 1"}},
        {"<r><a/><b/></r>", "getElementsByTagName 0 *", false, false,
         {"6: int 1", "5: int 1", "4: a", "1: \"\"", "6: int 2", "5: int 1", "4: b", "1: \"\"",
          "0: int 2"}},
        {"<r><a/></r>", "getElementsByTagName 0 z", false, false, {"0: int 0"}},
        {"<r/>", "getElementsByTagName 0 r", false, false, {"0: int 0"}},
        {"<r>t</r>", "getTree", false, false, {"6: int 0", "5: int 0", "4: r", "1: t", "0: int 1"}},
        {"<r><a><b/></a>t<c/></r>", "getTree 1", false, false,
         {"6: int 1", "5: int 1", "4: a", "1: \"\"", "6: int 2", "5: int 2", "4: b", "1: \"\"",
          "0: int 2"}},
        {"<r><a><b/></a>t<c/></r>", "getTree 0", false, false,
         {"6: int 0", "5: int 0", "4: r", "1: t", "6: int 1", "5: int 1", "4: a", "1: \"\"",
          "6: int 2", "5: int 2", "4: b", "1: \"\"", "6: int 3", "5: int 1", "4: c", "1: \"\"",
          "0: int 4"}},
        {"<r/>", "getTree 3", false, false, {"0: int -1"}},
        {"<r a='1' a='2'/>", "getAttribute 0 a", false, false, {"3: a", "2: int 1", "0: int 0"}},
        {"<r a='hello world'/>", "getAttribute 0 a", true, false,
         {"6: int 0", "5: int 0", "4: r", "3: a", "2: hello world", "0: int 0"}},
        {"<r a='1'/>", "getAttribute 0 b", false, false, {"0: int -1"}},
        {"<r a='1'/>", "getAttribute 1 a", false, false, {"0: int -1"}},
        {"<r> <c/> </r>", "serialize", false, false, {"7: <r><c/></r>", "0: int 0"}},
        {"", "serialize", false, false, {"0: int -1"}},
        {"<r>&lt;&amp;&#65;&#x42;&unknown;</r>", "getText 0", false, true,
         {"1: <&AB&unknown;", "0: int 0"}},
        {"t<r/>", "getElement 0", false, false, {"0: int -1"}},
        {"<r/>trailing", "getElement 0", false, false, {"0: int -1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.document) + " / " + c.message +
                     (c.redundant ? " redundant" : "") + (c.symbolOutput ? " symbolOutput" : ""));
        // A new patch and object for each row keep settings and documents from carrying over. The
        // patch is declared first, so it outlives the object that was built on it.
        Patch patch;
        XmlObject xml(patch);
        // Both attributes are set explicitly, off as well as on, so the rows do not depend on the
        // defaults.
        xml.send(c.redundant ? "redundant 1" : "redundant 0");
        xml.send(c.symbolOutput ? "symbolOutput 1" : "symbolOutput 0");
        xml.load(c.document);
        // The lists are compared whole, so a missing, extra or reordered event fails the row.
        EXPECT_EQ(xml.send(c.message), c.expected);
    }
}

// The output goes to the window and not to the outlets, which is why each answer must be empty. An
// element printed by itself starts without indentation: c has a tab inside r and none after print
// 1.
TEST(XmlQueries, PrintPostsTheIndentedElementLineByLine) {
    Patch patch;
    XmlObject xml(patch);
    xml.load("<r a='1'><c>t</c><d/></r>");
    // Clearing after the load leaves only the lines of the three prints to compare.
    kovra::host::clearLog();
    EXPECT_TRUE(xml.send("print").empty());
    EXPECT_TRUE(xml.send("print 1").empty());
    // No element has index 9, and nothing in the expected window stands for this message.
    EXPECT_TRUE(xml.send("print 9").empty());
    const Lines expected = {"kovra.rapidXML: <r a=\"1\">", "kovra.rapidXML: \t<c>t</c>",
                            "kovra.rapidXML: \t<d/>", "kovra.rapidXML: </r>",
                            "kovra.rapidXML: <c>t</c>"};
    EXPECT_EQ(patch.window(), expected);
}

// Parsed elements have no place in the document, so outlet 6 stays silent. Depth starts again at 0
// for each top-level element: a, b and c in the second row have 0, 1 and 0. The result is 0
// however many elements were sent, and -1, with no element sent before it, for an unclosed tag or
// for words without an element.
TEST(XmlQueries, ParseSendsTheElementsOfItsArgumentsWithoutTouchingTheDocument) {
    const Case cases[] = {
        {"<keep/>", "parse <a x='1'/>", false, false,
         {"5: int 0", "4: a", "3: x", "2: int 1", "1: \"\"", "0: int 0"}},
        {"<keep/>", "parse <a> <b> 2.5 </b> </a> <c/>", false, false,
         {"5: int 0", "4: a", "1: \"\"", "5: int 1", "4: b", "1: float 2.5", "5: int 0", "4: c",
          "1: \"\"", "0: int 0"}},
        {"<keep/>", "parse <a x='1'>", false, false, {"0: int -1"}},
        {"<keep/>", "parse just words", false, false, {"0: int -1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Patch patch;
        XmlObject xml(patch);
        xml.load(c.document);
        EXPECT_EQ(xml.send(c.message), c.expected);
        // Checked after the failing rows too: a refused argument must leave the loaded document as
        // it was.
        EXPECT_EQ(xml.serialized(), "<keep/>");
    }
}

// The numbers arrive as typed atoms between the two tags and must become text before they can be
// parsed. No document is loaded, and parse does not need one.
TEST(XmlQueries, ParseJoinsNumbersAsAStreamWritesThem) {
    Patch patch;
    XmlObject xml(patch);
    // A stream writes six significant digits by default, so 3.14159265 becomes 3.14159 and
    // 1000000.0 becomes 1e+06, while the integer 7 is unchanged. The joined text is then split
    // into a list of three.
    EXPECT_EQ(xml.send(gensym("parse"), {symAtom("<a>"), floatAtom(3.14159265), longAtom(7),
                                         floatAtom(1000000.0), symAtom("</a>")}),
              (Lines{"5: int 0", "4: a", "1: list 3.14159 7 1e+06", "0: int 0"}));
}

}  // namespace
}  // namespace kovra::test
