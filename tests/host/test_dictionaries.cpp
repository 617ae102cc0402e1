// Host dictionaries as externals use them: values of every kind and who owns
// them, named dictionaries with their references, and subscription: the
// attach notice on the main thread, notifications in the caller's thread.
#include "dictionary_text.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace kovra::test;

namespace {

// gensym keeps one symbol for each text, so the tests compare keys, names and symbol values as
// pointers.
t_symbol* sym(const char* s) {
    return gensym(s);
}

// Text is split as in an object box: `hello "big world"` gives two atoms, and a text without words
// gives none.
std::vector<t_atom> atoms(const char* text) {
    return kovra::host::parseAtoms(text);
}

// The assertion returns only from this helper, so a test goes on after a failed append. A text
// without words still makes an entry, one that holds an empty list.
void append(t_dictionary* d, const char* key, const char* text) {
    std::vector<t_atom> a = atoms(text);
    ASSERT_EQ(dictionary_appendatoms(d, sym(key), static_cast<long>(a.size()), a.data()),
              MAX_ERR_NONE);
}

// Whether the object is still alive (the host knows its class).
bool alive(const void* x) {
    // Tests pass pointers here that they expect to be freed, so the helper itself must not read
    // through x; it only hands the address to the host.
    return object_classname(const_cast<void*>(x)) != sym("");
}

// A dictionary freed at the end of the test.
struct Owned {
    // Only for a dictionary that stays with the test. One that is appended to another dictionary,
    // or registered and then released, is freed there, and this guard would free it a second time.
    Owned() : d(dictionary_new()) {}
    ~Owned() { object_free(d); }
    // A copy would hold the same pointer, and both destructors would free it.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    t_dictionary* d;
};

t_object* obj(void* x) {
    return static_cast<t_object*>(x);
}

}  // namespace

// How a value is stored depends on the number of atoms: exactly one is kept as it is, while none
// or several go into one atom array object. The table reads each entry back both ways, as the
// single atom of dictionary_getatom and as the list of dictionary_getatoms.
TEST(DictionaryValues, OneAtomStaysAnAtomAndSeveralBecomeOneAtomArray) {
    kovra::host::initialise();
    Owned o;
    append(o.d, "one", "42");
    append(o.d, "two", "1 2.5");
    append(o.d, "words", "hello \"big world\"");
    append(o.d, "none", "");
    EXPECT_EQ(dictionaryText(o.d),
              "{one: 42, two: [1 2.5], words: [hello \"big world\"], none: []}");

    struct Case {
        const char* key;
        // Type of the atom from dictionary_getatom: A_OBJ stands for the array as a whole, not for
        // its first element.
        long type;
        const char* atoms;  // dictionary_getatoms, as text
        bool isArray;
    };
    const Case cases[] = {
        {"one", A_LONG, "42", false},
        {"two", A_OBJ, "1 2.5", true},
        {"words", A_OBJ, "hello big world", true},
        {"none", A_OBJ, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        t_atom a;
        ASSERT_EQ(dictionary_getatom(o.d, sym(c.key), &a), MAX_ERR_NONE);
        EXPECT_EQ(atom_gettype(&a), c.type);
        EXPECT_EQ(dictionary_entryisatomarray(o.d, sym(c.key)) != 0, c.isArray);
        EXPECT_EQ(dictionary_entryisdictionary(o.d, sym(c.key)), 0);
        long argc = 0;
        t_atom* argv = nullptr;
        ASSERT_EQ(dictionary_getatoms(o.d, sym(c.key), &argc, &argv), MAX_ERR_NONE);
        EXPECT_EQ(kovra::host::atomsText(argc, argv), c.atoms);
        if (c.isArray) {
            long n = 0;
            t_atom* own = nullptr;
            ASSERT_EQ(atomarray_getatoms(static_cast<t_atomarray*>(atom_getobj(&a)), &n, &own),
                      MAX_ERR_NONE);
            // Both calls give the same address, so argv points into the array that the entry
            // holds. It must not be freed here, and it is good only while the entry keeps that
            // array.
            EXPECT_EQ(own, argv);
            EXPECT_EQ(atomarray_getsize(static_cast<t_atomarray*>(atom_getobj(&a))), n);
        }
    }
    t_atom_long l = 0;
    // The scalar getters read the first atom of a list: [1 2.5] gives 1. The entry `none` has no
    // first atom, so the same call on it fails although the key exists.
    EXPECT_EQ(dictionary_getlong(o.d, sym("two"), &l), MAX_ERR_NONE);
    EXPECT_EQ(l, 1);
    EXPECT_EQ(dictionary_getlong(o.d, sym("none"), &l), MAX_ERR_GENERIC);
    t_atom a;
    EXPECT_EQ(dictionary_getatom(o.d, sym("missing"), &a), MAX_ERR_GENERIC);
}

// Replacing a value never moves its key. Five appends leave four entries, with `a` still first
// although it was written again after `c`.
TEST(DictionaryValues, AnExistingKeyTakesTheNewValueInItsPlaceAndANewKeyGoesLast) {
    kovra::host::initialise();
    Owned o;
    append(o.d, "a", "1");
    append(o.d, "b", "2");
    append(o.d, "c", "3");
    append(o.d, "a", "x y");  // the duplicate attribute case: last one wins, first place kept
    append(o.d, "d", "4");
    EXPECT_EQ(dictionaryText(o.d), "{a: [x y], b: 2, c: 3, d: 4}");
    EXPECT_EQ(dictionary_getentrycount(o.d), 4);
}

// Follows each kind of held object through replacing, deleting and clearing. Once an append has
// succeeded, the dictionary frees the value; after a refused append the caller still owns it.
TEST(DictionaryValues, ADictionaryOwnsItsSubDictionariesArraysAndStrings) {
    kovra::host::initialise();
    t_dictionary* d = dictionary_new();
    t_dictionary* inner = dictionary_new();
    append(inner, ".text", "x");
    // From here on d owns inner, so the test never frees inner itself.
    ASSERT_EQ(dictionary_appenddictionary(d, sym("child"), obj(inner)), MAX_ERR_NONE);
    ASSERT_EQ(dictionary_appendstring(d, sym("s"), "two words"), MAX_ERR_NONE);
    t_atom two[2] = {longAtom(1), longAtom(2)};
    t_atomarray* array = atomarray_new(2, two);
    ASSERT_EQ(dictionary_appendatomarray(d, sym("arr"), obj(array)), MAX_ERR_NONE);
    EXPECT_EQ(dictionaryText(d), "{child: {.text: x}, s: <string two words>, arr: [1 2]}");

    t_object* got = nullptr;
    ASSERT_EQ(dictionary_getdictionary(d, sym("child"), &got), MAX_ERR_NONE);
    EXPECT_EQ(got, obj(inner));
    t_atom a;
    ASSERT_EQ(dictionary_getatom(d, sym("child"), &a), MAX_ERR_NONE);
    EXPECT_EQ(atom_getobj(&a), inner);
    EXPECT_TRUE(dictionary_entryisdictionary(d, sym("child")));
    const char* text = nullptr;
    ASSERT_EQ(dictionary_getstring(d, sym("s"), &text), MAX_ERR_NONE);
    EXPECT_STREQ(text, "two words");
    EXPECT_TRUE(dictionary_entryisstring(d, sym("s")));
    EXPECT_EQ(dictionary_getstring(d, sym("child"), &text), MAX_ERR_GENERIC);

    // A string writes as a symbol of its text.
    ASSERT_EQ(dictionary_getatom(d, sym("s"), &a), MAX_ERR_NONE);
    // A null pointer makes atom_gettext allocate the text, which the caller then frees. It is set
    // to null again before the second call, because the old address would be taken for a buffer to
    // write into.
    char* written = nullptr;
    long size = 0;
    ASSERT_EQ(atom_gettext(1, &a, &size, &written, OBEX_UTIL_ATOM_GETTEXT_SYM_NO_QUOTE),
              MAX_ERR_NONE);
    EXPECT_STREQ(written, "two words");
    sysmem_freeptr(written);
    written = nullptr;
    ASSERT_EQ(atom_gettext(1, &a, &size, &written, 0), MAX_ERR_NONE);
    EXPECT_STREQ(written, "\"two words\"");
    sysmem_freeptr(written);

    // Replacing a value frees the old one; appending the held object again does not.
    ASSERT_EQ(dictionary_appenddictionary(d, sym("child"), obj(inner)), MAX_ERR_NONE);
    EXPECT_TRUE(alive(inner));
    // The long 7 replaces the held dictionary, which frees inner. After this line inner is only an
    // address to ask the host about. The array under `arr` is another entry's value and must
    // survive.
    append(d, "child", "7");
    EXPECT_FALSE(alive(inner));
    EXPECT_TRUE(alive(array));
    ASSERT_EQ(dictionary_deleteentry(d, sym("arr")), MAX_ERR_NONE);
    EXPECT_FALSE(alive(array));

    // Nothing but a dictionary goes in as one, and never the dictionary itself.
    t_dictionary* other = dictionary_new();
    EXPECT_EQ(dictionary_appenddictionary(d, sym("self"), obj(d)), MAX_ERR_INVALID_PTR);
    EXPECT_EQ(dictionary_appenddictionary(d, sym("x"), nullptr), MAX_ERR_INVALID_PTR);
    // Each refused append below leaves its argument with the test. That is why this array is freed
    // by hand, and why `other` is still there to be appended further down.
    t_atomarray* notADictionary = atomarray_new(0, nullptr);
    EXPECT_EQ(dictionary_appenddictionary(d, sym("x"), obj(notADictionary)), MAX_ERR_INVALID_PTR);
    EXPECT_EQ(dictionary_appendatomarray(d, sym("x"), obj(other)), MAX_ERR_INVALID_PTR);
    EXPECT_FALSE(dictionary_hasentry(d, sym("x")));
    object_free(notADictionary);

    // A dictionary atom given to appendatom is owned the same way.
    t_atom otherAtom;
    atom_setobj(&otherAtom, other);
    ASSERT_EQ(dictionary_appendatom(d, sym("other"), &otherAtom), MAX_ERR_NONE);
    // Clearing frees the held values but not d itself, which still needs its own object_free.
    EXPECT_EQ(dictionary_clear(d), MAX_ERR_NONE);
    EXPECT_FALSE(alive(other));
    EXPECT_EQ(object_free(d), MAX_ERR_NONE);
}

// The list mixes a dictionary, a box and a number. Freeing d frees the array, and with it inner,
// but the box belongs to the patch and must outlive any list that mentions it.
TEST(DictionaryValues, AnAtomArrayOwnsTheDictionariesAmongItsAtomsButNotOtherObjects) {
    kovra::test::Patch patch;
    t_object* box = patch.create("kovra.hostsubscriber");
    t_dictionary* inner = dictionary_new();
    t_atom list[3];
    atom_setobj(&list[0], inner);
    atom_setobj(&list[1], box);
    atom_setlong(&list[2], 5);
    t_dictionary* d = dictionary_new();
    ASSERT_EQ(dictionary_appendatoms(d, sym("mixed"), 3, list), MAX_ERR_NONE);
    t_atom a;
    ASSERT_EQ(dictionary_getatom(d, sym("mixed"), &a), MAX_ERR_NONE);
    // The atom a is both source and result here. The array pointer is taken out of it before the
    // call, so the call may overwrite it with element 1.
    ASSERT_EQ(atomarray_getindex(static_cast<t_atomarray*>(atom_getobj(&a)), 1, &a), MAX_ERR_NONE);
    EXPECT_EQ(atom_getobj(&a), box);
    EXPECT_EQ(atomarray_getindex(nullptr, 0, &a), MAX_ERR_INVALID_PTR);
    object_free(d);
    EXPECT_FALSE(alive(inner));
    EXPECT_TRUE(alive(box));
}

// Moving a value takes three steps in this order: read the atom, chuck the entry, append the atom
// elsewhere. Deleting instead of chucking would free the object that the atom still points to.
TEST(DictionaryValues, ChuckingAnEntryHandsItsValueOverAndTheKeyComesBackLast) {
    kovra::host::initialise();
    Owned o;
    t_dictionary* inner = dictionary_new();
    append(inner, "k", "v");
    append(o.d, "a", "1");
    ASSERT_EQ(dictionary_appenddictionary(o.d, sym("b"), obj(inner)), MAX_ERR_NONE);
    append(o.d, "c", "3");

    // chuckentry returns only an error code, so the value has to be fetched first. Between the
    // chuck and the next append nothing owns inner, and this atom is the test's way to pass it on.
    t_atom held;
    ASSERT_EQ(dictionary_getatom(o.d, sym("b"), &held), MAX_ERR_NONE);
    ASSERT_EQ(dictionary_chuckentry(o.d, sym("b")), MAX_ERR_NONE);
    EXPECT_EQ(dictionary_chuckentry(o.d, sym("b")), MAX_ERR_GENERIC);
    EXPECT_TRUE(alive(inner));
    EXPECT_EQ(dictionaryText(o.d), "{a: 1, c: 3}");

    // The wrapper step of the compact form: the value moves under "0" of a new
    // dictionary, which takes the key's place at the end.
    t_dictionary* wrapper = dictionary_new();
    // The wrapper takes ownership of inner with this append, and o.d takes the wrapper two lines
    // later, so freeing o.d at the end reaches all three.
    ASSERT_EQ(dictionary_appendatom(wrapper, sym("0"), &held), MAX_ERR_NONE);
    append(wrapper, "1", "y");
    ASSERT_EQ(dictionary_appenddictionary(o.d, sym("b"), obj(wrapper)), MAX_ERR_NONE);
    EXPECT_EQ(dictionaryText(o.d), "{a: 1, c: 3, b: {0: {k: v}, 1: y}}");

    // A list moves the same way, as its atom array.
    append(o.d, "list", "p q");
    ASSERT_EQ(dictionary_getatom(o.d, sym("list"), &held), MAX_ERR_NONE);
    ASSERT_EQ(dictionary_chuckentry(o.d, sym("list")), MAX_ERR_NONE);
    // The atom holds the array object itself, so it goes in as the list [p q] and not as a list
    // containing a list.
    ASSERT_EQ(dictionary_appendatom(o.d, sym("moved"), &held), MAX_ERR_NONE);
    EXPECT_EQ(dictionaryText(o.d), "{a: 1, c: 3, b: {0: {k: v}, 1: y}, moved: [p q]}");
}

// The keys are neither sorted nor alike in form, so an implementation that sorts them, or treats
// digits, `@` or `.` specially, would give another order.
TEST(DictionaryValues, KeysComeInOrderAndCountsFollowEveryChange) {
    kovra::host::initialise();
    Owned o;
    const char* keys[] = {"z", "0", "@a", ".text", "b"};
    for (const char* k : keys) {
        append(o.d, k, "1");
    }
    long count = 0;
    t_symbol** got = nullptr;
    ASSERT_EQ(dictionary_getkeys(o.d, &count, &got), MAX_ERR_NONE);
    ASSERT_EQ(count, 5);
    for (long i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], sym(keys[i]));
    }
    dictionary_freekeys(o.d, count, got);
    ASSERT_EQ(dictionary_deleteentry(o.d, sym("0")), MAX_ERR_NONE);
    EXPECT_EQ(dictionary_getentrycount(o.d), 4);
    // Unlike a replaced key, a deleted one loses its place: `0` was second and comes back last.
    append(o.d, "0", "2");
    EXPECT_EQ(dictionaryText(o.d), "{z: 1, @a: 1, .text: 1, b: 1, 0: 2}");
    ASSERT_EQ(dictionary_clear(o.d), MAX_ERR_NONE);
    EXPECT_EQ(dictionaryText(o.d), "{}");
}

// No time limit is asserted. A search through all the keys on each append would need about 100000
// * 100000 / 2, or five billion, comparisons, which would show as a very slow test.
TEST(DictionaryValues, ManyKeysStayQuickToFindAndKeepTheirOrder) {
    kovra::host::initialise();
    Owned o;
    const long n = 100000;
    for (long i = 0; i < n; ++i) {
        ASSERT_EQ(dictionary_appendlong(o.d, sym(std::to_string(i).c_str()), i), MAX_ERR_NONE);
    }
    // A step of 997 samples 101 keys, from 0 to 99700.
    for (long i = 0; i < n; i += 997) {
        // Starts at -1 because 0 is the value stored under key 0, so a getter that reports success
        // without writing is noticed.
        t_atom_long v = -1;
        ASSERT_EQ(dictionary_getlong(o.d, sym(std::to_string(i).c_str()), &v), MAX_ERR_NONE);
        EXPECT_EQ(v, i);
    }
    long count = 0;
    t_symbol** keys = nullptr;
    ASSERT_EQ(dictionary_getkeys(o.d, &count, &keys), MAX_ERR_NONE);
    ASSERT_EQ(count, n);
    EXPECT_EQ(keys[n - 1], sym(std::to_string(n - 1).c_str()));
    dictionary_freekeys(o.d, count, keys);
}

// Edits at random against a list of (key, value) pairs kept in order, while
// the dictionary grows from nothing to a few dozen keys and shrinks back, and
// again: after every edit each key of a pool answers as the list says.
TEST(DictionaryValues, EveryKeyAnswersAsAnOrderedListSaysWhileKeysComeAndGo) {
    kovra::host::initialise();
    Owned o;
    // The expected content in insertion order: an append of a known key changes its value in
    // place, an append of a new key goes to the end, and a removal closes the gap.
    std::vector<std::pair<t_symbol*, long>> model;
    std::vector<t_symbol*> pool;
    for (int i = 0; i < 40; ++i) {
        pool.push_back(sym(("k" + std::to_string(i)).c_str()));
    }
    // The iterator it returns is good only until the model next changes. Each branch below
    // therefore uses `at` before its own edit of the model, or for that edit, and not after.
    auto entryOf = [&model](t_symbol* key) {
        return std::find_if(model.begin(), model.end(), [key](const auto& e) { return e.first == key; });
    };
    // The fixed seed gives the same edits on every run, so a failing step number can be reached
    // again.
    std::mt19937 random(7);
    for (int step = 0; step < 4000; ++step) {
        // Phases of growing and of shrinking, so the size crosses any
        // threshold both ways many times.
        const bool growing = (step / 250) % 2 == 0;
        t_symbol* key = pool[random() % pool.size()];
        auto at = entryOf(key);
        const unsigned roll = random() % 10;
        // Steps 999, 1999, 2999 and 3999 clear everything instead, so the dictionary is also
        // refilled after a clear.
        if (step % 1000 == 999) {
            ASSERT_EQ(dictionary_clear(o.d), MAX_ERR_NONE);
            model.clear();
        } else if (roll < (growing ? 9u : 1u)) {
            ASSERT_EQ(dictionary_appendlong(o.d, key, step), MAX_ERR_NONE);
            if (at == model.end()) {
                model.emplace_back(key, step);
            } else {
                at->second = step;
            }
        } else {
            // Odd rolls chuck and even rolls delete. Both must take the key out and fail alike on
            // an absent one. The values are plain longs, so a chucked entry leaves no object for
            // the test to free.
            const t_max_err err =
                roll % 2 ? dictionary_chuckentry(o.d, key) : dictionary_deleteentry(o.d, key);
            EXPECT_EQ(err, at == model.end() ? MAX_ERR_GENERIC : MAX_ERR_NONE);
            if (at != model.end()) {
                model.erase(at);
            }
        }
        SCOPED_TRACE("after step " + std::to_string(step) + ", " + std::to_string(model.size()) + " keys");
        ASSERT_EQ(dictionary_getentrycount(o.d), static_cast<t_atom_long>(model.size()));
        long count = 0;
        t_symbol** keys = nullptr;
        ASSERT_EQ(dictionary_getkeys(o.d, &count, &keys), MAX_ERR_NONE);
        ASSERT_EQ(count, static_cast<long>(model.size()));
        for (long i = 0; i < count; ++i) {
            EXPECT_EQ(keys[i], model[static_cast<std::size_t>(i)].first);
        }
        dictionary_freekeys(o.d, count, keys);
        // The whole pool is asked, not only the edited key, so an edit that loses or revives some
        // other key fails at the step that did it.
        for (t_symbol* k : pool) {
            auto want = entryOf(k);
            t_atom_long value = -1;
            const t_max_err err = dictionary_getlong(o.d, k, &value);
            EXPECT_EQ(dictionary_hasentry(o.d, k), want != model.end() ? 1 : 0) << k->s_name;
            if (want == model.end()) {
                EXPECT_EQ(err, MAX_ERR_GENERIC) << k->s_name;
            } else {
                EXPECT_EQ(err, MAX_ERR_NONE) << k->s_name;
                EXPECT_EQ(value, want->second) << k->s_name;
            }
        }
    }
}

// Builds a chain of 100000 dictionaries, each the value of the one before, and frees the top.
// Freeing with one nested call per level could exhaust the stack, so the release has to work
// without recursion, through direct entries as well as through atom arrays.
TEST(DictionaryValues, DictionariesNestedFarDeeperThanAStackFreeAllTheSame) {
    kovra::host::initialise();
    for (bool inArrays : {false, true}) {
        SCOPED_TRACE(inArrays);
        t_dictionary* top = dictionary_new();
        t_dictionary* d = top;
        for (int i = 0; i < 100000; ++i) {
            t_dictionary* next = dictionary_new();
            if (inArrays) {
                // Two atoms are needed to get an array: a single dictionary atom would be stored
                // directly, and this round would repeat the first one.
                t_atom pair[2];
                atom_setobj(&pair[0], next);
                atom_setlong(&pair[1], i);
                dictionary_appendatoms(d, sym("e"), 2, pair);
            } else {
                dictionary_appenddictionary(d, sym("e"), obj(next));
            }
            d = next;
        }
        EXPECT_EQ(object_free(top), MAX_ERR_NONE);
        // d is the innermost dictionary by now, so its end shows that the release went down the
        // whole chain.
        EXPECT_FALSE(alive(d));
    }
}

// Each thread writes its own key, and all of them replace the one under `shared`. Single calls
// must be whole, but nothing holds the dictionary still between two calls.
TEST(DictionaryValues, CallsFromSeveralThreadsAtOnceEachTakeEffectWhole) {
    kovra::host::initialise();
    Owned o;
    const int threads = 4;
    const int rounds = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&o, t] {
            const std::string mine = "k" + std::to_string(t);
            for (int i = 0; i < rounds; ++i) {
                t_atom pair[2] = {longAtom(i), longAtom(i)};
                dictionary_appendatoms(o.d, gensym(mine.c_str()), 2, pair);
                t_dictionary* sub = dictionary_new();
                dictionary_appendlong(sub, gensym("i"), i);
                // Another thread may replace this entry, and so free sub, as soon as the call
                // returns. Nothing may use sub after this line.
                dictionary_appenddictionary(o.d, gensym("shared"), reinterpret_cast<t_object*>(sub));
                long argc = 0;
                t_atom* argv = nullptr;
                // With argv null the call allocates a copy, which stays valid whatever happens to
                // the entry and is freed below.
                if (dictionary_copyatoms(o.d, gensym(mine.c_str()), &argc, &argv) == MAX_ERR_NONE) {
                    // Both atoms of one append, never a mix of two.
                    EXPECT_EQ(argc, 2);
                    EXPECT_EQ(atom_getlong(&argv[0]), atom_getlong(&argv[1]));
                    sysmem_freeptr(argv);
                }
                long count = 0;
                t_symbol** keys = nullptr;
                dictionary_getkeys(o.d, &count, &keys);
                dictionary_freekeys(o.d, count, keys);
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // One key for each of the four threads, plus `shared`, makes 5.
    EXPECT_EQ(dictionary_getentrycount(o.d), threads + 1);
}

// Registration holds the first reference, each successful find adds one, and each release takes
// one away. The dictionary and its name go with the last release, whichever caller makes it.
TEST(NamedDictionaries, RegistrationGivesTheNameAndReferencesKeepTheDictionary) {
    kovra::host::initialise();
    t_dictionary* d = dictionary_new();
    t_symbol* name = sym("named.keep");
    ASSERT_EQ(dictobj_register(d, &name), d);
    EXPECT_EQ(dictobj_namefromptr(d), sym("named.keep"));
    // Registering again under its own name changes nothing; another name or
    // another dictionary under this name is refused.
    EXPECT_EQ(dictobj_register(d, &name), d);
    t_symbol* otherName = sym("named.other");
    EXPECT_EQ(dictobj_register(d, &otherName), nullptr);
    t_dictionary* second = dictionary_new();
    EXPECT_EQ(dictobj_register(second, &name), nullptr);
    EXPECT_EQ(dictobj_namefromptr(second), nullptr);

    // The count goes from 1 to 2 here, to 1 at the next release, back to 2 with the second find,
    // then down to 0 over the last two releases, which frees d.
    t_dictionary* found = dictobj_findregistered_retain(sym("named.keep"));
    EXPECT_EQ(found, d);
    EXPECT_EQ(dictobj_findregistered_retain(sym("named.nothing")), nullptr);
    EXPECT_EQ(dictobj_release(d), MAX_ERR_NONE);  // the registration's own reference
    EXPECT_TRUE(alive(d));
    EXPECT_EQ(dictobj_findregistered_retain(sym("named.keep")), d);
    EXPECT_EQ(dictobj_release(d), MAX_ERR_NONE);
    EXPECT_EQ(dictobj_release(found), MAX_ERR_NONE);  // the last one
    EXPECT_FALSE(alive(d));
    EXPECT_EQ(dictobj_findregistered_retain(sym("named.keep")), nullptr);
    // A failed release frees nothing, so second can still be registered below.
    EXPECT_EQ(dictobj_release(second), MAX_ERR_GENERIC);  // never registered

    // The name is free again.
    ASSERT_EQ(dictobj_register(second, &name), second);
    EXPECT_EQ(dictobj_release(second), MAX_ERR_NONE);
    EXPECT_FALSE(alive(second));
}

TEST(NamedDictionaries, WithoutANameOneIsMadeUp) {
    kovra::host::initialise();
    t_dictionary* d = dictionary_new();
    // The name is passed by address so that the host can write the one it chose.
    t_symbol* name = nullptr;
    ASSERT_EQ(dictobj_register(d, &name), d);
    ASSERT_NE(name, nullptr);
    EXPECT_NE(name, sym(""));
    EXPECT_EQ(dictobj_findregistered_retain(name), d);
    dictobj_release(d);
    // Two releases are needed: one for the registration and one for the find above.
    dictobj_release(d);
    EXPECT_FALSE(alive(d));
}

// Covers both orders: subscribing before the name exists and after. Either way the object gets one
// attach notice, and it gets it while the main thread is pumped, not inside the call that caused
// it.
TEST(Subscription, AnAttachNoticeArrivesOnTheMainThreadWhenTheNameIsRegistered) {
    Patch patch;
    t_object* early = patch.create("kovra.hostsubscriber");
    Recorder& heard = patch.record(early, 0);
    patch.send(early, "subscribe sub.first");
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_TRUE(patch.windowContains("kovra.hostsubscriber: subscribed sub.first: not registered"));
    EXPECT_EQ(heard.size(), 0u);

    t_dictionary* d = dictionary_new();
    append(d, "k", "1");
    t_symbol* name = sym("sub.first");
    // Registering on another thread makes the thread check below meaningful: a notice delivered
    // directly would carry the registrar's id.
    std::thread registrar([&] { dictobj_register(d, &name); });
    registrar.join();
    ASSERT_TRUE(patch.pumpUntil([&] { return heard.size() == 1; }));
    // The closing number follows the number of entries in the dictionary, here the single key `k`.
    EXPECT_EQ(heard.at(0).text(), "notify sub.first subscribe_attach dictionary 1");
    EXPECT_EQ(heard.at(0).thread, std::this_thread::get_id());

    // A subscriber that comes later is attached at once; its notice is queued,
    // even on the main thread.
    t_object* late = patch.create("kovra.hostsubscriber");
    Recorder& lateHeard = patch.record(late, 0);
    patch.send(late, "subscribe sub.first");
    EXPECT_TRUE(patch.windowContains("kovra.hostsubscriber: subscribed sub.first: registered"));
    EXPECT_EQ(lateHeard.size(), 0u);
    ASSERT_TRUE(patch.pumpUntil([&] { return lateHeard.size() == 1; }));
    EXPECT_EQ(lateHeard.at(0).text(), "notify sub.first subscribe_attach dictionary 1");
    // The later subscription brings a notice to the new object only; the early one is not told
    // again.
    EXPECT_EQ(heard.size(), 1u);
    dictobj_release(d);
}

// Each attached object starts with one message, its attach notice, so the first modification is
// message 2, at index 1. The third object subscribes to another name and must hear nothing
// throughout.
TEST(Subscription, NotifyReachesEveryAttachedObjectInTheCallersThread) {
    Patch patch;
    t_dictionary* d = dictionary_new();
    t_symbol* name = sym("sub.notify");
    ASSERT_EQ(dictobj_register(d, &name), d);
    t_object* a = patch.create("kovra.hostsubscriber");
    t_object* b = patch.create("kovra.hostsubscriber");
    t_object* elsewhere = patch.create("kovra.hostsubscriber");
    Recorder& heardA = patch.record(a, 0);
    Recorder& heardB = patch.record(b, 0);
    Recorder& heardElsewhere = patch.record(elsewhere, 0);
    patch.send(a, "subscribe sub.notify");
    patch.send(b, "subscribe sub.notify");
    patch.send(elsewhere, "subscribe sub.else");
    ASSERT_TRUE(patch.pumpUntil([&] { return heardA.size() == 1 && heardB.size() == 1; }));

    std::thread::id modifier;
    std::thread worker([&] {
        modifier = std::this_thread::get_id();
        kovra::host::sendText(a, 0, "modify sub.notify k 1 2");
    });
    worker.join();
    // Nothing was pumped since the worker ended, so a queued notification would not be here yet.
    ASSERT_EQ(heardA.size(), 2u);  // synchronous: already there when the call returned
    ASSERT_EQ(heardB.size(), 2u);
    EXPECT_EQ(heardA.at(1).text(), "notify sub.notify modified dictionary 1");
    EXPECT_EQ(heardB.at(1).text(), "notify sub.notify modified dictionary 1");
    EXPECT_EQ(heardA.at(1).thread, modifier);
    EXPECT_EQ(heardB.at(1).thread, modifier);
    EXPECT_EQ(heardElsewhere.size(), 0u);
    EXPECT_EQ(dictionaryText(d), "{k: [1 2]}");

    // Unsubscribing ends it; an unregistered sender notifies nobody.
    patch.send(a, "unsubscribe sub.notify");
    // The object that makes the change is subscribed too, and hears its own modification.
    patch.send(b, "modify sub.notify k 3");
    EXPECT_EQ(heardA.size(), 2u);
    EXPECT_EQ(heardB.size(), 3u);
    t_dictionary* loose = dictionary_new();
    EXPECT_EQ(object_notify(loose, _sym_modified, nullptr), MAX_ERR_NONE);
    object_free(loose);
    EXPECT_EQ(heardB.size(), 3u);
    dictobj_release(d);
}

// Object a drops its subscription while the notification is being handed round. That round must
// still reach both objects, and the next one only b: a stays at 2 while b goes to 3.
TEST(Subscription, AHandlerMayUnsubscribeAndNotifyAgainFromInsideItsNotify) {
    Patch patch;
    t_dictionary* d = dictionary_new();
    t_symbol* name = sym("sub.inside");
    ASSERT_EQ(dictobj_register(d, &name), d);
    t_object* a = patch.create("kovra.hostsubscriber");
    t_object* b = patch.create("kovra.hostsubscriber");
    Recorder& heardA = patch.record(a, 0);
    Recorder& heardB = patch.record(b, 0);
    patch.send(a, "subscribe sub.inside");
    patch.send(b, "subscribe sub.inside");
    ASSERT_TRUE(patch.pumpUntil([&] { return heardA.size() == 1 && heardB.size() == 1; }));
    patch.send(a, "leaveOnNotify sub.inside");
    patch.send(b, "modify sub.inside k 1");
    EXPECT_EQ(heardA.size(), 2u);
    EXPECT_EQ(heardB.size(), 2u);
    patch.send(b, "modify sub.inside k 2");
    EXPECT_EQ(heardA.size(), 2u);
    EXPECT_EQ(heardB.size(), 3u);
    dictobj_release(d);
}

// Two subscriptions by one object give one attach notice and one message per change, yet take two
// unsubscribes to end. The object that asks for class kovra.other is never attached, since the
// registered object is a dictionary.
TEST(Subscription, ASubscriptionCountsAndMayAskForOneClass) {
    Patch patch;
    t_object* x = patch.create("kovra.hostsubscriber");
    t_object* picky = patch.create("kovra.hostsubscriber");
    Recorder& heard = patch.record(x, 0);
    Recorder& pickyHeard = patch.record(picky, 0);
    patch.send(x, "subscribe sub.count");
    patch.send(x, "subscribe sub.count");
    patch.send(picky, "subscribe sub.count kovra.other");
    t_dictionary* d = dictionary_new();
    t_symbol* name = sym("sub.count");
    ASSERT_EQ(dictobj_register(d, &name), d);
    // Pumps until nothing is left instead of waiting for the first message, because a second
    // notice would be the failure.
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(pickyHeard.size(), 0u);
    patch.send(x, "unsubscribe sub.count");
    patch.send(x, "modify sub.count k 1");
    EXPECT_EQ(heard.size(), 2u);  // one subscription left
    patch.send(x, "unsubscribe sub.count");
    patch.send(x, "modify sub.count k 2");
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_EQ(pickyHeard.size(), 0u);
    // Both subscriptions are already used up, so one more unsubscribe is an error.
    EXPECT_EQ(object_unsubscribe(gensym("dictionary"), sym("sub.count"), nullptr, x),
              MAX_ERR_GENERIC);
    dictobj_release(d);
}

TEST(Subscription, AnAttachNoticeForAnObjectFreedFirstIsDropped) {
    Patch patch;
    t_dictionary* d = dictionary_new();
    t_symbol* name = sym("sub.freed");
    ASSERT_EQ(dictobj_register(d, &name), d);
    t_object* x = patch.create("kovra.hostsubscriber");
    patch.send(x, "subscribe sub.freed");
    // Must come before any pumping: the point is a notice whose receiver is gone when its turn
    // comes.
    patch.free(x);  // its notice is still queued
    ASSERT_TRUE(patch.pumpUntilIdle());
    // A new object that subscribes hears only its own notice.
    t_object* y = patch.create("kovra.hostsubscriber");
    Recorder& heard = patch.record(y, 0);
    patch.send(y, "subscribe sub.freed");
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(heard.size(), 1u);
    dictobj_release(d);
}

// A subscription belongs to the name and not to one dictionary. The object subscribes once and is
// attached in both rounds, although the first dictionary is freed in between.
TEST(Subscription, AFreedDictionaryLeavesItsNameAndItsSubscribersWaitForTheNext) {
    Patch patch;
    t_object* x = patch.create("kovra.hostsubscriber");
    Recorder& heard = patch.record(x, 0);
    patch.send(x, "subscribe sub.again");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        t_dictionary* d = dictionary_new();
        // Round 0 gets one entry and round 1 gets two, so the number in the notice tells which
        // dictionary it came from.
        for (int i = 0; i <= round; ++i) {
            append(d, std::to_string(i).c_str(), "1");
        }
        t_symbol* name = sym("sub.again");
        ASSERT_EQ(dictobj_register(d, &name), d);
        ASSERT_TRUE(patch.pumpUntil([&] { return heard.size() == static_cast<size_t>(round + 1); }));
        EXPECT_EQ(heard.at(round).text(),
                  "notify sub.again subscribe_attach dictionary " + std::to_string(round + 1));
        // This is the only reference, so the dictionary is freed and its name is vacant for the
        // next round.
        dictobj_release(d);
        EXPECT_EQ(dictobj_findregistered_retain(sym("sub.again")), nullptr);
    }
    patch.send(x, "modify sub.again k 1");
    EXPECT_TRUE(patch.windowContains("kovra.hostsubscriber: error: no dictionary sub.again"));
}

// One thread adds and removes subscriptions while another notifies the same dictionary. No message
// count is checked, since it depends on timing; a fault would show as a crash, a hang or a queue
// that never empties.
TEST(Subscription, NotifyingWhileSubscribersComeAndGoOnOtherThreadsIsSafe) {
    Patch patch;
    t_dictionary* d = dictionary_new();
    t_symbol* name = sym("sub.stress");
    ASSERT_EQ(dictobj_register(d, &name), d);
    std::vector<t_object*> objects;
    for (int i = 0; i < 4; ++i) {
        objects.push_back(patch.create("kovra.hostsubscriber"));
        patch.record(objects.back(), 0);
    }
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; i < 300; ++i) {
            // Goes round the four objects, including objects[0], which is sending modifications on
            // the other thread at the same time.
            t_object* x = objects[i % objects.size()];
            kovra::host::sendText(x, 0, "subscribe sub.stress");
            kovra::host::sendText(x, 0, "unsubscribe sub.stress");
        }
        done = true;
    });
    std::thread notifier([&] {
        int i = 0;
        while (!done) {
            kovra::host::sendText(objects[0], 0, "modify sub.stress k " + std::to_string(i++));
        }
    });
    churn.join();
    notifier.join();
    // Attach notices may have piled up while both threads ran, some for subscriptions that have
    // ended since. They are handled here, before the dictionary is released.
    ASSERT_TRUE(patch.pumpUntilIdle());
    dictobj_release(d);
}
