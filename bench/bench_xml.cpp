// kovra.rapidXML against the parser alone and against plain walks.
//  - load: `load` of a 10 KB, 1 MB and 10 MB document (copy, nesting scan,
//    parse, index) against a copy and a raw parse of the same bytes with the
//    same flags and pool sizes.
//  - getTree, getElementsByTagName: the element output of 10^3, 10^4 and 10^5
//    elements (outlets without cords) against a pre-order walk of the parsed
//    tree doing the same per-element work: the name as a symbol, the text
//    turned into host atoms, the index counted.
//  - appendChild: 1000 children appended to a 10^4-element document (each
//    rebuilds the index) against 1000 appends through the parser's own calls.
//  - setAttribute: 10^5 edits of one attribute, with the heap growth (bytes)
//    as a counter; the pool gives nothing back until the document is cleared.
//  - load_dict_regular, load_dict_compact: `load` bound to a named dictionary
//    in either form, with what follows on the main thread (the "modified"
//    notification and the rebuild from the dictionary), against the raw parse.
//  - appendChild_dict/100: 100 appends to the 10^4-element document bound to a
//    dictionary (each rewrites it whole and is followed by a rebuild from it
//    on the main thread), against 100 raw appends; 1000 would take minutes
//    and cost ten times as much, the cost being linear in the appends.
#include "bench_support.h"

#include "xml_document.h"

#include <malloc.h>

#include <chrono>
#include <cstring>

#include <memory>
#include <string>

namespace {

using kovra::bench::createOrExit;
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

std::string documentOfBytes(std::size_t bytes) {
    long elements = 10;
    std::string text = documentOf(elements);
    while (text.size() < bytes) {
        elements *= 2;
        text = documentOf(elements);
    }
    return text;
}

t_atom symbolAtom(const std::string& text) {
    t_atom a;
    atom_setsym(&a, gensym(text.c_str()));
    return a;
}

void load(benchmark::State& state) {
    t_atom text = symbolAtom(documentOfBytes(static_cast<std::size_t>(state.range(0))));
    t_object* x = createOrExit("kovra.rapidXML");
    t_symbol* selector = gensym("load");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, selector, 1, &text);
    }
    kovra::host::freeObject(x);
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
    for (auto _ : state) {
        auto copy = std::make_unique<char[]>(text.size() + 2);
        std::memcpy(copy.get(), text.data(), text.size());
        copy[text.size()] = ' ';
        copy[text.size() + 1] = '\0';
        document->clear();
        document->parse<kovra::rapidXML::parseFlags>(copy.get());
        benchmark::DoNotOptimize(document->first_node());
    }
}

void load_baseline(benchmark::State& state) {
    rawParse(state);
}

void load_dict_regular_baseline(benchmark::State& state) {
    rawParse(state);
}

void load_dict_compact_baseline(benchmark::State& state) {
    rawParse(state);
}

t_object* loaded(long elements) {
    t_object* x = createOrExit("kovra.rapidXML");
    t_atom text = symbolAtom(documentOf(elements));
    kovra::host::sendMessage(x, 0, gensym("load"), 1, &text);
    return x;
}

void getTree(benchmark::State& state) {
    t_object* x = loaded(state.range(0));
    t_atom root;
    atom_setlong(&root, 0);
    t_symbol* selector = gensym("getTree");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, selector, 1, &root);
    }
    kovra::host::freeObject(x);
}

void getElementsByTagName(benchmark::State& state) {
    t_object* x = loaded(state.range(0));
    t_atom args[2];
    atom_setlong(&args[0], 0);
    atom_setsym(&args[1], gensym("item"));
    t_symbol* selector = gensym("getElementsByTagName");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, selector, 2, args);
    }
    kovra::host::freeObject(x);
}

// The same per-element work as the element output, straight from the tree.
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

void getTree_baseline(benchmark::State& state) {
    walk(state, nullptr);
}

void getElementsByTagName_baseline(benchmark::State& state) {
    walk(state, "item");
}

void appendChild(benchmark::State& state) {
    t_object* x = loaded(10000);
    t_atom args[2];
    atom_setlong(&args[0], 0);
    atom_setsym(&args[1], gensym("added"));
    t_symbol* selector = gensym("appendChild");
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            kovra::host::sendMessage(x, 0, selector, 2, args);
        }
    }
    kovra::host::freeObject(x);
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

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

void setAttribute(benchmark::State& state) {
    t_object* x = loaded(10000);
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
    kovra::host::freeObject(x);
}

void appendChild_baseline(benchmark::State& state) {
    appendRaw(state, 1000);
}

void appendChild_dict_baseline(benchmark::State& state) {
    appendRaw(state, state.range(0));
}

void setAttribute_baseline(benchmark::State& state) {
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

BENCHMARK(load)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime();
BENCHMARK(load_baseline)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime();
BENCHMARK(load_dict_regular)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime();
BENCHMARK(load_dict_regular_baseline)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime();
BENCHMARK(load_dict_compact)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime();
BENCHMARK(load_dict_compact_baseline)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime();
BENCHMARK(getTree)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(getTree_baseline)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(getElementsByTagName)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(getElementsByTagName_baseline)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(appendChild)->UseRealTime()->Iterations(3);
BENCHMARK(appendChild_baseline)->UseRealTime()->Iterations(3);
BENCHMARK(appendChild_dict)->Arg(100)->UseRealTime()->Iterations(1);
BENCHMARK(appendChild_dict_baseline)->Arg(100)->UseRealTime()->Iterations(1);
BENCHMARK(setAttribute)->UseRealTime()->Iterations(1);
BENCHMARK(setAttribute_baseline)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
