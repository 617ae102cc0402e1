// Outputs longer than the host's lists: they leave as consecutive lists of at
// most maxListAtoms atoms from the same outlet, in order. A receiver of one
// piece may free the sending object, so the sender asks before each further
// piece whether to go on, and stops once the object's free has begun.
#pragma once

#include "byte_vector.h"
#include "host.h"
#include "liveness.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace kovra {

// The host's outlets take at most this many atoms (a signed 16-bit count).
constexpr long maxListAtoms = 32767;

// Sends count atoms from the outlet as lists of at most maxListAtoms, asking
// goOn() before every piece after the first. Nothing leaves for a count of 0.
template <typename GoOn>
void outletLongList(void* outlet, std::size_t count, t_atom* atoms, GoOn&& goOn) {
    const auto most = static_cast<std::size_t>(maxListAtoms);
    for (std::size_t done = 0; done < count; done += most) {
        if (done > 0 && !goOn()) {
            return;
        }
        const std::size_t n = std::min(most, count - done);
        outlet_list(outlet, nullptr, static_cast<short>(n), atoms + done);
    }
}

// The values of count atoms typed A_LONG; the bytes are never the atoms.
inline void writeLongs(t_atom* __restrict out, const unsigned char* __restrict in,
                       std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i].a_w.w_long = in[i];
    }
}

// Atoms kept from one output to the next, so an output of bytes allocates
// nothing; each is typed A_LONG once, when the atoms grow, and an output only
// writes values (receivers never change the atoms they are given). The first
// taker uses them; an output that starts while they are in use (on another
// thread, or from a receiver of this one) gets atoms of its own. Outlive every
// object that outputs through them.
class ScratchAtoms {
public:
    template <typename F>
    void use(F&& f) {
        if (busy_.exchange(true, std::memory_order_acquire)) {
            std::vector<t_atom> own;
            f(own);
            return;
        }
        struct Release {
            std::atomic<bool>& busy;
            ~Release() { busy.store(false, std::memory_order_release); }
        } release{busy_};
        f(atoms_);
    }

private:
    std::atomic<bool> busy_{false};
    std::vector<t_atom> atoms_;
};

// The bytes as lists of ints 0..255, as outletLongList sends them; converts
// one piece at a time into `longAtoms`, whose atoms are all typed A_LONG and
// which grows as needed.
template <typename GoOn>
void outletBytes(void* outlet, const unsigned char* data, std::size_t size,
                 std::vector<t_atom>& longAtoms, GoOn&& goOn) {
    const auto most = static_cast<std::size_t>(maxListAtoms);
    const std::size_t needed = std::min(size, most);
    if (longAtoms.size() < needed) {
        std::size_t typed = longAtoms.size();
        longAtoms.resize(needed);
        for (; typed < needed; ++typed) {
            longAtoms[typed].a_type = A_LONG;
        }
    }
    t_atom* const out = longAtoms.data();
    for (std::size_t offset = 0; offset < size; offset += most) {
        if (offset > 0 && !goOn()) {
            return;
        }
        const std::size_t count = std::min(most, size - offset);
        writeLongs(out, data + offset, count);
        outlet_list(outlet, nullptr, static_cast<short>(count), out);
    }
}

template <typename GoOn>
void outletBytes(void* outlet, const ByteVector& bytes, ScratchAtoms& scratch, GoOn&& goOn) {
    if (bytes.empty()) {
        return;
    }
    scratch.use([&](std::vector<t_atom>& atoms) {
        outletBytes(outlet, bytes.data(), bytes.size(), atoms, goOn);
    });
}

template <typename GoOn>
void outletBytes(void* outlet, const ByteVector& bytes, GoOn&& goOn) {
    std::vector<t_atom> atoms;
    outletBytes(outlet, bytes.data(), bytes.size(), atoms, goOn);
}

}  // namespace kovra
