// kovra.rapidXML through the host against a plain object of the bench's own
// (PlainXml) that takes the same messages through the host and sends the same
// output from its outlets, with the parser's own calls, no host, as the floor:
//  - load/16384, load/2097152, load/16777216: `load` of a document of exactly
//    that many bytes, 16 KiB, 2 MiB and 16 MiB (the text copied, its nesting
//    checked, parsed; ours builds its element index when a query first needs
//    it); the floor is a copy and a raw parse with the same flags.
//  - getTree, getElementsByTagName: the element output of 10^3, 10^4 and 10^5
//    elements, collected under the reader lock and sent after it out of
//    outlets without cords: the index and depth, the name as a symbol, each
//    attribute's name and value, the text turned into host atoms, and the
//    count on the result outlet. The floor does the same per-element work
//    (the symbols, the atoms) and sends nothing.
//  - appendChild: 1000 children appended to a 10^4-element document (each
//    rebuilds our index); the floor appends through the parser's own calls.
//  - appendChild_unbound/1000, /10000: a document built by appending, that
//    many `appendChild 0 item` to a loaded `<root/>` (the load untimed), no
//    dictionary; the floor appends as many children through the parser's
//    own calls to a fresh document.
//  - setAttribute: 10^5 edits of one attribute, with the heap growth (bytes)
//    as a counter; the pool gives nothing back until the document is cleared.
//  - load_dict_regular, load_dict_compact: `load` bound to a named dictionary
//    in either form, with what follows on the main thread (the "modified"
//    notification and the rebuild from the dictionary). No plain object here
//    writes a dictionary, so the raw parse is their floor and they have no
//    baseline.
//  - appendChild_dict/10: 10 appends to the 10^4-element document bound to a
//    dictionary, then what follows on the main thread, with 10 raw appends
//    as the floor.
//  - appendBurst_dict/1000, /10000: a document <root/> bound to a dictionary
//    built by that many `appendChild 0 item` sent in one go, as a loop or a
//    script does (each append writes into the dictionary and queues its
//    "modified"), the main thread's queue run once after; the floor is as
//    many raw appends on the parser's own document.
//  - setAttribute_dict: 1000 `setAttribute` on one element (index 5000) of
//    the 10^4-element bound document, then the main thread's queue; the floor
//    is as many raw value replacements.
#include "bench_support.h"

#include "xml_document.h"

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <limits>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

using kovra::bench::createOrExit;
using kovra::bench::PlainObject;
using kovra::bench::PlainRoutines;
using kovra::bench::sameOutput;
using kovra::rapidXML::Document;
using kovra::rapidXML::Node;

std::string documentOf(long elements) {
    std::string text = "<?xml version=\"1.0\"?>\n<root>";
    for (long i = 0; i < elements - 1; ++i) {
        text += i % 10 == 0 ? "\n<group id=\"" + std::to_string(i) + "\">" : "";
        text += "<item n=\"" + std::to_string(i) + "\" kind=\"plain\">text " + std::to_string(i) + "</item>";
        text += i % 10 == 9 ? "</group>" : "";
    }
    if ((elements - 1) % 10 != 0) {
        text += "</group>";
    }
    return text + "</root>";
}

// A document of exactly `bytes` bytes (at least a hundred): the items of
// documentOf as long as they fit, then blanks before the closing tags.
std::string documentOfBytes(std::size_t bytes) {
    std::string text = "<?xml version=\"1.0\"?>\n<root>";
    const std::string closeGroup = "</group>";
    const std::string closeRoot = "</root>";
    bool groupOpen = false;
    for (long i = 0;; ++i) {
        std::string item = i % 10 == 0 ? "\n<group id=\"" + std::to_string(i) + "\">" : "";
        item += "<item n=\"" + std::to_string(i) + "\" kind=\"plain\">text " + std::to_string(i) + "</item>";
        const bool openAfter = i % 10 != 9;
        if (i % 10 == 9) {
            item += closeGroup;
        }
        if (text.size() + item.size() + (openAfter ? closeGroup.size() : 0) + closeRoot.size() > bytes) {
            break;
        }
        text += item;
        groupOpen = openAfter;
    }
    const std::string closing = (groupOpen ? closeGroup : "") + closeRoot;
    text.append(bytes - text.size() - closing.size(), ' ');
    return text + closing;
}

t_atom symbolAtom(const std::string& text) {
    t_atom a;
    atom_setsym(&a, gensym(text.c_str()));
    return a;
}

void loadsThrough(benchmark::State& state, t_object* x) {
    t_atom text = symbolAtom(documentOfBytes(static_cast<std::size_t>(state.range(0))));
    t_symbol* selector = gensym("load");
    kovra::host::sendMessage(x, 0, selector, 1, &text);  // memory taken once, before the timing
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, selector, 1, &text);
    }
}

void load(benchmark::State& state) {
    t_object* x = createOrExit("kovra.rapidXML");
    loadsThrough(state, x);
    kovra::host::freeObject(x);
}

t_object* loaded(t_object* x, long elements);

// ------------------------------------------------------------ the plain object

// kovra.rapidXML in the fewest steps, for the messages measured here: one
// parsed document behind a reader-writer lock (no index: an element is found
// by walking, which for the root is at once); queries collect their output
// under the reader lock and send it after it; edits answer 0 on the result
// outlet. Outlets from the left: result, text, attribute value, attribute
// name, element name, depth, index.
class PlainXml : public PlainRoutines {
public:
    PlainXml() : document_(std::make_unique<Document>()), object_(7) { object_.setRoutines(*this); }
    t_object* object() const { return object_.object(); }

    void message(long, t_symbol* s, long argc, t_atom* argv) override {
        if (s == symbols_.load && argc == 1 && argv[0].a_type == A_SYM) {
            load(argv[0].a_w.w_sym->s_name);
        } else if (s == symbols_.getTree && argc >= 1) {
            query(atom_getlong(argv), nullptr);
        } else if (s == symbols_.getElementsByTagName && argc == 2) {
            query(atom_getlong(argv), atom_getsym(argv + 1)->s_name);
        } else if (s == symbols_.appendChild && argc == 2) {
            edit(atom_getlong(argv), [&](Node* e) {
                e->append_node(document_->allocate_node(
                    rapidxml::node_element, document_->allocate_string(atom_getsym(argv + 1)->s_name)));
            });
        } else if (s == symbols_.setAttribute && argc == 3) {
            edit(atom_getlong(argv), [&](Node* e) {
                const char* name = atom_getsym(argv + 1)->s_name;
                char* value = document_->allocate_string(atom_getsym(argv + 2)->s_name);
                if (auto* a = e->first_attribute(name)) {
                    a->value(value);
                } else {
                    e->append_attribute(document_->allocate_attribute(document_->allocate_string(name), value));
                }
            });
        }
    }

private:
    enum class Kind : unsigned char { Int, Float, List, Message };
    struct Item {
        void* outlet;
        Kind kind;
        t_symbol* selector;
        std::size_t first;
        std::size_t count;
    };
    struct Symbols {
        t_symbol* load = gensym("load");
        t_symbol* getTree = gensym("getTree");
        t_symbol* getElementsByTagName = gensym("getElementsByTagName");
        t_symbol* appendChild = gensym("appendChild");
        t_symbol* setAttribute = gensym("setAttribute");
        t_symbol* empty = gensym("");
    };

    // The text as `load` takes it (followed by a blank) into the buffer of the
    // last one, the nesting checked with our own check, as the parser
    // recurses per level; no index.
    void load(const char* text) {
        const std::size_t size = std::strlen(text);
        std::unique_lock lock(mutex_);
        document_->clear();
        text_.reserve(size + 1);
        text_.assign(text, size);
        text_ += ' ';
        if (kovra::rapidXML::elementNesting(text_.c_str()) > kovra::rapidXML::maxNesting) {
            return;
        }
        try {
            document_->parse<kovra::rapidXML::parseFlags>(text_.data());
        } catch (const rapidxml::parse_error&) {
            document_->clear();
        }
    }

    // The element at `index` in document order, by walking.
    Node* elementAt(long index) const {
        Node* top = kovra::rapidXML::firstTopLevelElement(*document_);
        for (Node* n = top; n; n = kovra::rapidXML::nextInWalk(n, top)) {
            if (n->type() == rapidxml::node_element && index-- == 0) {
                return n;
            }
        }
        return nullptr;
    }

    template <typename Change>
    void edit(long index, Change&& change) {
        t_atom_long result = -1;
        {
            std::unique_lock lock(mutex_);
            if (Node* e = elementAt(index)) {
                change(e);
                result = 0;
            }
        }
        outlet_int(object_.outlet(0), result);
    }

    // The whole subtree of the element (getTree), or the descendants of that
    // name; index and depth counted on the way.
    void query(long index, const char* only) {
        items_.clear();
        atoms_.clear();
        long sent = -1;
        {
            std::shared_lock lock(mutex_);
            Node* top = elementAt(index);
            if (top) {
                sent = 0;
                long at = index;
                const long depth = kovra::rapidXML::depthOf(top);
                if (!only) {
                    element(at, depth, top);
                    ++sent;
                }
                visit(top, depth + 1, only, at, sent);
            }
        }
        send();
        outlet_int(object_.outlet(0), sent);
    }

    void visit(const Node* parent, long depth, const char* only, long& at, long& sent) {
        for (const Node* c = parent->first_node(); c; c = c->next_sibling()) {
            if (c->type() != rapidxml::node_element) {
                continue;
            }
            ++at;
            if (!only || std::strcmp(c->name(), only) == 0) {
                element(at, depth, c);
                ++sent;
            }
            visit(c, depth + 1, only, at, sent);
        }
    }

    void element(long index, long depth, const Node* e) {
        number(6, index);
        number(5, depth);
        symbol(4, gensym(e->name()));
        for (const auto* a = e->first_attribute(); a; a = a->next_attribute()) {
            symbol(3, gensym(a->name()));
            value(2, a->value());
        }
        text_of_.clear();
        for (const Node* c = e->first_node(); c; c = c->next_sibling()) {
            if (c->type() == rapidxml::node_data || c->type() == rapidxml::node_cdata) {
                text_of_.append(c->value(), c->value_size());
            }
        }
        value(1, text_of_.c_str());
    }

    void add(int outlet, Kind kind, t_symbol* selector, const t_atom* atoms, std::size_t count) {
        items_.push_back({object_.outlet(outlet), kind, selector, atoms_.size(), count});
        atoms_.insert(atoms_.end(), atoms, atoms + count);
    }
    void number(int outlet, long n) {
        t_atom a;
        atom_setlong(&a, n);
        add(outlet, Kind::Int, nullptr, &a, 1);
    }
    void symbol(int outlet, t_symbol* s) { add(outlet, Kind::Message, s, nullptr, 0); }
    void value(int outlet, const char* text) {
        long argc = 0;
        t_atom* argv = nullptr;
        atom_setparse(&argc, &argv, text);
        const auto count = static_cast<std::size_t>(argc);
        if (count == 0) {
            symbol(outlet, symbols_.empty);
        } else if (argv[0].a_type == A_SYM) {
            add(outlet, Kind::Message, argv[0].a_w.w_sym, argv + 1, count - 1);
        } else if (count == 1) {
            add(outlet, argv[0].a_type == A_LONG ? Kind::Int : Kind::Float, nullptr, argv, 1);
        } else {
            add(outlet, Kind::List, nullptr, argv, count);
        }
        sysmem_freeptr(argv);
    }

    void send() {
        for (const Item& item : items_) {
            t_atom* atoms = atoms_.data() + item.first;
            switch (item.kind) {
            case Kind::Int: outlet_int(item.outlet, atoms[0].a_w.w_long); break;
            case Kind::Float: outlet_float(item.outlet, atoms[0].a_w.w_float); break;
            case Kind::List: outlet_list(item.outlet, nullptr, static_cast<short>(item.count), atoms); break;
            case Kind::Message:
                outlet_anything(item.outlet, item.selector, static_cast<short>(item.count), atoms);
                break;
            }
        }
    }

    Symbols symbols_;
    std::shared_mutex mutex_;
    std::unique_ptr<Document> document_;
    std::string text_;
    std::string text_of_;
    std::vector<Item> items_;
    std::vector<t_atom> atoms_;
    PlainObject object_;
};

// A small document loaded into fresh objects, then `messages`, then the
// whole tree: what leaves the element and result outlets must agree.
void sameXml(benchmark::State& state, std::initializer_list<const char*> messages) {
    PlainXml fresh;
    sameOutput(state, "kovra.rapidXML", fresh.object(), 7, [&](t_object* x) {
        loaded(x, 40);
        for (const char* text : messages) {
            kovra::host::sendText(x, 0, text);
        }
        kovra::host::sendText(x, 0, "getTree 0");
    });
}

void load_baseline(benchmark::State& state) {
    sameXml(state, {});
    PlainXml x;
    loadsThrough(state, x.object());
}

// An object bound to a new named dictionary, attached already.
struct Bound {
    explicit Bound(bool compact) {
        static int made = 0;
        name = gensym(("bench" + std::to_string(++made)).c_str());
        t_symbol* given = name;
        d = dictobj_register(dictionary_new(), &given);
        x = createOrExit(std::string("kovra.rapidXML @dict ") + name->s_name +
                         (compact ? " @humanise 1" : ""));
        settle();
    }
    ~Bound() {
        kovra::host::freeObject(x);
        settle();
        dictobj_release(d);
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    static void settle() {
        if (!kovra::host::pumpUntilIdle(std::chrono::minutes(5))) {
            std::fprintf(stderr, "the main thread's work did not end\n");
            std::exit(1);
        }
    }
    t_symbol* name;
    t_dictionary* d;
    t_object* x;
};

void loadBound(benchmark::State& state, bool compact) {
    t_atom text = symbolAtom(documentOfBytes(static_cast<std::size_t>(state.range(0))));
    Bound bound(compact);
    t_symbol* selector = gensym("load");
    for (auto _ : state) {
        kovra::host::sendMessage(bound.x, 0, selector, 1, &text);
        Bound::settle();
    }
}

void load_dict_regular(benchmark::State& state) {
    loadBound(state, false);
}

void load_dict_compact(benchmark::State& state) {
    loadBound(state, true);
}

void rawParse(benchmark::State& state) {
    const std::string text = documentOfBytes(static_cast<std::size_t>(state.range(0)));
    auto document = std::make_unique<Document>();
    auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 2);
    for (auto _ : state) {
        std::memcpy(copy.get(), text.data(), text.size());
        copy[text.size()] = ' ';
        copy[text.size() + 1] = '\0';
        document->clear();
        document->parse<kovra::rapidXML::parseFlags>(copy.get());
        benchmark::DoNotOptimize(document->first_node());
    }
}

void load_floor(benchmark::State& state) {
    rawParse(state);
}

void load_dict_regular_floor(benchmark::State& state) {
    rawParse(state);
}

void load_dict_compact_floor(benchmark::State& state) {
    rawParse(state);
}

t_object* loaded(t_object* x, long elements) {
    t_atom text = symbolAtom(documentOf(elements));
    kovra::host::sendMessage(x, 0, gensym("load"), 1, &text);
    return x;
}

t_object* loaded(long elements) { return loaded(createOrExit("kovra.rapidXML"), elements); }

void treesThrough(benchmark::State& state, t_object* x) {
    t_atom root;
    atom_setlong(&root, 0);
    t_symbol* selector = gensym("getTree");
    kovra::host::sendMessage(x, 0, selector, 1, &root);  // memory taken once, before the timing
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, selector, 1, &root);
    }
}

void getTree(benchmark::State& state) {
    t_object* x = loaded(state.range(0));
    treesThrough(state, x);
    kovra::host::freeObject(x);
}

void getTree_baseline(benchmark::State& state) {
    sameXml(state, {"getTree 3"});
    PlainXml x;
    treesThrough(state, loaded(x.object(), state.range(0)));
}

void itemsThrough(benchmark::State& state, t_object* x) {
    t_atom args[2];
    atom_setlong(&args[0], 0);
    atom_setsym(&args[1], gensym("item"));
    t_symbol* selector = gensym("getElementsByTagName");
    kovra::host::sendMessage(x, 0, selector, 2, args);  // memory taken once, before the timing
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, selector, 2, args);
    }
}

void getElementsByTagName(benchmark::State& state) {
    t_object* x = loaded(state.range(0));
    itemsThrough(state, x);
    kovra::host::freeObject(x);
}

void getElementsByTagName_baseline(benchmark::State& state) {
    sameXml(state, {"getElementsByTagName 0 item", "getElementsByTagName 0 group", "getElementsByTagName 1 item"});
    PlainXml x;
    itemsThrough(state, loaded(x.object(), state.range(0)));
}

// The same per-element work as the element output, straight from the tree,
// with nothing sent.
__attribute__((noinline)) long walkElement(const Node* e, long index) {
    benchmark::DoNotOptimize(gensym(e->name()));
    for (auto* a = e->first_attribute(); a; a = a->next_attribute()) {
        benchmark::DoNotOptimize(gensym(a->name()));
        long argc = 0;
        t_atom* argv = nullptr;
        atom_setparse(&argc, &argv, a->value());
        sysmem_freeptr(argv);
    }
    std::string text;
    for (auto* c = e->first_node(); c; c = c->next_sibling()) {
        if (c->type() == rapidxml::node_data || c->type() == rapidxml::node_cdata) {
            text.append(c->value(), c->value_size());
        }
    }
    long argc = 0;
    t_atom* argv = nullptr;
    atom_setparse(&argc, &argv, text.c_str());
    sysmem_freeptr(argv);
    return index + 1;
}

void walk(benchmark::State& state, const char* only) {
    std::string text = documentOf(state.range(0));
    auto document = std::make_unique<Document>();
    document->parse<kovra::rapidXML::parseFlags>(text.data());
    const Node* top = kovra::rapidXML::firstTopLevelElement(*document);
    for (auto _ : state) {
        long index = only ? 0 : walkElement(top, 0);
        for (const Node* n = top->first_node(); n; n = kovra::rapidXML::nextInWalk(n, top)) {
            if (n->type() == rapidxml::node_element && (!only || std::strcmp(n->name(), only) == 0)) {
                index = walkElement(n, index);
            }
        }
        benchmark::DoNotOptimize(index);
    }
}

void getTree_floor(benchmark::State& state) {
    walk(state, nullptr);
}

void getElementsByTagName_floor(benchmark::State& state) {
    walk(state, "item");
}

void appendsThrough(benchmark::State& state, t_object* x) {
    t_atom args[2];
    atom_setlong(&args[0], 0);
    atom_setsym(&args[1], gensym("added"));
    t_symbol* selector = gensym("appendChild");
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            kovra::host::sendMessage(x, 0, selector, 2, args);
        }
    }
}

void appendChild(benchmark::State& state) {
    t_object* x = loaded(10000);
    appendsThrough(state, x);
    kovra::host::freeObject(x);
}

void appendChild_baseline(benchmark::State& state) {
    sameXml(state, {"appendChild 0 added", "appendChild 0 added", "appendChild 5 other"});
    PlainXml x;
    appendsThrough(state, loaded(x.object(), 10000));
}

void appendChild_dict(benchmark::State& state) {
    Bound bound(false);
    t_atom text = symbolAtom(documentOf(10000));
    kovra::host::sendMessage(bound.x, 0, gensym("load"), 1, &text);
    Bound::settle();
    t_atom args[2];
    atom_setlong(&args[0], 0);
    atom_setsym(&args[1], gensym("added"));
    t_symbol* selector = gensym("appendChild");
    for (auto _ : state) {
        for (long i = 0; i < state.range(0); ++i) {
            kovra::host::sendMessage(bound.x, 0, selector, 2, args);
        }
        Bound::settle();
    }
}

void appendChild_unbound(benchmark::State& state) {
    t_object* x = createOrExit("kovra.rapidXML");
    t_atom root = symbolAtom("<root/>");
    t_atom args[2];
    atom_setlong(&args[0], 0);
    atom_setsym(&args[1], gensym("item"));
    t_symbol* selector = gensym("appendChild");
    for (auto _ : state) {
        state.PauseTiming();
        kovra::host::sendMessage(x, 0, gensym("load"), 1, &root);
        state.ResumeTiming();
        for (long i = 0; i < state.range(0); ++i) {
            kovra::host::sendMessage(x, 0, selector, 2, args);
        }
    }
    kovra::host::freeObject(x);
}

// The floor of a burst: raw appends of "item" elements, names in the pool.
void appendItems(Document& document, Node* root, long count) {
    for (long i = 0; i < count; ++i) {
        char* name = document.allocate_string("item");
        root->append_node(document.allocate_node(rapidxml::node_element, name));
    }
}

void appendChild_unbound_floor(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string text = "<root/>";
        auto document = std::make_unique<Document>();
        document->parse<kovra::rapidXML::parseFlags>(text.data());
        Node* root = kovra::rapidXML::firstTopLevelElement(*document);
        state.ResumeTiming();
        appendItems(*document, root, state.range(0));
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        document.reset();
        state.ResumeTiming();
    }
}

void appendRaw(benchmark::State& state, long appends) {
    std::string text = documentOf(10000);
    auto document = std::make_unique<Document>();
    document->parse<kovra::rapidXML::parseFlags>(text.data());
    Node* root = kovra::rapidXML::firstTopLevelElement(*document);
    for (auto _ : state) {
        for (long i = 0; i < appends; ++i) {
            char* name = document->allocate_string("added");
            root->append_node(document->allocate_node(rapidxml::node_element, name));
        }
    }
}

// A fresh <root/> bound to a dictionary, then the burst: only the burst and
// the main thread's work after it are timed.
void appendBurst_dict(benchmark::State& state) {
    Bound bound(false);
    t_atom root = symbolAtom("<root/>");
    t_atom args[2];
    atom_setlong(&args[0], 0);
    atom_setsym(&args[1], gensym("item"));
    t_symbol* selector = gensym("appendChild");
    for (auto _ : state) {
        state.PauseTiming();
        kovra::host::sendMessage(bound.x, 0, gensym("load"), 1, &root);
        Bound::settle();
        state.ResumeTiming();
        for (long i = 0; i < state.range(0); ++i) {
            kovra::host::sendMessage(bound.x, 0, selector, 2, args);
        }
        Bound::settle();
    }
}

void appendBurst_dict_floor(benchmark::State& state) {
    auto document = std::make_unique<Document>();
    for (auto _ : state) {
        document->clear();
        Node* root = document->allocate_node(rapidxml::node_element, "root");
        document->append_node(root);
        appendItems(*document, root, state.range(0));
        benchmark::DoNotOptimize(root->last_node());
    }
}

void setAttribute_dict(benchmark::State& state) {
    Bound bound(false);
    t_atom text = symbolAtom(documentOf(10000));
    kovra::host::sendMessage(bound.x, 0, gensym("load"), 1, &text);
    Bound::settle();
    t_atom args[3];
    atom_setlong(&args[0], 5000);
    atom_setsym(&args[1], gensym("k"));
    t_symbol* selector = gensym("setAttribute");
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            atom_setsym(&args[2], gensym(i % 2 ? "odd" : "even"));
            kovra::host::sendMessage(bound.x, 0, selector, 3, args);
        }
        Bound::settle();
    }
}

void setAttribute_dict_floor(benchmark::State& state) {
    std::string text = documentOf(10000);
    auto document = std::make_unique<Document>();
    document->parse<kovra::rapidXML::parseFlags>(text.data());
    Node* root = kovra::rapidXML::firstTopLevelElement(*document);
    Node* e = root;
    for (int i = 0; i < 5000; ++i) {
        e = kovra::rapidXML::nextInWalk(e, root);
        while (e->type() != rapidxml::node_element) {
            e = kovra::rapidXML::nextInWalk(e, root);
        }
    }
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            auto* a = e->first_attribute("k");
            char* copy = document->allocate_string(i % 2 ? "odd" : "even");
            if (a) {
                a->value(copy);
            } else {
                e->append_attribute(document->allocate_attribute(document->allocate_string("k"), copy));
            }
        }
    }
}

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

void setsThrough(benchmark::State& state, t_object* x) {
    t_atom args[3];
    atom_setlong(&args[0], 0);
    atom_setsym(&args[1], gensym("k"));
    atom_setsym(&args[2], gensym("a value of some thirty bytes"));
    t_symbol* selector = gensym("setAttribute");
    const std::size_t before = heapInUse();
    for (auto _ : state) {
        for (int i = 0; i < 100000; ++i) {
            kovra::host::sendMessage(x, 0, selector, 3, args);
        }
    }
    state.counters["heap_growth_bytes"] = static_cast<double>(heapInUse() - before);
}

void setAttribute(benchmark::State& state) {
    t_object* x = loaded(10000);
    setsThrough(state, x);
    kovra::host::freeObject(x);
}

void setAttribute_baseline(benchmark::State& state) {
    sameXml(state, {"setAttribute 0 k \"a value\"", "setAttribute 0 k other", "setAttribute 2 kind fancy"});
    PlainXml x;
    setsThrough(state, loaded(x.object(), 10000));
}

void appendChild_floor(benchmark::State& state) {
    appendRaw(state, 1000);
}

void appendChild_dict_floor(benchmark::State& state) {
    appendRaw(state, state.range(0));
}

void setAttribute_floor(benchmark::State& state) {
    std::string text = documentOf(10000);
    auto document = std::make_unique<Document>();
    document->parse<kovra::rapidXML::parseFlags>(text.data());
    Node* root = kovra::rapidXML::firstTopLevelElement(*document);
    const char* value = "a value of some thirty bytes";
    const std::size_t before = heapInUse();
    for (auto _ : state) {
        for (int i = 0; i < 100000; ++i) {
            auto* a = root->first_attribute("k");
            char* copy = document->allocate_string(value);
            if (a) {
                a->value(copy);
            } else {
                root->append_attribute(document->allocate_attribute(document->allocate_string("k"), copy));
            }
        }
    }
    state.counters["heap_growth_bytes"] = static_cast<double>(heapInUse() - before);
}

}  // namespace

BENCHMARK(load)->Arg(16 << 10)->Arg(2 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(load_baseline)->Arg(16 << 10)->Arg(2 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(load_floor)->Arg(16 << 10)->Arg(2 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(load_dict_regular)->Arg(16 << 10)->Arg(2 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(load_dict_regular_floor)->Arg(16 << 10)->Arg(2 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(load_dict_compact)->Arg(16 << 10)->Arg(2 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(load_dict_compact_floor)->Arg(16 << 10)->Arg(2 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(getTree)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(getTree_baseline)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(getTree_floor)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(getElementsByTagName)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(getElementsByTagName_baseline)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(getElementsByTagName_floor)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(appendChild)->UseRealTime()->Iterations(3);
BENCHMARK(appendChild_baseline)->UseRealTime()->Iterations(3);
BENCHMARK(appendChild_floor)->UseRealTime()->Iterations(3);
BENCHMARK(appendChild_dict)->Arg(10)->UseRealTime()->Iterations(1);
BENCHMARK(appendChild_dict_floor)->Arg(10)->UseRealTime()->Iterations(1);
BENCHMARK(appendChild_unbound)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(appendChild_unbound_floor)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(appendBurst_dict)->Arg(1000)->Arg(10000)->UseRealTime()->Iterations(1);
BENCHMARK(appendBurst_dict_floor)->Arg(1000)->Arg(10000)->UseRealTime()->Iterations(1);
BENCHMARK(setAttribute_dict)->UseRealTime()->Iterations(1);
BENCHMARK(setAttribute_dict_floor)->UseRealTime()->Iterations(1);
BENCHMARK(setAttribute)->UseRealTime()->Iterations(1);
BENCHMARK(setAttribute_baseline)->UseRealTime()->Iterations(1);
BENCHMARK(setAttribute_floor)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
    // Memory freed stays with the process and nothing below 32 MiB is mapped on
    // its own, so every iteration of every side starts from a heap that holds
    // what it needs: no side pays the system's page faults because the other
    // left the heap trimmed or untrimmed. The documents here are under 32 MiB.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    return kovra::bench::runBenchmarks(argc, argv,
                                       {{"load"}, {"getTree"}, {"getElementsByTagName"}, {"appendChild"},
                                        {"setAttribute"}});
}
