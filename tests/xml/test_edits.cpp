// Edits through the host. After every edit two things hold: the element index
// equals the pre-order walk of a fresh parse of the serialised document (a
// second object loads it and both answer getTree alike), and the serialised
// text parses again.
#include "xml_patch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, which keeps the heap's count under it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace kovra::test {
namespace {

// Bytes the process holds from the heap now.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;  // large blocks are mapped on their own
#endif
}

using Lines = std::vector<std::string>;

// One row of the edit table: the document is loaded into a new object, the message is sent to it,
// and `result` is the number outlet 0 must answer, 0 for a carried-out edit and -1 for a refused
// one.
struct Edit {
    const char* document;
    const char* message;
    t_atom_long result;
    const char* serialized;  // "" for an empty index
};

// Works from outside the object: whatever the edit did to the index has to show in `getTree`,
// because the second object built its index from the text alone. An emptied document passes as
// well, since its text is then "" and both objects have to give the same answer to `getTree 0`.
void expectIndexIsAFreshWalk(Patch& patch, XmlObject& xml) {
    const std::string text = xml.serialized();
    const Lines tree = xml.send("getTree 0");
    // The second object takes only the text, so nothing of the edited object's state can leak into
    // the comparison.
    XmlObject fresh(patch);
    fresh.load(text);
    EXPECT_EQ(fresh.serialized(), text) << "the serialised document parses again";
    EXPECT_EQ(fresh.send("getTree 0"), tree);
}

TEST(XmlEdits, ChangeTheDocumentAndKeepTheIndexAPreOrderWalk) {
    // Elements are numbered from 0 in document order and texts are not counted, so in
    // `<r>t<a><b/></a></r>` element 1 is `a`. With `removeElementsByTagName 0 x` on
    // `<r><x><a/><x/></x><a><x/></a></r>`, elements 1, 3 and 5 match; removing 1 takes 2 and 3
    // along, and `<r><a/></r>` is left. When no name matches, `removeElementsByTagName` answers
    // -1, but `removeChildNodesByTagName` answers 0.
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
    // In the rows that answer -1, the expected text is the loaded document with its quotes
    // normalised: a refused edit leaves the document as it was.
    for (const Edit& e : edits) {
        SCOPED_TRACE(std::string(e.document) + " / " + e.message);
        // A new patch and object for each row, so that no edit sees what an earlier row left
        // behind.
        Patch patch;
        XmlObject xml(patch);
        xml.load(e.document);
        // The comparison covers the whole answer: an edit sends one number from outlet 0 and
        // nothing from the other outlets.
        EXPECT_EQ(xml.send(e.message), Lines{"0: int " + std::to_string(e.result)});
        EXPECT_EQ(xml.serialized(), e.serialized);
        expectIndexIsAFreshWalk(patch, xml);
    }
}

// `insertBefore 1 x` gives the new element index 1 and moves `a` from 1 to 2, so an index a patch
// has kept points to a different element after such an edit.
TEST(XmlEdits, InsertBeforeMovesTheIndexedElementOn) {
    Patch patch;
    XmlObject xml(patch);
    xml.load("<r><a/><b/></r>");
    xml.send("insertBefore 1 x");
    // Answers arrive from the highest outlet down, and outlet 0 closes them. The line from outlet
    // 6 is the element's index, here the new one.
    EXPECT_EQ(xml.send("getElement 2"), (Lines{"6: int 2", "5: int 1", "4: a", "1: \"\"", "0: int 0"}));
}

TEST(XmlEdits, ClearEmptiesTheDocumentAndSendsNoResult) {
    Patch patch;
    XmlObject xml(patch);
    xml.load("<r/>");
    EXPECT_TRUE(xml.send("clear").empty());
    EXPECT_EQ(xml.serialized(), "");
    // With no element left, even index 0 is out of range and the query answers -1 alone.
    EXPECT_EQ(xml.send("getElement 0"), Lines{"0: int -1"});
}

TEST(XmlEdits, CreateDocumentStartsWithTheDeclaration) {
    Patch patch;
    XmlObject xml(patch);
    xml.send("createDocument root");
    // Drops what was posted so far, so that the window holds just the line that `print` adds.
    kovra::host::clearLog();
    xml.send("print");
    EXPECT_EQ(patch.window(), Lines{"kovra.rapidXML: <root/>"});
    // `getElement` without a number answers for element 0.
    EXPECT_EQ(xml.send("getElement"), (Lines{"6: int 0", "5: int 0", "4: root", "1: \"\"", "0: int 0"}));
}

TEST(XmlEdits, ASequenceOfEditsKeepsBothInvariantsAfterEachStep) {
    Patch patch;
    XmlObject xml(patch);
    xml.send("createDocument r");
    // Each index counts in the document as the steps before left it. After the first three steps
    // the order is r, a, c, b; `insertBefore 2 d` makes it r, a, d, c, b, so `appendChild 4 e`
    // goes into `b` and `setAttribute 3` sets `c`. Adding, moving or dropping a step shifts the
    // indexes of those that follow.
    const char* steps[] = {
        "appendChild 0 a one", "appendChild 0 b",       "prependChild 1 c two", "insertBefore 2 d",
        "appendChild 4 e",     "setAttribute 3 k v",    "appendCDATA 1 cd",     "removeElement 2",
        "appendChild 0 a",     "removeElementsByTagName 0 e", "prependText 0 lead",
        "removeChildNodesByTagName 0 a", "appendChild 0 z last",
    };
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        // Each step has to succeed: a refused one would leave later indexes pointing at other
        // elements, and the final text would no longer follow from the list.
        EXPECT_EQ(xml.send(step), Lines{"0: int 0"});
        expectIndexIsAFreshWalk(patch, xml);
    }
    // Both `a` elements went with `removeChildNodesByTagName`, taking `c` and the CDATA along, and
    // `b` lost its `e` before that.
    EXPECT_EQ(xml.serialized(), "<r>lead<b/><z>last</z></r>");
}

// The document's memory holds what it replaced or removed until it is moved
// into a new pool: edits that keep the document's size keep the memory too.
TEST(XmlEdits, RepeatedEditsKeepTheMemoryBoundedByTheDocument) {
    const std::string longText(200, 't');
    const std::string longValue(200, 'v');
    // One edit as its arguments: index, then the name and the text where they are present. `text`
    // points to one of the two long strings above, which must outlive the cases.
    struct Step {
        const char* message;
        t_atom_long index;
        const char* name;  // or none
        const std::string* text;
    };
    // A cycle of edits that ends with the document at the size it had when the cycle began, once
    // the long values are in place.
    struct Case {
        const char* what;
        const char* document;
        std::vector<Step> cycle;
        std::string serialized;  // afterwards
    };
    // In the third case the elements are r, b and then the appended `item`, so index 2 names
    // `item` in both the second and the third step, and the removal brings the loaded document
    // back.
    const Case cases[] = {
        {"setText", "<r><a>t</a></r>", {{"setText", 1, nullptr, &longText}},
         "<r><a>" + longText + "</a></r>"},
        {"setAttribute replacing a value", "<r k='v'/>", {{"setAttribute", 0, "k", &longValue}},
         "<r k=\"" + longValue + "\"/>"},
        {"append, set and remove",
         "<?xml version='1.0'?><r a='1'>t<![CDATA[c]]><b x=''/>u</r>",
         {{"appendChild", 0, "item", &longText},
          {"setAttribute", 2, "k", &longValue},
          {"removeElement", 2, nullptr, nullptr}},
         "<r a=\"1\">t<![CDATA[c]]><b x=\"\"/>u</r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Patch patch;
        XmlObject xml(patch);
        xml.load(c.document);
        auto run = [&](long edits) {
            for (long i = 0; i < edits; ++i) {
                // `i` starts at 0 in each run, so a run must be a whole number of cycles. Both
                // are: 2,997 and 20,001 divide by 3, and the document is checked right after a
                // removal.
                const Step& step = c.cycle[static_cast<std::size_t>(i) % c.cycle.size()];
                std::vector<t_atom> atoms{longAtom(step.index)};
                if (step.name) {
                    atoms.push_back(symAtom(step.name));
                }
                if (step.text) {
                    atoms.push_back(symAtom(step.text->c_str()));
                }
                patch.send(xml.x, gensym(step.message), atoms);
                // Taking the answer after each edit also keeps the log empty; lines piling up
                // there would count as heap growth. The run ends at the first failure, so one
                // fault does not report thousands of times.
                if (xml.log.take() != Lines{"0: int 0"}) {
                    ADD_FAILURE() << step.message << " failed at edit " << i;
                    return;
                }
            }
        };
        // Up to the size the memory keeps, then 20,000 edits more.
        run(3 * 999);
        // Measured only after 2,997 edits, when the memory has reached its working size. At 230
        // bytes an edit, the 20,001 that follow would add about 4.6 million bytes, more than four
        // times the 1 MiB allowed.
        const std::size_t before = heapInUse();
        run(20001);
        // The check adds the allowance to `before` instead of subtracting the two readings,
        // because both are unsigned and a heap that has shrunk would wrap to a huge number.
        const std::size_t after = heapInUse();
        // Without a new pool, each of these edits takes 230 bytes or more.
        EXPECT_LT(after, before + (1u << 20)) << "grown by " << (after - before) << " bytes";
        EXPECT_EQ(xml.serialized(), c.serialized);
        expectIndexIsAFreshWalk(patch, xml);
    }
}

// A document moved into a new pool keeps every node, name and value, those
// read from the loaded text and those the edits made, and its index.
TEST(XmlEdits, ADocumentMovedIntoANewPoolIsTheSameDocument) {
    Patch patch;
    XmlObject xml(patch);
    const std::string loaded =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"1\">\n\t<b x=\"\">t<![CDATA[c]]><c/>u</b>\n\t<d/>\n</r>\n\n";
    // The elements are r 0, b 1, c 2 and d 3, so the next edit puts `e` into `d` as element 4.
    xml.load(loaded);
    EXPECT_EQ(xml.send("appendChild 3 e made"), Lines{"0: int 0"});
    EXPECT_EQ(xml.send("setAttribute 4 y new"), Lines{"0: int 0"});
    const std::string value(1000, 'v');
    // Far more than the pool's first block, so the document moves often.
    for (int i = 0; i < 2000; ++i) {
        // The first pass adds `k` to `d` and the others replace its value, about two million
        // characters in all, while the document itself keeps one value of 1,000.
        patch.send(xml.x, gensym("setAttribute"), {longAtom(3), symAtom("k"), symAtom(value.c_str())});
        ASSERT_EQ(xml.log.take(), Lines{"0: int 0"});
    }
    const std::string file = patch.folder() + "/moved.xml";
    // The check goes through a file because `write` puts out the declaration, which the serialised
    // text leaves out.
    xml.send("write " + file);
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being read as the declaration of a function.
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // `b` has text among its children and stays on one line as loaded; `d` holds only an element
    // and is indented.
    EXPECT_EQ(written, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"1\">\n\t<b x=\"\">t<![CDATA[c]]><c/>u</b>\n\t<d k=\"" +
                           value + "\">\n\t\t<e y=\"new\">made</e>\n\t</d>\n</r>\n\n");
    expectIndexIsAFreshWalk(patch, xml);
}

// Appends that land where the walk of the document ends extend the index;
// the others rebuild it. Either way, every element answers, about itself,
// its parent and its children, what a fresh parse of the document answers.
TEST(XmlEdits, AppendsAnywhereLeaveTheIndexAsAFreshParseHasIt) {
    Patch patch;
    XmlObject xml(patch);
    xml.load("<r/>");
    // The first five appends land at the end of the walk. `appendChild 1 f` is the first that does
    // not: `f` goes in behind `b` and `c` and pushes `d` from 4 to 5 and `e` from 5 to 6. Later
    // steps count on such shifts, so `appendChild 9` means `g` only after `h` and `i` have moved
    // it there from 7.
    const char* steps[] = {
        "appendChild 0 a",  "appendChild 1 b one", "appendChild 2 c",  "appendChild 0 d",
        "appendChild 4 e",  "appendChild 1 f",     "appendChild 0 g",  "appendChild 3 h",
        "prependChild 0 i", "appendChild 9 j",     "removeElement 10", "appendChild 9 k",
        "appendChild 10 l", "appendChild 0 m",
    };
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        ASSERT_EQ(xml.send(step), Lines{"0: int 0"});
        XmlObject fresh(patch);
        fresh.load(xml.serialized());
        EXPECT_EQ(xml.send("getTree 0"), fresh.send("getTree 0"));
        // The number of elements is asked of the fresh parse, so a wrong index in the edited
        // object cannot shorten the loop that checks it.
        const Lines count = fresh.send("getElementsByTagName 0 *");
        // The last line reads like "0: int 12"; `substr(7)` drops the seven characters before the
        // number. The end is inclusive because element 0 is asked as well.
        for (long k = 0; k <= std::stol(count.back().substr(7)); ++k) {
            for (const char* query : {"getElement", "getParentNode", "getChildNodes", "getLastChild"}) {
                const std::string message = query + (" " + std::to_string(k));
                EXPECT_EQ(xml.send(message), fresh.send(message)) << message;
            }
        }
        patch.free(fresh.x);
    }
    EXPECT_EQ(xml.serialized(),
              "<r><i/><a><b>one<c><h/></c></b><f/></a><d><e/></d><g><k><l/></k></g><m/></r>");
}

}  // namespace
}  // namespace kovra::test
