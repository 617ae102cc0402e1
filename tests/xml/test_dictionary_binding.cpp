// kovra.rapidXML bound to a named host dictionary, through the host as a patch
// uses it: every change writes the document into the dictionary, "modified"
// rebuilds the document from it, creation goes one way only, and two objects
// on one dictionary take turns. Dictionaries are made here from JSON (a second
// reader) and read back whole as one line of text.
#include "dictionary_listener.h"
#include "dictionary_text.h"
#include "xml_patch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace kovra::test {
namespace {

using Lines = std::vector<std::string>;
// The box text binds the dictionary by name. The object attaches only while the queue runs, which
// is why every case pumps once before it loads anything.
TEST(XmlDictionary, ALoadWritesTheDocumentIntoTheDictionaryWhichThenRebuildsIt) {
    // The box part is appended to the creation text as it stands, so a non-empty one must begin
    // with a space.
    struct Case {
        const char* xml;
        const char* box;
        const char* dictionary;
        const char* rebuilt;
    };
    // In the regular form each child name holds a dictionary numbered per name, and .ordering
    // keeps how the names interleave: b, c, b puts x before c and y after it. With humanise 1 an
    // element holding only text shrinks to that text and an empty one to "", and the cases with a
    // single child show no .ordering.
    const Case cases[] = {
        {"<r a='1'><b>x</b><c/><b>y</b></r>", "",
         "{r: {@a: 1, .ordering: [b c b], b: {0: {.text: x}, 1: {.text: y}}, c: {0: {}}}}",
         "<r a=\"1\"><b>x</b><c/><b>y</b></r>"},
        {"<r a='1'><b>x</b><c/><b>y</b></r>", " @humanise 1",
         "{r: {@a: 1, .ordering: [b c b], c: \"\", b: {0: x, 1: y}}}",
         "<r a=\"1\"><b>x</b><c/><b>y</b></r>"},
        {"<r><only/></r>", " @humanise 1", "{r: {only: \"\"}}", "<r><only/></r>"},
        {"<r>plain</r>", " @humanise 1", "{r: {.text: plain}}", "<r>plain</r>"},
        // The dictionary form drops the declaration, puts texts before
        // elements and reprints numbers.
        {"<?xml version='1.0'?><r><a/>t<b>1.50</b></r>", "",
         "{r: {.text: t, .ordering: [a b], a: {0: {}}, b: {0: {.text: 1.5}}}}",
         "<r>t<a/><b>1.5</b></r>"},
        {"<r v='hello world'>42</r>", "", "{r: {@v: [hello world], .text: 42}}",
         "<r v=\"hello world\">42</r>"},
        {"<r x='1'/>", " @attributeIdentifier # @textIdentifier _t", "{r: {#x: 1}}", "<r x=\"1\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xml) + c.box);
        // Declared before the patch, so it is destroyed after it: the dictionary outlives the
        // objects bound to it.
        NamedDictionary named("loaded");
        Patch patch;
        XmlObject xml(patch, std::string("kovra.rapidXML @dict loaded") + c.box);
        ASSERT_TRUE(patch.pumpUntilIdle());
        xml.load(c.xml);
        // Checked before the queue runs again: the write happens inside the load itself, not in a
        // deferred step.
        EXPECT_EQ(named.text(), c.dictionary);
        // Running the queue lets the object take its own change back from the dictionary. Only
        // then does the document show what the dictionary form loses, such as 1.50 becoming 1.5.
        // The dictionary must read the same afterwards, as the rebuild adds nothing to it.
        ASSERT_TRUE(patch.pumpUntilIdle());
        EXPECT_EQ(xml.serialized(), c.rebuilt);
        EXPECT_EQ(named.text(), c.dictionary);
    }
}

TEST(XmlDictionary, AModifiedDictionaryRebuildsTheDocument) {
    struct Case {
        const char* json;
        const char* xml;
    };
    // The numbers below a name only give an order and may have gaps: 6, 0, 5 reads as a, f, g, and
    // the key x, being no number, is skipped. A list becomes one attribute value with spaces
    // between its items. Only the first top-level element is printed, so s does not show, and an
    // empty dictionary leaves an empty document.
    const Case cases[] = {
        {R"({"r": {"@id": 7, ".text": "hi", "x": {"0": {}, "1": {}}, ".ordering": ["x", "x"]}})",
         "<r id=\"7\">hi<x/><x/></r>"},
        {R"({"r": {"e": {"0": "a", "2": "c"}}})", "<r><e>a</e><e>c</e></r>"},
        {R"({"r": {"e": {"0": "a", "5": "f", "6": "g"}}})", "<r><e>a</e><e>f</e><e>g</e></r>"},
        {R"({"r": {"e": {"6": "g", "0": "a", "x": "no", "5": "f"}}})",
         "<r><e>a</e><e>f</e><e>g</e></r>"},
        {R"({"r": {"@l": [1, "two", 3.25]}, "s": "text"})", "<r l=\"1 two 3.25\"/>"},
        {"{}", ""},
    };
    NamedDictionary named("modified");
    Patch patch;
    XmlObject xml(patch, "kovra.rapidXML @dict modified");
    ASSERT_TRUE(patch.pumpUntilIdle());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        named.set(c.json);
        // No pumping before this check: the document is already rebuilt when set returns.
        EXPECT_EQ(xml.serialized(), c.xml);
        ASSERT_TRUE(patch.pumpUntilIdle());
    }
    // The second top-level element is there, outside the index.
    named.set(R"({"r": {}, "s": "text"})");
    // Each log line is an outlet number and what left it. The sibling is found by name and text,
    // but its index is -1 because it cannot be addressed by number.
    EXPECT_EQ(xml.send("getNextSibling 0"), (Lines{"6: int -1", "5: int 0", "4: s", "1: text", "0: int 0"}));
}

// Keys that are no XML names live on through the object's own write-back, and
// every change is written back, heard and warned about exactly once.
TEST(XmlDictionary, EachChangeIsWrittenBackHeardAndWarnedAboutOnce) {
    NamedDictionary named("once");
    Patch patch;
    XmlObject xml(patch, "kovra.rapidXML @dict once");
    ASSERT_TRUE(patch.pumpUntilIdle());
    // Subscribed after the object has attached, so nothing from the attaching is counted. Being
    // declared last, it also unsubscribes before the patch and the dictionary go away.
    DictionaryListener listener(named.name());
    named.set(R"({"root": {"good": "1", "my key": "2", "2024": "3"}})");
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(listener.take().size(), 1u) << "the replacement only, rebuilt without a write-back";
    EXPECT_EQ(xml.send("appendAttribute 0 a \"1\""), Lines{"0: int 0"});
    // The edit writes the regular form, so the flat values "1", "2" and "3" come back as numbered
    // entries with numbers as text. The names "my key" and "2024" survive although XML would not
    // allow them; 2024 is quoted in .ordering because it stands there as a name.
    const std::string edited = "{root: {@a: 1, .ordering: [good \"my key\" \"2024\"], good: {0: {.text: 1}}, "
                               "\"my key\": {0: {.text: 2}}, 2024: {0: {.text: 3}}}}";
    EXPECT_EQ(named.text(), edited);
    ASSERT_TRUE(patch.pumpUntilIdle());
    // A single entry proves two things: the edit notified once, and the object's rebuild from its
    // own change did not write and notify again.
    EXPECT_EQ(listener.take(), Lines{edited});
    EXPECT_EQ(named.text(), edited);

    // An element called .text would collide with the key that holds an element's text, so it is
    // left out with a warning and only k is written.
    xml.load("<r><.text>v</.text><k/></r>");
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(listener.take(), Lines{"{r: {.ordering: k, k: {0: {}}}}"});
    EXPECT_EQ(patch.windowCount("1 elements left out of the dictionary"), 1u);
    // By now the document has been rebuilt from the dictionary and has lost the .text element.
    // This write therefore has nothing to leave out, and the count below stays at 1.
    EXPECT_EQ(xml.send("appendChild 0 m"), Lines{"0: int 0"});
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(listener.take().size(), 1u);
    EXPECT_EQ(patch.windowCount("elements left out of the dictionary"), 1u)
        << "the rebuilt document holds no such element any more";
}

TEST(XmlDictionary, NotificationsOfAnotherNameMessageOrSenderChangeNothing) {
    NamedDictionary named("mine", R"({"r": {"a": "1"}})");
    NamedDictionary other("other", R"({"o": {}})");
    Patch patch;
    XmlObject xml(patch, "kovra.rapidXML @dict mine");
    ASSERT_TRUE(patch.pumpUntilIdle());
    xml.load("<kept/>");
    ASSERT_TRUE(patch.pumpUntilIdle());
    named.set(R"({"r": {"a": "1"}})");
    ASSERT_EQ(xml.serialized(), "<r><a>1</a></r>");
    // Empties the dictionary behind the object's back. If one of the notifications below did cause
    // a rebuild, the document would come out empty instead of keeping its a element.
    dictionary_clear(named.d());
    struct Case {
        const char* what;
        t_symbol* name;
        t_symbol* message;
        void* sender;
    };
    t_object* stranger = patch.create("kovra.rapidXML");
    // Each case differs from a genuine notification in one respect, so each check in the object is
    // tried alone.
    const Case cases[] = {
        {"another name", other.name(), gensym("modified"), other.d()},
        {"another message", named.name(), gensym("free"), named.d()},
        {"a sender of another class", named.name(), gensym("modified"), stranger},
        {"no sender", named.name(), gensym("modified"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls the notify method directly, with the arguments in the order a subscriber receives
        // them: name, message, sender, data.
        object_method(xml.x, gensym("notify"), c.name, c.message, c.sender, nullptr);
        EXPECT_EQ(xml.serialized(), "<r><a>1</a></r>");
    }
}

TEST(XmlDictionary, EverySuccessfulChangeRewritesTheDictionaryAndAFailedOneLeavesIt) {
    struct Case {
        const char* message;
        const char* dictionary;
    };
    // The cases build on each other, so their order matters. Index 0 is r and 1 is a; after the
    // second case there are three elements, so index 5 does not exist. That removal, the removal
    // of a missing attribute and the broken load must leave the text of the case before. The last
    // bang has no gathered text to parse and leaves an empty document.
    const Case cases[] = {
        {"setAttribute 0 k v", "{r: {@k: v, .ordering: a, a: {0: {}}}}"},
        {"appendChild 0 b two", "{r: {@k: v, .ordering: [a b], a: {0: {}}, b: {0: {.text: two}}}}"},
        {"setText 1 x", "{r: {@k: v, .ordering: [a b], a: {0: {.text: x}}, b: {0: {.text: two}}}}"},
        {"removeElement 5", "{r: {@k: v, .ordering: [a b], a: {0: {.text: x}}, b: {0: {.text: two}}}}"},
        {"removeAttribute 0 none", "{r: {@k: v, .ordering: [a b], a: {0: {.text: x}}, b: {0: {.text: two}}}}"},
        {"removeChildNodes 0", "{r: {@k: v}}"},
        {"load <broken", "{r: {@k: v}}"},
        {"createDocument n", "{n: {}}"},
        {"clear", "{}"},
        {"load <s>1</s>", "{s: {.text: 1}}"},
        {"bang", "{}"},
    };
    NamedDictionary named("edited");
    Patch patch;
    XmlObject xml(patch, "kovra.rapidXML @dict edited");
    ASSERT_TRUE(patch.pumpUntilIdle());
    xml.load("<r><a/></r>");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        xml.send(c.message);
        EXPECT_EQ(named.text(), c.dictionary);
        // The document takes the dictionary's form here, so the next case edits a rebuilt
        // document.
        ASSERT_TRUE(patch.pumpUntilIdle());
    }
}

TEST(XmlDictionary, SettingHumaniseRewritesTheDictionaryAtOnceAndSettingDictDoesNot) {
    NamedDictionary first("first");
    NamedDictionary second("second", R"({"keep": 1})");
    Patch patch;
    XmlObject xml(patch, "kovra.rapidXML @dict first");
    ASSERT_TRUE(patch.pumpUntilIdle());
    xml.load("<r><b>x</b></r>");
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(first.text(), "{r: {.ordering: b, b: {0: {.text: x}}}}");
    // Changing the form needs no edit: the current document is written again at once, in both
    // directions.
    xml.send("humanise 1");
    EXPECT_EQ(first.text(), "{r: {b: x}}");
    xml.send("humanise 0");
    EXPECT_EQ(first.text(), "{r: {.ordering: b, b: {0: {.text: x}}}}");
    // Binding another dictionary leaves both alone until it attaches; then
    // the document, which has elements, goes into it.
    xml.send("dict second");
    EXPECT_EQ(second.text(), "{keep: 1}");
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(second.text(), "{r: {.ordering: b, b: {0: {.text: x}}}}");
    // The first dictionary is no longer bound.
    first.set(R"({"other": {}})");
    EXPECT_EQ(xml.serialized(), "<r><b>x</b></r>");
    // Index 1 is b. The edit must not reach the dictionary bound before.
    xml.send("setText 1 y");
    EXPECT_EQ(first.text(), "{other: {}}");
}

TEST(XmlDictionary, CreationKeepsWhatTheDictionaryOrTheFileHoldsInAnyOrderOfArguments) {
    struct Case {
        const char* box;
        const char* document;
        const char* dictionary;
    };
    // An empty document is filled from the dictionary; a document read at
    // creation is written into it.
    const Case cases[] = {
        {"kovra.rapidXML @dict made", "<r><a>1</a></r>", "{r: {a: 1}}"},
        {"kovra.rapidXML @dict made @humanise 1", "<r><a>1</a></r>", "{r: {a: 1}}"},
        {"kovra.rapidXML @humanise 1 @dict made", "<r><a>1</a></r>", "{r: {a: 1}}"},
        {"kovra.rapidXML @humanise 1 @dict made @textIdentifier _t", "<r><a>1</a></r>",
         "{r: {a: 1}}"},
        {"kovra.rapidXML in.xml @dict made @humanise 1", "<f><g/></f>", "{f: {g: \"\"}}"},
        {"kovra.rapidXML in.xml @humanise 1 @dict made", "<f><g/></f>", "{f: {g: \"\"}}"},
        {"kovra.rapidXML in.xml @dict made", "<f><g/></f>", "{f: {.ordering: g, g: {0: {}}}}"},
    };
    // The first case has no humanise, yet its dictionary keeps the flat {a: 1}: filling a document
    // from the dictionary does not write it back in the regular form.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        NamedDictionary named("made", R"({"r": {"a": 1}})");
        Patch patch;
        // The file has to exist before the object is created, and its folder comes from the patch.
        // The stream is a temporary, so it is closed and flushed at the end of this statement.
        std::ofstream(patch.folder() + "/in.xml") << "<f><g/></f>";
        XmlObject xml(patch, c.box);
        ASSERT_TRUE(patch.pumpUntilIdle());
        EXPECT_EQ(xml.serialized(), c.document);
        EXPECT_EQ(named.text(), c.dictionary);
    }
}

TEST(XmlDictionary, ADictionaryRegisteredLaterTakesTheDocumentOrFillsAnEmptyOne) {
    Patch patch;
    XmlObject loaded(patch, "kovra.rapidXML @dict later");
    XmlObject empty(patch, "kovra.rapidXML @dict later");
    ASSERT_TRUE(patch.pumpUntilIdle());
    loaded.load("<r k='v'/>");
    // Unlike in the other tests here, the dictionary is made after the objects bound to its name,
    // and so it is also destroyed before them.
    NamedDictionary named("later", R"({"old": {}})");
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(named.text(), "{r: {@k: v}}");
    EXPECT_EQ(loaded.serialized(), "<r k=\"v\"/>");
    // The second object was never sent a document; it can only have got this one through the
    // dictionary.
    EXPECT_EQ(empty.serialized(), "<r k=\"v\"/>");
}

TEST(XmlDictionary, TextGatheredBeforeARebuildIsStillThereForItsBang) {
    NamedDictionary named("staged");
    Patch patch;
    XmlObject xml(patch, "kovra.rapidXML @dict staged");
    ASSERT_TRUE(patch.pumpUntilIdle());
    xml.send("<r>");
    xml.send("<a/>");
    // Replaces the document while half of the text is gathered. The gathered text is kept apart
    // from the document, so the closing tag still completes it.
    named.set(R"({"other": {}})");
    ASSERT_EQ(xml.serialized(), "<other/>");
    xml.send("</r>");
    xml.send("bang");
    EXPECT_EQ(xml.serialized(), "<r><a/></r>");
    EXPECT_EQ(named.text(), "{r: {.ordering: a, a: {0: {}}}}");
}

TEST(XmlDictionary, AnObjectFreedRightAfterAChangeLeavesTheOthersTheirNotification) {
    NamedDictionary named("shared");
    Patch patch;
    // A plain object instead of an XmlObject, as the test frees it by hand halfway through.
    t_object* first = patch.create("kovra.rapidXML @dict shared");
    XmlObject second(patch, "kovra.rapidXML @dict shared");
    ASSERT_TRUE(patch.pumpUntilIdle());
    patch.send(first, gensym("load"), {symAtom("<r><gone/></r>")});
    // Freed before the queue has run since the load, so the second object has to learn of the
    // change without the object that made it.
    patch.free(first);
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(second.serialized(), "<r><gone/></r>");
}

TEST(XmlDictionary, ADictionaryDeeperThanTheNestingLimitIsCutThereWithAnError) {
    NamedDictionary named("deep");
    std::string json = "{\".text\": \"bottom\"}";
    // Wraps the text in 300 nested elements, 44 more than the limit allows.
    for (int i = 0; i < 300; ++i) {
        json = "{\"e\": " + json + "}";
    }
    Patch patch;
    XmlObject xml(patch, "kovra.rapidXML @dict deep");
    ASSERT_TRUE(patch.pumpUntilIdle());
    named.set(json.c_str());
    EXPECT_TRUE(patch.windowContains("elements nested deeper than 256 levels"));
    // The last line of getTree is the number of elements listed, so exactly 256 levels were kept.
    EXPECT_EQ(xml.send("getTree 0").back(), "0: int 256");
}

TEST(XmlDictionary, ChangesSentFromInsideAQuerysOutputFinish) {
    NamedDictionary named("inside");
    Patch patch;
    XmlObject xml(patch, "kovra.rapidXML @dict inside");
    ASSERT_TRUE(patch.pumpUntilIdle());
    xml.load("<r><a/><b/></r>");
    ASSERT_TRUE(patch.pumpUntilIdle());
    std::atomic<int> names{0};
    // Outlet 4 sends the element names, so this runs in the middle of the query's output. The
    // first name triggers both a rewrite of the dictionary and a rebuild of the document that is
    // being listed. A lock held across the output could hang here.
    kovra::host::tapOutlet(xml.x, 4, [&](t_symbol*, long, const t_atom*) {
        if (names++ == 0) {
            patch.send(xml.x, "humanise 1");
            object_notify(named.d(), gensym("modified"), nullptr);
        }
    });
    // The query still reports r, a and b, although the document was replaced while it ran.
    EXPECT_EQ(xml.send("getTree 0").back(), "0: int 3");
    EXPECT_EQ(named.text(), "{r: {.ordering: [a b], a: \"\", b: \"\"}}");
}

TEST(XmlDictionary, TwoObjectsOnOneDictionaryChangingOnTwoThreadsAgreeInTheEnd) {
    NamedDictionary named("together");
    Patch patch;
    XmlObject first(patch, "kovra.rapidXML @dict together");
    XmlObject second(patch, "kovra.rapidXML @dict together @humanise 1");
    ASSERT_TRUE(patch.pumpUntilIdle());
    first.load("<r/>");
    // With 100 rounds the last one has i = 99, and 99 % 10 is 9, so each thread ends with a load.
    // This is why the final document holds a single child and none of the appended ones.
    constexpr int rounds = 100;
    std::atomic<int> running{2};
    auto changes = [&](XmlObject& xml, const char* name) {
        for (int i = 0; i < rounds; ++i) {
            patch.send(xml.x, std::string("appendChild 0 ") + name);
            patch.send(xml.x, std::string("setAttribute 0 ") + name + " " + std::to_string(i));
            patch.send(xml.x, "getTree 0");
            if (i % 10 == 9) {
                patch.send(xml.x, std::string("load <r><") + name + "/></r>");
            }
        }
        --running;
    };
    std::thread one(changes, std::ref(first), "a");
    std::thread two(changes, std::ref(second), "b");
    // The main loop has to run while the threads send, so that rebuilds fall between their
    // changes. This is an EXPECT because leaving the test here would destroy threads not yet
    // joined, which ends the program.
    EXPECT_TRUE(patch.pumpUntil([&] { return running.load() == 0; }));
    one.join();
    two.join();
    ASSERT_TRUE(patch.pumpUntilIdle());
    // Whoever changed last, both now hold what the dictionary describes, and
    // both forms read back alike.
    first.log.take();
    // The logs still hold the answers to the threads' messages; they are dropped before the
    // documents are read.
    second.log.take();
    const std::string text = first.serialized();
    // Which thread loads last is not fixed, so both outcomes are right. What counts is that the
    // two objects agree.
    EXPECT_TRUE(text == "<r><a/></r>" || text == "<r><b/></r>") << text;
    EXPECT_EQ(second.serialized(), text);
}

}  // namespace
}  // namespace kovra::test
