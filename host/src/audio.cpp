// The audio chain: the signal objects of the patch, their perform routines in
// the order of the signal cords, and the audio thread that runs them block by
// block (docs/host-audio.md).
#include "audio_internal.h"
#include "core.h"
#include "kovra/host_audio.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <set>
#include <thread>

namespace kovra::host::audio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxBlockSize = 65536;

// One routine registered through dsp_add64. flags and userparam are handed back to it unchanged
// with each block.
struct PerformEntry {
    t_perfroutine64 fn;
    long flags;
    void* userparam;
};

// One signal object in the chain. Its vector pointers lead into Chain::storage, so a Node must not
// outlive its Chain.
struct Node {
    t_object* x = nullptr;
    uint64_t serial = 0;
    long signalInlets = 0;
    // A removed node is skipped but keeps its place and its vectors, because later nodes may still
    // read its outs.
    bool removed = false;
    std::vector<PerformEntry> performs;
    std::vector<std::vector<double*>> sources;  // per signal inlet: the outlet vectors feeding it
    std::vector<double*> own;   // per signal inlet: zeros, or the sum of several sources
    std::vector<double*> outs;  // per signal outlet
    std::vector<double*> ins;   // as the perform routine receives them
    std::vector<double*> performOuts;
};

// build fills a new Chain and swaps it in under blockMutex, so a block runs on the old chain or
// the new one and not on a mixture.
struct Chain {
    long block = 0;
    bool aliased = false;
    std::vector<Node> nodes;  // in the order they run
    std::vector<std::unique_ptr<double[]>> storage;

    // make_unique zeroes the samples, so a vector read before it is written is silence. storage
    // may move its pointers as it grows, but the arrays stay put and earlier results remain valid.
    double* newVector() {
        storage.push_back(std::make_unique<double[]>(static_cast<size_t>(block)));
        return storage.back().get();
    }
};

// The serial tells an object from a later one that was allocated at the same address.
struct Registered {
    uint64_t serial;
    long signalInlets;
};

struct Engine {
    // Held by the audio thread while a block runs, and by the main thread while
    // it changes what a block uses: the registry, the chain, the disabled
    // flags and the sinks. Lock order: blockMutex, then the host lock.
    std::mutex blockMutex;
    std::map<t_object*, Registered> registry;
    std::unique_ptr<Chain> chain;
    std::vector<Sink*> sinks;

    // Between the main thread and the audio thread.
    std::mutex controlMutex;
    // Used in both directions: the main thread announces work or quitting, the audio thread
    // announces that the requested blocks are done or that a play has ended.
    std::condition_variable controlChanged;
    std::thread thread;  // main thread only
    bool quit = false;
    long blocksToRun = 0;
    bool playing = false;
    // Tells the audio thread to work out playUntil afresh when it picks up the play.
    bool playStarting = false;
    Clock::duration playLength{};
    Clock::time_point playUntil;

    std::atomic<double> sampleRate{44100.0};
    std::atomic<long> blockSize{64};
    std::atomic<bool> on{false};
    std::atomic<bool> aliased{false};
    std::atomic<long long> blocksDone{0};
    // Set by patchChanged and cleared at the end of build; while it is true the chain may lag
    // behind the patch.
    std::atomic<bool> dirty{false};
    std::atomic<bool> rebuildQueued{false};
    std::atomic<t_object*> chainObject{nullptr};
    // Set only within build, which is how chain_dsp_add64 finds the chain to add to. At other
    // times a call adds nothing.
    Chain* building = nullptr;  // main thread, while dsp64 routines run
};

// Never destroyed: plug-ins may still reach it from their static destructors.
Engine& engine() {
    static auto* e = new Engine;
    return *e;
}

// Holds no state of its own. It is the object that dsp64 routines send dsp_add64 to, while the
// chain itself lives in Engine.
struct ChainObject {
    t_object header;
};

void* chain_dsp_add64(t_object*, void* x, void* fn, void* flags, void* userparam) {
    if (!internal::isMainThread() || !fn) {
        return nullptr;
    }
    Chain* chain = engine().building;
    if (!chain) {
        return nullptr;
    }
    // An object may add several routines, and runBlock calls them in the order they were added. An
    // x that is not in the chain is ignored.
    for (Node& node : chain->nodes) {
        if (node.x == x) {
            node.performs.push_back(PerformEntry{reinterpret_cast<t_perfroutine64>(fn),
                                                 static_cast<long>(reinterpret_cast<intptr_t>(flags)),
                                                 userparam});
            break;
        }
    }
    return nullptr;
}

void chain_free(ChainObject*) {}

template <typename F>
method asMethod(F fn) {
    // The result must be cast back to the real signature before it is called; calling it as a
    // plain method would be undefined behaviour.
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(fn));
}

t_object* chainObject() {
    Engine& e = engine();
    // Created once and kept across stop and start, so the pointer stays usable for deferred tasks
    // and for a new audio thread.
    if (t_object* x = e.chainObject.load()) {
        return x;
    }
    static t_class* c = [] {
        t_class* k = class_new("dspchain", nullptr, asMethod(chain_free),
                               static_cast<long>(sizeof(ChainObject)), nullptr, 0);
        // A_CANT marks arguments that are not atoms, so the method cannot be triggered by an
        // ordinary message.
        class_addmethod(k, asMethod(chain_dsp_add64), "dsp_add64", A_CANT, 0);
        return k;
    }();
    auto* x = static_cast<t_object*>(object_alloc(c));
    e.chainObject.store(x);
    return x;
}

// Runs on the audio thread with blockMutex held.
void runBlock(Chain& chain, t_object* dsp64) {
    const long n = chain.block;
    const auto frames = static_cast<size_t>(n);
    for (Node& node : chain.nodes) {
        if (node.removed) {
            continue;
        }
        for (size_t i = 0; i < node.sources.size(); ++i) {
            const auto& sources = node.sources[i];
            // In aliased mode inlet i and outlet i share one vector, so a routine overwrites its
            // input as it writes its output. The input is copied in first even for a single
            // source, since that source belongs to another node.
            const bool alias = chain.aliased && i < node.outs.size();
            // The usual case needs no copy: the routine reads the source's outlet vector directly.
            if (sources.size() == 1 && !alias) {
                node.ins[i] = sources[0];
                continue;
            }
            double* target = alias ? node.outs[i] : node.own[i];
            if (sources.empty()) {
                std::fill(target, target + frames, 0.0);
            } else {
                // The first source is copied and the others are added, which also clears what the
                // last block left. Samples of 1.0 and 0.5 on two cords arrive as 1.5.
                std::copy(sources[0], sources[0] + frames, target);
                for (size_t s = 1; s < sources.size(); ++s) {
                    for (size_t k = 0; k < frames; ++k) {
                        target[k] += sources[s][k];
                    }
                }
            }
            node.ins[i] = target;
        }
        for (const PerformEntry& p : node.performs) {
            // The routine gets a copy of the pointer list, renewed before each call, so entries it
            // changes affect neither the next routine nor node.outs.
            std::copy(node.outs.begin(), node.outs.end(), node.performOuts.begin());
            p.fn(node.x, dsp64, node.ins.data(), static_cast<long>(node.ins.size()),
                 node.performOuts.data(), static_cast<long>(node.performOuts.size()), n, p.flags,
                 p.userparam);
        }
    }
}

void audioThread() {
    Engine& e = engine();
    // dspStart creates the chain object before it starts this thread, so the pointer is already
    // set here.
    t_object* dsp64 = e.chainObject.load();
    Clock::time_point next = Clock::now();
    std::unique_lock control(e.controlMutex);
    for (;;) {
        e.controlChanged.wait(control, [&] { return e.quit || e.blocksToRun > 0 || e.playing; });
        if (e.quit) {
            return;
        }
        // True for a block that belongs to a play and is paced by the clock. Blocks requested by
        // dspRun go as fast as they can.
        const bool free = e.blocksToRun == 0;
        // A play's time counts from here, so that a play of any length runs at
        // least one block however late this thread wakes.
        bool starting = false;
        if (free && e.playStarting) {
            e.playStarting = false;
            next = Clock::now();
            e.playUntil = next + e.playLength;
            starting = e.playLength.count() > 0;
        }
        // A play of length 0 also ends here without running a block, because starting stays false
        // for it.
        if (free && !starting && Clock::now() >= e.playUntil) {
            e.playing = false;
            e.controlChanged.notify_all();
            continue;
        }
        // controlMutex is released while the block runs, so dspPlaying does not wait for perform
        // routines.
        control.unlock();
        Clock::duration period{};
        {
            std::lock_guard block(e.blockMutex);
            if (e.chain) {
                runBlock(*e.chain, dsp64);
                // One block's length in real time: 64 frames at 44100 Hz are about 1.45 ms.
                period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(e.chain->block) / e.sampleRate.load()));
            }
        }
        e.blocksDone.fetch_add(1);
        control.lock();
        if (!free) {
            // Counted down only after the block has run, so dspRun wakes when the last one is
            // complete.
            if (--e.blocksToRun == 0) {
                e.controlChanged.notify_all();
            }
            next = Clock::now();
            continue;
        }
        // Real time: the next block when this one's time is over; a thread that
        // fell far behind starts afresh rather than racing to catch up.
        const auto now = Clock::now();
        // Up to eight periods of lag are made up by running blocks without a pause; anything
        // beyond that is dropped. With blocks of 1.45 ms the limit is about 11.6 ms.
        next = std::max(next + period, now - 8 * period);
        // Capped at playUntil so that the end of a play is noticed on time and not up to a block
        // later. Quitting ends the wait early.
        e.controlChanged.wait_until(control, std::min(next, e.playUntil),
                                    [&] { return e.quit || !e.playing || e.blocksToRun > 0; });
    }
}

// Main thread, blockMutex held.
void build() {
    Engine& e = engine();
    static t_symbol* const signal = gensym("signal");
    static t_symbol* const dsp64Name = gensym("dsp64");
    auto chain = std::make_unique<Chain>();
    chain->block = e.blockSize.load();
    chain->aliased = e.aliased.load();

    std::vector<Node> nodes;
    for (const auto& [x, r] : e.registry) {
        Node node;
        node.x = x;
        node.serial = r.serial;
        node.signalInlets = r.signalInlets;
        nodes.push_back(std::move(node));
    }
    // The registry is ordered by address, which says nothing about age. Sorting by serial gives
    // creation order, and from here on an index into nodes stands for that order.
    std::sort(nodes.begin(), nodes.end(),
              [](const Node& a, const Node& b) { return a.serial < b.serial; });
    std::map<t_object*, size_t> index;
    for (size_t i = 0; i < nodes.size(); ++i) {
        index[nodes[i].x] = i;
    }

    struct Edge {
        size_t from;
        size_t outlet;
        size_t to;
        size_t inlet;
    };
    std::vector<Edge> edges;
    std::vector<size_t> signalOutlets(nodes.size(), 0);
    {
        // Covers only the reading of outlets and cords. It is released before the dsp64 routines
        // are called below.
        std::lock_guard lock(core::hostLock());
        for (size_t i = 0; i < nodes.size(); ++i) {
            kovra_object_info* info = core::liveInfo(nodes[i].x);
            if (!info || info->freeing) {
                nodes[i].removed = true;
                continue;
            }
            for (core::Outlet* o : info->outlets) {
                if (o->type != signal) {
                    continue;
                }
                for (const core::Cord& cord : o->cords) {
                    auto target = index.find(cord.target);
                    // The serial rejects a cord whose target was replaced by a new object at the
                    // same address. The inlet test drops cords to inlets that carry no signal.
                    if (target != index.end() && nodes[target->second].serial == cord.serial &&
                        cord.inlet < nodes[target->second].signalInlets) {
                        edges.push_back(Edge{i, signalOutlets[i], target->second,
                                             static_cast<size_t>(cord.inlet)});
                    }
                }
                // Counts unconnected signal outlets too, since the perform routine expects a
                // vector for each. Edge::outlet therefore numbers signal outlets alone.
                ++signalOutlets[i];
            }
        }
    }

    for (size_t i = 0; i < nodes.size(); ++i) {
        Node& node = nodes[i];
        const auto inlets = static_cast<size_t>(node.signalInlets);
        node.sources.resize(inlets);
        node.ins.resize(inlets, nullptr);
        for (size_t k = 0; k < inlets; ++k) {
            node.own.push_back(chain->newVector());
        }
        for (size_t k = 0; k < signalOutlets[i]; ++k) {
            node.outs.push_back(chain->newVector());
        }
        node.performOuts.resize(node.outs.size());
    }
    std::vector<std::vector<short>> counts(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        // One cord count per signal inlet, followed by one per signal outlet. With two inlets and
        // one outlet, the outlet's count is at index 2.
        counts[i].assign(nodes[i].sources.size() + nodes[i].outs.size(), 0);
    }
    std::vector<std::set<size_t>> successors(nodes.size());
    std::vector<size_t> predecessors(nodes.size(), 0);
    for (const Edge& edge : edges) {
        nodes[edge.to].sources[edge.inlet].push_back(nodes[edge.from].outs[edge.outlet]);
        ++counts[edge.to][edge.inlet];
        ++counts[edge.from][nodes[edge.from].sources.size() + edge.outlet];
        // Several cords between the same two objects all count as sources but only once for the
        // order. A cord from an object to itself is left out here, or the object would wait for
        // itself.
        if (edge.from != edge.to && successors[edge.from].insert(edge.to).second) {
            ++predecessors[edge.to];
        }
    }

    // Sources before the objects they feed, otherwise in order of creation;
    // the objects of a feedback loop run last, in order of creation.
    std::vector<size_t> order;
    std::set<size_t> ready;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (predecessors[i] == 0) {
            ready.insert(i);
        }
    }
    std::vector<bool> placed(nodes.size(), false);
    while (order.size() < nodes.size()) {
        // Nothing is ready but nodes remain, so a loop is in the way and the oldest unplaced node
        // is forced. For cords 0 to 1, 1 to 2 and 2 to 1 the order becomes 0, 1, 2, and node 1
        // reads what node 2 wrote in the previous block.
        if (ready.empty()) {
            for (size_t i = 0; i < nodes.size(); ++i) {
                if (!placed[i]) {
                    ready.insert(i);
                    break;
                }
            }
        }
        const size_t i = *ready.begin();
        ready.erase(ready.begin());
        if (placed[i]) {
            continue;
        }
        placed[i] = true;
        order.push_back(i);
        for (size_t next : successors[i]) {
            // The placed test keeps a node that was forced out of a loop from being queued again
            // when its last predecessor is placed.
            if (predecessors[next] > 0 && --predecessors[next] == 0 && !placed[next]) {
                ready.insert(next);
            }
        }
    }
    for (size_t i : order) {
        chain->nodes.push_back(std::move(nodes[i]));
    }
    // Brings the counts into running order, so that entry i belongs to chain->nodes[i].
    std::vector<std::vector<short>> orderedCounts;
    for (size_t i : order) {
        orderedCounts.push_back(std::move(counts[i]));
    }

    t_object* dsp64 = chainObject();
    e.building = chain.get();
    const double sr = e.sampleRate.load();
    for (size_t i = 0; i < chain->nodes.size(); ++i) {
        Node& node = chain->nodes[i];
        if (node.removed) {
            continue;
        }
        // If the guard does not hold for this object and serial, the node is marked removed; its
        // outlets then keep the zeros they were created with.
        core::CallGuard guard(node.x, node.serial);
        if (!guard) {
            node.removed = true;
            continue;
        }
        const core::MethodEntry* m = core::findMethod(guard.info()->cls, dsp64Name);
        // The call below passes raw pointers and numbers, so a dsp64 method declared with any
        // other argument type must not be called this way.
        if (!m || m->types.empty() || m->types[0] != A_CANT) {
            continue;
        }
        core::routine<void (*)(void*, t_object*, short*, double, long, long)>(m->fn)(
            node.x, dsp64, orderedCounts[i].data(), sr, chain->block, 0);
    }
    e.building = nullptr;
    // The old chain is freed here, on the main thread; blockMutex keeps the audio thread out of it
    // meanwhile.
    e.chain = std::move(chain);
    e.dirty.store(false);
}

void rebuildNow() {
    Engine& e = engine();
    std::lock_guard block(e.blockMutex);
    // With audio off nothing is built and dirty stays set; dspStart builds in any case.
    if (e.on.load()) {
        build();
    }
}

void rebuildTask(t_object*, t_symbol*, short, t_atom*) {
    Engine& e = engine();
    // Cleared before the work, so a change that comes later can queue a new task. If dspRun or
    // dspPlay has already rebuilt, dirty is false and the task does nothing.
    e.rebuildQueued.store(false);
    if (e.dirty.load()) {
        rebuildNow();
    }
}

void flushSinks() {
    Engine& e = engine();
    // Keeps the flush from overlapping a block that is running.
    std::lock_guard block(e.blockMutex);
    for (Sink* sink : e.sinks) {
        sink->flush();
    }
}

void prepareSinks(long frames) {
    Engine& e = engine();
    std::lock_guard block(e.blockMutex);
    for (Sink* sink : e.sinks) {
        sink->prepare(frames);
    }
}

void waitPlayEnd() {
    Engine& e = engine();
    std::unique_lock control(e.controlMutex);
    e.controlChanged.wait(control, [&] { return !e.playing; });
}

void startThread() {
    Engine& e = engine();
    // A second dspStart keeps the running thread, which uses the new chain from its next block.
    if (e.thread.joinable()) {
        return;
    }
    {
        std::lock_guard control(e.controlMutex);
        // stop leaves quit set, and a new thread would return at its first check if it were not
        // cleared.
        e.quit = false;
        e.playing = false;
        e.blocksToRun = 0;
    }
    e.thread = std::thread(audioThread);
}

}  // namespace

void addSink(Sink* sink) {
    Engine& e = engine();
    std::lock_guard block(e.blockMutex);
    // The engine keeps a bare pointer and does not own the sink, so removeSink must be called
    // before the sink is destroyed.
    e.sinks.push_back(sink);
}

void removeSink(Sink* sink) {
    Engine& e = engine();
    // Waits for a running block to finish, so after the return the engine no longer reaches the
    // sink.
    std::lock_guard block(e.blockMutex);
    std::erase(e.sinks, sink);
}

void patchChanged() {
    Engine& e = engine();
    e.dirty.store(true);
    t_object* x = e.chainObject.load();
    // The exchange lets only the first of several changes queue a task, so a burst of new cords
    // leads to one deferred rebuild.
    if (x && e.on.load() && !e.rebuildQueued.exchange(true)) {
        defer_low(x, asMethod(rebuildTask), nullptr, 0, nullptr);
    }
}

void stop() {
    Engine& e = engine();
    if (e.thread.joinable()) {
        {
            std::lock_guard control(e.controlMutex);
            e.quit = true;
            e.playing = false;
        }
        e.controlChanged.notify_all();
        // The join comes before blockMutex is taken below: the thread needs that mutex to finish
        // its block, and holding it here would block both for good.
        e.thread.join();
    }
    flushSinks();
    std::lock_guard block(e.blockMutex);
    e.chain.reset();
    e.on.store(false);
}

}  // namespace kovra::host::audio

namespace kovra::host {

using namespace audio;

bool dspStart(double sampleRate, long blockSize) {
    // Written as a negated comparison so that NaN fails too; isfinite then rejects infinity.
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate) || blockSize < 1 ||
        blockSize > kMaxBlockSize) {
        return false;
    }
    Engine& e = engine();
    chainObject();
    {
        // Rate, block size and chain change together under the lock, so a running thread does not
        // pace the old chain by the new rate.
        std::lock_guard block(e.blockMutex);
        e.sampleRate.store(sampleRate);
        e.blockSize.store(blockSize);
        e.on.store(true);
        build();
    }
    startThread();
    return true;
}

bool dspRun(long blocks) {
    Engine& e = engine();
    if (!e.on.load() || blocks < 0) {
        return false;
    }
    // Lets a play finish first, so that its blocks are not mixed with the ones counted here.
    waitPlayEnd();
    if (e.dirty.load()) {
        rebuildNow();
    }
    prepareSinks(blocks * e.blockSize.load());
    {
        std::unique_lock control(e.controlMutex);
        e.blocksToRun = blocks;
        e.controlChanged.notify_all();
        // Blocks the caller until all requested blocks have run; a request for 0 blocks passes at
        // once.
        e.controlChanged.wait(control, [&] { return e.blocksToRun == 0; });
    }
    flushSinks();
    return true;
}

bool dspPlay(std::chrono::milliseconds duration) {
    Engine& e = engine();
    if (!e.on.load() || duration.count() < 0) {
        return false;
    }
    waitPlayEnd();
    // Empties the sinks of the previous play before prepareSinks sets them up for this one.
    flushSinks();
    if (e.dirty.load()) {
        rebuildNow();
    }
    // Room for the play's frames and a margin for a thread that runs a little ahead.
    const double frames = static_cast<double>(duration.count()) / 1000.0 * e.sampleRate.load();
    // For one second at 44100 Hz with blocks of 64 this is 55125 + 1024 = 56149 frames.
    prepareSinks(static_cast<long>(frames * 1.25) + 16 * e.blockSize.load());
    {
        std::lock_guard control(e.controlMutex);
        e.playing = true;
        e.playStarting = true;
        e.playLength = duration;
        // A provisional end; the audio thread replaces it when it sees playStarting.
        e.playUntil = Clock::now() + duration;
    }
    e.controlChanged.notify_all();
    return true;
}

bool dspPlaying() {
    Engine& e = engine();
    std::lock_guard control(e.controlMutex);
    return e.playing;
}

void dspWaitPlay() {
    waitPlayEnd();
    flushSinks();
}

void dspStop() { audio::stop(); }

bool isSignalOutlet(t_object* x, long outlet) {
    static t_symbol* const signal = gensym("signal");
    std::lock_guard lock(core::hostLock());
    kovra_object_info* info = core::liveInfo(x);
    // The index counts all outlets of the object, unlike Edge::outlet, which counts signal outlets
    // alone.
    return info && outlet >= 0 && static_cast<size_t>(outlet) < info->outlets.size() &&
           info->outlets[static_cast<size_t>(outlet)]->type == signal;
}

long signalInletCount(t_object* x) {
    Engine& e = engine();
    std::lock_guard block(e.blockMutex);
    const auto found = e.registry.find(x);
    // An object that did not go through z_dsp_setup gives 0 as well, the same as a signal object
    // without signal inlets.
    return found == e.registry.end() ? 0 : found->second.signalInlets;
}

// A running total that stop and dspStart do not reset, so compare two readings to measure one run.
long long dspBlocksDone() { return engine().blocksDone.load(); }

bool setDisabled(t_object* x, bool disabled) {
    Engine& e = engine();
    std::lock_guard block(e.blockMutex);
    if (!e.registry.count(x)) {
        return false;
    }
    // The cast holds because the registry contains only t_pxobject headers entered by z_dsp_setup.
    // runBlock does not read the flag, so honouring it is up to the perform routine.
    reinterpret_cast<t_pxobject*>(x)->z_disabled = disabled ? 1 : 0;
    return true;
}

// Read by build, so an existing chain keeps its setting until the next rebuild.
void setAliasedVectors(bool aliased) { engine().aliased.store(aliased); }

}  // namespace kovra::host

using namespace kovra::host;
using namespace kovra::host::audio;

// Signal classes need nothing beyond what z_dsp_setup records per object.
void class_dspinit(t_class*) {}

void z_dsp_setup(t_pxobject* x, long nsignals) {
    if (!x) {
        return;
    }
    // z_count is a short, so larger values would not fit.
    nsignals = std::clamp<long>(nsignals, 0, SHRT_MAX);
    x->z_count = static_cast<short>(nsignals);
    x->z_in = 0;
    // Starts at 1 because the object itself serves as its leftmost inlet; three signals need two
    // proxies.
    for (long i = 1; i < nsignals; ++i) {
        proxy_new(x, i, &x->z_in);
    }
    uint64_t serial = 0;
    {
        // The host lock is released before blockMutex is taken below, since the lock order is
        // blockMutex first.
        std::lock_guard lock(kovra::host::core::hostLock());
        kovra_object_info* info = kovra::host::core::liveInfo(x);
        if (!info) {
            return;
        }
        serial = info->serial;
    }
    {
        Engine& e = engine();
        std::lock_guard block(e.blockMutex);
        e.registry[&x->z_ob] = Registered{serial, nsignals};
    }
    patchChanged();
}

void z_dsp_free(t_pxobject* x) {
    if (!x) {
        return;
    }
    Engine& e = engine();
    {
        std::lock_guard block(e.blockMutex);
        // An object that was not registered, or was already removed, ends here without triggering
        // a rebuild.
        if (!e.registry.erase(&x->z_ob)) {
            return;
        }
        if (e.chain) {
            for (Node& node : e.chain->nodes) {
                if (node.x == &x->z_ob) {
                    // The chain still holds this node until the next rebuild, so it is marked to
                    // keep its routines from being called on a freed object. Its outlets are
                    // zeroed because later nodes go on reading them.
                    node.removed = true;
                    for (double* out : node.outs) {
                        std::fill(out, out + e.chain->block, 0.0);
                    }
                }
            }
        }
    }
    patchChanged();
}

// Also answers while audio is off, with 44100 before the first dspStart.
double sys_getsr(void) { return engine().sampleRate.load(); }

long sys_getblksize(void) { return engine().blockSize.load(); }

long sys_getdspstate(void) { return engine().on.load() ? 1 : 0; }
