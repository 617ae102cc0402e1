// What every benchmark program needs around its pairs: loopback addresses,
// objects that must exist, bytes that can be checked on arrival, and the main
// routine.
#pragma once

#include "byte_vector.h"
#include "host.h"
#include "kovra/host_control.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::bench {

inline sockaddr_in loopback(long port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A benchmark without its object measures nothing: stop the program.
inline t_object* createOrExit(const std::string& box) {
    t_object* x = kovra::host::createObject(box);
    if (!x) {
        std::fprintf(stderr, "cannot create %s\n", box.c_str());
        std::exit(1);
    }
    return x;
}

inline std::atomic<bool>& anyFailed() {
    static std::atomic<bool> failed{false};
    return failed;
}

// A benchmark whose bytes did not arrive as sent measured the wrong thing: it
// is reported as an error, and the program exits non-zero at the end.
inline void fail(benchmark::State& state, const std::string& message) {
    std::fprintf(stderr, "FAILED: %s\n", message.c_str());
    anyFailed() = true;
    state.SkipWithError(message.c_str());
}

// The byte at position i of every block sent: a pattern that shows lost,
// repeated or reordered bytes.
inline unsigned char patternByte(std::size_t i) {
    return static_cast<unsigned char>((i * 131 + 7) % 251);
}

inline std::vector<unsigned char> patternBlock(std::size_t size) {
    std::vector<unsigned char> block(size);
    for (std::size_t i = 0; i < size; ++i) {
        block[i] = patternByte(i);
    }
    return block;
}

// Counts what arrives as consecutive blocks of the pattern and how many of the
// bytes differ from it. The check costs far less than the receiving it
// checks: bytes are compared with a copy of the block by memcmp; atoms, 16
// bytes each, with a table of the atoms expected (the pattern repeats every
// 251 bytes), two at a time in vector registers, and counted one by one only
// in a stretch that differs. One thread adds at a time.
class Arrivals {
public:
    explicit Arrivals(std::size_t blockSize) : block_(patternBlock(blockSize)) {
        for (std::size_t k = 0; k < 2 * period; ++k) {
            expected_[k] = {A_LONG, patternByte(k)};
        }
    }

    void add(const unsigned char* data, std::size_t size) {
        addStretches(size, [&](std::size_t done, std::size_t offset, std::size_t n) {
            const unsigned char* got = data + done;
            const unsigned char* want = block_.data() + offset;
            if (std::memcmp(got, want, n) == 0) {
                return std::size_t{0};
            }
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < n; ++i) {
                wrong += got[i] != want[i];
            }
            return wrong;
        });
    }
    // Counts every message of the outlet as arrived bytes; the arrivals
    // outlive the tap.
    void tap(t_object* x, long outlet) {
        kovra::host::tapOutlet(x, outlet,
                               [this](t_symbol*, long argc, const t_atom* argv) { add(argc, argv); });
    }
    void add(long argc, const t_atom* argv) {
        addStretches(static_cast<std::size_t>(argc), [&](std::size_t done, std::size_t offset, std::size_t n) {
            std::size_t wrong = 0;
            for (std::size_t k = 0; k < n; k += period) {
                const std::size_t m = std::min(period, n - k);
                wrong += differing(argv + done + k, (offset + k) % period, m);
            }
            return wrong;
        });
    }
    std::size_t count() const { return count_.load(std::memory_order_acquire); }

    // True when exactly `sent` bytes arrived, each as sent; reports otherwise.
    bool check(benchmark::State& state, const std::string& what, std::size_t sent) const {
        const std::size_t got = count();
        const std::size_t wrong = wrong_.load(std::memory_order_relaxed);
        if (got == sent && wrong == 0) {
            return true;
        }
        fail(state, what + ": sent " + std::to_string(sent) + " bytes but received " +
                        std::to_string(got) + " (" + std::to_string(wrong) + " differing)");
        return false;
    }

private:
    static constexpr std::size_t period = 251;
    // An atom as two words: the type (the padding after it masked off) and
    // the value.
    struct Words {
        uint64_t type;
        uint64_t value;
    };
    using Pair = uint64_t __attribute__((vector_size(16)));
    static_assert(sizeof(t_atom) == sizeof(Words) && offsetof(t_atom, a_w) == sizeof(uint64_t));

    // How many of the n atoms differ from the pattern from `phase` on.
    std::size_t differing(const t_atom* got, std::size_t phase, std::size_t n) const {
        const Words* want = expected_ + phase;
        const Pair mask = {0xFFFF, ~uint64_t{0}};
        Pair even = {0, 0};
        Pair odd = {0, 0};
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            Pair a, b, x, y;
            std::memcpy(&a, got + i, sizeof a);
            std::memcpy(&x, want + i, sizeof x);
            std::memcpy(&b, got + i + 1, sizeof b);
            std::memcpy(&y, want + i + 1, sizeof y);
            even |= (a & mask) ^ x;
            odd |= (b & mask) ^ y;
        }
        if (i < n) {
            Pair a, x;
            std::memcpy(&a, got + i, sizeof a);
            std::memcpy(&x, want + i, sizeof x);
            even |= (a & mask) ^ x;
        }
        even |= odd;
        if ((even[0] | even[1]) == 0) {
            return 0;
        }
        std::size_t wrong = 0;
        for (i = 0; i < n; ++i) {
            wrong += got[i].a_type != A_LONG || static_cast<uint64_t>(got[i].a_w.w_long) != want[i].value;
        }
        return wrong;
    }

    // compare(done, offset, n) counts the differing ones of the n arrivals
    // from `done` on, which fall at `offset` in the block.
    template <typename Compare>
    void addStretches(std::size_t size, Compare&& compare) {
        std::size_t wrong = 0;
        for (std::size_t done = 0; done < size;) {
            const std::size_t n = std::min(size - done, block_.size() - offset_);
            wrong += compare(done, offset_, n);
            done += n;
            offset_ += n;
            if (offset_ == block_.size()) {
                offset_ = 0;
            }
        }
        wrong_.fetch_add(wrong, std::memory_order_relaxed);
        count_.fetch_add(size, std::memory_order_release);
    }

    std::vector<unsigned char> block_;
    Words expected_[2 * period];
    std::size_t offset_ = 0;  // where the next arrival falls in the block
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> wrong_{0};
};

// Reads until `amount` bytes have arrived or the connection ends. The bytes
// become atoms and are checked as atoms, as the objects' outlets are, so that
// a floor's check costs what theirs does.
inline void receiveAmount(int fd, std::size_t amount, std::vector<unsigned char>& buffer,
                          Arrivals& arrivals) {
    std::vector<t_atom> atoms(buffer.size());
    for (t_atom& a : atoms) {
        a.a_type = A_LONG;
    }
    std::size_t got = 0;
    while (got < amount) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), amount - got), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            atoms[static_cast<std::size_t>(i)].a_w.w_long = buffer[static_cast<std::size_t>(i)];
        }
        arrivals.add(static_cast<long>(n), atoms.data());
        got += static_cast<std::size_t>(n);
    }
}

// ------------------------------------------------------------ plain objects
// A baseline that takes its input and gives its output as our object does
// runs in a plain object of the bench's own: the host dispatches messages to
// it as to any external and it sends out of real host outlets, so both sides
// pay the host the same. Its class binds `bang`, `int`, `float`, `list`,
// `anything`, `in1` to `in3` (from its int inlets) and `notify`, and the
// messages that the program names when it starts (runBenchmarks); what it
// does with them is the PlainRoutines a benchmark gives it.
class PlainRoutines {
public:
    virtual ~PlainRoutines() = default;
    // Inlet 0 for the left inlet, n for `in<n>` from int inlet n.
    virtual void message(long, t_symbol*, long, t_atom*) {}
    // A message named as A_CANT, with its pointer-width arguments.
    virtual void* call(t_symbol*, void*, void*) { return nullptr; }
    // A notification of a name the object references.
    virtual void notify(t_symbol*, t_symbol*, void*) {}
};

// A message a program's plain objects take besides the usual ones: A_GIMME
// when `cantArguments` is negative, else A_CANT with that many arguments (0 to 2).
struct PlainMessage {
    const char* name;
    int cantArguments = -1;
};

namespace plain {

constexpr int mostOutlets = 8;
constexpr std::size_t mostNamed = 12;

struct Record {
    t_object ob;
    void* outlets[mostOutlets];
    PlainRoutines* routines;
};

inline PlainRoutines& idle() {
    static PlainRoutines routines;
    return routines;
}

inline t_class*& plainClass() {
    static t_class* c = nullptr;
    return c;
}

inline t_symbol* symbolOf(const char* text) { return gensym(text); }

inline void* create(t_atom_long outlets, t_atom_long intInlets) {
    auto* x = static_cast<Record*>(object_alloc(plainClass()));
    x->routines = &idle();
    const long n = std::clamp<long>(static_cast<long>(outlets), 1, mostOutlets);
    for (long i = n - 1; i >= 0; --i) {
        x->outlets[i] = outlet_new(x, nullptr);
    }
    for (long i = 1; i <= std::clamp<long>(static_cast<long>(intInlets), 0, 3); ++i) {
        intin(x, static_cast<short>(i));
    }
    return x;
}

inline void bang(Record* x) {
    static t_symbol* const s = symbolOf("bang");
    x->routines->message(0, s, 0, nullptr);
}

inline void number(Record* x, long inlet, t_atom_long n) {
    static t_symbol* const s = symbolOf("int");
    t_atom a;
    atom_setlong(&a, n);
    x->routines->message(inlet, s, 1, &a);
}

inline void integer(Record* x, t_atom_long n) { number(x, 0, n); }
inline void in1(Record* x, t_atom_long n) { number(x, 1, n); }
inline void in2(Record* x, t_atom_long n) { number(x, 2, n); }
inline void in3(Record* x, t_atom_long n) { number(x, 3, n); }

inline void real(Record* x, double f) {
    static t_symbol* const s = symbolOf("float");
    t_atom a;
    atom_setfloat(&a, f);
    x->routines->message(0, s, 1, &a);
}

inline void gimme(Record* x, t_symbol* s, long argc, t_atom* argv) { x->routines->message(0, s, argc, argv); }

inline t_max_err notify(Record* x, t_symbol* name, t_symbol* message, void*, void* data) {
    x->routines->notify(name, message, data);
    return MAX_ERR_NONE;
}

// The table of named messages, filled once when the class is made.
inline t_symbol*& plainNamed(std::size_t i) {
    static t_symbol* names[plain::mostNamed] = {};
    return names[i];
}

template <std::size_t I>
void* plainCant0(Record* x) {
    return x->routines->call(plainNamed(I), nullptr, nullptr);
}
template <std::size_t I>
void* plainCant1(Record* x, void* a) {
    return x->routines->call(plainNamed(I), a, nullptr);
}
template <std::size_t I>
void* plainCant2(Record* x, void* a, void* b) {
    return x->routines->call(plainNamed(I), a, b);
}

template <std::size_t... I>
method plainCant(std::size_t i, int arguments, std::index_sequence<I...>) {
    static const method zero[] = {kovra::asMethod(&plainCant0<I>)...};
    static const method one[] = {kovra::asMethod(&plainCant1<I>)...};
    static const method two[] = {kovra::asMethod(&plainCant2<I>)...};
    return arguments == 0 ? zero[i] : arguments == 1 ? one[i] : two[i];
}

}  // namespace plain

class PlainObject {
public:
    // Outlets numbered from 0 on the left (at most 8); int inlets 1 to 3.
    explicit PlainObject(int outlets = 1, int intInlets = 0)
        : record_(reinterpret_cast<plain::Record*>(kovra::host::createObject(
              "bench.plain " + std::to_string(outlets) + " " + std::to_string(intInlets)))) {
        if (!record_) {
            std::fprintf(stderr, "cannot create bench.plain\n");
            std::exit(1);
        }
    }
    ~PlainObject() { kovra::host::freeObject(&record_->ob); }
    PlainObject(const PlainObject&) = delete;
    PlainObject& operator=(const PlainObject&) = delete;

    // The routines live as long as the object does.
    void setRoutines(PlainRoutines& routines) { record_->routines = &routines; }
    t_object* object() const { return &record_->ob; }
    void* outlet(int i) const { return record_->outlets[i]; }

    static void registerClass(std::initializer_list<PlainMessage> messages) {
        using namespace plain;
        using kovra::addMethod;
        using kovra::asMethod;
        t_class* c = class_new("bench.plain", asMethod(&create), nullptr, static_cast<long>(sizeof(Record)),
                               nullptr, A_DEFLONG, A_DEFLONG, 0);
        addMethod(c, &bang, "bang");
        addMethod(c, &integer, "int", A_LONG);
        addMethod(c, &in1, "in1", A_LONG);
        addMethod(c, &in2, "in2", A_LONG);
        addMethod(c, &in3, "in3", A_LONG);
        addMethod(c, &real, "float", A_FLOAT);
        addMethod(c, &gimme, "list", A_GIMME);
        addMethod(c, &gimme, "anything", A_GIMME);
        addMethod(c, &plain::notify, "notify", A_CANT);
        // The stream protocol's calls, which PlainStream takes, come first.
        const PlainMessage stream[] = {
            {"internal_addarray", 1}, {"internal_clear", 0}, {"internal_insertbyte", 2},
            {"internal_erasebyte", 1}};
        std::vector<PlainMessage> all(std::begin(stream), std::end(stream));
        all.insert(all.end(), messages.begin(), messages.end());
        std::size_t i = 0;
        for (const PlainMessage& m : all) {
            if (i == mostNamed) {
                std::fprintf(stderr, "bench.plain takes at most %zu named messages\n", mostNamed);
                std::exit(1);
            }
            plainNamed(i) = gensym(m.name);
            if (m.cantArguments < 0) {
                addMethod(c, &gimme, m.name, A_GIMME);
            } else {
                class_addmethod(c, plainCant(i, m.cantArguments, std::make_index_sequence<mostNamed>()),
                                m.name, A_CANT, 0);
            }
            ++i;
        }
        plainClass() = c;
        kovra::host::registerBuiltinClass(c);
    }

private:
    plain::Record* record_;
};

// ------------------------------------------------------------ the same output
// A baseline must give what our object gives. Before a baseline is timed, a
// fresh object of ours and a fresh baseline get the same messages with every
// outlet tapped, and the benchmark fails when what leaves differs.

// What leaves the first `outlets` outlets of an object, in order, as text.
class OutputLog {
public:
    OutputLog(t_object* x, long outlets) {
        for (long i = 0; i < outlets; ++i) {
            kovra::host::tapOutlet(x, i, [this, i](t_symbol* s, long argc, const t_atom* argv) {
                lines_.push_back(std::to_string(i) + ": " + s->s_name + " " + kovra::host::atomsText(argc, argv));
            });
        }
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

// Two lines of output agree when their texts do, or when they differ only in
// numbers that agree to 1e-9 of their size (a formula's terms in another
// order may round the last bit differently).
inline bool sameLine(const std::string& a, const std::string& b) {
    if (a == b) {
        return true;
    }
    const std::vector<t_atom> x = kovra::host::parseAtoms(a);
    const std::vector<t_atom> y = kovra::host::parseAtoms(b);
    if (x.size() != y.size()) {
        return false;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].a_type != y[i].a_type) {
            return false;
        }
        if (x[i].a_type == A_SYM) {
            if (x[i].a_w.w_sym != y[i].a_w.w_sym) {
                return false;
            }
            continue;
        }
        if (x[i].a_type == A_LONG) {
            if (x[i].a_w.w_long != y[i].a_w.w_long) {
                return false;
            }
            continue;
        }
        const double u = x[i].a_w.w_float;
        const double v = y[i].a_w.w_float;
        const bool close = std::fabs(u - v) <= 1e-9 * std::max({1.0, std::fabs(u), std::fabs(v)});
        if (!close && !(std::isnan(u) && std::isnan(v)) && u != v) {
            return false;
        }
    }
    return true;
}

// Sends what `send(x)` sends to our object made from `box` and to `baseline`
// (fresh ones: the check's messages change them), and compares the output.
template <typename Send>
bool sameOutput(benchmark::State& state, const std::string& box, t_object* baseline, long outlets, Send&& send) {
    t_object* ours = createOrExit(box);
    OutputLog expected(ours, outlets);
    OutputLog got(baseline, outlets);
    send(ours);
    send(baseline);
    kovra::host::freeObject(ours);
    const auto& a = expected.lines();
    const auto& b = got.lines();
    std::size_t k = 0;
    while (k < a.size() && k < b.size() && sameLine(a[k], b[k])) {
        ++k;
    }
    if (k == a.size() && k == b.size()) {
        return true;
    }
    std::string message = "the baseline's output differs from ";
    message += box;
    message += "'s at message ";
    message += std::to_string(k + 1);
    for (const auto* side : {&a, &b}) {
        message += side == &a ? ": ours " : ", baseline ";
        message += k < side->size() ? (*side)[k].substr(0, 120) : std::string("nothing");
    }
    fail(state, message);
    return false;
}

// ------------------------------------------------------------ a plain stream

// Atoms whose types are set once; a block only writes the values.
class TypedAtoms {
public:
    explicit TypedAtoms(std::size_t size) : atoms_(size) {
        for (t_atom& a : atoms_) {
            a.a_type = A_LONG;
        }
    }
    // Sends the bytes as lists of at most 32767 atoms, converting one list at
    // a time.
    void send(void* outlet, const unsigned char* data, std::size_t size) {
        const std::size_t most = 32767;
        if (atoms_.size() < std::min(size, most)) {
            atoms_.resize(std::min(size, most));
            for (t_atom& a : atoms_) {
                a.a_type = A_LONG;
            }
        }
        for (std::size_t done = 0; done < size; done += most) {
            const std::size_t n = std::min(most, size - done);
            for (std::size_t i = 0; i < n; ++i) {
                atoms_[i].a_w.w_long = data[done + i];
            }
            outlet_list(outlet, nullptr, static_cast<short>(n), atoms_.data());
        }
    }

private:
    std::vector<t_atom> atoms_;
};

struct ProtocolSymbols {
    t_symbol* addarray = gensym("internal_addarray");
    t_symbol* clear = gensym("internal_clear");
    t_symbol* insertbyte = gensym("internal_insertbyte");
    t_symbol* erasebyte = gensym("internal_erasebyte");
    t_symbol* beforeChange = gensym("before_change");
    t_symbol* afterChange = gensym("after_change");
    t_symbol* beforeClear = gensym("before_clear");
    t_symbol* afterClear = gensym("after_clear");
};

const ProtocolSymbols& protocol() {
    static const ProtocolSymbols symbols;
    return symbols;
}

// A stream of one name in a plain object that binds and references the name
// as a stream does: its protocol calls come through object_method, its
// notifications go through the host to every object of the name (itself), and
// it sends from its outlets (0 data, 1 change, 2 clear) as a stream does. A
// writer gets in only when nobody is inside, one compare-and-swap, and a
// change that finds the gate closed is dropped, as the protocol wants.
class PlainStream : public PlainRoutines {
public:
    explicit PlainStream(const char* name) : name_(name), object_(3) {
        object_.setRoutines(*this);
        globalsymbol_bind(object_.object(), name_, 0);
        globalsymbol_reference(object_.object(), name_, "bench.plain");
    }
    ~PlainStream() override {
        globalsymbol_dereference(object_.object(), name_, "bench.plain");
        globalsymbol_unbind(object_.object(), name_, 0);
    }
    PlainStream(const PlainStream&) = delete;
    PlainStream& operator=(const PlainStream&) = delete;

    t_object* object() const { return object_.object(); }
    void setNotifyOnChange(bool on) { notifyOnChange_.store(on); }

    void* call(t_symbol* s, void* a, void* b) override {
        const ProtocolSymbols& p = protocol();
        if (s == p.addarray) {
            const auto* bytes = static_cast<const ByteVector*>(a);
            change([&](ByteVector& v) { v.insert(v.end(), bytes->begin(), bytes->end()); return true; });
        } else if (s == p.clear) {
            clear();
        } else if (s == p.insertbyte) {
            const auto at = static_cast<std::size_t>(reinterpret_cast<intptr_t>(a));
            const auto byte = static_cast<unsigned char>(reinterpret_cast<intptr_t>(b));
            change([&](ByteVector& v) {
                return at <= v.size() && (v.insert(v.begin() + static_cast<ptrdiff_t>(at), byte), true);
            });
        } else if (s == p.erasebyte) {
            const auto at = static_cast<std::size_t>(reinterpret_cast<intptr_t>(a));
            change([&](ByteVector& v) {
                return at < v.size() && (v.erase(v.begin() + static_cast<ptrdiff_t>(at)), true);
            });
        }
        return nullptr;
    }

    void notify(t_symbol*, t_symbol* message, void* data) override {
        if (message == protocol().afterChange) {
            outlet_bang(object_.outlet(1));
        } else if (message == protocol().beforeClear && data) {
            const auto* bytes = static_cast<const ByteVector*>(data);
            if (!bytes->empty()) {
                atoms_.send(object_.outlet(2), bytes->data(), bytes->size());
            }
        }
    }

private:
    bool enter() {
        int open = 0;
        return gate_.compare_exchange_strong(open, -1, std::memory_order_acquire);
    }
    void leave() { gate_.store(0, std::memory_order_release); }
    void announce(t_symbol* message, ByteVector* bytes) {
        globalsymbol_notify(object_.object(), name_, message, bytes);
    }

    // edit(bytes) applies the change and says whether it was accepted; it is
    // applied again to the copy that after_change carries.
    template <typename Edit>
    void change(Edit&& edit) {
        if (!enter()) {
            return;
        }
        const bool announced = notifyOnChange_.load();
        ByteVector copy;
        if (announced) {
            copy = bytes_;
            announce(protocol().beforeChange, &copy);
        }
        const bool accepted = edit(bytes_);
        leave();
        if (accepted && announced) {
            edit(copy);
            announce(protocol().afterChange, &copy);
        }
    }

    void clear() {
        if (!enter()) {
            return;
        }
        ByteVector old;
        old.swap(bytes_);
        announce(protocol().beforeClear, &old);
        old.clear();
        bytes_.swap(old);
        leave();
        announce(protocol().afterClear, nullptr);
    }

    const char* name_;
    PlainObject object_;
    TypedAtoms atoms_{0};
    ByteVector bytes_;
    std::atomic<int> gate_{0};  // -1 while a writer is inside
    std::atomic<bool> notifyOnChange_{false};
};

// ------------------------------------------------------------ receiving
// The network baselines receive as the objects must, in the fewest steps:
// bytes read on a worker thread, handed to the main thread in batches with
// one wake-up, converted there into atoms and sent out of host outlets, with
// the same taps on them as on our objects' outlets. The bare floor under them
// is a plain recv loop on the main thread.

// A worker that reads a socket in blocks of blockSize (a datagram each from a
// datagram socket), as many as are ready per wake-up, and hands them to the
// main thread in batches with one wake-up; the main thread gives each block
// and its sender to `deliver` and returns the buffers.
class WorkerReceiver {
public:
    using Deliver =
        std::function<void(const unsigned char* data, std::size_t size, const sockaddr_storage& from)>;

    // `onWorker`, when given, also gets every block on the worker thread as
    // soon as it is read, before the main thread does.
    WorkerReceiver(int fd, std::size_t blockSize, Deliver deliver, Deliver onWorker = {})
        : fd_(fd), blockSize_(blockSize), deliver_(std::move(deliver)), onWorker_(std::move(onWorker)) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        int type = 0;
        socklen_t length = sizeof type;
        datagrams_ = ::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~WorkerReceiver() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
        thread_.join();
        ::close(stopFd_);
    }

    // Main thread: delivers what arrives until the condition holds.
    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<Block> batch;
        while (!condition()) {
            {
                std::unique_lock lock(mutex_);
                if (!arrived_.wait_until(lock, deadline, [this] { return !pending_.empty(); })) {
                    return condition();
                }
                for (Block& b : batch) {
                    free_.push_back(std::move(b));
                }
                batch.clear();
                batch.swap(pending_);
            }
            for (const Block& b : batch) {
                deliver_(b.data.get(), b.size, b.from);
            }
        }
        std::lock_guard lock(mutex_);
        for (Block& b : batch) {
            free_.push_back(std::move(b));
        }
        return true;
    }

private:
    struct Block {
        std::unique_ptr<unsigned char[]> data;
        std::size_t size = 0;
        sockaddr_storage from{};
    };

    void run() {
        constexpr int mostPerWake = 16;
        std::vector<Block> ready;
        for (;;) {
            pollfd entries[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0 || entries[1].revents) {
                return;
            }
            for (int i = 0; i < mostPerWake; ++i) {
                Block block = take();
                socklen_t length = sizeof block.from;
                const ssize_t n = ::recvfrom(fd_, block.data.get(), blockSize_, 0,
                                             reinterpret_cast<sockaddr*>(&block.from), &length);
                if (n <= 0) {
                    giveBack(std::move(block));
                    if (n == 0 && !datagrams_) {
                        return;  // the peer closed the connection
                    }
                    break;
                }
                block.size = static_cast<std::size_t>(n);
                if (onWorker_) {
                    onWorker_(block.data.get(), block.size, block.from);
                }
                ready.push_back(std::move(block));
                if (static_cast<std::size_t>(n) < blockSize_) {
                    break;
                }
            }
            if (!ready.empty()) {
                std::lock_guard lock(mutex_);
                const bool wasEmpty = pending_.empty();
                for (Block& b : ready) {
                    pending_.push_back(std::move(b));
                }
                if (wasEmpty) {
                    arrived_.notify_one();
                }
            }
            ready.clear();
        }
    }

    Block take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                Block b = std::move(free_.back());
                free_.pop_back();
                return b;
            }
        }
        return Block{std::make_unique<unsigned char[]>(blockSize_), 0, {}};
    }
    void giveBack(Block block) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(block));
    }

    int fd_;
    std::size_t blockSize_;
    Deliver deliver_;
    Deliver onWorker_;
    bool datagrams_ = false;
    int stopFd_ = -1;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Block> pending_;
    std::vector<Block> free_;
    std::thread thread_;
};

// `messages`: what the program's plain objects take besides the usual ones.
// A repetition runs for at least 0.2 s unless the options say otherwise: the
// library's half second shows nothing more when the median of repetitions is
// read, and made a whole run of every program last over a quarter of an hour.
inline int runBenchmarks(int argc, char** argv, std::initializer_list<PlainMessage> messages = {}) {
    kovra::host::initialise();
    kovra::host::addExternalsPath(KOVRA_EXTERNALS_DIR);
    PlainObject::registerClass(messages);
    static char shortestRepetition[] = "--benchmark_min_time=0.2";
    std::vector<char*> args(argv, argv + argc);
    if (std::none_of(args.begin(), args.end(),
                     [](const char* a) { return std::strncmp(a, "--benchmark_min_time", 20) == 0; })) {
        args.insert(args.begin() + std::min(argc, 1), shortestRepetition);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const bool idle = kovra::host::shutdown(std::chrono::seconds(5));
    return idle && !anyFailed() ? 0 : 1;
}

}  // namespace kovra::bench
