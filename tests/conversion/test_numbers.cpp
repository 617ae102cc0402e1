// kovra.toBytes and kovra.fromBytes in a patch: every format and byte order at
// the boundaries of its width, the way back, bytes arriving in pieces, and
// setters meeting bytes from another thread.
#include "patch.h"

#include <gtest/gtest.h>

#include "kovra/host_control.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {
namespace {

using Longs = std::vector<long>;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Reads the width in bytes from the last digits of the name, so int8, uint8 and the other pairs
// share a branch. Names ending in none of the three suffixes fall through to 8, which is right for
// int64, uint64 and float64 but would also accept a misspelt name silently.
size_t widthOf(const std::string& format) {
    if (format.ends_with("8")) return 1;
    if (format.ends_with("16")) return 2;
    if (format.ends_with("32")) return 4;
    return 8;
}

// Big-endian bytes of a bit pattern, by shifting.
Longs bigEndian(uint64_t bits, size_t width) {
    // Only the low width bytes are taken, so this is also where an integer wraps to its format.
    // For 70000 (0x11170) at width 2, i = 0 shifts by 8 and gives 17, i = 1 shifts by 0 and gives
    // 112; the leading 1 is dropped.
    Longs out;
    for (size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<long>((bits >> (8 * (width - 1 - i))) & 0xFF));
    }
    return out;
}

// The braces pick the iterator-range constructor, because reverse iterators do not convert to long
// and so cannot form an element list.
Longs reversed(Longs bytes) { return {bytes.rbegin(), bytes.rend()}; }

// The bit pattern a number has in a format, computed without the code under
// test: integers by unsigned wrap-around of the truncated value, floats by
// their IEEE bits.
uint64_t patternOf(const std::string& format, const t_atom& value) {
    // The value is narrowed to float before its bits are taken, so 0.1 yields the pattern of the
    // nearest float. The float32 rows stay within float's range or are infinite or NaN, since
    // narrowing a finite double beyond that range is undefined. The 32-bit result is widened with
    // zeros above it.
    if (format == "float32") {
        return std::bit_cast<uint32_t>(static_cast<float>(atom_getfloat(&value)));
    }
    if (format == "float64") {
        return std::bit_cast<uint64_t>(atom_getfloat(&value));
    }
    // atom_getlong truncates toward zero, saturates and reads NaN as 0.
    return static_cast<uint64_t>(atom_getlong(&value));
}

// One row of the table: a format and the number to put through it. The atom's type matters as well
// as its value, because the tests choose the int or float message from it.
struct NumberCase {
    const char* format;
    t_atom value;
};

// Shared by the toBytes, fromBytes and round-trip tests, so a row added here runs in all three and
// in each byte order. Rows may lie outside their format on purpose: uint8 256 wraps to 0 and int16
// 70000 to 4464. A new format name must also be understood by widthOf, patternOf and numberText.
std::vector<NumberCase> boundaryCases() {
    const auto i64min = std::numeric_limits<int64_t>::min();
    const auto i64max = std::numeric_limits<int64_t>::max();
    return {
        {"int8", longAtom(-128)},       {"int8", longAtom(127)},         {"int8", longAtom(-1)},
        {"uint8", longAtom(255)},       {"uint8", longAtom(256)},        {"uint8", longAtom(0)},
        {"int16", longAtom(-32768)},    {"int16", longAtom(32767)},      {"int16", longAtom(70000)},
        {"uint16", longAtom(65535)},    {"int32", longAtom(INT32_MIN)},  {"int32", longAtom(INT32_MAX)},
        {"int32", longAtom(258)},       {"int32", floatAtom(-1.7)},      {"uint32", longAtom(4294967295)},
        {"int64", longAtom(i64min)},    {"int64", longAtom(i64max)},     {"uint64", longAtom(-1)},
        {"int64", floatAtom(1e300)},    {"int64", floatAtom(-1e300)},    {"int64", floatAtom(nan)},
        {"int8", floatAtom(inf)},       {"uint16", floatAtom(-inf)},     {"int32", floatAtom(2.9)},
        {"float32", longAtom(1)},       {"float32", floatAtom(-0.0)},    {"float32", floatAtom(inf)},
        {"float32", floatAtom(-inf)},   {"float32", floatAtom(nan)},
        {"float32", floatAtom(std::numeric_limits<float>::max())},
        {"float32", floatAtom(std::numeric_limits<float>::denorm_min())},
        {"float32", floatAtom(0.1)},    {"float64", floatAtom(0.1)},     {"float64", floatAtom(-0.0)},
        {"float64", floatAtom(inf)},    {"float64", floatAtom(nan)},     {"float64", longAtom(i64max)},
        {"float64", floatAtom(std::numeric_limits<double>::denorm_min())},
        {"float64", floatAtom(std::numeric_limits<double>::max())},
    };
}

// The tests compare against "big" alone and expect reversed bytes for the other two, so the
// expectations for "native" hold on a little-endian host.
const char* const orders[] = {"big", "little", "native"};

TEST(ToBytes, EveryFormatAndOrderAtTheBoundaries) {
    Patch patch;
    for (const char* order : orders) {
        for (const auto& c : boundaryCases()) {
            const std::string text = host::atomText(c.value);
            SCOPED_TRACE(std::string(c.format) + " " + order + " " + text);
            t_object* x = patch.create(std::string("kovra.toBytes @format ") + c.format +
                                       " @endian " + order);
            // Recording has to start before the message is sent, and the reference is read only
            // before the object is freed.
            auto& out = patch.record(x, 0);
            // The selector follows the atom's type, so both the int and the float entry of the
            // object are exercised.
            patch.send(x, c.value.a_type == A_LONG ? gensym("int") : gensym("float"), {c.value});
            const Longs big = bigEndian(patternOf(c.format, c.value), widthOf(c.format));
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out.at(0).selector, "list");
            EXPECT_EQ(out.at(0).longs(), std::string(order) == "big" ? big : reversed(big));
            patch.free(x);
        }
    }
}

TEST(ToBytes, TheDocumentedExamples) {
    struct Example {
        const char* box;
        const char* message;
        const char* bytes;
    };
    // Each row sends one message to a fresh object. Non-numbers in a list are skipped ("1 foo 2"
    // gives 1 2), floats truncate toward zero (-1.7 becomes -1, four bytes of 255), and an unknown
    // byte order behaves as big.
    const std::vector<Example> examples = {
        {"kovra.toBytes", "258", "0 0 1 2"},
        {"kovra.toBytes @endian little", "258", "2 1 0 0"},
        {"kovra.toBytes @endian native", "258", "2 1 0 0"},
        {"kovra.toBytes @format int16", "70000", "17 112"},
        {"kovra.toBytes @format float32", "1", "63 128 0 0"},
        {"kovra.toBytes @format int32", "-1.7", "255 255 255 255"},
        {"kovra.toBytes @format uint8", "1 foo 2", "1 2"},
        {"kovra.toBytes @format uint8", "list foo", ""},
        {"kovra.toBytes @format int16 @endian little", "1 2.5 -1", "1 0 2 0 255 255"},
        {"kovra.toBytes @format nonsense", "5", ""},
        {"kovra.toBytes @endian middle", "1", "0 0 0 1"},
    };
    Patch patch;
    for (const auto& e : examples) {
        SCOPED_TRACE(std::string(e.box) + " <- " + e.message);
        t_object* x = patch.create(e.box);
        auto& out = patch.record(x, 0);
        patch.send(x, e.message);
        // One message leaves for each row, including those with no number to convert or an unknown
        // format.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.at(0).text(), e.bytes);
        patch.free(x);
    }
}

TEST(ToBytes, AListOfMoreBytesThanAnOutletTakesLeavesInPieces) {
    Patch patch;
    t_object* x = patch.create("kovra.toBytes @format int16");
    auto& out = patch.record(x, 0);
    // 20000 numbers of two bytes make 40000 bytes, so the first list is full at 32767 and the
    // second carries 7233. As 32767 is odd, the cut falls inside a number; the differing bytes 1
    // and 2 show that none is lost, repeated or swapped there.
    std::vector<t_atom> numbers(20000, longAtom(0x0102));
    patch.send(x, gensym("list"), numbers);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at(0).atoms.size(), 32767u);
    EXPECT_EQ(out.at(1).atoms.size(), 40000u - 32767u);
    EXPECT_EQ(out.at(0).longs()[32766], 1);  // the first byte of a number
    EXPECT_EQ(out.at(1).longs()[0], 2);      // and its second, in the next list
}

// ------------------------------------------------------------ fromBytes

// The number a bit pattern stands for in a format, by arithmetic.
std::string numberText(const std::string& format, uint64_t bits) {
    const size_t width = widthOf(format);
    // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. For width 2 the
    // mask is 0xFFFF.
    const uint64_t mask = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
    // patternOf returns integers with their full 64 bits, so the surplus must go before the sign
    // bit is tested: uint8 256 becomes 0, and int8 -1 becomes 0xFF.
    bits &= mask;
    if (format == "float32") {
        return host::atomText(floatAtom(std::bit_cast<float>(static_cast<uint32_t>(bits))));
    }
    if (format == "float64") {
        return host::atomText(floatAtom(std::bit_cast<double>(bits)));
    }
    // uint64 counts as signed because the number leaves as a signed 64-bit long: the pattern of
    // all ones reads as -1. The narrower unsigned formats fit in a long and stay positive.
    const bool isSigned = format[0] == 'i' || format == "uint64";
    const uint64_t top = uint64_t{1} << (8 * width - 1);
    // For int8 the top bit is 128. The bits 0x80 invert under the mask to 0x7F, plus 1 is 128,
    // giving "-128". Working unsigned keeps this valid for the smallest int64 too, whose magnitude
    // does not fit in a signed long.
    if (isSigned && (bits & top)) {
        // Two's complement: bits - 2^(8 width), without overflow.
        return "-" + std::to_string(((~bits) & mask) + 1);
    }
    return std::to_string(bits);
}

TEST(FromBytes, EveryFormatAndOrderAtTheBoundaries) {
    Patch patch;
    for (const char* order : orders) {
        for (const auto& c : boundaryCases()) {
            const uint64_t bits = patternOf(c.format, c.value);
            const Longs big = bigEndian(bits, widthOf(c.format));
            // The input bytes are built by the helpers rather than by kovra.toBytes, so an error
            // shared by both objects cannot cancel itself out here.
            const Longs bytes = std::string(order) == "big" ? big : reversed(big);
            SCOPED_TRACE(std::string(c.format) + " " + order + " " + host::atomText(c.value));
            t_object* x = patch.create(std::string("kovra.fromBytes @format ") + c.format +
                                       " @endian " + order);
            auto& out = patch.record(x, 0);
            std::vector<t_atom> atoms;
            for (long b : bytes) {
                atoms.push_back(longAtom(b));
            }
            patch.send(x, gensym("list"), atoms);
            ASSERT_EQ(out.size(), 1u);
            const Message m = out.at(0);
            EXPECT_EQ(m.selector, std::string(c.format).starts_with("float") ? "float" : "int");
            // Comparing text instead of values lets the NaN rows pass, since NaN is unequal to
            // itself.
            EXPECT_EQ(m.text(), numberText(c.format, bits));
            patch.free(x);
        }
    }
}

TEST(FromBytes, TheDocumentedExamples) {
    struct Example {
        const char* box;
        std::vector<const char*> messages;
        std::vector<std::string> numbers;
    };
    // Several messages in a row go to the same object, so bytes accumulate across them: "0", "0
    // 1", "foo", "0" form 0 0 1 0, or 256, with foo ignored and the partial number kept.
    // Out-of-range bytes keep their low eight bits (300 gives 44, -1 gives 255), and a leftover
    // byte, as the 3 in "1 2 3", sends nothing.
    const std::vector<Example> examples = {
        {"kovra.fromBytes", {"0 0 1 0"}, {"256"}},
        {"kovra.fromBytes @endian little", {"0 0 1 0"}, {"65536"}},
        {"kovra.fromBytes @format uint8", {"0 255 300 -1"}, {"0", "255", "44", "255"}},
        {"kovra.fromBytes @format int8", {"255", "127"}, {"-1", "127"}},
        {"kovra.fromBytes @format uint8", {"3.9", "-0.5"}, {"3", "0"}},
        {"kovra.fromBytes", {"0", "0 1", "foo", "0"}, {"256"}},
        {"kovra.fromBytes @format int16", {"1 2 3"}, {"258"}},
        {"kovra.fromBytes @format nonsense", {"1 2 3 4", "5 6 7 8"}, {}},
    };
    Patch patch;
    for (const auto& e : examples) {
        SCOPED_TRACE(e.box);
        t_object* x = patch.create(e.box);
        auto& out = patch.record(x, 0);
        for (const char* m : e.messages) {
            patch.send(x, m);
        }
        EXPECT_EQ(out.texts(), e.numbers);
        patch.free(x);
    }
}

TEST(FromBytes, FloatsBecomeBytesWithoutUndefinedConversions) {
    Patch patch;
    t_object* x = patch.create("kovra.fromBytes @format uint8");
    auto& out = patch.record(x, 0);
    // The largest 64-bit value ends in 0xFF and the smallest in 0x00, hence 255 and 0 for the
    // values too big to convert. 255.99 truncates to 255 without rounding up to 256, which would
    // wrap to 0.
    for (double v : {nan, inf, -inf, 1e300, -1e300, 255.99, -0.0}) {
        patch.send(x, gensym("float"), {floatAtom(v)});
    }
    // NaN 0; saturation at the 64-bit limits, then the low byte.
    EXPECT_EQ(out.texts(), (std::vector<std::string>{"0", "255", "0", "255", "0", "255", "0"}));
}

TEST(FromBytes, ASetterDiscardsThePartialNumber) {
    Patch patch;
    t_object* x = patch.create("kovra.fromBytes");
    auto& out = patch.record(x, 0);
    // Three of the four bytes an int32 needs. If they survived the next setter, the following 1
    // would complete a number and the first output would not be 1.
    patch.send(x, "9 9 9");
    patch.send(x, "endian little");
    patch.send(x, "1 0 0 0");
    patch.send(x, "9 9");
    patch.send(x, "format int16");
    // The little byte order set earlier outlives the format change, so 2 0 reads as 2 and not 512.
    patch.send(x, "2 0");
    patch.send(x, "7");
    patch.send(x, "format bogus");  // keeps the size, sends nothing
    patch.send(x, "1 2");
    // A known format brings the object back to work after the unknown one, and none of the bytes
    // sent meanwhile show up in the output.
    patch.send(x, "format uint8");
    patch.send(x, "5");
    EXPECT_EQ(out.texts(), (std::vector<std::string>{"1", "2", "5"}));
}

TEST(FromBytes, AttributesHaveTheirDefaultsAndProperties) {
    Patch patch;
    t_object* x = patch.create("kovra.fromBytes");
    t_object* y = patch.create("kovra.toBytes");
    for (t_object* o : {x, y}) {
        EXPECT_STREQ(object_attr_getsym(o, gensym("format"))->s_name, "int32");
        EXPECT_STREQ(object_attr_getsym(o, gensym("endian"))->s_name, "big");
        char text[256] = {};
        ASSERT_EQ(object_attr_getproperty(o, gensym("format"), gensym("enumvals"), text, 256), 0);
        // The order of the names is part of the expectation, not just the set.
        EXPECT_STREQ(text, "int8 uint8 int16 uint16 int32 uint32 int64 uint64 float32 float64");
        ASSERT_EQ(object_attr_getproperty(o, gensym("endian"), gensym("label"), text, 256), 0);
        EXPECT_STREQ(text, "Endianness");
    }
    EXPECT_EQ(host::assistText(x, false, 0), "(list) List of Bytes to be Converted.");
    EXPECT_EQ(host::assistText(x, true, 0), "(int/float) Numbers After Conversion.");
    EXPECT_EQ(host::assistText(y, false, 0), "(int/float) Incoming Numbers to be Converted.");
    EXPECT_EQ(host::assistText(y, true, 0), "(list) List of Bytes After Conversion.");
}

// ------------------------------------------------------------ the way back

TEST(NumberBytes, EveryFormatComesBackThroughBothObjects) {
    Patch patch;
    for (const char* order : orders) {
        for (const auto& c : boundaryCases()) {
            SCOPED_TRACE(std::string(c.format) + " " + order + " " + host::atomText(c.value));
            const std::string attrs = std::string(" @format ") + c.format + " @endian " + order;
            t_object* to = patch.create("kovra.toBytes" + attrs);
            t_object* from = patch.create("kovra.fromBytes" + attrs);
            host::connect(to, 0, from, 0);
            auto& out = patch.record(from, 0);
            patch.send(to, c.value.a_type == A_LONG ? gensym("int") : gensym("float"), {c.value});
            ASSERT_EQ(out.size(), 1u);
            // The expectation is what the format can hold, not the number sent: 256 through uint8
            // comes back as 0, and 2.9 through int32 as 2.
            EXPECT_EQ(out.at(0).text(), numberText(c.format, patternOf(c.format, c.value)));
            patch.free(from);
            patch.free(to);
        }
    }
}

// Setters on one thread, bytes on another: every number that leaves is one
// of the values the bytes can stand for, and nothing races.
TEST(NumberBytes, SettersAndBytesFromTwoThreads) {
    Patch patch;
    t_object* from = patch.create("kovra.fromBytes @format uint8");
    t_object* to = patch.create("kovra.toBytes @format uint8");
    auto& numbers = patch.record(from, 0);
    auto& bytes = patch.record(to, 0);
    // Tells the sending loop that the setter has finished; it is the only variable of the test's
    // own that both threads touch while running.
    std::atomic<bool> done{false};
    std::thread setter([&] {
        const char* formats[] = {"uint8", "int16", "uint16", "int32"};
        for (int i = 0; i < 400; ++i) {
            host::sendText(from, 0, std::string("format ") + formats[i % 4]);
            host::sendText(from, 0, i % 2 ? "endian little" : "endian big");
            // The format index is one ahead of the other object's, and the byte order below
            // changes on a cycle of three against four formats, so toBytes meets each format in
            // both orders.
            host::sendText(to, 0, std::string("format ") + formats[(i + 1) % 4]);
            host::sendText(to, 0, i % 3 ? "endian little" : "endian big");
        }
        done.store(true);
    });
    long sent = 0;
    // Bytes keep flowing as long as the setter runs, and at least 1000 rounds are sent even if it
    // finishes early.
    while (!done.load() || sent < 1000) {
        // Equal bytes read the same in either order, and a number assembled from pieces of
        // different messages looks no different, so the result depends only on the width in force:
        // 1, 257 or 16843009 for one, two or four bytes.
        host::sendText(from, 0, "1 1 1 1");
        // 257 is 0x0101, so each width yields bytes of 0 and 1 only: 1, then 1 1, then 0 0 1 1 or
        // its reverse.
        host::sendText(to, 0, "257");
        ++sent;
    }
    // The join comes before the recorded messages are read, so neither thread is still sending
    // while they are walked, and the lambda's references stay valid for its whole run.
    setter.join();
    // All bytes are 1 or 0, so numbers are made of them: 1, 257, 65537, 16843009 ...
    for (const Message& m : numbers.messages()) {
        const long v = atom_getlong(&m.atoms.at(0));
        EXPECT_TRUE(v == 1 || v == 257 || v == 16843009) << v;
    }
    for (const Message& m : bytes.messages()) {
        for (long b : m.longs()) {
            EXPECT_TRUE(b == 0 || b == 1) << b;
        }
    }
}

}  // namespace
}  // namespace kovra::test
