// A plain subscriber of a named dictionary, as any other object of a patch
// would be: it keeps, for every "modified" it hears, the dictionary's whole
// text at that moment, so a test states what a subscriber sees per change.
#pragma once

#include "dictionary_text.h"
#include "locked_lines.h"

#include "kovra/host_control.h"
#include "kovra/max.h"

#include <string>
#include <vector>

namespace kovra::test {

class DictionaryListener {
public:
    explicit DictionaryListener(t_symbol* name) : name_(name) {
        x_ = static_cast<Record*>(object_alloc(listenerClass()));
        x_->seen = &seen_;
        object_subscribe(gensym("dictionary"), name_, nullptr, x_);
    }
    ~DictionaryListener() {
        object_unsubscribe(gensym("dictionary"), name_, nullptr, x_);
        object_free(x_);
    }
    DictionaryListener(const DictionaryListener&) = delete;
    DictionaryListener& operator=(const DictionaryListener&) = delete;

    // The dictionary's text at each "modified" since the last take.
    std::vector<std::string> take() { return seen_.take(); }

private:
    struct Record {
        t_object header;
        LockedLines* seen;
    };

    static t_max_err notify(Record* x, t_symbol*, t_symbol* message, void* sender, void*) {
        if (message == gensym("modified") && sender) {
            x->seen->add(dictionaryText(static_cast<t_dictionary*>(sender)));
        }
        return MAX_ERR_NONE;
    }

    static t_class* listenerClass() {
        static t_class* c = [] {
            t_class* k = class_new("xmltest.listener", nullptr, nullptr, sizeof(Record), nullptr,
                                   A_NOTHING, 0);
            class_addmethod(k, reinterpret_cast<method>(reinterpret_cast<void (*)()>(&notify)),
                            "notify", A_CANT, 0);
            kovra::host::registerBuiltinClass(k);
            return k;
        }();
        return c;
    }

    t_symbol* name_;
    LockedLines seen_;
    Record* x_ = nullptr;
};

}  // namespace kovra::test
