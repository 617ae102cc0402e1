// Every document kovra.rapidXML writes reads back the same. Names that are
// not XML names are refused by the edits, and a document that holds one
// (from a dictionary) is not written; element names that would come back from the dictionary as an
// attribute, the text or the ordering are left out of it with a warning;
// identifiers that would give one key two meanings are refused; a CDATA text
// holding "]]>" is written as consecutive sections. Each written file is read
// back by the object and by Python's own parser (xml_walk.py).
#include "dictionary_text.h"
#include "python_walk.h"
#include "xml_patch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace kovra::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string contentOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

Lines result(t_atom_long r) {
    return {"0: int " + std::to_string(r)};
}

long windowCount(const Patch& patch, const std::string& text) {
    return static_cast<long>(patch.windowCount(text));
}

// Written files and the element output each must read back as. A fresh
// object reads each file at once; Python's parser reads them all at the end
// of the test, in one run (the interpreter is slow to start).
class ReadBack {
public:
    ReadBack() : folder_(fs::temp_directory_path() / ("xml-read-back-" + std::to_string(getpid()))) {
        fs::create_directories(folder_);
    }
    ~ReadBack() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;

    // Writes the document to a file of its own: the object that reads it,
    // and later Python's parser, must find the element output that `xml`
    // (symbolOutput on) gives now, and the object writes it back byte for
    // byte.
    void expectTheSame(Patch& patch, XmlObject& xml, const std::string& what) {
        const std::string file = (folder_ / (std::to_string(files_.size()) + ".xml")).string();
        xml.send("write " + file);
        const Lines tree = xml.send("getTree 0");
        XmlObject again(patch, "kovra.rapidXML @symbolOutput 1");
        again.send("read " + file);
        EXPECT_EQ(again.send("getTree 0"), tree);
        again.send("write " + file + ".again");
        EXPECT_EQ(contentOf(file + ".again"), contentOf(file)) << "written again";
        patch.free(again.x);
        files_.push_back(file);
        trees_.push_back(escaped(tree));
        what_.push_back(what);
    }

    void expectPythonReadsTheSame() const {
        const std::vector<WalkLines> walks = pythonWalks(files_);
        ASSERT_EQ(walks.size(), files_.size());
        for (std::size_t i = 0; i < files_.size(); ++i) {
            EXPECT_EQ(walks[i], trees_[i]) << what_[i];
        }
    }

    // Every text as Python's parser reads it, white space included: the
    // same as the object's, where an element has text of its own; where it
    // has none, Python's may hold the line breaks and tabs of indenting.
    void expectPythonReadsTheSameExactly() const {
        const std::vector<WalkLines> walks = pythonWalks(files_, true);
        ASSERT_EQ(walks.size(), files_.size());
        for (std::size_t i = 0; i < files_.size(); ++i) {
            WalkLines python = walks[i];
            const WalkLines& ours = trees_[i];
            for (std::size_t k = 0; k < python.size() && k < ours.size(); ++k) {
                if (ours[k] == "1: \"\"" && python[k].starts_with("1: ") && indenting(python[k].substr(3))) {
                    python[k] = ours[k];
                }
            }
            EXPECT_EQ(python, ours) << what_[i];
        }
    }

private:
    // Escaped line breaks and tabs only.
    static bool indenting(std::string_view text) {
        while (text.starts_with("\\n") || text.starts_with("\\t")) {
            text.remove_prefix(2);
        }
        return text.empty();
    }

    fs::path folder_;
    std::vector<std::string> files_;
    std::vector<Lines> trees_;
    std::vector<std::string> what_;
};

TEST(XmlReadBack, NamesAreXmlNamesThroughEditsTheDictionaryAndFiles) {
    ReadBack readBack;
    struct Case {
        const char* name;
        bool xmlName;
    };
    // The accepted names are names for Python's parser too.
    const Case cases[] = {
        {"item", true},    {"ns:item", true}, {"_a-1.b", true},   {"\xC3\xA9t\xC3\xA9", true},
        {"\xE5\x90\x8D\xE5\x89\x8D", true},  {"\xCE\xA9mega\xC2\xB7" "2", true},
        {"a b", false},    {"", false},       {"k=", false},      {"c<d", false},
        {"!--", false},    {"1a", false},     {"-a", false},      {"x@y", false},
        {"a>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("name '") + c.name + "'");
        NamedDictionary named("names");
        Patch patch;
        XmlObject xml(patch, "kovra.rapidXML @dict names @symbolOutput 1");
        ASSERT_TRUE(patch.pumpUntilIdle());
        xml.load("<r/>");
        const t_atom_long answer = c.xmlName ? 0 : -1;
        EXPECT_EQ(xml.send(gensym("createDocument"), {symAtom(c.name)}), result(answer));
        EXPECT_EQ(xml.send(gensym("appendChild"), {longAtom(0), symAtom(c.name), symAtom("t")}),
                  result(answer));
        EXPECT_EQ(xml.send(gensym("setAttribute"), {longAtom(0), symAtom(c.name), symAtom("v")}),
                  result(answer));
        EXPECT_EQ(windowCount(patch, std::string("'") + c.name + "' is not an XML name"),
                  c.xmlName ? 0 : 3);
        const std::string n = c.name;
        const std::string edited = c.xmlName ? "<" + n + " " + n + "=\"v\"><" + n + ">t</" + n + "></" + n + ">"
                                             : "<r/>";
        EXPECT_EQ(xml.serialized(), edited);
        if (c.xmlName) {
            t_object* root = nullptr;
            ASSERT_EQ(dictionary_getdictionary(named.d(), gensym(c.name), &root), MAX_ERR_NONE);
            auto* r = reinterpret_cast<t_dictionary*>(root);
            EXPECT_TRUE(dictionary_hasentry(r, gensym(("@" + n).c_str())));
            EXPECT_TRUE(dictionary_hasentry(r, gensym(c.name)));
        }
        ASSERT_TRUE(patch.pumpUntilIdle());
        EXPECT_EQ(xml.serialized(), edited) << "rebuilt from the dictionary";
        readBack.expectTheSame(patch, xml, std::string("edited ") + c.name);

        // The same names as keys of the dictionary: kept, whatever they are,
        // but a document holding one is neither serialised nor written.
        const std::string json = "{\"r\": {\"" + n + "\": \"t\", \"@" + n + "\": \"v\"}}";
        named.set(json.c_str());
        EXPECT_EQ(xml.send("appendAttribute 0 added \"1\""), result(0));
        t_object* root = nullptr;
        ASSERT_EQ(dictionary_getdictionary(named.d(), gensym("r"), &root), MAX_ERR_NONE);
        EXPECT_TRUE(dictionary_hasentry(reinterpret_cast<t_dictionary*>(root), gensym(c.name)));
        EXPECT_TRUE(dictionary_hasentry(reinterpret_cast<t_dictionary*>(root), gensym(("@" + n).c_str())));
        ASSERT_TRUE(patch.pumpUntilIdle());
        if (c.xmlName) {
            EXPECT_EQ(xml.serialized(), "<r " + n + "=\"v\" added=\"1\"><" + n + ">t</" + n + "></r>");
            readBack.expectTheSame(patch, xml, std::string("rebuilt ") + c.name);
        } else {
            const std::string refusal = "'" + n + "' is not an XML name";
            EXPECT_EQ(xml.send("serialize"), result(-1));
            EXPECT_EQ(windowCount(patch, "kovra.rapidXML: error: Not serialized: " + refusal), 1);
            xml.send("write refused.xml");
            EXPECT_EQ(windowCount(patch, "kovra.rapidXML: error: File 'refused.xml' not written: " + refusal), 1);
            EXPECT_FALSE(fs::exists(fs::path(patch.folder()) / "refused.xml"));
        }
        EXPECT_EQ(windowCount(patch, "left out"), 0);
    }
    readBack.expectPythonReadsTheSame();
}

TEST(XmlReadBack, ElementNamesThatWouldReadBackAsKeysAreLeftOutWithAWarning) {
    ReadBack readBack;
    struct Case {
        const char* box;
        const char* xml;
        const char* dictionary;
        long leftOut;
        const char* rebuilt;
    };
    const Case cases[] = {
        {"", "<r><@x>t</@x><@>u</@><.text>v</.text><k>w</k></r>",
         "{r: {.ordering: k, k: {0: {.text: w}}}}", 3, "<r><k>w</k></r>"},
        {" @humanise 1", "<r><@x>t</@x><@>u</@><.text>v</.text><k>w</k></r>", "{r: {k: w}}", 3,
         "<r><k>w</k></r>"},
        // Also where the key is not taken: the element has no text of its own.
        {"", "<r><.text>v</.text></r>", "{r: {}}", 1, "<r/>"},
        {" @humanise 1", "<r x='1'><.ordering/><a/></r>", "{r: {@x: 1, a: \"\"}}", 1,
         "<r x=\"1\"><a/></r>"},
        {" @attributeIdentifier _ @textIdentifier text @orderingIdentifier order",
         "<r a='1'><text>t</text><order/><_p/><q>1</q><q/></r>",
         "{r: {_a: 1, order: [q q], q: {0: {text: 1}, 1: {}}}}", 3, "<r a=\"1\"><q>1</q><q/></r>"},
        {"", "<r><a/></r>", "{r: {.ordering: a, a: {0: {}}}}", 0, "<r><a/></r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xml) + c.box);
        NamedDictionary named("keys");
        Patch patch;
        XmlObject xml(patch, std::string("kovra.rapidXML @dict keys @symbolOutput 1") + c.box);
        ASSERT_TRUE(patch.pumpUntilIdle());
        xml.load(c.xml);
        EXPECT_EQ(named.text(), c.dictionary);
        EXPECT_EQ(windowCount(patch, "elements left out of the dictionary"), c.leftOut > 0 ? 1 : 0);
        EXPECT_EQ(windowCount(patch, std::to_string(c.leftOut) +
                                         " elements left out of the dictionary: their names would "
                                         "read back as an attribute, the text or the ordering"),
                  c.leftOut > 0 ? 1 : 0);
        ASSERT_TRUE(patch.pumpUntilIdle());
        EXPECT_EQ(xml.serialized(), c.rebuilt);
        EXPECT_EQ(named.text(), c.dictionary) << "the rebuilt document writes the same dictionary";
        readBack.expectTheSame(patch, xml, c.xml);
    }
    readBack.expectPythonReadsTheSame();
}

// A dictionary is shared: the object's own write-back never erases a key of
// it. Keys that name no XML element or attribute stay in the document and in
// the dictionary, and only a file or a serialisation, which would not read
// back, is refused, naming them.
TEST(XmlReadBack, DictionaryKeysThatAreNoXmlNamesAreKeptAndOnlyFilesRefuseThem) {
    ReadBack readBack;
    struct Case {
        const char* json;
        std::vector<const char*> kept;  // keys of r after an edit
        const char* refusal;            // "" when the document reads back
    };
    const Case cases[] = {
        {R"({"root": {"good": "1", "my key": "2", "2024": "3"}})", {"good", "my key", "2024"},
         "'my key', '2024' are not XML names"},
        {R"({"root": {"@": 1, "@k": 2}})", {"@", "@k"}, "'' is not an XML name"},
        {R"({"root": {"a b": "1", "@x y": 2, "c<d": "3", "ok": "5", "@k": 6, "e": "7", "@2": "z", "g h": "9", "1": "0"}})",
         {"a b", "@x y", "c<d", "ok", "@k", "@2", "g h", "1"},
         "'x y', '2', 'a b', 'c<d', 'g h' and 1 more are not XML names"},
        {R"({"root": {"e": {"1": "a"}}})", {"e"}, "'1' is not an XML name"},
        {R"({"root": {"\u00e9": {"@ns:k": "v"}}})", {"\xC3\xA9"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        NamedDictionary named("made");
        Patch patch;
        XmlObject xml(patch, "kovra.rapidXML @dict made @symbolOutput 1");
        ASSERT_TRUE(patch.pumpUntilIdle());
        named.set(c.json);
        EXPECT_EQ(xml.send("appendAttribute 0 added \"1\""), result(0));
        t_object* root = nullptr;
        ASSERT_EQ(dictionary_getdictionary(named.d(), gensym("root"), &root), MAX_ERR_NONE);
        for (const char* key : c.kept) {
            EXPECT_TRUE(dictionary_hasentry(reinterpret_cast<t_dictionary*>(root), gensym(key))) << key;
        }
        ASSERT_TRUE(patch.pumpUntilIdle());
        EXPECT_EQ(windowCount(patch, "left out"), 0);
        if (*c.refusal) {
            EXPECT_EQ(xml.send("serialize"), result(-1));
            xml.send("write refused.xml");
            EXPECT_FALSE(fs::exists(fs::path(patch.folder()) / "refused.xml"));
            EXPECT_EQ(windowCount(patch, std::string("kovra.rapidXML: error: Not serialized: ") + c.refusal), 1);
            EXPECT_EQ(windowCount(patch, std::string("kovra.rapidXML: error: File 'refused.xml' not written: ") +
                                             c.refusal), 1);
        } else {
            readBack.expectTheSame(patch, xml, c.json);
        }
    }
    readBack.expectPythonReadsTheSame();
}

struct IdentifierCase {
    const char* setting;
    const char* ordering;  // the identifiers afterwards
    const char* text;
    const char* attribute;
    const char* error;  // "" for none
};

void expectIdentifiers(XmlObject& xml, const IdentifierCase& c) {
    EXPECT_EQ(object_attr_getsym(xml.x, gensym("orderingIdentifier")), gensym(c.ordering));
    EXPECT_EQ(object_attr_getsym(xml.x, gensym("textIdentifier")), gensym(c.text));
    EXPECT_EQ(object_attr_getsym(xml.x, gensym("attributeIdentifier")), gensym(c.attribute));
    EXPECT_EQ(windowCount(xml.patch, ": error: "), *c.error ? 1 : 0);
    if (*c.error) {
        EXPECT_TRUE(xml.patch.windowContains(c.error));
    }
}

TEST(XmlReadBack, IdentifierSettingsThatGiveOneKeyTwoMeaningsAreRefused) {
    const IdentifierCase messages[] = {
        {"textIdentifier .ordering", ".ordering", ".text", "@",
         "textIdentifier '.ordering' refused: textIdentifier and orderingIdentifier are both '.ordering'"},
        {"orderingIdentifier .text", ".ordering", ".text", "@",
         "orderingIdentifier '.text' refused: textIdentifier and orderingIdentifier are both '.text'"},
        {"attributeIdentifier .", ".ordering", ".text", "@",
         "attributeIdentifier '.' refused: textIdentifier '.text' begins with attributeIdentifier '.'"},
        {"textIdentifier @t", ".ordering", ".text", "@",
         "textIdentifier '@t' refused: textIdentifier '@t' begins with attributeIdentifier '@'"},
        {"orderingIdentifier @o", ".ordering", ".text", "@",
         "orderingIdentifier '@o' refused: orderingIdentifier '@o' begins with attributeIdentifier '@'"},
        {"textIdentifier _t", ".ordering", "_t", "@", ""},
        {"orderingIdentifier text", "text", ".text", "@", ""},
        {"attributeIdentifier #", ".ordering", ".text", "#", ""},
    };
    for (const IdentifierCase& c : messages) {
        SCOPED_TRACE(c.setting);
        Patch patch;
        XmlObject xml(patch);
        xml.send(c.setting);
        expectIdentifiers(xml, c);
    }
    // Creation arguments come in any order; the three are checked once all
    // are in, and of an ambiguous combination the fewest settings are
    // refused, those given last where that leaves a choice; the others stay.
    const IdentifierCase boxes[] = {
        {"@orderingIdentifier .text @textIdentifier .ordering", ".text", ".ordering", "@", ""},
        {"@attributeIdentifier . @textIdentifier _t @orderingIdentifier _o", "_o", "_t", ".", ""},
        {"@textIdentifier .ordering", ".ordering", ".text", "@",
         "textIdentifier '.ordering' refused: textIdentifier and orderingIdentifier are both "
         "'.ordering'"},
        {"@attributeIdentifier . @textIdentifier _t", ".ordering", "_t", "@",
         "attributeIdentifier '.' refused: orderingIdentifier '.ordering' begins with "
         "attributeIdentifier '.'"},
        {"@textIdentifier _x @orderingIdentifier _x", ".ordering", "_x", "@",
         "orderingIdentifier '_x' refused: textIdentifier and orderingIdentifier are both '_x'"},
        {"@orderingIdentifier _x @textIdentifier _x", "_x", ".text", "@",
         "textIdentifier '_x' refused: textIdentifier and orderingIdentifier are both '_x'"},
        {"@orderingIdentifier #o @textIdentifier #t @attributeIdentifier #", "#o", "#t", "@",
         "attributeIdentifier '#' refused: textIdentifier '#t' begins with attributeIdentifier '#'"},
        {"@attributeIdentifier # @orderingIdentifier #o @textIdentifier _t", ".ordering", "_t", "#",
         "orderingIdentifier '#o' refused: orderingIdentifier '#o' begins with attributeIdentifier '#'"},
    };
    for (const IdentifierCase& c : boxes) {
        SCOPED_TRACE(c.setting);
        Patch patch;
        XmlObject xml(patch, std::string("kovra.rapidXML ") + c.setting);
        expectIdentifiers(xml, c);
    }
}

TEST(XmlReadBack, ARefusedIdentifierKeepsTheTextApartFromTheOrdering) {
    NamedDictionary named("apart");
    Patch patch;
    XmlObject xml(patch, "kovra.rapidXML @dict apart @symbolOutput 1");
    ASSERT_TRUE(patch.pumpUntilIdle());
    xml.send("textIdentifier .ordering");
    xml.load("<r>hello<c/><d/></r>");
    EXPECT_EQ(named.text(), "{r: {.text: hello, .ordering: [c d], c: {0: {}}, d: {0: {}}}}");
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(xml.serialized(), "<r>hello<c/><d/></r>");
}

TEST(XmlReadBack, ACdataTextHoldingItsEndIsWrittenAsConsecutiveSections) {
    ReadBack readBack;
    struct Case {
        const char* document;
        const char* message;
        const char* text;
        const char* serialized;
    };
    const Case cases[] = {
        {"<r/>", "setCDATA", "a]]>b", "<r><![CDATA[a]]]]><![CDATA[>b]]></r>"},
        {"<r/>", "appendCDATA", "]]>", "<r><![CDATA[]]]]><![CDATA[>]]></r>"},
        {"<r><a/></r>", "prependCDATA", "x]]>]]>y",
         "<r><![CDATA[x]]]]><![CDATA[>]]]]><![CDATA[>y]]><a/></r>"},
        {"<r><a/></r>", "appendCDATA", "]]]>>", "<r><a/><![CDATA[]]]]]><![CDATA[>>]]></r>"},
        {"<r/>", "setCDATA", "a]]b>", "<r><![CDATA[a]]b>]]></r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " " + c.text);
        Patch patch;
        XmlObject xml(patch, "kovra.rapidXML @symbolOutput 1");
        xml.load(c.document);
        EXPECT_EQ(xml.send(gensym(c.message), {longAtom(0), symAtom(c.text)}), result(0));
        EXPECT_EQ(xml.serialized(), c.serialized);
        EXPECT_EQ(xml.send("getText 0"), (Lines{"1: " + std::string(c.text), "0: int 0"}));
        readBack.expectTheSame(patch, xml, c.text);
        XmlObject again(patch, "kovra.rapidXML @symbolOutput 1");
        again.load(c.serialized);
        EXPECT_EQ(again.serialized(), c.serialized) << "the serialised text reads back the same";
    }
    readBack.expectPythonReadsTheSame();
}

// Texts and values are written so that they read back as they are: an
// element that holds text keeps its content on one line, without the white
// space of indenting; the characters a reader would change are references.
TEST(XmlReadBack, TextsAndValuesAreWrittenSoThatTheyReadBackAsTheyAre) {
    ReadBack readBack;
    struct Case {
        const char* document;
        const char* message;  // sent with the element 0 and one symbol, or none
        const char* symbol;
        const char* file;
    };
    const Case cases[] = {
        {"<r>pre<x>in</x>post</r>", nullptr, nullptr, "<r>pre<x>in</x>post</r>\n\n"},
        {"<r><a>t<b><c/><d>u</d></b></a><e><f/></e></r>", nullptr, nullptr,
         "<r>\n\t<a>t<b><c/><d>u</d></b></a>\n\t<e>\n\t\t<f/>\n\t</e>\n</r>\n\n"},
        {"<r a='x&#9;y&#10;z&#13;w'/>", nullptr, nullptr, "<r a=\"x&#9;y&#10;z&#13;w\"/>\n\n"},
        {"<r a='say \"hi\"&#10;'/>", nullptr, nullptr, "<r a='say \"hi\"&#10;'/>\n\n"},
        {"<r>a&#13;&#10;b&#13;c</r>", nullptr, nullptr, "<r>a&#13;\nb&#13;c</r>\n\n"},
        {"<r><![CDATA[x]]></r>", nullptr, nullptr, "<r><![CDATA[x]]></r>\n\n"},
        {"<r/>", "setCDATA", "a]]>b", "<r><![CDATA[a]]]]><![CDATA[>b]]></r>\n\n"},
        {"<r><a/></r>", "appendText", " ", "<r><a/>&#32;</r>\n\n"},
        {"<r/>", "setText", "\n\t", "<r>&#10;\t</r>\n\n"},
        {"<r/>", "setText", " x ", "<r> x </r>\n\n"},
        {"<r><a>1</a><b/></r>", nullptr, nullptr, "<r>\n\t<a>1</a>\n\t<b/>\n</r>\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document + std::string(c.message ? std::string(" ") + c.message : ""));
        Patch patch;
        XmlObject xml(patch, "kovra.rapidXML @symbolOutput 1");
        xml.load(c.document);
        if (c.message) {
            EXPECT_EQ(xml.send(gensym(c.message), {longAtom(0), symAtom(c.symbol)}), result(0));
        }
        const std::string file = (fs::path(patch.folder()) / "t.xml").string();
        xml.send("write " + file);
        EXPECT_EQ(contentOf(file), c.file);
        readBack.expectTheSame(patch, xml, c.document);
    }
    readBack.expectPythonReadsTheSameExactly();
}

// Documents of random edits with mixed content, CDATA (with its end inside),
// blanks, tabs, line feeds and carriage returns in texts and values, written
// and read back by the object and by Python's parser, texts compared whole.
TEST(XmlReadBack, RandomDocumentsReadBackWithTheSameTextsAndValues) {
    const char* const pieces[] = {"a", "b c", " ", "\t", "\n", "\r", "\r\n", "]]>", "]]", ">",
                                  "<", "&", "&amp;", "'", "\"", "\xC3\xA9", "x"};
    const char* const names[] = {"a", "item", "x:y", "_n"};
    const char* const attributes[] = {"k", "id", "v"};
    ReadBack readBack;
    Patch patch;
    for (unsigned seed = 1; seed <= 150; ++seed) {
        std::mt19937 random(seed);
        auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        auto text = [&] {
            std::string t;
            for (std::size_t n = 1 + below(3); n > 0; --n) {
                t += pieces[below(std::size(pieces))];
            }
            return t;
        };
        XmlObject xml(patch, "kovra.rapidXML @symbolOutput 1");
        xml.load(below(2) ? "<r/>" : "<?xml version='1.0'?><r>lead<a>in</a></r>");
        const Lines tree = xml.send("getTree 0");
        long elements = std::stol(tree.back().substr(std::string("0: int ").size()));
        std::string steps;
        for (int step = 0; step < 14; ++step) {
            const long at = static_cast<long>(below(static_cast<std::size_t>(elements)));
            const char* const edits[] = {"appendChild", "prependChild", "insertBefore", "appendText",
                                         "prependText", "appendCDATA",  "prependCDATA", "setAttribute",
                                         "setText",     "setCDATA"};
            const std::string edit = edits[below(std::size(edits))];
            std::vector<t_atom> atoms{longAtom(at)};
            if (edit.ends_with("Child") || edit == "insertBefore") {
                atoms.push_back(symAtom(names[below(std::size(names))]));
                atoms.push_back(symAtom(below(3) ? text().c_str() : ""));
            } else if (edit == "setAttribute") {
                atoms.push_back(symAtom(attributes[below(std::size(attributes))]));
                atoms.push_back(symAtom(text().c_str()));
            } else {
                atoms.push_back(symAtom(text().c_str()));
            }
            steps += edit + " " + std::to_string(at) + "; ";
            const Lines answer = xml.send(gensym(edit.c_str()), atoms);
            if (answer == result(0) && (edit.ends_with("Child") || edit == "insertBefore")) {
                ++elements;
            }
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + steps);
        readBack.expectTheSame(patch, xml, "seed " + std::to_string(seed));
        patch.free(xml.x);
    }
    readBack.expectPythonReadsTheSameExactly();
}

}  // namespace
}  // namespace kovra::test
