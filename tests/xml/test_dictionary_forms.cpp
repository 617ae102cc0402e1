// The dictionary forms of XML elements and the documents dictionaries
// describe: documents are parsed here with the parser's own call, dictionaries
// built here from JSON (a second reader), and each case puts its input first.
#include "dictionary_text.h"
#include "xml_dictionary.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>
#include <rapidxml/rapidxml_print.hpp>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

using kovra::rapidXML::DictionaryForm;
using kovra::rapidXML::DictionaryReport;
using kovra::test::appendJson;
using kovra::test::dictionaryText;

namespace {

using Node = rapidxml::xml_node<char>;
using Document = rapidxml::xml_document<char>;
constexpr std::size_t kNesting = 256;

// The fields are filled by position, so the order here must follow that of DictionaryForm. An
// attribute character other than '@' changes which keys read as attributes, and maxNesting starts
// at kNesting until a test overwrites it.
DictionaryForm form(bool compact, char attribute = '@') {
    return DictionaryForm{gensym(".ordering"), gensym(".text"), attribute, compact, kNesting};
}

// A parsed document with the text it points into.
struct Parsed {
    // RapidXML parses in place: it writes into the buffer, and names and values point into it. So
    // the text is copied into a vector of its own and closed with the zero the parser stops at,
    // before parsing begins. Changing or growing the vector afterwards would leave the nodes
    // pointing at wrong or freed memory.
    explicit Parsed(const std::string& xml) : text(xml.begin(), xml.end()) {
        text.push_back('\0');
        document = std::make_unique<Document>();
        // The first flag keeps the XML declaration as a node, which root() then has to step over.
        // Without the second, RapidXML would accept a closing tag whose name differs from the
        // opening one.
        document->parse<rapidxml::parse_declaration_node | rapidxml::parse_validate_closing_tags>(
            text.data());
    }
    const Node* root() const {
        for (const Node* n = document->first_node(); n; n = n->next_sibling()) {
            if (n->type() == rapidxml::node_element) {
                return n;
            }
        }
        // A document without a top-level element gives null, which writeDictionary accepts and
        // turns into an empty dictionary.
        return nullptr;
    }
    // Declared before the document, so it is destroyed after it and outlives the nodes that point
    // into it.
    std::vector<char> text;
    std::unique_ptr<Document> document;
};

// A dictionary freed with the guard.
struct Dictionary {
    // The guard is the one owner of the dictionary and is not copyable, since two guards on one
    // pointer would free it twice. Calls that are handed d borrow it.
    Dictionary() : d(dictionary_new()) {}
    ~Dictionary() { object_free(d); }
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    t_dictionary* d;
};

// Parses and writes afresh on each call, so the key order in the result comes from this one write
// and not from earlier content. The text is taken while both guards are still alive.
std::string formOf(const std::string& xml, bool compact, DictionaryReport* report = nullptr) {
    Parsed parsed(xml);
    Dictionary bound;
    DictionaryReport r = kovra::rapidXML::writeDictionary(bound.d, parsed.root(), form(compact));
    if (report) {
        *report = r;
    }
    return dictionaryText(bound.d);
}

// The document a dictionary describes, printed without indenting.
std::string documentOf(const std::string& json, const DictionaryForm& f = form(false),
                       DictionaryReport* report = nullptr) {
    kovra::host::initialise();
    Dictionary d;
    appendJson(d.d, json);
    Document document;
    // The document is passed twice, as the second argument and by address as the third; the new
    // elements end up as its top-level nodes. Printing happens while d is still alive, so the
    // nodes may point at strings the dictionary holds.
    DictionaryReport r = kovra::rapidXML::dictionaryToNodes(d.d, document, &document, f);
    if (report) {
        *report = r;
    }
    std::string out;
    // Without this flag the printer adds tabs and line breaks, and the expected texts would have
    // to contain them.
    rapidxml::print(std::back_inserter(out), document, rapidxml::print_no_indenting);
    return out;
}

struct FormCase {
    const char* xml;
    const char* regular;
    const char* compact;
};

// Takes a half-open range and runs each input through both forms. The checks are EXPECT, so one
// failing case does not hide the next, and the trace names the XML that failed.
void checkForms(const FormCase* begin, const FormCase* end) {
    kovra::host::initialise();
    for (const FormCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->xml);
        EXPECT_EQ(formOf(c->xml, false), c->regular);
        EXPECT_EQ(formOf(c->xml, true), c->compact);
    }
}

}  // namespace

// In the regular form a child is wrapped in numbered entries even when it is alone, and keys stand
// in order of first appearance. The compact form wraps a name at its second occurrence, which
// moves the key to the end: for b c b, b is written, then c, then b again as a wrapper, giving c,
// b. For a b a b a, the second a moves behind b and the second b behind a, giving a, b. With a
// single child the compact form drops the ordering.
TEST(DictionaryForms, KeepTheKeyOrderOfEachForm) {
    const FormCase cases[] = {
        {"<r a='1'><b>x</b><c/><b>y</b></r>",
         "{r: {@a: 1, .ordering: [b c b], b: {0: {.text: x}, 1: {.text: y}}, c: {0: {}}}}",
         "{r: {@a: 1, .ordering: [b c b], c: \"\", b: {0: x, 1: y}}}"},
        {"<r><only/></r>", "{r: {.ordering: only, only: {0: {}}}}", "{r: {only: \"\"}}"},
        {"<r/>", "{r: {}}", "{r: {.text: \"\"}}"},
        {"<r>plain</r>", "{r: {.text: plain}}", "{r: {.text: plain}}"},
        {"<r a=''/>", "{r: {@a: \"\"}}", "{r: {@a: \"\"}}"},
        {"<r><a k='v'/><b><c/></b><d>t</d></r>",
         "{r: {.ordering: [a b d], a: {0: {@k: v}}, b: {0: {.ordering: c, c: {0: {}}}}, "
         "d: {0: {.text: t}}}}",
         "{r: {.ordering: [a b d], a: {@k: v}, b: {c: \"\"}, d: t}}"},
        {"<r><a/><b/><a/><b/><a/></r>",
         "{r: {.ordering: [a b a b a], a: {0: {}, 1: {}, 2: {}}, b: {0: {}, 1: {}}}}",
         "{r: {.ordering: [a b a b a], a: {0: \"\", 1: \"\", 2: \"\"}, b: {0: \"\", 1: \"\"}}}"},
    };
    checkForms(std::begin(cases), std::end(cases));
}

// An attribute value is split at blanks into atoms, with quotes holding a group together, while an
// element's text stays one value. So hello world is a list of two under @v but one quoted symbol
// under c. A text that is a number as a whole loses its spelling: 1.50 becomes 1.5. Text pieces
// and CDATA around a child are joined, t1, t2 and t3 to t1t2t3, so their position relative to the
// child is lost.
TEST(DictionaryForms, TurnTextsIntoNumbersAndAttributeValuesIntoAtoms) {
    const FormCase cases[] = {
        {"<r v='hello world'><a>42</a><b>4.5</b><c>hello world</c></r>",
         "{r: {@v: [hello world], .ordering: [a b c], a: {0: {.text: 42}}, b: {0: {.text: 4.5}}, "
         "c: {0: {.text: \"hello world\"}}}}",
         "{r: {@v: [hello world], .ordering: [a b c], a: 42, b: 4.5, c: \"hello world\"}}"},
        {"<r n='7' f='-2.5' s='x' q='&quot;a b&quot; c'>1.50</r>",
         "{r: {@n: 7, @f: -2.5, @s: x, @q: [\"a b\" c], .text: 1.5}}",
         "{r: {@n: 7, @f: -2.5, @s: x, @q: [\"a b\" c], .text: 1.5}}"},
        {"<r>t1<![CDATA[t2]]><c/>t3</r>",
         "{r: {.text: t1t2t3, .ordering: c, c: {0: {}}}}",
         "{r: {.text: t1t2t3, c: \"\"}}"},
    };
    checkForms(std::begin(cases), std::end(cases));
}

// RapidXML does not reject a repeated attribute, so the writer has to settle it: a keeps its place
// before b but takes the later value 3.
TEST(DictionaryForms, GiveADuplicateAttributeTheFirstPlaceAndTheLastValue) {
    const FormCase cases[] = {
        {"<r a='1' b='2' a='3'/>", "{r: {@a: 3, @b: 2}}", "{r: {@a: 3, @b: 2}}"},
    };
    checkForms(std::begin(cases), std::end(cases));
}

// The last case guards the compact form's wrapping. After the first a, its value is {0: ""}, which
// looks just like a wrapper with one entry. The second a must still wrap it, giving {0: {0: ""},
// 1: ""}, rather than add an entry 1 beside the child named 0.
TEST(DictionaryForms, HandleElementNamesThatLookLikeIdentifiersOrNumbers) {
    // Element names that would read back as an attribute, the text or the
    // ordering: both forms leave the element out, and out of the ordering.
    const FormCase cases[] = {
        {"<r x='1'><@x>c</@x></r>", "{r: {@x: 1}}", "{r: {@x: 1}}"},
        {"<r>hi<.text>t</.text></r>", "{r: {.text: hi}}", "{r: {.text: hi}}"},
        {"<r><.ordering/><a/></r>", "{r: {.ordering: a, a: {0: {}}}}", "{r: {a: \"\"}}"},
        {"<r><0>a</0><0/></r>", "{r: {.ordering: [\"0\" \"0\"], 0: {0: {.text: a}, 1: {}}}}",
         "{r: {.ordering: [\"0\" \"0\"], 0: {0: a, 1: \"\"}}}"},
        // An element that has a child named 0 is no wrapper yet.
        {"<r><a><0/></a><a/></r>", "{r: {.ordering: [a a], a: {0: {.ordering: \"0\", 0: {0: {}}}, 1: {}}}}",
         "{r: {.ordering: [a a], a: {0: {0: \"\"}, 1: \"\"}}}"},
    };
    checkForms(std::begin(cases), std::end(cases));
    // Both @x elements count, though they share a name. The whole report is overwritten by each
    // formOf call, so the second check does not see the first call's count.
    DictionaryReport report;
    formOf("<r x='1'><@x>c</@x><@x/></r>", false, &report);
    EXPECT_EQ(report.leftOut, 2u);
    formOf("<r x='1'><@x>c</@x><@x/></r>", true, &report);
    EXPECT_EQ(report.leftOut, 2u);
}

// Each name in the ordering takes the next waiting element under that key. With a holding p and q,
// and the ordering a, none, z, a, a, the result is p, z, q: none matches no key, and the last a
// finds nothing left.
TEST(DictionaryForms, ReadBackIntoTheDocumentTheyDescribe) {
    struct Case {
        const char* json;
        const char* xml;
    };
    const Case cases[] = {
        {R"({"r": {"@id": 7, ".text": "hi", "x": {"0": {}, "1": {}}, ".ordering": ["x", "x"]}})",
         "<r id=\"7\">hi<x/><x/></r>"},
        // The regular and compact forms of one document read back the same.
        {R"({"r": {"@a": 1, ".ordering": ["b", "c", "b"], "b": {"0": {".text": "x"}, "1": {".text": "y"}}, "c": {"0": {}}}})",
         "<r a=\"1\"><b>x</b><c/><b>y</b></r>"},
        {R"({"r": {"@a": 1, ".ordering": ["b", "c", "b"], "c": "", "b": {"0": "x", "1": "y"}}})",
         "<r a=\"1\"><b>x</b><c/><b>y</b></r>"},
        // Numbers come back in the host's atom text; lists joined by blanks.
        {R"({"r": {"@f": 1.5, "@l": [1, "two", 3.25], ".text": 1.0, "n": 42}})",
         "<r f=\"1.5\" l=\"1 two 3.25\">1.<n>42</n></r>"},
        // Texts go before elements; elements the ordering does not name
        // follow in key order; an ordering name with nothing waiting is skipped.
        {R"({"r": {"z": "", "a": {"0": "p", "1": "q"}, ".ordering": ["a", "none", "z", "a", "a"], ".text": "t"}})",
         "<r>t<a>p</a><z/><a>q</a></r>"},
        {R"({"r": {"b": "", "a": ""}})", "<r><b/><a/></r>"},
        // Further top-level keys are further top-level elements.
        {R"({"r": {}, "s": "text"})", "<r/><s>text</s>"},
        // The ordering places what it names first; an ordering that names
        // nothing waiting changes nothing.
        {R"({"r": {".ordering": ["a"], "a": "1", "b": "2", "c": {".ordering": ["x"]}}})",
         "<r><a>1</a><b>2</b><c/></r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The default form has compact off, yet the compact texts above are read too: the reader
        // goes by the shape of the values.
        EXPECT_EQ(documentOf(c.json), c.xml);
    }
}

// Entries sort by number and not as text, so 0, 10, 9 is read as 0, 9, 10, and gaps are allowed.
// Keys that are not plain decimal numbers, such as 01, +1 or 1.0, are dropped along with their
// values.
TEST(DictionaryForms, ReadEveryNumberedEntryOfAWrapperInNumericOrder) {
    struct Case {
        const char* json;
        const char* xml;
    };
    const Case cases[] = {
        {R"({"r": {"e": {"0": "a", "2": "c"}}})", "<r><e>a</e><e>c</e></r>"},
        {R"({"r": {"e": {"6": "g", "0": "a", "5": "f"}}})", "<r><e>a</e><e>f</e><e>g</e></r>"},
        {R"({"r": {"e": {"0": "a", "10": "k", "9": "j", "x": "no", "01": "no", "+1": "no", "1.0": "no"}}})",
         "<r><e>a</e><e>j</e><e>k</e></r>"},
        {R"({"r": {"e": {"0": {"@k": "v"}, "1": [1, 2]}}})", "<r><e k=\"v\"/><e>1 2</e></r>"},
        // Without a key 0 it is one element, holding an element 1.
        {R"({"r": {"e": {"1": "a"}}})", "<r><e><1>a</1></e></r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(documentOf(c.json), c.xml);
    }
}

// With '.' as the attribute character, .text matches both the attribute test and the text
// identifier. The attribute test wins, so it becomes the attribute text, while @x is now an
// ordinary element name.
TEST(DictionaryForms, TestForAnAttributeFirstWhenTheIdentifiersShareTheirFirstCharacter) {
    EXPECT_EQ(documentOf(R"({"r": {".text": "hi", "@x": "y"}})", form(false, '.')),
              "<r text=\"hi\"><@x>y</@x></r>");
}

// In the last case r holds a: {0: ""}. The key 0 makes a read as a wrapper whose entry 0 is an
// empty element, so the child named 0 disappears. Other losses are milder: text moves ahead of the
// elements, and 1.50 comes back as 1.5.
TEST(DictionaryForms, RoundTripDocumentsWhoseNamesCollideAsDocumented) {
    struct Case {
        const char* xml;
        bool compact;
        const char* back;
    };
    const Case cases[] = {
        // Elements named 0 (which the parser takes, though no XML name) are
        // kept under the key 0, which makes their parent read back as a
        // wrapper: r of its entry 0, holding elements 0 and 1.
        {"<r><0>a</0><0/></r>", false, "<r><0>a</0><1/></r>"},
        {"<r><0>a</0><0/></r>", true, "<r><0>a</0><1/></r>"},
        {"<r a='1'><b>x</b><c/><b>y</b></r>", true, "<r a=\"1\"><b>x</b><c/><b>y</b></r>"},
        {"<r><a/>t<b>1.50</b></r>", false, "<r>t<a/><b>1.5</b></r>"},
        // A compact child whose only child is named 0 reads back as a wrapper.
        {"<r><a><0/></a></r>", true, "<r><a/></r>"},
    };
    kovra::host::initialise();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        Parsed parsed(c.xml);
        Dictionary bound;
        kovra::rapidXML::writeDictionary(bound.d, parsed.root(), form(c.compact));
        Document document;
        // Reading uses the same identifiers as writing. With others, the attribute, text and
        // ordering keys would be taken for element names.
        kovra::rapidXML::dictionaryToNodes(bound.d, document, &document, form(c.compact));
        std::string out;
        rapidxml::print(std::back_inserter(out), document, rapidxml::print_no_indenting);
        EXPECT_EQ(out, c.back);
    }
}

// 40000 words are more than the 32767 a signed 16-bit count can hold, and the joined text is
// 268889 characters long. Both must pass through the dictionary and back uncut.
TEST(DictionaryForms, CarryValuesLongerThanAnOutletTakesWhole) {
    kovra::host::initialise();
    std::string words;
    for (int i = 0; i < 40000; ++i) {
        // Exactly one blank goes between words and none at the ends, so joining the atoms with
        // single blanks can restore the same string.
        words += (i ? " w" : "w") + std::to_string(i);
    }
    Parsed parsed("<r a='" + words + "'>" + words + "</r>");
    Dictionary bound;
    kovra::rapidXML::writeDictionary(bound.d, parsed.root(), form(false));
    t_dictionary* r = nullptr;
    // ASSERT stops the test before a null r could be used. The dictionary found here still belongs
    // to bound and is not freed separately.
    ASSERT_EQ(dictionary_getdictionary(bound.d, gensym("r"), reinterpret_cast<t_object**>(&r)),
              MAX_ERR_NONE);
    long argc = 0;
    t_atom* argv = nullptr;
    ASSERT_EQ(dictionary_getatoms(r, gensym("@a"), &argc, &argv), MAX_ERR_NONE);
    // The count must be settled first, because the next line reads the last atom by its fixed
    // index.
    ASSERT_EQ(argc, 40000);
    EXPECT_EQ(atom_getsym(&argv[39999]), gensym("w39999"));
    t_symbol* text = nullptr;
    ASSERT_EQ(dictionary_getsym(r, gensym(".text"), &text), MAX_ERR_NONE);
    EXPECT_EQ(std::string(text->s_name), words);

    Document document;
    kovra::rapidXML::dictionaryToNodes(bound.d, document, &document, form(false));
    const Node* back = document.first_node();
    ASSERT_NE(back, nullptr);
    // RapidXML values need not end in a zero, so the string is built from pointer and size.
    EXPECT_EQ(std::string(back->first_attribute()->value(), back->first_attribute()->value_size()),
              words);
    EXPECT_EQ(std::string(back->first_node()->value(), back->first_node()->value_size()), words);
}

TEST(DictionaryForms, NeverCutATextAtAZeroByte) {
    kovra::host::initialise();
    auto document = std::make_unique<Document>();
    Node* r = document->allocate_node(rapidxml::node_element, "r");
    // There is no closing zero, so the size 3 is passed explicitly below. Given size 0, RapidXML
    // would measure the value itself and stop after the a.
    static const char withZero[] = {'a', '\0', 'b'};
    r->append_node(document->allocate_node(rapidxml::node_data, nullptr, withZero, 0, 3));
    r->append_attribute(document->allocate_attribute("k", withZero, 1, 3));
    document->append_node(r);
    Dictionary bound;
    kovra::rapidXML::writeDictionary(bound.d, r, form(false));
    // A symbol's name ends at its first zero, so the zero byte appears as U+FFFD, in UTF-8 the
    // bytes EF BF BD. The literal is split before b because b is a hex digit and would be read as
    // part of the escape.
    EXPECT_EQ(dictionaryText(bound.d), "{r: {@k: a\xEF\xBF\xBD" "b, .text: a\xEF\xBF\xBD" "b}}");
}

TEST(DictionaryForms, FollowNoDictionaryDeeperThanTheNestingLimit) {
    kovra::host::initialise();
    // A chain of dictionaries far deeper than any stack would take.
    const int depth = 100000;
    Dictionary top;
    t_dictionary* d = top.d;
    for (int i = 0; i < depth; ++i) {
        t_dictionary* next = dictionary_new();
        // Appending hands next over to its parent, so freeing top frees the whole chain and d is
        // just a cursor.
        dictionary_appenddictionary(d, gensym("e"), reinterpret_cast<t_object*>(next));
        d = next;
    }
    dictionary_appendsym(d, gensym(".text"), gensym("bottom"));
    struct Case {
        std::size_t limit;
        bool tooDeep;
    };
    // top itself is not an element, so the chain describes exactly 100000 nested elements. A limit
    // equal to that depth must not report tooDeep, which makes the limit inclusive; with 256,
    // elements 1 to 256 are built and the rest are cut.
    const Case cases[] = {{kNesting, true}, {static_cast<std::size_t>(depth), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Document document;
        DictionaryForm f = form(false);
        f.maxNesting = c.limit;
        DictionaryReport report = kovra::rapidXML::dictionaryToNodes(top.d, document, &document, f);
        EXPECT_EQ(report.tooDeep, c.tooDeep);
        std::size_t levels = 0;
        const Node* deepest = nullptr;
        // Asking for e by name passes over the text node at the bottom, so the walk ends there
        // with the last element in deepest.
        for (const Node* n = document.first_node(); n; n = n->first_node("e")) {
            ++levels;
            deepest = n;
        }
        EXPECT_EQ(levels, std::min<std::size_t>(c.limit, depth));
        if (!c.tooDeep) {
            EXPECT_EQ(std::string(deepest->first_node()->value()), "bottom");
        }
    }
    // And back, without recursion, from a document that deep.
    Document document;
    DictionaryForm f = form(true);
    f.maxNesting = depth;
    kovra::rapidXML::dictionaryToNodes(top.d, document, &document, f);
    // These forms carry the limit 256, yet the far deeper document must be written without
    // failure. The regular form goes deepest, adding a numbered wrapper between one element and
    // the next, so its dictionaries nest about twice as deep as the elements. The single entry
    // counted is the root's key.
    for (bool compact : {false, true}) {
        Dictionary bound;
        DictionaryReport report =
            kovra::rapidXML::writeDictionary(bound.d, document.first_node(), form(compact));
        EXPECT_TRUE(report.failure.empty());
        EXPECT_EQ(dictionary_getentrycount(bound.d), 1);
    }
}

TEST(DictionaryForms, EmptyTheBoundDictionaryForAnEmptyDocument) {
    kovra::host::initialise();
    Dictionary bound;
    // The old entry shows that a write replaces what the dictionary held, even when there is no
    // root to write.
    dictionary_appendlong(bound.d, gensym("old"), 1);
    kovra::rapidXML::writeDictionary(bound.d, nullptr, form(false));
    EXPECT_EQ(dictionaryText(bound.d), "{}");
    Document document;
    kovra::rapidXML::dictionaryToNodes(bound.d, document, &document, form(false));
    EXPECT_EQ(document.first_node(), nullptr);
}
