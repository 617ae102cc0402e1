// kovra.stream: a named byte stream that every object of the same name shares,
// read and changed through the internal_ protocol that other externals call.
#include "guarded.h"
#include "host.h"

#include "atom_bytes.h"
#include "byte_vector.h"
#include "credits.h"
#include "file_name.h"
#include "long_output.h"
#include "object_record.h"
#include "same_name_registry.h"
#include "stream_data.h"

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

namespace kovra::stream {

struct StreamObject {
    t_object header;
    void* dataOutlet = nullptr;
    void* changeOutlet = nullptr;
    void* clearOutlet = nullptr;
    NameMember<StreamData> shared;  // name, data and the bound flag
    // Watches taken from this let a send or a notifier find out, without touching the object, that
    // it has been freed in the meantime.
    Liveness liveness;

    explicit StreamObject(t_symbol* name);
    ~StreamObject();
};

namespace {

// The symbols are looked up once at load. Handlers can then call methods by symbol and compare
// notifications by pointer, because gensym gives the same pointer for the same text.
struct StreamSymbols {
    t_symbol* size;
    t_symbol* getname;
    t_symbol* addbyte;
    t_symbol* addarray;
    t_symbol* getbyte;
    t_symbol* getarray;
    t_symbol* insertbyte;
    t_symbol* insertarray;
    t_symbol* erasebyte;
    t_symbol* erasearray;
    t_symbol* replacebyte;
    t_symbol* replacearray;
    t_symbol* clear;
    t_symbol* beforeChange;
    t_symbol* afterChange;
    t_symbol* beforeClear;
    t_symbol* afterClear;
    t_symbol* notifyonchange;
    t_symbol* empty;
    t_symbol* className;

    // Turns the kind of notification reported by the stream data into the symbol that listeners
    // compare against in their notify method. A value outside the enumeration gives the empty
    // symbol.
    t_symbol* notification(Notification n) const {
        switch (n) {
        case Notification::BeforeChange:
            return beforeChange;
        case Notification::AfterChange:
            return afterChange;
        case Notification::BeforeClear:
            return beforeClear;
        case Notification::AfterClear:
            return afterClear;
        }
        return empty;
    }
};

StreamSymbols initStreamSymbols() {
    // The list is positional and all members have the same type, so its order must follow the
    // struct exactly. Two swapped entries would still compile and send, say, a getbyte call to
    // another method.
    return {
        gensym("internal_size"),        gensym("internal_getname"),
        gensym("internal_addbyte"),     gensym("internal_addarray"),
        gensym("internal_getbyte"),     gensym("internal_getarray"),
        gensym("internal_insertbyte"),  gensym("internal_insertarray"),
        gensym("internal_erasebyte"),   gensym("internal_erasearray"),
        gensym("internal_replacebyte"), gensym("internal_replacearray"),
        gensym("internal_clear"),       gensym("before_change"),
        gensym("after_change"),         gensym("before_clear"),
        gensym("after_clear"),          gensym("notifyonchange"),
        gensym(""),                     gensym("kovra.stream"),
    };
}

const StreamSymbols symbols = initStreamSymbols();
// One registry serves the whole plug-in: objects join it in their constructor, move within it on a
// name message and leave it in their destructor.
SameNameRegistry<StreamData> registry("kovra.stream");
t_class* streamClass = nullptr;

// Used by the patch messages: 300 becomes 255 and -5 becomes 0. The internal_ methods cast instead
// and keep the low eight bits, so 300 sent straight to them becomes 44.
t_atom_long clampByte(t_atom_long value) {
    return std::clamp<t_atom_long>(value, 0, 255);
}

// The atoms of this plug-in's byte outputs, kept from one output to the next.
ScratchAtoms outputAtoms;

// A receiver of one piece may free the object: the rest then stays behind.
void sendBytes(StreamObject* x, void* outlet, const ByteVector& bytes) {
    // The watch is captured by value, so the check between pieces stays valid even after x is
    // gone.
    outletBytes(outlet, bytes, outputAtoms, [watch = x->liveness.watch()] { return watch.alive(); });
}

void sendOne(void* outlet, t_atom_long value) {
    // An atom on the stack is enough, as the receivers run before outlet_list returns.
    t_atom atom;
    atom_setlong(&atom, value);
    outlet_list(outlet, nullptr, 1, &atom);
}

// A receiver of the first notification may free the object; it then sends
// no more.
auto notifier(StreamObject* x, t_symbol* name) {
    // The name comes from the same snapshot as the data, so before and after notifications go out
    // under one name even if a receiver renames the object in between. x is read only once the
    // watch says it is alive.
    return [x, name, watch = x->liveness.watch()](Notification n, ByteVector* bytes) {
        if (watch.alive()) {
            globalsymbol_notify(&x->header, name->s_name, symbols.notification(n), bytes);
        }
    };
}

// The common path of the internal_ methods that add, insert, erase or replace. The snapshot gives
// name and data as a pair that belong together, and its own hold on the data lasts for the call.
// With no data the change is dropped without an error.
void applyChange(StreamObject* x, const Change& change) {
    guarded(x, [&] {
        auto [name, data] = x->shared.snapshot();
        if (data) {
            data->change(change, notifier(x, name));
        }
    });
}

// A negative position wraps to a huge one, -1 to 2^64 - 1, so the stream data has a single
// unsigned range to check and no negative case.
uint64_t position(t_atom_long value) {
    return static_cast<uint64_t>(value);
}

// ------------------------------------------------------------ protocol

t_max_err stream_internal_size(StreamObject* x, t_atom_ulong* result) {
    // The result is set to 0 before the lookup, so an object without data reports an empty stream.
    // A null result pointer is accepted and ignored, as in the other getters.
    if (result) {
        *result = 0;
        if (auto data = x->shared.snapshot().record) {
            *result = data->size();
        }
    }
    return MAX_ERR_NONE;
}

t_max_err stream_internal_getname(StreamObject* x, t_symbol** result) {
    if (result) {
        *result = x->shared.name();
    }
    return MAX_ERR_NONE;
}

t_max_err stream_internal_addbyte(StreamObject* x, t_atom_long byte) {
    const auto value = static_cast<unsigned char>(byte);
    // The change is given the address of a local. That holds because applyChange runs to its end
    // before this method returns.
    applyChange(x, Change::append(&value, 1));
    return MAX_ERR_NONE;
}

t_max_err stream_internal_addarray(StreamObject* x, const ByteVector* bytes) {
    // A null array is no error: nothing changes, no notification is sent and the result is still
    // MAX_ERR_NONE.
    if (bytes) {
        applyChange(x, Change::append(bytes->data(), bytes->size()));
    }
    return MAX_ERR_NONE;
}

t_max_err stream_internal_getbyte(StreamObject* x, t_atom_long at, unsigned char* result) {
    // Without data the answer is 0, which a caller cannot tell from a stored byte 0; internal_size
    // tells the two apart.
    if (result) {
        *result = 0;
        if (auto data = x->shared.snapshot().record) {
            *result = data->getByte(position(at));
        }
    }
    return MAX_ERR_NONE;
}

t_max_err stream_internal_getarray(StreamObject* x, t_atom_long start, t_atom_long end,
                                   ByteVector* out) {
    if (out) {
        // Emptied before the lookup, so the caller never takes what the vector held before for the
        // answer when there is no data.
        out->clear();
        guarded(x, [&] {
            if (auto data = x->shared.snapshot().record) {
                data->getArray(position(start), position(end), *out);
            }
        });
    }
    return MAX_ERR_NONE;
}

t_max_err stream_internal_insertbyte(StreamObject* x, t_atom_long at, t_atom_long byte) {
    const auto value = static_cast<unsigned char>(byte);
    // As with append, the change points at the local value only for the length of this call.
    applyChange(x, Change::insert(position(at), &value, 1));
    return MAX_ERR_NONE;
}

t_max_err stream_internal_insertarray(StreamObject* x, t_atom_long at, const ByteVector* bytes) {
    if (bytes) {
        applyChange(x, Change::insert(position(at), bytes->data(), bytes->size()));
    }
    return MAX_ERR_NONE;
}

t_max_err stream_internal_erasebyte(StreamObject* x, t_atom_long at) {
    applyChange(x, Change::eraseByte(position(at)));
    return MAX_ERR_NONE;
}

t_max_err stream_internal_erasearray(StreamObject* x, t_atom_long start, t_atom_long end) {
    // Both ends go through the same unsigned conversion; the order and limits of the range are
    // left to the stream data.
    applyChange(x, Change::eraseRange(position(start), position(end)));
    return MAX_ERR_NONE;
}

t_max_err stream_internal_replacebyte(StreamObject* x, t_atom_long at, t_atom_long byte) {
    const auto value = static_cast<unsigned char>(byte);
    applyChange(x, Change::replaceByte(position(at), &value));
    return MAX_ERR_NONE;
}

t_max_err stream_internal_replacearray(StreamObject* x, t_atom_long start, t_atom_long end,
                                       const ByteVector* bytes) {
    if (bytes) {
        applyChange(x, Change::replaceRange(position(start), position(end), bytes->data(),
                                            bytes->size()));
    }
    return MAX_ERR_NONE;
}

t_max_err stream_internal_clear(StreamObject* x) {
    guarded(x, [&] {
        // Takes the same snapshot and notifier as applyChange but calls clear on the data, because
        // clearing has notifications of its own.
        auto [name, data] = x->shared.snapshot();
        if (data) {
            data->clear(notifier(x, name));
        }
    });
    return MAX_ERR_NONE;
}

// ------------------------------------------------------------ patch messages

void stream_bang(StreamObject* x) {
    guarded(x, [&] {
        // The content is copied into a local vector before sending, so a receiver that changes the
        // stream while the pieces go out does not alter what is being sent.
        ByteVector bytes;
        if (auto data = x->shared.snapshot().record) {
            data->readAll(bytes);
        }
        sendBytes(x, x->dataOutlet, bytes);
    });
}

void stream_name(StreamObject* x, t_symbol* name) {
    guarded(x, [&] { registry.rename(&x->header, x->shared, name); });
}

void stream_size(StreamObject* x) {
    t_atom_ulong size = 0;
    // The patch messages go through the object's own internal_ methods by symbol, so a patch and
    // another external share one implementation. size starts at 0, so a number goes out in any
    // case.
    object_method(x, symbols.size, &size);
    sendOne(x->dataOutlet, static_cast<t_atom_long>(size));
}

void stream_int(StreamObject* x, t_atom_long value) {
    // Clamped before the call, since internal_addbyte would otherwise wrap the value.
    object_method(x, symbols.addbyte, clampByte(value));
}

void stream_list(StreamObject* x, t_symbol*, long argc, t_atom* argv) {
    guarded(x, [&] {
        // The callee gets the address of this vector and uses it only during the call; the vector
        // is freed when the lambda ends.
        ByteVector bytes = bytesFromAtoms(argc, argv);
        object_method(x, symbols.addarray, &bytes);
    });
}

void stream_getbyte(StreamObject* x, t_atom_long at) {
    unsigned char byte = 0;
    object_method(x, symbols.getbyte, at, &byte);
    sendOne(x->dataOutlet, byte);
}

void stream_getarray(StreamObject* x, t_atom_long start, t_atom_long end) {
    guarded(x, [&] {
        ByteVector bytes;
        // The read finishes before anything is sent, so the output works on a private copy.
        object_method(x, symbols.getarray, start, end, &bytes);
        sendBytes(x, x->dataOutlet, bytes);
    });
}

void stream_insertbyte(StreamObject* x, t_atom_long at, t_atom_long value) {
    object_method(x, symbols.insertbyte, at, clampByte(value));
}

void stream_insertarray(StreamObject* x, t_symbol*, long argc, t_atom* argv) {
    // The first atom is the position and must be an int; otherwise the whole message is dropped.
    // "insertarray 2 10 20" inserts the bytes 10 and 20 at position 2.
    if (argc < 1 || argv[0].a_type != A_LONG) {
        return;
    }
    guarded(x, [&] {
        ByteVector bytes = bytesFromAtoms(argc - 1, argv + 1);
        object_method(x, symbols.insertarray, argv[0].a_w.w_long, &bytes);
    });
}

void stream_erasebyte(StreamObject* x, t_atom_long at) {
    object_method(x, symbols.erasebyte, at);
}

void stream_erasearray(StreamObject* x, t_atom_long start, t_atom_long end) {
    object_method(x, symbols.erasearray, start, end);
}

void stream_replacebyte(StreamObject* x, t_atom_long at, t_atom_long value) {
    object_method(x, symbols.replacebyte, at, clampByte(value));
}

void stream_replacearray(StreamObject* x, t_symbol*, long argc, t_atom* argv) {
    // The first two atoms are the range and need the same type: "2 5" and "2. 5." are both read as
    // 2 and 5, while "2 5." is dropped. The atoms after them are the new bytes.
    if (argc < 2 || argv[0].a_type != argv[1].a_type) {
        return;
    }
    guarded(x, [&] {
        ByteVector bytes = bytesFromAtoms(argc - 2, argv + 2);
        object_method(x, symbols.replacearray, atom_getlong(argv), atom_getlong(argv + 1),
                      &bytes);
    });
}

void stream_clear(StreamObject* x) {
    object_method(x, symbols.clear);
}

// Has the signature that defer expects, so the unused short and atom pointer must stay. It works
// in three steps: find a file name and folder, copy the stream, then create, write and close the
// file.
void writeStreamFile(StreamObject* x, t_symbol* file, short, t_atom*) {
    char filename[MAX_FILENAME_CHARS] = {};
    short path = 0;
    if (!file || file == symbols.empty) {
        t_fourcc type = 0;
        // A nonzero result means that the user cancelled the dialog, so it ends without an error
        // message.
        if (saveasdialog_extended(filename, &path, &type, nullptr, 0) != 0) {
            return;
        }
    } else if (copyFileName(filename, file->s_name)) {
        // A name given in the message is combined with Max's default folder; the dialog supplies
        // its own folder instead.
        path = path_getdefault();
    } else {
        object_error(&x->header, "Error creating file '%s'!", file->s_name);
        return;
    }
    // The content is taken first: nothing may stop between making the file
    // and closing it, since the close puts the new file in the old one's place.
    ByteVector bytes;
    bool taken = false;
    guarded(x, [&] {
        auto data = x->shared.snapshot().record;
        // False both when there is no data and when readAll could not take the content, so either
        // case ends before a file is created.
        taken = data && data->readAll(bytes);
    });
    // A write that meets an active writer would store a stream in the middle
    // of a change: the file is left as it was.
    if (!taken) {
        object_error(&x->header, "Error writing file '%s'!", filename);
        return;
    }
    t_filehandle handle = nullptr;
    if (path_createsysfile(filename, path, 0, &handle) != 0) {
        object_error(&x->header, "Error creating file '%s'!", filename);
        return;
    }
    t_ptr_size count = bytes.size();
    // An empty stream still makes a file: the write gets a count of 0 and a null pointer.
    const void* from = bytes.empty() ? nullptr : bytes.data();
    // sysfile_write puts the number of bytes really written into count, so comparing it with the
    // size also catches a short write that reported no error.
    bool written = sysfile_write(handle, &count, from) == MAX_ERR_NONE && count == bytes.size();
    // Closed even after a failed write, so the handle is not leaked. A failed close counts as a
    // failed write, because the data may not have reached the file.
    if (sysfile_close(handle) != MAX_ERR_NONE) {
        written = false;
    }
    if (!written) {
        object_error(&x->header, "Error writing file '%s'!", filename);
    }
}

void stream_write(StreamObject* x, t_symbol* file) {
    // A write message may arrive on the scheduler thread, where dialogs and file access do not
    // belong. defer moves the work to the main thread, and runs it at once when already there.
    defer(x, asMethod(writeStreamFile), file, 0, nullptr);
}

void stream_notifyonchange(StreamObject* x, t_atom_long flag) {
    // The flag lives in the stream data and so applies to all objects sharing the name, not just
    // this one. A message without an argument arrives as 0 and turns it off.
    if (auto data = x->shared.snapshot().record) {
        data->setNotifyOnChange(flag != 0);
    }
}

t_max_err stream_notify(StreamObject* x, t_symbol*, t_symbol* msg, void*, void* data) {
    // Receives what the notifier lambda sends to the name. A change only bangs, without the bytes.
    // The old content is sent on before_clear, because that is the moment the notification carries
    // it. The other two notifications produce no output here.
    if (msg == symbols.afterChange) {
        outlet_bang(x->changeOutlet);
    } else if (msg == symbols.beforeClear && data) {
        guarded(x, [&] { sendBytes(x, x->clearOutlet, *static_cast<const ByteVector*>(data)); });
    }
    return MAX_ERR_NONE;
}

void stream_assist(StreamObject*, void*, long kind, long index, char* text) {
    static constexpr const char* outlets[] = {
        "(list) Data Outlet",
        "(bang) Stream Changed",
        "(list) Stream Cleared (old content)",
    };
    if (kind == ASSIST_INLET) {
        // For an unknown kind or outlet the text is left as Max passed it.
        strncpy_zero(text, "(int, list) Add Bytes to the Stream", KOVRA_ASSIST_MAX);
    } else if (kind == ASSIST_OUTLET && index >= 0 && index < 3) {
        strncpy_zero(text, outlets[index], KOVRA_ASSIST_MAX);
    }
}

void* stream_new(t_symbol* name) { return newObject<StreamObject>(streamClass, name); }

void stream_free(StreamObject* x) {
    // Ending the liveness turns the outstanding watches false, so a send or notifier still running
    // further up the stack stops using the object.
    freeObject(x, [x] { x->liveness.end(); });
}

}  // namespace

StreamObject::StreamObject(t_symbol* name) {
    // Max adds outlets from right to left, so the data outlet, made last, is the leftmost. The
    // order must match the assist texts.
    clearOutlet = listout(this);
    changeOutlet = bangout(this);
    dataOutlet = listout(this);
    // Last, because joining publishes the object to other threads.
    registry.join(&header, shared, name);
}

StreamObject::~StreamObject() {
    // Undoes the join of the constructor, with the same header and name binding.
    registry.leave(&header, shared);
}

}  // namespace kovra::stream

// Registers the class. The internal_ methods are A_CANT: a patch cannot send them, and their
// arguments pass unchecked, which lets them take pointers. Their names must match the strings in
// initStreamSymbols, since object_method finds them by symbol. The notify method is needed to
// receive the notifications sent to the shared name. streamClass has to be set before the first
// object is created, because stream_new allocates from it.
KOVRA_EXT_MAIN {
    using namespace kovra::stream;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.stream", kovra::asMethod(stream_new),
                           kovra::asMethod(stream_free),
                           static_cast<long>(sizeof(StreamObject)), nullptr, A_DEFSYM, 0);

    addMethod(c, stream_bang, "bang");
    addMethod(c, stream_name, "name", A_DEFSYM);
    addMethod(c, stream_size, "size");
    addMethod(c, stream_int, "int", A_LONG);
    addMethod(c, stream_list, "list", A_GIMME);
    addMethod(c, stream_getbyte, "getbyte", A_LONG);
    addMethod(c, stream_getarray, "getarray", A_LONG, A_LONG);
    addMethod(c, stream_insertbyte, "insertbyte", A_LONG, A_LONG);
    addMethod(c, stream_insertarray, "insertarray", A_GIMME);
    addMethod(c, stream_erasebyte, "erasebyte", A_LONG);
    addMethod(c, stream_erasearray, "erasearray", A_LONG, A_LONG);
    addMethod(c, stream_replacebyte, "replacebyte", A_LONG, A_LONG);
    addMethod(c, stream_replacearray, "replacearray", A_GIMME);
    addMethod(c, stream_clear, "clear");
    addMethod(c, stream_write, "write", A_DEFSYM);
    addMethod(c, stream_notifyonchange, "notifyonchange", A_DEFLONG);

    addMethod(c, stream_internal_size, "internal_size", A_CANT);
    addMethod(c, stream_internal_getname, "internal_getname", A_CANT);
    addMethod(c, stream_internal_addbyte, "internal_addbyte", A_CANT);
    addMethod(c, stream_internal_addarray, "internal_addarray", A_CANT);
    addMethod(c, stream_internal_getbyte, "internal_getbyte", A_CANT);
    addMethod(c, stream_internal_getarray, "internal_getarray", A_CANT);
    addMethod(c, stream_internal_insertbyte, "internal_insertbyte", A_CANT);
    addMethod(c, stream_internal_insertarray, "internal_insertarray", A_CANT);
    addMethod(c, stream_internal_erasebyte, "internal_erasebyte", A_CANT);
    addMethod(c, stream_internal_erasearray, "internal_erasearray", A_CANT);
    addMethod(c, stream_internal_replacebyte, "internal_replacebyte", A_CANT);
    addMethod(c, stream_internal_replacearray, "internal_replacearray", A_CANT);
    addMethod(c, stream_internal_clear, "internal_clear", A_CANT);

    addMethod(c, stream_assist, "assist", A_CANT);
    addMethod(c, stream_notify, "notify", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);

    class_register(CLASS_BOX, c);
    streamClass = c;
    kovra::postCredits("kovra.stream", "Binary streams for MaxMSP", 2010, KOVRA_COMMISSIONER);
}
