/*
 * Posts the credit lines one by one with object_post, tied to no object; the commissioner pointer
 * selects which optional line appears.
 */
#include "credits.h"

#include "host.h"

#include <string>

#ifndef KOVRA_CREDITS_OWNER
// Used only when the build does not define its own owner.
#define KOVRA_CREDITS_OWNER "kovra"
#endif
#ifndef KOVRA_CREDITS_WEB
#define KOVRA_CREDITS_WEB "https://example.org/kovra"
#endif

namespace kovra {

namespace {

constexpr const char* indent = "     ";
constexpr long lastYear = 2020;

// 2015 gives "2015-2020", and 2020 gives just "2020".
std::string years(long firstYear) {
    if (firstYear == lastYear) {
        return std::to_string(lastYear);
    }
    return std::to_string(firstYear) + "-" + std::to_string(lastYear);
}

}  // namespace

void postCredits(const char* className, const char* description, long firstYear,
                 const char* commissioner) {
    object_post(nullptr, "[%s] %s.", className, description);
    if (commissioner) {
        object_post(nullptr, "%sCommissioned by %s.", indent, commissioner);
    }
    // The temporary string from years lives until the call ends, so its c_str stays valid.
    object_post(nullptr, "%s(c) %s %s", indent, years(firstYear).c_str(), KOVRA_CREDITS_OWNER);
    object_post(nullptr, "%s%s", indent, KOVRA_CREDITS_WEB);
    if (!commissioner) {
        object_post(nullptr, "%sDonations => Coffee => Improved Crazy Stuff. Thanks.", indent);
    }
}

}  // namespace kovra
