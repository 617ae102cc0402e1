// kovra.mutex through the host: lockers and releasers of one name share one
// lock; names, and other classes of the same name, keep to themselves.
#include "patch.h"

#include <gtest/gtest.h>

#include "kovra/host_control.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {
namespace {

using Texts = std::vector<std::string>;

// A locker's two outlets, or a releaser's one.
struct Gate {
    // The members are initialised in the order they are declared, so x has to stay first: both
    // recorders are set up from it. A releaser has one outlet and so a null right, which only
    // tests holding a locker may dereference.
    Gate(Patch& patch, const std::string& box)
        : x(patch.create(box)), left(patch.record(x, 0)),
          right(kovra::host::outletCount(x) > 1 ? &patch.record(x, 1) : nullptr) {}
    t_object* x;
    Recorder& left;
    Recorder* right;
};

// Looks up the object bound to a name within one class. The result is null when no object holds
// the name, as after the last one is freed.
t_object* boundTo(const char* name, const char* className = "kovra.mutex") {
    return static_cast<t_object*>(globalsymbol_reference(nullptr, name, className));
}

// The lock does not favour its holder: b enters with 1, yet its own 3 is turned away just like 2
// from a. Releases do not add up either: after two in a row 4 enters, but 5 is turned away.
TEST(Mutex, TheFirstMessageEntersAndLaterOnesAreTurnedAwayUntilARelease) {
    Patch patch;
    Gate a(patch, "kovra.mutex door");
    Gate b(patch, "kovra.mutex door");
    Gate release(patch, "kovra.mutex door 1");

    patch.send(b.x, "1");
    patch.send(a.x, "2");
    patch.send(b.x, "3");
    EXPECT_EQ(b.left.texts(), Texts{"1"});
    EXPECT_EQ(a.left.texts(), Texts{});
    EXPECT_EQ(a.right->texts(), Texts{"2"});
    EXPECT_EQ(b.right->texts(), Texts{"3"});

    patch.send(release.x, "go");
    patch.send(release.x, "again");
    EXPECT_EQ(release.left.texts(), (Texts{"go", "again"}));
    patch.send(a.x, "4");
    patch.send(b.x, "5");
    EXPECT_EQ(a.left.texts(), Texts{"4"});
    EXPECT_EQ(b.right->texts(), (Texts{"3", "5"}));
}

TEST(Mutex, MessagesPassUnchanged) {
    const char* messages[] = {"bang", "7", "2.5", "1 2 3", "foo 1 b", "list x", "-0.5 y"};
    Patch patch;
    Gate locker(patch, "kovra.mutex kinds");
    for (const char* m : messages) {
        SCOPED_TRACE(m);
        // A new releaser in each round opens the lock before the locker is used, so the first copy
        // of the message enters at the left and the second is turned away at the right.
        Gate release(patch, "kovra.mutex kinds 1");
        locker.left.clear();
        locker.right->clear();
        patch.send(release.x, m);
        patch.send(locker.x, m);
        patch.send(locker.x, m);
        ASSERT_EQ(release.left.size(), 1u);
        ASSERT_EQ(locker.left.size(), 1u);
        ASSERT_EQ(locker.right->size(), 1u);
        // The three outputs are compared with each other and not with m, so the test does not
        // depend on how the recorder writes a message out as text.
        for (const Message& out : {release.left.at(0), locker.left.at(0), locker.right->at(0)}) {
            EXPECT_EQ(out.text(), release.left.at(0).text());
        }
        patch.free(release.x);
    }
    // The recorder still holds the last round, -0.5 y: a message that starts with a number travels
    // as a list.
    EXPECT_EQ(locker.left.at(0).selector, "list");
    EXPECT_FALSE(patch.windowContains("error"));
}

struct CreationCase {
    const char* box;
    const char* name;  // null: a unique name
    // The expected attribute value, kept as given: 5 stays 5. Any value but zero makes a releaser
    // with a single outlet.
    long releaser;
};

TEST(Mutex, CreationArgumentsChooseNameAndRole) {
    // Only a whole number in second place sets the role, so 1.5 and bar leave a locker. Attributes
    // after the name override the arguments. With nothing before it, an attribute word can itself
    // end up as the name: @releaser 1 gives the name @releaser and the role 1. A number in first
    // place is no name, yet the 1 in 2.5 1 still counts.
    const CreationCase cases[] = {
        {"kovra.mutex foo", "foo", 0},
        {"kovra.mutex foo 0", "foo", 0},
        {"kovra.mutex foo 1", "foo", 1},
        {"kovra.mutex foo 5", "foo", 5},
        {"kovra.mutex foo 1.5", "foo", 0},
        {"kovra.mutex foo bar", "foo", 0},
        {"kovra.mutex foo @releaser 1", "foo", 1},
        {"kovra.mutex foo @name bar", "bar", 0},
        {"kovra.mutex foo 1 @name bar @releaser 0", "bar", 0},
        {"kovra.mutex @releaser 1", "@releaser", 1},
        {"kovra.mutex @name bar", "bar", 0},
        {"kovra.mutex @name 5", "@name", 5},
        {"kovra.mutex", nullptr, 0},
        {"kovra.mutex 5", nullptr, 0},
        {"kovra.mutex 2.5 1", nullptr, 1},
        {"kovra.mutex \"\"", nullptr, 0},
    };
    for (const CreationCase& c : cases) {
        SCOPED_TRACE(c.box);
        // Several rows use the same name, and the last check expects x itself to hold it, so each
        // row gets a patch of its own.
        Patch patch;
        t_object* x = patch.create(c.box);
        ASSERT_NE(x, nullptr);
        t_symbol* name = object_attr_getsym(x, gensym("name"));
        ASSERT_NE(name, nullptr);
        if (c.name) {
            EXPECT_STREQ(name->s_name, c.name);
        } else {
            // The unique name has no fixed spelling to compare with; it must only be non-empty and
            // not look like an attribute.
            EXPECT_STRNE(name->s_name, "");
            EXPECT_NE(name->s_name[0], '@');
        }
        EXPECT_EQ(object_attr_getlong(x, gensym("releaser")), c.releaser);
        EXPECT_EQ(kovra::host::outletCount(x), c.releaser != 0 ? 1 : 2);
        EXPECT_EQ(boundTo(name->s_name), x);
    }
}

// Each object's first bang enters, which could not happen for both if they shared a lock. The 3 is
// not taken as a name, so b is unnamed too.
TEST(Mutex, UnnamedObjectsShareTheirLockWithNobody) {
    Patch patch;
    Gate a(patch, "kovra.mutex");
    Gate b(patch, "kovra.mutex 3");
    patch.send(a.x, "bang");
    patch.send(b.x, "bang");
    EXPECT_EQ(a.left.size(), 1u);
    EXPECT_EQ(b.left.size(), 1u);
    EXPECT_NE(object_attr_getsym(a.x, gensym("name")), object_attr_getsym(b.x, gensym("name")));
}

// The messages at the end prove more than the attributes do: 1 enters and 2 is turned away, so
// both objects are still lockers of the same name. The name and releaser messages did not enter
// the lock themselves, or 1 would have been turned away.
TEST(Mutex, NameAndReleaserMessagesChangeNothingAfterCreation) {
    Patch patch;
    Gate a(patch, "kovra.mutex one");
    Gate b(patch, "kovra.mutex one");
    patch.send(a.x, "name two");
    patch.send(a.x, "releaser 1");
    patch.send(b.x, "releaser 1");
    EXPECT_STREQ(object_attr_getsym(a.x, gensym("name"))->s_name, "one");
    EXPECT_EQ(object_attr_getlong(a.x, gensym("releaser")), 0);
    EXPECT_EQ(object_attr_getlong(b.x, gensym("releaser")), 0);
    patch.send(a.x, "1");
    patch.send(b.x, "2");
    EXPECT_EQ(a.left.texts(), Texts{"1"});
    EXPECT_EQ(b.right->texts(), Texts{"2"});
}

// Both locks are taken, then only blue is released, so 3 is turned away at red while 4 enters at
// blue.
TEST(Mutex, TwoNamesDoNotInterfere) {
    Patch patch;
    Gate a(patch, "kovra.mutex red");
    Gate b(patch, "kovra.mutex blue");
    Gate releaseBlue(patch, "kovra.mutex blue 1");
    patch.send(a.x, "1");
    patch.send(b.x, "2");
    patch.send(releaseBlue.x, "bang");
    patch.send(a.x, "3");
    patch.send(b.x, "4");
    EXPECT_EQ(a.left.texts(), Texts{"1"});
    EXPECT_EQ(a.right->texts(), Texts{"3"});
    EXPECT_EQ(b.left.texts(), (Texts{"2", "4"}));
}

// One stream is made before the mutexes and one after, so the shared name is tried in both orders
// of creation. Each class keeps its own binding for it.
TEST(Mutex, AStreamOfTheSameNameDoesNotInterfere) {
    Patch patch;
    t_object* stream = patch.create("kovra.stream shared");
    Gate a(patch, "kovra.mutex shared");
    Gate release(patch, "kovra.mutex shared 1");
    t_object* laterStream = patch.create("kovra.stream shared");
    auto& data = patch.record(laterStream, 0);

    EXPECT_EQ(boundTo("shared"), a.x);
    EXPECT_EQ(boundTo("shared", "kovra.stream"), stream);

    // The stream is changed and cleared before the lock is used. The first bang to the mutex must
    // still enter and the second be turned away, and the later stream has nothing to send after
    // the clear.
    patch.send(stream, "notifyonchange 1");
    patch.send(stream, "1 2 3");
    patch.send(stream, "clear");
    patch.send(a.x, "bang");
    patch.send(a.x, "bang");
    patch.send(release.x, "5");
    patch.send(laterStream, "bang");
    EXPECT_EQ(a.left.size(), 1u);
    EXPECT_EQ(a.right->size(), 1u);
    EXPECT_EQ(release.left.texts(), Texts{"5"});
    EXPECT_EQ(data.texts(), Texts{});
    EXPECT_FALSE(patch.windowContains("error"));
}

// The object made first holds the binding. After that the order of creation does not count: the
// expected heir is worked out by comparing addresses at run time, and it may be the releaser as
// well as the locker.
TEST(Mutex, FreeingTheHolderPassesTheBindingToTheLowestAddressedSurvivor) {
    Patch patch;
    Gate first(patch, "kovra.mutex pass");
    Gate b(patch, "kovra.mutex pass");
    Gate c(patch, "kovra.mutex pass 1");
    EXPECT_EQ(boundTo("pass"), first.x);

    patch.send(first.x, "taken");
    patch.free(first.x);
    EXPECT_EQ(boundTo("pass"), std::min(b.x, c.x));
    // The lock outlives the object that took it.
    patch.send(b.x, "turned away");
    EXPECT_EQ(b.right->texts(), Texts{"turned away"});
    patch.send(c.x, "release");
    patch.send(b.x, "enters");
    EXPECT_EQ(b.left.texts(), Texts{"enters"});

    // Freeing the heir moves the binding once more, to the one object left.
    patch.free(std::min(b.x, c.x));
    EXPECT_EQ(boundTo("pass"), std::max(b.x, c.x));
}

// The lock is still taken when its only object is freed. Its state must go with the last object,
// or the bang to the new one would be turned away.
TEST(Mutex, ANameStartsFreeAgainAfterItsLastObjectIsFreed) {
    Patch patch;
    t_object* a = patch.create("kovra.mutex again");
    patch.send(a, "bang");
    patch.free(a);
    EXPECT_EQ(boundTo("again"), nullptr);
    Gate b(patch, "kovra.mutex again");
    patch.send(b.x, "bang");
    EXPECT_EQ(b.left.size(), 1u);
}

TEST(Mutex, HelpTextsFollowTheRole) {
    Patch patch;
    t_object* locker = patch.create("kovra.mutex help");
    t_object* releaser = patch.create("kovra.mutex help 1");
    // The buffer starts zeroed, so an index for which nothing is written reads as an empty text.
    // Any inlet index gives the inlet text, while an outlet index past the last gives none.
    const auto assist = [](t_object* x, long kind, long index) {
        char text[KOVRA_ASSIST_MAX] = {};
        object_method(x, gensym("assist"), nullptr, kind, index, text);
        return std::string(text);
    };
    EXPECT_EQ(assist(locker, ASSIST_INLET, 0), "(anything) Messages Trying to Enter a Lock");
    EXPECT_EQ(assist(locker, ASSIST_INLET, 3), "(anything) Messages Trying to Enter a Lock");
    EXPECT_EQ(assist(locker, ASSIST_OUTLET, 0), "(anything) Message Entering a Lock");
    EXPECT_EQ(assist(locker, ASSIST_OUTLET, 1), "(anything) Message Unable to Enter a Lock");
    EXPECT_EQ(assist(locker, ASSIST_OUTLET, 2), "");
    EXPECT_EQ(assist(releaser, ASSIST_INLET, 0), "(anything) Messages Releasing a Lock");
    EXPECT_EQ(assist(releaser, ASSIST_OUTLET, 0), "(anything) Message That Released the Lock");
    EXPECT_EQ(assist(releaser, ASSIST_OUTLET, 1), "");
}

TEST(Mutex, ALongListLeavesInPiecesAndALongMessageIsRefused) {
    Patch patch;
    Gate locker(patch, "kovra.mutex long");
    std::vector<t_atom> atoms(40000);
    // Each atom holds its own index, so the first atom of a piece tells where the list was cut.
    for (size_t i = 0; i < atoms.size(); ++i) {
        atom_setlong(&atoms[i], static_cast<t_atom_long>(i));
    }
    patch.send(locker.x, gensym("list"), atoms);
    // The 40000 atoms leave as 32767 and 7233. Both pieces come out at the left, so the whole list
    // counts as one entry and its second piece is not turned away by its first.
    ASSERT_EQ(locker.left.size(), 2u);
    EXPECT_EQ(locker.left.at(0).atoms.size(), 32767u);
    EXPECT_EQ(locker.left.at(1).atoms.size(), 40000u - 32767u);
    EXPECT_EQ(atom_getlong(&locker.left.at(1).atoms[0]), 32767);

    // A message with another selector is not cut up. Although the lock is taken by now, it does
    // not come out at the right either: both counts stay as they were and the window reports it.
    patch.send(locker.x, gensym("words"), atoms);
    EXPECT_EQ(locker.left.size(), 2u);
    EXPECT_EQ(locker.right->size(), 0u);
    EXPECT_TRUE(patch.windowContains("message too long"));
}

TEST(Mutex, LockersOnTwoThreadsLetExactlyOneMessageInPerRelease) {
    Patch patch;
    Gate a(patch, "kovra.mutex race");
    Gate b(patch, "kovra.mutex race");
    Gate release(patch, "kovra.mutex race 1");
    constexpr int rounds = 40;
    constexpr int perRound = 20;
    for (int round = 0; round < rounds; ++round) {
        // Holds each thread back until both are running, so that their bangs overlap. It is
        // captured by reference, so both threads must be joined before the round ends.
        std::atomic<int> ready{0};
        auto hammer = [&](t_object* x) {
            ++ready;
            while (ready < 2) {
                std::this_thread::yield();
            }
            for (int i = 0; i < perRound; ++i) {
                patch.send(x, "bang");
            }
        };
        std::thread ta(hammer, a.x), tb(hammer, b.x);
        ta.join();
        tb.join();
        // The lock is free at the start of each round and is released only after both threads are
        // done, so just one of the 40 bangs may enter. After round 0 the total is 1, after round
        // 39 it is 40.
        ASSERT_EQ(a.left.size() + b.left.size(), static_cast<size_t>(round + 1)) << round;
        patch.send(release.x, "bang");
    }
    // No bang may be lost or sent twice: 2 * 40 * 20 = 1600 messages, each at exactly one outlet.
    EXPECT_EQ(a.left.size() + a.right->size() + b.left.size() + b.right->size(),
              static_cast<size_t>(2 * rounds * perRound));
}

TEST(Mutex, ReleasesRacingLockersNeverLetMoreInThanWereReleased) {
    Patch patch;
    Gate a(patch, "kovra.mutex busy");
    Gate release(patch, "kovra.mutex busy 1");
    constexpr int count = 3000;
    std::thread locker([&] {
        for (int i = 0; i < count; ++i) {
            patch.send(a.x, "bang");
        }
    });
    std::thread releaser([&] {
        for (int i = 0; i < count; ++i) {
            patch.send(release.x, "bang");
        }
    });
    locker.join();
    releaser.join();
    EXPECT_LE(a.left.size(), static_cast<size_t>(count + 1));
    // The lock starts free, so the locker's first bang enters however the two threads interleave.
    EXPECT_GE(a.left.size(), 1u);
    EXPECT_EQ(a.left.size() + a.right->size(), static_cast<size_t>(count));
    // A releaser passes on each message, including those that find the lock already free.
    EXPECT_EQ(release.left.size(), static_cast<size_t>(count));
}

}  // namespace
}  // namespace kovra::test
