// kovra.lzo in a patch: creation arguments and capacities, messages through
// the escaped symbol and through named streams, damaged input, and objects
// coming and going while another thread clears their stream.
#include "patch.h"

#include <gtest/gtest.h>

#include "byte_vector.h"
#include "kovra/host_control.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {
namespace {

// Both outlets of one object in the order things left them: "L: ..." and "R: ...".
class Outputs {
public:
    // One list takes both outlets, because two separate recorders could not show that the result
    // code left before the messages. The taps hold `this`, so this object must stay in place and
    // alive for as long as x can send.
    explicit Outputs(t_object* x) {
        host::tapOutlet(x, 0, [this](t_symbol* s, long argc, const t_atom* argv) {
            add("L", s, argc, argv);
        });
        host::tapOutlet(x, 1, [this](t_symbol* s, long argc, const t_atom* argv) {
            add("R", s, argc, argv);
        });
    }
    std::vector<std::string> lines() const {
        // Outputs may arrive on another thread, so every access takes the lock and readers get a
        // copy instead of a reference.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<Message> left() const {
        std::lock_guard lock(mutex_);
        return left_;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        left_.clear();
    }

private:
    void add(const char* side, t_symbol* s, long argc, const t_atom* argv) {
        Message m{s->s_name, std::vector<t_atom>(argv, argv + argc), std::this_thread::get_id()};
        std::lock_guard lock(mutex_);
        // The line is built before m is moved into left_; the other way round its text would be
        // gone.
        lines_.push_back(std::string(side) + ": " + m.text());
        // The left outlet's messages are also kept as atoms, because the text of the number 12 and
        // that of the symbol 12 look the same.
        if (side[0] == 'L') {
            left_.push_back(std::move(m));
        }
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<Message> left_;
};

// The symbols a compressing object sent from its left outlet.
std::vector<t_symbol*> packedSymbols(const Recorder& r) {
    // c_str() ends at a zero byte, which is no loss here: the escaped text of a packet holds none.
    std::vector<t_symbol*> out;
    for (const Message& m : r.messages()) {
        out.push_back(gensym(m.selector.c_str()));
    }
    return out;
}

// The largest message m whose worst-case packed size m + m/16 + 67 fits n
// bytes, by bisection in exact integers (17 m <= 16 (n - 67)).
size_t largestFitting(size_t n) {
    // Both sides are multiplied by 16 to avoid fractions, and 67 is added on the left so that
    // nothing wraps below zero for a small n. For n = 69, m = 1 gives 1089 <= 1104 and m = 2 gives
    // 1106, so the answer is 1.
    const auto fits = [n](size_t m) { return 17 * m + 16 * 67 <= 16 * n; };
    size_t low = 0;
    size_t high = n + 1;  // never fits
    // Throughout the loop high does not fit, while low fits or is still the starting 0. That 0 is
    // also the answer when not even an empty message would fit.
    while (high - low > 1) {
        const size_t mid = low + (high - low) / 2;
        (fits(mid) ? low : high) = mid;
    }
    return low;
}

// A `list` message of one symbol whose record takes exactly `size` bytes
// (tag, text, zero, end item).
std::vector<t_atom> recordOfSize(size_t size) {
    // The size must be at least 3, or the subtraction wraps. A record of 100 bytes is 97 letters
    // plus tag, zero and end item.
    return {symAtom(std::string(size - 3, 'm').c_str())};
}


// ------------------------------------------------------------ creation

struct CreationCase {
    const char* box;
    bool created;
    long inlets;
    // Checked for compressing objects, by filling the buffer to exactly this many bytes.
    size_t capacity;  // message capacity; 0 when not created
};

TEST(Lzo, CreationArgumentsChooseTheModeAndTheBufferSize) {
    // A first word other than `compress` gives a decompressing object with one inlet, and a size
    // may follow either word. Sizes below 69 leave no room for a single message byte and are
    // refused; a huge size is cut down to 8388608.
    const std::vector<CreationCase> cases = {
        {"kovra.lzo", true, 1, largestFitting(8192)},
        {"kovra.lzo compress", true, 2, largestFitting(8192)},
        {"kovra.lzo 4096", true, 1, largestFitting(4096)},
        {"kovra.lzo compress 4096 foo", true, 2, largestFitting(4096)},
        {"kovra.lzo other 300", true, 1, largestFitting(300)},
        {"kovra.lzo compress 0", false, 0, 0},
        {"kovra.lzo compress -5", false, 0, 0},
        {"kovra.lzo compress 68", false, 0, 0},
        {"kovra.lzo compress 69", true, 2, 1},
        {"kovra.lzo compress 99999999", true, 2, largestFitting(8388608)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        // The log is shared by all rows, so it is emptied before the object that may write to it
        // is made.
        host::clearLog();
        Patch patch;
        t_object* x = patch.tryCreate(c.box);
        ASSERT_EQ(x != nullptr, c.created);
        if (!x) {
            EXPECT_TRUE(patch.windowContains(
                "Internal buffer too small. The internal buffer needs at least 69 bytes."));
            continue;
        }
        EXPECT_EQ(host::inletCount(x), c.inlets);
        if (c.inlets == 2) {
            // A message of exactly the capacity is taken; one byte more is refused.
            auto& packed = patch.record(x, 0);
            // recordOfSize cannot build a record below 3 bytes. For a capacity of 1, an empty
            // list, which is an end item alone, takes the place of the exact fit, and an int is
            // the message that is too long.
            if (c.capacity >= 3) {
                patch.send(x, gensym("list"), recordOfSize(c.capacity), 1);
                patch.send(x, gensym("list"), recordOfSize(c.capacity + 1), 1);
            } else {
                patch.send(x, gensym("list"), {}, 1);
                patch.send(x, gensym("int"), {longAtom(1)}, 1);
            }
            // An oversized message does not push out what is already stored, so no packet has left
            // by now.
            EXPECT_EQ(packed.size(), 0u);
            EXPECT_EQ(host::logLines().back().text,
                      "Message too long. Try increasing the buffer size.");
        }
    }
}

TEST(Lzo, TheDefaultCapacitiesAreThoseOfTheDocumentation) {
    // 17 * 7647 is 129999, just within 16 * (8192 - 67) = 130000; one more byte would give 130016.
    EXPECT_EQ(largestFitting(8192), 7647u);
    EXPECT_EQ(largestFitting(69), 1u);
    EXPECT_EQ(largestFitting(68), 0u);
}

TEST(Lzo, HelpTextsFollowTheMode) {
    Patch patch;
    t_object* c = patch.create("kovra.lzo compress");
    t_object* d = patch.create("kovra.lzo");
    EXPECT_EQ(host::assistText(c, false, 0), "(bang) Trigger Compression");
    EXPECT_EQ(host::assistText(c, false, 1), "(anything) Messages to be Compressed");
    EXPECT_EQ(host::assistText(c, true, 0), "(symbol) Compressed Data");
    EXPECT_EQ(host::assistText(c, true, 1), "(float) Compression Ratio");
    EXPECT_EQ(host::assistText(d, false, 0),
              "(symbol) Messages to be Decompressed; (bang) Trigger Last Output Again");
    EXPECT_EQ(host::assistText(d, true, 0), "(anything) Decompressed Data");
    EXPECT_EQ(host::assistText(d, true, 1), "(int) Decompression Error Code");
}

// ------------------------------------------------------------ packing and unpacking

TEST(Lzo, AnEmptyFlushSendsTheEndMarkerAndAnInfiniteRatio) {
    Patch patch;
    t_object* x = patch.create("kovra.lzo compress");
    auto& symbol = patch.record(x, 0);
    auto& ratio = patch.record(x, 1);
    patch.send(x, "bang");
    ASSERT_EQ(symbol.size(), 1u);
    // In the escaping, 0xFE announces one byte and a zero, and 0xFF a zero alone, so this text
    // stands for 0x11 0 0, the LZO end marker. No message bytes went in, which makes the ratio
    // infinite.
    EXPECT_EQ(symbol.at(0).selector, "\xFE\x11\xFF");
    EXPECT_TRUE(symbol.at(0).atoms.empty());
    ASSERT_EQ(ratio.size(), 1u);
    EXPECT_EQ(ratio.at(0).selector, "float");
    EXPECT_TRUE(std::isinf(atom_getfloat(&ratio.at(0).atoms.at(0))));
}

TEST(Lzo, MessagesComeBackInOrderAfterTheResultCode) {
    Patch patch;
    t_object* c = patch.create("kovra.lzo compress");
    t_object* d = patch.create("kovra.lzo");
    auto& packed = patch.record(c, 0);
    auto& ratio = patch.record(c, 1);
    Outputs out(d);
    patch.send(c, "foo 1 2.5 bar", 1);
    patch.send(c, "1 2 3", 1);
    // A bang in the right inlet is a message to be stored like any other. The one sent to the left
    // inlet below is what flushes the buffer.
    patch.send(c, "bang", 1);
    patch.send(c, "7", 1);
    patch.send(c, "list a b", 1);
    patch.send(c, "bang");
    ASSERT_EQ(packed.size(), 1u);
    ASSERT_EQ(ratio.size(), 1u);
    EXPECT_GT(atom_getfloat(&ratio.at(0).atoms.at(0)), 0.0);

    patch.send(d, packedSymbols(packed)[0], {});
    // The code comes first, so a patch knows the outcome before the messages arrive. `list a b`
    // comes back as `a b`: the selector `list` is not kept, and a leading symbol then becomes the
    // selector.
    const std::vector<std::string> expected = {"R: 0", "L: foo 1 2.5 bar", "L: 1 2 3",
                                               "L: bang", "L: 7", "L: a b"};
    EXPECT_EQ(out.lines(), expected);

    // bang sends the last messages again, without a result code.
    out.clear();
    patch.send(d, "bang");
    EXPECT_EQ(out.lines(), std::vector<std::string>(expected.begin() + 1, expected.end()));
}

TEST(Lzo, BangBeforeAnySuccessSendsNothing) {
    Patch patch;
    t_object* d = patch.create("kovra.lzo");
    Outputs out(d);
    patch.send(d, "bang");
    // The g, 103, announces 255 - 103 = 152 bytes where 6 follow, so the text is refused with -1.
    // The failure gives the next bang nothing to send.
    patch.send(d, "garbage");
    patch.send(d, "bang");
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"R: -1"}));
}

TEST(Lzo, AMessageThatDoesNotFitTheSpaceLeftStartsTheNextPacketWhole) {
    Patch patch;
    // n = 200: the message capacity is 125 bytes.
    t_object* c = patch.create("kovra.lzo compress 200");
    t_object* d = patch.create("kovra.lzo");
    auto& packed = patch.record(c, 0);
    Outputs out(d);
    // 100 and 25 bytes fill the 125 exactly. A full buffer does not leave by itself; it waits for
    // a message that no longer fits, or for a bang.
    patch.send(c, gensym("list"), recordOfSize(100), 1);
    patch.send(c, gensym("list"), recordOfSize(25), 1);  // exactly full
    EXPECT_EQ(packed.size(), 0u);
    patch.send(c, "foo 1 2 3", 1);  // one byte over: the first packet leaves
    ASSERT_EQ(packed.size(), 1u);
    patch.send(c, "bang");
    ASSERT_EQ(packed.size(), 2u);

    const auto symbols = packedSymbols(packed);
    // Each packet can be unpacked on its own and reports its own code, so no message may be spread
    // over two of them.
    patch.send(d, symbols[0], {});
    patch.send(d, symbols[1], {});
    // Three bytes of each record are not text, which leaves 97 of 100 and 22 of 25.
    const std::string m100(97, 'm');
    const std::string m25(22, 'm');
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"R: 0", "L: " + m100 + "", "L: " + m25,
                                                     "R: 0", "L: foo 1 2 3"}));
}

TEST(Lzo, AMessageBiggerThanAnEmptyBufferIsDroppedWhole) {
    Patch patch;
    t_object* c = patch.create("kovra.lzo compress 200");
    t_object* d = patch.create("kovra.lzo");
    auto& packed = patch.record(c, 0);
    Outputs out(d);
    patch.send(c, "before", 1);
    // The number in front would fit, and the symbol after it overflows the 125 bytes. The part
    // already written has to be taken back, or the next message would follow half a record.
    std::vector<t_atom> big = {longAtom(1), symAtom(std::string(200, 'x').c_str()), longAtom(2)};
    patch.send(c, gensym("foo"), big, 1);
    EXPECT_TRUE(patch.windowContains("kovra.lzo: error: Message too long. Try increasing the buffer size."));
    patch.send(c, "after", 1);
    patch.send(c, "bang");
    // One packet holds both small messages, so the dropped one neither flushed `before` nor
    // blocked `after`.
    ASSERT_EQ(packed.size(), 1u);
    patch.send(d, packedSymbols(packed)[0], {});
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"R: 0", "L: before", "L: after"}));
}

// ------------------------------------------------------------ damaged input

// A ZeroEscape text (without terminator) that decodes to `size` bytes.
std::string textDecodingTo(size_t size) {
    // The size must be at least 1. A block headed by 0x01 yields 254 bytes without a zero, and the
    // last block yields its letters plus a zero. For 101 there is no full block, the head is 255 -
    // 100 = 155, and 100 letters and the zero follow.
    std::string text;
    const size_t full = (size - 1) / 254;
    for (size_t i = 0; i < full; ++i) {
        text += '\x01';
        text += std::string(254, 'A');
    }
    // At most 253, so the head below is 2 or more and can be neither a zero byte nor the 0x01 of a
    // full block.
    const size_t last = size - 1 - 254 * full;
    text += static_cast<char>(255 - last);
    text += std::string(last, 'A');
    return text;
}

std::string packedText(Patch& patch, const std::vector<std::string>& messages, const char* box) {
    t_object* c = patch.create(box);
    auto& packed = patch.record(c, 0);
    for (const auto& m : messages) {
        patch.send(c, m, 1);
    }
    patch.send(c, "bang");
    // Returns the first packet and no other, so the messages given must fit into one buffer of the
    // box.
    const std::string text = packed.at(0).selector;
    patch.free(c);
    return text;
}

// The packed bytes behind a text, and the text of bytes.
ByteVector unescaped(const std::string& text) {
    // Expects well-formed text: the block lengths are not checked against what is left, so damaged
    // text must not be passed in.
    ByteVector out;
    size_t at = 0;
    while (at < text.size()) {
        // The head gives 255 minus the number of bytes that follow it. The cast is needed because
        // a plain char may be negative from 0x80 up.
        const size_t k = 255 - static_cast<unsigned char>(text[at++]);
        out.insert(out.end(), text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + k));
        at += k;
        // A block of 254 bytes was cut for its length, not at a zero, so no zero is put back after
        // it.
        if (k < 254) {
            out.push_back(0);
        }
    }
    return out;
}

// The inverse of unescaped for bytes that end in zero, as a packet does. Other bytes usually gain
// a zero when decoded, because the last short block implies one.
std::string escaped(const ByteVector& bytes) {
    std::string text;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t run = 0;
        // The length limit and the end of the bytes are tested before the byte itself is read.
        while (run < 254 && at + run < bytes.size() && bytes[at + run] != 0) {
            ++run;
        }
        // A run of 254 gets the head 1, and shorter runs get 2 to 255, so no head is a zero byte
        // that would end the symbol early.
        text += static_cast<char>(run == 254 ? 1 : 255 - run);
        text.append(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + run));
        // A short run also skips the zero that ended it, since its head already stands for that
        // zero.
        at += run == 254 ? run : run + 1;
    }
    return text;
}

struct DamageCase {
    const char* what;
    const char* box;
    std::string text;
    std::optional<long> code;  // none: any LZO error (below 0)
};

TEST(Lzo, DamagedInputReportsItsCodeAndLeavesTheLastMessagesForBang) {
    Patch patch;
    // Small enough for the smallest buffer below.
    const std::vector<std::string> good = {"hi 1", "yo 3.5"};
    const std::string text = packedText(patch, good, "kovra.lzo compress");
    const ByteVector bytes = unescaped(text);
    // Shows that the helpers agree with the object's own escaping, so the texts made below are
    // damaged just where intended.
    ASSERT_EQ(escaped(bytes), text);
    ByteVector flipped = bytes;
    // The packet ends in 0x11 0 0, so the third byte from the end is the 0x11, which becomes 0x10.
    flipped[bytes.size() - 3] ^= 0x01;  // the end marker's instruction
    // Cuts the three bytes of the end marker and one byte before them.
    ByteVector truncated(bytes.begin(), bytes.end() - 4);
    ByteVector trailing = bytes;
    trailing.push_back(0x55);

    // The stream of 40 repeated messages that needs more than a small buffer.
    std::vector<std::string> many(40, "repeated message 12345");
    const std::string longText = packedText(patch, many, "kovra.lzo compress");

    // LZO reports -4 when the input ends too soon, -5 when the output does not fit and -8 when
    // input is left over. -1 also covers texts refused while unescaping: 0xF0 announces 15 bytes
    // and three follow. The exact code for the flipped bit is left open.
    const std::vector<DamageCase> cases = {
        {"empty", "kovra.lzo", "", -4},
        {"truncated", "kovra.lzo", escaped(truncated), -4},
        {"bit flipped", "kovra.lzo", escaped(flipped), std::nullopt},
        {"trailing garbage", "kovra.lzo", escaped(trailing), -8},
        {"oversized text", "kovra.lzo 100", textDecodingTo(101), -1},
        {"block past the terminator", "kovra.lzo", "\xF0" "abc", -1},
        {"smaller capacity", "kovra.lzo 300", longText, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own object and first unpacks a good packet, so there is something
        // that the damaged text could wrongly overwrite.
        t_object* d = patch.create(c.box);
        Outputs out(d);
        patch.send(d, gensym(text.c_str()), {});
        ASSERT_EQ(out.lines(), (std::vector<std::string>{"R: 0", "L: hi 1", "L: yo 3.5"}));
        out.clear();

        patch.send(d, gensym(c.text.c_str()), {});
        const auto lines = out.lines();
        // Exactly one line: the code alone, without a message from the part that may have been
        // unpacked before the damage was found.
        ASSERT_EQ(lines.size(), 1u);
        if (c.code) {
            EXPECT_EQ(lines[0], "R: " + std::to_string(*c.code));
        } else {
            // A search limited to position 0 asks whether the line starts with the text, so any
            // negative code passes.
            EXPECT_EQ(lines[0].rfind("R: -", 0), 0u) << lines[0];
        }
        out.clear();
        patch.send(d, "bang");
        EXPECT_EQ(out.lines(), (std::vector<std::string>{"L: hi 1", "L: yo 3.5"}));
        patch.free(d);
    }
}

// Successes and failures in turn: bang always replays the latest success,
// however many unpackings came and went before it.
TEST(Lzo, BangReplaysTheLatestSuccessThroughAnyRunOfUnpackings) {
    Patch patch;
    const std::vector<std::vector<std::string>> packets = {
        {"a 1", "b 2"}, {"c 3.5"}, {"d x y", "e 4", "f"}, {"g 5 6 7"}};
    std::vector<std::string> texts;
    for (const auto& p : packets) {
        texts.push_back(packedText(patch, p, "kovra.lzo compress"));
    }
    ByteVector truncated = unescaped(texts[0]);
    truncated.resize(truncated.size() - 4);
    const std::string damaged = escaped(truncated);
    const auto linesOf = [](const std::vector<std::string>& messages) {
        std::vector<std::string> lines;
        for (const std::string& m : messages) {
            lines.push_back("L: " + m);
        }
        return lines;
    };
    t_object* d = patch.create("kovra.lzo");
    Outputs out(d);
    // Packet k, or damage (-1), then a bang that must replay the latest success.
    const int steps[] = {0, 1, -1, 2, -1, -1, 3, 0, -1, 1, 2, 3};
    int latest = -1;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const int k = steps[i];
        out.clear();
        patch.send(d, gensym((k < 0 ? damaged : texts[static_cast<size_t>(k)]).c_str()), {});
        ASSERT_FALSE(out.lines().empty());
        // The code is the first line of each unpacking, and 0 must appear exactly when a whole
        // packet was sent.
        EXPECT_EQ(out.lines()[0] == "R: 0", k >= 0);
        // A damaged text leaves this as it is, which is the rule under test: failure does not
        // replace what bang repeats.
        latest = k < 0 ? latest : k;
        out.clear();
        patch.send(d, "bang");
        EXPECT_EQ(out.lines(), linesOf(packets[static_cast<size_t>(latest)]));
    }
    patch.free(d);
}

// Words repeat at each place of a message and change: each arrives as itself.
TEST(Lzo, RepeatedAndChangingWordsComeBackAsSent) {
    Patch patch;
    // Words return in the same place, move to another place or stand alone in a shorter message,
    // so a word remembered from an earlier message must not show up in the wrong place.
    const std::vector<std::string> messages = {
        "note on 1", "note on 2", "note off 1", "chord off on", "note note note", "on note off",
        "note on 3", "note on", "b"};
    const std::string text = packedText(patch, messages, "kovra.lzo compress");
    t_object* d = patch.create("kovra.lzo");
    Outputs out(d);
    patch.send(d, gensym(text.c_str()), {});
    std::vector<std::string> want = {"R: 0"};
    for (const std::string& m : messages) {
        want.push_back("L: " + m);
    }
    EXPECT_EQ(out.lines(), want);
    patch.free(d);
}

TEST(Lzo, TextsUpToTheBufferSizeAreDecompressed) {
    Patch patch;
    t_object* d = patch.create("kovra.lzo 100");
    Outputs out(d);
    // The text decodes to 100 bytes, just the size of the buffer, so it passes the unescaping. The
    // letters are no LZO stream, so some other code is expected; one byte more is answered with -1
    // in the damage test.
    patch.send(d, gensym(textDecodingTo(100).c_str()), {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out.lines()[0], "R: -1");
}

// ------------------------------------------------------------ long outputs

TEST(Lzo, ALongListLeavesInPiecesAndALongMessageIsRefused) {
    Patch patch;
    // Buffers this large let a message of 40000 atoms be packed whole, so the limit met below is
    // that of the outlet.
    t_object* c = patch.create("kovra.lzo compress 400000");
    t_object* d = patch.create("kovra.lzo 400000");
    auto& packed = patch.record(c, 0);
    auto& out = patch.record(d, 0);
    std::vector<t_atom> atoms;
    for (int i = 0; i < 40000; ++i) {
        atoms.push_back(longAtom(i));
    }
    patch.send(c, gensym("list"), atoms, 1);
    patch.send(c, gensym("foo"), atoms, 1);
    patch.send(c, "bang");
    // The two messages may have left in one packet or in several, so every symbol is passed on.
    for (t_symbol* s : packedSymbols(packed)) {
        patch.send(d, s, {});
    }
    // The list was cut into 32767 and 7233 atoms, and `foo` sent nothing. A piece of a list is
    // still a list, but a message under another selector would turn into two different messages.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at(0).selector, "list");
    EXPECT_EQ(out.at(0).atoms.size(), 32767u);
    EXPECT_EQ(out.at(1).atoms.size(), 40000u - 32767u);
    // The atoms count up from 0, so the second piece starting at 32767 shows that no atom was lost
    // or repeated at the cut.
    EXPECT_EQ(atom_getlong(&out.at(1).atoms.front()), 32767);
    EXPECT_EQ(atom_getlong(&out.at(1).atoms.back()), 39999);
    EXPECT_TRUE(patch.windowContains("kovra.lzo: error: Message 'foo' of 40000 atoms is too long"));
}

// ------------------------------------------------------------ round trips

struct Sent {
    t_symbol* selector;
    std::vector<t_atom> atoms;
};

// What comes back for a message: bang as bang; a list led by a symbol, or a
// message of one symbol, as that symbol's message; one number as int or
// float; no atoms and no selector item as nothing.
std::optional<Message> expectedBack(const Sent& m) {
    const std::string selector = m.selector->s_name;
    // Comes first because a bang comes back under its own name, while the selectors sorted out
    // next can be told from the atoms.
    if (selector == "bang") {
        return Message{"bang", {}, {}};
    }
    std::vector<t_atom> atoms;
    // `list`, `int` and `float` are not kept as items; the number and type of the atoms decide on
    // them again below. Any other selector becomes the first item.
    if (selector != "list" && selector != "int" && selector != "float") {
        atoms.push_back(symAtom(selector.c_str()));
    }
    atoms.insert(atoms.end(), m.atoms.begin(), m.atoms.end());
    if (atoms.empty()) {
        return std::nullopt;
    }
    if (atoms[0].a_type == A_SYM) {
        // Covers plain messages and lists led by a symbol alike, as the two look the same once the
        // selector is an item: `list a 1` and `a 1` both come back as `a 1`.
        return Message{atoms[0].a_w.w_sym->s_name, {atoms.begin() + 1, atoms.end()}, {}};
    }
    if (atoms.size() == 1) {
        return Message{atoms[0].a_type == A_LONG ? "int" : "float", atoms, {}};
    }
    return Message{"list", atoms, {}};
}

bool sameAtom(const t_atom& a, const t_atom& b) {
    if (a.a_type != b.a_type) {
        return false;
    }
    switch (a.a_type) {
    case A_LONG:
        return a.a_w.w_long == b.a_w.w_long;
    case A_FLOAT:
        // The bits are compared so that a NaN matches itself and -0.0 differs from 0.0; with ==
        // both would go wrong.
        return std::bit_cast<uint64_t>(a.a_w.w_float) == std::bit_cast<uint64_t>(b.a_w.w_float);
    case A_SYM:
        // gensym returns the same pointer for the same text, so comparing pointers compares the
        // texts.
        return a.a_w.w_sym == b.a_w.w_sym;
    default:
        return false;
    }
}

std::string describe(const Message& m) { return m.selector + " (" + std::to_string(m.atoms.size()) + " atoms) " + m.text(); }

void expectSame(const std::vector<Message>& got, const std::vector<Message>& want) {
    // The sizes must agree before the loop indexes both vectors. A failed ASSERT leaves this
    // function, not the test that called it.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(describe(want[i]));
        EXPECT_EQ(got[i].selector, want[i].selector);
        ASSERT_EQ(got[i].atoms.size(), want[i].atoms.size());
        for (size_t j = 0; j < got[i].atoms.size(); ++j) {
            EXPECT_TRUE(sameAtom(got[i].atoms[j], want[i].atoms[j])) << "atom " << j;
        }
    }
}

class RandomMessages {
public:
    explicit RandomMessages(unsigned seed) : random_(seed) {}

    Sent next() {
        // The two values left over for the default make messages with a symbol as selector the
        // most frequent kind.
        switch (pick(6)) {
        case 0:
            return {gensym("bang"), {}};
        case 1:
            return {gensym("int"), {longAtom(randomLong())}};
        case 2:
            return {gensym("float"), {floatAtom(randomDouble())}};
        case 3:
            // 2 to 7 atoms. Shorter lists are avoided here, since one number or none is covered by
            // the other kinds.
            return {gensym("list"), atoms(2 + pick(6))};
        default:
            // The parts of a braced list are evaluated from left to right, so the selector is
            // drawn before the atoms and a seed gives the same messages everywhere.
            return {symbol(), atoms(pick(6))};
        }
    }

private:
    size_t pick(size_t n) { return random_() % n; }

    t_atom_long randomLong() {
        static const t_atom_long specials[] = {0, 1, -1, std::numeric_limits<int64_t>::min(),
                                               std::numeric_limits<int64_t>::max(), 255, 256};
        // One draw in three takes a boundary value, which random 64-bit numbers would hardly ever
        // hit.
        return pick(3) == 0 ? specials[pick(std::size(specials))]
                            : static_cast<t_atom_long>(random_());
    }

    double randomDouble() {
        static const double specials[] = {0.0,
                                          -0.0,
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::denorm_min(),
                                          -4.9e-320,
                                          std::numeric_limits<double>::max(),
                                          1.5};
        return pick(3) == 0 ? specials[pick(std::size(specials))]
                            : std::bit_cast<double>(static_cast<uint64_t>(random_()) << 1);
    }

    t_symbol* symbol() {
        // Not the names of the object's own messages.
        static const char* texts[] = {"",      "foo", "12",   "-3.5", "1e3",  "é ü",
                                      "日本語", "a b", "list2", "x\x7f", "\xff\x01", "sym"};
        return gensym(texts[pick(std::size(texts))]);
    }

    std::vector<t_atom> atoms(size_t n) {
        std::vector<t_atom> out;
        for (size_t i = 0; i < n; ++i) {
            switch (pick(3)) {
            case 0:
                out.push_back(longAtom(randomLong()));
                break;
            case 1:
                out.push_back(floatAtom(randomDouble()));
                break;
            default:
                out.push_back(t_atom{A_SYM, {.w_sym = symbol()}});
                break;
            }
        }
        return out;
    }

    std::mt19937_64 random_;
};

TEST(Lzo, RandomMessagesComeBackThroughTheSymbol) {
    Patch patch;
    t_object* c = patch.create("kovra.lzo compress 2000");
    t_object* d = patch.create("kovra.lzo 2000");
    auto& packed = patch.record(c, 0);
    Outputs out(d);
    RandomMessages random(17);
    for (int round = 0; round < 40; ++round) {
        // The objects live through all rounds, so what one packet leaves in them could disturb the
        // next; the round number tells how far that went.
        SCOPED_TRACE(round);
        packed.clear();
        out.clear();
        std::vector<Message> want;
        for (int i = 0; i < 12; ++i) {
            const Sent m = random.next();
            patch.send(c, m.selector, m.atoms, 1);
            // A message that comes back as nothing, such as an empty one without a selector item,
            // adds no entry to the expected list.
            if (auto back = expectedBack(m)) {
                want.push_back(*back);
            }
        }
        patch.send(c, "bang");
        for (t_symbol* s : packedSymbols(packed)) {
            patch.send(d, s, {});
        }
        // Compares atoms rather than texts, so a number that came back as a symbol is noticed.
        expectSame(out.left(), want);
    }
}

TEST(Lzo, RandomMessagesComeBackThroughANamedStream) {
    Patch patch;
    t_object* stream = patch.create("kovra.stream roundtrip");
    t_object* c = patch.create("kovra.lzo compress 2000 roundtrip");
    // Bound to the stream by its name. No symbol is sent to this object in the whole test, so all
    // it puts out has come through the stream.
    t_object* d = patch.create("kovra.lzo decompress roundtrip");
    auto& cleared = patch.record(stream, 2);
    auto& packed = patch.record(c, 0);
    Outputs out(d);
    RandomMessages random(23);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        packed.clear();
        cleared.clear();
        out.clear();
        std::vector<Message> want;
        for (int i = 0; i < 12; ++i) {
            const Sent m = random.next();
            patch.send(c, m.selector, m.atoms, 1);
            if (auto back = expectedBack(m)) {
                want.push_back(*back);
            }
        }
        patch.send(c, "bang");
        // Checked straight after the bang, without waiting: the hand-over through the stream is
        // complete when the send returns.
        expectSame(out.left(), want);
        // The stream's own objects see the packed bytes that the symbol carries.
        ASSERT_EQ(cleared.size(), packed.size());
        for (size_t i = 0; i < packed.size(); ++i) {
            ByteVector bytes;
            for (long v : cleared.at(i).longs()) {
                bytes.push_back(static_cast<unsigned char>(v));
            }
            // The stream gives the raw bytes as numbers; escaping them must yield the very symbol
            // sent from the left outlet.
            EXPECT_EQ(escaped(bytes), packed.at(i).selector);
        }
    }
}

// ------------------------------------------------------------ names and streams

TEST(Lzo, OnlyRegisteredNamesReceiveThePackets) {
    Patch patch;
    patch.create("kovra.stream a");
    patch.create("kovra.stream b");
    t_object* c = patch.create("kovra.lzo compress");
    t_object* da = patch.create("kovra.lzo decompress a");
    t_object* db = patch.create("kovra.lzo decompress");
    // An unpacking object reports one code per packet, even for an empty one, so the size of this
    // recorder counts the packets received.
    auto& outA = patch.record(da, 1);
    auto& outB = patch.record(db, 1);
    patch.send(db, "register b");
    patch.send(db, "register b");  // twice is once
    patch.send(c, "register a");
    patch.send(c, "register missing");  // no stream of that name: skipped
    patch.send(c, "bang");
    EXPECT_EQ(outA.size(), 1u);
    EXPECT_EQ(outB.size(), 0u);

    // bind replaces the whole set of names, so the packet goes to b and no longer to a.
    patch.send(c, "bind b");
    patch.send(c, "bang");
    EXPECT_EQ(outA.size(), 1u);
    EXPECT_EQ(outB.size(), 1u);

    patch.send(db, "unregister b");
    patch.send(c, "bang");
    EXPECT_EQ(outB.size(), 1u);

    // Without names, bind leaves none registered. The registrations that follow therefore start
    // from nothing.
    patch.send(c, "bind");
    patch.send(da, "bind b");
    patch.send(c, "register a");
    patch.send(c, "register b");
    patch.send(c, "bang");
    // db has left b and da has left a, so of the two streams that c feeds, b alone has a listener,
    // and one code is added.
    EXPECT_EQ(outA.size(), 2u);  // da now listens to b, which c also feeds
    patch.send(c, "unregister b");
    patch.send(c, "bang");
    EXPECT_EQ(outA.size(), 2u);
}

// Both objects register for a name that has no stream yet, and both are gone when the stream
// appears. A subscription left behind would make the stream call a freed object at its first
// clear.
TEST(Lzo, AFreedObjectLeavesNoSubscriptionBehind) {
    Patch patch;
    t_object* c = patch.create("kovra.lzo compress later");
    t_object* d = patch.create("kovra.lzo decompress later");
    patch.send(c, "bang");  // flushes to a name nobody binds yet
    patch.free(c);
    patch.free(d);
    // A stream made afterwards notifies only live objects.
    t_object* stream = patch.create("kovra.stream later");
    t_object* probe = patch.create("kovra.lzo decompress later");
    auto& codes = patch.record(probe, 1);
    patch.send(stream, "1 2 3");
    patch.send(stream, "clear");
    // The three bytes are no packet, but any code, even an error, shows that the clear reached the
    // living object, and reached it once.
    EXPECT_EQ(codes.size(), 1u);
}

// A stream that clears the packet it was handed sends it on; a receiver of
// that frees the compressing object, which then hands nothing to its other
// names and sends no symbol.
TEST(Lzo, AReceiverOfAStreamThatFreesTheCompressorEndsTheHandOver) {
    Patch patch;
    t_object* first = patch.create("kovra.stream handed1");
    t_object* second = patch.create("kovra.stream handed2");
    t_object* c = patch.create("kovra.lzo compress handed1 handed2");
    auto& symbols = patch.record(c, 0);
    int cleared = 0;
    for (t_object* stream : {first, second}) {
        host::tapOutlet(stream, 2, [&](t_symbol*, long, const t_atom*) {
            // The compressor is freed while its own bang is still running. Counting makes sure
            // that a second clear, should one come, does not free it again.
            if (++cleared == 1) {
                patch.free(c);
            }
        });
    }
    patch.send(c, "1 2", 1);
    patch.send(c, "bang");
    // The second stream was not reached. The first one got the packet before the compressor was
    // freed, and its clear is the single one counted.
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(symbols.size(), 0u);
    EXPECT_TRUE(patch.pumpUntilIdle());
}

// A stream clear reaching the unpacking object while objects come and go.
TEST(Lzo, ObjectsComeAndGoWhileAnotherThreadClearsTheirStream) {
    Patch patch;
    const std::string text = packedText(patch, {"tick 1", "tock 2"}, "kovra.lzo compress");
    // Made before the thread starts and not changed afterwards, so the thread can read it without
    // a lock.
    const ByteVector packed = unescaped(text);
    t_object* stream = patch.create("kovra.stream busy");
    std::atomic<bool> done{false};
    std::atomic<int> clears{0};
    std::thread clearer([&] {
        t_symbol* addarray = gensym("internal_addarray");
        t_symbol* clear = gensym("internal_clear");
        while (!done.load()) {
            // Adding and clearing go together: the clear hands the bytes just added to whichever
            // objects are subscribed at that moment.
            object_method(stream, addarray, &packed);
            object_method(stream, clear);
            clears.fetch_add(1);
        }
    });
    for (int i = 0; i < 60; ++i) {
        // Odd rounds subscribe during creation, even rounds later by a message, so both ways run
        // against the other thread.
        t_object* d = patch.create(i % 2 ? "kovra.lzo decompress busy" : "kovra.lzo");
        Outputs out(d);
        if (i % 2 == 0) {
            patch.send(d, "register busy");
        }
        t_object* c = patch.create("kovra.lzo compress busy");
        patch.send(c, "hello", 1);
        patch.send(c, "bang");
        const int seen = clears.load();
        // Waits for two more clears. The one in progress when the count was read may have begun
        // before these objects subscribed; the second surely began afterwards.
        patch.pumpUntil([&] { return clears.load() > seen + 1; });
        patch.send(d, "bang");
        // Every third round unsubscribes first. In the others, freeing the object has to end a
        // live subscription while the stream may be clearing.
        if (i % 3 == 0) {
            patch.send(d, "unregister busy");
        }
        patch.free(c);
        // d must be freed inside the round: `out` ends with it, and the taps would otherwise point
        // to a destroyed object.
        patch.free(d);
    }
    done.store(true);
    // The thread uses the stream, which belongs to the patch, so it has to end before the patch is
    // destroyed at the end of the test.
    clearer.join();
    EXPECT_GT(clears.load(), 0);
}

}  // namespace
}  // namespace kovra::test
