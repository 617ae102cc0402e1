/*
 * Moves attribute values between atoms and the memory of objects, and keeps the per-class list
 * that describes where each value lives. An attribute is built by attr_offset_new or
 * attr_offset_array_new and handed over with class_addattr; properties and replacement accessors
 * are attached by name, so they must come after that. Writes from arguments and from
 * object_attr_setvalueof meet in setAttribute, which calls the attribute's own setter or stores at
 * its offset by type. Reads take the matching path through getAttribute. Types and names are
 * compared as symbol pointers, which works because gensym returns one pointer per spelling.
 */
#include "core.h"

#include <cstdarg>
#include <cstring>

namespace kovra::host::core {
namespace {

// Undoes the &a->header that attr_offset_new returns, so it relies on header sitting at the very
// start of Attribute and on the pointer having come from there.
Attribute* asAttribute(t_object* a) {
    return reinterpret_cast<Attribute*>(a);
}

// The offset is in bytes from the start of the object, not in elements.
char* field(t_object* x, long offset) {
    return reinterpret_cast<char*>(x) + offset;
}

// The caller guarantees that p has room for one element of this type. A type outside the list
// writes nothing, and loadOne answers 0 for it.
void storeOne(char* p, t_symbol* type, const t_atom& a) {
    const t_common_symbols_table* c = common_symbols_gettable();
    if (type == c->s_char) {
        *reinterpret_cast<unsigned char*>(p) = static_cast<unsigned char>(atom_getcharfix(&a));
    } else if (type == c->s_long) {
        *reinterpret_cast<t_atom_long*>(p) = atom_getlong(&a);
    } else if (type == c->s_float32) {
        *reinterpret_cast<float*>(p) = static_cast<float>(atom_getfloat(&a));
    } else if (type == c->s_float64) {
        *reinterpret_cast<double*>(p) = atom_getfloat(&a);
    } else if (type == c->s_symbol || type == c->s_sym) {
        *reinterpret_cast<t_symbol**>(p) = atom_getsym(&a);
    } else if (type == c->s_atom) {
        *reinterpret_cast<t_atom*>(p) = a;
    }
}

void loadOne(const char* p, t_symbol* type, t_atom* a) {
    const t_common_symbols_table* c = common_symbols_gettable();
    if (type == c->s_char) {
        // Read as unsigned, matching storeOne: a stored 200 comes back as 200 and not as -56.
        atom_setlong(a, *reinterpret_cast<const unsigned char*>(p));
    } else if (type == c->s_long) {
        atom_setlong(a, *reinterpret_cast<const t_atom_long*>(p));
    } else if (type == c->s_float32) {
        atom_setfloat(a, *reinterpret_cast<const float*>(p));
    } else if (type == c->s_float64) {
        atom_setfloat(a, *reinterpret_cast<const double*>(p));
    } else if (type == c->s_symbol || type == c->s_sym) {
        atom_setsym(a, *reinterpret_cast<t_symbol* const*>(p));
    } else if (type == c->s_atom) {
        *a = *reinterpret_cast<const t_atom*>(p);
    } else {
        atom_setlong(a, 0);
    }
}

// Must agree with the widths storeOne writes, since arrays are walked with this step. The fallback
// covers s_long and also unlisted types.
size_t elementSize(t_symbol* type) {
    const t_common_symbols_table* c = common_symbols_gettable();
    if (type == c->s_char) {
        return 1;
    }
    if (type == c->s_float32) {
        return sizeof(float);
    }
    if (type == c->s_float64) {
        return sizeof(double);
    }
    if (type == c->s_symbol || type == c->s_sym) {
        return sizeof(t_symbol*);
    }
    if (type == c->s_atom) {
        return sizeof(t_atom);
    }
    return sizeof(t_atom_long);
}

t_max_err defaultSet(t_object* x, Attribute* a, long argc, t_atom* argv) {
    // An empty value list counts as success and changes nothing, so an array with a count field
    // cannot be emptied this way.
    if (argc <= 0 || !argv) {
        return MAX_ERR_NONE;
    }
    // Surplus atoms are dropped and missing ones leave the old elements in place. With size 4, six
    // atoms store four; two atoms store two and set the count field to 2.
    const long n = a->array ? std::min(argc, a->size) : 1;
    const size_t step = elementSize(a->type);
    for (long i = 0; i < n; ++i) {
        storeOne(field(x, a->offset) + i * step, a->type, argv[i]);
    }
    // An offsetcount of 0 means that there is no count field; offset 0 is where the object's
    // header lies.
    if (a->array && a->offsetcount > 0) {
        *reinterpret_cast<long*>(field(x, a->offsetcount)) = n;
    }
    return MAX_ERR_NONE;
}

t_max_err defaultGet(t_object* x, Attribute* a, long* argc, t_atom** argv) {
    long n = 1;
    if (a->array) {
        n = a->offsetcount > 0 ? *reinterpret_cast<long*>(field(x, a->offsetcount)) : a->size;
        // The count sits in the object's own memory, where its code can write any number, so it is
        // bounded before use: with size 4, a count of 9 reads four elements and -1 reads none.
        n = std::clamp(n, 0L, a->size);
    }
    char alloc = 0;
    if (t_max_err err = atom_alloc_array(n, argc, argv, &alloc)) {
        return err;
    }
    const size_t step = elementSize(a->type);
    for (long i = 0; i < n; ++i) {
        loadOne(field(x, a->offset) + i * step, a->type, &(*argv)[i]);
    }
    *argc = n;
    return MAX_ERR_NONE;
}

// Gives nullptr for a pointer that is not a live object. The host lock covers only this lookup and
// is released before the caller uses the class.
ClassImpl* classOf(void* x) {
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    return info ? info->cls : nullptr;
}

Attribute* classAttribute(t_class* c, const char* name) {
    return name ? findAttribute(impl(c), gensym(name)) : nullptr;
}

t_max_err setProperty(t_class* c, const char* attrname, const char* propname, t_symbol* type,
                      std::string text) {
    Attribute* a = classAttribute(c, attrname);
    if (!a || !propname) {
        internal::writeLog(nullptr, LogKind::Error,
                           symbolText(impl(c) ? impl(c)->name : nullptr) + ": no attribute \"" +
                               (attrname ? attrname : "") + "\"");
        return MAX_ERR_GENERIC;
    }
    t_symbol* name = gensym(propname);
    // Accessors arrive through kovra_class_attr_setaccessors.
    if (name == gensym("getmethod") || name == gensym("setmethod")) {
        return MAX_ERR_NONE;
    }
    // Setting a property again overwrites type and text in place, so a name has one entry and
    // object_attr_getproperty finds the latest text.
    for (auto& [n, p] : a->properties) {
        if (n == name) {
            p = Property{type, std::move(text)};
            return MAX_ERR_NONE;
        }
    }
    a->properties.emplace_back(name, Property{type, std::move(text)});
    return MAX_ERR_NONE;
}

bool isAttributeWord(const t_atom& a) {
    return a.a_type == A_SYM && a.a_w.w_sym && a.a_w.w_sym->s_name[0] == '@';
}

// Public access honours the opaque flags; the object's own accessors do not.
Attribute* publicAttribute(void* x, t_symbol* s, long opaque) {
    ClassImpl* c = classOf(x);
    Attribute* a = c ? findAttribute(c, s) : nullptr;
    // A hidden attribute gives the same nullptr as an unknown one, so callers report both alike.
    return a && !(a->flags & opaque) ? a : nullptr;
}

}  // namespace

Attribute* findAttribute(const ClassImpl* c, t_symbol* name) {
    if (!c) {
        return nullptr;
    }
    // The first match is the only one, because class_addattr replaces an attribute of the same
    // name instead of adding a second.
    for (Attribute* a : c->attributes) {
        if (a->name == name) {
            return a;
        }
    }
    return nullptr;
}

// Does not look at the opaque flags; callers acting for the outside must check them first. A
// custom setter replaces the default store completely, so it has to write the field itself.
t_max_err setAttribute(t_object* x, Attribute* a, long argc, t_atom* argv) {
    noteAttributeSet(x, a);
    t_max_err result =
        a->setter ? routine<t_max_err (*)(void*, void*, long, t_atom*)>(a->setter)(
                        x, &a->header, argc, argv)
                  : defaultSet(x, a, argc, argv);
    // Runs after the new value is in place, and also when the setter returned an error.
    boxAttributeChanged(x, a);
    return result;
}

t_max_err getAttribute(t_object* x, Attribute* a, long* argc, t_atom** argv) {
    if (a->getter) {
        return routine<t_max_err (*)(void*, void*, long*, t_atom**)>(a->getter)(
            x, &a->header, argc, argv);
    }
    return defaultGet(x, a, argc, argv);
}

}  // namespace kovra::host::core

using namespace kovra::host;
using namespace kovra::host::core;

// The caller owns the result until class_addattr takes it over. A null mget or mset selects
// defaultGet or defaultSet.
t_object* attr_offset_new(const char* name, t_symbol* type, long flags, method mget, method mset,
                          long offset) {
    if (!name || !type) {
        return nullptr;
    }
    auto* a = new Attribute;
    a->name = gensym(name);
    a->type = type;
    a->flags = flags;
    a->getter = mget;
    a->setter = mset;
    a->offset = offset;
    return &a->header;
}

t_object* attr_offset_array_new(const char* name, t_symbol* type, long size, long flags,
                                method mget, method mset, long offsetcount, long offset) {
    // Refusing sizes below 1 also keeps the std::clamp in defaultGet valid, whose upper bound must
    // not lie below 0.
    if (size <= 0) {
        return nullptr;
    }
    t_object* header = attr_offset_new(name, type, flags, mget, mset, offset);
    if (header) {
        Attribute* a = asAttribute(header);
        a->array = true;
        a->size = size;
        a->offsetcount = offsetcount;
    }
    return header;
}

t_max_err class_addattr(t_class* c, t_object* attr) {
    ClassImpl* ci = impl(c);
    if (!ci || !attr) {
        return MAX_ERR_INVALID_PTR;
    }
    Attribute* a = asAttribute(attr);
    // Bound by reference so that the assignment changes the list itself. The replacement keeps the
    // old position, but the old attribute is deleted with its properties and accessors, and
    // pointers to it must not be used afterwards.
    for (Attribute*& existing : ci->attributes) {
        if (existing->name == a->name) {
            delete existing;
            existing = a;
            return MAX_ERR_NONE;
        }
    }
    ci->attributes.push_back(a);
    return MAX_ERR_NONE;
}

t_max_err class_attr_addattr_parse(t_class* c, const char* attrname, const char* attrname2,
                                   t_symbol* type, long, const char* text) {
    return setProperty(c, attrname, attrname2, type, text ? text : "");
}

// Each letter of fmt consumes one argument and yields one atom, and the atoms are then joined into
// the property text. The arguments must have exactly the types read here, as va_arg cannot check
// them.
t_max_err class_attr_addattr_format(t_class* c, const char* attrname, const char* attrname2,
                                    t_symbol* type, long, const char* fmt, ...) {
    std::vector<t_atom> atoms;
    va_list ap;
    va_start(ap, fmt);
    for (const char* f = fmt ? fmt : ""; *f; ++f) {
        t_atom a;
        switch (*f) {
        case 's':
            atom_setsym(&a, va_arg(ap, t_symbol*));
            break;
        case 'i':
            atom_setlong(&a, va_arg(ap, int));
            break;
        case 'l':
            atom_setlong(&a, va_arg(ap, long));
            break;
        // Both letters read a double, because a float passed through the ellipsis is promoted to
        // double.
        case 'f':
        case 'd':
            atom_setfloat(&a, va_arg(ap, double));
            break;
        default:
            // Continues the for loop, so a space or an unknown letter adds no atom and consumes no
            // argument.
            continue;
        }
        atoms.push_back(a);
    }
    va_end(ap);
    return setProperty(c, attrname, attrname2, type,
                       atomsText(static_cast<long>(atoms.size()), atoms.data()));
}

t_max_err kovra_class_attr_setaccessors(t_class* c, const char* attrname, method getter,
                                        method setter) {
    Attribute* a = classAttribute(c, attrname);
    if (!a) {
        return MAX_ERR_GENERIC;
    }
    // Null means keep the present accessor, so each one can be replaced alone but not removed
    // here.
    if (getter) {
        a->getter = getter;
    }
    if (setter) {
        a->setter = setter;
    }
    return MAX_ERR_NONE;
}

// The number of plain arguments before the first @word: for 440 0.5 @mode 1 it is 2. Without such
// a word it is ac.
long attr_args_offset(short ac, t_atom* av) {
    for (short i = 0; i < ac && av; ++i) {
        if (isAttributeWord(av[i])) {
            return i;
        }
    }
    return ac > 0 ? ac : 0;
}

t_max_err attr_args_process(void* x, short ac, t_atom* av) {
    ClassImpl* c = classOf(x);
    if (!c) {
        return MAX_ERR_INVALID_PTR;
    }
    beforeArguments(static_cast<t_object*>(x), av ? ac : 0, av);
    // Each round handles one @word and the values up to the next one. For 440 @freq 1 2 @on 1 it
    // starts at i = 1, stops at j = 4 and passes two atoms, then goes on from 4. With a null av
    // the offset equals ac, so the loop does not run.
    for (long i = attr_args_offset(ac, av); i < ac;) {
        long j = i + 1;
        while (j < ac && !isAttributeWord(av[j])) {
            ++j;
        }
        t_symbol* name = gensym(av[i].a_w.w_sym->s_name + 1);
        Attribute* a = findAttribute(c, name);
        if (!a || (a->flags & ATTR_SET_OPAQUE)) {
            // The error is logged and the remaining words are still processed. A known attribute
            // with no values after it is passed over silently.
            internal::writeLog(static_cast<t_object*>(x), LogKind::Error,
                               "doesn't understand \"" + symbolText(name) + "\"");
        } else if (j > i + 1) {
            noteArgumentSet(static_cast<t_object*>(x), a);
            setAttribute(static_cast<t_object*>(x), a, j - i - 1, av + i + 1);
        }
        i = j;
    }
    return MAX_ERR_NONE;
}

t_max_err object_attr_getvalueof(void* x, t_symbol* s, long* argc, t_atom** argv) {
    if (!argc || !argv) {
        return MAX_ERR_INVALID_PTR;
    }
    // Lives until the function returns, so it also spans the call into the object's own getter.
    CallGuard guard(x);
    Attribute* a = guard ? publicAttribute(x, s, ATTR_GET_OPAQUE) : nullptr;
    if (!a) {
        return MAX_ERR_GENERIC;
    }
    return getAttribute(static_cast<t_object*>(x), a, argc, argv);
}

t_max_err object_attr_setvalueof(void* x, t_symbol* s, long argc, t_atom* argv) {
    // A count of 0 with a null argv is allowed through to the setter; defaultSet then leaves the
    // value alone.
    if (argc < 0 || (argc > 0 && !argv)) {
        return MAX_ERR_INVALID_PTR;
    }
    CallGuard guard(x);
    Attribute* a = guard ? publicAttribute(x, s, ATTR_SET_OPAQUE) : nullptr;
    if (!a) {
        return MAX_ERR_GENERIC;
    }
    return setAttribute(static_cast<t_object*>(x), a, argc, argv);
}

namespace {

// The first atom of the attribute's value, or none.
bool firstValue(void* x, t_symbol* s, t_atom& value) {
    long argc = 0;
    t_atom* argv = nullptr;
    if (object_attr_getvalueof(x, s, &argc, &argv) != MAX_ERR_NONE) {
        return false;
    }
    bool found = argc > 0 && argv;
    if (found) {
        value = argv[0];
    }
    // argv started as null, so the array was allocated during the get and has to be released here,
    // even if it holds no atoms.
    sysmem_freeptr(argv);
    return found;
}

}  // namespace

t_atom_long object_attr_getlong(void* x, t_symbol* s) {
    t_atom a;
    // A failed read also gives 0, so the caller cannot tell it from a stored 0.
    return firstValue(x, s, a) ? atom_getlong(&a) : 0;
}

t_atom_float object_attr_getfloat(void* x, t_symbol* s) {
    t_atom a;
    return firstValue(x, s, a) ? atom_getfloat(&a) : 0.0;
}

t_symbol* object_attr_getsym(void* x, t_symbol* s) {
    t_atom a;
    // Failure gives the empty symbol and not null, so the result can be dereferenced without a
    // check.
    return firstValue(x, s, a) ? atom_getsym(&a) : gensym("");
}

t_max_err object_attr_setlong(void* x, t_symbol* s, t_atom_long c) {
    t_atom a;
    atom_setlong(&a, c);
    return object_attr_setvalueof(x, s, 1, &a);
}

t_max_err object_attr_setfloat(void* x, t_symbol* s, t_atom_float c) {
    t_atom a;
    atom_setfloat(&a, c);
    return object_attr_setvalueof(x, s, 1, &a);
}

t_max_err object_attr_setsym(void* x, t_symbol* s, t_symbol* c) {
    t_atom a;
    atom_setsym(&a, c);
    return object_attr_setvalueof(x, s, 1, &a);
}

t_max_err object_attr_getproperty(void* x, t_symbol* attr, t_symbol* property, char* text,
                                  long size) {
    ClassImpl* c = classOf(x);
    // Looks the attribute up directly, so the properties of an opaque attribute can be read
    // although its value cannot.
    Attribute* a = c ? findAttribute(c, attr) : nullptr;
    if (!a || !text || size <= 0) {
        return MAX_ERR_GENERIC;
    }
    for (auto& [name, p] : a->properties) {
        if (name == property) {
            // Cuts the text to size - 1 characters and ends it with a zero.
            strncpy_zero(text, p.text.c_str(), size);
            return MAX_ERR_NONE;
        }
    }
    return MAX_ERR_GENERIC;
}
