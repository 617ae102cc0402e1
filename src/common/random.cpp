/*
 * Seeds the C library's process-wide random() state as static initialization runs, then scales its
 * draws; the atom checks keep no state.
 */
#include "random.h"

#include <cstdlib>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace kovra {

namespace {

constexpr double inverseRandomMax = 1.0 / 2147483647.0;

// Linked only into the plug-ins that use the helpers, so only they seed.
[[maybe_unused]] const bool seeded = (seedRandom(), true);

}  // namespace

double unitFromDraw(long draw) {
    return static_cast<double>(draw) * inverseRandomMax;
}

double random01() {
    return unitFromDraw(random());
}

void seedRandom() {
    unsigned int seed = 0;
    // GRND_NONBLOCK makes the call fail rather than wait while the system's entropy is not ready;
    // time and process id then form the seed.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        seed = static_cast<unsigned int>(std::time(nullptr)) ^ static_cast<unsigned int>(getpid());
    }
    srandom(seed);
}

bool isNumber(const t_atom* atom) {
    return atom && (atom->a_type == A_LONG || atom->a_type == A_FLOAT);
}

bool allNumbers(long count, const t_atom* atoms) {
    // Tested before the pointer, so null atoms pass with a count of 0.
    if (count <= 0) {
        return true;
    }
    if (!atoms) {
        return false;
    }
    for (long i = 0; i < count; ++i) {
        if (!isNumber(atoms + i)) {
            return false;
        }
    }
    return true;
}

}  // namespace kovra
