// kovra.lzo: carries Max messages in compressed form. A compressing object
// collects the messages of its right inlet as records and, on a left bang,
// packs them with LZO1X, reports the ratio, hands the packed bytes to its
// named streams and sends them as one escaped symbol. An unpacking object
// takes such a symbol, or the content of a stream it listens to at each
// clear, and sends the messages out again.
#include "guarded.h"
#include "host.h"

#include "byte_vector.h"
#include "credits.h"
#include "long_output.h"
#include "lzo_settings.h"
#include "message_record.h"
#include "object_record.h"
#include "outlet_pieces.h"
#include "zero_escape.h"

#include <lzo/lzo1x.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>


namespace kovra::lzo {

namespace {

struct LzoSymbols {
    t_symbol* empty;
    t_symbol* streamClass;
    t_symbol* addarray;
    t_symbol* clear;
    t_symbol* beforeClear;
    RecordSelectors selectors;
};

LzoSymbols initLzoSymbols() {
    return {gensym(""),         gensym("kovra.stream"),      gensym("internal_addarray"),
            gensym("internal_clear"), gensym("before_clear"), RecordSelectors::intern()};
}

const LzoSymbols symbols = initLzoSymbols();
t_class* lzoClass = nullptr;

// Messages decompressed by the last successful unpacking, kept for `bang`.
struct Unpacked {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
};

// A flushed packet, copied out of the object to be handed on unlocked.
struct Packet {
    ByteVector packed;
    size_t used = 0;
    std::vector<t_symbol*> names;
};

}  // namespace

struct LzoObject {
    t_object header;
    void* leftOutlet = nullptr;
    void* rightOutlet = nullptr;
    void* proxy = nullptr;
    const bool compress;
    const size_t bufferSize;
    const size_t capacity;  // message capacity
    std::atomic<bool> constructed{false};
    Liveness liveness;

    // Everything below under `mutex`, which no call to a stream or an outlet
    // holds, so output that comes back into the object never waits on it.
    std::mutex mutex;
    std::set<t_symbol*> names;
    std::vector<unsigned char> records;  // compression: records appended so far
    size_t used = 0;
    std::vector<unsigned char> packed;  // compression: LZO1X output
    std::vector<unsigned char> work;    // compression: the compressor's work memory
    std::shared_ptr<Unpacked> last;
    std::shared_ptr<Unpacked> spare;  // the last but one, for the next unpacking

    explicit LzoObject(const LzoSettings& settings);
    ~LzoObject();
};

namespace {

bool fromRightInlet(LzoObject* x) { return proxy_getinlet(&x->header) == 1; }

// ------------------------------------------------------------ compression

// Packs the records collected so far and empties the buffer. Lock held.
std::optional<Packet> packLocked(LzoObject* x, int& result) {
    lzo_uint packedSize = x->packed.size();
    result = lzo1x_999_compress(x->records.data(), x->used, x->packed.data(), &packedSize,
                                x->work.data());
    if (result != LZO_E_OK) {
        return std::nullopt;
    }
    Packet p;
    p.packed.assign(x->packed.data(), x->packed.data() + packedSize);
    p.used = x->used;
    p.names.assign(x->names.begin(), x->names.end());
    x->used = 0;
    return p;
}

void reportPackFailure(LzoObject* x, int result) {
    object_error(&x->header, "LZO internal error - compression failed. Error code: %d.", result);
}

// Every name is looked up and dereferenced at once, so the object is never
// left subscribed to a name it only hands bytes to. A receiver of a stream's
// output may free the object: the names after it are then skipped.
void handOver(LzoObject* x, const Packet& p, const Liveness::Watch& watch) {
    for (t_symbol* name : p.names) {
        if (!watch.alive()) {
            return;
        }
        void* stream = globalsymbol_reference(&x->header, name->s_name, symbols.streamClass->s_name);
        globalsymbol_dereference(&x->header, name->s_name, symbols.streamClass->s_name);
        if (stream) {
            object_method(stream, symbols.addarray, &p.packed);
            object_method(stream, symbols.clear);
        }
    }
}

// A receiver of any step may free the object; the rest is then skipped.
void sendPacket(LzoObject* x, const Packet& p) {
    const Liveness::Watch watch = x->liveness.watch();
    const float ratio = p.used == 0 ? std::numeric_limits<float>::infinity()
                                    : static_cast<float>(p.packed.size()) / static_cast<float>(p.used);
    outlet_float(x->rightOutlet, ratio);
    handOver(x, p, watch);
    if (!watch.alive()) {
        return;
    }
    std::string text;
    encodeZeroEscape(p.packed.data(), p.packed.size(), text);
    outlet_anything(x->leftOutlet, gensym(text.c_str()), 0, nullptr);
}

void flushPacked(LzoObject* x) {
    int result = LZO_E_OK;
    std::optional<Packet> packet;
    {
        std::lock_guard lock(x->mutex);
        packet = packLocked(x, result);
    }
    if (!packet) {
        reportPackFailure(x, result);
        return;
    }
    sendPacket(x, *packet);
}

// A message goes into the buffer whole: when it does not fit the space left,
// what is there is flushed first; one that cannot fit an empty buffer is
// dropped.
void appendMessage(LzoObject* x, t_symbol* selector, long argc, const t_atom* argv) {
    const size_t size = recordSize(symbols.selectors, selector, argc, argv);
    if (size > x->capacity) {
        object_error(&x->header, "Message too long. Try increasing the buffer size.");
        return;
    }
    int result = LZO_E_OK;
    std::optional<Packet> flushed;
    {
        std::lock_guard lock(x->mutex);
        if (x->used + size > x->capacity) {
            flushed = packLocked(x, result);
        }
        if (x->used + size <= x->capacity) {
            writeRecord(symbols.selectors, selector, argc, argv, x->records.data() + x->used);
            x->used += size;
        }
    }
    if (result != LZO_E_OK) {
        reportPackFailure(x, result);
    }
    if (flushed) {
        sendPacket(x, *flushed);
    }
}

// ------------------------------------------------------------ decompression

// Stops once the object's free has begun: a receiver may free it.
struct OutletSink {
    LzoObject* x;
    Liveness::Watch watch;

    void bang() {
        if (watch.alive()) {
            outlet_bang(x->leftOutlet);
        }
    }

    void message(std::vector<t_atom>& atoms) {
        if (!watch.alive()) {
            return;
        }
        const size_t n = atoms.size();
        t_atom& first = atoms.front();
        if (first.a_type == A_SYM) {
            conversion::sendWholeMessage(&x->header, x->leftOutlet, first.a_w.w_sym, n - 1,
                                         atoms.data() + 1);
        } else if (n == 1 && first.a_type == A_FLOAT) {
            outlet_float(x->leftOutlet, first.a_w.w_float);
        } else if (n == 1) {
            outlet_int(x->leftOutlet, first.a_w.w_long);
        } else {
            outletLongList(x->leftOutlet, n, atoms.data(), [this] { return watch.alive(); });
        }
    }
};

void outputMessages(LzoObject* x, const Unpacked& messages) {
    readRecords(messages.bytes.get(), messages.size, OutletSink{x, x->liveness.watch()});
}

// Memory for an unpacking: the last but one messages when nothing reads them
// any more (a replay holds its own reference, taken under the lock), so that
// unpacking in turn allocates nothing.
std::shared_ptr<Unpacked> takeSpare(LzoObject* x) {
    {
        std::lock_guard lock(x->mutex);
        if (x->spare && x->spare.use_count() == 1) {
            return std::move(x->spare);
        }
    }
    auto unpacked = std::make_shared<Unpacked>();
    unpacked->bytes = std::make_unique_for_overwrite<unsigned char[]>(x->capacity);
    return unpacked;
}

// The messages go into memory of their own that replaces the last ones only
// on success, so a failed unpacking leaves `bang` what it had.
void unpackBytes(LzoObject* x, const unsigned char* packed, size_t size) {
    std::shared_ptr<Unpacked> unpacked = takeSpare(x);
    lzo_uint produced = x->capacity;
    const int result = lzo1x_decompress_safe(packed, size, unpacked->bytes.get(), &produced, nullptr);
    {
        std::lock_guard lock(x->mutex);
        if (result == LZO_E_OK) {
            unpacked->size = produced;
            x->spare = std::exchange(x->last, unpacked);
        } else {
            x->spare = unpacked;
            unpacked = nullptr;
        }
    }
    const Liveness::Watch watch = x->liveness.watch();
    outlet_int(x->rightOutlet, result);
    if (unpacked && watch.alive()) {
        outputMessages(x, *unpacked);
    }
}

void unpackText(LzoObject* x, t_symbol* text) {
    // A text yields at most as many bytes as it has characters.
    const size_t room = std::min(x->bufferSize, std::strlen(text->s_name));
    auto packed = std::make_unique_for_overwrite<unsigned char[]>(room);
    const long size = decodeZeroEscape(text->s_name, packed.get(), room);
    if (size < 0) {
        outlet_int(x->rightOutlet, -1);
        return;
    }
    unpackBytes(x, packed.get(), static_cast<size_t>(size));
}

void unpackStreamBytes(LzoObject* x, const ByteVector& bytes) {
    if (bytes.size() > x->bufferSize) {
        outlet_int(x->rightOutlet, -1);
        return;
    }
    unpackBytes(x, bytes.data(), bytes.size());
}

void replayLast(LzoObject* x) {
    std::shared_ptr<const Unpacked> last;
    {
        std::lock_guard lock(x->mutex);
        last = x->last;
    }
    if (last) {
        outputMessages(x, *last);
    }
}

// ------------------------------------------------------------ stream names

const char* streamClassName() { return symbols.streamClass->s_name; }

bool usable(t_symbol* name) { return name && name != symbols.empty; }

// Unpacking objects reference their names to receive the clears; compressing
// objects only look them up at each flush. Lock held.
void addName(LzoObject* x, t_symbol* name) {
    if (x->names.insert(name).second && !x->compress) {
        globalsymbol_reference(&x->header, name->s_name, streamClassName());
    }
}

void removeName(LzoObject* x, t_symbol* name) {
    if (x->names.erase(name) == 1 && !x->compress) {
        globalsymbol_dereference(&x->header, name->s_name, streamClassName());
    }
}

void removeAllNames(LzoObject* x) {
    if (!x->compress) {
        for (t_symbol* name : x->names) {
            globalsymbol_dereference(&x->header, name->s_name, streamClassName());
        }
    }
    x->names.clear();
}

// ------------------------------------------------------------ handlers

void lzo_bang(LzoObject* x) {
    guarded(x, [&] {
        if (!x->compress) {
            replayLast(x);
        } else if (fromRightInlet(x)) {
            appendMessage(x, symbols.selectors.bang, 0, nullptr);
        } else {
            flushPacked(x);
        }
    });
}

void lzo_int(LzoObject* x, t_atom_long value) {
    if (x->compress && fromRightInlet(x)) {
        t_atom atom;
        atom_setlong(&atom, value);
        guarded(x, [&] { appendMessage(x, symbols.selectors.intSel, 1, &atom); });
    }
}

void lzo_float(LzoObject* x, double value) {
    if (x->compress && fromRightInlet(x)) {
        t_atom atom;
        atom_setfloat(&atom, value);
        guarded(x, [&] { appendMessage(x, symbols.selectors.floatSel, 1, &atom); });
    }
}

void lzo_anything(LzoObject* x, t_symbol* selector, long argc, t_atom* argv) {
    guarded(x, [&] {
        if (!x->compress) {
            unpackText(x, selector);
        } else if (fromRightInlet(x)) {
            appendMessage(x, selector, argc, argv);
        }
    });
}

void lzo_register(LzoObject* x, t_symbol* name) {
    if (usable(name)) {
        guarded(x, [&] {
            std::lock_guard lock(x->mutex);
            addName(x, name);
        });
    }
}

void lzo_unregister(LzoObject* x, t_symbol* name) {
    if (usable(name)) {
        std::lock_guard lock(x->mutex);
        removeName(x, name);
    }
}

void lzo_bind(LzoObject* x, t_symbol* name) {
    guarded(x, [&] {
        std::lock_guard lock(x->mutex);
        removeAllNames(x);
        if (usable(name)) {
            addName(x, name);
        }
    });
}

t_max_err lzo_notify(LzoObject* x, t_symbol*, t_symbol* msg, void*, void* data) {
    if (x->compress || !x->constructed.load() || msg != symbols.beforeClear || !data) {
        return MAX_ERR_NONE;
    }
    guarded(x, [&] { unpackStreamBytes(x, *static_cast<const ByteVector*>(data)); });
    return MAX_ERR_NONE;
}

void lzo_assist(LzoObject* x, void*, long kind, long index, char* text) {
    const char* help = nullptr;
    if (x->compress) {
        if (kind == ASSIST_INLET) {
            help = index == 0 ? "(bang) Trigger Compression" : "(anything) Messages to be Compressed";
        } else {
            help = index == 0 ? "(symbol) Compressed Data" : "(float) Compression Ratio";
        }
    } else if (kind == ASSIST_INLET) {
        help = "(symbol) Messages to be Decompressed; (bang) Trigger Last Output Again";
    } else {
        help = index == 0 ? "(anything) Decompressed Data" : "(int) Decompression Error Code";
    }
    strncpy_zero(text, help, KOVRA_ASSIST_MAX);
}

void* lzo_new(t_symbol*, long argc, t_atom* argv) {
    const LzoSettings settings = LzoSettings::fromArguments(argc, argv);
    return newObject<LzoObject>(lzoClass, settings);
}

void lzo_free(LzoObject* x) {
    freeObject(x, [x] {
        x->liveness.end();
        // The host has stopped new calls and waited for any notify in flight
        // before this routine runs; the names go before the buffers.
        std::lock_guard lock(x->mutex);
        removeAllNames(x);
    });
}

}  // namespace

LzoObject::LzoObject(const LzoSettings& settings)
    : compress(settings.compress),
      bufferSize(settings.bufferSize),
      capacity(messageCapacity(settings.bufferSize)) {
    if (capacity == 0) {
        throw std::runtime_error(
            "Internal buffer too small. The internal buffer needs at least 69 bytes.");
    }
    if (compress) {
        records.resize(capacity);
        packed.resize(bufferSize);
        work.resize(LZO1X_999_MEM_COMPRESS);
        proxy = proxy_new(this, 1, nullptr);
        rightOutlet = floatout(this);
    } else {
        rightOutlet = intout(this);
    }
    leftOutlet = outlet_new(this, nullptr);
    names.insert(settings.names.begin(), settings.names.end());
    constructed.store(true);
    // Last, and nothing may fail after it: a referenced name may notify at
    // once, from any thread.
    if (!compress) {
        std::lock_guard lock(mutex);
        for (t_symbol* name : names) {
            globalsymbol_reference(&header, name->s_name, streamClassName());
        }
    }
}

LzoObject::~LzoObject() {
    if (proxy) {
        inlet_delete(proxy);
    }
}

}  // namespace kovra::lzo

KOVRA_EXT_MAIN {
    using namespace kovra::lzo;
    using kovra::addMethod;
    const int status = lzo_init();
    if (status != LZO_E_OK) {
        object_error(nullptr, "LZO library failed initialization process. Error code: %d.", status);
        return;
    }
    common_symbols_init();
    t_class* c = class_new("kovra.lzo", kovra::asMethod(lzo_new), kovra::asMethod(lzo_free),
                           static_cast<long>(sizeof(LzoObject)), nullptr, A_GIMME, 0);
    addMethod(c, lzo_bang, "bang");
    kovra::addMethod(c, kovra::lzo::lzo_int, "int", A_LONG);  // lzo_int alone is a type of the library
    addMethod(c, lzo_float, "float", A_FLOAT);
    addMethod(c, lzo_anything, "anything", A_GIMME);
    addMethod(c, lzo_register, "register", A_SYM);
    addMethod(c, lzo_unregister, "unregister", A_SYM);
    addMethod(c, lzo_bind, "bind", A_DEFSYM);
    addMethod(c, lzo_assist, "assist", A_CANT);
    addMethod(c, lzo_notify, "notify", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    class_register(CLASS_BOX, c);
    lzoClass = c;

    kovra::postCredits("kovra.lzo",
                       "Compression-decompression object using the LZO library (" KOVRA_LZO_WEB ")",
                       2010, KOVRA_COMMISSIONER);
    constexpr const char* indent = "     ";
    object_post(nullptr, "%sThe LZO Library, version %s, %s", indent, lzo_version_string(),
                lzo_version_date());
    object_post(nullptr, "%sCopyright (C) 1996-2017 Markus Franz Xaver Johannes Oberhumer",
                indent);
    object_post(nullptr, "%sAll Rights Reserved.", indent);
}
