// Edits through the host. After every edit two things hold: the element index
// equals the pre-order walk of a fresh parse of the serialised document (a
// second object loads it and both answer getTree alike), and the serialised
// text parses again.
#include "xml_patch.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

using Lines = std::vector<std::string>;

struct Edit {
    const char* document;
    const char* message;
    t_atom_long result;
    const char* serialized;  // "" for an empty index
};

void expectIndexIsAFreshWalk(Patch& patch, XmlObject& xml) {
    const std::string text = xml.serialized();
    const Lines tree = xml.send("getTree 0");
    XmlObject fresh(patch);
    fresh.load(text);
    EXPECT_EQ(fresh.serialized(), text) << "the serialised document parses again";
    EXPECT_EQ(fresh.send("getTree 0"), tree);
}

TEST(XmlEdits, ChangeTheDocumentAndKeepTheIndexAPreOrderWalk) {
    const Edit edits[] = {
        {"<r/>", "appendAttribute 0 a \"1\"", 0, "<r a=\"1\"/>"},
        {"<r b='2'/>", "appendAttribute 0 a \"1\"", 0, "<r b=\"2\" a=\"1\"/>"},
        {"<r b='2'/>", "prependAttribute 0 a \"1\"", 0, "<r a=\"1\" b=\"2\"/>"},
        {"<r a='1'/>", "appendAttribute 0 a \"2\"", 0, "<r a=\"1\" a=\"2\"/>"},
        {"<r/>", "appendAttribute 1 a 1", -1, "<r/>"},
        {"<r a='1' b='2'/>", "setAttribute 0 a \"3\"", 0, "<r a=\"3\" b=\"2\"/>"},
        {"<r a='1'/>", "setAttribute 0 b \"x y\"", 0, "<r a=\"1\" b=\"x y\"/>"},
        {"<r a='1'/>", "setAttribute 2 b 1", -1, "<r a=\"1\"/>"},
        {"<r a='1' b='2'/>", "removeAttribute 0 a", 0, "<r b=\"2\"/>"},
        {"<r a='1'/>", "removeAttribute 0 z", -1, "<r a=\"1\"/>"},
        {"<r a='1' b='2'><c d='3'/></r>", "removeAttributes 0", 0, "<r><c d=\"3\"/></r>"},
        {"<r/>", "removeAttributes 1", -1, "<r/>"},
        {"<r/>", "appendText 0 \"\"", 0, "<r/>"},
        {"<r><a/></r>", "appendText 0 t", 0, "<r><a/>t</r>"},
        {"<r><a/></r>", "prependText 0 t", 0, "<r>t<a/></r>"},
        {"<r><a/></r>", "appendCDATA 0 c", 0, "<r><a/><![CDATA[c]]></r>"},
        {"<r><a/></r>", "prependCDATA 0 c", 0, "<r><![CDATA[c]]><a/></r>"},
        {"<r/>", "appendText 3 t", -1, "<r/>"},
        {"<r>a<b/><![CDATA[c]]></r>", "setText 0 new", 0, "<r><b/>new</r>"},
        {"<r>a<b/></r>", "setCDATA 0 new", 0, "<r><b/><![CDATA[new]]></r>"},
        {"<r>a<b/></r>", "setText 0 \"\"", 0, "<r><b/></r>"},
        {"<r>a<![CDATA[c]]><b/></r>", "removeCDATA 0", 0, "<r><b/></r>"},
        {"<r>a<![CDATA[c]]><b/></r>", "removeText 0", 0, "<r><b/></r>"},
        {"<a>hello</a>", "removeChildNodes 0", 0, "<a/>"},
        {"<r>t<a><b/></a></r>", "removeChildNodes 1", 0, "<r>t<a/></r>"},
        {"<r/>", "insertBefore 0 x", -1, "<r/>"},
        {"<r><a/><b/></r>", "insertBefore 1 x", 0, "<r><x/><a/><b/></r>"},
        {"<r><a/><b/></r>", "insertBefore 2 x hi", 0, "<r><a/><x>hi</x><b/></r>"},
        {"<r/><s/>", "removeElement 0", 0, "<s/>"},
        {"<r/>", "removeElement 0", 0, ""},
        {"<r><a><b/></a><c/></r>", "removeElement 1", 0, "<r><c/></r>"},
        {"<r><a/><b/><a/>t</r>", "removeChildNodesByTagName 0 a", 0, "<r><b/>t</r>"},
        {"<r><a/></r>", "removeChildNodesByTagName 0 z", 0, "<r><a/></r>"},
        {"<r><a/>t</r>", "removeChildNodesByTagName 0 *", 0, "<r>t</r>"},
        {"<r><a/></r>", "removeElementsByTagName 0 z", -1, "<r><a/></r>"},
        {"<r/>", "removeElementsByTagName 0 *", -1, "<r/>"},
        {"<r><a><b/></a>t<c/></r>", "removeElementsByTagName 0 *", 0, "<r>t</r>"},
        {"<r><x><a/><x/></x><a><x/></a></r>", "removeElementsByTagName 0 x", 0, "<r><a/></r>"},
        {"<r/>", "createDocument root", 0, "<root/>"},
        {"<r/>", "appendChild 0 item hello", 0, "<r><item>hello</item></r>"},
        {"<r><a/></r>", "prependChild 0 item", 0, "<r><item/><a/></r>"},
        {"<r><a/></r>", "appendChild 1 item", 0, "<r><a><item/></a></r>"},
        {"<r/>", "appendChild 1 item", -1, "<r/>"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(std::string(e.document) + " / " + e.message);
        Patch patch;
        XmlObject xml(patch);
        xml.load(e.document);
        EXPECT_EQ(xml.send(e.message), Lines{"0: int " + std::to_string(e.result)});
        EXPECT_EQ(xml.serialized(), e.serialized);
        expectIndexIsAFreshWalk(patch, xml);
    }
}

TEST(XmlEdits, InsertBeforeMovesTheIndexedElementOn) {
    Patch patch;
    XmlObject xml(patch);
    xml.load("<r><a/><b/></r>");
    xml.send("insertBefore 1 x");
    EXPECT_EQ(xml.send("getElement 2"), (Lines{"6: int 2", "5: int 1", "4: a", "1: \"\"", "0: int 0"}));
}

TEST(XmlEdits, ClearEmptiesTheDocumentAndSendsNoResult) {
    Patch patch;
    XmlObject xml(patch);
    xml.load("<r/>");
    EXPECT_TRUE(xml.send("clear").empty());
    EXPECT_EQ(xml.serialized(), "");
    EXPECT_EQ(xml.send("getElement 0"), Lines{"0: int -1"});
}

TEST(XmlEdits, CreateDocumentStartsWithTheDeclaration) {
    Patch patch;
    XmlObject xml(patch);
    xml.send("createDocument root");
    kovra::host::clearLog();
    xml.send("print");
    EXPECT_EQ(patch.window(), Lines{"kovra.rapidXML: <root/>"});
    EXPECT_EQ(xml.send("getElement"), (Lines{"6: int 0", "5: int 0", "4: root", "1: \"\"", "0: int 0"}));
}

TEST(XmlEdits, ASequenceOfEditsKeepsBothInvariantsAfterEachStep) {
    Patch patch;
    XmlObject xml(patch);
    xml.send("createDocument r");
    const char* steps[] = {
        "appendChild 0 a one", "appendChild 0 b",       "prependChild 1 c two", "insertBefore 2 d",
        "appendChild 4 e",     "setAttribute 3 k v",    "appendCDATA 1 cd",     "removeElement 2",
        "appendChild 0 a",     "removeElementsByTagName 0 e", "prependText 0 lead",
        "removeChildNodesByTagName 0 a", "appendChild 0 z last",
    };
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        EXPECT_EQ(xml.send(step), Lines{"0: int 0"});
        expectIndexIsAFreshWalk(patch, xml);
    }
    EXPECT_EQ(xml.serialized(), "<r>lead<b/><z>last</z></r>");
}

}  // namespace
}  // namespace kovra::test
