// The thirteen protocol methods, called as other externals call them: the
// object bound to the name, found with globalsymbol_reference, through
// object_method.
#include "patch.h"
#include "probe.h"

#include <gtest/gtest.h>

#include <optional>

namespace kovra::test {
namespace {

// Four bytes, so the position tables below turn on 3 as the last byte and 4 as the end.
const ByteVector initial = bytesOf({10, 20, 30, 40});

// One row of the writer table. The numbers are passed first and the bytes last. An `after` that
// holds an empty vector is not the same as none: erasing 0 to 4 is accepted and leaves nothing,
// while erasing 0 to 5 is dropped.
struct WriterCase {
    const char* selector;
    std::vector<t_atom_long> numbers;
    std::optional<ByteVector> bytes;
    std::optional<ByteVector> after;  // none: dropped
};

// Chooses the call by counting arguments, because the number and the types of the arguments have
// to be written out in each object_method call. Numbers {0, 1} with bytes make 2 + 1 = 3 and go to
// case 3.
void callWriter(const Probe& probe, const WriterCase& c) {
    void* stream = probe.stream();
    t_symbol* selector = gensym(c.selector);
    // Null stands for "this writer takes no bytes". A row with an empty ByteVector still gives a
    // pointer and still counts as an argument.
    const ByteVector* bytes = c.bytes ? &*c.bytes : nullptr;
    const auto& n = c.numbers;
    switch (n.size() + (bytes ? 1 : 0)) {
    case 0:
        object_method(stream, selector);
        break;
    case 1:
        bytes ? object_method(stream, selector, bytes) : object_method(stream, selector, n[0]);
        break;
    case 2:
        bytes ? object_method(stream, selector, n[0], bytes)
              : object_method(stream, selector, n[0], n[1]);
        break;
    case 3:
        // Three arguments are taken to be two numbers and the bytes; the table has no row with
        // three numbers.
        object_method(stream, selector, n[0], n[1], bytes);
        break;
    default:
        // FAIL returns from this function alone, so the caller's loop goes on to its checks and
        // the next row.
        FAIL() << "unexpected argument count";
    }
}

// Two objects share the name "data". The flag is switched on through one and the change outlet is
// recorded on the other, so the tests also show that flag and announcements belong to the name and
// not to a single object.
class StreamProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        stream = patch.create("kovra.stream data");
        other = patch.create("kovra.stream data");
        changes = &patch.record(other, 1);
        probe.emplace("data");
        probe->add(initial);
        patch.send(stream, "notifyonchange 1");
        // Drops whatever the setup itself announced, so that each test counts from zero.
        probe->clearNotices();
        changes->clear();
    }
    // Drops the probe while the streams still exist; the Patch member frees them later, in its own
    // destructor.
    void TearDown() override { probe.reset(); }

    Patch patch;
    t_object* stream = nullptr;
    t_object* other = nullptr;
    Recorder* changes = nullptr;
    std::optional<Probe> probe;
};

// Runs each row on fresh content and checks bytes, notices and the outlet. Inserting takes
// positions 0 to 4, where 4 appends; erasing or replacing a byte takes 0 to 3. Array ranges leave
// out their end: erasing 1 to 3 removes 20 and 30. Erasing may reach the end at 4, but replacing
// needs start and end below 4, so {0, 3} is accepted and {0, 4} dropped. A byte is cut to its low
// eight bits: 300 - 256 = 44. Accepted calls that alter nothing, such as erasing {2, 2}, announce
// themselves all the same.
TEST_F(StreamProtocol, WritersAcceptOrDropByPosition) {
    const auto b = [](std::initializer_list<int> v) { return bytesOf(v); };
    const std::vector<WriterCase> cases = {
        {"internal_addbyte", {7}, {}, b({10, 20, 30, 40, 7})},
        {"internal_addbyte", {300}, {}, b({10, 20, 30, 40, 44})},
        {"internal_addarray", {}, b({1, 2}), b({10, 20, 30, 40, 1, 2})},
        {"internal_addarray", {}, ByteVector{}, initial},
        {"internal_insertbyte", {-1, 7}, {}, {}},
        {"internal_insertbyte", {0, 7}, {}, b({7, 10, 20, 30, 40})},
        {"internal_insertbyte", {3, 7}, {}, b({10, 20, 30, 7, 40})},
        {"internal_insertbyte", {4, 7}, {}, b({10, 20, 30, 40, 7})},
        {"internal_insertbyte", {5, 7}, {}, {}},
        {"internal_insertarray", {-1}, b({1, 2}), {}},
        {"internal_insertarray", {0}, b({1, 2}), b({1, 2, 10, 20, 30, 40})},
        {"internal_insertarray", {3}, b({1, 2}), b({10, 20, 30, 1, 2, 40})},
        {"internal_insertarray", {4}, b({1, 2}), b({10, 20, 30, 40, 1, 2})},
        {"internal_insertarray", {5}, b({1, 2}), {}},
        {"internal_erasebyte", {-1}, {}, {}},
        {"internal_erasebyte", {0}, {}, b({20, 30, 40})},
        {"internal_erasebyte", {3}, {}, b({10, 20, 30})},
        {"internal_erasebyte", {4}, {}, {}},
        {"internal_erasebyte", {5}, {}, {}},
        {"internal_erasearray", {0, 4}, {}, ByteVector{}},
        {"internal_erasearray", {1, 3}, {}, b({10, 40})},
        {"internal_erasearray", {2, 2}, {}, initial},
        {"internal_erasearray", {4, 4}, {}, initial},
        {"internal_erasearray", {3, 2}, {}, {}},
        {"internal_erasearray", {0, 5}, {}, {}},
        {"internal_erasearray", {-1, 2}, {}, {}},
        {"internal_erasearray", {0, -1}, {}, {}},
        {"internal_replacebyte", {-1, 7}, {}, {}},
        {"internal_replacebyte", {0, 7}, {}, b({7, 20, 30, 40})},
        {"internal_replacebyte", {3, 7}, {}, b({10, 20, 30, 7})},
        {"internal_replacebyte", {4, 7}, {}, {}},
        {"internal_replacebyte", {5, 7}, {}, {}},
        {"internal_replacearray", {0, 1}, b({7, 8}), b({7, 8, 20, 30, 40})},
        {"internal_replacearray", {0, 3}, b({7}), b({7, 40})},
        {"internal_replacearray", {1, 1}, b({7}), b({10, 7, 20, 30, 40})},
        {"internal_replacearray", {3, 3}, b({7}), b({10, 20, 30, 7, 40})},
        {"internal_replacearray", {2, 3}, ByteVector{}, b({10, 20, 40})},
        {"internal_replacearray", {0, 4}, b({7}), {}},
        {"internal_replacearray", {4, 4}, b({7}), {}},
        {"internal_replacearray", {2, 1}, b({7}), {}},
        {"internal_replacearray", {-1, 2}, b({7}), {}},
        {"internal_replacearray", {0, 5}, b({7}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.selector << " " << ::testing::PrintToString(c.numbers));
        probe->call("internal_clear");
        probe->add(initial);
        // The reset above makes announcements of its own, so both records are emptied after it and
        // before the call under test.
        probe->clearNotices();
        changes->clear();

        callWriter(*probe, c);

        if (c.after) {
            EXPECT_EQ(probe->bytes(), *c.after);
            const auto notices = probe->notices();
            // Has to be an ASSERT, since the lines below index the two notices.
            ASSERT_EQ(notices.size(), 2u);
            EXPECT_EQ(notices[0].msg, "before_change");
            EXPECT_EQ(notices[0].bytes, initial);
            EXPECT_EQ(notices[1].msg, "after_change");
            EXPECT_EQ(notices[1].bytes, *c.after);
            // One bang for the whole call, however many bytes it moved, and from the object that
            // was not called.
            EXPECT_EQ(changes->texts(), std::vector<std::string>{"bang"});
        } else {
            EXPECT_EQ(probe->bytes(), initial);
            EXPECT_TRUE(probe->notices().empty());
            EXPECT_EQ(changes->size(), 0u);
        }
    }
}

// Unlike the other writers, clearing sends its notices with the flag off too.
TEST_F(StreamProtocol, ClearAnnouncesTheOldContentWhateverTheFlag) {
    for (const char* flag : {"notifyonchange 1", "notifyonchange 0"}) {
        SCOPED_TRACE(flag);
        patch.send(stream, flag);
        probe->clearNotices();
        // The first pass finds the four bytes from SetUp and the second finds an empty stream.
        // Clearing before adding gives both the same start; without it the first pass would hold
        // eight bytes.
        probe->call("internal_clear");
        probe->add(initial);
        probe->clearNotices();

        probe->call("internal_clear");

        EXPECT_EQ(probe->size(), 0u);
        const auto notices = probe->notices();
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[0].msg, "before_clear");
        EXPECT_EQ(notices[0].bytes, initial);
        EXPECT_EQ(notices[1].msg, "after_clear");
        // There is no old or new content to hand over after a clear, so this notice carries no
        // bytes at all, not an empty vector.
        EXPECT_FALSE(notices[1].bytes.has_value());
    }
}

TEST_F(StreamProtocol, ClearOfAnEmptyStreamStillAnnounces) {
    probe->call("internal_clear");
    probe->clearNotices();
    probe->call("internal_clear");
    EXPECT_EQ(probe->messages(), (std::vector<std::string>{"before_clear", "after_clear"}));
    // An optional without a value does not equal an empty vector, so this also proves that
    // before_clear carries bytes when there are none to lose.
    EXPECT_EQ(probe->notices()[0].bytes, ByteVector{});
}

TEST_F(StreamProtocol, ReadersAnswerZeroOrEmptyOutOfRange) {
    struct ByteCase {
        t_atom_long position;
        unsigned char expected;
    };
    for (const auto& c : std::vector<ByteCase>{{-1, 0}, {0, 10}, {3, 40}, {4, 0}, {5, 0}}) {
        SCOPED_TRACE(c.position);
        // Starts at a value no case expects, so an out-of-range read must really write 0 and not
        // just leave the variable alone.
        unsigned char byte = 99;
        probe->call("internal_getbyte", c.position, &byte);
        EXPECT_EQ(byte, c.expected);
    }

    struct ArrayCase {
        t_atom_long start;
        t_atom_long end;
        ByteVector expected;
    };
    const std::vector<ArrayCase> arrays = {
        {0, 4, initial},      {1, 3, bytesOf({20, 30})}, {3, 4, bytesOf({40})}, {2, 2, {}},
        {4, 4, {}},           {3, 2, {}},                {0, 5, {}},            {-1, 2, {}},
        {0, -1, {}},
    };
    for (const auto& c : arrays) {
        SCOPED_TRACE(::testing::Message() << c.start << " " << c.end);
        // Filled beforehand for the same reason: the result must replace the old elements, and a
        // refused range such as {3, 2} must empty the vector.
        ByteVector out{99, 98};
        probe->call("internal_getarray", c.start, c.end, &out);
        EXPECT_EQ(out, c.expected);
    }

    EXPECT_EQ(probe->size(), 4u);
    t_symbol* name = nullptr;
    probe->call("internal_getname", &name);
    EXPECT_EQ(name, gensym("data"));
    EXPECT_TRUE(probe->notices().empty());
}

// The flag is switched off through `other`, although SetUp switched it on through `stream`. The
// content still changes: 10 20 30 40 gains 5 and loses its first byte.
TEST_F(StreamProtocol, ChangesAreSilentWithNotifyOnChangeOff) {
    patch.send(other, "notifyonchange 0");
    probe->call("internal_addbyte", t_atom_long{5});
    probe->call("internal_erasebyte", t_atom_long{0});
    EXPECT_EQ(probe->bytes(), bytesOf({20, 30, 40, 5}));
    EXPECT_TRUE(probe->notices().empty());
    EXPECT_EQ(changes->size(), 0u);
}

TEST_F(StreamProtocol, NotificationsRunInTheCallingThread) {
    std::thread::id caller;
    std::thread worker([&] {
        caller = std::this_thread::get_id();
        probe->call("internal_addbyte", t_atom_long{1});
        probe->call("internal_clear");
    });
    // After the join, `caller` and the records can be read without a race.
    worker.join();
    const auto notices = probe->notices();
    // Two notices from the added byte and two from the clear. The outlet has one bang, from the
    // added byte; a clear sends none.
    ASSERT_EQ(notices.size(), 4u);
    for (const auto& n : notices) {
        EXPECT_EQ(n.thread, caller) << n.msg;
    }
    ASSERT_EQ(changes->size(), 1u);
    EXPECT_EQ(changes->at(0).thread, caller);
}

// The same selectors work through the probe, but sent as patch messages they must leave the bytes
// as they were.
TEST_F(StreamProtocol, PatchesCannotCallTheProtocol) {
    patch.send(stream, "internal_clear");
    patch.send(stream, "internal_addbyte 1");
    EXPECT_EQ(probe->bytes(), initial);
}

}  // namespace
}  // namespace kovra::test
