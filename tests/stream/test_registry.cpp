// Objects of one name share their content; the name's binding stays with one
// of them and passes to the lowest-addressed survivor.
#include "patch.h"
#include "probe.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kovra::test {
namespace {

// Asks the object itself, so it also works for a generated name that the test cannot know
// beforehand. The result stays null if the call does not fill it in.
t_symbol* nameOf(t_object* stream) {
    t_symbol* name = nullptr;
    object_method(stream, gensym("internal_getname"), &name);
    return name;
}

TEST(StreamRegistry, ObjectsOfOneNameShareContent) {
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    t_object* b = patch.create("kovra.stream data");
    auto& out = patch.record(b, 0);
    patch.send(a, "1 2 3");
    patch.send(b, "bang");
    EXPECT_EQ(out.texts(), std::vector<std::string>{"1 2 3"});
}

TEST(StreamRegistry, UnnamedObjectsGetUniqueNamesAndShareNothing) {
    Patch patch;
    t_object* a = patch.create("kovra.stream");
    // An empty name in quotes must count as no name. Reading the size through b then shows 0,
    // although a holds three numbers.
    t_object* b = patch.create("kovra.stream \"\"");
    auto& out = patch.record(b, 0);
    ASSERT_NE(nameOf(a), nullptr);
    EXPECT_NE(nameOf(a), nameOf(b));
    EXPECT_STRNE(nameOf(a)->s_name, "");
    patch.send(a, "1 2 3");
    patch.send(b, "size");
    EXPECT_EQ(out.texts(), std::vector<std::string>{"0"});
}

// The first object created holds the binding, wherever it lies in memory; the address decides when
// the holder goes. Creation order says nothing about the addresses of b and c, hence min and max.
TEST(StreamRegistry, BindingPassesToTheLowestAddressedSurvivor) {
    Patch patch;
    t_object* first = patch.create("kovra.stream data");
    t_object* b = patch.create("kovra.stream data");
    t_object* c = patch.create("kovra.stream data");
    Probe probe("data");
    EXPECT_EQ(probe.stream(), first);

    patch.free(first);
    EXPECT_EQ(probe.stream(), std::min(b, c));
    // The new holder must answer protocol calls, not merely be found under the name.
    probe.call("internal_addbyte", t_atom_long{9});
    EXPECT_EQ(probe.bytes(), bytesOf({9}));

    patch.free(std::min(b, c));
    EXPECT_EQ(probe.stream(), std::max(b, c));
    patch.free(std::max(b, c));
    // With no object left, the name is bound to nothing.
    EXPECT_EQ(probe.stream(), nullptr);
}

TEST(StreamRegistry, BindingStaysWithTheHolderWhenOthersLeave) {
    Patch patch;
    t_object* first = patch.create("kovra.stream data");
    t_object* b = patch.create("kovra.stream data");
    Probe probe("data");
    patch.free(b);
    EXPECT_EQ(probe.stream(), first);
}

// The second object takes the same name after the first is gone, and must inherit neither the
// numbers nor the flag.
TEST(StreamRegistry, TheLastFreeDestroysTheContent) {
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    patch.send(a, "notifyonchange 1");
    patch.send(a, "1 2 3");
    patch.free(a);

    t_object* b = patch.create("kovra.stream data");
    auto& data = patch.record(b, 0);
    auto& changes = patch.record(b, 1);
    patch.send(b, "size");
    // Would send a bang from outlet 1 if the flag had survived. It comes after "size", so the
    // recorded size is still 0.
    patch.send(b, "5");
    EXPECT_EQ(data.texts(), std::vector<std::string>{"0"});
    EXPECT_EQ(changes.size(), 0u) << "notifyonchange starts off";
}

// Renaming acts as leaving the name and then joining it. With nobody else on "data", the leaving
// destroys the content, so the size afterwards is 0 and not 3.
TEST(StreamRegistry, RenamingToItsOwnNameWhenAloneStartsEmpty) {
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    auto& out = patch.record(a, 0);
    patch.send(a, "1 2 3");
    patch.send(a, "name data");
    patch.send(a, "size");
    EXPECT_EQ(out.texts(), std::vector<std::string>{"0"});
    EXPECT_EQ(nameOf(a), gensym("data"));
    Probe probe("data");
    EXPECT_EQ(probe.stream(), a);
}

// The joining object gives up its own content: a bang then yields "1 2", with no trace of the 9.
// The name it left has no other object, so its binding ends.
TEST(StreamRegistry, RenamingToAPopulatedNameJoinsItsContent) {
    Patch patch;
    t_object* one = patch.create("kovra.stream one");
    t_object* two = patch.create("kovra.stream two");
    auto& out = patch.record(two, 0);
    patch.send(one, "1 2");
    patch.send(two, "9");
    Probe probeOne("one");
    Probe probeTwo("two");

    patch.send(two, "name one");

    patch.send(two, "bang");
    EXPECT_EQ(out.texts(), std::vector<std::string>{"1 2"});
    EXPECT_EQ(probeOne.stream(), one) << "the binding stays where it was";
    EXPECT_EQ(probeTwo.stream(), nullptr);
    EXPECT_EQ(nameOf(two), gensym("one"));
}

TEST(StreamRegistry, RenamingTheHolderPassesItsBinding) {
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    t_object* b = patch.create("kovra.stream data");
    Probe data("data");
    // Made before any stream is called "other"; it finds the object once the rename has bound it.
    Probe other("other");
    patch.send(a, "name other");
    EXPECT_EQ(data.stream(), b);
    EXPECT_EQ(other.stream(), a);
}

TEST(StreamRegistry, RenamingWithoutANameGivesAUniqueOne) {
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    t_object* b = patch.create("kovra.stream data");
    patch.send(a, "name");
    EXPECT_NE(nameOf(a), gensym("data"));
    EXPECT_NE(nameOf(a), nameOf(b));
}

}  // namespace
}  // namespace kovra::test
