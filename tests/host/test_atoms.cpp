// Symbols, atoms, the word rules of box and message text, and the host's atom text.
#include "patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

using namespace kovra::test;
using kovra::host::atomText;
using kovra::host::parseAtoms;

namespace {

// Checks the path from text to symbols and atoms and back again, together with the allocation
// rules of the calls that hand memory to the caller. Most cases are tables whose atoms are turned
// into tagged strings, so one comparison covers both type and value: the long 12 gives "L:12"
// while the symbol gives "S:12". Expected float text relies on atomText, which has its own table
// of cases.
std::string describe(const t_atom& a) {
    switch (a.a_type) {
    case A_LONG:
        return "L:" + std::to_string(a.a_w.w_long);
    case A_FLOAT:
        return "F:" + atomText(a);
    case A_SYM:
        return std::string("S:") + a.a_w.w_sym->s_name;
    default:
        return "?";
    }
}

// Joins the descriptions with single blanks, without quoting. A description is never empty, so out
// is empty just before the first one, and a trailing "S:" stands for an empty symbol.
std::string describeAll(std::string_view text) {
    std::string out;
    for (const t_atom& a : parseAtoms(text)) {
        out += (out.empty() ? "" : " ") + describe(a);
    }
    return out;
}

}  // namespace

TEST(Symbols, OnePointerPerTextFromAnyThread) {
    t_symbol* a = gensym("kovra-symbol-test");
    EXPECT_EQ(a, gensym("kovra-symbol-test"));
    EXPECT_STREQ(a->s_name, "kovra-symbol-test");
    EXPECT_NE(a, gensym("kovra-symbol-test2"));
    // A null text is accepted and means the empty symbol.
    EXPECT_EQ(gensym(""), gensym(nullptr));
    EXPECT_STREQ(gensym("")->s_name, "");

    std::vector<std::thread> threads;
    // The outer vector is sized before the threads start and each thread appends to its own
    // element, so the test needs no lock of its own.
    std::vector<std::vector<t_symbol*>> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 500; ++i) {
                seen[t].push_back(gensym(("threaded-" + std::to_string(i)).c_str()));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Entry i in each list is the pointer for "threaded-i". Equal lists show that racing threads
    // never got two symbols for one text.
    for (int t = 1; t < 4; ++t) {
        EXPECT_EQ(seen[0], seen[t]);
    }
}

TEST(Symbols, UniqueSymbolsNeverClash) {
    std::set<t_symbol*> made;
    for (int i = 0; i < 100; ++i) {
        t_symbol* s = symbol_unique();
        // The insert reports false for a pointer already in the set, so a repeated symbol fails
        // here.
        EXPECT_TRUE(made.insert(s).second);
        EXPECT_NE(s, gensym(""));
    }
    // A text interned before cannot come back as a unique symbol.
    t_symbol* next = symbol_unique();
    // Looking the text up gives the same pointer, which shows that unique symbols live in the same
    // table as ordinary ones.
    std::string text = next->s_name;
    EXPECT_EQ(gensym(text.c_str()), next);
    EXPECT_NE(symbol_unique(), next);
}

TEST(Symbols, CommonTable) {
    // Must come first, since the _sym_ names read the table this call sets up.
    common_symbols_init();
    t_common_symbols_table* t = common_symbols_gettable();
    EXPECT_EQ(t->s_nothing, gensym(""));
    EXPECT_EQ(t->s_bang, gensym("bang"));
    EXPECT_EQ(t->s_list, gensym("list"));
    EXPECT_EQ(_sym_float64, gensym("float64"));
    EXPECT_EQ(_sym_notify, gensym("notify"));
}

TEST(Atoms, GettersConvert) {
    struct Case {
        t_atom atom;
        t_atom_long asLong;
        double asFloat;
        const char* asSym;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Floats become longs by dropping the fraction toward zero, so -2.9 gives -2. Values beyond
    // the long range stop at its limits, NaN gives 0, and a symbol reads as zero. A number asked
    // for a symbol gives the empty symbol, not null.
    const Case cases[] = {
        {longAtom(-7), -7, -7.0, ""},
        {floatAtom(2.9), 2, 2.9, ""},
        {floatAtom(-2.9), -2, -2.9, ""},
        {floatAtom(1e300), std::numeric_limits<t_atom_long>::max(), 1e300, ""},
        {floatAtom(-inf), std::numeric_limits<t_atom_long>::min(), -inf, ""},
        {floatAtom(std::nan("")), 0, std::nan(""), ""},
        {symAtom("abc"), 0, 0.0, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.atom));
        EXPECT_EQ(atom_getlong(&c.atom), c.asLong);
        // NaN is unequal to itself, so an equality check would fail on a correct answer.
        if (std::isnan(c.asFloat)) {
            EXPECT_TRUE(std::isnan(atom_getfloat(&c.atom)));
        } else {
            EXPECT_EQ(atom_getfloat(&c.atom), c.asFloat);
        }
        EXPECT_STREQ(atom_getsym(&c.atom)->s_name, c.asSym);
    }
    t_atom big = longAtom(300);
    t_atom negative = longAtom(-3);
    // This getter limits the value to 0 through 255: 300 becomes 255 and -3 becomes 0.
    EXPECT_EQ(atom_getcharfix(&big), 255);
    EXPECT_EQ(atom_getcharfix(&negative), 0);
    EXPECT_EQ(atom_getlong(nullptr), 0);
    EXPECT_EQ(atom_gettype(&big), A_LONG);
}

TEST(Atoms, WordRules) {
    struct Case {
        const char* text;
        const char* atoms;
    };
    // A whole number one past the 64-bit range turns into a symbol, not a float, while "1e400"
    // overflows to a float infinity. The bare words inf and nan stay symbols, and quotes make a
    // symbol even of "12".
    const Case cases[] = {
        {"12", "L:12"},
        {"-12 +5", "L:-12 L:5"},
        {"9223372036854775807", "L:9223372036854775807"},
        {"-9223372036854775808", "L:-9223372036854775808"},
        {"9223372036854775808", "S:9223372036854775808"},
        {"1.5 -2. .5 1e3 -1.25E-2", "F:1.5 F:-2. F:0.5 F:1000. F:-0.0125"},
        {"1e400", "F:inf"},
        {"inf nan 0x10 abc 1.5x 1e 1.2.3 . - +", "S:inf S:nan S:0x10 S:abc S:1.5x S:1e S:1.2.3 S:. S:- S:+"},
        {"\"12\" \"two words\" \"\"", "S:12 S:two words S:"},
        {"\"say \\\"hi\\\"\"", "S:say \"hi\""},
        {"  spaced\tout\nwords  ", "S:spaced S:out S:words"},
        {"\"unterminated quote", "S:unterminated quote"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describeAll(c.text), c.atoms) << c.text;
    }
}

TEST(Atoms, TextOfAtoms) {
    struct Case {
        t_atom atom;
        const char* text;
    };
    // A whole float keeps a trailing point, as in "1.", so that its text does not read back as a
    // long. The sign of negative zero is kept too.
    const Case cases[] = {
        {longAtom(0), "0"},
        {longAtom(-42), "-42"},
        {floatAtom(0.5), "0.5"},
        {floatAtom(1.0), "1."},
        {floatAtom(-2.0), "-2."},
        {floatAtom(0.1), "0.1"},
        {floatAtom(1.0 / 3.0), "0.3333333333333333"},
        {floatAtom(123456789012.0), "123456789012."},
        {floatAtom(1e21), "1e+21"},
        {floatAtom(1.5e-7), "1.5e-07"},
        {floatAtom(-0.0), "-0."},
        {floatAtom(std::numeric_limits<double>::infinity()), "inf"},
        {floatAtom(-std::numeric_limits<double>::infinity()), "-inf"},
        {floatAtom(std::nan("")), "nan"},
        {symAtom("two words"), "two words"},
        {symAtom(""), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(atomText(c.atom), c.text);
        // Eight bytes hold seven characters and the terminator, so "0.3333333333333333" is cut to
        // "0.33333". Cutting is not an error: the call still returns MAX_ERR_NONE.
        char buffer[8];
        EXPECT_EQ(atom_gettext_one(&c.atom, buffer, sizeof(buffer)), MAX_ERR_NONE);
        EXPECT_EQ(std::string(buffer), std::string(c.text).substr(0, 7));
    }
    // Every finite float's text reads back as the same float.
    for (double f : {0.1, 1e-300, 123.456, -9.75e15, 5e-324, 1.7976931348623157e308}) {
        std::vector<t_atom> back = parseAtoms(atomText(floatAtom(f)));
        // Stops the test before back[0] is read if the text gave no atom or several.
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].a_type, A_FLOAT);
        EXPECT_EQ(back[0].a_w.w_float, f);
    }
    std::vector<t_atom> list = {longAtom(1), floatAtom(2.5), symAtom("x")};
    EXPECT_EQ(kovra::host::atomsText(3, list.data()), "1 2.5 x");
}

TEST(Atoms, GettextQuotesAndParseRoundTrip) {
    // Without quotes "a b" would split in two, "12" would turn into a long and "" would vanish;
    // "plain" shows that quotes are added just where needed.
    std::vector<t_atom> atoms = {longAtom(3), symAtom("a b"), symAtom("12"), symAtom(""),
                                 symAtom("plain"), floatAtom(2.0)};
    // A null pointer and a zero size ask atom_gettext to allocate the text, which the caller then
    // frees with sysmem_freeptr.
    char* text = nullptr;
    long size = 0;
    ASSERT_EQ(atom_gettext(6, atoms.data(), &size, &text, OBEX_UTIL_ATOM_GETTEXT_DEFAULT),
              MAX_ERR_NONE);
    EXPECT_STREQ(text, "3 \"a b\" \"12\" \"\" plain 2.");
    // The reported size includes the terminator.
    EXPECT_EQ(size, static_cast<long>(std::strlen(text)) + 1);

    long ac = 0;
    t_atom* av = nullptr;
    ASSERT_EQ(atom_setparse(&ac, &av, text), MAX_ERR_NONE);
    // The loop below indexes atoms by ac, so a larger count must end the test here.
    ASSERT_EQ(ac, 6);
    for (long i = 0; i < ac; ++i) {
        EXPECT_EQ(describe(av[i]), describe(atoms[i]));
    }
    sysmem_freeptr(av);
    sysmem_freeptr(text);

    // The old block is freed, so the pointer is cleared to ask for a new allocation instead of
    // offering that block as a buffer.
    text = nullptr;
    ASSERT_EQ(atom_gettext(2, atoms.data(), &size, &text, OBEX_UTIL_ATOM_GETTEXT_SYM_NO_QUOTE),
              MAX_ERR_NONE);
    EXPECT_STREQ(text, "3 a b");
    sysmem_freeptr(text);

    text = nullptr;
    // Zero atoms still give an allocated, empty string that has to be freed.
    ASSERT_EQ(atom_gettext(0, nullptr, &size, &text, 0), MAX_ERR_NONE);
    EXPECT_STREQ(text, "");
    sysmem_freeptr(text);
}

TEST(Atoms, AllocUsesCallersAtomsOrAllocates) {
    t_atom mine;
    t_atom* av = &mine;
    long ac = 1;
    // Starts at a value that is neither 0 nor 1, so the check below proves the call wrote it.
    char alloc = 5;
    EXPECT_EQ(atom_alloc(&ac, &av, &alloc), MAX_ERR_NONE);
    EXPECT_EQ(av, &mine);
    EXPECT_EQ(alloc, 0);

    // With no array supplied the call allocates one and sets alloc to 1, which tells the caller to
    // free it.
    av = nullptr;
    ac = 0;
    EXPECT_EQ(atom_alloc_array(3, &ac, &av, &alloc), MAX_ERR_NONE);
    EXPECT_NE(av, nullptr);
    EXPECT_EQ(ac, 3);
    EXPECT_EQ(alloc, 1);
    sysmem_freeptr(av);
}

TEST(Memory, PointersAndHandles) {
    char* p = sysmem_newptrclear(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[15], 0);
    // Resizing may move the block, so the old pointer is replaced by the result.
    p = sysmem_resizeptr(p, 64);
    ASSERT_NE(p, nullptr);
    // Four bytes cover the three letters and the terminator.
    sysmem_copyptr("abc", p, 4);
    EXPECT_STREQ(p, "abc");
    sysmem_freeptr(p);
    EXPECT_EQ(sysmem_newptr(-1), nullptr);

    t_handle h = sysmem_newhandle(3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sysmem_handlesize(h), 3);
    // A handle points to the pointer to the data, so h stays valid when the data moves; index 99
    // is then the last byte of the new size.
    EXPECT_EQ(sysmem_resizehandle(h, 100), MAX_ERR_NONE);
    (*h)[99] = 'z';
    EXPECT_EQ(sysmem_handlesize(h), 100);
    sysmem_freehandle(h);
}
