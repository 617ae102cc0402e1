// The built-in signal classes that let a script feed and capture signals:
// sig~ VALUE (a constant), readsig~ FILE (samples from a file, then zeros) and
// writesig~ FILE (every sample received). A FILE whose name ends in .wav is a
// sound file, read and written through libsndfile; any other is text, one
// sample per line.
#include "audio_internal.h"
#include "kovra/host_audio.h"
#include "replacing_file.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

namespace kovra::host::audio {
namespace {

template <typename F>
method asMethod(F fn) {
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(fn));
}

std::string inDefaultFolder(const std::string& name) {
    if (!name.empty() && name[0] == '/') {
        return name;
    }
    return defaultFolder() + "/" + name;
}

bool isWavName(const std::string& name) {
    return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".wav") == 0;
}

struct SoundFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// A WAV header holds a whole number of frames a second.
int wavRate(double rate) {
    if (!(rate >= 1.0)) {
        return 1;
    }
    return rate >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(std::lround(rate));
}

// Builds the record in the memory object_alloc gave, keeping the host header.
template <typename T, typename... A>
T* construct(t_class* c, A&&... args) {
    void* memory = object_alloc(c);
    if (!memory) {
        return nullptr;
    }
    const t_object saved = *static_cast<t_object*>(memory);
    auto* x = new (memory) T(std::forward<A>(args)...);
    x->header.z_ob = saved;
    return x;
}

template <typename Perform>
void addPerform(t_object* x, t_object* dsp64, Perform perform) {
    object_method(dsp64, gensym("dsp_add64"), x, perform, 0L, nullptr);
}

// ------------------------------------------------------------ sig~

struct SigObject {
    t_pxobject header{};
    std::atomic<double> value;

    explicit SigObject(double v) : value(v) {
        z_dsp_setup(&header, 0);
        outlet_new(this, "signal");
    }
};

t_class* sigClass = nullptr;

void* sig_new(double value) { return construct<SigObject>(sigClass, value); }

void sig_free(SigObject* x) {
    z_dsp_free(&x->header);
    x->~SigObject();
}

void sig_float(SigObject* x, double value) { x->value.store(value, std::memory_order_relaxed); }

void sig_int(SigObject* x, t_atom_long value) { sig_float(x, static_cast<double>(value)); }

void sig_perform64(SigObject* x, t_object*, double**, long, double** outs, long, long n, long,
                   void*) {
    const double value = x->header.z_disabled ? 0.0 : x->value.load(std::memory_order_relaxed);
    std::fill(outs[0], outs[0] + n, value);
}

void sig_dsp64(SigObject* x, t_object* dsp64, short*, double, long, long) {
    addPerform(&x->header.z_ob, dsp64, sig_perform64);
}

// ------------------------------------------------------------ readsig~

struct ReadsigObject {
    t_pxobject header{};
    std::vector<double> samples;
    size_t position = 0;  // audio thread

    explicit ReadsigObject(std::vector<double> s) : samples(std::move(s)) {
        z_dsp_setup(&header, 0);
        outlet_new(this, "signal");
    }
};

t_class* readsigClass = nullptr;

bool readTextSamples(const std::string& path, std::vector<double>& samples) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        samples.push_back(std::strtod(line.c_str(), nullptr));
    }
    return !in.bad();
}

// The first channel, as libsndfile gives it (integer encodings scaled to
// -1 .. 1, floating-point ones as they are); the file's rate is not used.
bool readWavSamples(const std::string& path, std::vector<double>& samples, std::string& problem) {
    SF_INFO info{};
    SoundFile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        problem = sf_strerror(nullptr);
        return false;
    }
    constexpr sf_count_t chunk = 4096;
    const auto channels = static_cast<size_t>(info.channels);
    std::vector<double> frames(static_cast<size_t>(chunk) * channels);
    sf_count_t got = 0;
    while ((got = sf_readf_double(file.get(), frames.data(), chunk)) > 0) {
        for (sf_count_t i = 0; i < got; ++i) {
            samples.push_back(frames[static_cast<size_t>(i) * channels]);
        }
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        problem = sf_strerror(file.get());
        return false;
    }
    return true;
}

void* readsig_new(t_symbol* file) {
    std::vector<double> samples;
    const std::string path = inDefaultFolder(file ? file->s_name : "");
    try {
        std::string problem;
        const bool read = file && *file->s_name &&
                          (isWavName(path) ? readWavSamples(path, samples, problem)
                                           : readTextSamples(path, samples));
        if (!read) {
            object_error(nullptr, "readsig~: cannot read '%s'%s%s", path.c_str(),
                         problem.empty() ? "" : ": ", problem.c_str());
            return nullptr;
        }
        return construct<ReadsigObject>(readsigClass, std::move(samples));
    } catch (const std::bad_alloc&) {
        object_error(nullptr, "readsig~: out of memory");
        return nullptr;
    }
}

void readsig_free(ReadsigObject* x) {
    z_dsp_free(&x->header);
    x->~ReadsigObject();
}

void readsig_perform64(ReadsigObject* x, t_object*, double**, long, double** outs, long, long n,
                       long, void*) {
    double* out = outs[0];
    const auto frames = static_cast<size_t>(n);
    if (x->header.z_disabled) {
        std::fill(out, out + frames, 0.0);
        return;
    }
    const size_t available = x->samples.size() - std::min(x->position, x->samples.size());
    const size_t count = std::min(frames, available);
    std::copy(x->samples.begin() + static_cast<std::ptrdiff_t>(x->position),
              x->samples.begin() + static_cast<std::ptrdiff_t>(x->position + count), out);
    std::fill(out + count, out + frames, 0.0);
    x->position += count;
}

void readsig_dsp64(ReadsigObject* x, t_object* dsp64, short*, double, long, long) {
    addPerform(&x->header.z_ob, dsp64, readsig_perform64);
}

// ------------------------------------------------------------ writesig~

// Where a writesig~ puts its samples. Main thread only. It keeps every sample
// received and writes the whole file anew at each flush: a new file beside
// the old one, put in its place once every write went well. A failed flush
// leaves the file as the last good one left it, and the next flush writes
// every sample again.
class SampleWriter {
public:
    explicit SampleWriter(std::string path) : path_(std::move(path)) {}
    virtual ~SampleWriter() = default;

    // False when the file could not be written.
    bool write(const double* samples, size_t count) {
        if (count == 0 && upToDate_) {
            return true;
        }
        try {
            add(samples, count);
            std::string bytes;
            ReplacingFile out;
            upToDate_ = encode(bytes) && out.open(path_) && out.write(bytes.data(), bytes.size()) &&
                        out.commit();
        } catch (const std::bad_alloc&) {
            upToDate_ = false;
        }
        return upToDate_;
    }
    // The rate of the chain whose blocks deliver the samples from now on.
    virtual void chainRate(double /*rate*/, t_object* /*owner*/) {}

protected:
    virtual void add(const double* samples, size_t count) = 0;
    virtual bool encode(std::string& bytes) = 0;
    const std::string path_;

private:
    bool upToDate_ = false;  // the file holds every sample received
};

// One sample per line with 17 significant digits, so that every double
// reads back as itself.
class TextSamples : public SampleWriter {
public:
    using SampleWriter::SampleWriter;

private:
    void add(const double* samples, size_t count) override {
        samples_.insert(samples_.end(), samples, samples + count);
    }
    bool encode(std::string& bytes) override {
        char line[32];
        for (double sample : samples_) {
            const int n = std::snprintf(line, sizeof line, "%.17g\n", sample);
            bytes.append(line, static_cast<size_t>(n));
        }
        return true;
    }
    std::vector<double> samples_;
};

// A sound file made in memory through libsndfile's virtual I/O.
struct MemoryFile {
    std::string bytes;
    sf_count_t position = 0;

    static sf_count_t length(void* me) { return static_cast<sf_count_t>(self(me).bytes.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* me) {
        MemoryFile& m = self(me);
        const sf_count_t base = whence == SEEK_CUR   ? m.position
                                : whence == SEEK_END ? static_cast<sf_count_t>(m.bytes.size())
                                                     : 0;
        if (base + offset < 0) {
            return -1;
        }
        m.position = base + offset;
        return m.position;
    }
    static sf_count_t read(void* to, sf_count_t count, void* me) {
        MemoryFile& m = self(me);
        const auto size = static_cast<sf_count_t>(m.bytes.size());
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - m.position));
        std::memcpy(to, m.bytes.data() + m.position, static_cast<size_t>(n));
        m.position += n;
        return n;
    }
    static sf_count_t write(const void* from, sf_count_t count, void* me) {
        MemoryFile& m = self(me);
        try {
            const auto end = static_cast<size_t>(m.position + count);
            if (m.bytes.size() < end) {
                m.bytes.resize(end);
            }
        } catch (const std::bad_alloc&) {
            return 0;
        }
        std::memcpy(m.bytes.data() + m.position, from, static_cast<size_t>(count));
        m.position += count;
        return count;
    }
    static sf_count_t tell(void* me) { return self(me).position; }

private:
    static MemoryFile& self(void* me) { return *static_cast<MemoryFile*>(me); }
};

// Mono 32-bit float WAV at the chain's rate.
class WavSamples : public SampleWriter {
public:
    WavSamples(std::string path, int rate) : SampleWriter(std::move(path)), rate_(rate) {}

    // A header has one rate: the file takes that of the first chain that
    // runs while it holds no sample yet. Later changes are reported once
    // each; the samples are written as they come.
    void chainRate(double rate, t_object* owner) override {
        const int wanted = wavRate(rate);
        if (wanted == rate_ || wanted == reportedRate_) {
            return;
        }
        if (samples_.empty()) {
            rate_ = wanted;
            return;
        }
        reportedRate_ = wanted;
        object_warn(owner, "'%s' stays at %d Hz; the chain now runs at %g Hz", path_.c_str(),
                    rate_, rate);
    }

private:
    void add(const double* samples, size_t count) override {
        samples_.insert(samples_.end(), samples, samples + count);
    }
    bool encode(std::string& bytes) override {
        SF_INFO info{};
        info.samplerate = rate_;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SF_VIRTUAL_IO io{MemoryFile::length, MemoryFile::seek, MemoryFile::read,
                         MemoryFile::write, MemoryFile::tell};
        MemoryFile memory;
        SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
        if (!file) {
            return false;
        }
        const auto frames = static_cast<sf_count_t>(samples_.size());
        const bool written = sf_writef_float(file, samples_.data(), frames) == frames;
        if (sf_close(file) != 0 || !written) {
            return false;
        }
        bytes = std::move(memory.bytes);
        return true;
    }

    int rate_;
    int reportedRate_ = 0;
    std::vector<float> samples_;
};

// Keeps what the audio thread delivers until the main thread writes it out
// while no block runs.
struct SampleFile : Sink {
    t_object* owner;
    std::unique_ptr<SampleWriter> writer;
    std::string path;
    std::vector<double> buffer;  // the audio thread fills buffer[count..]
    size_t count = 0;
    size_t dropped = 0;

    SampleFile(t_object* o, std::unique_ptr<SampleWriter> w, std::string p)
        : owner(o), writer(std::move(w)), path(std::move(p)) {}

    void prepare(long frames) override {
        const size_t wanted = count + static_cast<size_t>(std::max(frames, 0L));
        if (buffer.size() < wanted) {
            buffer.resize(wanted);
        }
    }

    void flush() override {
        const bool written = writer->write(buffer.data(), count);
        count = 0;
        if (!written) {
            object_error(owner, "cannot write '%s'", path.c_str());
        }
        if (dropped > 0) {
            object_warn(owner, "%zu samples did not fit and were not written", dropped);
            dropped = 0;
        }
    }

    // Samples still kept came from the chain before: they are written first.
    void chainRate(double rate) {
        if (count > 0) {
            flush();
        }
        writer->chainRate(rate, owner);
    }
};

struct WritesigObject {
    t_pxobject header{};
    SampleFile out;

    WritesigObject(std::unique_ptr<SampleWriter> w, std::string p)
        : out(&header.z_ob, std::move(w), std::move(p)) {
        z_dsp_setup(&header, 1);
    }
};

t_class* writesigClass = nullptr;

// Null when no file can be made there. The file itself is first written at
// the first flush, so an existing one stays whole until there is something
// to put in its place.
std::unique_ptr<SampleWriter> openSampleWriter(const std::string& path) {
    ReplacingFile probe;
    if (!probe.open(path)) {
        return nullptr;
    }
    probe.abandon();
    if (isWavName(path)) {
        return std::make_unique<WavSamples>(path, wavRate(sys_getsr()));
    }
    return std::make_unique<TextSamples>(path);
}

void* writesig_new(t_symbol* file) {
    std::string path = inDefaultFolder(file ? file->s_name : "");
    try {
        auto writer = file && *file->s_name ? openSampleWriter(path) : nullptr;
        if (!writer) {
            object_error(nullptr, "writesig~: cannot write '%s'", path.c_str());
            return nullptr;
        }
        auto* x = construct<WritesigObject>(writesigClass, std::move(writer), std::move(path));
        if (x) {
            addSink(&x->out);
        }
        return x;
    } catch (const std::bad_alloc&) {
        object_error(nullptr, "writesig~: out of memory");
        return nullptr;
    }
}

void writesig_free(WritesigObject* x) {
    z_dsp_free(&x->header);
    removeSink(&x->out);
    x->out.flush();
    x->~WritesigObject();
}

void writesig_perform64(WritesigObject* x, t_object*, double** ins, long, double**, long, long n,
                        long, void*) {
    const auto frames = static_cast<size_t>(n);
    SampleFile& out = x->out;
    const size_t taken = std::min(frames, out.buffer.size() - out.count);
    double* to = out.buffer.data() + out.count;
    if (x->header.z_disabled) {
        std::fill(to, to + taken, 0.0);
    } else {
        std::copy(ins[0], ins[0] + taken, to);
    }
    out.count += taken;
    out.dropped += frames - taken;
}

// The chain calls it while no block runs.
void writesig_dsp64(WritesigObject* x, t_object* dsp64, short*, double rate, long, long) {
    x->out.chainRate(rate);
    addPerform(&x->header.z_ob, dsp64, writesig_perform64);
}

}  // namespace
}  // namespace kovra::host::audio

namespace kovra::host {

void registerAudioClasses() {
    using namespace audio;
    static const bool registered = [] {
        t_class* c = class_new("sig~", asMethod(sig_new), asMethod(sig_free),
                               static_cast<long>(sizeof(SigObject)), nullptr, A_DEFFLOAT, 0);
        class_dspinit(c);
        class_addmethod(c, asMethod(sig_int), "int", A_LONG, 0);
        class_addmethod(c, asMethod(sig_float), "float", A_FLOAT, 0);
        class_addmethod(c, asMethod(sig_dsp64), "dsp64", A_CANT, 0);
        sigClass = c;
        registerBuiltinClass(c);

        c = class_new("readsig~", asMethod(readsig_new), asMethod(readsig_free),
                      static_cast<long>(sizeof(ReadsigObject)), nullptr, A_DEFSYM, 0);
        class_dspinit(c);
        class_addmethod(c, asMethod(readsig_dsp64), "dsp64", A_CANT, 0);
        readsigClass = c;
        registerBuiltinClass(c);

        c = class_new("writesig~", asMethod(writesig_new), asMethod(writesig_free),
                      static_cast<long>(sizeof(WritesigObject)), nullptr, A_DEFSYM, 0);
        class_dspinit(c);
        class_addmethod(c, asMethod(writesig_dsp64), "dsp64", A_CANT, 0);
        writesigClass = c;
        registerBuiltinClass(c);
        return true;
    }();
    (void)registered;
}

}  // namespace kovra::host
