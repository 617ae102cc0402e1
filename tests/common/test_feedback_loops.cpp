// Feedback loops of externals that fan out: each message leads to several at
// the next level (kovra.toBytes sends four bytes for every number), so a chain
// stopped at its overflow would be followed by ever more. The first overflow
// ends the whole event instead: it is posted once and the send returns.
#include "patch.h"

#include <gtest/gtest.h>

#include <string>

using namespace kovra::test;
using kovra::host::connect;

namespace {

size_t overflowPosts(const Patch& patch) {
    return patch.windowCount("error: stack overflow");
}

}  // namespace

TEST(FeedbackLoops, AByteConverterWiredToItselfStopsWithOnePost) {
    Patch patch;
    t_object* bytes = patch.create("kovra.toBytes");
    ASSERT_TRUE(connect(bytes, 0, bytes, 0));
    patch.send(bytes, "1");
    EXPECT_EQ(overflowPosts(patch), 1u);
}

TEST(FeedbackLoops, TwoObjectLoopsWithAByteConverterStopWithOnePost) {
    struct Case {
        const char* bytesBox;
        const char* partner;
        bool partnerFirst;  // the message goes to the partner rather than to kovra.toBytes
    };
    // Lists that grow at every level until they leave in pieces of 32767
    // atoms: two bytes a number keep the levels on the way down cheaper.
    const char* const twoBytes = "kovra.toBytes @format int16";
    const Case cases[] = {
        {twoBytes, "kovra.interpol", false}, {twoBytes, "kovra.interpol", true},
        {twoBytes, "kovra.sortLists 1", false}, {twoBytes, "kovra.sortLists 1", true},
        {"kovra.toBytes", "kovra.stat", false}, {"kovra.toBytes", "kovra.stat", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytesBox) + " with " + c.partner +
                     (c.partnerFirst ? ", partner first" : ""));
        Patch patch;
        t_object* bytes = patch.create(c.bytesBox);
        t_object* partner = patch.create(c.partner);
        ASSERT_TRUE(connect(bytes, 0, partner, 0));
        ASSERT_TRUE(connect(partner, 0, bytes, 0));
        patch.send(c.partnerFirst ? partner : bytes, "1");
        EXPECT_EQ(overflowPosts(patch), 1u) << ::testing::PrintToString(patch.window());
    }
}

TEST(FeedbackLoops, TheEventAfterAnOverflowRunsAsUsual) {
    Patch patch;
    t_object* loop = patch.create("kovra.toBytes");
    t_object* stat = patch.create("kovra.stat");
    ASSERT_TRUE(connect(loop, 0, stat, 0));
    ASSERT_TRUE(connect(stat, 0, loop, 0));
    ASSERT_TRUE(connect(stat, 1, loop, 0));
    t_object* plain = patch.create("kovra.toBytes");
    Recorder& out = patch.record(plain, 0);
    patch.send(loop, "1");
    patch.send(plain, "1");
    EXPECT_EQ(out.texts(), Texts{"0 0 0 1"});
    // The loop runs down to its overflow again, and says so again.
    patch.send(loop, "2");
    EXPECT_EQ(overflowPosts(patch), 2u);
}
