/*
 * Decides whether UTF-8 text is an XML name and gathers the names in a parsed tree that are not.
 * The decoder turns bytes into one code point at a time, the range tables say where that code
 * point may stand, and the name test joins the two, holding the first character to the narrower
 * table. The tree walk runs element and attribute names through that test, and its result can then
 * be turned into a message.
 */
#include "xml_names.h"

#include "xml_document.h"

#include <cstddef>
#include <optional>
#include <unordered_set>

namespace kovra::rapidXML {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

constexpr Range nameStart[] = {
    {':', ':'},         {'A', 'Z'},         {'_', '_'},         {'a', 'z'},
    {0xC0, 0xD6},       {0xD8, 0xF6},       {0xF8, 0x2FF},      {0x370, 0x37D},
    {0x37F, 0x1FFF},    {0x200C, 0x200D},   {0x2070, 0x218F},   {0x2C00, 0x2FEF},
    {0x3001, 0xD7FF},   {0xF900, 0xFDCF},   {0xFDF0, 0xFFFD},   {0x10000, 0xEFFFF},
};

// Allowed from the second character on, in addition to nameStart. '-' (0x2D) and '.' (0x2E) are
// neighbours, so one range holds both.
constexpr Range nameOnly[] = {
    {'-', '.'}, {'0', '9'}, {0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040},
};

template <std::size_t N>
bool within(const Range (&ranges)[N], char32_t c) {
    for (const Range& r : ranges) {
        if (c >= r.first && c <= r.last) {
            return true;
        }
    }
    return false;
}

// The code point at `i`, moving `i` past it; none for a malformed sequence.
std::optional<char32_t> decode(std::string_view text, std::size_t& i) {
    // Needs `i` below the text's size, which the loop in isXmlName ensures. The unsigned cast
    // keeps bytes from 0x80 up from turning negative.
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) {
        return lead;
    }
    // The sequence's length, the bits its lead holds, and the least value it
    // may encode (shorter forms are overlong).
    std::size_t more = 0;
    char32_t c = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        more = 1;
        c = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2;
        c = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and ends as
    // 0x20AC. A byte that does not continue the sequence is left unread.
    for (; more > 0; --more) {
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    // C0 80 decodes to 0, below the least value 0x80 of a two-byte form, and is turned down here.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return std::nullopt;
    }
    return c;
}

}  // namespace

bool isXmlName(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::size_t i = 0;
    for (bool first = true; i < text.size(); first = false) {
        const std::optional<char32_t> c = decode(text, i);
        if (!c || !(within(nameStart, *c) || (!first && within(nameOnly, *c)))) {
            return false;
        }
    }
    return true;
}

NamesNotXml namesNotXml(const rapidxml::xml_node<char>* top, std::size_t most) {
    NamesNotXml found;
    std::unordered_set<std::string_view> seen;
    const auto note = [&](std::string_view name) {
        // Only bad names enter `seen`, which stores views rather than copies, so the characters
        // passed in must outlive the walk. `count` goes on past `most`, while `first` stops there.
        if (!isXmlName(name) && seen.insert(name).second) {
            if (found.first.size() < most) {
                found.first.emplace_back(name);
            }
            ++found.count;
        }
    };
    const auto visit = [&](const rapidxml::xml_node<char>* n) {
        if (n->type() == rapidxml::node_element) {
            note(nameOf(n));
        }
        if (n->type() == rapidxml::node_element || n->type() == rapidxml::node_declaration) {
            for (const auto* a = n->first_attribute(); a; a = a->next_attribute()) {
                note(nameOf(a));
            }
        }
    };
    if (!top) {
        return found;
    }
    // The loop below starts at the first child, so `top` has to be visited by itself.
    if (top->type() != rapidxml::node_document) {
        visit(top);
    }
    for (const rapidxml::xml_node<char>* n = top->first_node(); n; n = nextInWalk(n, top)) {
        visit(n);
    }
    return found;
}

std::string describe(const NamesNotXml& names) {
    std::string text;
    for (const std::string& name : names.first) {
        text += (text.empty() ? "'" : ", '") + name + "'";
    }
    // With 5 names counted and 2 kept, this adds " and 3 more". The verb below follows the full
    // count, not the number of names listed.
    if (names.count > names.first.size()) {
        text += " and " + std::to_string(names.count - names.first.size()) + " more";
    }
    return text + (names.count == 1 ? " is not an XML name" : " are not XML names");
}

}  // namespace kovra::rapidXML
