// Host dictionaries as one line of text, read through the public calls only,
// so that a test states a whole dictionary, key order included, in one string:
//   {r: {@a: 1, .ordering: [b c b], b: {0: {.text: x}}, t: "hello world"}}
// Keys are bare unless empty or holding a blank or one of {}[]:,". A single
// atom stands as the Max window writes it; a symbol value that is empty,
// would read as a number, or holds such a character is quoted. A
// list (atom array) is in brackets, a dictionary in braces, a string object
// is <string TEXT>.
#pragma once

#include "kovra/host_control.h"
#include "kovra/max.h"

#include <string>

namespace kovra::test {

std::string dictionaryText(const t_dictionary* d);

// Appends to d what a JSON object holds: objects become dictionaries, arrays
// lists, numbers and strings atoms (as the runner's `dict NAME json` does).
void appendJson(t_dictionary* d, const std::string& json);

// A dictionary registered under a name for the test's length.
class NamedDictionary {
public:
    explicit NamedDictionary(const char* name, const char* json = "{}") : name_(gensym(name)) {
        kovra::host::initialise();
        t_symbol* given = name_;
        d_ = dictobj_register(dictionary_new(), &given);
        appendJson(d_, json);
    }
    ~NamedDictionary() { dictobj_release(d_); }
    NamedDictionary(const NamedDictionary&) = delete;
    NamedDictionary& operator=(const NamedDictionary&) = delete;

    std::string text() const { return dictionaryText(d_); }
    // Replaces the content, as the runner's `dict NAME json` does, and tells
    // the subscribers.
    void set(const char* json) {
        dictionary_clear(d_);
        appendJson(d_, json);
        object_notify(d_, gensym("modified"), nullptr);
    }
    t_dictionary* d() const { return d_; }
    t_symbol* name() const { return name_; }

private:
    t_symbol* name_;
    t_dictionary* d_;
};

}  // namespace kovra::test
