// The mapping between an XML element and a host dictionary, both ways.
//
// Interface (what kovra.rapidXML calls, inside the writer side of its gate,
// holding the dictionary it got from the registry):
//   writeDictionary(bound, root, form)  the update: empties `bound` and, when
//       there is a root element, adds under its name its dictionary form.
//   elementToDictionary(element, d, form)  the dictionary form of one element
//       into an empty dictionary.
//   dictionaryToNodes(d, document, parent, form)  adds to `parent` (the
//       document node for a rebuild) the attributes, texts and elements the
//       dictionary describes; names and texts are copied into the document's
//       pool. The caller clears the document before and rebuilds its element
//       index after.
// Neither direction recurses: both walk with a stack of their own, so a
// dictionary nested deeper than any document may be is read safely; elements
// below `form.maxNesting` are left out and reported.
//
// Forms (`form.compact` false: regular, true: compact), for an element E:
//   attributes, in order: key attributeIdentifier + name, the value's atoms by
//   the host's parser (one atom as itself, several as a list, none as the
//   empty symbol); a name given twice keeps its first place and last value;
//   textIdentifier: E's text (its text and CDATA children joined) as one atom
//   (a number when it reads as one), when not empty;
//   orderingIdentifier: the names of E's element children in order, when E has
//   some (in the compact form: at least two);
//   one key per distinct child name, in order of first occurrence, holding in
//   the regular form a wrapper dictionary "0", "1", ... of the children's
//   forms, in the compact form the one child's value (its form when it has an
//   attribute or an element child, else its text as one atom) or, from the
//   second child of that name on, a wrapper "0", "1", ... of such values; a
//   name becomes a wrapper at its second child and its key moves to the end.
// A child whose name would read back as an attribute, the text or the
// ordering (a name that begins with attributeIdentifier or equals an
// identifier) is left out of both forms, and of the ordering, and counted.
// Reading back, a key of an element's dictionary is tested in this order: an
// attribute (first character attributeIdentifier), the text, the ordering,
// else elements of that name; every key at the top (the document's) names
// elements. A dictionary with a key "0" is a wrapper, whose keys that are
// canonical decimal numbers ("0", "7", not "07" or "+7") give one element
// each, in numeric order, gaps allowed; other keys of it are ignored. Every
// other key is kept, also one whose name is no XML name (xml_names.h): the
// dictionary is shared, and what is written to a file is checked there.
// Attributes and texts are added while the keys are read;
// elements go last, first those the ordering names (each name takes the first
// waiting element of that name), then the rest in key order.
#pragma once

#include "host.h"

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <string>

namespace kovra::rapidXML {

struct DictionaryForm {
    t_symbol* orderingIdentifier;
    t_symbol* textIdentifier;
    char attributeIdentifier;
    bool compact;            // humanise not 0
    std::size_t maxNesting;  // deepest element nesting dictionaryToNodes builds (top level 1)
};

// What a conversion could not carry over. Nothing is posted here: the
// external reports it.
struct DictionaryReport {
    std::size_t leftOut = 0;  // elements whose names would read back as something else
    bool tooDeep = false;     // elements below maxNesting were left out
    std::string failure;      // the first allocation failure's description, if any
};

// Why dictionaries written with these identifiers would not read back as
// written (one key that means two things), or empty when they would.
std::string identifierClash(t_symbol* orderingIdentifier, t_symbol* textIdentifier,
                            char attributeIdentifier);

DictionaryReport writeDictionary(t_dictionary* bound, const rapidxml::xml_node<char>* root,
                                 const DictionaryForm& form);
DictionaryReport elementToDictionary(const rapidxml::xml_node<char>* element, t_dictionary* d,
                                     const DictionaryForm& form);
// What an edit of one element changed: its attributes or text (`Own`), or a
// new last element child (`AppendedChild`).
enum class Edited { Own, AppendedChild };

// After such an edit of `element`, when `bound` holds what writeDictionary
// wrote for the document before it: writes into `bound` only what the edit
// touched, so that it then holds exactly what writeDictionary would write,
// key order included. False, and nothing written, where the dictionary does
// not hold what the form puts there, or the edit touches what only a whole
// write gets right (a name left out, a plain root in the compact form).
bool writeEdit(t_dictionary* bound, const rapidxml::xml_node<char>* root,
               const rapidxml::xml_node<char>* element, Edited edited, const DictionaryForm& form,
               DictionaryReport& report);

DictionaryReport dictionaryToNodes(const t_dictionary* d, rapidxml::xml_document<char>& document,
                                   rapidxml::xml_node<char>* parent, const DictionaryForm& form);

}  // namespace kovra::rapidXML
