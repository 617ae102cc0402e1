// How the `group` text of the UDP receivers splits into group names.
#include "multicast.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(GroupNames, SplitAtEachBlankThatEndsAName) {
    using Names = std::vector<std::string>;
    const struct {
        const char* text;
        Names names;
    } cases[] = {
        {"", {}},
        {"239.0.0.1", {"239.0.0.1"}},
        {"239.0.0.1 239.0.0.2", {"239.0.0.1", "239.0.0.2"}},
        {"239.0.0.1  239.0.0.2", {"239.0.0.1", " 239.0.0.2"}},  // the second name starts with a blank
        {" 239.0.0.1", {" 239.0.0.1"}},
        {"239.0.0.1 ", {"239.0.0.1"}},
        {"a  ", {"a", " "}},
        {"a b c", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(splitGroupNames(c.text), c.names);
    }
    EXPECT_TRUE(splitGroupNames(nullptr).empty());
}

}  // namespace
}  // namespace kovra
