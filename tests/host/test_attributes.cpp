// Attributes over record fields: the host's default accessors, custom ones,
// properties, @-arguments and messages named after attributes.
#include "patch.h"

#include <gtest/gtest.h>

using namespace kovra::test;

namespace {

std::string value(t_object* x, const char* name) {
    long argc = 0;
    t_atom* argv = nullptr;
    if (object_attr_getvalueof(x, gensym(name), &argc, &argv) != MAX_ERR_NONE) {
        return "<none>";
    }
    std::string text = kovra::host::atomsText(argc, argv);
    sysmem_freeptr(argv);
    return text;
}

std::string property(t_object* x, const char* attr, const char* name) {
    char text[256];
    if (object_attr_getproperty(x, gensym(attr), gensym(name), text, sizeof(text)) != MAX_ERR_NONE) {
        return "<none>";
    }
    return text;
}

}  // namespace

TEST(Attributes, DefaultAccessorsPerType) {
    Patch patch;
    t_object* x = patch.create(
        "kovra.hosttest @count 5 @ratio 0.25 @gain 1.5 @flag 300 @label hi @any 2.5 "
        "@values 1 2 3");
    struct Case {
        const char* attr;
        const char* text;
    };
    // The flag was given as 300 and reads 255, the upper limit of its range. The custom attribute
    // was not named in the box text, and its getter answers with two atoms.
    const Case created[] = {
        {"count", "5"}, {"ratio", "0.25"}, {"gain", "1.5"},      {"flag", "255"},
        {"label", "hi"}, {"any", "2.5"},  {"values", "1 2 3"}, {"custom", "0 custom"},
    };
    for (const Case& c : created) {
        EXPECT_EQ(value(x, c.attr), c.text) << c.attr;
    }
    // Messages named after attributes set them; a bare name changes nothing.
    const char* messages[] = {"count 9.7", "ratio 3",   "gain 0.1", "flag -4",  "label 12",
                              "any word",  "values 7", "count",    "values 1 2 3 4 5 6"};
    // The order matters: the bare "count" comes after "count 9.7" and must leave the 9 in place,
    // and the six values come after "values 7" and replace it.
    for (const char* m : messages) {
        patch.send(x, m);
    }
    // 9.7 loses its fraction, -4 stops at 0, and six values are cut to the four the field holds.
    // Gain shows the digits of 0.1 held in single precision. The label is empty because the number
    // 12 converts to the empty symbol.
    const Case sent[] = {
        {"count", "9"},        {"ratio", "3."},         {"gain", "0.10000000149011612"},
        {"flag", "0"},         {"label", ""},           {"any", "word"},
        {"values", "1 2 3 4"},
    };
    for (const Case& c : sent) {
        EXPECT_EQ(value(x, c.attr), c.text) << c.attr;
    }
    // Cutting and limiting values are quiet conversions, so none of the messages above may post an
    // error.
    EXPECT_FALSE(patch.windowContains("error"));
    EXPECT_EQ(value(x, "nosuch"), "<none>");
}

TEST(Attributes, CustomAccessors) {
    Patch patch;
    t_object* x = patch.create("kovra.hosttest @custom 500");
    // Recording starts after creation, so the value given in the box text is not among the
    // recorded calls.
    Recorder& echo = patch.record(x, 0);
    // The 500 from the box text is limited to 100.
    EXPECT_EQ(value(x, "custom"), "100 custom");
    patch.send(x, "custom 42");
    // The C call goes through the same custom setter as the message, so -3 is limited too and is
    // recorded as 0.
    EXPECT_EQ(object_attr_setlong(x, gensym("custom"), -3), MAX_ERR_NONE);
    EXPECT_EQ(echo.texts(), (std::vector<std::string>{"m setcustom 42", "m setcustom 0"}));
    EXPECT_EQ(object_attr_getlong(x, gensym("custom")), 0);

    // A getter fills atoms the caller passes.
    t_atom mine[2];
    // A non-null argv with argc 2 offers the caller's own array. The getter must leave argv
    // pointing at it, so there is nothing to free here.
    t_atom* argv = mine;
    long argc = 2;
    EXPECT_EQ(object_attr_getvalueof(x, gensym("custom"), &argc, &argv), MAX_ERR_NONE);
    EXPECT_EQ(argv, mine);
    EXPECT_EQ(kovra::host::atomsText(argc, argv), "0 custom");
}

TEST(Attributes, Properties) {
    Patch patch;
    t_object* x = patch.create("kovra.hosttest");
    struct Case {
        const char* attr;
        const char* property;
        const char* text;
    };
    // The last two rows differ in cause: count exists but has no label, while nosuch is no
    // attribute at all.
    const Case cases[] = {
        {"flag", "style", "onoff"},
        {"flag", "label", "A Flag"},
        {"label", "default", "none"},
        {"label", "save", "1"},
        {"label", "style", "text"},
        {"any", "enumvals", "one two \"three four\""},
        {"any", "order", "3"},
        // Later declarations win; enumvals keep their text as given, trailing
        // blank included.
        {"ratio", "style", "enum"},
        {"ratio", "enumvals", "low high "},
        {"ratio", "label", "Ratio Of Things"},
        {"ratio", "save", "1"},
        {"ratio", "order", "1"},
        {"gain", "style", "enumindex"},
        {"gain", "enumvals", "quiet loud"},
        {"count", "label", "<none>"},
        {"nosuch", "label", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " " + c.property);
        EXPECT_EQ(property(x, c.attr, c.property), c.text);
    }
    // Defaults are properties; the host does not apply them to plain classes.
    EXPECT_EQ(value(x, "label"), "");
}

TEST(Attributes, ArgumentsAndOpaqueAttributes) {
    Patch patch;
    // The box text holds eight atoms, counting the @ names, and two of them stand before the first
    // @ name.
    t_object* x = patch.create("kovra.hosttest 1 2 @nosuch 3 @count @label a b");
    EXPECT_TRUE(patch.windowContains("kovra.hosttest: new 8 arguments, 2 before attributes"));
    EXPECT_TRUE(patch.windowContains("kovra.hosttest: error: doesn't understand \"nosuch\""));
    // "@count" is followed directly by another @ name, so it has no value and the field stays 0.
    // Of the two values after "@label" the first is kept.
    EXPECT_EQ(value(x, "count"), "0");
    EXPECT_EQ(value(x, "label"), "a");

    // "hidden" is not settable from a patch: the message falls to anything.
    Recorder& echo = patch.record(x, 0);
    patch.send(x, "hidden 5");
    EXPECT_EQ(echo.texts(), (std::vector<std::string>{"m anything hidden 5"}));
    EXPECT_EQ(value(x, "count"), "0");
    // The C call is not bound by the limit on patch messages. It changes what count reads, so the
    // two attributes share a field.
    EXPECT_EQ(object_attr_setlong(x, gensym("hidden"), 6), MAX_ERR_NONE);
    EXPECT_EQ(value(x, "count"), "6");

    t_atom atoms[4] = {longAtom(1), symAtom("@a"), longAtom(2), symAtom("@b")};
    // The result is the index of the first @ symbol. When the given range has none, it is the
    // number of atoms: with a count of 1 the search ends before "@a" and returns 1.
    EXPECT_EQ(attr_args_offset(4, atoms), 1);
    EXPECT_EQ(attr_args_offset(1, atoms), 1);
    EXPECT_EQ(attr_args_offset(0, nullptr), 0);
}

TEST(Attributes, GetMessagesAnswerOnTheDumpoutOutlet) {
    Patch patch;
    t_object* x = patch.create("kovra.hostdict @method bezier");
    Recorder& dump = patch.record(x, 0);
    // Drops what creation may have logged, so that the empty window checked below speaks for the
    // get messages alone.
    kovra::host::clearLog();
    // The extra argument in "getplain 7" does not change the answer.
    const char* messages[] = {"getmethod", "getpoints", "getsize", "getlabel", "getplain 7"};
    for (const char* m : messages) {
        patch.send(x, m);
    }
    EXPECT_EQ(dump.texts(),
              (std::vector<std::string>{"method bezier", "points 0. 0. 1. 1.", "size 5",
                                        "label two words", "plain 0"}));
    // The attribute's name is sent as the message selector, with the value as its arguments.
    EXPECT_EQ(dump.at(0).selector, "method");
    EXPECT_TRUE(patch.window().empty());

    // Attributes a patch may not read, and names of no attribute, are not understood.
    dump.clear();
    patch.send(x, "getsecret");
    patch.send(x, "getnosuch");
    // The prefix without a name is refused as an unknown message, not treated as an attribute with
    // an empty name.
    patch.send(x, "get");
    EXPECT_TRUE(dump.texts().empty());
    EXPECT_TRUE(patch.windowContains("kovra.hostdict: error: doesn't understand \"getsecret\""));
    EXPECT_TRUE(patch.windowContains("kovra.hostdict: error: doesn't understand \"getnosuch\""));
    EXPECT_TRUE(patch.windowContains("kovra.hostdict: error: doesn't understand \"get\""));

    // The dumpout routine the host provides sends any message there.
    t_atom atoms[2] = {longAtom(1), symAtom("two")};
    // The count is written 2L because object_method passes arguments on without knowing the
    // routine's parameter types.
    object_method(x, gensym("dumpout"), gensym("hello"), 2L, atoms);
    EXPECT_EQ(dump.texts(), (std::vector<std::string>{"hello 1 two"}));

    // An object without a dumpout outlet leaves get<attribute> to its own routines.
    t_object* plain = patch.create("kovra.hosttest @count 3");
    Recorder& echo = patch.record(plain, 0);
    patch.send(plain, "getcount");
    EXPECT_EQ(echo.texts(), (std::vector<std::string>{"m anything getcount"}));
    // With no dumpout outlet the call must simply return; there is no output to compare, so
    // getting past it is the check.
    object_obex_dumpout(plain, gensym("nowhere"), 0, nullptr);
}
