/*
 * Tests how work posted from any thread reaches the main thread, from the liveness token up to the
 * outlets. A queue hands out references to its token, and posting through one after the queue is
 * gone must do nothing. The tests post from worker threads or the test's own, pump the host until
 * the expected number of items has arrived, and then compare order, content and thread. Where too
 * many outputs would be an error, they pump a little longer before they count. The recording
 * callbacks write to globals, so each test clears the ones it reads.
 */
#include "outlet_queue.h"
#include "parent.h"
#include "peer.h"

#include "host.h"
#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra {
namespace {

using namespace std::chrono_literals;

class OutletQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::initialise();
        host::clearLog();
    }
    // Runs after the test's local queues are destroyed and drains what the host still holds, so
    // that no leftover callback writes to the globals during the next test.
    void TearDown() override { EXPECT_TRUE(host::pumpUntilIdle(test::patience)); }
};

// ------------------------------------------------------------ liveness token

TEST_F(OutletQueueTest, ReleasingTheOwnerWaitsForAHolder) {
    ParentRef owner = ParentRef::makeOwner();
    // A copy shares the token but does not own it: the reset of the original below ends its life
    // for every copy.
    ParentRef weak = owner;
    ASSERT_TRUE(weak.lockIfAlive());
    std::atomic<bool> released{false};
    std::thread freer([&] {
        owner.reset();
        released = true;
    });
    // Time for the other thread to reach the reset. If it starts late, the flag is still false, so
    // a slow machine cannot make the check fail.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(released.load());
    weak.unlockParent();
    freer.join();
    EXPECT_TRUE(released.load());
    // The token was released before the reset could finish, and from then on locking reports
    // failure and does not wait.
    EXPECT_FALSE(weak.lockIfAlive());
    EXPECT_FALSE(weak.alive());
}

TEST_F(OutletQueueTest, WithoutParentReleasesTheTokenAndReportsADeath) {
    ParentRef owner = ParentRef::makeOwner();
    ParentRef weak = owner;
    // withoutParent is not passed this lock; it finds the one that the calling thread holds.
    ParentLock lock(weak);
    ASSERT_TRUE(lock);
    bool ranFree = false;
    EXPECT_TRUE(withoutParent([&] {
        // The token is free here: the owner can take it.
        ASSERT_TRUE(owner.lockIfAlive());
        owner.unlockParent();
        ranFree = true;
    }));
    EXPECT_TRUE(ranFree);
    // The lock holds the token again after the call, because the owner was still alive.
    EXPECT_TRUE(lock);
    // The reset waits for holders, so it would hang on this very thread if the token were not
    // released first. The owner's death then comes back as false, and the lock turns false with
    // it.
    EXPECT_FALSE(withoutParent([&] { owner.reset(); }));
    EXPECT_FALSE(lock);
}

// ------------------------------------------------------------ main-thread queue

struct Tagged {
    // The number of the posting thread.
    int poster;
    // Counts up from 0 for each poster, which makes a lost, doubled or swapped item visible.
    int sequence;
};

// Guards the two vectors below, which grow together: entry i of one belongs to entry i of the
// other. A test that compares them by index has to clear both.
std::mutex deliveredMutex;
std::vector<Tagged> delivered;
std::vector<bool> onMainThread;

void record(Tagged& item, const ParentRef&) {
    std::lock_guard lock(deliveredMutex);
    // Copies the item, since the queue may keep the delivered one for reuse.
    delivered.push_back(item);
    onMainThread.push_back(systhread_ismainthread() != 0);
}

TEST_F(OutletQueueTest, PostsFromManyThreadsArriveInOrderOnTheMainThread) {
    delivered.clear();
    onMainThread.clear();
    MainThreadQueue<Tagged> queue(&record);
    constexpr int posters = 4;
    constexpr int perPoster = 500;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        // The poster's number is captured by value, because the loop changes it while the threads
        // run.
        threads.emplace_back([&, p] {
            const ParentRef ref = queue.ref();
            for (int i = 0; i < perPoster; ++i) {
                queue.post(ref, std::make_unique<Tagged>(Tagged{p, i}));
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(host::pumpUntil(
        [] {
            std::lock_guard lock(deliveredMutex);
            return delivered.size() == posters * perPoster;
        },
        test::patience));
    // Holds the next number due from each poster, starting at 0. Posters may interleave freely:
    // (0,0), (1,0), (0,1) passes, while (0,1) before (0,0) fails.
    std::map<int, int> next;
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_TRUE(onMainThread[i]);
        EXPECT_EQ(delivered[i].sequence, next[delivered[i].poster]++);
    }
}

TEST_F(OutletQueueTest, BatchesFromManyThreadsArriveWholeAndInOrder) {
    delivered.clear();
    onMainThread.clear();
    MainThreadQueue<Tagged> queue(&record);
    constexpr int posters = 4;
    constexpr int batches = 100;
    constexpr int perBatch = 7;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            const ParentRef ref = queue.ref();
            MainThreadQueue<Tagged>::Items items;
            MainThreadQueue<Tagged>::Items spares;
            for (int b = 0; b < batches; ++b) {
                for (int i = 0; i < perBatch; ++i) {
                    // Numbers run on across batches: item 3 of batch 2 is 2 * 7 + 3 = 17.
                    items.push_back(std::make_unique<Tagged>(Tagged{p, b * perBatch + i}));
                }
                // Takes all the items and leaves the vector empty for the next batch; the 0 asks
                // for no spares back.
                queue.postAll(ref, items, spares, 0);
                EXPECT_TRUE(items.empty());
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(host::pumpUntil(
        [] {
            std::lock_guard lock(deliveredMutex);
            return delivered.size() == posters * batches * perBatch;
        },
        test::patience));
    std::map<int, int> next;
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_TRUE(onMainThread[i]);
        const Tagged& item = delivered[i];
        EXPECT_EQ(item.sequence, next[item.poster]++);
        // A remainder of 0 marks the start of a batch, where the poster may change. Number 17
        // leaves 3, so the item before it must come from the same poster.
        if (item.sequence % perBatch != 0) {
            EXPECT_EQ(delivered[i - 1].poster, item.poster) << "a batch is never split";
        }
    }
}

TEST_F(OutletQueueTest, DeliveredItemsComeBackAsSparesUpToTheBound) {
    delivered.clear();
    MainThreadQueue<Tagged> queue(&record);
    const ParentRef ref = queue.ref();
    // Five more than the queue may keep, so that the bound takes effect.
    const std::size_t posted = MainThreadQueue<Tagged>::maxSpares + 5;
    MainThreadQueue<Tagged>::Items items;
    std::vector<const Tagged*> addresses;
    for (std::size_t i = 0; i < posted; ++i) {
        items.push_back(std::make_unique<Tagged>(Tagged{0, static_cast<int>(i)}));
        // Noted before the post takes the items away; moving a unique_ptr leaves the object at its
        // address.
        addresses.push_back(items.back().get());
    }
    MainThreadQueue<Tagged>::Items spares;
    queue.postAll(ref, items, spares, posted);
    EXPECT_TRUE(spares.empty()) << "nothing delivered yet";
    ASSERT_TRUE(host::pumpUntil(
        [&] {
            std::lock_guard lock(deliveredMutex);
            return delivered.size() == posted;
        },
        test::patience));
    // The items are empty after the first call, so this posts nothing and only collects spares.
    queue.postAll(ref, items, spares, 3);
    EXPECT_EQ(spares.size(), 3u) << "no more than asked for";
    queue.postAll(ref, items, spares, posted);
    // The three spares from the call before are still in the vector, so this is the total handed
    // out: the bound, with the five items beyond it not kept.
    ASSERT_EQ(spares.size(), MainThreadQueue<Tagged>::maxSpares) << "no more than the bound were kept";
    for (const auto& spare : spares) {
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), spare.get()), addresses.end())
            << "a spare is a delivered item";
    }
}

MainThreadQueue<Tagged>* reentrantQueue = nullptr;
std::vector<int> reentrantOrder;
// Counts the callbacks now running. A post that delivered at once would enter the callback again
// and raise it to 2.
int reentrantDrainDepth = 0;

void postAgain(Tagged& item, const ParentRef&) {
    ++reentrantDrainDepth;
    EXPECT_EQ(reentrantDrainDepth, 1) << "never delivered inside another delivery";
    reentrantOrder.push_back(item.sequence);
    // Only item 0 posts again, so the chain ends after three deliveries.
    if (item.sequence == 0) {
        reentrantQueue->post(reentrantQueue->ref(), std::make_unique<Tagged>(Tagged{0, 2}));
    }
    --reentrantDrainDepth;
}

TEST_F(OutletQueueTest, APostFromACallbackIsDeliveredByALaterDrain) {
    reentrantOrder.clear();
    MainThreadQueue<Tagged> queue(&postAgain);
    // Set before the first post, because the callback uses the pointer.
    reentrantQueue = &queue;
    queue.post(queue.ref(), std::make_unique<Tagged>(Tagged{0, 0}));
    queue.post(queue.ref(), std::make_unique<Tagged>(Tagged{0, 1}));
    ASSERT_TRUE(host::pumpUntil([] { return reentrantOrder.size() == 3; }, test::patience));
    // Item 2 is posted while 0 is being delivered, yet follows 1, which was already waiting.
    EXPECT_EQ(reentrantOrder, (std::vector<int>{0, 1, 2}));
}

TEST_F(OutletQueueTest, PostsToADestroyedQueueAreDiscarded) {
    delivered.clear();
    auto queue = std::make_unique<MainThreadQueue<Tagged>>(&record);
    const ParentRef ref = queue->ref();
    queue->post(ref, std::make_unique<Tagged>(Tagged{0, 0}));
    queue.reset();  // drops what is pending
    // Gives a drain that was scheduled before the destruction the chance to run, so the test would
    // notice if it still delivered.
    host::runPending();
    host::pumpFor(20ms);
    // The handle outlives the queue; posting through it does nothing.
    EXPECT_FALSE(ref.alive());
    std::lock_guard lock(deliveredMutex);
    EXPECT_TRUE(delivered.empty());
}

// ------------------------------------------------------------ outlet queue

struct OutletObject {
    t_object ob;
};

t_class* outletClass() {
    // A static local, so the class is created at the first call and shared by every test object.
    static t_class* c =
        class_new("kovra.testOutlets", nullptr, nullptr, sizeof(OutletObject), nullptr, 0);
    return c;
}

struct Seen {
    std::string selector;
    // The atoms as integers, for comparing bytes; the text below suits messages that mix in
    // symbols.
    std::vector<t_atom_long> longs;
    std::string text;
    bool mainThread;
    // Place among the outputs of every Sink.
    int order = 0;
};

// Runs on across tests without a reset, so only differences between two places mean anything.
int outputsSeen = 0;

// An object with one outlet, and what leaves it.
struct Sink {
    t_object* object = static_cast<t_object*>(object_alloc(outletClass()));
    void* outlet = outlet_new(object, nullptr);
    // Shared with the tap on the outlet, so the log stays valid for as long as either side holds
    // it.
    std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();

    Sink() {
        auto log = seen;
        host::tapOutlet(object, 0, [log](t_symbol* s, long argc, const t_atom* argv) {
            Seen m{s->s_name, {}, host::atomsText(argc, argv), systhread_ismainthread() != 0,
                   outputsSeen++};
            for (long i = 0; i < argc; ++i) m.longs.push_back(atom_getlong(&argv[i]));
            log->push_back(m);
        });
    }
    ~Sink() {
        // Null when a test has freed the object itself.
        if (object) object_free(object);
    }
};

TEST_F(OutletQueueTest, MessagesLeaveTheOutletOnTheMainThreadInOrder) {
    // Declared before the queue and so destroyed after it, which keeps pending messages from
    // meeting a freed outlet.
    Sink sink;
    OutletQueue queue;
    OutletSender sender(queue);
    std::thread worker([&] {
        postInt(sender, sink.outlet, 7);
        // This array is gone when the worker ends, and the pump starts only after that, so the
        // queue has to hold copies of the atoms.
        t_atom atoms[2];
        atom_setlong(&atoms[0], 1);
        atom_setsym(&atoms[1], gensym("x"));
        postList(sender, sink.outlet, 2, atoms);
        postAnything(sender, sink.outlet, gensym("connected"), 2, atoms);
        // An empty list is still a message: it must leave as "list" without atoms and not be
        // dropped.
        postList(sender, sink.outlet, 0, nullptr);
        // 255 shows that bytes are taken as unsigned; as a signed char it would come out as -1.
        postList(sender, sink.outlet, ByteVector{0, 255});
    });
    worker.join();
    ASSERT_TRUE(host::pumpUntil([&] { return sink.seen->size() == 5; }, test::patience));
    const auto& seen = *sink.seen;
    EXPECT_EQ(seen[0].selector, "int");
    EXPECT_EQ(seen[0].text, "7");
    EXPECT_EQ(seen[1].selector, "list");
    EXPECT_EQ(seen[1].text, "1 x");
    EXPECT_EQ(seen[2].selector, "connected");
    EXPECT_EQ(seen[2].text, "1 x");
    EXPECT_EQ(seen[3].selector, "list");
    EXPECT_EQ(seen[3].text, "");
    EXPECT_EQ(seen[4].longs, (std::vector<t_atom_long>{0, 255}));
    for (const Seen& m : seen) EXPECT_TRUE(m.mainThread);
}

TEST_F(OutletQueueTest, LongListsLeaveAsSeveral) {
    Sink sink;
    OutletQueue queue;
    OutletSender sender(queue);
    // With at most 32767 atoms in a list, 70000 bytes need three: 32767 + 32767 + 4466.
    ByteVector bytes(70000);
    // The pattern repeats every 256 bytes, and 32767 is no multiple of that, so a piece dropped or
    // swapped breaks the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    postList(sender, sink.outlet, bytes);
    ASSERT_TRUE(host::pumpUntil([&] { return sink.seen->size() == 3; }, test::patience));
    std::vector<t_atom_long> all;
    for (const Seen& m : *sink.seen) {
        EXPECT_LE(m.longs.size(), 32767u);
        all.insert(all.end(), m.longs.begin(), m.longs.end());
    }
    ASSERT_EQ(all.size(), bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(all[i], bytes[i]);
}

TEST_F(OutletQueueTest, ReceivedBlocksLeaveInOrderWithTheirSenderFirst) {
    Sink data;
    Sink from;
    OutletQueue queue;
    OutletSender sender(queue);
    // Includes an empty block and the extreme byte values. Blocks with an even index go out alone,
    // those with an odd one after a message naming their sender, so the empty block has a sender
    // too.
    const std::vector<ByteVector> blocks = {{1, 2, 3}, {}, {255}, {0, 0, 7, 9}};
    std::thread worker([&] {
        ReceivedBlocks received;
        for (int round = 0; round < 3; ++round) {
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                received.buffer() = blocks[i];
                if (i % 2 == 0) {
                    received.add(data.outlet);
                } else {
                    received.addReceived(from.outlet, data.outlet, gensym("127.0.0.1"),
                                         static_cast<long>(round * 10 + i));
                }
            }
            // Hands over the four blocks of the round together and leaves the collector ready for
            // the next round.
            received.post(sender);
        }
        received.post(sender);  // nothing added: nothing posted
    });
    worker.join();
    const std::size_t expected = 3 * blocks.size();
    ASSERT_TRUE(host::pumpUntil([&] { return data.seen->size() == expected; }, test::patience));
    // The wait above ends as soon as the count is reached; this gives a surplus output time to
    // show up.
    host::pumpFor(20ms);
    ASSERT_EQ(data.seen->size(), expected);
    ASSERT_EQ(from.seen->size(), 3 * 2u);
    std::size_t fromIndex = 0;
    for (std::size_t n = 0; n < expected; ++n) {
        SCOPED_TRACE(n);
        // Recovers round and block from the position. Output 7 gives round 7 / 4 = 1 and block 7 %
        // 4 = 3, whose sender text ends in 1 * 10 + 3 = 13.
        const std::size_t round = n / blocks.size();
        const std::size_t i = n % blocks.size();
        const ByteVector& block = blocks[i];
        EXPECT_EQ((*data.seen)[n].longs, std::vector<t_atom_long>(block.begin(), block.end()));
        EXPECT_TRUE((*data.seen)[n].mainThread);
        if (i % 2 == 1) {
            const Seen& sender = (*from.seen)[fromIndex++];
            EXPECT_EQ(sender.text, "0 127.0.0.1 " + std::to_string(round * 10 + i));
            // The counter is shared by both outlets, so a difference of one means that nothing
            // came in between.
            EXPECT_EQ(sender.order + 1, (*data.seen)[n].order) << "the sender just before its bytes";
        }
    }
}

TEST_F(OutletQueueTest, NothingReachesTheOutletOfADestroyedQueue) {
    Sink sink;
    auto queue = std::make_unique<OutletQueue>();
    OutletSender sender(*queue);
    // This message is pending when the queue dies, and the next is posted after its death through
    // a sender that still exists. Neither may arrive.
    postInt(sender, sink.outlet, 1);
    queue.reset();
    postInt(sender, sink.outlet, 2);
    host::pumpFor(30ms);
    EXPECT_TRUE(sink.seen->empty());
}

struct ReportCase {
    const char* name;
    long code;
    // Governs only the text in the window; the code goes to the outlet either way.
    bool verbose;
    bool outlet;
    // False passes no sender, which sends the code through the default queue.
    bool viaSender;
    std::vector<std::string> window;
    std::vector<std::string> outputs;
};

TEST_F(OutletQueueTest, ReportError) {
    const ReportCase cases[] = {
        {"no error", 0, true, true, true, {}, {}},
        {"verbose", -1, true, true, true, {"kovra.testOutlets: error: broken"}, {"-1"}},
        {"quiet", -1, false, true, true, {}, {"-1"}},
        {"no outlet", 5, true, false, true, {"kovra.testOutlets: error: broken"}, {}},
        {"default queue", 7, false, true, false, {}, {"7"}},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::clearLog();
        Sink sink;
        OutletQueue queue;
        OutletSender sender(queue);
        ErrnoError error;
        // With code 0 the error is left unset, and then nothing may be reported even though
        // everything is switched on.
        if (c.code) error.setMessage("broken", c.code);
        reportError(error, c.verbose, sink.object, c.outlet ? sink.outlet : nullptr,
                    c.viaSender ? &sender : nullptr);
        // True at once for a case without outputs, so there the 20 ms of pumping below are the
        // real test.
        ASSERT_TRUE(host::pumpUntil([&] { return sink.seen->size() >= c.outputs.size(); }, test::patience));
        host::pumpFor(20ms);  // and nothing more
        std::vector<std::string> window;
        for (const auto& line : host::logLines()) window.push_back(host::formatLogLine(line));
        EXPECT_EQ(window, c.window);
        std::vector<std::string> outputs;
        for (const Seen& m : *sink.seen) outputs.push_back(m.text);
        EXPECT_EQ(outputs, c.outputs);
    }
}

TEST_F(OutletQueueTest, DefaultQueueDropsCodesOfAFreedObject) {
    Sink sink;
    Sink other;
    ErrnoError error;
    error.setMessage("gone", -1);
    reportError(error, false, sink.object, sink.outlet, nullptr);
    // Queued after the code of the first object, so its arrival shows that the default queue has
    // got past the place where that code stood.
    reportError(error, false, other.object, other.outlet, nullptr);
    // Has to come before the object is freed, or the queue would still hold a code for an outlet
    // that no longer exists.
    dropPendingReports(sink.object);
    object_free(sink.object);
    // Keeps the destructor from freeing the object a second time.
    sink.object = nullptr;
    ASSERT_TRUE(host::pumpUntil([&] { return other.seen->size() == 1; }, test::patience));
    host::pumpFor(20ms);
    EXPECT_TRUE(sink.seen->empty());
}

}  // namespace
}  // namespace kovra
