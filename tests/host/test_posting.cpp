// The Max window: tagged lines from any thread, with or without an object.
#include "kovra/host_control.h"
#include "kovra/max.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace kovra::host;

// Checks the host's log from both ends: the lines it stores and the calls a listener gets. Each
// test starts from an empty log, posts through the Max calls or writes a line directly, and then
// compares the formatted window with an exact expected list, so an extra or misplaced line fails
// as surely as a wrong one. The listener is host state that outlasts a test, so TearDown removes
// it before pumping the host until idle.
class Posting : public ::testing::Test {
protected:
    void SetUp() override {
        initialise();
        clearLog();
    }
    void TearDown() override {
        setLogListener({});
        EXPECT_TRUE(pumpUntilIdle(5s));
    }

    static std::vector<std::string> window() {
        std::vector<std::string> lines;
        for (const auto& line : logLines()) {
            lines.push_back(formatLogLine(line));
        }
        return lines;
    }
};

// The static local registers the class on the first call and hands back the same pointer
// afterwards. Its name is the tag expected before the object's lines.
t_class* posterClass() {
    static t_class* c = [] {
        t_class* k = class_new("test.poster", nullptr, nullptr, static_cast<long>(sizeof(t_object)),
                               nullptr, A_NOTHING);
        class_register(CLASS_NOBOX, k);
        return k;
    }();
    return c;
}

TEST_F(Posting, LinesAreTaggedWithTheClassOrMax) {
    auto* x = static_cast<t_object*>(object_alloc(posterClass()));
    ASSERT_NE(x, nullptr);
    object_post(nullptr, "n=%d", 5);
    object_warn(nullptr, "careful %s", "now");
    object_error(nullptr, "failed: %.1f", 2.5);
    post("plain");
    error("plain error");
    object_post(x, "from %s", "object");
    object_warn(x, "warned");
    object_error(x, "Error writing file '%s'!", "a.txt");
    object_free(x);
    EXPECT_EQ(window(), (std::vector<std::string>{
                            "max: n=5",
                            "max: warning: careful now",
                            "max: error: failed: 2.5",
                            "max: plain",
                            "max: error: plain error",
                            "test.poster: from object",
                            "test.poster: warning: warned",
                            "test.poster: error: Error writing file 'a.txt'!",
                        }));
    for (const auto& line : logLines()) {
        EXPECT_FALSE(line.credit);
    }
}

TEST_F(Posting, LongTextsStayWhole) {
    // Long enough that formatting into a small fixed buffer would cut it short.
    const std::string text(5000, 'x');
    object_post(nullptr, "%s", text.c_str());
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_EQ(logLines()[0].text, text);
    EXPECT_EQ(logLines()[0].kind, LogKind::Post);
}

TEST_F(Posting, LinesFromManyThreadsArriveWholeAndReachTheListener) {
    std::vector<std::string> heard;
    // heard has no lock of its own, so the test relies on the listener being called by one thread
    // at a time.
    setLogListener([&heard](const LogLine& line) { heard.push_back(formatLogLine(line)); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                object_post(nullptr, "thread %d line %d", t, i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const auto lines = window();
    // Compared as vectors: the listener must hear the lines in the order the log stores them.
    EXPECT_EQ(lines, heard);
    // Threads interleave freely, so the expected lines are compared as a set, without order.
    std::set<std::string> expected;
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 100; ++i) {
            expected.insert("max: thread " + std::to_string(t) + " line " + std::to_string(i));
        }
    }
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);

    setLogListener({});
    post("unheard");
    // Still 8 * 100: the line posted after removal was not heard. The count also rules out
    // duplicates, which the set would hide.
    EXPECT_EQ(heard.size(), 800u);
    clearLog();
    EXPECT_TRUE(logLines().empty());
}

TEST_F(Posting, WrittenLinesKeepTheirSource) {
    writeLogLine(LogLine{"label", LogKind::Post, "1 2 3"});
    EXPECT_EQ(window(), (std::vector<std::string>{"label: 1 2 3"}));
}

}  // namespace
