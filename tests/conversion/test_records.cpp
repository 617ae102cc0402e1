// Message records and ZeroEscape text on their own: the byte layouts, the
// reader's handling of damaged data, and the text size bound.
#include "message_record.h"
#include "patch.h"
#include "zero_escape.h"

#include <gtest/gtest.h>

#include "kovra/host_control.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kovra::test {
namespace {

using Bytes = std::vector<unsigned char>;
using lzo::RecordSelectors;

// Exercises the record codec and the zero-free text codec directly, without a running patch.
// Expected bytes and results are mostly written out as tables, and each loop names its case with
// SCOPED_TRACE, so a failure tells which row broke. The helpers turn selectors and atoms into
// bytes, bytes into readable messages, and binary data into escaped text and back. A seeded random
// round trip at the end covers sizes and zero densities that the tables leave out.
Bytes record(const char* selector, std::vector<t_atom> atoms) {
    const RecordSelectors names = RecordSelectors::intern();
    const long argc = static_cast<long>(atoms.size());
    Bytes out(lzo::recordSize(names, gensym(selector), argc, atoms.data()));
    unsigned char* end = lzo::writeRecord(names, gensym(selector), argc, atoms.data(), out.data());
    // The buffer is sized by recordSize alone, so this check holds it and writeRecord to the same
    // byte count for every case.
    EXPECT_EQ(end, out.data() + out.size());
    return out;
}

struct RecordCase {
    const char* selector;
    std::vector<t_atom> atoms;
    Bytes bytes;
};

TEST(MessageRecords, AreWrittenAsTaggedLittleEndianItems) {
    // The selectors int, float and list leave no trace in the bytes, while foo and a are written
    // as a symbol ahead of their atoms. An empty list is therefore just the closing zero.
    const std::vector<RecordCase> cases = {
        {"int", {longAtom(5)}, {0x34, 5, 0, 0, 0, 0, 0, 0, 0, 0x00}},
        {"bang", {}, {0x10, 0x00}},
        {"foo", {longAtom(1)}, {0x20, 'f', 'o', 'o', 0, 0x34, 1, 0, 0, 0, 0, 0, 0, 0, 0x00}},
        {"list", {longAtom(1), longAtom(2)},
         {0x34, 1, 0, 0, 0, 0, 0, 0, 0, 0x34, 2, 0, 0, 0, 0, 0, 0, 0, 0x00}},
        {"float", {floatAtom(1.0)}, {0x44, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x00}},
        {"list", {}, {0x00}},
        {"list", {longAtom(-1)}, {0x34, 255, 255, 255, 255, 255, 255, 255, 255, 0x00}},
        {"a", {symAtom("")}, {0x20, 'a', 0, 0x20, 0, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(record(c.selector, c.atoms), c.bytes);
    }
}

// What the reader sends, as text: "bang" or the atoms separated by blanks.
std::vector<std::string> readAll(const Bytes& data) {
    // The two callbacks that readRecords needs. The sink is handed over as a temporary, so it
    // holds a pointer to the result vector, which outlives it.
    struct Sink {
        std::vector<std::string>* out;
        void bang() { out->push_back("bang"); }
        void message(std::vector<t_atom>& atoms) {
            out->push_back(host::atomsText(static_cast<long>(atoms.size()), atoms.data()));
        }
    };
    std::vector<std::string> out;
    lzo::readRecords(data.data(), data.size(), Sink{&out});
    return out;
}

struct ReadCase {
    const char* what;
    Bytes data;
    std::vector<std::string> messages;
};

TEST(MessageRecords, ReaderSkipsUnknownTagsAndNeverReadsPastTheData) {
    // Damage ends the reading but does not lose what was collected: in the cut float case the
    // complete 1 before it is still sent. An unknown tag costs one byte, so the 7 after 0x99 is
    // read normally.
    const std::vector<ReadCase> cases = {
        {"empty data", {}, {}},
        {"only end items", {0, 0, 0}, {}},
        {"a 32-bit int is signed", {0x32, 0xFE, 0xFF, 0xFF, 0xFF, 0}, {"-2"}},
        {"a 32-bit float widens", {0x42, 0, 0, 0xC0, 0x3F, 0}, {"1.5"}},
        {"unknown tags are skipped", {0x99, 0x34, 7, 0, 0, 0, 0, 0, 0, 0, 0x77, 0}, {"7"}},
        {"no end item still sends", {0x20, 'a', 0, 0x20, 'b', 0}, {"a b"}},
        {"bang drops what was collected", {0x34, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, {"bang"}},
        {"a symbol without its zero ends the data", {0x20, 'x', 0, 0x20, 'y', 'z'}, {"x"}},
        {"a cut 64-bit int ends the data", {0x34, 1, 2, 3}, {}},
        {"a cut 32-bit float ends the data", {0x34, 1, 0, 0, 0, 0, 0, 0, 0, 0x42, 0, 0}, {"1"}},
        {"a number as symbol text stays a symbol", {0x20, '1', '2', 0, 0}, {"12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readAll(c.data), c.messages);
    }
}

TEST(MessageRecords, SymbolTextComesBackAsASymbol) {
    struct Sink {
        // Starts as A_NOTHING, so the test also fails if no message arrives. The text comparison
        // above can't tell a symbol 12 from a number 12, hence the look at the atom type.
        short type = A_NOTHING;
        void bang() {}
        void message(std::vector<t_atom>& atoms) { type = atoms.at(0).a_type; }
    } sink;
    const Bytes data = {0x20, '1', '2', 0, 0};
    lzo::readRecords(data.data(), data.size(), sink);
    EXPECT_EQ(sink.type, A_SYM);
}

// The result includes the closing zero, which has to be cut off before the text goes to unescape.
Bytes escape(const Bytes& in) {
    std::string text;
    lzo::encodeZeroEscape(in.data(), in.size(), text);
    return Bytes(text.begin(), text.end());
}

// The parentheses matter: braces would ask for a list of two elements instead of count copies.
Bytes run(size_t count, unsigned char value) { return Bytes(count, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct EscapeCase {
    const char* what;
    Bytes input;
    Bytes text;  // with its terminator
};

TEST(ZeroEscape, EncodesBlocksOfNonZeroBytes) {
    // A block's code is 255 minus its number of non-zero bytes, and a zero is implied after it:
    // one byte gives 0xFE, none gives 0xFF. Code 1 marks a full block of 254 bytes with no implied
    // zero, so a zero that follows needs its own 0xFF.
    const std::vector<EscapeCase> cases = {
        {"the end marker of a packed stream", {0x11, 0, 0}, {0xFE, 0x11, 0xFF, 0}},
        {"one zero", {0}, {0xFF, 0}},
        {"253 bytes then a zero", concat({run(253, 7), {0}}), concat({{2}, run(253, 7), {0}})},
        {"254 bytes then a zero", concat({run(254, 7), {0}}),
         concat({{1}, run(254, 7), {0xFF, 0}})},
        {"255 bytes then a zero", concat({run(255, 7), {0}}),
         concat({{1}, run(254, 7), {0xFE, 7, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escape(c.input), c.text);
    }
}

long unescape(const Bytes& text, size_t capacity, Bytes& out) {
    // The decoder gets no text length, so it relies on the zero that c_str supplies.
    std::string zeroTerminated(text.begin(), text.end());
    // The filler is not zero, so an implied zero that the decoder failed to write would show up in
    // a comparison.
    out.assign(capacity, 0xAA);
    const long size = lzo::decodeZeroEscape(zeroTerminated.c_str(), out.data(), capacity);
    if (size >= 0) {
        out.resize(static_cast<size_t>(size));
    }
    return size;
}

struct UnescapeCase {
    const char* what;
    Bytes text;  // without the terminator
    size_t capacity;
    long size;
};

TEST(ZeroEscape, DecodingRefusesTextsThatOverflowOrRunPastTheirEnd) {
    // 0xFE 0x11 decodes to two bytes, 0x11 and its implied zero, so a capacity of 1 is refused.
    // 0xFC promises three bytes but only two follow.
    const std::vector<UnescapeCase> cases = {
        {"empty text", {}, 10, 0},
        {"end marker", {0xFE, 0x11, 0xFF}, 3, 3},
        {"one byte too many", {0xFE, 0x11, 0xFF}, 2, -1},
        {"the zero after a block does not fit", {0xFE, 0x11}, 1, -1},
        {"a full block needs no zero", concat({{1}, run(254, 3)}), 254, 254},
        {"block runs past the terminator", {0xFC, 5, 6}, 100, -1},
        {"code 1 cut short", {1, 5}, 1000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        EXPECT_EQ(unescape(c.text, c.capacity, out), c.size);
    }
}

TEST(ZeroEscape, RandomBytesRoundTripWithinTheSizeBound) {
    // The fixed seed gives the same inputs on each run, so a failing round can be repeated.
    std::mt19937 random(20261217);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const size_t size = 1 + random() % 2000;
        const int zeroChance = static_cast<int>(random() % 4);  // 0: no zeros but the last
        Bytes input(size);
        for (auto& b : input) {
            const unsigned value = random() % 256;
            // Without zeros the values are 1 to 255, which yields runs long enough for full
            // blocks. Otherwise about zeroChance in eight bytes are forced to zero.
            b = zeroChance == 0 ? static_cast<unsigned char>(1 + value % 255)
                                : (random() % 8 < static_cast<unsigned>(zeroChance) ? 0 : value);
        }
        // A short last block decodes with a zero behind it, so the data must end in zero to come
        // back unchanged.
        input.back() = 0;
        const Bytes text = escape(input);
        // For 254 non-zero bytes and a zero, size is 255, the text takes 257 bytes and the bound
        // is 258.
        EXPECT_LE(text.size(), 255 * size / 254 + 2);
        EXPECT_EQ(std::count(text.begin(), text.end() - 1, 0), 0);
        EXPECT_EQ(text.back(), 0);
        Bytes out;
        // The capacity is exactly the input size, so decoding may not need spare room.
        ASSERT_EQ(unescape(Bytes(text.begin(), text.end() - 1), size, out),
                  static_cast<long>(size));
        EXPECT_EQ(out, input);
    }
}

}  // namespace
}  // namespace kovra::test
