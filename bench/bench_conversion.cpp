// Byte conversion through the objects against plain objects of the bench's
// own doing the same work through the same host calls, with a plain coder
// written here, and the bare library or memory work as the floor:
//  - lzoFlush: a kovra.lzo flush (lzo1x_999_compress of the records, the
//    ratio and the packed bytes as one escaped symbol out of the outlets);
//    the floor is lzo1x_999_compress alone.
//  - lzoUnpack: an escaped symbol into an unpacking kovra.lzo (unescape,
//    lzo1x_decompress_safe, the result code and every message out of the
//    outlets); the floor unpacks and reads the records without the host.
//  - zeroEscapeEncode, zeroEscapeDecode: ZeroEscape against a plain coder of
//    the same blocks; the floor is a memcpy of the bytes.
//  - base64EncodeItem, base64DecodeItem: Base64 of one item against a plain
//    table-driven coder that sizes its output once; decoding's floor is that
//    coder's lookups and stores without the "=" and zero checks.
//  - base64EncodeMessage: a message of eight items through kovra.base64,
//    every item encoded and made a symbol, out of the outlet.
//  - toBytesNumber, fromBytesNumber: one int32 through kovra.toBytes and four
//    bytes through kovra.fromBytes; the floor is the conversion alone.
#include "bench_support.h"
#include "base64_coding.h"
#include "message_record.h"
#include "zero_escape.h"

#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using kovra::bench::createOrExit;
using kovra::bench::PlainObject;
using kovra::bench::PlainRoutines;
using kovra::bench::fail;
using kovra::bench::sameOutput;

// ------------------------------------------------------------ a plain ZeroEscape

// Blocks of a code byte c and 255 - c non-zero bytes, each standing for its
// bytes and one zero, except a full block of 254 (code 1) whose run goes on;
// one zero ends the text. Written the plain way: a scan for the next zero.
void plainEscape(const unsigned char* in, size_t size, std::string& text) {
    text.resize(255 * size / 254 + 2);
    auto* out = reinterpret_cast<unsigned char*>(text.data());
    const unsigned char* end = in + size;
    while (in < end) {
        const size_t limit = std::min<size_t>(254, static_cast<size_t>(end - in));
        const void* zero = std::memchr(in, 0, limit);
        const size_t run = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - in) : limit;
        *out++ = static_cast<unsigned char>(run == 254 ? 1 : 255 - run);
        std::memcpy(out, in, run);
        out += run;
        in += run == 254 ? run : run + 1;
    }
    *out++ = 0;
    text.resize(static_cast<size_t>(out - reinterpret_cast<unsigned char*>(text.data())));
}

// The bytes of a zero-terminated text into `out` of `capacity`; -1 when they
// do not fit or a block runs past the end.
long plainUnescape(const char* text, unsigned char* out, size_t capacity) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    size_t done = 0;
    while (*in != 0) {
        const size_t count = 255u - *in++;
        if (count > capacity - done) {
            return -1;
        }
        if (std::memchr(in, 0, count) != nullptr) {
            return -1;
        }
        std::memcpy(out + done, in, count);
        done += count;
        in += count;
        if (count < 254) {
            if (done == capacity) {
                return -1;
            }
            out[done++] = 0;
        }
    }
    return static_cast<long>(done);
}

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
    t_symbol* bang = gensym("bang");
    for (auto _ : state) {
        state.PauseTiming();
        fill(packer, m);
        state.ResumeTiming();
        kovra::host::sendMessage(packer, 0, bang, 0, nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.records.size()));
    kovra::host::freeObject(packer);
}

// A compressing kovra.lzo in the fewest steps: the records wait in a buffer;
// a bang packs them under the lock and copies the packed bytes out, and after
// the lock the ratio, then the escaped text leave.
class PlainPacker : public PlainRoutines {
public:
    explicit PlainPacker(size_t bufferSize)
        : records_(bufferSize), packed_(bufferSize), work_(LZO1X_999_MEM_COMPRESS), object_(2) {
        object_.setRoutines(*this);
    }
    t_object* object() const { return object_.object(); }

    // What the messages of the right inlet leave in the buffer.
    void fill(const std::vector<unsigned char>& records) {
        std::lock_guard lock(mutex_);
        std::memcpy(records_.data(), records.data(), records.size());
        used_ = records.size();
    }

    void message(long, t_symbol*, long, t_atom*) override {
        size_t used = 0;
        {
            std::lock_guard lock(mutex_);
            lzo_uint size = packed_.size();
            if (lzo1x_999_compress(records_.data(), used_, packed_.data(), &size, work_.data()) != LZO_E_OK) {
                return;
            }
            used = used_;
            used_ = 0;
            sending_.assign(packed_.begin(), packed_.begin() + static_cast<ptrdiff_t>(size));
        }
        outlet_float(object_.outlet(1),
                     static_cast<double>(static_cast<float>(sending_.size()) / static_cast<float>(used)));
        plainEscape(sending_.data(), sending_.size(), text_);
        outlet_anything(object_.outlet(0), gensym(text_.c_str()), 0, nullptr);
    }

private:
    std::mutex mutex_;
    std::vector<unsigned char> records_;
    size_t used_ = 0;
    std::vector<unsigned char> packed_;
    std::vector<unsigned char> sending_;
    std::vector<unsigned char> work_;
    std::string text_;
    PlainObject object_;
};

void lzoFlush_baseline(benchmark::State& state) {
    const Messages m(static_cast<size_t>(state.range(0)));
    {
        const Messages few(2000);
        PlainPacker fresh(bufferFor(few.records.size()));
        const std::string box = "kovra.lzo compress " + std::to_string(bufferFor(few.records.size()));
        sameOutput(state, box, fresh.object(), 2, [&](t_object* x) {
            if (x == fresh.object()) {
                fresh.fill(few.records);
            } else {
                fill(x, few);
            }
            kovra::host::sendText(x, 0, "bang");
        });
    }
    PlainPacker packer(bufferFor(m.records.size()));
    t_symbol* bang = gensym("bang");
    for (auto _ : state) {
        state.PauseTiming();
        packer.fill(m.records);
        state.ResumeTiming();
        kovra::host::sendMessage(packer.object(), 0, bang, 0, nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.records.size()));
}

void lzoFlush_floor(benchmark::State& state) {
    const Messages m(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> packed(bufferFor(m.records.size()));
    std::vector<unsigned char> work(LZO1X_999_MEM_COMPRESS);
    for (auto _ : state) {
        state.PauseTiming();  // as the others pause to fill, at the same cost
        state.ResumeTiming();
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

t_symbol* escapedSymbol(const Messages& m) {
    const auto packed = pack(m);
    std::string text;
    plainEscape(packed.data(), packed.size(), text);
    return gensym(text.c_str());
}

void unpackThrough(benchmark::State& state, const Messages& m, t_object* unpacker) {
    t_symbol* symbol = escapedSymbol(m);
    for (auto _ : state) {
        kovra::host::sendMessage(unpacker, 0, symbol, 0, nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.records.size()));
}

void lzoUnpack(benchmark::State& state) {
    const Messages m(static_cast<size_t>(state.range(0)));
    t_object* unpacker = createOrExit("kovra.lzo " + std::to_string(bufferFor(m.records.size())));
    unpackThrough(state, m, unpacker);
    kovra::host::freeObject(unpacker);
}

// An unpacking kovra.lzo in the fewest steps: the text unescaped into a
// buffer kept from one message to the next, unpacked into a spare buffer that
// becomes the last messages (kept for bang) on success, the result code out of
// the right outlet, then every record read the plain way and sent out of the
// left: a message led by a symbol as that message, one number as int or
// float, more as a list.
class PlainUnpacker : public PlainRoutines {
public:
    explicit PlainUnpacker(size_t bufferSize)
        : packed_(bufferSize), spare_(capacityFor(bufferSize)),
          last_(capacityFor(bufferSize)), object_(2) {
        object_.setRoutines(*this);
    }
    t_object* object() const { return object_.object(); }

    void message(long, t_symbol* s, long, t_atom*) override {
        const long size = plainUnescape(s->s_name, packed_.data(), packed_.size());
        if (size < 0) {
            outlet_int(object_.outlet(1), -1);
            return;
        }
        lzo_uint produced = spare_.size();
        const int result = lzo1x_decompress_safe(packed_.data(), static_cast<lzo_uint>(size), spare_.data(),
                                                 &produced, nullptr);
        if (result == LZO_E_OK) {
            std::lock_guard lock(mutex_);
            spare_.swap(last_);
            lastSize_ = produced;
        }
        outlet_int(object_.outlet(1), result);
        if (result == LZO_E_OK) {
            send(last_.data(), produced);
        }
    }

private:
    static size_t capacityFor(size_t bufferSize) { return (16 * bufferSize - 1072) / 17; }

    void send(const unsigned char* at, size_t size) {
        const unsigned char* end = at + size;
        atoms_.clear();
        while (at < end) {
            const unsigned char tag = *at++;
            const auto left = static_cast<size_t>(end - at);
            t_atom a;
            if (tag == 0x00) {
                flush();
                continue;
            }
            if (tag == 0x10) {
                atoms_.clear();
                outlet_bang(object_.outlet(0));
                continue;
            }
            if (tag == 0x20) {
                const void* zero = std::memchr(at, 0, left);
                if (!zero) {
                    break;
                }
                atom_setsym(&a, gensym(reinterpret_cast<const char*>(at)));
                at = static_cast<const unsigned char*>(zero) + 1;
            } else if (tag == 0x32 || tag == 0x34 || tag == 0x42 || tag == 0x44) {
                const size_t width = (tag & 0x0F) == 2 ? 4 : 8;
                if (left < width) {
                    break;
                }
                if (tag == 0x32) {
                    int32_t v;
                    std::memcpy(&v, at, 4);
                    atom_setlong(&a, v);
                } else if (tag == 0x34) {
                    int64_t v;
                    std::memcpy(&v, at, 8);
                    atom_setlong(&a, v);
                } else if (tag == 0x42) {
                    float v;
                    std::memcpy(&v, at, 4);
                    atom_setfloat(&a, v);
                } else {
                    double v;
                    std::memcpy(&v, at, 8);
                    atom_setfloat(&a, v);
                }
                at += width;
            } else {
                continue;
            }
            atoms_.push_back(a);
        }
        flush();
    }

    void flush() {
        if (atoms_.empty()) {
            return;
        }
        const t_atom& first = atoms_.front();
        const auto n = static_cast<short>(atoms_.size());
        if (first.a_type == A_SYM) {
            outlet_anything(object_.outlet(0), first.a_w.w_sym, static_cast<short>(n - 1), atoms_.data() + 1);
        } else if (n == 1 && first.a_type == A_FLOAT) {
            outlet_float(object_.outlet(0), first.a_w.w_float);
        } else if (n == 1) {
            outlet_int(object_.outlet(0), first.a_w.w_long);
        } else {
            outlet_list(object_.outlet(0), nullptr, n, atoms_.data());
        }
        atoms_.clear();
    }

    std::vector<unsigned char> packed_;
    std::vector<unsigned char> spare_;
    std::mutex mutex_;
    std::vector<unsigned char> last_;  // kept for bang, under the lock
    size_t lastSize_ = 0;
    std::vector<t_atom> atoms_;
    PlainObject object_;
};

void lzoUnpack_baseline(benchmark::State& state) {
    const Messages m(static_cast<size_t>(state.range(0)));
    {
        const Messages few(2000);
        PlainUnpacker fresh(bufferFor(few.records.size()));
        t_symbol* symbol = escapedSymbol(few);
        sameOutput(state, "kovra.lzo " + std::to_string(bufferFor(few.records.size())), fresh.object(), 2,
                   [&](t_object* x) { kovra::host::sendMessage(x, 0, symbol, 0, nullptr); });
    }
    PlainUnpacker unpacker(bufferFor(m.records.size()));
    unpackThrough(state, m, unpacker.object());
}

// Unpacking and reading the records, with nothing sent.
void lzoUnpack_floor(benchmark::State& state) {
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
    std::string text;
    std::string ours;
    plainEscape(bytes.data(), bytes.size(), text);
    kovra::lzo::encodeZeroEscape(bytes.data(), bytes.size(), ours);
    if (text != ours) {
        fail(state, "the plain ZeroEscape text differs from ours");
    }
    for (auto _ : state) {
        plainEscape(bytes.data(), bytes.size(), text);
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void copyFloor(benchmark::State& state) {
    const auto bytes = packedLike(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void zeroEscapeEncode_floor(benchmark::State& state) { copyFloor(state); }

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

void zeroEscapeDecode_baseline(benchmark::State& state) {
    const auto bytes = packedLike(static_cast<size_t>(state.range(0)));
    std::string text;
    plainEscape(bytes.data(), bytes.size(), text);
    std::vector<unsigned char> out(bytes.size());
    const long decoded = plainUnescape(text.c_str(), out.data(), out.size());
    if (decoded != static_cast<long>(bytes.size()) || out != bytes) {
        fail(state, "the plain ZeroEscape decoding differs from the bytes");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainUnescape(text.c_str(), out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void zeroEscapeDecode_floor(benchmark::State& state) { copyFloor(state); }

// ------------------------------------------------------------ Base64

// A coder as anyone would write it in C: one table each way, the output sized
// once and written through a pointer, three bytes at a time.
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

    void encode(const char* in, size_t size, std::string& text) const {
        text.resize((size + 2) / 3 * 4);
        char* out = text.data();
        const auto* from = reinterpret_cast<const unsigned char*>(in);
        size_t i = 0;
        for (; i + 3 <= size; i += 3) {
            const unsigned g = from[i] << 16 | from[i + 1] << 8 | from[i + 2];
            out[0] = alphabet[g >> 18];
            out[1] = alphabet[(g >> 12) & 63];
            out[2] = alphabet[(g >> 6) & 63];
            out[3] = alphabet[g & 63];
            out += 4;
        }
        if (i < size) {
            const unsigned g = from[i] << 16 | (i + 1 < size ? from[i + 1] << 8 : 0);
            out[0] = alphabet[g >> 18];
            out[1] = alphabet[(g >> 12) & 63];
            out[2] = i + 1 < size ? alphabet[(g >> 6) & 63] : '=';
            out[3] = '=';
        }
    }
    void encode(const std::string& in, std::string& out) const { encode(in.data(), in.size(), out); }

    // False for a text that ends inside a group. A third "=" clears a group's
    // last two bytes, a fourth its last; the bytes end at the first zero.
    bool decode(const std::string& in, std::string& bytes) const {
        if (in.size() % 4 != 0) {
            return false;
        }
        bytes.resize(in.size() / 4 * 3);
        auto* out = reinterpret_cast<unsigned char*>(bytes.data());
        const auto* from = reinterpret_cast<const unsigned char*>(in.data());
        for (size_t i = 0; i < in.size(); i += 4, out += 3) {
            const unsigned g = values[from[i]] << 18 | values[from[i + 1]] << 12 |
                               values[from[i + 2]] << 6 | values[from[i + 3]];
            out[0] = static_cast<unsigned char>(g >> 16);
            out[1] = from[i + 2] == '=' ? 0 : static_cast<unsigned char>(g >> 8);
            out[2] = from[i + 2] == '=' || from[i + 3] == '=' ? 0 : static_cast<unsigned char>(g);
        }
        bytes.resize(strnlen(bytes.data(), bytes.size()));
        return true;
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
    for (size_t cut = 0; cut < 3; ++cut) {
        std::string ours;
        kovra::base64::encodeText(item.substr(cut), ours);
        coder.encode(item.substr(cut), out);
        if (out != ours) {
            fail(state, "the plain Base64 text differs from ours");
        }
    }
    for (auto _ : state) {
        coder.encode(item, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void base64DecodeItem(benchmark::State& state) {
    std::string encoded;
    kovra::base64::encodeText(itemText(static_cast<size_t>(state.range(0))), encoded);
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kovra::base64::decodeText(encoded, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

void base64DecodeItem_baseline(benchmark::State& state) {
    std::string encoded;
    kovra::base64::encodeText(itemText(static_cast<size_t>(state.range(0))), encoded);
    const PlainBase64 coder;
    std::string out;
    for (const std::string& text : {encoded, std::string("QUJD"), std::string("QQ=="), std::string("QUI="),
                                    std::string("AEFC"), std::string("QU")}) {
        std::string ours;
        const bool decoded = kovra::base64::decodeText(text, ours);
        if (coder.decode(text, out) != decoded || (decoded && out != ours)) {
            fail(state, "the plain Base64 decoding of " + text.substr(0, 64) + " differs from ours");
        }
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(coder.decode(encoded, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

// The table lookups and stores alone: no "=" and no zero byte looked for.
void base64DecodeItem_floor(benchmark::State& state) {
    std::string encoded;
    kovra::base64::encodeText(itemText(static_cast<size_t>(state.range(0))), encoded);
    const PlainBase64 coder;
    std::string out(encoded.size() / 4 * 3, '\0');
    for (auto _ : state) {
        auto* to = reinterpret_cast<unsigned char*>(out.data());
        const auto* from = reinterpret_cast<const unsigned char*>(encoded.data());
        for (size_t i = 0; i < encoded.size(); i += 4, to += 3) {
            const unsigned g = coder.values[from[i]] << 18 | coder.values[from[i + 1]] << 12 |
                               coder.values[from[i + 2]] << 6 | coder.values[from[i + 3]];
            to[0] = static_cast<unsigned char>(g >> 16);
            to[1] = static_cast<unsigned char>(g >> 8);
            to[2] = static_cast<unsigned char>(g);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

// A whole message through the object: the host's dispatch, every item (the
// selector and each atom) encoded and made a symbol, the message sent.
void encodeMessagesThrough(benchmark::State& state, t_object* x) {
    std::vector<t_atom> atoms(8);
    for (auto& a : atoms) {
        atom_setsym(&a, gensym(itemText(static_cast<size_t>(state.range(0))).c_str()));
    }
    t_symbol* selector = gensym("message");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, selector, static_cast<long>(atoms.size()), atoms.data());
    }
}

void base64EncodeMessage(benchmark::State& state) {
    t_object* x = createOrExit("kovra.base64 encode");
    encodeMessagesThrough(state, x);
    kovra::host::freeObject(x);
}

// An encoding kovra.base64 in the fewest steps: the host's atoms of its own
// are overwritten with the encoded items; numbers are given their text by the
// host first.
class PlainBase64Encoder : public PlainRoutines {
public:
    PlainBase64Encoder() { object_.setRoutines(*this); }
    t_object* object() const { return object_.object(); }

    void message(long, t_symbol* s, long argc, t_atom* argv) override {
        t_symbol* selector = item(s->s_name, std::strlen(s->s_name));
        for (long i = 0; i < argc; ++i) {
            t_atom& a = argv[i];
            if (a.a_type == A_SYM) {
                atom_setsym(&a, item(a.a_w.w_sym->s_name, std::strlen(a.a_w.w_sym->s_name)));
            } else {
                long size = 0;
                char* text = nullptr;
                atom_gettext(1, &a, &size, &text, 0);
                atom_setsym(&a, item(text ? text : "", text ? std::strlen(text) : 0));
                sysmem_freeptr(text);
            }
        }
        outlet_anything(object_.outlet(0), selector, static_cast<short>(argc), argv);
    }

private:
    t_symbol* item(const char* text, size_t size) {
        coder_.encode(text, size, scratch_);
        return gensym(scratch_.c_str());
    }

    PlainBase64 coder_;
    std::string scratch_;
    PlainObject object_;
};

void base64EncodeMessage_baseline(benchmark::State& state) {
    {
        PlainBase64Encoder fresh;
        sameOutput(state, "kovra.base64 encode", fresh.object(), 1, [](t_object* x) {
            kovra::host::sendText(x, 0, "message abc 12 3.5 -0.25 hello");
            kovra::host::sendText(x, 0, "7");
        });
    }
    PlainBase64Encoder encoder;
    encodeMessagesThrough(state, encoder.object());
}

// ------------------------------------------------------------ numbers

// One int32 number to its big-endian bytes through kovra.toBytes, and four
// bytes back through kovra.fromBytes.
void toBytesThrough(benchmark::State& state, t_object* x) {
    t_atom number;
    t_atom_long value = 0;
    t_symbol* intSymbol = gensym("int");
    for (auto _ : state) {
        atom_setlong(&number, ++value);
        kovra::host::sendMessage(x, 0, intSymbol, 1, &number);
    }
}

void toBytesNumber(benchmark::State& state) {
    t_object* x = createOrExit("kovra.toBytes @format int32 @endian big");
    toBytesThrough(state, x);
    kovra::host::freeObject(x);
}

// The four bytes of an int32, most significant first, as int atoms.
void int32Bytes(t_atom_long value, t_atom bytes[4]) {
    const auto bits = __builtin_bswap32(static_cast<uint32_t>(static_cast<int32_t>(value)));
    unsigned char b[4];
    std::memcpy(b, &bits, 4);
    for (int i = 0; i < 4; ++i) {
        atom_setlong(&bytes[i], b[i]);
    }
}

// kovra.toBytes fixed to int32, big-endian: the bytes out as one list.
class PlainToBytes : public PlainRoutines {
public:
    PlainToBytes() { object_.setRoutines(*this); }
    t_object* object() const { return object_.object(); }
    void message(long, t_symbol*, long argc, t_atom* argv) override {
        if (argc == 1) {
            t_atom bytes[4];
            int32Bytes(argv[0].a_type == A_LONG ? argv[0].a_w.w_long
                                                : static_cast<t_atom_long>(argv[0].a_w.w_float),
                       bytes);
            outlet_list(object_.outlet(0), nullptr, 4, bytes);
        }
    }

private:
    PlainObject object_;
};

void toBytesNumber_baseline(benchmark::State& state) {
    {
        PlainToBytes fresh;
        sameOutput(state, "kovra.toBytes @format int32 @endian big", fresh.object(), 1, [](t_object* x) {
            for (const char* text : {"7", "-2", "305419896", "2147483647", "-123.75"}) {
                kovra::host::sendText(x, 0, text);
            }
        });
    }
    PlainToBytes x;
    toBytesThrough(state, x.object());
}

void toBytesNumber_floor(benchmark::State& state) {
    t_atom bytes[4];
    t_atom_long value = 0;
    for (auto _ : state) {
        int32Bytes(++value, bytes);
        benchmark::DoNotOptimize(bytes);
    }
}

void fromBytesThrough(benchmark::State& state, t_object* x) {
    t_atom bytes[4];
    for (int i = 0; i < 4; ++i) {
        atom_setlong(&bytes[i], i + 1);
    }
    t_symbol* list = gensym("list");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, list, 4, bytes);
    }
}

void fromBytesNumber(benchmark::State& state) {
    t_object* x = createOrExit("kovra.fromBytes @format int32 @endian big");
    fromBytesThrough(state, x);
    kovra::host::freeObject(x);
}

// kovra.fromBytes fixed to int32, big-endian: the bytes collect under the
// lock (a number may span messages), and each complete number leaves after it.
class PlainFromBytes : public PlainRoutines {
public:
    PlainFromBytes() { object_.setRoutines(*this); }
    t_object* object() const { return object_.object(); }
    void message(long, t_symbol*, long argc, t_atom* argv) override {
        for (long i = 0; i < argc;) {
            uint32_t bits = 0;
            bool complete = false;
            {
                std::lock_guard lock(mutex_);
                for (; i < argc && count_ < 4; ++i) {
                    const t_atom& a = argv[i];
                    if (a.a_type == A_LONG || a.a_type == A_FLOAT) {
                        const t_atom_long v = a.a_type == A_LONG ? a.a_w.w_long : static_cast<t_atom_long>(a.a_w.w_float);
                        buffer_[count_++] = static_cast<unsigned char>(v & 0xFF);
                    }
                }
                if (count_ == 4) {
                    std::memcpy(&bits, buffer_, 4);
                    count_ = 0;
                    complete = true;
                }
            }
            if (complete) {
                outlet_int(object_.outlet(0), static_cast<int32_t>(__builtin_bswap32(bits)));
            }
        }
    }

private:
    std::mutex mutex_;
    unsigned char buffer_[4] = {};
    size_t count_ = 0;
    PlainObject object_;
};

void fromBytesNumber_baseline(benchmark::State& state) {
    {
        PlainFromBytes fresh;
        sameOutput(state, "kovra.fromBytes @format int32 @endian big", fresh.object(), 1, [](t_object* x) {
            for (const char* text : {"1 2 3 4", "255 255 255 254", "0 0", "0 5 18 52 86 120", "1 2"}) {
                kovra::host::sendText(x, 0, text);
            }
        });
    }
    PlainFromBytes x;
    fromBytesThrough(state, x.object());
}

void fromBytesNumber_floor(benchmark::State& state) {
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
BENCHMARK(toBytesNumber_floor)->UseRealTime();
BENCHMARK(fromBytesNumber)->UseRealTime();
BENCHMARK(fromBytesNumber_baseline)->UseRealTime();
BENCHMARK(fromBytesNumber_floor)->UseRealTime();
// One size, a default object's buffer: the compressor's time grows with the
// size and none of it is ours.
BENCHMARK(lzoFlush)->Arg(7647)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lzoFlush_baseline)->Arg(7647)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lzoFlush_floor)->Arg(7647)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lzoUnpack)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(lzoUnpack_baseline)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(lzoUnpack_floor)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(zeroEscapeEncode)->Arg(8192)->Arg(1 << 20)->UseRealTime();
BENCHMARK(zeroEscapeEncode_baseline)->Arg(8192)->Arg(1 << 20)->UseRealTime();
BENCHMARK(zeroEscapeEncode_floor)->Arg(8192)->Arg(1 << 20)->UseRealTime();
BENCHMARK(zeroEscapeDecode)->Arg(8192)->Arg(1 << 20)->UseRealTime();
BENCHMARK(zeroEscapeDecode_baseline)->Arg(8192)->Arg(1 << 20)->UseRealTime();
BENCHMARK(zeroEscapeDecode_floor)->Arg(8192)->Arg(1 << 20)->UseRealTime();
BENCHMARK(base64EncodeItem)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK(base64EncodeItem_baseline)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK(base64DecodeItem)->Arg(16)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(base64DecodeItem_baseline)->Arg(16)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(base64DecodeItem_floor)->Arg(16)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(base64EncodeMessage)->Arg(16)->UseRealTime();
BENCHMARK(base64EncodeMessage_baseline)->Arg(16)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
