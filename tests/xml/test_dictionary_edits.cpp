// Edits of a bound document write only what they touch into the dictionary;
// a reader of the dictionary after each edit, and a subscriber after each
// "modified", must still find exactly what a whole write of the document
// gives: the same keys, in the same order, with the same values. Random
// bursts of edits are sent to the object and made on a document of the test's
// own, whose whole write into a fresh dictionary is the expected text.
#include "dictionary_listener.h"
#include "xml_patch.h"

#include "xml_dictionary.h"
#include "xml_document.h"

#include <gtest/gtest.h>

#include <random>

namespace kovra::test {
namespace {

using Lines = std::vector<std::string>;
using kovra::rapidXML::DictionaryForm;
using kovra::rapidXML::Place;
using kovra::rapidXML::TextKind;
using kovra::rapidXML::XmlDocument;

DictionaryForm formOf(bool compact) {
    return {gensym(".ordering"), gensym(".text"), '@', compact, kovra::rapidXML::maxNesting};
}

// What a whole write of the document puts into a dictionary.
std::string wholeWrite(const XmlDocument& document, bool compact) {
    const DictionaryForm form = formOf(compact);
    t_dictionary* d = dictionary_new();
    kovra::rapidXML::writeDictionary(d, document.element(0), form);
    std::string text = dictionaryText(d);
    object_free(d);
    return text;
}

// The root of the document the dictionary describes, without indenting.
std::string rebuilt(const t_dictionary* d, bool compact) {
    XmlDocument document;
    kovra::rapidXML::dictionaryToNodes(d, document.document(), &document.document(), formOf(compact));
    document.rebuildIndex();
    return document.empty() ? "" : XmlDocument::print(document.element(0), false);
}

struct RandomEdits {
    std::mt19937 random;
    std::size_t changes = 0;

    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
    }
    long index(long size) { return std::uniform_int_distribution<long>(0, size - 1)(random); }

    // One edit, sent to the object and made on the model; its message.
    std::string apply(XmlObject& xml, XmlDocument& model) {
        static const char* const names[] = {"item", "item", "a", "b", "c-d"};
        static const char* const values[] = {"v", "1.50", "42", "two words", "", "x&y"};
        const long at = index(model.size());
        const std::string name = pick(names);
        const std::string value = pick(values);
        const std::string quoted = "\"" + value + "\"";
        const std::string i = std::to_string(at);
        switch (std::uniform_int_distribution<int>(0, 15)(random)) {
        case 0:
        case 1:
        case 2:
        case 3:
            model.addChild(at, name, value, Place::Append);
            return send(xml, "appendChild " + i + " " + name + " " + quoted);
        case 4:
            model.addChild(at, name, "", Place::Append);
            return send(xml, "appendChild " + i + " " + name);
        case 5:
            model.setAttribute(at, name, value);
            return send(xml, "setAttribute " + i + " " + name + " " + quoted);
        case 6:
            model.addAttribute(at, name, value, true);
            return send(xml, "appendAttribute " + i + " " + name + " " + quoted);
        case 7:
            model.addAttribute(at, name, value, false);
            return send(xml, "prependAttribute " + i + " " + name + " " + quoted);
        case 8:
            model.removeAttribute(at, name);
            return send(xml, "removeAttribute " + i + " " + name);
        case 9:
            model.removeAttributes(at);
            return send(xml, "removeAttributes " + i);
        case 10:
            model.setText(at, value, TextKind::Text);
            return send(xml, "setText " + i + " " + quoted);
        case 11:
            model.addText(at, value, TextKind::Text, true);
            return send(xml, "appendText " + i + " " + quoted);
        case 12:
            model.addText(at, value, TextKind::CData, false);
            return send(xml, "prependCDATA " + i + " " + quoted);
        case 13:
            model.removeText(at);
            return send(xml, "removeText " + i);
        case 14:
            model.addChild(at, name, value, Place::Prepend);
            return send(xml, "prependChild " + i + " " + name + " " + quoted);
        default:
            if (at > 0 && model.size() > 3) {
                model.removeElement(at);
                return send(xml, "removeElement " + i);
            }
            model.addChild(at, name, "", Place::Append);
            return send(xml, "appendChild " + i + " " + name);
        }
    }

    // Edits that change nothing (a missing attribute) answer -1 and write nothing.
    std::string send(XmlObject& xml, const std::string& message) {
        changes += xml.send(message) == Lines{"0: int 0"};
        return message;
    }
};

TEST(XmlDictionaryEdits, EveryReaderAndSubscriberFindsWhatAWholeWriteGives) {
    for (const bool compact : {false, true}) {
        for (const unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(compact ? "compact" : "regular") + ", seed " + std::to_string(seed));
            NamedDictionary named("edited");
            Patch patch;
            XmlObject xml(patch, std::string("kovra.rapidXML @dict edited") + (compact ? " @humanise 1" : ""));
            XmlObject other(patch, std::string("kovra.rapidXML @dict edited") + (compact ? " @humanise 1" : ""));
            ASSERT_TRUE(patch.pumpUntilIdle());
            DictionaryListener listener(named.name());
            xml.load("<r/>");
            ASSERT_TRUE(patch.pumpUntilIdle());
            listener.take();
            XmlDocument model;
            RandomEdits edits{std::mt19937(seed), 0};
            for (int burst = 0; burst < 40; ++burst) {
                ASSERT_FALSE(model.load(xml.serialized()));
                const int length = std::uniform_int_distribution<int>(1, 12)(edits.random);
                edits.changes = 0;
                std::string expected = named.text();
                for (int e = 0; e < length; ++e) {
                    const std::string message = edits.apply(xml, model);
                    expected = wholeWrite(model, compact);
                    ASSERT_EQ(named.text(), expected) << "after " << message << " in burst " << burst;
                }
                ASSERT_TRUE(patch.pumpUntilIdle());
                EXPECT_EQ(listener.take(), Lines(edits.changes, expected));
                // Both bound objects took the dictionary's form, once for the burst.
                EXPECT_EQ(xml.serialized(), rebuilt(named.d(), compact));
                EXPECT_EQ(other.serialized(), xml.serialized());
            }
        }
    }
}

}  // namespace
}  // namespace kovra::test

namespace kovra::test {
namespace {

// The notifications of a burst rebuild the document once; a change that
// another writer makes and tells between them is still what the document
// takes.
TEST(XmlDictionaryEdits, AChangeToldBetweenTheNotificationsOfABurstIsKept) {
    NamedDictionary named("told");
    Patch patch;
    XmlObject xml(patch, "kovra.rapidXML @dict told");
    ASSERT_TRUE(patch.pumpUntilIdle());
    xml.load("<r/>");
    xml.send("appendChild 0 a");
    xml.send("appendChild 0 b");
    named.set(R"({"r": {"c": {"0": {}}}})");
    EXPECT_EQ(xml.serialized(), "<r><c/></r>");
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(xml.serialized(), "<r><c/></r>");
    EXPECT_EQ(xml.send("appendChild 0 d"), Lines{"0: int 0"});
    EXPECT_EQ(named.text(), "{r: {.ordering: [c d], c: {0: {}}, d: {0: {}}}}");
}

}  // namespace
}  // namespace kovra::test
