#pragma once

#include <chrono>

namespace kovra::test {

// How long a test waits for something that should happen at once: generous,
// so a loaded machine or a sanitizer build is never mistaken for a failure.
inline constexpr std::chrono::milliseconds patience{30000};

}  // namespace kovra::test
