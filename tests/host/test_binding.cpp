// Named binding and calls in flight, with a class built into the test program.
#include "patch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

using namespace kovra::test;

namespace {

// Checks the table that binds names to objects and delivers notifications, including what happens
// when objects are freed while calls are running. A globalsymbol_notify call reaches
// bindtest_notify, which writes an entry to the shared journal and then runs the hook a test has
// set for that object's id. Hooks let a test act from inside a handler: change the table, block,
// or free the object. The tests then compare the journal with the expected order of calls. The
// class must be registered before a test creates objects, and the journal is reset before each
// test.
struct BindObject {
    t_object ob;
    t_atom_long id;
};

using Hook = std::function<void(BindObject*, t_symbol* msg)>;

// What the bindtest objects saw, in order, with the thread that called them.
struct Journal {
    // Guards the fields below. Tests also reach threads and hooks directly, without the lock, but
    // just at points where no other thread is using the journal.
    std::mutex mutex;
    std::vector<std::string> entries;
    // Grows together with entries, so the same index gives the thread that made an entry.
    std::vector<std::thread::id> threads;
    std::map<t_atom_long, Hook> hooks;

    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> read() {
        std::lock_guard lock(mutex);
        return entries;
    }
    // Returns a copy so that the caller runs the hook with the mutex released. Hooks call add and
    // can trigger further notifications, and std::mutex cannot be locked twice by one thread. An
    // id without a hook gives an empty function, which tests as false.
    Hook hook(t_atom_long id) {
        std::lock_guard lock(mutex);
        auto found = hooks.find(id);
        return found == hooks.end() ? Hook() : found->second;
    }
    void reset() {
        std::lock_guard lock(mutex);
        entries.clear();
        threads.clear();
        hooks.clear();
    }
};

// Global because the host calls the class's routines with the object and message alone, leaving no
// way to pass a journal in.
Journal journal;
t_class* bindClass;

// The cast discards the signature, so the compiler cannot check a routine against the argument
// types it is registered with.
template <typename Result, typename... Args>
method asMethod(Result (*routine)(Args...)) {
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(routine));
}

void* bindtest_new(t_symbol*, long argc, t_atom* argv) {
    auto* x = static_cast<BindObject*>(object_alloc(bindClass));
    // Without an argument the id is 0.
    x->id = argc > 0 ? atom_getlong(argv) : 0;
    return x;
}

void bindtest_free(BindObject* x) {
    journal.add("free " + std::to_string(x->id));
}

t_max_err bindtest_notify(BindObject* x, t_symbol* name, t_symbol* msg, void*, void*) {
    // The entry is written before the hook runs, so it precedes whatever the hook logs. The hook
    // may free x, which is why x is not used after it.
    journal.add(std::to_string(x->id) + " " + name->s_name + " " + msg->s_name);
    if (Hook hook = journal.hook(x->id)) {
        hook(x, msg);
    }
    return MAX_ERR_NONE;
}

// Returns the object so that a caller can tell a call that got through from one that was refused,
// which gives null.
void* bindtest_probe(BindObject* x) {
    journal.add("probe " + std::to_string(x->id));
    return x;
}

class Binding : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because the class stays registered for all of
    // them.
    static void SetUpTestSuite() {
        bindClass = class_new("bindtest", asMethod(bindtest_new),
                              asMethod(bindtest_free), sizeof(BindObject), nullptr, A_GIMME,
                              0);
        class_addmethod(bindClass, asMethod(bindtest_notify), "notify", A_CANT, 0);
        class_addmethod(bindClass, asMethod(bindtest_probe), "probe", A_CANT, 0);
        kovra::host::registerBuiltinClass(bindClass);
    }
    // Hooks are found by id and tests reuse the same small ids, so a hook left from an earlier
    // test would fire for a new object.
    void SetUp() override { journal.reset(); }

    t_object* make(int id) { return patch.create("bindtest " + std::to_string(id)); }
    void notify(t_object* sender, const char* name, const char* msg) {
        globalsymbol_notify(sender, name, gensym(msg), nullptr);
    }

    Patch patch;
};

// A gate a handler waits at until the test opens it.
class Latch {
public:
    // The gate stays open once opened, so a wait that starts later returns at once.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // Testing open_ covers both wakeups without cause and an open that came before the wait.
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Polls up to 5000 times with a pause of at least 1 ms after each failed try, so it gives up after
// about five seconds or more instead of hanging the test.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

TEST_F(Binding, BindReferenceUnbind) {
    t_object* a = make(1);
    t_object* b = make(2);
    EXPECT_EQ(globalsymbol_bind(a, "n", 0), MAX_ERR_NONE);
    // Binding the same object to the same name again is accepted, while another object of the
    // class gets MAX_ERR_DUPLICATE.
    EXPECT_EQ(globalsymbol_bind(a, "n", 0), MAX_ERR_NONE);
    EXPECT_EQ(globalsymbol_reference(b, "n", "bindtest"), a);
    EXPECT_EQ(globalsymbol_bind(b, "n", 0), MAX_ERR_DUPLICATE);
    // The table is per (name, class).
    EXPECT_EQ(globalsymbol_reference(b, "n", "otherclass"), nullptr);
    // The lookup for the other class found no object but still counts as a reference, so it is
    // given back.
    globalsymbol_dereference(b, "n", "otherclass");

    globalsymbol_unbind(b, "n", 0);  // not b's binding: no change
    // A null first argument looks the name up without subscribing an object.
    EXPECT_EQ(globalsymbol_reference(nullptr, "n", "bindtest"), a);
    globalsymbol_unbind(a, "n", 0);
    EXPECT_EQ(globalsymbol_reference(nullptr, "n", "bindtest"), nullptr);
    EXPECT_EQ(globalsymbol_bind(b, "n", 0), MAX_ERR_NONE);
    EXPECT_EQ(globalsymbol_reference(nullptr, "n", "bindtest"), b);

    // A freed object's binding and references go with it.
    patch.free(b);
    EXPECT_EQ(globalsymbol_reference(nullptr, "n", "bindtest"), nullptr);
    globalsymbol_bind(a, "n", 0);
    // b referenced this name before it was freed. Had that reference survived, the journal would
    // also hold "2 n after".
    notify(a, "n", "after");
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"free 2"}));
    globalsymbol_unbind(a, "n", 0);
}

TEST_F(Binding, NotifyReachesEveryReferenceInOrderInTheCallersThread) {
    t_object* a = make(1);
    t_object* b = make(2);
    t_object* c = make(3);
    t_object* d = make(4);
    globalsymbol_bind(a, "n", 0);
    // Objects are called in the order of their first reference: 3, 2, 4. The second reference from
    // c raises its count but earns it no second call.
    globalsymbol_reference(c, "n", "bindtest");
    globalsymbol_reference(b, "n", "bindtest");
    globalsymbol_reference(d, "n", "bindtest");
    globalsymbol_reference(c, "n", "bindtest");
    std::thread::id caller;
    std::thread t([&] {
        caller = std::this_thread::get_id();
        notify(a, "n", "hello");
    });
    // Joining makes it valid to read caller and the journal's thread list without a lock.
    t.join();
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"3 n hello", "2 n hello", "4 n hello"}));
    for (std::thread::id id : journal.threads) {
        EXPECT_EQ(id, caller);
    }
    // c appears twice to give back both of its references.
    for (t_object* x : {b, c, d, c}) {
        globalsymbol_dereference(x, "n", "bindtest");
    }
    globalsymbol_unbind(a, "n", 0);
}

TEST_F(Binding, ReferencesMadeBeforeABindingOrKeptAcrossAHandOver) {
    t_object* listener = make(1);
    t_object* first = make(2);
    t_object* second = make(3);
    // Nothing is bound yet, so the lookup gives null, but the listener is subscribed from here on.
    // This one reference carries it through both bindings below.
    EXPECT_EQ(globalsymbol_reference(listener, "m", "bindtest"), nullptr);
    globalsymbol_bind(first, "m", 0);
    notify(first, "m", "one");
    globalsymbol_unbind(first, "m", 0);
    globalsymbol_bind(second, "m", 0);
    notify(second, "m", "two");
    // The sender needs no binding of its own: the name and its class decide.
    notify(first, "m", "three");
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"1 m one", "1 m two", "1 m three"}));
    globalsymbol_dereference(listener, "m", "bindtest");
    globalsymbol_unbind(second, "m", 0);
}

TEST_F(Binding, CountsPerReferencingObjectSurviveATransientReference) {
    t_object* a = make(1);
    t_object* b = make(2);
    globalsymbol_reference(b, "n", "bindtest");
    globalsymbol_reference(b, "n", "bindtest");
    // Two references less one leaves a count of 1, so "still" arrives. The next dereference brings
    // it to 0 and "gone" does not.
    globalsymbol_dereference(b, "n", "bindtest");
    notify(a, "n", "still");
    globalsymbol_dereference(b, "n", "bindtest");
    notify(a, "n", "gone");
    // One dereference more than there were references; it must not disturb the table.
    globalsymbol_dereference(b, "n", "bindtest");
    notify(a, "n", "gone");
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"2 n still"}));
}

TEST_F(Binding, HandlersMayUseTheTableWithoutDeadlock) {
    t_object* a = make(1);
    t_object* b = make(2);
    t_object* c = make(3);
    t_object* late = make(4);
    t_object* nested = make(5);
    globalsymbol_reference(b, "n", "bindtest");
    globalsymbol_reference(c, "n", "bindtest");
    globalsymbol_reference(nested, "inner", "bindtest");
    // Runs inside the delivery of "round" to b. The table calls here would deadlock if the host
    // held its table lock while calling handlers.
    journal.hooks[2] = [&](BindObject* x, t_symbol*) {
        EXPECT_EQ(globalsymbol_bind(&x->ob, "own", 0), MAX_ERR_NONE);
        EXPECT_EQ(globalsymbol_reference(&x->ob, "own", "bindtest"), &x->ob);
        globalsymbol_dereference(&x->ob, "own", "bindtest");
        globalsymbol_unbind(&x->ob, "own", 0);
        // c stops listening before its turn; late starts after the round began.
        globalsymbol_dereference(c, "n", "bindtest");
        globalsymbol_reference(late, "n", "bindtest");
        // A nested round is delivered in full before the outer one goes on, so its entry comes
        // directly after b's.
        notify(a, "inner", "nested");
    };
    notify(a, "n", "round");
    // c left before its turn and late joined after the round began, so neither gets "round".
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"2 n round", "5 inner nested"}));
    // Otherwise the next round would run the hook again and repeat its table changes.
    journal.hooks.clear();
    notify(a, "n", "next");
    // b and late are now subscribed, in that order, so the entry for late is the last.
    EXPECT_EQ(journal.read().back(), "4 n next");
    for (t_object* x : {b, late}) {
        globalsymbol_dereference(x, "n", "bindtest");
    }
    globalsymbol_dereference(nested, "inner", "bindtest");
}

TEST_F(Binding, FreeWaitsForACallInFlightOnAnotherThreadAndStopsNewCalls) {
    t_object* a = make(1);
    t_object* b = make(2);
    globalsymbol_bind(a, "n", 0);
    globalsymbol_reference(b, "n", "bindtest");
    // The order of events is forced: the notifier blocks inside b's handler, this thread starts to
    // free b, and the prober waits until b is marked as being freed. It then tries two new calls
    // and opens the gate, which lets the handler finish and the free complete.
    Latch gate;
    std::atomic<bool> entered{false};
    journal.hooks[2] = [&](BindObject*, t_symbol* msg) {
        // Other messages pass without blocking, so if "late" were delivered by mistake it would
        // show up in the journal instead of hanging the test.
        if (msg == gensym("block")) {
            entered = true;
            gate.wait();
            journal.add("leaving");
        }
    };
    std::thread notifier([&] { notify(a, "n", "block"); });
    // Freeing b before the handler has been entered would leave no call in flight to wait for.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));

    // Table calls about an object in flight never wait.
    globalsymbol_reference(b, "other", "bindtest");
    globalsymbol_dereference(b, "other", "bindtest");
    globalsymbol_unbind(a, "n", 0);
    globalsymbol_bind(a, "n", 0);

    // Starts as a non-null marker, so the null found at the end can come just from a refused
    // object_method call.
    void* probe = reinterpret_cast<void*>(1);
    std::thread prober([&] {
        if (eventually([&] { return kovra::host::objectFreeing(b); })) {
            probe = object_method(b, gensym("probe"));
            notify(a, "n", "late");
        }
        // Opened even when the wait above timed out; otherwise the handler and the free that waits
        // for it would never end.
        gate.open();
    });
    // Blocks until the handler has returned, which is why "leaving" stands before "free 2" in the
    // journal.
    patch.free(b);
    // The prober writes probe without a lock, so it has to be joined before the value is read.
    prober.join();
    notifier.join();
    EXPECT_EQ(probe, nullptr);
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"2 n block", "leaving", "free 2"}));
    EXPECT_FALSE(kovra::host::objectFreeing(b));
    globalsymbol_unbind(a, "n", 0);
}

TEST_F(Binding, AnObjectMayBeFreedInsideItsOwnCall) {
    t_object* a = make(1);
    // Not in the patch's list: it frees itself.
    t_object* b = kovra::host::createObject("bindtest 2");
    ASSERT_NE(b, nullptr);
    globalsymbol_reference(b, "n", "bindtest");
    // The free runs on the thread that is inside the object's own call. Waiting for that call to
    // end, as a free from another thread does, would never finish.
    journal.hooks[2] = [](BindObject* x, t_symbol*) { kovra::host::freeObject(&x->ob); };
    notify(a, "n", "bye");
    // The freed object's reference is gone, so this adds no entry.
    notify(a, "n", "again");
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"2 n bye", "free 2"}));
}

TEST_F(Binding, NotifyWhileObjectsComeAndGo) {
    t_object* sender = make(1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> notifiers;
    // The number of ticks delivered depends on timing, so the test checks the frees alone: 50
    // objects must give exactly 50 "free 9" entries while three threads keep notifying.
    for (int t = 0; t < 3; ++t) {
        notifiers.emplace_back([&] {
            while (!stop) {
                notify(sender, "busy", "tick");
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        t_object* x = kovra::host::createObject("bindtest 9");
        globalsymbol_reference(x, "busy", "bindtest");
        // Gives the notifiers a chance to reach the object between its reference and its free.
        std::this_thread::yield();
        kovra::host::freeObject(x);
    }
    // The threads use stop and sender by reference, so they must be told to end and be joined
    // before this function returns.
    stop = true;
    for (auto& t : notifiers) {
        t.join();
    }
    auto entries = journal.read();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "free 9"), 50);
}

namespace {

t_class* silentClass;

void* silent_new(t_symbol*, long, t_atom*) {
    return object_alloc(silentClass);
}

}  // namespace

TEST_F(Binding, NamesArePerClassAndNotifySkipsObjectsWithoutNotify) {
    // The class is registered once per process, so running the test again reuses it.
    if (!silentClass) {
        silentClass = class_new("bindsilent", asMethod(silent_new), nullptr, sizeof(t_object),
                                nullptr, A_GIMME, 0);
        kovra::host::registerBuiltinClass(silentClass);
    }
    t_object* a = make(1);
    t_object* b = make(2);
    t_object* other = patch.create("bindsilent");
    t_object* quiet = patch.create("bindsilent");
    // One name, two classes: two bindings that never meet.
    EXPECT_EQ(globalsymbol_bind(a, "shared", 0), MAX_ERR_NONE);
    EXPECT_EQ(globalsymbol_bind(other, "shared", 0), MAX_ERR_NONE);
    EXPECT_EQ(globalsymbol_reference(nullptr, "shared", "bindtest"), a);
    // The same name gives a different object here because the lookup is made with the other
    // class's name.
    EXPECT_EQ(globalsymbol_reference(nullptr, "shared", "bindsilent"), other);
    // A subscriber without a notify routine is skipped; the others are reached.
    globalsymbol_reference(quiet, "shared", "bindtest");
    // quiet subscribed first and so comes first in the round. b being reached shows that skipping
    // an object does not end the round.
    globalsymbol_reference(b, "shared", "bindtest");
    notify(a, "shared", "hello");
    // A notification from the other class reaches only that class's subscribers.
    globalsymbol_reference(b, "shared", "bindsilent");
    notify(other, "shared", "there");
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"2 shared hello", "2 shared there"}));
    // b holds one reference under each class name. Giving back this one ends "gone" for it but
    // leaves "still".
    globalsymbol_dereference(b, "shared", "bindsilent");
    notify(other, "shared", "gone");
    notify(a, "shared", "still");
    EXPECT_EQ(journal.read().back(), "2 shared still");
    // Three entries in all show that "gone" was not delivered, which the check of the last entry
    // would miss.
    EXPECT_EQ(journal.read().size(), 3u);
    for (t_object* x : {quiet, b}) {
        globalsymbol_dereference(x, "shared", "bindtest");
    }
    globalsymbol_unbind(a, "shared", 0);
    globalsymbol_unbind(other, "shared", 0);
}
