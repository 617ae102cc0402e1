// Outside input at the limits: nesting just under and over the limit in a
// large file read from another thread, nesting below names that hold quotes,
// and values longer than an outlet takes.
#include "dictionary_text.h"
#include "xml_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kovra::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A chain of `depth` elements whose innermost one holds `padding` bytes of
// text, about 200 KB in all.
std::string deepDocument(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "<e>";
    }
    // Each level adds 7 bytes of tags, so a depth of 256 gives 200000 + 1792 bytes.
    text += std::string(200000, 'x');
    for (int i = 0; i < depth; ++i) {
        text += "</e>";
    }
    return text;
}

// Compares the whole line, so a message with anything before or after `line` does not count as
// found.
bool windowHas(const Patch& patch, const std::string& line) {
    for (const auto& l : patch.window()) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

TEST(XmlRobustness, AFileNestedToTheLimitLoadsFromAnotherThread) {
    Patch patch;
    XmlObject xml(patch);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the thread asks for it.
    std::ofstream(fs::path(patch.folder()) / "deep.xml") << deepDocument(256);
    std::thread([&] { patch.send(xml.x, "read deep.xml"); }).join();
    // Joining the thread waits for the send, not for the loaded document, so the element is polled
    // for. While it is missing, the answer is the error code alone, one line; more than one line
    // means that the load has arrived.
    ASSERT_TRUE(patch.pumpUntil([&] { return xml.send("getElement 255").size() > 1; }));
    // Index and depth both count from 0 at the root, so the innermost of 256 elements is 255 in
    // each.
    EXPECT_EQ(xml.send("getTree 255"), (Lines{"6: int 255", "5: int 255", "4: e",
                                              "1: " + std::string(200000, 'x'), "0: int 1"}));
    // A child of element 255 would be on level 257. The limit holds for edits as well as for
    // files, with the same message.
    EXPECT_EQ(xml.send("appendChild 255 deeper"), Lines{"0: int -1"});
    EXPECT_TRUE(windowHas(patch, "kovra.rapidXML: error: elements nested deeper than 256 levels"));
}

TEST(XmlRobustness, AFileNestedBeyondTheLimitIsRefusedBeforeParsing) {
    Patch patch;
    XmlObject xml(patch);
    xml.load("<old/>");
    std::ofstream(fs::path(patch.folder()) / "deeper.xml") << deepDocument(257);
    // 30000 opening tags and no closing one. Parsing this would fail for its missing end; the
    // message expected below is the one about nesting, so the depth has to be judged first.
    std::string unclosed;
    for (int i = 0; i < 30000; ++i) {
        unclosed += "<e>";
    }
    std::ofstream(fs::path(patch.folder()) / "deepest.xml") << unclosed;
    std::thread([&] { patch.send(xml.x, "read deeper.xml"); }).join();
    const std::string refused = "kovra.rapidXML: error: elements nested deeper than 256 levels";
    ASSERT_TRUE(patch.pumpUntil([&] { return windowHas(patch, refused); }));
    EXPECT_EQ(xml.serialized(), "<old/>");
    // The first refusal posted the same line. If it stayed in the window, the last check would
    // pass without the second file being refused.
    kovra::host::clearLog();
    xml.send("read deepest.xml");
    EXPECT_TRUE(windowHas(patch, refused));
}

TEST(XmlRobustness, ValuesLongerThanAnOutletTakesFollowTheLongOutputRule) {
    Patch patch;
    XmlObject xml(patch);
    std::string numbers;
    for (int i = 0; i < 40000; ++i) {
        numbers += std::to_string(i) + ' ';
    }
    // Both values hold the same 40000 numbers. The text starts with a number and comes out as a
    // list, which may be split over several messages. The attribute starts with the word `w`,
    // which becomes the selector, and such a message is posted as too long instead of being split.
    xml.load("<r a='w " + numbers + "'>" + numbers + "</r>");
    std::vector<Message> texts;
    kovra::host::tapOutlet(xml.x, 1, [&](t_symbol* s, long argc, const t_atom* argv) {
        texts.push_back({s->s_name, std::vector<t_atom>(argv, argv + argc), {}});
    });
    const Lines lines = xml.send("getElement 0");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].selector, "list");
    EXPECT_EQ(texts[1].selector, "list");
    ASSERT_EQ(texts[0].atoms.size(), 32767u);
    // The remainder is 7233 atoms: the second list is shorter, not padded.
    ASSERT_EQ(texts[1].atoms.size(), 40000u - 32767u);
    for (int i = 0; i < 40000; ++i) {
        // Number 32767 is atom 0 of the second list, so a number lost or repeated at the seam
        // would show here.
        const t_atom& a = i < 32767 ? texts[0].atoms[i] : texts[1].atoms[i - 32767];
        ASSERT_EQ(atom_getlong(&a), i);
    }
    // The attribute that could not be sent does not turn the result into a failure: the error code
    // is still 0.
    EXPECT_EQ(lines.back(), "0: int 0");
    EXPECT_TRUE(windowHas(
        patch, "kovra.rapidXML: error: Message 'w' of 40000 atoms is too long for an outlet (32767 at most)."));
}

// The parser reads both quotes into element and attribute names, so each of
// these opening tags opens an element like any other: the elements inside it
// count towards the limit whether the chain is closed or not, however the
// text comes in, with and without a bound dictionary.
TEST(XmlRobustness, QuotesInNamesHideNoNestingFromTheLimit) {
    struct Opener {
        const char* open;
        const char* close;
    };
    // The third opener has its quote in an attribute name, so its closing tag is a plain one.
    const Opener openers[] = {
        {"<a\">", "</a\">"}, {"<a'>", "</a'>"}, {"<a b\"='x'>", "</a>"}};
    // The opener with `inner` elements b inside one another, closed or not.
    const auto chain = [](const Opener& o, int inner, bool closed) {
        std::string text = o.open;
        for (int i = 0; i < inner; ++i) {
            text += "<b>";
        }
        if (closed) {
            for (int i = 0; i < inner; ++i) {
                text += "</b>";
            }
            text += o.close;
        }
        return text;
    };
    struct Case {
        int inner;
        bool closed;
        bool loads;
    };
    // The opener is a level itself: 255 inner elements make 256 levels and load, 256 make 257 and
    // are refused.
    const Case cases[] = {{100000, false, false}, {1000, true, false}, {256, true, false}, {255, true, true}};
    const std::string refused = "kovra.rapidXML: error: elements nested deeper than 256 levels";
    for (const char* box : {"kovra.rapidXML", "kovra.rapidXML @dict quoted"}) {
        // Declared before the patch, so it is destroyed after the patch and the object that may be
        // bound to it.
        NamedDictionary named("quoted");
        Patch patch;
        XmlObject xml(patch, box);
        // What the way of giving the text sends.
        const auto deliver = [&](const std::string& way, const std::string& text) {
            if (way == "read") {
                std::ofstream(fs::path(patch.folder()) / "quoted.xml") << text;
                return xml.send("read quoted.xml");
            }
            if (way == "bang") {
                // Sent as a selector the object does not know, the text is gathered; the answer
                // that counts is that of the `bang` after it.
                xml.send(gensym(text.c_str()), {});
                return xml.send("bang");
            }
            // `parse` and `load` are message names themselves and take the text as one symbol, so
            // blanks and quotes in it are not split by the patch.
            return xml.send(gensym(way.c_str()), {symAtom(text.c_str())});
        };
        for (const Opener& o : openers) {
            for (const Case& c : cases) {
                for (const std::string way : {"read", "parse", "load", "bang"}) {
                    SCOPED_TRACE(std::string(box) + ", " + o.open + ", " + std::to_string(c.inner) +
                                 (c.closed ? " closed, " : " open, ") + way);
                    xml.load("<old/>");
                    // Work still pending from the load has to finish before the dictionary's text
                    // is noted, or a late update would look like a change made by the refused
                    // text.
                    ASSERT_TRUE(patch.pumpUntilIdle());
                    const std::string before = named.text();
                    kovra::host::clearLog();
                    const Lines lines = deliver(way, chain(o, c.inner, c.closed));
                    ASSERT_TRUE(patch.pumpUntilIdle());
                    EXPECT_EQ(windowHas(patch, refused), !c.loads);
                    if (!c.loads) {
                        // `parse` reports the refusal as -1 from outlet 0, while the other ways
                        // send nothing and leave the posted line as the sign.
                        EXPECT_EQ(lines, way == "parse" ? Lines{"0: int -1"} : Lines{});
                        EXPECT_EQ(named.text(), before);
                        if (way != "parse") {
                            EXPECT_EQ(xml.serialized(), "<old/>");
                        }
                    } else if (way == "parse") {
                        ASSERT_FALSE(lines.empty());
                        EXPECT_EQ(lines.back(), "0: int 0");
                        // Depth 255 has to turn up exactly once, for the innermost b.
                        EXPECT_EQ(std::count(lines.begin(), lines.end(), "5: int 255"), 1);
                    } else {
                        // The opener is element 0, so element 255 is the last b of the chain, and
                        // it is empty.
                        EXPECT_EQ(xml.send("getElement 255"),
                                  (Lines{"6: int 255", "5: int 255", "4: b", "1: \"\"", "0: int 0"}));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace kovra::test
