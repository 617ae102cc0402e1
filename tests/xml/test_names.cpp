// XML names on their own: the Name production of XML 1.0 (fifth edition)
// over UTF-8, at the edges of its character ranges, and malformed UTF-8.
#include "xml_names.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra::rapidXML {
namespace {

// The UTF-8 bytes of one code point, written out here by the encoding's rule.
std::string utf8(char32_t c) {
    std::string out;
    // The bounds follow the payload of the four forms, 7, 11, 16 and 21 bits, so a code point gets
    // its shortest encoding. Surrogates and values past 0x10FFFF would be encoded without
    // complaint, so a caller must pass neither.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+2070 gives E2 81 B0: the top four bits are 2, the middle six are 1 and the low six are
        // 0x30.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(XmlNames, TakeTheNameStartCharactersAndThenTheNameCharacters) {
    struct Case {
        std::string name;
        bool xmlName;
    };
    // Digits, '-' and '.' are refused at the front but accepted later, as "a-b.c_1" shows against
    // "1a", "-a" and ".a". The empty string is refused because a name needs at least one
    // character.
    const Case cases[] = {
        {"a", true},           {"Z", true},           {"_", true},           {":", true},
        {"a:b", true},         {"a-b.c_1", true},     {"", false},           {"1a", false},
        {"-a", false},         {".a", false},         {"a b", false},        {"a\tb", false},
        {"a=", false},         {"a<", false},         {"a>", false},         {"a/", false},
        {"a\"", false},        {"a'", false},         {"a&", false},         {"a?", false},
        {"!--", false},        {"@x", false},         {"x@", false},         {"a;", false},
        {"a$", false},         {"#a", false},         {"a,", false},         {"a\x7F", false},
    };
    for (const Case& c : cases) {
        // The quotes keep an empty name, or one with a blank in it, visible in a failure message.
        SCOPED_TRACE("'" + c.name + "'");
        EXPECT_EQ(isXmlName(c.name), c.xmlName);
    }
}

TEST(XmlNames, KnowTheEdgesOfTheRangesBeyondAscii) {
    struct Case {
        char32_t c;
        bool first;  // may start a name
        bool later;  // may follow the first character
    };
    // Neighbours stand on both sides of a boundary, so a range that is off by one fails: 0xD6 and
    // 0xD8 are accepted while 0xD7 between them is not. A character that may start a name may also
    // follow, so no row has first true and later false.
    const Case cases[] = {
        {0xB6, false, false},    {0xB7, false, true},     {0xBF, false, false},
        {0xC0, true, true},      {0xD6, true, true},      {0xD7, false, false},
        {0xD8, true, true},      {0xF6, true, true},      {0xF7, false, false},
        {0xF8, true, true},      {0x2FF, true, true},     {0x300, false, true},
        {0x36F, false, true},    {0x370, true, true},     {0x37D, true, true},
        {0x37E, false, false},   {0x37F, true, true},     {0x1FFF, true, true},
        {0x2000, false, false},  {0x200B, false, false},  {0x200C, true, true},
        {0x200D, true, true},    {0x200E, false, false},  {0x203E, false, false},
        {0x203F, false, true},   {0x2040, false, true},   {0x2041, false, false},
        {0x206F, false, false},  {0x2070, true, true},    {0x218F, true, true},
        {0x2190, false, false},  {0x2BFF, false, false},  {0x2C00, true, true},
        {0x2FEF, true, true},    {0x2FF0, false, false},  {0x3000, false, false},
        {0x3001, true, true},    {0xD7FF, true, true},    {0xF8FF, false, false},
        {0xF900, true, true},    {0xFDCF, true, true},    {0xFDD0, false, false},
        {0xFDEF, false, false},  {0xFDF0, true, true},    {0xFFFD, true, true},
        {0xFFFE, false, false},  {0xFFFF, false, false},  {0x10000, true, true},
        {0xEFFFF, true, true},   {0xF0000, false, false}, {0x10FFFF, false, false},
    };
    for (const Case& c : cases) {
        // The cast makes the code point print as a number, in hexadecimal.
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.c));
        EXPECT_EQ(isXmlName(utf8(c.c)), c.first);
        EXPECT_EQ(isXmlName("a" + utf8(c.c)), c.later);
        // A good character behind it must not rescue a bad first one: U+B7 passes in "a" + U+B7
        // but fails both alone and before "a".
        EXPECT_EQ(isXmlName(utf8(c.c) + "a"), c.first);
    }
}

TEST(XmlNames, RefuseWhatIsNotUtf8) {
    // Overlong means the value fits a shorter form: E0 9F BF would decode to U+7FF, which takes
    // two bytes, and F0 8F BF BF to U+FFFF, which takes three. ED A0 80 and ED BF BF are U+D800
    // and U+DFFF, the two ends of the surrogates.
    const char* cases[] = {
        "\xC3",              // cut after the lead byte
        "a\xE5\x90",         // cut inside a three-byte sequence
        "\xC3\xC3",          // a lead where a continuation belongs
        "\x80",              // a continuation with no lead
        "\xC0\x80",          // overlong forms
        "\xC1\xBF",
        "\xE0\x80\xC0",
        "\xE0\x9F\xBF",
        "\xF0\x8F\xBF\xBF",
        "\xED\xA0\x80",      // surrogates
        "\xED\xBF\xBF",
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xF8\x88\x80\x80\x80",
        "\xFE",
        "\xFF",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c)));
        EXPECT_FALSE(isXmlName(c));
        // Behind a valid first character the same bytes are met at a later position, which has to
        // be checked as strictly as the first.
        EXPECT_FALSE(isXmlName(std::string("a") + c));
    }
    // One well-formed name for each multi-byte length, so that refusing everything beyond ASCII
    // cannot pass. The first two complete sequences that are cut short in the table.
    EXPECT_TRUE(isXmlName("\xC3\xA9"));
    EXPECT_TRUE(isXmlName("\xE5\x90\x8D"));
    EXPECT_TRUE(isXmlName("\xF0\x90\x80\x80"));
}

}  // namespace
}  // namespace kovra::rapidXML
