// Host dictionaries as one line of text, read through the public calls only,
// so that a test states a whole dictionary, key order included, in one string:
//   {r: {@a: 1, .ordering: [b c b], b: {0: {.text: x}}, t: "hello world"}}
// Keys are bare unless empty or holding a blank or one of {}[]:,". A single
// atom stands as the Max window writes it; a symbol value that is empty,
// would read as a number, or holds such a character is quoted. A
// list (atom array) is in brackets, a dictionary in braces, a string object
// is <string TEXT>.
#pragma once

#include "kovra/max.h"

#include <string>

namespace kovra::test {

std::string dictionaryText(const t_dictionary* d);

// Appends to d what a JSON object holds: objects become dictionaries, arrays
// lists, numbers and strings atoms (as the runner's `dict NAME json` does).
void appendJson(t_dictionary* d, const std::string& json);

}  // namespace kovra::test
