// kovra.base64 in a patch: each item of a message encoded or decoded on its
// own, the message keeping its shape.
#include "patch.h"

#include <gtest/gtest.h>

#include "kovra/host_control.h"

#include <string>
#include <vector>

namespace kovra::test {
namespace {

// Both directions use the same pairs: the encoding test sends the plain text, the decoding test
// the encoded one.
struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648, section 10, plus bytes at and above 0x80.
const std::vector<Vector> vectors = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xC3\xA9", "w6k="},
    {"\xFF\xFE\xFD", "//79"},
};

TEST(Base64, EncodesTheStandardVectors) {
    Patch patch;
    t_object* x = patch.create("kovra.base64 encode");
    auto& out = patch.record(x, 0);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain);
        out.clear();
        // The selector is itself an item to be encoded, so a message without atoms tests exactly
        // one conversion.
        patch.send(x, gensym(v.plain), {});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.at(0).selector, v.encoded);
        EXPECT_TRUE(out.at(0).atoms.empty());
    }
}

TEST(Base64, DecodesTheStandardVectors) {
    Patch patch;
    t_object* x = patch.create("kovra.base64");
    auto& out = patch.record(x, 0);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.encoded);
        out.clear();
        patch.send(x, gensym(v.encoded), {});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.at(0).selector, v.plain);
    }
}

TEST(Base64, AMessageKeepsItsShapeAndNumbersTravelAsTheirText) {
    Patch patch;
    t_object* enc = patch.create("kovra.base64 encode");
    t_object* dec = patch.create("kovra.base64 decode");
    auto& encoded = patch.record(enc, 0);
    auto& decoded = patch.record(dec, 0);
    // The decoder is fed by a patch cord, so one send runs through both objects and both results
    // are recorded.
    host::connect(enc, 0, dec, 0);
    patch.send(enc, gensym("foo"), {symAtom("bar"), longAtom(12), floatAtom(2.5), symAtom("")});
    ASSERT_EQ(encoded.size(), 1u);
    EXPECT_EQ(encoded.at(0).text(), "Zm9v YmFy MTI= Mi41 ");
    ASSERT_EQ(decoded.size(), 1u);
    const Message m = decoded.at(0);
    EXPECT_EQ(m.selector, "foo");
    ASSERT_EQ(m.atoms.size(), 4u);
    for (const t_atom& a : m.atoms) {
        // Decoding does not restore types: 12 and 2.5 were encoded as their text and come back as
        // symbols.
        EXPECT_EQ(a.a_type, A_SYM);
    }
    EXPECT_EQ(m.text(), "foo bar 12 2.5 ");
}

TEST(Base64, ListsAndNumbersAreEncodedWithTheirSelector) {
    Patch patch;
    t_object* x = patch.create("kovra.base64 encode");
    auto& out = patch.record(x, 0);
    patch.send(x, "1 2");
    patch.send(x, "5");
    // The selectors that a list and a number carry implicitly become items too: bGlzdA== is `list`
    // and aW50 is `int`.
    EXPECT_EQ(out.texts(), (std::vector<std::string>{"bGlzdA== MQ== Mg==", "aW50 NQ=="}));
}

struct DecodeCase {
    const char* what;
    std::vector<t_atom> message;  // selector first
    std::optional<std::vector<std::string>> items;  // none: refused
};

TEST(Base64, DecodingEdgeCases) {
    // An item whose length is no multiple of four refuses the whole message, even beside a good
    // item. In `Z=9v` the values are 25, 64, 61 and 47: 25 * 4 + 64 / 16 is 104, an h; the low
    // byte of 64 * 16 + 61 / 4 is 15; and the last byte is 111, an o.
    const std::vector<DecodeCase> cases = {
        {"three characters", {symAtom("Zm9")}, std::nullopt},
        {"five characters", {symAtom("Zm9vY")}, std::nullopt},
        {"seven characters in an atom", {symAtom("Zg=="), symAtom("Zm9vYmE")}, std::nullopt},
        {"eight characters give six bytes", {symAtom("Zm9vYmFy")}, {{"foobar"}}},
        {"third character =", {symAtom("Zm==Zm9v")}, {{"f"}}},
        {"fourth character =", {symAtom("Zm9=Zm9v")}, {{"fo"}}},
        {"= as a second character counts as 64", {symAtom("Z=9v")}, {{"h\x0Fo"}}},
        {"a zero byte ends the text", {symAtom("YQBi")}, {{"a"}}},
        {"leading zero byte", {symAtom("AGE=")}, {{""}}},
        {"bytes at and above 0x80 count as 64", {symAtom("\xC3\xA9" "AA")}, {{"\x04"}}},
        {"a number atom becomes empty", {symAtom("Zg=="), longAtom(5), symAtom("Zm8=")},
         {{"f", "", "fo"}}},
        {"an empty item stays empty", {symAtom("Zg=="), symAtom("")}, {{"f", ""}}},
    };
    Patch patch;
    t_object* x = patch.create("kovra.base64");
    auto& out = patch.record(x, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        out.clear();
        // The log is emptied for each case, so the error of an earlier refusal cannot satisfy the
        // check of a later one.
        host::clearLog();
        patch.send(x, c.message[0].a_w.w_sym, {c.message.begin() + 1, c.message.end()});
        // A refusal is complete: no partial message leaves, and the error appears in the window.
        if (!c.items) {
            EXPECT_EQ(out.size(), 0u);
            EXPECT_TRUE(patch.windowContains("kovra.base64: error: Invalid Message. Data Corrupted."));
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        const Message m = out.at(0);
        // Selector and atoms are joined again into one row of items, the form in which the case
        // lists them.
        std::vector<std::string> items = {m.selector};
        for (const t_atom& a : m.atoms) {
            items.push_back(atom_getsym(&a)->s_name);
        }
        EXPECT_EQ(items, *c.items);
    }
}

TEST(Base64, HelpTextsFollowTheMode) {
    Patch patch;
    t_object* enc = patch.create("kovra.base64 encode");
    // Without an argument the object decodes, as its help texts show.
    t_object* dec = patch.create("kovra.base64");
    EXPECT_EQ(host::assistText(enc, false, 0), "(symbol) Message to be Encoded");
    EXPECT_EQ(host::assistText(enc, true, 0), "(symbol) Encoded Message");
    EXPECT_EQ(host::assistText(dec, false, 0), "(symbol) Message to be Unencoded");
    EXPECT_EQ(host::assistText(dec, true, 0), "(symbol) Unencoded Message");
}

TEST(Base64, AMessageOfMoreAtomsThanAnOutletTakesIsRefused) {
    Patch patch;
    t_object* x = patch.create("kovra.base64 encode");
    auto& out = patch.record(x, 0);
    // The limit counts the atoms without the selector: 32768 are refused, and 32767 pass below
    // although the selector makes one item more.
    patch.send(x, gensym("foo"), std::vector<t_atom>(32768, symAtom("a")));
    EXPECT_EQ(out.size(), 0u);
    EXPECT_TRUE(patch.windowContains("too long for an outlet"));
    patch.send(x, gensym("foo"), std::vector<t_atom>(32767, symAtom("a")));
    EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace kovra::test
