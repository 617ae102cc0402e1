// kovra.base64: encodes every item of a message (the selector and each atom)
// as Base64 text, or decodes such a message back, item by item; the message
// keeps its shape, one symbol per item.
#include "guarded.h"
#include "host.h"

#include "base64_coding.h"
#include "credits.h"
#include "object_record.h"
#include "outlet_pieces.h"

#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>


namespace kovra::base64 {

struct Base64Object {
    t_object header;
    void* outlet = nullptr;
    // Fixed when the box is made; const, so the constructor's initializer list sets it.
    const bool encode;

    explicit Base64Object(bool encodeMode);
};

namespace {

t_class* base64Class = nullptr;
t_symbol* const emptySymbol = gensym("");
t_symbol* const encodeWord = gensym("encode");

// An atom's text as the host writes it, for items that are not symbols.
std::string atomText(const t_atom& atom) {
    // With a null text and a size of 0 the host allocates the buffer, which is freed here after
    // the copy.
    long size = 0;
    char* text = nullptr;
    if (atom_gettext(1, &atom, &size, &text, 0) != MAX_ERR_NONE || !text) {
        return {};
    }
    // Puts a terminator in the buffer's last byte, so that the copy below ends within it.
    if (size > 0) {
        text[size - 1] = '\0';
    }
    std::string result(text);
    sysmem_freeptr(text);
    return result;
}

// scratch is overwritten by each item; gensym keeps its own copy of the text, so the symbols
// outlive it.
t_symbol* encodeItem(std::string_view text, std::string& scratch) {
    encodeText(text, scratch);
    return gensym(scratch.c_str());
}

// Types are not kept: the integer 5 is encoded as the text 5 and decodes to the symbol 5. The
// selector goes through the same coding as the atoms.
void encodeItems(Base64Object* x, t_symbol* selector, long argc, const t_atom* argv) {
    std::string scratch;
    t_symbol* encodedSelector = encodeItem(selector->s_name, scratch);
    std::vector<t_atom> atoms(static_cast<size_t>(argc));
    for (long i = 0; i < argc; ++i) {
        const t_atom& a = argv[i];
        const std::string text = a.a_type == A_SYM ? std::string(a.a_w.w_sym->s_name) : atomText(a);
        atom_setsym(&atoms[static_cast<size_t>(i)], encodeItem(text, scratch));
    }
    conversion::sendWholeMessage(&x->header, x->outlet, encodedSelector, atoms.size(), atoms.data());
}

// An empty optional means corrupted text, as distinct from text that decodes to the empty symbol.
std::optional<t_symbol*> decodeItem(t_symbol* item, std::string& scratch) {
    if (decodeText(item->s_name, scratch)) {
        return gensym(scratch.c_str());
    }
    return std::nullopt;
}

// All or nothing: the whole message is decoded before any of it is sent, so one corrupted item
// leaves an error and no output.
void decodeItems(Base64Object* x, t_symbol* selector, long argc, const t_atom* argv) {
    std::string scratch;
    const auto decodedSelector = decodeItem(selector, scratch);
    std::vector<t_atom> atoms(static_cast<size_t>(argc));
    bool intact = decodedSelector.has_value();
    // A corrupted selector leaves intact false, so no atom is tried; otherwise the first corrupted
    // atom ends the loop.
    for (long i = 0; i < argc && intact; ++i) {
        const t_atom& a = argv[i];
        // An atom that is no symbol goes out as the empty symbol and does not count as corruption.
        t_symbol* item = emptySymbol;
        if (a.a_type == A_SYM && a.a_w.w_sym) {
            const auto decoded = decodeItem(a.a_w.w_sym, scratch);
            intact = decoded.has_value();
            item = decoded.value_or(emptySymbol);
        }
        atom_setsym(&atoms[static_cast<size_t>(i)], item);
    }
    if (!intact) {
        object_error(&x->header, "Invalid Message. Data Corrupted.");
        return;
    }
    conversion::sendWholeMessage(&x->header, x->outlet, *decodedSelector, atoms.size(),
                                 atoms.data());
}

void base64_anything(Base64Object* x, t_symbol* selector, long argc, t_atom* argv) {
    guarded(x, [&] {
        if (!selector) {
            selector = emptySymbol;
        }
        if (x->encode) {
            encodeItems(x, selector, argc, argv);
        } else {
            decodeItems(x, selector, argc, argv);
        }
    });
}

void base64_assist(Base64Object* x, void*, long kind, long, char* text) {
    const char* help = nullptr;
    if (kind == ASSIST_INLET) {
        help = x->encode ? "(symbol) Message to be Encoded" : "(symbol) Message to be Unencoded";
    } else {
        help = x->encode ? "(symbol) Encoded Message" : "(symbol) Unencoded Message";
    }
    strncpy_zero(text, help, KOVRA_ASSIST_MAX);
}

void* base64_new(t_symbol*, long argc, t_atom* argv) {
    // Symbols are unique per text, so comparing pointers compares words. Any first argument but
    // `encode`, or none, selects decoding.
    const bool encode = argc > 0 && argv[0].a_type == A_SYM && argv[0].a_w.w_sym == encodeWord;
    return newObject<Base64Object>(base64Class, encode);
}

void base64_free(Base64Object* x) { freeObject(x); }

}  // namespace

Base64Object::Base64Object(bool encodeMode) : encode(encodeMode) {
    // A null type lets the outlet send any message, as the selector is known only at run time.
    outlet = outlet_new(this, nullptr);
}

}  // namespace kovra::base64

// No incoming message has a method of its own, so its selector reaches base64_anything and is
// coded as an item.
KOVRA_EXT_MAIN {
    using namespace kovra::base64;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.base64", kovra::asMethod(base64_new),
                           kovra::asMethod(base64_free), static_cast<long>(sizeof(Base64Object)),
                           nullptr, A_GIMME, 0);
    addMethod(c, base64_anything, "anything", A_GIMME);
    addMethod(c, base64_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    class_register(CLASS_BOX, c);
    base64Class = c;
    kovra::postCredits("kovra.base64", "Base64 encoder/unencoder object", 2010, KOVRA_COMMISSIONER);
}
