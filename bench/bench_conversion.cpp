// Byte conversion against the plain work it wraps: a kovra.lzo flush against
// lzo1x_999_compress of the same record bytes; unpacking a packed symbol
// against lzo1x_decompress_safe and reading the records; ZeroEscape against
// memcpy of the same bytes; Base64 against a plain table-driven coder; a
// number through kovra.toBytes and kovra.fromBytes against memcpy and a swap.
#include "bench_support.h"
#include "base64_coding.h"
#include "message_record.h"
#include "zero_escape.h"

#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using kovra::bench::createOrExit;

// Messages whose records fill about `size` bytes, the same every time.
struct Messages {
    std::vector<std::vector<t_atom>> lists;  // each sent as `note ...`
    std::vector<unsigned char> records;

    explicit Messages(size_t size) {
        const auto names = kovra::lzo::RecordSelectors::intern();
        t_symbol* note = gensym("note");
        std::mt19937 random(7);
        const char* words[] = {"pitch", "velocity", "on", "off", "channel"};
        while (true) {
            std::vector<t_atom> atoms(4);
            atom_setlong(&atoms[0], static_cast<t_atom_long>(random() % 128));
            atom_setfloat(&atoms[1], static_cast<double>(random() % 1000) / 7.0);
            atom_setsym(&atoms[2], gensym(words[random() % 5]));
            atom_setlong(&atoms[3], static_cast<t_atom_long>(random()));
            const size_t n = kovra::lzo::recordSize(names, note, 4, atoms.data());
            if (records.size() + n > size) {
                break;
            }
            const size_t at = records.size();
            records.resize(at + n);
            kovra::lzo::writeRecord(names, note, 4, atoms.data(), records.data() + at);
            lists.push_back(std::move(atoms));
        }
    }
};

// The packed size n whose message capacity holds `records` bytes.
size_t bufferFor(size_t records) { return (17 * records + 1072 + 15) / 16; }

void fill(t_object* packer, const Messages& m) {
    t_symbol* note = gensym("note");
    for (const auto& atoms : m.lists) {
        kovra::host::sendMessage(packer, 1, note, static_cast<long>(atoms.size()), atoms.data());
    }
}

void lzoFlush(benchmark::State& state) {
    const Messages m(static_cast<size_t>(state.range(0)));
    t_object* packer =
        createOrExit("kovra.lzo compress " + std::to_string(bufferFor(m.records.size())));
    for (auto _ : state) {
        state.PauseTiming();
        fill(packer, m);
        state.ResumeTiming();
        kovra::host::sendText(packer, 0, "bang");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.records.size()));
    kovra::host::freeObject(packer);
}

void lzoFlush_baseline(benchmark::State& state) {
    const Messages m(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> packed(bufferFor(m.records.size()));
    std::vector<unsigned char> work(LZO1X_999_MEM_COMPRESS);
    for (auto _ : state) {
        lzo_uint size = packed.size();
        lzo1x_999_compress(m.records.data(), m.records.size(), packed.data(), &size, work.data());
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.records.size()));
}

std::vector<unsigned char> pack(const Messages& m) {
    std::vector<unsigned char> packed(bufferFor(m.records.size()));
    std::vector<unsigned char> work(LZO1X_999_MEM_COMPRESS);
    lzo_uint size = packed.size();
    lzo1x_999_compress(m.records.data(), m.records.size(), packed.data(), &size, work.data());
    packed.resize(size);
    return packed;
}

void lzoUnpack(benchmark::State& state) {
    const Messages m(static_cast<size_t>(state.range(0)));
    const auto packed = pack(m);
    std::string text;
    kovra::lzo::encodeZeroEscape(packed.data(), packed.size(), text);
    t_symbol* symbol = gensym(text.c_str());
    t_object* unpacker = createOrExit("kovra.lzo " + std::to_string(bufferFor(m.records.size())));
    for (auto _ : state) {
        kovra::host::sendMessage(unpacker, 0, symbol, 0, nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.records.size()));
    kovra::host::freeObject(unpacker);
}

void lzoUnpack_baseline(benchmark::State& state) {
    const Messages m(static_cast<size_t>(state.range(0)));
    const auto packed = pack(m);
    std::vector<unsigned char> out(m.records.size());
    struct Sink {
        size_t atoms = 0;
        void bang() {}
        void message(std::vector<t_atom>& a) { atoms += a.size(); }
    };
    for (auto _ : state) {
        lzo_uint size = out.size();
        lzo1x_decompress_safe(packed.data(), packed.size(), out.data(), &size, nullptr);
        Sink sink;
        kovra::lzo::readRecords(out.data(), size, sink);
        benchmark::DoNotOptimize(sink.atoms);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.records.size()));
}

// Bytes as LZO leaves them: mostly non-zero, a zero now and then, a zero last.
std::vector<unsigned char> packedLike(size_t size) {
    std::mt19937 random(11);
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(random());
    }
    bytes.back() = 0;
    return bytes;
}

void zeroEscapeEncode(benchmark::State& state) {
    const auto bytes = packedLike(static_cast<size_t>(state.range(0)));
    std::string text;
    for (auto _ : state) {
        kovra::lzo::encodeZeroEscape(bytes.data(), bytes.size(), text);
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void zeroEscapeEncode_baseline(benchmark::State& state) {
    const auto bytes = packedLike(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void zeroEscapeDecode(benchmark::State& state) {
    const auto bytes = packedLike(static_cast<size_t>(state.range(0)));
    std::string text;
    kovra::lzo::encodeZeroEscape(bytes.data(), bytes.size(), text);
    std::vector<unsigned char> out(bytes.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(kovra::lzo::decodeZeroEscape(text.c_str(), out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void zeroEscapeDecode_baseline(benchmark::State& state) { zeroEscapeEncode_baseline(state); }

// ------------------------------------------------------------ Base64

// A coder as anyone would write it: one table each way, three bytes at a time.
struct PlainBase64 {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char values[256];

    PlainBase64() {
        std::memset(values, 64, sizeof values);
        for (int i = 0; i < 64; ++i) {
            values[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
        }
    }

    void encode(const std::string& in, std::string& out) const {
        out.clear();
        size_t i = 0;
        for (; i + 3 <= in.size(); i += 3) {
            const unsigned g = static_cast<unsigned char>(in[i]) << 16 |
                               static_cast<unsigned char>(in[i + 1]) << 8 |
                               static_cast<unsigned char>(in[i + 2]);
            out += alphabet[g >> 18];
            out += alphabet[(g >> 12) & 63];
            out += alphabet[(g >> 6) & 63];
            out += alphabet[g & 63];
        }
        if (i < in.size()) {
            const unsigned g = static_cast<unsigned char>(in[i]) << 16 |
                               (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0);
            out += alphabet[g >> 18];
            out += alphabet[(g >> 12) & 63];
            out += i + 1 < in.size() ? alphabet[(g >> 6) & 63] : '=';
            out += '=';
        }
    }

    void decode(const std::string& in, std::string& out) const {
        out.clear();
        for (size_t i = 0; i + 4 <= in.size(); i += 4) {
            const unsigned g = values[static_cast<unsigned char>(in[i])] << 18 |
                               values[static_cast<unsigned char>(in[i + 1])] << 12 |
                               values[static_cast<unsigned char>(in[i + 2])] << 6 |
                               values[static_cast<unsigned char>(in[i + 3])];
            out += static_cast<char>(g >> 16);
            if (in[i + 2] != '=') out += static_cast<char>(g >> 8);
            if (in[i + 3] != '=') out += static_cast<char>(g);
        }
    }
};

std::string itemText(size_t size) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('!' + (i * 7) % 90);
    }
    return text;
}

void base64EncodeItem(benchmark::State& state) {
    const std::string item = itemText(static_cast<size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        kovra::base64::encodeText(item, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void base64EncodeItem_baseline(benchmark::State& state) {
    const std::string item = itemText(static_cast<size_t>(state.range(0)));
    const PlainBase64 coder;
    std::string out;
    for (auto _ : state) {
        coder.encode(item, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void base64DecodeItem(benchmark::State& state) {
    std::string encoded;
    kovra::base64::encodeText(itemText(static_cast<size_t>(state.range(0))), encoded);
    for (auto _ : state) {
        auto out = kovra::base64::decodeText(encoded);
        benchmark::DoNotOptimize(out->data());
    }
}

void base64DecodeItem_baseline(benchmark::State& state) {
    std::string encoded;
    kovra::base64::encodeText(itemText(static_cast<size_t>(state.range(0))), encoded);
    const PlainBase64 coder;
    for (auto _ : state) {
        std::string out;  // a fresh result per item, as the coder under test gives
        coder.decode(encoded, out);
        benchmark::DoNotOptimize(out.data());
    }
}

// A whole message through the object (host dispatch, gensym of each item):
// against the plain coder on the same items.
void base64EncodeMessage(benchmark::State& state) {
    t_object* x = createOrExit("kovra.base64 encode");
    std::vector<t_atom> atoms(8);
    for (auto& a : atoms) {
        atom_setsym(&a, gensym(itemText(static_cast<size_t>(state.range(0))).c_str()));
    }
    t_symbol* selector = gensym("message");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, selector, static_cast<long>(atoms.size()), atoms.data());
    }
    kovra::host::freeObject(x);
}

void base64EncodeMessage_baseline(benchmark::State& state) {
    const std::string item = itemText(static_cast<size_t>(state.range(0)));
    const PlainBase64 coder;
    std::string out;
    for (auto _ : state) {
        coder.encode("message", out);
        benchmark::DoNotOptimize(out.data());
        for (int i = 0; i < 8; ++i) {
            coder.encode(item, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
}

// ------------------------------------------------------------ numbers

// One int32 number to its big-endian bytes through kovra.toBytes, and four
// bytes back through kovra.fromBytes, against memcpy and a byte swap.
void toBytesNumber(benchmark::State& state) {
    t_object* x = createOrExit("kovra.toBytes @format int32 @endian big");
    t_atom number;
    t_atom_long value = 0;
    for (auto _ : state) {
        atom_setlong(&number, ++value);
        kovra::host::sendMessage(x, 0, gensym("int"), 1, &number);
    }
    kovra::host::freeObject(x);
}

void toBytesNumber_baseline(benchmark::State& state) {
    t_atom bytes[4];
    int32_t value = 0;
    for (auto _ : state) {
        ++value;
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        bits = __builtin_bswap32(bits);
        unsigned char b[4];
        std::memcpy(b, &bits, 4);
        for (int i = 0; i < 4; ++i) {
            atom_setlong(&bytes[i], b[i]);
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void fromBytesNumber(benchmark::State& state) {
    t_object* x = createOrExit("kovra.fromBytes @format int32 @endian big");
    t_atom bytes[4];
    for (int i = 0; i < 4; ++i) {
        atom_setlong(&bytes[i], i + 1);
    }
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, gensym("list"), 4, bytes);
    }
    kovra::host::freeObject(x);
}

void fromBytesNumber_baseline(benchmark::State& state) {
    t_atom bytes[4];
    for (int i = 0; i < 4; ++i) {
        atom_setlong(&bytes[i], i + 1);
    }
    t_atom number;
    for (auto _ : state) {
        unsigned char b[4];
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<unsigned char>(bytes[i].a_w.w_long);
        }
        uint32_t bits;
        std::memcpy(&bits, b, 4);
        atom_setlong(&number, static_cast<int32_t>(__builtin_bswap32(bits)));
        benchmark::DoNotOptimize(number);
    }
}

}  // namespace

BENCHMARK(toBytesNumber)->UseRealTime();
BENCHMARK(toBytesNumber_baseline)->UseRealTime();
BENCHMARK(fromBytesNumber)->UseRealTime();
BENCHMARK(fromBytesNumber_baseline)->UseRealTime();
BENCHMARK(lzoFlush)->Arg(7647)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lzoFlush_baseline)->Arg(7647)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lzoFlush)->Arg(7895099)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(lzoFlush_baseline)->Arg(7895099)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(lzoUnpack)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(lzoUnpack_baseline)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(zeroEscapeEncode)->Arg(8192)->Arg(1 << 20)->UseRealTime();
BENCHMARK(zeroEscapeEncode_baseline)->Arg(8192)->Arg(1 << 20)->UseRealTime();
BENCHMARK(zeroEscapeDecode)->Arg(8192)->Arg(1 << 20)->UseRealTime();
BENCHMARK(zeroEscapeDecode_baseline)->Arg(8192)->Arg(1 << 20)->UseRealTime();
BENCHMARK(base64EncodeItem)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK(base64EncodeItem_baseline)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK(base64DecodeItem)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK(base64DecodeItem_baseline)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK(base64EncodeMessage)->Arg(16)->UseRealTime();
BENCHMARK(base64EncodeMessage_baseline)->Arg(16)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
