// kovra.interpol: interpolates and extrapolates a function of one variable
// through fixed points. A number in gives the function's value out, a list of
// numbers a list of values. The `method` attribute chooses the function, the
// `points` attribute defines it.
//
// Input and attribute changes arrive on the main and the scheduler thread at
// once. A gate keeps them apart: any number of readers evaluate together; a
// writer waits until no reader is inside, and readers yield to registered
// writers; writers queue on a mutex. Nothing is sent or posted inside the gate.
#include "guarded.h"
#include "host.h"

#include "credits.h"
#include "host_mutex.h"
#include "interpolation.h"
#include "long_output.h"
#include "object_record.h"
#include "random.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace kovra::interpol {

struct InterpolObject {
    t_object header;
    t_symbol* method = nullptr;   // none until the first successful setting
    std::vector<double> points;
    void* resultOutlet = nullptr;
    HostMutex mutex;              // serialises writers
    std::atomic<int32_t> writers{0};
    std::atomic<int32_t> readers{0};
    std::unique_ptr<Method> methodObject;
    Liveness liveness;

    InterpolObject();
};

namespace {

t_class* interpolClass = nullptr;

// Leaves the gate on every path out of a writer's section, exceptions included,
// so readers never wait for a writer that is gone.
class WriterSection {
public:
    explicit WriterSection(InterpolObject* x) : x_(x) {
        x_->writers.fetch_add(1);
        while (x_->readers.load() != 0) {
            std::this_thread::yield();
        }
        x_->mutex.lock();
    }
    ~WriterSection() {
        x_->mutex.unlock();
        x_->writers.fetch_sub(1);
    }
    WriterSection(const WriterSection&) = delete;
    WriterSection& operator=(const WriterSection&) = delete;

private:
    InterpolObject* x_;
};

class ReaderSection {
public:
    explicit ReaderSection(InterpolObject* x) : x_(x) {
        x_->readers.fetch_add(1);
        while (x_->writers.load() != 0) {
            x_->readers.fetch_sub(1);
            while (x_->writers.load() != 0) {
                std::this_thread::yield();
            }
            x_->readers.fetch_add(1);
        }
    }
    ~ReaderSection() { x_->readers.fetch_sub(1); }
    ReaderSection(const ReaderSection&) = delete;
    ReaderSection& operator=(const ReaderSection&) = delete;

private:
    InterpolObject* x_;
};

void setFloat(t_atom& atom, double value) {
    atom.a_type = A_FLOAT;
    atom.a_w.w_float = value;
}

void interpol_float(InterpolObject* x, double in) {
    bool evaluated = false;
    double y = 0;
    {
        ReaderSection reading(x);
        if (x->methodObject) {
            y = x->methodObject->evaluate(in);
            evaluated = true;
        }
    }
    if (evaluated) {
        outlet_float(x->resultOutlet, y);
    }
}

void interpol_int(InterpolObject* x, t_atom_long in) { interpol_float(x, static_cast<double>(in)); }

void interpol_list(InterpolObject* x, t_symbol*, long argc, t_atom* argv) {
    guarded(x, [&] {
        // Room for every result before entering the gate, which allocates nothing.
        std::vector<t_atom> results(static_cast<size_t>(std::max(argc, 0L)));
        size_t count = 0;
        bool evaluated = false;
        {
            ReaderSection reading(x);
            if (x->methodObject) {
                evaluated = true;
                for (long i = 0; i < argc; ++i) {
                    if (isNumber(argv + i)) {
                        setFloat(results[count++], x->methodObject->evaluate(atom_getfloat(argv + i)));
                    }
                }
            }
        }
        if (!evaluated) {
            return;
        }
        if (count == 0) {
            outlet_list(x->resultOutlet, nullptr, 0, results.data());
            return;
        }
        const Liveness::Watch watch = x->liveness.watch();
        outletLongList(x->resultOutlet, count, results.data(), [&] { return watch.alive(); });
    });
}

t_max_err interpol_setMethod(InterpolObject* x, void*, long argc, t_atom* argv) {
    if (argc == 0 || !argv || argv[0].a_type != A_SYM) {
        return MAX_ERR_NONE;
    }
    t_symbol* name = argv[0].a_w.w_sym;
    bool known = false;
    guarded(x, [&] {
        WriterSection writing(x);
        std::unique_ptr<Method> created;
        const unsigned long count = x->points.size();
        known = createMethod(name, count, x->points.data(), created) == 0;
        if (known) {
            x->methodObject = std::move(created);
            x->method = name;
        }
    });
    if (!known) {
        object_error(&x->header, "Wrong interpolation/extrapolation method '%s'.", name->s_name);
    }
    return MAX_ERR_NONE;
}

// The old points and function stay when memory runs out.
t_max_err interpol_setPoints(InterpolObject* x, void*, long argc, t_atom* argv) {
    guarded(x, [&] {
        std::vector<double> points;
        points.reserve(static_cast<size_t>(std::max(argc, 0L)));
        for (long i = 0; i < argc && argv; ++i) {
            if (isNumber(argv + i)) {
                points.push_back(atom_getfloat(argv + i));
            }
        }
        WriterSection writing(x);
        if (x->methodObject) {
            const unsigned long count = points.size();
            x->methodObject->setPoints(count, points.data());
        }
        x->points.swap(points);
    });
    return MAX_ERR_NONE;
}

// Fills the caller's atoms when they are given and enough; otherwise a fresh
// array that the caller frees. The caller's array is never freed here.
t_max_err interpol_getPoints(InterpolObject* x, void*, long* argc, t_atom** argv) {
    if (!argc || !argv) {
        return MAX_ERR_GENERIC;
    }
    ReaderSection reading(x);
    const size_t count = x->points.size();
    t_atom* atoms = *argv;
    if (!atoms || *argc < 0 || static_cast<size_t>(*argc) < count) {
        atoms = reinterpret_cast<t_atom*>(
            sysmem_newptr(static_cast<long>(std::max<size_t>(count, 1) * sizeof(t_atom))));
        if (!atoms) {
            *argc = 0;
            return MAX_ERR_OUT_OF_MEM;
        }
        *argv = atoms;
    }
    for (size_t i = 0; i < count; ++i) {
        setFloat(atoms[i], x->points[i]);
    }
    *argc = static_cast<long>(count);
    return MAX_ERR_NONE;
}

void interpol_assist(InterpolObject*, void*, long kind, long index, char* text) {
    if (kind == ASSIST_INLET) {
        strncpy_zero(text, "(int/float/list) x", KOVRA_ASSIST_MAX);
    } else if (kind == ASSIST_OUTLET && index == 0) {
        strncpy_zero(text, "(float/list) y", KOVRA_ASSIST_MAX);
    } else if (kind == ASSIST_OUTLET && index == 1) {
        strncpy_zero(text, "Dump Outlet", KOVRA_ASSIST_MAX);
    }
}

void* interpol_new(t_symbol*, long argc, t_atom* argv) {
    return newObjectWithAttributes<InterpolObject>(interpolClass, argc, argv);
}

void interpol_free(InterpolObject* x) {
    freeObject(x, [x] { x->liveness.end(); });
}

}  // namespace

InterpolObject::InterpolObject() {
    object_obex_store(this, _sym_dumpout, static_cast<t_object*>(outlet_new(this, nullptr)));
    resultOutlet = outlet_new(this, nullptr);
}

}  // namespace kovra::interpol

KOVRA_EXT_MAIN {
    using namespace kovra::interpol;
    using kovra::addMethod;
    using kovra::asMethod;
    common_symbols_init();
    initMethodSymbols();
    t_class* c = class_new("kovra.interpol", asMethod(interpol_new), asMethod(interpol_free),
                           static_cast<long>(sizeof(InterpolObject)), nullptr, A_GIMME, 0);
    c->c_flags |= CLASS_FLAG_NEWDICTIONARY;
    addMethod(c, interpol_int, "int", A_LONG);
    addMethod(c, interpol_float, "float", A_FLOAT);
    addMethod(c, interpol_list, "list", A_GIMME);
    addMethod(c, interpol_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    addMethod(c, object_obex_dumpout, "dumpout", A_CANT);

    CLASS_ATTR_SYM(c, "method", 0, InterpolObject, method);
    CLASS_ATTR_ACCESSORS(c, "method", nullptr, asMethod(interpol_setMethod));
    CLASS_ATTR_DEFAULT_SAVE(c, "method", 0, "linear");
    CLASS_ATTR_LABEL(c, "method", 0, "Interpolation Method");
    CLASS_ATTR_STYLE(c, "method", 0, "enum");
    CLASS_ATTR_ENUMVALS(c, "method", 0, buildEnumvals());
    CLASS_ATTR_ORDER(c, "method", 0, "1");

    class_addattr(c, attr_offset_array_new("points", gensym("float32"), 32767, 0,
                                           asMethod(interpol_getPoints),
                                           asMethod(interpol_setPoints), 0, 0));
    CLASS_ATTR_DEFAULT_SAVE(c, "points", 0, "0. 0. 1. 1.");
    CLASS_ATTR_LABEL(c, "points", 0, "Fixed Points");
    CLASS_ATTR_ORDER(c, "points", 0, "2");

    class_register(CLASS_BOX, c);
    interpolClass = c;
    kovra::postCredits("kovra.interpol", "A generic interpolation/extrapolation tool", 2012,
                       nullptr);
}
