// The patch messages of kovra.stream: what they change and what leaves the
// outlets, in order.
#include "patch.h"
#include "probe.h"

#include <gtest/gtest.h>

#include "kovra/host_control.h"

namespace kovra::test {
namespace {

// One row of the table: the bytes added beforehand, the message text, and what must then have left
// the data outlet and remain in the stream.
struct MessageCase {
    ByteVector content;  // the stream before the message
    const char* message;
    Texts output;        // from the data outlet
    ByteVector after;
};

// Byte values are limited, not wrapped: 300 is stored as 255 and -5 as 0. A single float is
// truncated, 2.5 to 2, but inside a list only integers count, so "1 2.5 foo 3" adds just 1 and 3.
TEST(StreamMessages, EditAndReadThroughTheInlet) {
    const auto b = [](std::initializer_list<int> v) { return bytesOf(v); };
    // Ranges are half open: "getarray 1 3" on 1 2 3 answers 2 3. A range past the end is refused
    // whole rather than cut short, and an empty one sends nothing, while getbyte outside the
    // content answers 0. An index may be a float if it is whole, so 0.0 and 1.0 work and 1.5
    // changes nothing. Symbols as the two bounds of replacearray act as 0 0, which puts the 9 in
    // front.
    const std::vector<MessageCase> cases = {
        {{}, "300", {}, b({255})},
        {{}, "-5", {}, b({0})},
        {b({9}), "1 2.5 foo 3", {}, b({9, 1, 3})},
        {b({9}), "list foo", {}, b({9})},
        {b({9}), "2.5", {}, b({9, 2})},
        {b({1, 2, 3}), "size", {"3"}, b({1, 2, 3})},
        {b({1, 2, 3}), "getbyte 1", {"2"}, b({1, 2, 3})},
        {b({1, 2, 3}), "getbyte 3", {"0"}, b({1, 2, 3})},
        {b({1, 2, 3}), "getbyte -1", {"0"}, b({1, 2, 3})},
        {b({1, 2, 3}), "getarray 1 3", {"2 3"}, b({1, 2, 3})},
        {b({1, 2, 3}), "getarray 2 2", {}, b({1, 2, 3})},
        {b({1, 2, 3}), "getarray 0 4", {}, b({1, 2, 3})},
        {{}, "bang", {}, {}},
        {b({1, 2, 3}), "bang", {"1 2 3"}, b({1, 2, 3})},
        {b({1, 2, 3}), "insertbyte 0 300", {}, b({255, 1, 2, 3})},
        {b({1, 2, 3}), "insertbyte 4 7", {}, b({1, 2, 3})},
        {b({1, 2, 3}), "insertarray 1 7 300 x -1", {}, b({1, 7, 255, 0, 2, 3})},
        {b({1, 2, 3}), "insertarray 1.5 7", {}, b({1, 2, 3})},
        {b({1, 2, 3}), "insertarray x 7", {}, b({1, 2, 3})},
        {b({1, 2, 3}), "insertarray", {}, b({1, 2, 3})},
        {b({1, 2, 3}), "erasebyte 0", {}, b({2, 3})},
        {b({1, 2, 3}), "erasearray 0 2", {}, b({3})},
        {b({1, 2, 3}), "replacebyte 1 -4", {}, b({1, 0, 3})},
        {b({1, 2, 3}), "replacearray 0 1.5 7", {}, b({1, 2, 3})},
        {b({1, 2, 3}), "replacearray 0.0 1.0 7", {}, b({7, 2, 3})},
        {b({1, 2, 3}), "replacearray a b 9", {}, b({9, 1, 2, 3})},
        {b({1, 2, 3}), "replacearray 0 2 8 400", {}, b({8, 255, 3})},
        {b({1, 2, 3}), "replacearray 0", {}, b({1, 2, 3})},
        {b({1, 2, 3}), "replacearray 0 3 7", {}, b({1, 2, 3})},
        {b({1, 2, 3}), "clear", {}, {}},
    };
    Patch patch;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Objects of one name share their content, so each row gets a name of its own and starts
        // empty.
        const std::string name = "messages" + std::to_string(index++);
        t_object* stream = patch.create("kovra.stream " + name);
        auto& out = patch.record(stream, 0);
        // Created after the stream, so the name already has a binding when the content is added
        // through it.
        Probe probe(name);
        probe.add(c.content);

        patch.send(stream, c.message);

        EXPECT_EQ(out.texts(), c.output);
        EXPECT_EQ(probe.bytes(), c.after);
        patch.free(stream);
    }
}

TEST(StreamMessages, NotifyOnChangeBangsEveryObjectOfTheName) {
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    t_object* b = patch.create("kovra.stream data");
    auto& bangsA = patch.record(a, 1);
    auto& bangsB = patch.record(b, 1);

    // Notification is off until it is asked for, so this first change is silent.
    patch.send(a, "5");
    EXPECT_EQ(bangsA.size() + bangsB.size(), 0u);

    // The switch belongs to the name, not to the object that receives it: b turns it on, and a
    // change made through a bangs both.
    patch.send(b, "notifyonchange 1");
    patch.send(a, "5");
    EXPECT_EQ(bangsA.texts(), Texts{"bang"});
    EXPECT_EQ(bangsB.texts(), Texts{"bang"});

    // Without an argument the message turns it off again, here through the other object.
    patch.send(a, "notifyonchange");
    patch.send(b, "5");
    // Still the two bangs from before, one from each object.
    EXPECT_EQ(bangsA.size() + bangsB.size(), 2u);
}

TEST(StreamMessages, ClearSendsTheOldContentFromEveryObject) {
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    t_object* b = patch.create("kovra.stream data");
    auto& clearedA = patch.record(a, 2);
    auto& clearedB = patch.record(b, 2);
    patch.send(a, "1 2 3");
    // The clear goes to b alone, yet a sends the old bytes too. The content has to be kept until
    // each object has sent it.
    patch.send(b, "clear");
    EXPECT_EQ(clearedA.texts(), Texts{"1 2 3"});
    EXPECT_EQ(clearedB.texts(), Texts{"1 2 3"});

    patch.send(b, "clear");
    // The recorder accumulates, so a count of 1 means the second clear added nothing.
    EXPECT_EQ(clearedA.size(), 1u) << "an empty clear sends nothing";
}

// A receiver of one output makes another stream output meanwhile: each
// output keeps its own atoms, and a stream cleared and filled again sends only
// its new content.
TEST(StreamMessages, AnOutputInsideAnotherLeavesBothIntact) {
    Patch patch;
    t_object* a = patch.create("kovra.stream nestedA");
    t_object* b = patch.create("kovra.stream nestedB");
    patch.send(a, "1 2 3");
    patch.send(b, "7 8 9 10");
    // The clear of b runs inside the output of a, while the atoms of a are still being delivered.
    // Atoms shared between the two would turn 1 2 3 into the bytes of b.
    kovra::host::tapOutlet(a, 2, [&](t_symbol*, long, const t_atom*) { patch.send(b, "clear"); });
    auto& clearedA = patch.record(a, 2);
    auto& clearedB = patch.record(b, 2);
    patch.send(a, "clear");
    EXPECT_EQ(clearedA.texts(), Texts{"1 2 3"});
    EXPECT_EQ(clearedB.texts(), Texts{"7 8 9 10"});

    // Refills a after its nested clear; leftovers of 1 2 3 would show up in front of 4 5.
    patch.send(a, "4 5");
    patch.send(a, "clear");
    EXPECT_EQ(clearedA.texts(), (Texts{"1 2 3", "4 5"}));
}

TEST(StreamMessages, LongContentLeavesAsConsecutiveLists) {
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    auto& data = patch.record(a, 0);
    auto& cleared = patch.record(a, 2);
    Probe probe("data");
    ByteVector content(70000);
    for (size_t i = 0; i < content.size(); ++i) {
        // The pattern repeats every 256 bytes and 32767 is not a multiple of that, so the second
        // piece starts with 249 where the first starts with 0. A piece that is repeated or out of
        // order therefore changes the joined bytes.
        content[i] = static_cast<unsigned char>(i * 7);
    }
    probe.add(content);

    // Returns the length of each list next to all bytes in order, so one comparison covers both
    // the split and the content.
    const auto joined = [](const Recorder& r) {
        std::vector<size_t> lengths;
        ByteVector all;
        for (const auto& m : r.messages()) {
            EXPECT_EQ(m.selector, "list");
            lengths.push_back(m.atoms.size());
            for (long v : m.longs()) {
                all.push_back(static_cast<unsigned char>(v));
            }
        }
        return std::make_pair(lengths, all);
    };
    // A list carries at most 32767 atoms, the largest signed 16-bit number: 70000 = 32767 + 32767
    // + 4466.
    const std::vector<size_t> expected = {32767, 32767, 4466};

    patch.send(a, "bang");
    EXPECT_EQ(joined(data), std::make_pair(expected, content));
    // Needed because the next message leaves by the same outlet and the recorder would still hold
    // the three lists of the bang.
    data.clear();
    patch.send(a, "getarray 0 70000");
    EXPECT_EQ(joined(data), std::make_pair(expected, content));
    patch.send(a, "clear");
    EXPECT_EQ(joined(cleared), std::make_pair(expected, content));
}

// A receiver of the first piece frees the stream: nothing more leaves it,
// and another object of the name still sends all it has.
TEST(StreamMessages, AReceiverThatFreesTheStreamGetsOnlyTheFirstPiece) {
    // The outlet is the one by which the message's answer leaves, and so where the freeing
    // receiver has to listen.
    struct Case {
        const char* message;
        long outlet;
    };
    const std::vector<Case> cases = {{"bang", 0}, {"getarray 0 70000", 0}, {"clear", 2}};
    ByteVector content(70000);
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<unsigned char>(i * 13 + 5);
    }
    const ByteVector firstPiece(content.begin(), content.begin() + 32767);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Patch patch;
        const std::string name = "freed" + std::to_string(index++);
        t_object* sender = patch.create("kovra.stream " + name);
        // Keeps the name and its content in use once the sender is gone, so there is still
        // something to check afterwards.
        t_object* other = patch.create("kovra.stream " + name);
        Probe probe(name);
        probe.add(content);
        std::vector<ByteVector> pieces;
        kovra::host::tapOutlet(sender, c.outlet, [&](t_symbol*, long argc, const t_atom* argv) {
            ByteVector piece;
            for (long i = 0; i < argc; ++i) {
                piece.push_back(static_cast<unsigned char>(atom_getlong(argv + i)));
            }
            // The atoms are copied before the free, since argv need not outlive the sender.
            pieces.push_back(piece);
            patch.free(sender);
        });
        auto& otherCleared = patch.record(other, 2);

        patch.send(sender, c.message);

        // Fatal, because the next line reads the first piece. A second piece would mean the sender
        // went on after it was freed.
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0], firstPiece);
        // A clear still completes for the other object, with three lists and an empty stream. The
        // two reading messages must leave the content whole.
        if (c.outlet == 2) {
            EXPECT_EQ(otherCleared.size(), 3u);
            EXPECT_EQ(probe.size(), 0u);
        } else {
            EXPECT_EQ(probe.bytes(), content);
        }
    }
}

TEST(StreamMessages, HelpTexts) {
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    EXPECT_EQ(kovra::host::inletCount(a), 1);
    // Fatal, unlike the inlet check, because the lines below ask for outlets 0 to 2.
    ASSERT_EQ(kovra::host::outletCount(a), 3);
    EXPECT_EQ(kovra::host::assistText(a, false, 0), "(int, list) Add Bytes to the Stream");
    EXPECT_EQ(kovra::host::assistText(a, true, 0), "(list) Data Outlet");
    EXPECT_EQ(kovra::host::assistText(a, true, 1), "(bang) Stream Changed");
    EXPECT_EQ(kovra::host::assistText(a, true, 2), "(list) Stream Cleared (old content)");
}

}  // namespace
}  // namespace kovra::test
