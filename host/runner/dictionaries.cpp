// The dict command: named host dictionaries from JSON text, and shown as JSON
// (docs/runner.md). Both directions walk with a stack of their own, so any
// nesting that fits in memory works.
#include "script.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kovra::runner {

namespace {

using Json = nlohmann::json;

// Dictionaries this runner registered; it holds their registration until
// releaseDictionaries.
std::vector<t_dictionary*>& registered() {
    static std::vector<t_dictionary*> dictionaries;
    return dictionaries;
}

bool ownsObject(const t_atom& a) {
    return a.a_type == A_OBJ && a.a_w.w_obj;
}

// Builds a dictionary from JSON events: objects become dictionaries, arrays
// lists (an array inside an array an atom array), numbers and strings atoms,
// true and false the ints 1 and 0. null has no atom and stops the reading.
class Builder final : public nlohmann::json_sax<Json> {
public:
    ~Builder() override {
        for (Frame& f : stack_) {
            discard(f);
        }
        if (root_) {
            object_free(root_);
        }
    }

    // The finished dictionary, now the caller's.
    t_dictionary* take() { return std::exchange(root_, nullptr); }
    const std::string& error() const { return error_; }

    bool null() override { return fail("null has no atom"); }
    bool boolean(bool value) override { return add(longAtom(value ? 1 : 0)); }
    bool number_integer(number_integer_t value) override { return add(longAtom(value)); }
    bool number_unsigned(number_unsigned_t value) override {
        return value <= static_cast<number_unsigned_t>(INT64_MAX)
                   ? add(longAtom(static_cast<t_atom_long>(value)))
                   : add(floatAtom(static_cast<double>(value)));
    }
    bool number_float(number_float_t value, const string_t&) override {
        return add(floatAtom(value));
    }
    bool string(string_t& value) override {
        t_atom a;
        atom_setsym(&a, gensym(value.c_str()));
        return add(a);
    }
    bool binary(binary_t&) override { return fail("binary values have no atom"); }

    bool start_object(std::size_t) override {
        t_dictionary* d = dictionary_new();
        if (!d) {
            return fail("out of memory");
        }
        stack_.push_back(Frame{d, {}, nullptr});
        return true;
    }
    bool key(string_t& value) override {
        stack_.back().key = gensym(value.c_str());
        return true;
    }
    bool end_object() override {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (stack_.empty()) {
            root_ = f.object;
            return true;
        }
        t_atom a;
        atom_setobj(&a, f.object);
        return add(a);
    }
    bool start_array(std::size_t) override {
        if (stack_.empty()) {
            return fail("the text must be one JSON object");
        }
        stack_.push_back(Frame{nullptr, {}, nullptr});
        return true;
    }
    bool end_array() override {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Frame& parent = stack_.back();
        if (parent.object) {
            t_max_err err = dictionary_appendatoms(parent.object, parent.key,
                                                   static_cast<long>(f.atoms.size()),
                                                   f.atoms.data());
            if (err != MAX_ERR_NONE) {
                discard(f);
                return fail("out of memory");
            }
            return true;
        }
        t_atomarray* array = atomarray_new(static_cast<long>(f.atoms.size()), f.atoms.data());
        if (!array) {
            discard(f);
            return fail("out of memory");
        }
        t_atom a;
        atom_setobj(&a, array);
        return add(a);
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

private:
    // An object being read (a dictionary, with the key of the member being
    // read) or an array (its atoms so far).
    struct Frame {
        t_dictionary* object;
        std::vector<t_atom> atoms;
        t_symbol* key;
    };

    static t_atom longAtom(t_atom_long value) {
        t_atom a;
        atom_setlong(&a, value);
        return a;
    }
    static t_atom floatAtom(double value) {
        t_atom a;
        atom_setfloat(&a, value);
        return a;
    }

    bool add(const t_atom& a) {
        if (stack_.empty()) {
            if (ownsObject(a)) {
                object_free(a.a_w.w_obj);
            }
            return fail("the text must be one JSON object");
        }
        Frame& f = stack_.back();
        if (!f.object) {
            f.atoms.push_back(a);
            return true;
        }
        if (dictionary_appendatom(f.object, f.key, &a) != MAX_ERR_NONE) {
            if (ownsObject(a)) {
                object_free(a.a_w.w_obj);
            }
            return fail("out of memory");
        }
        return true;
    }

    static void discard(Frame& f) {
        if (f.object) {
            object_free(f.object);
        }
        for (const t_atom& a : f.atoms) {
            if (ownsObject(a)) {
                object_free(a.a_w.w_obj);
            }
        }
        f = Frame{nullptr, {}, nullptr};
    }

    bool fail(const std::string& message) {
        if (error_.empty()) {
            error_ = message;
        }
        return false;
    }

    std::vector<Frame> stack_;
    t_dictionary* root_ = nullptr;
    std::string error_;
};

// A dictionary, or null with the reason.
t_dictionary* fromJson(std::string_view text, std::string& error) {
    Builder builder;
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    t_dictionary* d = ok ? builder.take() : nullptr;
    if (!d) {
        error = builder.error().empty() ? "the text must be one JSON object" : builder.error();
    }
    return d;
}

std::string jsonString(const char* text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One value of a list or dictionary entry that holds no further structure.
std::string scalarJson(const t_atom& a) {
    switch (a.a_type) {
    case A_LONG:
        return std::to_string(a.a_w.w_long);
    case A_FLOAT:
        return Json(a.a_w.w_float).dump();
    case A_SYM:
        return jsonString(atom_getsym(&a)->s_name);
    case A_OBJ:
        if (const char* s = string_getptr(reinterpret_cast<t_string*>(a.a_w.w_obj))) {
            return jsonString(s);
        }
        return jsonString(host::atomText(a).c_str());
    default:
        return "null";
    }
}

bool isDictionary(const t_atom& a) {
    return a.a_type == A_OBJ && object_classname(a.a_w.w_obj) == gensym("dictionary");
}

bool isAtomArray(const t_atom& a) {
    return a.a_type == A_OBJ && object_classname(a.a_w.w_obj) == gensym("atomarray");
}

// One line of JSON with the keys in the dictionary's order.
std::string toJson(t_dictionary* root) {
    // A dictionary being written (its keys, the next one) or a list (its atoms).
    struct Frame {
        t_dictionary* dictionary = nullptr;
        std::vector<t_symbol*> keys;
        std::vector<t_atom> atoms;
        size_t next = 0;
    };
    std::string out;
    std::vector<Frame> stack;
    auto open = [&](const t_atom& a) {
        if (isDictionary(a)) {
            Frame f;
            f.dictionary = reinterpret_cast<t_dictionary*>(a.a_w.w_obj);
            long count = 0;
            t_symbol** keys = nullptr;
            if (dictionary_getkeys(f.dictionary, &count, &keys) == MAX_ERR_NONE) {
                f.keys.assign(keys, keys + count);
                dictionary_freekeys(f.dictionary, count, keys);
            }
            out += '{';
            stack.push_back(std::move(f));
        } else if (isAtomArray(a)) {
            Frame f;
            long count = 0;
            t_atom* atoms = nullptr;
            atomarray_getatoms(reinterpret_cast<t_atomarray*>(a.a_w.w_obj), &count, &atoms);
            f.atoms.assign(atoms, atoms + count);
            out += '[';
            stack.push_back(std::move(f));
        } else {
            out += scalarJson(a);
        }
    };
    t_atom top;
    atom_setobj(&top, root);
    open(top);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.dictionary) {
            if (f.next == f.keys.size()) {
                out += '}';
                stack.pop_back();
                continue;
            }
            t_symbol* key = f.keys[f.next++];
            out.append(f.next > 1 ? "," : "").append(jsonString(key->s_name)).append(":");
            t_atom value;
            if (dictionary_getatom(f.dictionary, key, &value) != MAX_ERR_NONE) {
                out += "null";
                continue;
            }
            open(value);  // may grow the stack: f is not used after this
        } else {
            if (f.next == f.atoms.size()) {
                out += ']';
                stack.pop_back();
                continue;
            }
            const t_atom value = f.atoms[f.next++];
            if (f.next > 1) {
                out += ',';
            }
            open(value);
        }
    }
    return out;
}

ExitCode playJson(Player& player, const Line& line, t_symbol* name) {
    std::string error;
    t_dictionary* built = fromJson(line.rest(3), error);
    if (!built) {
        return player.fail(line, "dict " + line.word(1) + ": " + error);
    }
    t_dictionary* d = dictobj_findregistered_retain(name);
    if (!d) {
        t_symbol* registeredName = name;
        if (!dictobj_register(built, &registeredName)) {
            object_free(built);
            return player.fail(line, "dict " + line.word(1) + ": cannot register");
        }
        registered().push_back(built);
        // A new name is announced by the host's attach notice alone, delivered
        // before the next line: a subscriber that holds a document writes it
        // into the dictionary. "modified" first would have it rebuilt from
        // the new, empty content instead.
        host::runPending();
        return Success;
    }
    // Replaced in place, so that subscribers stay attached to it.
    dictionary_clear(d);
    long count = 0;
    t_symbol** keys = nullptr;
    dictionary_getkeys(built, &count, &keys);
    for (long i = 0; i < count; ++i) {
        t_atom value;
        dictionary_getatom(built, keys[i], &value);
        dictionary_chuckentry(built, keys[i]);
        dictionary_appendatom(d, keys[i], &value);
    }
    dictionary_freekeys(built, count, keys);
    object_free(built);
    object_notify(d, gensym("modified"), nullptr);
    dictobj_release(d);
    return Success;
}

}  // namespace

ExitCode playDict(Player& player, const Line& line) {
    if (line.count() < 3) {
        return player.usage(line);
    }
    t_symbol* name = gensym(line.word(1).c_str());
    if (line.word(2) == "json" && line.count() >= 4) {
        return playJson(player, line, name);
    }
    if (line.word(2) != "show" || line.count() != 3) {
        return player.usage(line);
    }
    t_dictionary* d = dictobj_findregistered_retain(name);
    if (!d) {
        return player.fail(line, "no dictionary '" + line.word(1) + "'");
    }
    host::writeLogLine(host::LogLine{"dict " + line.word(1), host::LogKind::Post, toJson(d)});
    dictobj_release(d);
    return Success;
}

void releaseDictionaries() {
    for (t_dictionary* d : registered()) {
        dictobj_release(d);
    }
    registered().clear();
}

}  // namespace kovra::runner
