// kovra.hostdict: a class with a creation dictionary. Its first creation word
// picks what its new routine does with its attributes: "args" (the default)
// calls attr_args_process and then attr_dictionary_process, "dict" the other
// way round, "none" neither. Its setters post every value they get, so the
// Max window shows the order in which values arrive. Its one outlet is its
// dumpout outlet.
#include "host.h"

#include <string>

namespace {

// Makes the order of attribute setting visible by posting it. The new routine stores the dumpout
// outlet, posts the arguments and the dictionary, runs the two attribute passes in the chosen
// order and posts the resulting fields. The setters for method and points post as they are called,
// so their lines fall between the dictionary line and the created line. Later, state posts the
// same summary again and apply feeds a small dictionary through the same setters.
struct HostDictObject {
    t_object ob;
    void* dumpout;
    t_atom_long secret;
    t_symbol* method;
    double points[8];
    long pointCount;
    t_atom_long size;
    t_atom_long plain;
    t_symbol* label;
};

t_class* hostDictClass;

// Joins the atoms with single blanks; no atoms give an empty string.
std::string text(long argc, const t_atom* argv) {
    std::string out;
    for (long i = 0; i < argc; ++i) {
        char word[64];
        atom_gettext_one(&argv[i], word, sizeof(word));
        out += (i ? " " : "") + std::string(word);
    }
    return out;
}

t_max_err hostdict_setMethod(HostDictObject* x, void*, long argc, t_atom* argv) {
    // An empty value list leaves the old method in place and posts nothing.
    if (argc > 0) {
        x->method = atom_getsym(argv);
        object_post(&x->ob, "set method %s", x->method->s_name);
    }
    return MAX_ERR_NONE;
}

t_max_err hostdict_setPoints(HostDictObject* x, void*, long argc, t_atom* argv) {
    // Keeps at most eight values, the size of the array, and postState relies on that limit for
    // its own buffer. The post below still shows all that arrived: ten values are posted, eight
    // are stored.
    x->pointCount = argc < 8 ? argc : 8;
    for (long i = 0; i < x->pointCount; ++i) {
        x->points[i] = atom_getfloat(&argv[i]);
    }
    object_post(&x->ob, "set points %s", text(argc, argv).c_str());
    return MAX_ERR_NONE;
}

void postState(HostDictObject* x, const char* when) {
    // The doubles are put back into atoms so that text can format them like incoming values.
    t_atom points[8];
    for (long i = 0; i < x->pointCount; ++i) {
        atom_setfloat(&points[i], x->points[i]);
    }
    object_post(&x->ob, "%s: method %s points %s size %lld plain %lld label %s", when,
                x->method ? x->method->s_name : "-", text(x->pointCount, points).c_str(),
                static_cast<long long>(x->size), static_cast<long long>(x->plain),
                x->label ? x->label->s_name : "-");
}

void postDictionary(HostDictObject* x, t_dictionary* d) {
    if (!d) {
        object_post(&x->ob, "no dictionary");
        return;
    }
    long count = 0;
    t_symbol** keys = nullptr;
    dictionary_getkeys(d, &count, &keys);
    std::string entries;
    for (long i = 0; i < count; ++i) {
        long argc = 0;
        t_atom* argv = nullptr;
        dictionary_getatoms(d, keys[i], &argc, &argv);
        entries += (i ? ", " : "") + std::string(keys[i]->s_name) + " " + text(argc, argv);
    }
    // The key array was allocated by dictionary_getkeys and is released only after the loop has
    // used it. The atoms still belong to the dictionary and are not freed.
    dictionary_freekeys(d, count, keys);
    object_post(&x->ob, "dictionary: %s", entries.c_str());
}

void* hostdict_new(t_symbol*, long argc, t_atom* argv) {
    auto* x = static_cast<HostDictObject*>(object_alloc(hostDictClass));
    if (!x) {
        return nullptr;
    }
    long objects = 0;
    for (long i = 0; i < argc; ++i) {
        // The comparison counts as 1 or 0, so this adds up the object atoms, which is how a
        // dictionary argument arrives.
        objects += atom_gettype(&argv[i]) == A_OBJ;
    }
    x->dumpout = outlet_new(x, nullptr);
    // Stored under the dumpout symbol, where object_obex_dumpout looks for the outlet.
    object_obex_store(x, _sym_dumpout, static_cast<t_object*>(x->dumpout));
    object_post(&x->ob, "new %ld arguments, %ld objects", argc, objects);
    t_dictionary* d = object_dictionaryarg(argc, argv);
    postDictionary(x, d);
    // Only a leading symbol that isn't an attribute name chooses the order. With "@size 3" or a
    // number first, the order is args; a word other than args or dict runs neither pass.
    t_symbol* order = argc > 0 && atom_gettype(argv) == A_SYM && atom_getsym(argv)->s_name[0] != '@'
                          ? atom_getsym(argv)
                          : gensym("args");
    // gensym returns one pointer per name, so comparing pointers compares names.
    if (order == gensym("args")) {
        attr_args_process(x, static_cast<short>(argc), argv);
        attr_dictionary_process(x, d);
    } else if (order == gensym("dict")) {
        attr_dictionary_process(x, d);
        attr_args_process(x, static_cast<short>(argc), argv);
    }
    postState(x, "created");
    return x;
}

void hostdict_state(HostDictObject* x) {
    postState(x, "state");
}

// "apply KEY VALUES..." processes a dictionary of that one entry.
void hostdict_apply(HostDictObject* x, t_symbol*, long argc, t_atom* argv) {
    // Needs a key and at least one value; anything else is ignored silently.
    if (argc < 2 || atom_gettype(argv) != A_SYM) {
        return;
    }
    t_dictionary* d = dictionary_new();
    // For "apply size 7" the key is size and the one remaining atom, 7, is its value.
    dictionary_appendatoms(d, atom_getsym(argv), argc - 1, argv + 1);
    attr_dictionary_process(x, d);
    // The dictionary was created here and was never registered, so it is freed here once the
    // attributes have been processed.
    object_free(d);
}

}  // namespace

// The new-dictionary flag makes the host pass a dictionary among the creation arguments. Each
// attribute is added before its accessors and default are attached by name. The label default
// carries inner quotes so that its two words stay one symbol.
KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.hostdict", kovra::asMethod(hostdict_new), nullptr,
                           sizeof(HostDictObject), nullptr, A_GIMME, 0);
    c->c_flags |= CLASS_FLAG_NEWDICTIONARY;
    class_addmethod(c, kovra::asMethod(hostdict_state), "state", 0);
    class_addmethod(c, kovra::asMethod(hostdict_apply), "apply", A_GIMME, 0);
    class_addmethod(c, kovra::asMethod(object_obex_dumpout), "dumpout", A_CANT, 0);

    CLASS_ATTR_SYM(c, "method", 0, HostDictObject, method);
    CLASS_ATTR_ACCESSORS(c, "method", nullptr, hostdict_setMethod);
    CLASS_ATTR_DEFAULT(c, "method", 0, "linear");
    class_addattr(c, attr_offset_array_new("points", _sym_float64, 8, 0, nullptr, nullptr,
                                           calcoffset(HostDictObject, pointCount),
                                           calcoffset(HostDictObject, points)));
    CLASS_ATTR_ACCESSORS(c, "points", nullptr, hostdict_setPoints);
    CLASS_ATTR_DEFAULT(c, "points", 0, "0. 0. 1. 1.");
    CLASS_ATTR_LONG(c, "size", 0, HostDictObject, size);
    CLASS_ATTR_DEFAULT(c, "size", 0, "5");
    CLASS_ATTR_LONG(c, "plain", 0, HostDictObject, plain);
    CLASS_ATTR_SYM(c, "label", 0, HostDictObject, label);
    CLASS_ATTR_DEFAULT(c, "label", 0, "\"two words\"");
    class_addattr(c, attr_offset_new("secret", _sym_long, ATTR_GET_OPAQUE_USER, nullptr, nullptr,
                                     calcoffset(HostDictObject, secret)));
    class_register(CLASS_BOX, c);
    hostDictClass = c;
}
