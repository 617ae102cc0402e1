/*
 * Gives signal tests three small audio classes and the helpers that drive them: one plays a
 * prepared vector, one records its input, and one passes two signals through while noting the
 * messages and DSP setup it sees. The classes are registered once, before objects of them are
 * made. A test then loads samples, runs a number of blocks inside a session and reads the results
 * back. Sample buffers are left unlocked, while the message record has a mutex and atomics because
 * it can be read as messages arrive.
 */
#include "signal_support.h"

#include "object_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <new>

namespace kovra::test {

namespace {

// Called from each class's dsp64 method, so the perform routine joins the chain whenever the chain
// is built. The last two arguments, zero flags and a null user pointer, come back as the routine's
// final parameters.
template <typename Perform>
void addPerform(void* x, t_object* dsp64, Perform perform) {
    object_method(dsp64, gensym("dsp_add64"), x, perform, 0L, nullptr);
}

// ------------------------------------------------------------ source~

struct SourceObject {
    // Must stay the first member: the host and the helpers below treat the same address as a
    // t_object.
    t_pxobject header{};
    std::vector<double> samples;  // main thread between runs
    size_t position = 0;

    SourceObject() {
        z_dsp_setup(&header, 0);
        outlet_new(this, "signal");
    }
};

t_class* sourceClass = nullptr;

void* source_new() { return newObject<SourceObject>(sourceClass); }

void source_free(SourceObject* x) {
    // Takes the object out of the DSP chain before its vector is destroyed. Only the destructor
    // runs here; the object's memory is not released by this function.
    z_dsp_free(&x->header);
    x->~SourceObject();
}

void source_perform64(SourceObject* x, t_object*, double**, long, double** outs, long, long n,
                      long, void*) {
    for (long k = 0; k < n; ++k) {
        // The position carries over from block to block, and silence follows the last sample:
        // three samples in a block of four give those three, then 0.0.
        outs[0][k] = x->position < x->samples.size() ? x->samples[x->position++] : 0.0;
    }
}

void source_dsp64(SourceObject* x, t_object* dsp64, short*, double, long, long) {
    addPerform(x, dsp64, source_perform64);
}

// ------------------------------------------------------------ capture~

struct CaptureObject {
    t_pxobject header{};
    std::vector<double> samples;  // room for the whole capture, made at creation
    size_t count = 0;

    explicit CaptureObject(size_t room) : samples(room) { z_dsp_setup(&header, 1); }
};

t_class* captureClass = nullptr;

void* capture_new(t_atom_long room) {
    // A negative room is raised to 0 before the cast, which would otherwise turn it into a huge
    // size.
    return newObject<CaptureObject>(captureClass,
                                    static_cast<size_t>(std::max<t_atom_long>(room, 0)));
}

void capture_free(CaptureObject* x) {
    z_dsp_free(&x->header);
    x->~CaptureObject();
}

void capture_perform64(CaptureObject* x, t_object*, double** ins, long, double**, long, long n,
                       long, void*) {
    // Since count never passes samples.size(), the subtraction can't wrap. With room for 100 and
    // blocks of 64, the calls take 64, 36 and then 0 samples, with no allocation on the audio
    // path.
    const size_t taken = std::min(static_cast<size_t>(n), x->samples.size() - x->count);
    std::copy(ins[0], ins[0] + taken, x->samples.begin() + static_cast<std::ptrdiff_t>(x->count));
    x->count += taken;
}

void capture_dsp64(CaptureObject* x, t_object* dsp64, short*, double, long, long) {
    addPerform(x, dsp64, capture_perform64);
}

// ------------------------------------------------------------ probe~

struct ProbeObject {
    t_pxobject header{};
    std::mutex mutex;  // the record is read by the test while messages arrive
    ProbeRecord record;
    // Atomic, as is the block counter, so that the perform routine needn't wait for the mutex.
    std::atomic<bool> aliased{false};
    std::atomic<long> blocks{0};

    ProbeObject() {
        z_dsp_setup(&header, 2);
        outlet_new(this, "signal");
        outlet_new(this, "signal");
    }
};

t_class* probeClass = nullptr;

void* probe_new() { return newObject<ProbeObject>(probeClass); }

void probe_free(ProbeObject* x) {
    z_dsp_free(&x->header);
    x->~ProbeObject();
}

void probe_float(ProbeObject* x, double f) {
    std::lock_guard lock(x->mutex);
    // Inlets and numbers grow together under the lock, so equal indexes describe the same message.
    x->record.inlets.push_back(proxy_getinlet(&x->header.z_ob));
    x->record.numbers.push_back(f);
}

void probe_int(ProbeObject* x, t_atom_long n) { probe_float(x, static_cast<double>(n)); }

void probe_perform64(ProbeObject* x, t_object*, double** ins, long numins, double** outs,
                     long numouts, long n, long, void*) {
    // Holds the state of the latest block only. The counts are tested first, so the pointers are
    // compared only when both pairs exist.
    x->aliased.store(numins == 2 && numouts == 2 && ins[0] == outs[0] && ins[1] == outs[1]);
    for (long i = 0; i < 2; ++i) {
        // When input and output share a buffer, the samples are already in place.
        if (ins[i] != outs[i]) {
            std::copy(ins[i], ins[i] + n, outs[i]);
        }
    }
    x->blocks.fetch_add(1);
}

void probe_dsp64(ProbeObject* x, t_object* dsp64, short* count, double sr, long, long) {
    {
        std::lock_guard lock(x->mutex);
        // Four entries: connection counts for the two inlets, then the two outlets. They are
        // copied to outlast this call.
        x->record.counts.emplace_back(count, count + 4);
        x->record.rates.push_back(sr);
    }
    addPerform(x, dsp64, probe_perform64);
}

t_class* makeClass(const char* name, method mnew, method mfree, long size, short type) {
    // The argument type list ends with 0, so a class without arguments passes just the terminator.
    t_class* c = type ? class_new(name, mnew, mfree, size, nullptr, type, 0)
                      : class_new(name, mnew, mfree, size, nullptr, 0);
    class_dspinit(c);
    return c;
}

}  // namespace

void registerTestSignalClasses() {
    // The static initialiser runs once, so repeated calls don't register the classes again.
    static const bool registered = [] {
        host::registerAudioClasses();
        sourceClass = makeClass("source~", asMethod(source_new), asMethod(source_free),
                                sizeof(SourceObject), 0);
        class_addmethod(sourceClass, asMethod(source_dsp64), "dsp64", A_CANT, 0);
        host::registerBuiltinClass(sourceClass);

        captureClass = makeClass("capture~", asMethod(capture_new), asMethod(capture_free),
                                 sizeof(CaptureObject), A_DEFLONG);
        class_addmethod(captureClass, asMethod(capture_dsp64), "dsp64", A_CANT, 0);
        host::registerBuiltinClass(captureClass);

        probeClass = makeClass("probe~", asMethod(probe_new), asMethod(probe_free),
                               sizeof(ProbeObject), 0);
        class_addmethod(probeClass, asMethod(probe_dsp64), "dsp64", A_CANT, 0);
        class_addmethod(probeClass, asMethod(probe_int), "int", A_LONG, 0);
        class_addmethod(probeClass, asMethod(probe_float), "float", A_FLOAT, 0);
        host::registerBuiltinClass(probeClass);
        return true;
    }();
    (void)registered;
}

void setSamples(t_object* source, std::vector<double> samples) {
    auto* x = reinterpret_cast<SourceObject*>(source);
    x->samples = std::move(samples);
    // Rewinds, so the next run starts at the first new sample.
    x->position = 0;
}

std::vector<double> captured(t_object* capture) {
    auto* x = reinterpret_cast<CaptureObject*>(capture);
    // Copies just the filled part; the vector itself always has its full room.
    return std::vector<double>(x->samples.begin(),
                               x->samples.begin() + static_cast<std::ptrdiff_t>(x->count));
}

void clearCaptured(t_object* capture) { reinterpret_cast<CaptureObject*>(capture)->count = 0; }

ProbeRecord probeRecord(t_object* probe) {
    auto* x = reinterpret_cast<ProbeObject*>(probe);
    std::lock_guard lock(x->mutex);
    ProbeRecord r = x->record;
    // The message and dsp64 methods never write these two fields of the record, so they are filled
    // in from the atomics on the copy.
    r.aliased = x->aliased.load();
    r.blocks = x->blocks.load();
    return r;
}

AudioSession::AudioSession(double sampleRate, long blockSize) {
    // A failed start marks the test as failed but doesn't leave the constructor, so the destructor
    // still runs.
    EXPECT_TRUE(host::dspStart(sampleRate, blockSize));
}

AudioSession::~AudioSession() {
    host::dspStop();
    // Restores the setting so that a test that turned it on doesn't affect the next.
    host::setAliasedVectors(false);
}

void AudioSession::run(long blocks) { EXPECT_TRUE(host::dspRun(blocks)); }

std::vector<double> renderFrames(t_object* capture, long frames, double sampleRate,
                                 long blockSize) {
    clearCaptured(capture);
    AudioSession session(sampleRate, blockSize);
    // Rounds up to whole blocks: 100 frames in blocks of 64 run 2 blocks, or 128 frames, and the
    // excess is cut below. The block size must be above zero.
    session.run((frames + blockSize - 1) / blockSize);
    std::vector<double> all = captured(capture);
    // The smaller size is used so that a capture with too little room gives a short result, not
    // one padded with zeros.
    all.resize(std::min(all.size(), static_cast<size_t>(frames)));
    return all;
}

std::string writeLines(const Patch& patch, const std::string& name,
                       const std::vector<std::string>& lines) {
    const std::string path = patch.folder() + "/" + name;
    // Replaces an existing file. The stream closes on return, so the caller can open the finished
    // file at once.
    std::ofstream out(path);
    for (const std::string& line : lines) {
        out << line << '\n';
    }
    return path;
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    // A file that can't be opened gives no lines, just like an empty one. A final newline adds no
    // empty line.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace kovra::test
