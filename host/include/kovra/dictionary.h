// Host dictionaries, the objects their values hold (atom arrays, strings),
// the registry of named dictionaries and subscription by name. Part of the
// host API (max.h includes it); docs/host-dictionaries.md gives the rules.
#pragma once

#include "kovra/max.h"

// A host object of the class "dictionary": keys are symbols, kept in the
// order of their first entry; each holds one value. Appending to a key that
// exists replaces its value and keeps the key's place. Every call locks the
// dictionary, so each is safe from any thread; a sequence of calls is not one
// step. No call notifies anyone (object_notify does).
//
// A value is one atom, or a list: appendatoms with several atoms (or none)
// stores them as one atom array. A dictionary owns every dictionary, atom
// array and string object its values hold, however it was appended: replacing,
// deleting or clearing an entry frees it, and so does freeing the dictionary.
// Such an object may be held in one place only. Other objects in A_OBJ atoms
// are references and never freed.
struct t_dictionary;
// An immutable list of atoms (a host object; object_free). It owns the
// dictionaries, atom arrays and strings among its atoms.
struct t_atomarray;
// An immutable text (a host object; object_free).
struct t_string;

KOVRA_HOST_API t_dictionary* dictionary_new(void);
KOVRA_HOST_API t_max_err dictionary_appendatom(t_dictionary* d, t_symbol* key, const t_atom* value);
KOVRA_HOST_API t_max_err dictionary_appendatoms(t_dictionary* d, t_symbol* key, long argc,
                                                const t_atom* argv);
KOVRA_HOST_API t_max_err dictionary_appendlong(t_dictionary* d, t_symbol* key, t_atom_long value);
KOVRA_HOST_API t_max_err dictionary_appendfloat(t_dictionary* d, t_symbol* key, double value);
KOVRA_HOST_API t_max_err dictionary_appendsym(t_dictionary* d, t_symbol* key, t_symbol* value);
// Takes ownership of the dictionary (MAX_ERR_INVALID_PTR for anything else).
KOVRA_HOST_API t_max_err dictionary_appenddictionary(t_dictionary* d, t_symbol* key,
                                                     t_object* value);
// Takes ownership of the atom array.
KOVRA_HOST_API t_max_err dictionary_appendatomarray(t_dictionary* d, t_symbol* key,
                                                    t_object* value);
// Stores a new string object holding a copy of the text.
KOVRA_HOST_API t_max_err dictionary_appendstring(t_dictionary* d, t_symbol* key, const char* value);
// The value as one atom: a single atom as itself; a list, a sub-dictionary or
// a string as an A_OBJ atom of the object the dictionary holds (valid while
// the entry stays). MAX_ERR_GENERIC when there is no such entry.
KOVRA_HOST_API t_max_err dictionary_getatom(const t_dictionary* d, t_symbol* key, t_atom* value);
// The first atom of the entry's atoms (below), read as atom_getlong and its
// kin; MAX_ERR_GENERIC for a missing entry or an empty list.
KOVRA_HOST_API t_max_err dictionary_getlong(const t_dictionary* d, t_symbol* key,
                                            t_atom_long* value);
KOVRA_HOST_API t_max_err dictionary_getfloat(const t_dictionary* d, t_symbol* key, double* value);
KOVRA_HOST_API t_max_err dictionary_getsym(const t_dictionary* d, t_symbol* key, t_symbol** value);
// The entry's atoms: a list's atoms, or the single atom. Valid until the entry
// changes or the dictionary goes.
KOVRA_HOST_API t_max_err dictionary_getatoms(const t_dictionary* d, t_symbol* key, long* argc,
                                             t_atom** argv);
// A copy of the entry's atoms, in the caller's atoms when *argc and *argv are
// given and large enough, else allocated (sysmem_freeptr).
KOVRA_HOST_API t_max_err dictionary_copyatoms(const t_dictionary* d, t_symbol* key, long* argc,
                                              t_atom** argv);
// The sub-dictionary, atom array or string the entry holds (not retained);
// MAX_ERR_GENERIC when the entry holds something else or is missing.
KOVRA_HOST_API t_max_err dictionary_getdictionary(const t_dictionary* d, t_symbol* key,
                                                  t_object** value);
KOVRA_HOST_API t_max_err dictionary_getatomarray(const t_dictionary* d, t_symbol* key,
                                                 t_object** value);
KOVRA_HOST_API t_max_err dictionary_getstring(const t_dictionary* d, t_symbol* key,
                                              const char** value);
KOVRA_HOST_API long dictionary_entryisdictionary(const t_dictionary* d, t_symbol* key);
KOVRA_HOST_API long dictionary_entryisatomarray(const t_dictionary* d, t_symbol* key);
KOVRA_HOST_API long dictionary_entryisstring(const t_dictionary* d, t_symbol* key);
KOVRA_HOST_API long dictionary_hasentry(const t_dictionary* d, t_symbol* key);
KOVRA_HOST_API t_atom_long dictionary_getentrycount(const t_dictionary* d);
// The keys in order; release them with dictionary_freekeys.
KOVRA_HOST_API t_max_err dictionary_getkeys(const t_dictionary* d, long* numkeys, t_symbol*** keys);
KOVRA_HOST_API void dictionary_freekeys(t_dictionary* d, long numkeys, t_symbol** keys);
// Removes the entry and frees what it owns.
KOVRA_HOST_API t_max_err dictionary_deleteentry(t_dictionary* d, t_symbol* key);
// Removes the entry without freeing its value: the caller, which got the value
// with dictionary_getatom first, owns it from now on (appending it elsewhere
// hands it on). A key appended again goes to the end.
KOVRA_HOST_API t_max_err dictionary_chuckentry(t_dictionary* d, t_symbol* key);
KOVRA_HOST_API t_max_err dictionary_clear(t_dictionary* d);

// ---------------------------------------------------------------- atom arrays and strings
// A copy of the atoms; it takes ownership of the dictionaries, atom arrays and
// strings among them. Null without memory.
KOVRA_HOST_API t_atomarray* atomarray_new(long ac, t_atom* av);
// The array's own atoms (valid as long as the array).
KOVRA_HOST_API t_max_err atomarray_getatoms(t_atomarray* x, long* ac, t_atom** av);
KOVRA_HOST_API t_atom_long atomarray_getsize(t_atomarray* x);
KOVRA_HOST_API t_max_err atomarray_getindex(t_atomarray* x, long index, t_atom* av);
// Adds a copy of the atom at the end, taking ownership of a dictionary, atom
// array or string it holds; without memory nothing is added.
KOVRA_HOST_API void atomarray_appendatom(t_atomarray* x, t_atom* a);
KOVRA_HOST_API t_string* string_new(const char* psz);
// The text (valid as long as the string); null for anything but a string.
KOVRA_HOST_API const char* string_getptr(t_string* x);

// ---------------------------------------------------------------- named dictionaries
// Registers the dictionary under *name (a new unique name when *name is null
// or the empty symbol, written back to *name) and gives d; the registration
// holds the caller's reference. Null when the name belongs to another
// dictionary or d is registered already under another name. Subscribers of
// the name then hear "subscribe_attach" (on the main thread).
KOVRA_HOST_API t_dictionary* dictobj_register(t_dictionary* d, t_symbol** name);
// The dictionary registered under the name, with one more reference, or null.
KOVRA_HOST_API t_dictionary* dictobj_findregistered_retain(t_symbol* name);
// Gives back one reference; the last one unregisters and frees the dictionary.
// A registered dictionary is released this way, never with object_free.
KOVRA_HOST_API t_max_err dictobj_release(t_dictionary* d);
// The name a dictionary is registered under, or null.
KOVRA_HOST_API t_symbol* dictobj_namefromptr(t_dictionary* d);

// ---------------------------------------------------------------- subscription
// Attaches x to the object registered under (name_space, name), now or when
// one is registered later, whose class is classname (null or the empty
// symbol: any class). x's `notify` then gets "subscribe_attach" on the main
// thread (queued even when called there; dropped when x is freed first), and
// every object_notify of that object. Counted: each subscribe needs its
// unsubscribe. Returns the object registered now, or null.
KOVRA_HOST_API void* object_subscribe(t_symbol* name_space, t_symbol* name, t_symbol* classname,
                                      void* x);
KOVRA_HOST_API t_max_err object_unsubscribe(t_symbol* name_space, t_symbol* name,
                                            t_symbol* classname, void* x);
// Calls `notify` (x, registered name, msg, sender, data) of every object
// attached to the registered object `sender`, synchronously in the caller's
// thread, with no host lock held.
KOVRA_HOST_API t_max_err object_notify(void* sender, t_symbol* msg, void* data);
