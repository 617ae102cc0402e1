// Text gathered from messages the object does not know, `bang`, `load`, and
// the object's attributes and help texts.
#include "xml_patch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kovra::test {
namespace {

using Lines = std::vector<std::string>;

TEST(XmlTextInput, MessagesGatherTextUntilBangParsesIt) {
    Patch patch;
    XmlObject xml(patch);
    EXPECT_TRUE(xml.send("<r>").empty());
    EXPECT_TRUE(xml.send("</r>").empty());
    EXPECT_TRUE(xml.send("bang").empty());
    EXPECT_EQ(xml.send("getElement"), (Lines{"6: int 0", "5: int 0", "4: r", "1: \"\"", "0: int 0"}));
    // The tag is cut in the middle: the messages have to be joined with something between them, or
    // `<a` and `x` would run together into one name. The result also replaces the document of the
    // first `bang`.
    xml.send("<a");
    // Built from atoms so that the int, the float and a symbol holding a blank each pass through
    // the conversion to text.
    xml.send(gensym("x='1'>"), {longAtom(7), floatAtom(2.5), symAtom("words here")});
    xml.send("</a>");
    xml.send("bang");
    EXPECT_EQ(xml.send("getElement"),
              (Lines{"6: int 0", "5: int 0", "4: a", "3: x", "2: int 1", "1: list 7 2.5 words here", "0: int 0"}));
}

TEST(XmlTextInput, BangWithNothingGatheredAndLoadWithoutArgumentsEmptyTheDocument) {
    for (const char* empty : {"bang", "load"}) {
        SCOPED_TRACE(empty);
        Patch patch;
        XmlObject xml(patch);
        xml.load("<r/>");
        EXPECT_TRUE(xml.send(empty).empty());
        EXPECT_EQ(xml.send("getElement 0"), Lines{"0: int -1"});
        // `serialized()` gives "" whenever the answer is not two lines, so the -1 above is what
        // shows that element 0 is gone.
        EXPECT_EQ(xml.serialized(), "");
    }
}

TEST(XmlTextInput, LoadJoinsItsArgumentsWithBlanks) {
    Patch patch;
    XmlObject xml(patch);
    // The patch splits this into three atoms, and joining them gives `<v> 2.5 </v>`. The blanks
    // around the number vanish when the text is read as a float, and show again once
    // `symbolOutput` sends it as one symbol.
    xml.send("load <v> 2.5 </v>");
    EXPECT_EQ(xml.send("getText 0"), (Lines{"1: float 2.5", "0: int 0"}));
    xml.send("symbolOutput 1");
    EXPECT_EQ(xml.send("getText 0"), (Lines{"1:  2.5 ", "0: int 0"}));
}

// Whatever way the text came, one that does not parse is posted and changes
// nothing: a misspelt message, gathered as text, costs the document nothing.
TEST(XmlTextInput, ATextThatDoesNotParseLeavesTheDocumentAsItWas) {
    // The last message of each case sets off the parse. In the first, `<first/>` is complete but
    // `<second>` is never closed, so the whole text fails and the good part is not kept.
    const struct {
        std::vector<std::string> messages;
        const char* failure;
    } cases[] = {
        {{"<first/>", "<second>", "bang"}, "unexpected end of data"},
        {{"getElemnt 1", "bang"}, "expected <"},
        {{"load <a>one</a><b>"}, "unexpected end of data"},
        {{"load <a></b>"}, "invalid closing tag name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messages.back());
        Patch patch;
        XmlObject xml(patch);
        xml.load("<kept a='1'><c>t</c></kept>");
        for (const std::string& m : c.messages) {
            EXPECT_TRUE(xml.send(m).empty());
        }
        // Counted, not just looked for: one failure is posted once.
        EXPECT_EQ(patch.windowCount(std::string("kovra.rapidXML: error: ") + c.failure), 1);
        EXPECT_EQ(xml.serialized(), "<kept a=\"1\"><c>t</c></kept>");
        EXPECT_EQ(xml.send("getElement 1"), (Lines{"6: int 1", "5: int 1", "4: c", "1: t", "0: int 0"}));
        // `write` indents with tabs and ends in an empty line, unlike `serialize`, so the same
        // document is compared with two different texts.
        xml.send("write kept.xml");
        std::ifstream in(std::filesystem::path(patch.folder()) / "kept.xml");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<kept a=\"1\">\n\t<c>t</c>\n</kept>\n\n");
        // The gathered text went with the failed load: `bang` now parses nothing.
        xml.send("bang");
        // An empty document is the proof: had the text been kept, this `bang` would have failed
        // again and left `<kept>` in place.
        EXPECT_EQ(xml.serialized(), "");
    }
}

TEST(XmlTextInput, TheAttributeIdentifierKeepsTheFirstCharacter) {
    Patch patch;
    XmlObject xml(patch);
    // The order matters, as one object takes them in turn. The first sets `#`; the empty symbol
    // and the number after it must leave that alone; `$` then shows that the attribute can still
    // be changed.
    const struct {
        const char* message;
        const char* kept;
    } cases[] = {
        {"attributeIdentifier #x", "#"},
        {"attributeIdentifier \"\"", "#"},
        {"attributeIdentifier 5", "#"},
        {"attributeIdentifier $", "$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        xml.send(c.message);
        // Comparing pointers is enough, because `gensym` returns the same symbol for the same
        // text.
        EXPECT_EQ(object_attr_getsym(xml.x, gensym("attributeIdentifier")), gensym(c.kept));
    }
    // A new object in the same patch still has the defaults, so the changes above belonged to the
    // one object.
    XmlObject fresh(patch);
    EXPECT_EQ(object_attr_getsym(fresh.x, gensym("attributeIdentifier")), gensym("@"));
    EXPECT_EQ(object_attr_getsym(fresh.x, gensym("orderingIdentifier")), gensym(".ordering"));
    EXPECT_EQ(object_attr_getsym(fresh.x, gensym("textIdentifier")), gensym(".text"));
}

TEST(XmlTextInput, InletAndOutletsHaveTheirHelpTexts) {
    Patch patch;
    XmlObject xml(patch);
    // In outlet order, from 0 for the error code to 7 for the serialized XML, the numbers that the
    // logged lines begin with.
    const char* outlets[] = {
        "(int) Error Code",        "(symbol) Element Text Content", "Attribute Value",
        "(symbol) Attribute Name", "(symbol) Element Name",         "(int) Tree Depth",
        "(int) Element Index",     "(symbol) Serialized XML",
    };
    ASSERT_EQ(kovra::host::outletCount(xml.x), 8);
    for (long i = 0; i < 8; ++i) {
        EXPECT_EQ(kovra::host::assistText(xml.x, true, i), outlets[i]);
    }
    // Index 8 is one past the last outlet and gives an empty text.
    EXPECT_EQ(kovra::host::assistText(xml.x, true, 8), "");
    EXPECT_EQ(kovra::host::assistText(xml.x, false, 0), "Several Messages");
}

}  // namespace
}  // namespace kovra::test
