// The host API that externals compile against.
//
// Names, argument orders, types, flags and return codes follow the Max host's
// published interface so that an external's source reads as it would against
// the real host. Everything here is implemented by libkovrahost.
//
// Calling conventions (see docs/host.md):
//  * Typed message routines (A_LONG, A_FLOAT, A_SYM and their A_DEF forms) are
//    declared `void fn(Obj* x, T1, T2, ...)` with t_atom_long for A_LONG and
//    A_DEFLONG, double for A_FLOAT and A_DEFFLOAT, t_symbol* for A_SYM and
//    A_DEFSYM; at most KOVRA_MAX_TYPED_ARGS of them. The host calls each
//    routine through exactly that signature.
//  * A_GIMME routines: `void fn(Obj* x, t_symbol* s, long argc, t_atom* argv)`.
//  * A_CANT routines take only pointers and integers no wider than a pointer,
//    at most eight after the object, and return void* or t_max_err (read as a
//    pointer-width value by object_method). The host calls them as
//    `void* fn(void* x, void* a1, ..., void* aN)` with exactly the N arguments
//    given to object_method, each passed as a pointer-width value. The host's
//    own A_CANT calls use the declared signatures: notify (below), assist
//    `void fn(Obj* x, void* b, long io, long index, char* text)`.
//  * New routines: typed ones `void* fn(T1, T2, ...)`, A_GIMME ones
//    `void* fn(t_symbol* s, long argc, t_atom* argv)`. Free routines
//    `void fn(Obj* x)`.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#define KOVRA_HOST_API extern "C" __attribute__((visibility("default")))

typedef int64_t t_atom_long;
typedef double t_atom_float;
typedef uint64_t t_atom_ulong;
typedef int64_t t_max_err;
typedef intptr_t t_ptr_int;
typedef uintptr_t t_ptr_uint;
typedef uint64_t t_ptr_size;
typedef uint32_t t_fourcc;
typedef char** t_handle;
typedef char* t_ptr;

typedef void* (*method)(void*, ...);
typedef void* (*t_cant_method)(void*, void*, void*, void*, void*, void*, void*, void*, void*);

enum : t_max_err {
    MAX_ERR_NONE = 0,
    MAX_ERR_GENERIC = -1,
    MAX_ERR_INVALID_PTR = -2,
    MAX_ERR_DUPLICATE = -3,
    MAX_ERR_OUT_OF_MEM = -4,
};

enum e_max_atomtypes : short {
    A_NOTHING = 0,
    A_LONG,
    A_FLOAT,
    A_SYM,
    A_OBJ,
    A_DEFLONG,
    A_DEFFLOAT,
    A_DEFSYM,
    A_GIMME,
    A_CANT,
    A_SEMI,
    A_COMMA,
    A_DOLLAR,
    A_DOLLSYM,
    A_GIMMEBACK,
};

#define KOVRA_MAX_TYPED_ARGS 6

struct t_symbol {
    const char* s_name;
    struct t_object* s_thing;
};

struct t_object;

union word {
    t_atom_long w_long;
    t_atom_float w_float;
    t_symbol* w_sym;
    t_object* w_obj;
};

struct t_atom {
    short a_type;
    union word a_w;
};

struct t_class;
struct kovra_object_info;

// The object header. Records of externals begin with one; object_alloc zeroes
// every byte after it and aligns the record for any C++ member.
struct t_object {
    t_class* o_class;
    kovra_object_info* o_info;
};

// Class flags. With CLASS_FLAG_NEWDICTIONARY the new routine receives the box's
// arguments as usual and, out of band, a creation dictionary of the box's
// attribute values (object_dictionaryarg).
enum : long {
    CLASS_FLAG_BOX = 0x1,
    CLASS_FLAG_NEWDICTIONARY = 0x4,
};

struct t_class {
    long c_flags;
    void* c_impl;  // host-private
};

// ---------------------------------------------------------------- symbols
KOVRA_HOST_API t_symbol* gensym(const char* text);
KOVRA_HOST_API t_symbol* gensym_tr(const char* text);
KOVRA_HOST_API t_symbol* symbol_unique(void);

struct t_common_symbols_table {
    t_symbol* s_nothing;  // the empty symbol
    t_symbol* s_bang;
    t_symbol* s_int;
    t_symbol* s_long;
    t_symbol* s_float;
    t_symbol* s_float32;
    t_symbol* s_float64;
    t_symbol* s_char;
    t_symbol* s_sym;
    t_symbol* s_symbol;
    t_symbol* s_atom;
    t_symbol* s_list;
    t_symbol* s_anything;
    t_symbol* s_box;
    t_symbol* s_nobox;
    t_symbol* s_modified;
    t_symbol* s_dumpout;
    t_symbol* s_notify;
    t_symbol* s_assist;
    t_symbol* s_inletinfo;
    t_symbol* s_free;
    t_symbol* s_attr_modified;
    t_symbol* s_set;
    t_symbol* s_get;
    t_symbol* s_getname;
    t_symbol* s_dictionary;
};

KOVRA_HOST_API void common_symbols_init(void);
KOVRA_HOST_API t_common_symbols_table* common_symbols_gettable(void);

#define _sym_nothing (common_symbols_gettable()->s_nothing)
#define _sym_bang (common_symbols_gettable()->s_bang)
#define _sym_int (common_symbols_gettable()->s_int)
#define _sym_long (common_symbols_gettable()->s_long)
#define _sym_float (common_symbols_gettable()->s_float)
#define _sym_float32 (common_symbols_gettable()->s_float32)
#define _sym_float64 (common_symbols_gettable()->s_float64)
#define _sym_char (common_symbols_gettable()->s_char)
#define _sym_sym (common_symbols_gettable()->s_sym)
#define _sym_symbol (common_symbols_gettable()->s_symbol)
#define _sym_atom (common_symbols_gettable()->s_atom)
#define _sym_list (common_symbols_gettable()->s_list)
#define _sym_anything (common_symbols_gettable()->s_anything)
#define _sym_box (common_symbols_gettable()->s_box)
#define _sym_nobox (common_symbols_gettable()->s_nobox)
#define _sym_modified (common_symbols_gettable()->s_modified)
#define _sym_dumpout (common_symbols_gettable()->s_dumpout)
#define _sym_notify (common_symbols_gettable()->s_notify)
#define _sym_assist (common_symbols_gettable()->s_assist)
#define _sym_attr_modified (common_symbols_gettable()->s_attr_modified)

// ---------------------------------------------------------------- atoms
KOVRA_HOST_API t_max_err atom_setlong(t_atom* a, t_atom_long value);
KOVRA_HOST_API t_max_err atom_setfloat(t_atom* a, double value);
KOVRA_HOST_API t_max_err atom_setsym(t_atom* a, t_symbol* value);
KOVRA_HOST_API t_max_err atom_setobj(t_atom* a, void* value);
KOVRA_HOST_API t_atom_long atom_getlong(const t_atom* a);   // float truncates, symbol 0
KOVRA_HOST_API t_atom_float atom_getfloat(const t_atom* a); // symbol 0
KOVRA_HOST_API t_symbol* atom_getsym(const t_atom* a);      // number: the empty symbol
KOVRA_HOST_API void* atom_getobj(const t_atom* a);
KOVRA_HOST_API long atom_gettype(const t_atom* a);
KOVRA_HOST_API t_atom_long atom_getcharfix(const t_atom* a);  // clamped to 0..255
// Writes the atom's text as the Max window shows it (docs/host.md).
KOVRA_HOST_API t_max_err atom_gettext_one(const t_atom* a, char* text, long size);
enum : long {
    OBEX_UTIL_ATOM_GETTEXT_DEFAULT = 0x0,
    OBEX_UTIL_ATOM_GETTEXT_SYM_NO_QUOTE = 0x2,   // symbols never quoted
    OBEX_UTIL_ATOM_GETTEXT_SYM_FORCE_QUOTE = 0x8,
};
// The atoms' text separated by blanks; by default symbols that hold blanks,
// quotes, nothing, or read as numbers are quoted. Allocates *text (sysmem) when
// it is null; *textsize is then the size including the terminating zero.
KOVRA_HOST_API t_max_err atom_gettext(long ac, const t_atom* av, long* textsize, char** text,
                                      long flags);
// Parses text into atoms by the host's word rules (docs/host.md); allocates
// *av (sysmem) when *ac is 0 or *av null, else fills at most *ac atoms.
KOVRA_HOST_API t_max_err atom_setparse(long* ac, t_atom** av, const char* parsestr);
// Uses the caller's atoms when *ac and *av are given (*alloc = 0), else
// allocates minsize atoms with sysmem (*alloc = 1).
KOVRA_HOST_API t_max_err atom_alloc(long* ac, t_atom** av, char* alloc);
KOVRA_HOST_API t_max_err atom_alloc_array(long minsize, long* ac, t_atom** av, char* alloc);

// ---------------------------------------------------------------- memory
KOVRA_HOST_API t_ptr sysmem_newptr(long size);
KOVRA_HOST_API t_ptr sysmem_newptrclear(long size);
KOVRA_HOST_API t_ptr sysmem_resizeptr(void* ptr, long size);
KOVRA_HOST_API void sysmem_freeptr(void* ptr);
KOVRA_HOST_API void sysmem_copyptr(const void* src, void* dst, long bytes);
KOVRA_HOST_API t_handle sysmem_newhandle(long size);
KOVRA_HOST_API t_max_err sysmem_resizehandle(t_handle h, long size);
KOVRA_HOST_API long sysmem_handlesize(t_handle h);
KOVRA_HOST_API void sysmem_freehandle(t_handle h);
KOVRA_HOST_API char* getbytes(long size);
KOVRA_HOST_API void freebytes(void* ptr, long size);

// ---------------------------------------------------------------- classes
// The argument types end with 0 (A_NOTHING), as the host's class_new takes them.
KOVRA_HOST_API t_class* class_new_imp(const char* name, method mnew, method mfree, long size,
                                      method mmenu, const short* types);
template <typename... Types>
inline t_class* class_new(const char* name, method mnew, method mfree, long size, method mmenu,
                          Types... types) {
    const short list[] = {static_cast<short>(types)..., A_NOTHING};
    return class_new_imp(name, mnew, mfree, size, mmenu, list);
}
KOVRA_HOST_API t_max_err class_addmethod(t_class* c, method m, const char* name, ...);
KOVRA_HOST_API t_max_err class_register(t_symbol* name_space, t_class* c);
KOVRA_HOST_API t_class* class_findbyname(t_symbol* name_space, t_symbol* classname);
KOVRA_HOST_API t_symbol* class_nameget(t_class* c);
KOVRA_HOST_API t_max_err class_addattr(t_class* c, t_object* attr);
KOVRA_HOST_API t_max_err class_attr_addattr_parse(t_class* c, const char* attrname,
                                                  const char* attrname2, t_symbol* type,
                                                  long flags, const char* text);
KOVRA_HOST_API t_max_err class_attr_addattr_format(t_class* c, const char* attrname,
                                                   const char* attrname2, t_symbol* type,
                                                   long flags, const char* fmt, ...);

#define CLASS_BOX gensym("box")
#define CLASS_NOBOX gensym("nobox")

// ---------------------------------------------------------------- objects
KOVRA_HOST_API void* object_alloc(t_class* c);
KOVRA_HOST_API t_max_err object_free(void* x);
KOVRA_HOST_API t_symbol* object_classname(void* x);
KOVRA_HOST_API t_class* object_class(void* x);
// Non-zero when the object's class is called name.
KOVRA_HOST_API long object_classname_compare(void* x, t_symbol* name);
// Calls the routine bound to the selector (typed routines take the arguments as
// pointer-width values: integers for A_LONG, symbols for A_SYM). Synchronous,
// in the caller's thread. Returns the routine's result, or null when the
// object has no such routine or its free has begun.
KOVRA_HOST_API void* object_method_imp(void* x, t_symbol* s, long argc, void** argv);
// Sends a message as a patch would (dispatch rules of docs/host.md).
KOVRA_HOST_API t_max_err object_method_typed(void* x, t_symbol* s, long argc, t_atom* argv,
                                             t_atom* rv);

namespace kovra::detail {
template <typename T>
inline void* methodArgument(T value) {
    if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
        return reinterpret_cast<void*>(value);  // a perform routine for dsp_add64
    } else if constexpr (std::is_pointer_v<T>) {
        return const_cast<void*>(static_cast<const void*>(value));
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return nullptr;
    } else {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>,
                      "object_method passes pointers and integers only");
        return reinterpret_cast<void*>(static_cast<intptr_t>(value));
    }
}
}  // namespace kovra::detail

template <typename... Args>
inline void* object_method(void* x, t_symbol* s, Args... args) {
    static_assert(sizeof...(Args) <= 8, "at most eight arguments");
    void* argv[sizeof...(Args) + 1] = {kovra::detail::methodArgument(args)..., nullptr};
    return object_method_imp(x, s, static_cast<long>(sizeof...(Args)), argv);
}

KOVRA_HOST_API void object_obex_store(void* x, t_symbol* key, t_object* value);
KOVRA_HOST_API t_max_err object_obex_lookup(void* x, t_symbol* key, t_object** value);
// Sends the message out of the outlet stored under "dumpout" (nothing without
// one). Externals bind it as their "dumpout" method (A_CANT).
KOVRA_HOST_API void object_obex_dumpout(void* x, t_symbol* s, long argc, t_atom* argv);

// ---------------------------------------------------------------- inlets and outlets
KOVRA_HOST_API void* proxy_new(void* x, long id, long* stuffloc);
KOVRA_HOST_API long proxy_getinlet(t_object* master);
KOVRA_HOST_API void* intin(void* x, short n);    // sends "in<n>" (A_LONG)
KOVRA_HOST_API void* floatin(void* x, short n);  // sends "ft<n>" (A_FLOAT)
KOVRA_HOST_API void inlet_delete(void* inlet);

KOVRA_HOST_API void* outlet_new(void* x, const char* type);
KOVRA_HOST_API void* bangout(void* x);
KOVRA_HOST_API void* intout(void* x);
KOVRA_HOST_API void* floatout(void* x);
KOVRA_HOST_API void* listout(void* x);
KOVRA_HOST_API void* outlet_bang(void* o);
KOVRA_HOST_API void* outlet_int(void* o, t_atom_long n);
KOVRA_HOST_API void* outlet_float(void* o, double f);
KOVRA_HOST_API void* outlet_list(void* o, t_symbol* s, short ac, t_atom* av);
KOVRA_HOST_API void* outlet_anything(void* o, t_symbol* s, short ac, t_atom* av);
// One number goes out as int or float, atoms led by a symbol as that message,
// several atoms led by a number as a list.
KOVRA_HOST_API void* outlet_atoms(void* o, short ac, t_atom* av);

enum { ASSIST_INLET = 1, ASSIST_OUTLET = 2 };
#define KOVRA_ASSIST_MAX 512
KOVRA_HOST_API void stdinletinfo(t_object* s, void* b, long a, char* t);

// ---------------------------------------------------------------- attributes
enum : long {
    ATTR_FLAGS_NONE = 0,
    ATTR_GET_OPAQUE = 0x1,
    ATTR_SET_OPAQUE = 0x2,
    ATTR_GET_OPAQUE_USER = 0x100,
    ATTR_SET_OPAQUE_USER = 0x200,
};

KOVRA_HOST_API t_object* attr_offset_new(const char* name, t_symbol* type, long flags,
                                         method mget, method mset, long offset);
KOVRA_HOST_API t_object* attr_offset_array_new(const char* name, t_symbol* type, long size,
                                               long flags, method mget, method mset,
                                               long offsetcount, long offset);
KOVRA_HOST_API t_max_err attr_args_process(void* x, short ac, t_atom* av);
KOVRA_HOST_API long attr_args_offset(short ac, t_atom* av);
KOVRA_HOST_API t_max_err object_attr_getvalueof(void* x, t_symbol* s, long* argc, t_atom** argv);
KOVRA_HOST_API t_max_err object_attr_setvalueof(void* x, t_symbol* s, long argc, t_atom* argv);
KOVRA_HOST_API t_atom_long object_attr_getlong(void* x, t_symbol* s);
KOVRA_HOST_API t_atom_float object_attr_getfloat(void* x, t_symbol* s);
KOVRA_HOST_API t_symbol* object_attr_getsym(void* x, t_symbol* s);
KOVRA_HOST_API t_max_err object_attr_setlong(void* x, t_symbol* s, t_atom_long c);
KOVRA_HOST_API t_max_err object_attr_setfloat(void* x, t_symbol* s, t_atom_float c);
KOVRA_HOST_API t_max_err object_attr_setsym(void* x, t_symbol* s, t_symbol* c);
// The named property of an attribute ("label", "style", "default", ...) as text;
// 0 when set, MAX_ERR_GENERIC when the attribute or property does not exist.
KOVRA_HOST_API t_max_err object_attr_getproperty(void* x, t_symbol* attr, t_symbol* property,
                                                 char* text, long size);

#define calcoffset(x, y) ((long)(size_t)(&(((x*)0)->y)))

#define CLASS_ATTR_CHAR(c, attrname, flags, structname, structmember)                           \
    class_addattr((c), attr_offset_new(attrname, _sym_char, (flags), (method)0L, (method)0L,   \
                                       calcoffset(structname, structmember)))
#define CLASS_ATTR_LONG(c, attrname, flags, structname, structmember)                           \
    class_addattr((c), attr_offset_new(attrname, _sym_long, (flags), (method)0L, (method)0L,   \
                                       calcoffset(structname, structmember)))
#define CLASS_ATTR_FLOAT(c, attrname, flags, structname, structmember)                          \
    class_addattr((c), attr_offset_new(attrname, _sym_float32, (flags), (method)0L,            \
                                       (method)0L, calcoffset(structname, structmember)))
#define CLASS_ATTR_DOUBLE(c, attrname, flags, structname, structmember)                         \
    class_addattr((c), attr_offset_new(attrname, _sym_float64, (flags), (method)0L,            \
                                       (method)0L, calcoffset(structname, structmember)))
#define CLASS_ATTR_SYM(c, attrname, flags, structname, structmember)                            \
    class_addattr((c), attr_offset_new(attrname, _sym_symbol, (flags), (method)0L,             \
                                       (method)0L, calcoffset(structname, structmember)))
#define CLASS_ATTR_ATOM(c, attrname, flags, structname, structmember)                           \
    class_addattr((c), attr_offset_new(attrname, _sym_atom, (flags), (method)0L, (method)0L,   \
                                       calcoffset(structname, structmember)))

#define CLASS_ATTR_ACCESSORS(c, attrname, getter, setter)                                      \
    do {                                                                                       \
        class_attr_addattr_parse((c), attrname, "getmethod", _sym_nothing, 0, "");             \
        kovra_class_attr_setaccessors((c), attrname, (method)(void (*)())(getter),           \
                                      (method)(void (*)())(setter));                           \
    } while (0)
#define CLASS_ATTR_LABEL(c, attrname, flags, labelstr)                                         \
    class_attr_addattr_format(c, attrname, "label", _sym_symbol, flags, "s", gensym(labelstr))
#define CLASS_ATTR_STYLE(c, attrname, flags, stylestr)                                         \
    class_attr_addattr_format(c, attrname, "style", _sym_symbol, flags, "s", gensym(stylestr))
#define CLASS_ATTR_STYLE_LABEL(c, attrname, flags, stylestr, labelstr)                         \
    do {                                                                                       \
        CLASS_ATTR_STYLE(c, attrname, flags, stylestr);                                        \
        CLASS_ATTR_LABEL(c, attrname, flags, labelstr);                                        \
    } while (0)
#define CLASS_ATTR_SAVE(c, attrname, flags)                                                    \
    class_attr_addattr_parse(c, attrname, "save", _sym_long, flags, "1")
#define CLASS_ATTR_DEFAULT(c, attrname, flags, parsestr)                                       \
    class_attr_addattr_parse(c, attrname, "default", _sym_nothing, flags, parsestr)
#define CLASS_ATTR_DEFAULT_SAVE(c, attrname, flags, parsestr)                                  \
    do {                                                                                       \
        CLASS_ATTR_DEFAULT(c, attrname, flags, parsestr);                                      \
        CLASS_ATTR_SAVE(c, attrname, flags);                                                   \
    } while (0)
#define CLASS_ATTR_ENUMVALS(c, attrname, flags, parsestr)                                      \
    class_attr_addattr_parse(c, attrname, "enumvals", _sym_atom, flags, parsestr)
#define CLASS_ATTR_ENUM(c, attrname, flags, parsestr)                                          \
    do {                                                                                       \
        CLASS_ATTR_STYLE(c, attrname, flags, "enum");                                          \
        CLASS_ATTR_ENUMVALS(c, attrname, flags, parsestr);                                     \
    } while (0)
#define CLASS_ATTR_ENUMINDEX(c, attrname, flags, parsestr)                                     \
    do {                                                                                       \
        CLASS_ATTR_STYLE(c, attrname, flags, "enumindex");                                     \
        CLASS_ATTR_ENUMVALS(c, attrname, flags, parsestr);                                     \
    } while (0)
#define CLASS_ATTR_ORDER(c, attrname, flags, parsestr)                                         \
    class_attr_addattr_parse(c, attrname, "order", _sym_long, flags, parsestr)

// Installs custom accessors; a null pointer keeps the host's default accessor.
// Setters: t_max_err set(Obj* x, void* attr, long argc, t_atom* argv).
// Getters: t_max_err get(Obj* x, void* attr, long* argc, t_atom** argv); they
// allocate *argv with sysmem_newptr when it is null (caller frees it).
KOVRA_HOST_API t_max_err kovra_class_attr_setaccessors(t_class* c, const char* attrname,
                                                       method getter, method setter);

// ---------------------------------------------------------------- dictionaries
#include "kovra/dictionary.h"

// The creation dictionary (CLASS_FLAG_NEWDICTIONARY). While the class's new
// routine runs, object_dictionaryarg gives the box dictionary (the box's
// attribute values: saved ones, then the `@` words typed in the box); the
// arguments are not read, the dictionary never travels in them. The host owns
// it; it lives as long as the object. attr_dictionary_process applies the
// entries that name attributes through their setters; see docs/host.md for
// the order of defaults, `@` arguments and dictionary values.
KOVRA_HOST_API t_dictionary* object_dictionaryarg(long ac, t_atom* av);
KOVRA_HOST_API t_max_err attr_dictionary_process(void* x, t_dictionary* d);

// ---------------------------------------------------------------- named binding
KOVRA_HOST_API t_max_err globalsymbol_bind(t_object* x, const char* name, long flags);
KOVRA_HOST_API void globalsymbol_unbind(t_object* x, const char* name, long flags);
// Returns the object bound to (name, classname), or null, and subscribes x to
// the notifications of that name until globalsymbol_dereference.
KOVRA_HOST_API void* globalsymbol_reference(t_object* x, const char* name, const char* classname);
KOVRA_HOST_API void globalsymbol_dereference(t_object* x, const char* name,
                                             const char* classname);
// Calls `notify` of every object referencing (name, class of sender):
// t_max_err notify(Obj* x, t_symbol* name, t_symbol* msg, void* sender, void* data),
// synchronously in the caller's thread.
KOVRA_HOST_API t_max_err globalsymbol_notify(t_object* sender, const char* name, t_symbol* msg,
                                             void* data);

// ---------------------------------------------------------------- Max window
KOVRA_HOST_API void object_post(t_object* x, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
KOVRA_HOST_API void object_warn(t_object* x, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
KOVRA_HOST_API void object_error(t_object* x, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
KOVRA_HOST_API void post(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
KOVRA_HOST_API void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- threads
typedef struct kovra_systhread* t_systhread;
typedef struct kovra_systhread_mutex* t_systhread_mutex;
typedef struct kovra_systhread_cond* t_systhread_cond;

enum { SYSTHREAD_MUTEX_NORMAL = 0, SYSTHREAD_MUTEX_RECURSIVE = 1 };

// entryproc has the signature void* fn(void* arg).
KOVRA_HOST_API long systhread_create(method entryproc, void* arg, long stacksize, long priority,
                                     long flags, t_systhread* thread);
KOVRA_HOST_API long systhread_join(t_systhread thread, unsigned int* retval);
KOVRA_HOST_API long systhread_detach(t_systhread thread);
KOVRA_HOST_API void systhread_exit(long status) __attribute__((noreturn));
KOVRA_HOST_API t_systhread systhread_self(void);
KOVRA_HOST_API short systhread_ismainthread(void);
KOVRA_HOST_API void systhread_sleep(long milliseconds);

KOVRA_HOST_API long systhread_mutex_new(t_systhread_mutex* pmutex, long flags);
KOVRA_HOST_API long systhread_mutex_free(t_systhread_mutex pmutex);
KOVRA_HOST_API long systhread_mutex_lock(t_systhread_mutex pmutex);
KOVRA_HOST_API long systhread_mutex_unlock(t_systhread_mutex pmutex);
KOVRA_HOST_API long systhread_mutex_trylock(t_systhread_mutex pmutex);  // 0: taken

KOVRA_HOST_API long systhread_cond_new(t_systhread_cond* pcond, long flags);
KOVRA_HOST_API long systhread_cond_free(t_systhread_cond pcond);
KOVRA_HOST_API long systhread_cond_wait(t_systhread_cond pcond, t_systhread_mutex pmutex);
KOVRA_HOST_API long systhread_cond_signal(t_systhread_cond pcond);
KOVRA_HOST_API long systhread_cond_broadcast(t_systhread_cond pcond);

// ---------------------------------------------------------------- main loop and scheduler
typedef struct kovra_qelem t_qelem;
typedef t_object t_clock;  // a host object: free it with object_free or freeobject

// Routines: void fn(void* obj).
KOVRA_HOST_API t_qelem* qelem_new(void* obj, method fn);
KOVRA_HOST_API void qelem_set(t_qelem* q);
KOVRA_HOST_API void qelem_unset(t_qelem* q);
KOVRA_HOST_API void qelem_free(t_qelem* q);
KOVRA_HOST_API void qelem_front(t_qelem* q);

KOVRA_HOST_API t_clock* clock_new(void* obj, method fn);
KOVRA_HOST_API void clock_delay(t_clock* c, long milliseconds);
KOVRA_HOST_API void clock_fdelay(t_clock* c, double milliseconds);
KOVRA_HOST_API void clock_unset(t_clock* c);
KOVRA_HOST_API void freeobject(t_object* x);

// Routines: void fn(Obj* x, t_symbol* s, short argc, t_atom* argv).
KOVRA_HOST_API void* defer(void* obj, method fn, t_symbol* s, short argc, t_atom* argv);
KOVRA_HOST_API void* defer_low(void* obj, method fn, t_symbol* s, short argc, t_atom* argv);

KOVRA_HOST_API double gettime_forobject(t_object* x);

// ---------------------------------------------------------------- files and dialogs
#define MAX_PATH_CHARS 2048
#define MAX_FILENAME_CHARS 512

typedef struct kovra_filehandle* t_filehandle;

enum { READ_PERM = 1, WRITE_PERM = 2, RW_PERM = 3 };
enum { PATH_STYLE_MAX = 0, PATH_STYLE_NATIVE = 1, PATH_STYLE_SLASH = 2 };
enum { PATH_TYPE_ABSOLUTE = 1 };

typedef long t_sysfile_text_flags;
enum : long {
    TEXT_LB_NATIVE = 0x1,
    TEXT_LB_MAC = 0x2,
    TEXT_LB_PC = 0x4,
    TEXT_LB_UNIX = 0x8,
    TEXT_NULL_TERMINATE = 0x20,
};

KOVRA_HOST_API short path_getdefault(void);
KOVRA_HOST_API short locatefile_extended(char* name, short* outvol, t_fourcc* outtype,
                                         const t_fourcc* filetypelist, short numtypes);
KOVRA_HOST_API short path_topathname(short path, const char* file, char* name);
KOVRA_HOST_API short path_frompathname(const char* name, short* path, char* filename);
KOVRA_HOST_API short path_createsysfile(const char* name, short path, t_fourcc type,
                                        t_filehandle* ref);
KOVRA_HOST_API short path_opensysfile(const char* name, short path, t_filehandle* ref,
                                      short perm);
KOVRA_HOST_API t_max_err path_toabsolutesystempath(short in_path, const char* in_filename,
                                                   char* out_filepath);
KOVRA_HOST_API t_max_err sysfile_write(t_filehandle f, t_ptr_size* count, const void* bufptr);
KOVRA_HOST_API t_max_err sysfile_read(t_filehandle f, t_ptr_size* count, void* bufptr);
KOVRA_HOST_API t_max_err sysfile_geteof(t_filehandle f, t_ptr_size* logeof);
KOVRA_HOST_API t_max_err sysfile_seteof(t_filehandle f, t_ptr_size logeof);
KOVRA_HOST_API t_max_err sysfile_close(t_filehandle f);
KOVRA_HOST_API t_max_err sysfile_readtextfile(t_filehandle f, t_handle htext, t_ptr_size maxlen,
                                              t_sysfile_text_flags flags);
KOVRA_HOST_API t_max_err sysfile_writetextfile(t_filehandle f, t_handle htext,
                                               t_sysfile_text_flags flags);
KOVRA_HOST_API char* strncpy_zero(char* dst, const char* src, long size);
KOVRA_HOST_API short saveasdialog_extended(char* name, short* vol, t_fourcc* type,
                                           t_fourcc* typelist, short numtypes);  // 0: chosen
KOVRA_HOST_API short open_dialog(char* name, short* volptr, t_fourcc* typeptr, t_fourcc* types,
                                 short ntypes);  // 0: chosen

// ---------------------------------------------------------------- expressions
// The host's expression evaluator (docs/host.md). expr_new reads the atoms as
// one expression text and gives a compiled expression in one block that
// sysmem_freeptr releases, or null on a parse error; types (nine atoms, or
// null) gets A_FLOAT for each slot used as $fN, A_LONG for $iN, and keeps the
// others as they were (all-zero atoms: no type). expr_eval computes it in
// double precision with argv[N-1] as the value of $fN/$iN (missing ones 0) and
// sets result to a float atom; it returns 0, or 1 when it cannot run.
typedef struct kovra_expr t_expr;
KOVRA_HOST_API t_expr* expr_new(long argc, t_atom* argv, t_atom* types);
KOVRA_HOST_API short expr_eval(t_expr* x, long argc, t_atom* argv, t_atom* result);

#include "kovra/audio.h"
#include "kovra/graphics.h"  // drawing: matrices, surfaces, contexts, text, SVG
#include "kovra/box.h"       // boxes in a patcher view: paint, layer images, mouse
