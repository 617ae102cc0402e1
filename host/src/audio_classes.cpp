// The built-in signal classes that let a script feed and capture signals:
// sig~ VALUE (a constant), readsig~ FILE (samples from a text file, then
// zeros) and writesig~ FILE (every sample received, one per line).
#include "audio_internal.h"
#include "kovra/host_audio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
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

bool readSamples(const std::string& path, std::vector<double>& samples) {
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

void* readsig_new(t_symbol* file) {
    std::vector<double> samples;
    const std::string path = inDefaultFolder(file ? file->s_name : "");
    try {
        if (!file || !*file->s_name || !readSamples(path, samples)) {
            object_error(nullptr, "readsig~: cannot read '%s'", path.c_str());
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

// Keeps what the audio thread delivers until the main thread writes it out
// while no block runs.
struct SampleFile : Sink {
    t_object* owner;
    std::FILE* file;
    std::string path;
    std::vector<double> buffer;  // the audio thread fills buffer[count..]
    size_t count = 0;
    size_t dropped = 0;

    SampleFile(t_object* o, std::FILE* f, std::string p) : owner(o), file(f), path(std::move(p)) {}
    ~SampleFile() override { std::fclose(file); }

    void prepare(long frames) override {
        const size_t wanted = count + static_cast<size_t>(std::max(frames, 0L));
        if (buffer.size() < wanted) {
            buffer.resize(wanted);
        }
    }

    void flush() override {
        for (size_t i = 0; i < count; ++i) {
            std::fprintf(file, "%.17g\n", buffer[i]);
        }
        count = 0;
        if (std::fflush(file) != 0) {
            object_error(owner, "cannot write '%s'", path.c_str());
        }
        if (dropped > 0) {
            object_warn(owner, "%zu samples did not fit and were not written", dropped);
            dropped = 0;
        }
    }
};

struct WritesigObject {
    t_pxobject header{};
    SampleFile out;

    WritesigObject(std::FILE* f, std::string p) : out(&header.z_ob, f, std::move(p)) {
        z_dsp_setup(&header, 1);
    }
};

t_class* writesigClass = nullptr;

void* writesig_new(t_symbol* file) {
    std::string path = inDefaultFolder(file ? file->s_name : "");
    std::FILE* f = file && *file->s_name ? std::fopen(path.c_str(), "w") : nullptr;
    if (!f) {
        object_error(nullptr, "writesig~: cannot write '%s'", path.c_str());
        return nullptr;
    }
    auto* x = construct<WritesigObject>(writesigClass, f, std::move(path));
    if (!x) {
        std::fclose(f);
        return nullptr;
    }
    addSink(&x->out);
    return x;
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

void writesig_dsp64(WritesigObject* x, t_object* dsp64, short*, double, long, long) {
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
