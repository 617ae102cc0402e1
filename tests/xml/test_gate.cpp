// The reader/writer gate, staged deterministically: a query held inside one
// of its outlets, a writer held inside the gate by a pipe that nobody reads,
// and every writer entry point sent from inside a query's output. Then a
// bounded stress of all of them on several threads.
#include "xml_patch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

namespace kovra::test {
namespace {

using Lines = std::vector<std::string>;

// A gate that opens once and stays open, so a thread may start waiting before or after the
// opening.
class Latch {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // Notified under the lock, so that a waiter cannot return and let the latch go out of
        // scope while the call is still running.
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The condition covers both a wake-up without a cause and an `open` that came before the
        // wait.
        cv_.wait(lock, [this] { return open_; });
    }
    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Aborts the test program when the scope is not left in time: a hang would
// otherwise stop the whole suite without a word.
class Watchdog {
public:
    explicit Watchdog(const char* what) : thread_([this, what] {
        std::unique_lock lock(mutex_);
        // Gives the value of `done_` even after a timeout, so finishing at the last moment does
        // not abort.
        if (!cv_.wait_for(lock, patience, [this] { return done_; })) {
            std::fprintf(stderr, "hung: %s\n", what);
            std::abort();
        }
    }) {}
    // Wakes the thread and joins it, so a scope left in time is not held for the rest of the
    // patience.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Must stay the last member: the thread starts in the initialiser and uses the three above at
    // once.
    std::thread thread_;
};

// Element 0 is `r` and the `e` elements are 1 to `elements`, so element 1 carries n='0'.
std::string bigDocument(int elements) {
    std::string text = "<r>";
    for (int i = 0; i < elements; ++i) {
        text += "<e n='" + std::to_string(i) + "'>some text of the element</e>";
    }
    return text + "</r>";
}

TEST(XmlGate, AWriterGoesOnWhileAQueryIsHeldInsideItsOutput) {
    Patch patch;
    XmlObject xml(patch);
    xml.load("<r a='1'><c/></r>");
    Latch entered;
    Latch release;
    std::atomic<int> names{0};
    kovra::host::tapOutlet(xml.x, 4, [&](t_symbol*, long, const t_atom*) {
        // Only the first name holds the query. By then the lines for outlets 6, 5 and 4 are in the
        // log, and the thread stays inside the output until `release` opens.
        if (names++ == 0) {
            entered.open();
            release.wait();
        }
    });
    std::thread reader([&] { patch.send(xml.x, "getTree 0"); });
    entered.wait();
    EXPECT_EQ(xml.log.take(), (Lines{"6: int 0", "5: int 0", "4: r"}));
    {
        // Covers just the two edits: a query that kept the gate while sending would block them
        // until the program is aborted.
        Watchdog watchdog("a writer while a query sends");
        EXPECT_EQ(xml.send("setAttribute 0 a \"2\""), (Lines{"0: int 0"}));
        EXPECT_EQ(xml.send("appendChild 0 d"), (Lines{"0: int 0"}));
    }
    release.open();
    reader.join();
    // The held query sends what it read before the edits.
    EXPECT_EQ(xml.log.take(), (Lines{"3: a", "2: int 1", "1: \"\"", "6: int 1", "5: int 1", "4: c", "1: \"\"", "0: int 2"}));
    EXPECT_EQ(xml.serialized(), "<r a=\"2\"><c/><d/></r>");
}

TEST(XmlGate, AQueryThatMeetsAWriterAnswersMinusOneAndSendsNothingElse) {
    Patch patch;
    XmlObject xml(patch);
    xml.load(bigDocument(20000));
    const std::string fifo = patch.folder() + "/held.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is opened first and without blocking, because a plain open would wait for a
    // writer and this thread is the one that will write.
    const int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0);
    std::atomic<bool> written{false};
    Lines answers;
    std::size_t drained = 0;
    std::thread other([&] {
        pollfd p{in, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(patience.count())), 1);
        // Bytes in the pipe: the writer is inside the gate, blocked on the
        // full pipe until this thread reads.
        answers = xml.send("getElement 0");
        // A second, longer query is refused just the same: one -1 and no part of the tree.
        Lines more = xml.send("getTree 0");
        answers.insert(answers.end(), more.begin(), more.end());
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n > 0) {
                drained += static_cast<std::size_t>(n);
            } else if (written.load()) {
                // An empty read alone does not mean the end, since the writer may only be slow.
                // The loop stops once `write` has also returned.
                break;
            } else {
                ::poll(&p, 1, 10);
            }
        }
    });
    // Blocks here until the other thread, done with its two queries, starts to empty the pipe.
    patch.send(xml.x, "write held.xml");
    written = true;
    other.join();
    ::close(in);
    EXPECT_EQ(answers, (Lines{"0: int -1", "0: int -1"}));
    // Each element takes 37 bytes or more, so the whole text is over 600,000, far beyond what a
    // pipe holds by default on Linux. That is what keeps the writer inside the gate.
    EXPECT_GT(drained, 20000u * 30);
    // Once the write is over, the same object answers in full again.
    EXPECT_EQ(xml.send("getElement 1"), (Lines{"6: int 1", "5: int 1", "4: e", "3: n", "2: int 0",
                                               "1: some text of the element", "0: int 0"}));
}

TEST(XmlGate, EveryWriterSentFromInsideAQuerysOutputFinishes) {
    const char* writers[] = {
        "<x>",          "bang",          "load <n/>",           "clear",
        "createDocument n", "setAttribute 0 k v", "appendChild 0 z", "removeElement 0",
        "read in.xml",  "write out.xml", "readagain",           "writeagain",
    };
    for (const char* writer : writers) {
        SCOPED_TRACE(writer);
        Patch patch;
        {
            std::ofstream(patch.folder() + "/in.xml") << "<from><file/></from>";
        }
        XmlObject xml(patch);
        xml.load("<r><a/><b/></r>");
        std::atomic<int> names{0};
        kovra::host::tapOutlet(xml.x, 4, [&](t_symbol*, long, const t_atom*) {
            // Sends the writer only at the first of the three names, while two elements are still
            // to be sent.
            if (names++ == 0) {
                patch.send(xml.x, writer);
            }
        });
        Lines lines;
        {
            Watchdog watchdog(writer);
            lines = xml.send("getTree 0");
        }
        ASSERT_FALSE(lines.empty());
        // The query finishes with the three elements it began with, even when the writer has
        // emptied or replaced the document meanwhile.
        EXPECT_EQ(lines.back(), "0: int 3");
        EXPECT_EQ(names.load(), 3);
        // Carries out what was put off to the main thread while the patch and the object still
        // exist.
        patch.pumpUntilIdle();
    }
}

TEST(XmlGate, AQuerySentFromInsideAQuerysOutputSendsItsOwnOutputThere) {
    Patch patch;
    XmlObject xml(patch);
    xml.load("<r><a/></r>");
    std::atomic<int> names{0};
    kovra::host::tapOutlet(xml.x, 4, [&](t_symbol*, long, const t_atom*) {
        if (names++ == 0) {
            patch.send(xml.x, "getElement 1");
        }
    });
    // The inner answer is sent whole, up to its "0: int 0", between the outer query's name `r` and
    // its text line. Then the outer one goes on where it stopped, so neither overwrites the
    // other's lines.
    EXPECT_EQ(xml.send("getTree 0"),
              (Lines{"6: int 0", "5: int 0", "4: r", "6: int 1", "5: int 1", "4: a", "1: \"\"",
                     "0: int 0", "1: \"\"", "6: int 1", "5: int 1", "4: a", "1: \"\"", "0: int 2"}));
    EXPECT_EQ(xml.send("getTree 0").back(), "0: int 2");
}

TEST(XmlGate, AReceiverThatFreesTheObjectStopsItsOutput) {
    Patch patch;
    // Created by hand with its own log, since the object is freed in the middle of the test.
    t_object* x = patch.create("kovra.rapidXML");
    OutputLog log;
    log.tap(x);
    patch.send(x, gensym("load"), {symAtom("<r><a/><b/></r>")});
    log.take();
    kovra::host::tapOutlet(x, 4, [&](t_symbol*, long, const t_atom*) { patch.free(x); });
    patch.send(x, "getTree 0");
    // The name `r` is the last line: the rest of the tree and the closing count are not sent from
    // the freed object.
    EXPECT_EQ(log.take(), (Lines{"6: int 0", "5: int 0", "4: r"}));
    EXPECT_TRUE(patch.pumpUntilIdle());
}

// A load leaves the element index to be built by the first query that needs
// it; queries that start together right after the load all find it whole.
TEST(XmlGate, QueriesStartedTogetherAfterALoadAllFindTheWholeIndex) {
    Patch patch;
    XmlObject xml(patch);
    constexpr int elements = 500;
    std::atomic<int> all{0};
    std::atomic<int> found{0};
    std::atomic<int> wrong{0};
    kovra::host::tapOutlet(xml.x, 0, [&](t_symbol*, long argc, const t_atom* argv) {
        // An answer that is not a single number becomes -2 and so counts as wrong.
        const t_atom_long result = argc == 1 ? atom_getlong(argv) : -2;
        ++(result == elements ? all : result == 0 ? found : wrong);
    });
    Watchdog watchdog("queries after a load");
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        // Loads anew in each round, since only the first queries after a load find the index not
        // yet built.
        xml.load(bigDocument(elements));
        // Holds the four threads until all are created, so that they reach the unbuilt index close
        // together.
        Latch start;
        std::vector<std::thread> threads;
        for (const char* query : {"getElementsByTagName 0 e", "getNextSibling 1", "getElementsByTagName 0 e",
                                  "getParentNode 7"}) {
            // `query` is captured by value, because the loop variable has moved on by the time the
            // thread runs.
            threads.emplace_back([&, query] {
                start.wait();
                patch.send(xml.x, query);
            });
        }
        start.open();
        for (auto& t : threads) {
            t.join();
        }
    }
    // In each round two queries count 500 elements and two find one, so both sums are 40 after 20
    // rounds. A partly built index would give a smaller count or -1.
    EXPECT_EQ(all.load(), 2 * rounds);
    EXPECT_EQ(found.load(), 2 * rounds);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(XmlGate, MessagesOnManyThreadsAtOnceNeitherRaceNorHang) {
    Patch patch;
    XmlObject xml(patch);
    xml.load("<r><a/><b/></r>");
    constexpr int rounds = 200;
    std::atomic<int> answered{0};
    kovra::host::tapOutlet(xml.x, 0, [&](t_symbol*, long, const t_atom*) { ++answered; });
    Watchdog watchdog("threads at once");
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            patch.send(xml.x, "<r>");
            patch.send(xml.x, "<a/>");
            patch.send(xml.x, "</r>");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            // Alternates the two messages, so that the pieces sent by the first thread meet both.
            patch.send(xml.x, i % 2 ? "bang" : "load <r><a/><b/></r>");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            patch.send(xml.x, "getTree 0");
            patch.send(xml.x, "serialize");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            patch.send(xml.x, "appendChild 0 c");
            patch.send(xml.x, "setAttribute 0 k v");
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    // Four messages in the loops answer on outlet 0: `getTree`, `serialize`, `appendChild` and
    // `setAttribute`. That makes 800 for 200 rounds; a refusal counts too, so the sum does not
    // depend on how the threads interleave.
    EXPECT_EQ(answered.load(), 4 * rounds);
    // What the threads leave behind depends on their timing, so a known document is loaded to show
    // that the object still works.
    xml.load("<r/>");
    EXPECT_EQ(xml.serialized(), "<r/>");
}

}  // namespace
}  // namespace kovra::test
