// Creation arguments and the creation dictionary: typed new routines get the
// words before the first `@` word and nothing more; classes with a creation
// dictionary get the box's attribute values out of band, their defaults first,
// and `@` arguments that no dictionary undoes.
#include "patch.h"

#include <gtest/gtest.h>

#include <memory>

using namespace kovra::test;

namespace {

struct Entry {
    const char* key;
    const char* value;  // box text of the atoms
};

// A dictionary built from text, freed with the guard.
struct Dictionary {
    explicit Dictionary(std::initializer_list<Entry> entries) : d(dictionary_new()) {
        for (const Entry& e : entries) {
            std::vector<t_atom> atoms = kovra::host::parseAtoms(e.value);
            dictionary_appendatoms(d, gensym(e.key), static_cast<long>(atoms.size()),
                                   atoms.data());
        }
    }
    ~Dictionary() { object_free(d); }
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    t_dictionary* d;
};

std::string entryText(const t_dictionary* d, const char* key) {
    long argc = 0;
    t_atom* argv = nullptr;
    if (dictionary_copyatoms(d, gensym(key), &argc, &argv) != MAX_ERR_NONE) {
        return "<none>";
    }
    std::string text = kovra::host::atomsText(argc, argv);
    sysmem_freeptr(argv);
    return text;
}

// The lines an object posted, without its class name.
std::vector<std::string> posts(const Patch& patch, const char* className) {
    std::vector<std::string> lines;
    const std::string prefix = std::string(className) + ": ";
    for (const std::string& line : patch.window()) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line.substr(prefix.size()));
        }
    }
    return lines;
}

const char* const kDefaults = "method linear points 0. 0. 1. 1. size 5 plain 0 label two words";

}  // namespace

TEST(CreationArguments, TypedNewRoutinesGetTheWordsBeforeTheFirstAttributeWordAndNoMore) {
    Patch patch;
    struct Case {
        const char* box;
        const char* post;
    };
    const Case cases[] = {
        {"kovra.hosttyped 5 2.5 foo", "new 5 2.5 \"foo\""},
        {"kovra.hosttyped", "new 0 0 \"\""},
        {"kovra.hosttyped 7 @count 3", "new 7 0 \"\""},
        {"kovra.hosttyped 1.9 8 9 10 @count 2 @count 6", "new 1 8 \"\""},
        {"kovra.hosttyped @nosuch 1", "new 0 0 \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        kovra::host::clearLog();
        t_object* typed = patch.create(c.box);
        ASSERT_NE(typed, nullptr);
        // The host applies no `@` argument and reports none: they are the
        // external's to process.
        EXPECT_EQ(patch.window(),
                  (std::vector<std::string>{std::string("kovra.hosttyped: ") + c.post}));
        EXPECT_EQ(object_attr_getlong(typed, gensym("count")), 0);
    }
}

TEST(CreationArguments, GimmeNewRoutinesGetEveryWordAndNoDictionary) {
    Patch patch;
    t_object* x = patch.create("kovra.hosttest 1 \"two words\" x @count 4 @label hi");
    EXPECT_TRUE(patch.windowContains("kovra.hosttest: new 7 arguments, 3 before attributes"));
    EXPECT_EQ(object_attr_getlong(x, gensym("count")), 4);
    // Defaults are properties only for classes without a creation dictionary.
    EXPECT_EQ(object_attr_getsym(x, gensym("label")), gensym("hi"));
    t_object* plain = patch.create("kovra.hosttest");
    EXPECT_EQ(object_attr_getsym(plain, gensym("label")), gensym(""));
    EXPECT_EQ(object_dictionaryarg(0, nullptr), nullptr);
}

TEST(CreationDictionary, DefaultsComeFirstAndArgumentsAndSavedValuesOverrideThem) {
    struct Case {
        const char* box;
        std::initializer_list<Entry> saved;
        std::vector<std::string> posts;  // in order, the state line last
    };
    const Case cases[] = {
        {"kovra.hostdict",
         {},
         {"new 0 arguments, 0 objects", "dictionary: ", "set method linear",
          "set points 0. 0. 1. 1.", std::string("created: ") + kDefaults}},
        // An `@` argument replaces the default, which is never applied to it,
        // and the dictionary processed later does not set it again.
        {"kovra.hostdict args @method bezier @size 2",
         {},
         {"new 5 arguments, 0 objects", "dictionary: method bezier, size 2",
          "set points 0. 0. 1. 1.", "set method bezier",
          "created: method bezier points 0. 0. 1. 1. size 2 plain 0 label two words"}},
        // Dictionary first: it sets what it holds, then the arguments again.
        {"kovra.hostdict dict @method bezier",
         {},
         {"new 3 arguments, 0 objects", "dictionary: method bezier", "set points 0. 0. 1. 1.",
          "set method bezier", "set method bezier",
          "created: method bezier points 0. 0. 1. 1. size 5 plain 0 label two words"}},
        // A new routine that processes nothing still has its defaults when
        // creation ends.
        {"kovra.hostdict none @method bezier",
         {},
         {"new 3 arguments, 0 objects", "dictionary: method bezier",
          "created: method - points  size 0 plain 0 label -", "set method linear",
          "set points 0. 0. 1. 1."}},
        // Saved values override the defaults.
        {"kovra.hostdict",
         {{"method", "cubic"}, {"plain", "7"}, {"nosuch", "1"}, {"points", "3 4"}},
         {"new 0 arguments, 0 objects",
          "dictionary: method cubic, plain 7, nosuch 1, points 3 4", "set method cubic",
          "set points 3 4", "created: method cubic points 3. 4. size 5 plain 7 label two words"}},
        // A typed `@` argument replaces the saved value of that name.
        {"kovra.hostdict args @method bezier",
         {{"method", "cubic"}, {"size", "9"}},
         {"new 3 arguments, 0 objects", "dictionary: method bezier, size 9",
          "set points 0. 0. 1. 1.", "set method bezier",
          "created: method bezier points 0. 0. 1. 1. size 9 plain 0 label two words"}},
        // Unknown names are reported once, by attr_args_process; a name
        // without values sets nothing.
        {"kovra.hostdict args @nosuch 1 @plain @label",
         {},
         {"new 5 arguments, 0 objects", "dictionary: nosuch 1", "set method linear",
          "set points 0. 0. 1. 1.", "error: doesn't understand \"nosuch\"",
          std::string("created: ") + kDefaults}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        Patch patch;
        Dictionary saved(c.saved);
        kovra::host::clearLog();
        t_object* x = kovra::host::createObject(c.box, saved.d);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(posts(patch, "kovra.hostdict"), c.posts);
        kovra::host::freeObject(x);
    }
}

TEST(CreationDictionary, ANewObjectHasItsStateBeforeAnythingArrives) {
    Patch patch;
    t_object* x = patch.create("kovra.hostdict none @size 3");
    kovra::host::clearLog();
    patch.send(x, "state");
    EXPECT_EQ(posts(patch, "kovra.hostdict"),
              (std::vector<std::string>{std::string("state: ") + kDefaults}));
}

TEST(CreationDictionary, ALaterDictionaryNeverUndoesAnAttributeArgument) {
    Patch patch;
    t_object* x = patch.create("kovra.hostdict @method bezier");
    patch.send(x, "apply method cubic");
    patch.send(x, "apply size 3");
    patch.send(x, "apply points 1 2");
    kovra::host::clearLog();
    patch.send(x, "state");
    EXPECT_EQ(posts(patch, "kovra.hostdict"),
              (std::vector<std::string>{
                  "state: method bezier points 1. 2. size 3 plain 0 label two words"}));
    // Messages still change it.
    patch.send(x, "method cubic");
    EXPECT_EQ(object_attr_getsym(x, gensym("method")), gensym("cubic"));
}

TEST(CreationDictionary, ClassesWithoutOneIgnoreSavedValues) {
    Patch patch;
    Dictionary saved({{"count", "4"}});
    t_object* x = kovra::host::createObject("kovra.hosttest", saved.d);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(object_attr_getlong(x, gensym("count")), 0);
    // attr_dictionary_process itself works on any object.
    EXPECT_EQ(attr_dictionary_process(x, saved.d), MAX_ERR_NONE);
    EXPECT_EQ(object_attr_getlong(x, gensym("count")), 4);
    EXPECT_EQ(attr_dictionary_process(x, nullptr), MAX_ERR_INVALID_PTR);
    kovra::host::freeObject(x);
    EXPECT_EQ(attr_dictionary_process(x, saved.d), MAX_ERR_INVALID_PTR);
}

TEST(Dictionaries, KeepEntriesInOrderAndReplaceInPlace) {
    kovra::host::initialise();
    t_dictionary* d = dictionary_new();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dictionary_appendlong(d, gensym("a"), 1), MAX_ERR_NONE);
    EXPECT_EQ(dictionary_appendfloat(d, gensym("b"), 2.5), MAX_ERR_NONE);
    EXPECT_EQ(dictionary_appendsym(d, gensym("c"), gensym("x")), MAX_ERR_NONE);
    t_atom three[3] = {longAtom(1), floatAtom(-0.5), symAtom("y z")};
    EXPECT_EQ(dictionary_appendatoms(d, gensym("d"), 3, three), MAX_ERR_NONE);
    EXPECT_EQ(dictionary_appendatoms(d, gensym("e"), 0, nullptr), MAX_ERR_NONE);
    t_atom one = symAtom("again");
    EXPECT_EQ(dictionary_appendatom(d, gensym("a"), &one), MAX_ERR_NONE);

    EXPECT_EQ(dictionary_getentrycount(d), 5);
    long count = 0;
    t_symbol** keys = nullptr;
    ASSERT_EQ(dictionary_getkeys(d, &count, &keys), MAX_ERR_NONE);
    ASSERT_EQ(count, 5);
    const char* order[] = {"a", "b", "c", "d", "e"};
    for (long i = 0; i < count; ++i) {
        EXPECT_EQ(keys[i], gensym(order[i]));
    }
    dictionary_freekeys(d, count, keys);

    struct Case {
        const char* key;
        const char* atoms;
    };
    const Case cases[] = {
        {"a", "again"}, {"b", "2.5"}, {"c", "x"}, {"d", "1 -0.5 y z"}, {"e", ""}, {"f", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(entryText(d, c.key), c.atoms);
        EXPECT_EQ(dictionary_hasentry(d, gensym(c.key)) != 0, std::string(c.atoms) != "<none>");
    }

    t_atom_long l = 0;
    double f = 0;
    t_symbol* s = nullptr;
    t_atom a;
    EXPECT_EQ(dictionary_getlong(d, gensym("b"), &l), MAX_ERR_NONE);
    EXPECT_EQ(l, 2);
    EXPECT_EQ(dictionary_getfloat(d, gensym("d"), &f), MAX_ERR_NONE);
    EXPECT_EQ(f, 1.0);
    EXPECT_EQ(dictionary_getsym(d, gensym("c"), &s), MAX_ERR_NONE);
    EXPECT_EQ(s, gensym("x"));
    // An empty list has no first atom, but is an atom array all the same.
    EXPECT_EQ(dictionary_getfloat(d, gensym("e"), &f), MAX_ERR_GENERIC);
    EXPECT_EQ(dictionary_getatom(d, gensym("e"), &a), MAX_ERR_NONE);
    EXPECT_EQ(atom_gettype(&a), A_OBJ);
    EXPECT_EQ(dictionary_getlong(d, gensym("f"), &l), MAX_ERR_GENERIC);

    long argc = 0;
    t_atom* argv = nullptr;
    EXPECT_EQ(dictionary_getatoms(d, gensym("d"), &argc, &argv), MAX_ERR_NONE);
    ASSERT_EQ(argc, 3);
    EXPECT_EQ(atom_getsym(&argv[2]), gensym("y z"));
    // A copy into atoms the caller gives, when there are enough of them.
    t_atom mine[3];
    argv = mine;
    argc = 3;
    EXPECT_EQ(dictionary_copyatoms(d, gensym("d"), &argc, &argv), MAX_ERR_NONE);
    EXPECT_EQ(argv, mine);
    EXPECT_EQ(kovra::host::atomsText(argc, argv), "1 -0.5 y z");

    EXPECT_EQ(dictionary_deleteentry(d, gensym("b")), MAX_ERR_NONE);
    EXPECT_EQ(dictionary_deleteentry(d, gensym("b")), MAX_ERR_GENERIC);
    EXPECT_EQ(dictionary_getentrycount(d), 4);
    EXPECT_EQ(dictionary_clear(d), MAX_ERR_NONE);
    EXPECT_EQ(dictionary_getentrycount(d), 0);
    EXPECT_EQ(object_classname(d), gensym("dictionary"));
    EXPECT_EQ(object_free(d), MAX_ERR_NONE);
    EXPECT_TRUE(kovra::host::isIdle());
}
