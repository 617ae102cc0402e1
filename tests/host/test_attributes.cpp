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
    for (const char* m : messages) {
        patch.send(x, m);
    }
    const Case sent[] = {
        {"count", "9"},        {"ratio", "3."},         {"gain", "0.10000000149011612"},
        {"flag", "0"},         {"label", ""},           {"any", "word"},
        {"values", "1 2 3 4"},
    };
    for (const Case& c : sent) {
        EXPECT_EQ(value(x, c.attr), c.text) << c.attr;
    }
    EXPECT_FALSE(patch.windowContains("error"));
    EXPECT_EQ(value(x, "nosuch"), "<none>");
}

TEST(Attributes, CustomAccessors) {
    Patch patch;
    t_object* x = patch.create("kovra.hosttest @custom 500");
    Recorder& echo = patch.record(x, 0);
    EXPECT_EQ(value(x, "custom"), "100 custom");
    patch.send(x, "custom 42");
    EXPECT_EQ(object_attr_setlong(x, gensym("custom"), -3), MAX_ERR_NONE);
    EXPECT_EQ(echo.texts(), (std::vector<std::string>{"m setcustom 42", "m setcustom 0"}));
    EXPECT_EQ(object_attr_getlong(x, gensym("custom")), 0);

    // A getter fills atoms the caller passes.
    t_atom mine[2];
    t_atom* argv = mine;
    long argc = 2;
    EXPECT_EQ(object_attr_getvalueof(x, gensym("custom"), &argc, &argv), MAX_ERR_NONE);
    EXPECT_EQ(argv, mine);
    EXPECT_EQ(kovra::host::atomsText(argc, argv), "0 custom");
}

TEST(Attributes, Properties) {
    Patch patch;
    t_object* x = patch.create("kovra.hosttest");
    EXPECT_EQ(property(x, "flag", "style"), "onoff");
    EXPECT_EQ(property(x, "flag", "label"), "A Flag");
    EXPECT_EQ(property(x, "label", "default"), "none");
    EXPECT_EQ(property(x, "label", "save"), "1");
    EXPECT_EQ(property(x, "any", "enumvals"), "one two \"three four\"");
    EXPECT_EQ(property(x, "any", "order"), "3");
    EXPECT_EQ(property(x, "count", "label"), "<none>");
    EXPECT_EQ(property(x, "nosuch", "label"), "<none>");
    // Defaults are properties; the host does not apply them to plain classes.
    EXPECT_EQ(value(x, "label"), "");
}

TEST(Attributes, ArgumentsAndOpaqueAttributes) {
    Patch patch;
    t_object* x = patch.create("kovra.hosttest 1 2 @nosuch 3 @count @label a b");
    EXPECT_TRUE(patch.windowContains("kovra.hosttest: new 8 arguments, 2 before attributes"));
    EXPECT_TRUE(patch.windowContains("kovra.hosttest: error: doesn't understand \"nosuch\""));
    EXPECT_EQ(value(x, "count"), "0");
    EXPECT_EQ(value(x, "label"), "a");

    // "hidden" is not settable from a patch: the message falls to anything.
    Recorder& echo = patch.record(x, 0);
    patch.send(x, "hidden 5");
    EXPECT_EQ(echo.texts(), (std::vector<std::string>{"m anything hidden 5"}));
    EXPECT_EQ(value(x, "count"), "0");
    EXPECT_EQ(object_attr_setlong(x, gensym("hidden"), 6), MAX_ERR_NONE);
    EXPECT_EQ(value(x, "count"), "6");

    t_atom atoms[4] = {longAtom(1), symAtom("@a"), longAtom(2), symAtom("@b")};
    EXPECT_EQ(attr_args_offset(4, atoms), 1);
    EXPECT_EQ(attr_args_offset(1, atoms), 1);
    EXPECT_EQ(attr_args_offset(0, nullptr), 0);
}
