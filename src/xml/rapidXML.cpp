// kovra.rapidXML: one XML document per object. It loads XML from messages or
// files, answers queries about the document's elements by their element
// index, edits the document, writes it back as text or to a file, and keeps
// a named host dictionary in step with the document in both directions.
//
// Messages arrive on the main and the scheduler thread at once. The gate of
// xml_gate.h keeps queries (readers, which never wait) and changes (writers)
// apart; queries copy their output while inside and send it after leaving,
// so output that comes back into the object as a change never waits for the
// query that sent it. File work runs on the main thread.
//
// The bound dictionary: every change of the document rewrites it whole and
// then, later on the main thread, tells its subscribers "modified"; each
// bound object (this one included) then rebuilds its document from it. Lock
// order: an object's gate (writer side), then the plug-in-wide dictionary
// lock; nothing takes a gate while holding that lock.
#include "guarded.h"
#include "host.h"

#include "element_output.h"
#include "element_queries.h"
#include "file_name.h"
#include "long_output.h"
#include "object_record.h"
#include "xml_dictionary.h"
#include "xml_document.h"
#include "xml_gate.h"
#include "xml_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <bit>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kovra::rapidXML {

struct RapidXmlObject {
    t_object header;
    t_atom_long redundant = 0;
    t_atom_long symbolOutput = 0;
    t_symbol* dict = nullptr;  // the empty symbol: no dictionary bound
    t_symbol* orderingIdentifier = nullptr;
    t_symbol* textIdentifier = nullptr;
    char attributeIdentifier;
    t_atom_long humanise = 0;
    void* serializedXmlOutlet = nullptr;
    void* elementIndexOutlet = nullptr;
    void* treeDepthOutlet = nullptr;
    void* elementNameOutlet = nullptr;
    void* attributeNameOutlet = nullptr;
    void* attributeValueOutlet = nullptr;
    void* elementTextOutlet = nullptr;
    void* resultOutlet = nullptr;
    SpareOutput spareOutput;
    Gate gate;                    // its mutex also guards textAccumulator
    t_symbol* lastFile = nullptr;  // absolute: the file last read or written
    // The file whose last read did not parse, on the main thread only:
    // `writeagain` does not write over it.
    t_symbol* unloadedFile = nullptr;
    // Writes asked for and not carried out yet, oldest first: one deferred
    // routine takes one, and the free routine carries out those left.
    struct PendingWrite {
        t_symbol* file;
        bool again;
    };
    std::mutex pendingLock;
    std::deque<PendingWrite> pendingWrites;
    std::string textAccumulator;
    XmlDocument document;
    Liveness liveness;
    // Set when the new routine has applied every attribute: before that,
    // `humanise` only stores its value, whatever the order of the arguments.
    std::atomic<bool> constructed{false};
    // While the object is being made: when each identifier (ordering, text,
    // attribute) was last set, 0 for never; the latest wins a tie of refusals.
    int identifierSetAt[3] = {0, 0, 0};
    int identifierSettings = 0;
    // The bound dictionary as this object last wrote or read it, under the
    // plug-in's dictionary lock: `inStep` while it holds what a whole write
    // of the document gives, as of the name's write `writtenAt`; the write
    // the document was last rebuilt from (`rebuiltAt`); the elements the last
    // whole write left out.
    bool inStep = false;
    std::uint64_t writtenAt = 0;
    std::uint64_t rebuiltAt = std::numeric_limits<std::uint64_t>::max();
    std::size_t leftOut = 0;

    RapidXmlObject();
};

namespace {

t_class* rapidXMLClass = nullptr;

struct XmlSymbols {
    t_symbol* empty;
    t_symbol* any;
    t_symbol* dictionary;
    t_symbol* subscribeAttach;
};

const XmlSymbols symbols{gensym(""), gensym("*"), gensym("dictionary"),
                         gensym("subscribe_attach")};

// Every multi-call read or write of a bound dictionary, by any object of the
// class, so that two objects bound to one name never interleave their calls.
// Also guards `dict` and `humanise`, which edits on other threads read.
std::mutex dictionaryLock;

// How many times objects of the class wrote each bound dictionary, under
// dictionaryLock: an object whose last write is the latest knows the
// dictionary holds what it wrote.
std::unordered_map<t_symbol*, std::uint64_t> dictionaryWrites;

// The "modified" of a write of the class being delivered, and the thread
// that delivers it, under dictionaryLock.
struct Delivery {
    t_symbol* name = nullptr;
    std::thread::id thread;
};
Delivery delivering;

// ('T' << 24) | ('E' << 16) | ('X' << 8) | 'T'
constexpr t_fourcc textFileType = 0x54455854;

constexpr const char* defaultOrderingIdentifier = ".ordering";
constexpr const char* defaultTextIdentifier = ".text";
constexpr char defaultAttributeIdentifier = '@';

ElementOutlets elementOutlets(const RapidXmlObject* x) {
    return {x->elementIndexOutlet, x->treeDepthOutlet,      x->elementNameOutlet,
            x->attributeNameOutlet, x->attributeValueOutlet, x->elementTextOutlet};
}

void sendResult(RapidXmlObject* x, const Liveness::Watch& watch, t_atom_long result) {
    if (watch.alive()) {
        outlet_int(x->resultOutlet, result);
    }
}

// ------------------------------------------------------------ the bound dictionary

// A registered dictionary held with one reference of its own.
struct Retained {
    t_dictionary* d;
    explicit Retained(t_symbol* name)
        : d(name && name != symbols.empty ? dictobj_findregistered_retain(name) : nullptr) {}
    ~Retained() {
        if (d) {
            dictobj_release(d);
        }
    }
    Retained(const Retained&) = delete;
    Retained& operator=(const Retained&) = delete;
};

// Under dictionaryLock.
DictionaryForm formOf(const RapidXmlObject* x) {
    return DictionaryForm{x->orderingIdentifier, x->textIdentifier, x->attributeIdentifier,
                          x->humanise != 0, maxNesting};
}

t_symbol* boundName(const RapidXmlObject* x) {
    std::lock_guard<std::mutex> lock(dictionaryLock);
    return x->dict;
}

void post(RapidXmlObject* x, const DictionaryReport& report) {
    if (!report.failure.empty()) {
        object_error(&x->header, "%s", report.failure.c_str());
    }
    if (report.tooDeep) {
        object_error(&x->header, "%s", nestingError().c_str());
    }
    if (report.leftOut > 0) {
        object_warn(&x->header, "%ld elements left out of the dictionary: their names would read "
                    "back as an attribute, the text or the ordering", static_cast<long>(report.leftOut));
    }
}

// Runs later on the main thread, queued on the dictionary: it names the
// dictionary it tells, so the object that changed it may be gone by then.
void notifyModified(t_dictionary*, t_symbol* name, short, t_atom*) {
    Retained d(name);
    if (d.d) {
        {
            std::lock_guard<std::mutex> lock(dictionaryLock);
            delivering = {name, std::this_thread::get_id()};
        }
        object_notify(d.d, _sym_modified, nullptr);
        std::lock_guard<std::mutex> lock(dictionaryLock);
        delivering = {};
    }
}

// What an edit of one element changed, for writing only that.
struct Edit {
    long index;
    Edited what;
};

// Inside a writer, after a change: the document into the bound dictionary,
// then "modified" for its subscribers later. An edit is written alone when
// the dictionary holds this object's own whole write, as of its last write;
// anything else rewrites the dictionary whole.
void syncToDict(RapidXmlObject* x, const Edit* edit = nullptr) {
    t_symbol* name = boundName(x);
    // Held outside the lock: giving back what may be the last reference frees
    // the dictionary, and nothing of the host runs under the lock but
    // dictionary calls.
    Retained d(name);
    if (!d.d) {
        return;
    }
    DictionaryReport report;
    {
        std::lock_guard<std::mutex> lock(dictionaryLock);
        std::uint64_t& writes = dictionaryWrites[name];
        bool written = false;
        if (edit && x->inStep && x->writtenAt == writes && x->leftOut == 0) {
            const Node* root = x->document.element(0);
            const Node* element = x->document.element(edit->index);
            written = root && element && writeEdit(d.d, root, element, edit->what, formOf(x), report);
        }
        if (!written) {
            report = writeDictionary(d.d, x->document.element(0), formOf(x));
            x->leftOut = report.leftOut;
        }
        x->writtenAt = ++writes;
        x->inStep = report.failure.empty();
    }
    defer_low(d.d, asMethod(notifyModified), name, 0, nullptr);
    post(x, report);
}

// Inside a writer: the document becomes what the dictionary describes. The
// text gathered by `anything` stays for its `bang`.
void fillFromDict(RapidXmlObject* x, t_symbol* name, t_dictionary* d) {
    DictionaryReport report;
    {
        std::lock_guard<std::mutex> lock(dictionaryLock);
        x->document.clear();
        Document& document = x->document.document();
        try {
            report = dictionaryToNodes(d, document, &document, formOf(x));
        } catch (const std::bad_alloc& e) {
            report.failure = e.what();
        }
        x->document.rebuildIndex();
        x->rebuiltAt = dictionaryWrites[name];
        x->inStep = false;
    }
    post(x, report);
}

// Inside a writer. A text that does not parse is posted and changes
// nothing but the gathered text, which every load uses up.
bool loadText(RapidXmlObject* x, std::string text) {
    std::optional<std::string> failure = x->document.load(std::move(text));
    x->textAccumulator.clear();
    if (failure) {
        object_error(&x->header, "%s", failure->c_str());
        return false;
    }
    syncToDict(x);
    return true;
}

// An edit as a writer: the result 0 when `work` succeeds, -1 when it reports
// failure or an allocation fails (posted with the failure's text).
template <typename Work>
void edit(RapidXmlObject* x, Work&& work, const Edit* touched = nullptr) {
    auto watch = x->liveness.watch();
    t_atom_long result = -1;
    try {
        Gate::Writer writer(x->gate);
        if (work(x->document)) {
            result = 0;
            syncToDict(x, touched);
        }
    } catch (const std::exception& e) {
        object_error(&x->header, "%s", e.what());
    }
    sendResult(x, watch, result);
}

// A query as a reader; its output leaves after the reader side.
void query(RapidXmlObject* x, Query q, t_atom_long index, t_symbol* name) {
    guarded(x, [&] {
        auto watch = x->liveness.watch();
        std::shared_ptr<ElementOutput> output = x->spareOutput.take(x->symbolOutput != 0);
        long result = -1;
        try {
            Gate::Reader reader(x->gate);
            if (reader.entered()) {
                result = runQuery(x->document, q, static_cast<long>(index),
                                  name ? name->s_name : "", x->redundant != 0, *output);
            }
        } catch (...) {
            output->clear();
            x->spareOutput.give(output);
            throw;
        }
        output->send(&x->header, watch);
        if (watch.alive()) {
            x->spareOutput.give(output);
        }
        sendResult(x, watch, result);
    });
}

std::string_view nameOf(t_symbol* s) {
    return s ? std::string_view(s->s_name) : std::string_view();
}

// ------------------------------------------------------------ queries

void rapidXML_getElement(RapidXmlObject* x, t_atom_long index) {
    query(x, Query::Element, index, nullptr);
}

void rapidXML_getFirstChild(RapidXmlObject* x, t_atom_long index) {
    query(x, Query::FirstChild, index, nullptr);
}

void rapidXML_getLastChild(RapidXmlObject* x, t_atom_long index) {
    query(x, Query::LastChild, index, nullptr);
}

void rapidXML_getNextSibling(RapidXmlObject* x, t_atom_long index) {
    query(x, Query::NextSibling, index, nullptr);
}

void rapidXML_getPreviousSibling(RapidXmlObject* x, t_atom_long index) {
    query(x, Query::PreviousSibling, index, nullptr);
}

void rapidXML_getParentNode(RapidXmlObject* x, t_atom_long index) {
    query(x, Query::ParentNode, index, nullptr);
}

void rapidXML_getChildNodes(RapidXmlObject* x, t_atom_long index) {
    query(x, Query::ChildNodes, index, nullptr);
}

void rapidXML_getChildNodesByTagName(RapidXmlObject* x, t_atom_long index, t_symbol* name) {
    query(x, Query::ChildNodesByTagName, index, name);
}

void rapidXML_getElementsByTagName(RapidXmlObject* x, t_atom_long index, t_symbol* name) {
    query(x, Query::ElementsByTagName, index, name);
}

void rapidXML_getTree(RapidXmlObject* x, t_atom_long index) {
    query(x, Query::Tree, index, nullptr);
}

void rapidXML_getAttribute(RapidXmlObject* x, t_atom_long index, t_symbol* name) {
    query(x, Query::Attribute, index, name);
}

void rapidXML_getText(RapidXmlObject* x, t_atom_long index) {
    query(x, Query::Text, index, nullptr);
}

void rapidXML_print(RapidXmlObject* x, t_atom_long index) {
    guarded(x, [&] {
        std::string text;
        {
            Gate::Reader reader(x->gate);
            if (!reader.entered()) {
                return;
            }
            if (const Node* e = x->document.element(static_cast<long>(index))) {
                text = XmlDocument::print(e, true);
            }
        }
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            object_post(&x->header, "%s", text.substr(start, end - start).c_str());
            start = end + 1;
        }
    });
}

void rapidXML_serialize(RapidXmlObject* x) {
    guarded(x, [&] {
        auto watch = x->liveness.watch();
        std::string text;
        bool found = false;
        NamesNotXml names;
        {
            Gate::Reader reader(x->gate);
            if (reader.entered() && !x->document.empty()) {
                names = namesNotXml(x->document.element(0));
                if (names.count == 0) {
                    text = XmlDocument::print(x->document.element(0), false);
                    found = true;
                }
            }
        }
        if (names.count > 0) {
            object_error(&x->header, "Not serialized: %s", describe(names).c_str());
        }
        if (found) {
            outlet_anything(x->serializedXmlOutlet, gensym(text.c_str()), 0, nullptr);
        }
        sendResult(x, watch, found ? 0 : -1);
    });
}

void rapidXML_parse(RapidXmlObject* x, t_symbol*, long argc, t_atom* argv) {
    guarded(x, [&] {
        auto watch = x->liveness.watch();
        ElementOutput output(elementOutlets(x), x->symbolOutput != 0);
        if (auto failure = parseElements(messageText(argc, argv), x->redundant != 0, output)) {
            object_error(&x->header, "%s", failure->c_str());
            sendResult(x, watch, -1);
            return;
        }
        output.send(&x->header, watch);
        sendResult(x, watch, 0);
    });
}

// ------------------------------------------------------------ edits

// Inside an edit: whether the name may be given to an element or an
// attribute. Anything else would be written as a document that reads back
// otherwise, or not at all.
bool xmlName(RapidXmlObject* x, t_symbol* name) {
    if (isXmlName(nameOf(name))) {
        return true;
    }
    object_error(&x->header, "'%s' is not an XML name", name ? name->s_name : "");
    return false;
}

// The edit of one element's attributes or text at the index.
Edit own(t_atom_long index) {
    return {static_cast<long>(index), Edited::Own};
}

void rapidXML_appendAttribute(RapidXmlObject* x, t_atom_long index, t_symbol* name,
                              t_symbol* value) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) {
        return xmlName(x, name) && d.addAttribute(index, nameOf(name), nameOf(value), true);
    }, &touched);
}

void rapidXML_prependAttribute(RapidXmlObject* x, t_atom_long index, t_symbol* name,
                               t_symbol* value) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) {
        return xmlName(x, name) && d.addAttribute(index, nameOf(name), nameOf(value), false);
    }, &touched);
}

void rapidXML_setAttribute(RapidXmlObject* x, t_atom_long index, t_symbol* name, t_symbol* value) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) {
        return xmlName(x, name) && d.setAttribute(index, nameOf(name), nameOf(value));
    }, &touched);
}

void rapidXML_removeAttribute(RapidXmlObject* x, t_atom_long index, t_symbol* name) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) { return d.removeAttribute(index, nameOf(name)); }, &touched);
}

void rapidXML_removeAttributes(RapidXmlObject* x, t_atom_long index) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) { return d.removeAttributes(index); }, &touched);
}

void rapidXML_appendText(RapidXmlObject* x, t_atom_long index, t_symbol* text) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) { return d.addText(index, nameOf(text), TextKind::Text, true); },
         &touched);
}

void rapidXML_prependText(RapidXmlObject* x, t_atom_long index, t_symbol* text) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) { return d.addText(index, nameOf(text), TextKind::Text, false); },
         &touched);
}

void rapidXML_appendCDATA(RapidXmlObject* x, t_atom_long index, t_symbol* text) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) { return d.addText(index, nameOf(text), TextKind::CData, true); },
         &touched);
}

void rapidXML_prependCDATA(RapidXmlObject* x, t_atom_long index, t_symbol* text) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) { return d.addText(index, nameOf(text), TextKind::CData, false); },
         &touched);
}

void rapidXML_setText(RapidXmlObject* x, t_atom_long index, t_symbol* text) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) { return d.setText(index, nameOf(text), TextKind::Text); }, &touched);
}

void rapidXML_setCDATA(RapidXmlObject* x, t_atom_long index, t_symbol* text) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) { return d.setText(index, nameOf(text), TextKind::CData); }, &touched);
}

void rapidXML_removeText(RapidXmlObject* x, t_atom_long index) {
    const Edit touched = own(index);
    edit(x, [&](XmlDocument& d) { return d.removeText(index); }, &touched);
}

void addChild(RapidXmlObject* x, t_atom_long index, t_symbol* name, t_symbol* text, Place place) {
    const Edit appended{static_cast<long>(index), Edited::AppendedChild};
    edit(x, [&](XmlDocument& d) {
        if (!xmlName(x, name)) {
            return false;
        }
        const AddChild added = d.addChild(index, nameOf(name), nameOf(text), place);
        if (added == AddChild::TooDeep) {
            object_error(&x->header, "%s", nestingError().c_str());
        }
        return added == AddChild::Done;
    }, place == Place::Append ? &appended : nullptr);
}

void rapidXML_appendChild(RapidXmlObject* x, t_atom_long index, t_symbol* name, t_symbol* text) {
    addChild(x, index, name, text, Place::Append);
}

void rapidXML_prependChild(RapidXmlObject* x, t_atom_long index, t_symbol* name, t_symbol* text) {
    addChild(x, index, name, text, Place::Prepend);
}

void rapidXML_insertBefore(RapidXmlObject* x, t_atom_long index, t_symbol* name, t_symbol* text) {
    addChild(x, index, name, text, Place::Before);
}

void rapidXML_removeChildNodes(RapidXmlObject* x, t_atom_long index) {
    edit(x, [&](XmlDocument& d) { return d.removeChildNodes(index); });
}

void rapidXML_removeChildNodesByTagName(RapidXmlObject* x, t_atom_long index, t_symbol* name) {
    edit(x, [&](XmlDocument& d) { return d.removeChildNodesByTagName(index, nameOf(name)); });
}

void rapidXML_removeElement(RapidXmlObject* x, t_atom_long index) {
    edit(x, [&](XmlDocument& d) { return d.removeElement(index); });
}

void rapidXML_removeElementsByTagName(RapidXmlObject* x, t_atom_long index, t_symbol* name) {
    edit(x, [&](XmlDocument& d) { return d.removeElementsByTagName(index, nameOf(name)); });
}

void rapidXML_createDocument(RapidXmlObject* x, t_symbol* name) {
    edit(x, [&](XmlDocument& d) {
        if (!xmlName(x, name)) {
            return false;
        }
        x->textAccumulator.clear();
        d.create(nameOf(name));
        return true;
    });
}

void rapidXML_clear(RapidXmlObject* x) {
    guarded(x, [&] {
        Gate::Writer writer(x->gate);
        x->document.clear();
        x->textAccumulator.clear();
        syncToDict(x);
    });
}

// ------------------------------------------------------------ text in

void rapidXML_anything(RapidXmlObject* x, t_symbol* s, long argc, t_atom* argv) {
    guarded(x, [&] {
        char* text = nullptr;
        long size = 0;
        if (argc > 0 && atom_gettext(argc, argv, &size, &text, OBEX_UTIL_ATOM_GETTEXT_SYM_NO_QUOTE) != MAX_ERR_NONE) {
            text = nullptr;
        }
        struct Release {
            char* text;
            ~Release() { sysmem_freeptr(text); }
        } release{text};
        x->gate.lock();
        try {
            x->textAccumulator += nameOf(s);
            x->textAccumulator += ' ';
            if (text) {
                x->textAccumulator += text;
            }
        } catch (...) {
            x->gate.unlock();
            throw;
        }
        x->gate.unlock();
    });
}

void rapidXML_bang(RapidXmlObject* x) {
    guarded(x, [&] {
        Gate::Writer writer(x->gate);
        loadText(x, std::move(x->textAccumulator));
    });
}

void rapidXML_load(RapidXmlObject* x, t_symbol*, long argc, t_atom* argv) {
    guarded(x, [&] {
        std::string text = messageText(argc, argv);
        Gate::Writer writer(x->gate);
        loadText(x, std::move(text));
    });
}

// ------------------------------------------------------------ files

// The written file's absolute name, for readagain and writeagain.
t_symbol* absoluteName(short path, const char* filename) {
    char full[MAX_PATH_CHARS] = {};
    if (path_toabsolutesystempath(path, filename, full) != MAX_ERR_NONE) {
        return gensym(filename);
    }
    return gensym(full);
}

// Larger files are refused unread: parsing and the dictionary form take
// several times the text's size.
constexpr t_ptr_size kLargestFile = 64 * 1024 * 1024;

// Whether the file (an absolute name) is a regular file of at most
// kLargestFile bytes. Asked of its name, without opening it: a FIFO or a
// device is never opened, so it can neither hold the main thread nor flood it.
bool readableFile(const char* full) {
    struct stat st{};
    return ::stat(full, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<t_ptr_size>(st.st_size) <= kLargestFile;
}

void readFile(RapidXmlObject* x, t_symbol* file, short, t_atom*) {
    guarded(x, [&] {
        char filename[MAX_PATH_CHARS] = {};
        short path = 0;
        t_fourcc type = 0;
        if (file && file != symbols.empty) {
            if (!copyFileName(filename, file->s_name)) {
                object_error(&x->header, "Error opening file '%s'!", file->s_name);
                return;
            }
            if (locatefile_extended(filename, &path, &type, nullptr, 0) != 0) {
                object_error(&x->header, "File '%s' not found!", file->s_name);
                return;
            }
        } else if (open_dialog(filename, &path, &type, nullptr, 0) != 0) {
            return;
        }
        char full[MAX_PATH_CHARS] = {};
        t_filehandle handle = nullptr;
        if (path_toabsolutesystempath(path, filename, full) != MAX_ERR_NONE ||
            !readableFile(full) || path_opensysfile(filename, path, &handle, READ_PERM) != 0) {
            object_error(&x->header, "Error opening file '%s'!", filename);
            return;
        }
        // One byte more than allowed tells a file that grew since it was asked.
        t_handle text = sysmem_newhandle(0);
        const bool read =
            text &&
            sysfile_readtextfile(handle, text, kLargestFile + 1, TEXT_NULL_TERMINATE) ==
                MAX_ERR_NONE &&
            static_cast<t_ptr_size>(sysmem_handlesize(text)) <= kLargestFile + 1;
        sysfile_close(handle);
        if (!read) {
            sysmem_freehandle(text);
            object_error(&x->header, "Error opening file '%s'!", filename);
            return;
        }
        struct Release {
            t_handle text;
            ~Release() { sysmem_freehandle(text); }
        } release{text};
        const long size = sysmem_handlesize(text);
        std::string copy(*text, size > 0 ? static_cast<std::size_t>(size - 1) : 0);
        t_symbol* name = gensym(full);
        Gate::Writer writer(x->gate);
        // A file that does not parse is not the document's: `writeagain`
        // must not store the document over it.
        if (loadText(x, std::move(copy))) {
            x->lastFile = name;
            x->unloadedFile = nullptr;
        } else {
            x->unloadedFile = name;
        }
    });
}

void writeFile(RapidXmlObject* x, t_symbol* file) {
    guarded(x, [&] {
        char filename[MAX_PATH_CHARS] = {};
        short path = 0;
        if (!file || file == symbols.empty) {
            t_fourcc type = textFileType;
            if (saveasdialog_extended(filename, &path, &type, nullptr, 0) != 0) {
                return;
            }
        } else if (copyFileName(filename, file->s_name)) {
            path = path_getdefault();
        } else {
            object_error(&x->header, "Error creating file '%s'!", file->s_name);
            return;
        }
        t_symbol* name = absoluteName(path, filename);
        Gate::Writer writer(x->gate);
        // A name that is no XML name would make a file that does not read
        // back: such a document is not written, and the file stays as it is.
        const NamesNotXml names = namesNotXml(&x->document.document());
        if (names.count > 0) {
            object_error(&x->header, "File '%s' not written: %s", filename, describe(names).c_str());
            return;
        }
        const std::string text = x->document.printDocument();
        t_handle h = sysmem_newhandle(static_cast<long>(text.size()));
        if (!h) {
            throw std::bad_alloc();
        }
        std::memcpy(*h, text.data(), text.size());
        // The close puts the new file in the old one's place: nothing may
        // stop between making the file and closing it.
        t_filehandle handle = nullptr;
        if (path_createsysfile(filename, path, textFileType, &handle) != 0) {
            sysmem_freehandle(h);
            object_error(&x->header, "Error creating file '%s'!", filename);
            return;
        }
        x->lastFile = name;
        // No line-break conversion: the printer's line breaks are already
        // this system's, and a carriage return inside a text stays one.
        const bool written = sysfile_writetextfile(handle, h, 0) == MAX_ERR_NONE;
        sysmem_freehandle(h);
        if (sysfile_close(handle) != MAX_ERR_NONE || !written) {
            object_error(&x->header, "Error writing file '%s'!", filename);
        } else if (name == x->unloadedFile) {
            x->unloadedFile = nullptr;
        }
    });
}

// On the main thread: the oldest write asked for, if any is left.
bool writeNext(RapidXmlObject* x) {
    RapidXmlObject::PendingWrite next{};
    {
        std::lock_guard<std::mutex> lock(x->pendingLock);
        if (x->pendingWrites.empty()) {
            return false;
        }
        next = x->pendingWrites.front();
        x->pendingWrites.pop_front();
    }
    if (next.again && next.file != symbols.empty && next.file == x->unloadedFile) {
        object_error(&x->header, "File '%s' did not load: writeagain leaves it as it is",
                     next.file->s_name);
        return true;
    }
    writeFile(x, next.file);
    return true;
}

void writePending(RapidXmlObject* x, t_symbol*, short, t_atom*) {
    writeNext(x);
}

void requestWrite(RapidXmlObject* x, t_symbol* file, bool again) {
    guarded(x, [&] {
        {
            std::lock_guard<std::mutex> lock(x->pendingLock);
            x->pendingWrites.push_back({file, again});
        }
        defer(x, asMethod(writePending), nullptr, 0, nullptr);
    });
}

void rapidXML_read(RapidXmlObject* x, t_symbol* file) {
    defer(x, asMethod(readFile), file, 0, nullptr);
}

void rapidXML_readagain(RapidXmlObject* x) {
    defer(x, asMethod(readFile), x->lastFile, 0, nullptr);
}

void rapidXML_write(RapidXmlObject* x, t_symbol* file) {
    requestWrite(x, file, false);
}

void rapidXML_writeagain(RapidXmlObject* x) {
    requestWrite(x, x->lastFile, true);
}

// ------------------------------------------------------------ attributes

struct Identifiers {
    t_symbol* ordering;
    t_symbol* text;
    char attribute;
};

enum IdentifierKind { orderingKind, textKind, attributeKind };

constexpr const char* identifierNames[] = {"orderingIdentifier", "textIdentifier",
                                           "attributeIdentifier"};

// Sets the identifiers as `change` makes them from the current ones, unless
// keys would then mean two things (one key for the text and the ordering, or
// an identifier read back as an attribute): such a setting is refused with an
// error. While the object is being made its arguments come in any order; the
// new routine checks the three once all are in.
template <typename Change>
void setIdentifiers(RapidXmlObject* x, IdentifierKind kind, t_symbol* value, Change change) {
    guarded(x, [&] {
        std::string clash;
        {
            std::lock_guard<std::mutex> lock(dictionaryLock);
            Identifiers ids{x->orderingIdentifier, x->textIdentifier, x->attributeIdentifier};
            change(ids);
            if (x->constructed.load()) {
                clash = identifierClash(ids.ordering, ids.text, ids.attribute);
            } else {
                x->identifierSetAt[kind] = ++x->identifierSettings;
            }
            if (clash.empty()) {
                x->orderingIdentifier = ids.ordering;
                x->textIdentifier = ids.text;
                x->attributeIdentifier = ids.attribute;
                x->inStep = false;
            }
        }
        if (!clash.empty()) {
            object_error(&x->header, "%s '%s' refused: %s", identifierNames[kind], value->s_name,
                         clash.c_str());
        }
    });
}

Identifiers defaultIdentifiers() {
    return {gensym(defaultOrderingIdentifier), gensym(defaultTextIdentifier),
            defaultAttributeIdentifier};
}

// The identifiers with those of `kinds` (a bit per kind) back at their defaults.
Identifiers withDefaults(const Identifiers& ids, unsigned kinds) {
    const Identifiers defaults = defaultIdentifiers();
    return {kinds & (1u << orderingKind) ? defaults.ordering : ids.ordering,
            kinds & (1u << textKind) ? defaults.text : ids.text,
            kinds & (1u << attributeKind) ? defaults.attribute : ids.attribute};
}

std::string clashOf(const Identifiers& ids) {
    return identifierClash(ids.ordering, ids.text, ids.attribute);
}

// After the arguments: when they make keys that mean two things, the fewest
// of them are refused (those set last, where that leaves a choice), and the
// others kept.
void checkIdentifiers(RapidXmlObject* x) {
    guarded(x, [x] {
        struct Refusal {
            IdentifierKind kind;
            std::string value;
            std::string reason;
        };
        std::vector<Refusal> refusals;
        {
            std::lock_guard<std::mutex> lock(dictionaryLock);
            const Identifiers given{x->orderingIdentifier, x->textIdentifier, x->attributeIdentifier};
            if (clashOf(given).empty()) {
                return;
            }
            // Sets of kinds to refuse, by size, then those set later first.
            std::vector<IdentifierKind> latest{orderingKind, textKind, attributeKind};
            std::stable_sort(latest.begin(), latest.end(), [x](IdentifierKind a, IdentifierKind b) {
                return x->identifierSetAt[a] > x->identifierSetAt[b];
            });
            std::vector<unsigned> choices;
            for (unsigned subset = 1; subset < 8; ++subset) {
                unsigned kinds = 0;
                bool set = true;
                for (std::size_t i = 0; i < 3; ++i) {
                    if (subset & (1u << i)) {
                        kinds |= 1u << latest[i];
                        set = set && x->identifierSetAt[latest[i]] > 0;
                    }
                }
                if (set) {
                    choices.push_back(kinds);
                }
            }
            std::stable_sort(choices.begin(), choices.end(), [](unsigned a, unsigned b) {
                return std::popcount(a) < std::popcount(b);
            });
            unsigned refused = 7;
            for (unsigned kinds : choices) {
                if (clashOf(withDefaults(given, kinds)).empty()) {
                    refused = kinds;
                    break;
                }
            }
            const Identifiers kept = withDefaults(given, refused);
            for (IdentifierKind kind : {orderingKind, textKind, attributeKind}) {
                if (!(refused & (1u << kind))) {
                    continue;
                }
                // What the setting would make of the identifiers kept.
                Identifiers alone = kept;
                std::string value;
                if (kind == orderingKind) {
                    alone.ordering = given.ordering;
                    value = given.ordering->s_name;
                } else if (kind == textKind) {
                    alone.text = given.text;
                    value = given.text->s_name;
                } else {
                    alone.attribute = given.attribute;
                    value = std::string(1, given.attribute);
                }
                std::string reason = clashOf(alone);
                refusals.push_back({kind, value, reason.empty() ? clashOf(given) : reason});
            }
            x->orderingIdentifier = kept.ordering;
            x->textIdentifier = kept.text;
            x->attributeIdentifier = kept.attribute;
        }
        for (const Refusal& r : refusals) {
            object_error(&x->header, "%s '%s' refused: %s", identifierNames[r.kind], r.value.c_str(),
                         r.reason.c_str());
        }
    });
}

t_max_err rapidXML_setAttributeIdentifier(RapidXmlObject* x, void*, long argc, t_atom* argv) {
    // The empty symbol would leave the zero character, which cannot begin a key.
    if (argc > 0 && argv && argv[0].a_type == A_SYM && argv[0].a_w.w_sym->s_name[0] != '\0') {
        setIdentifiers(x, attributeKind, argv[0].a_w.w_sym,
                       [c = argv[0].a_w.w_sym->s_name[0]](Identifiers& ids) { ids.attribute = c; });
    }
    return MAX_ERR_NONE;
}

t_max_err rapidXML_setTextIdentifier(RapidXmlObject* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv && argv[0].a_type == A_SYM) {
        setIdentifiers(x, textKind, argv[0].a_w.w_sym,
                       [s = argv[0].a_w.w_sym](Identifiers& ids) { ids.text = s; });
    }
    return MAX_ERR_NONE;
}

t_max_err rapidXML_setOrderingIdentifier(RapidXmlObject* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv && argv[0].a_type == A_SYM) {
        setIdentifiers(x, orderingKind, argv[0].a_w.w_sym,
                       [s = argv[0].a_w.w_sym](Identifiers& ids) { ids.ordering = s; });
    }
    return MAX_ERR_NONE;
}

t_max_err rapidXML_getAttributeIdentifier(RapidXmlObject* x, void*, long* argc, t_atom** argv) {
    char alloc = 0;
    if (atom_alloc(argc, argv, &alloc) != MAX_ERR_NONE) {
        return MAX_ERR_OUT_OF_MEM;
    }
    const char text[2] = {x->attributeIdentifier, '\0'};
    atom_setsym(*argv, gensym(text));
    return MAX_ERR_NONE;
}

t_max_err rapidXML_setDict(RapidXmlObject* x, void*, long argc, t_atom* argv) {
    if (argc < 1 || !argv || argv[0].a_type != A_SYM) {
        return MAX_ERR_NONE;
    }
    t_symbol* name = argv[0].a_w.w_sym;
    t_symbol* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(dictionaryLock);
        old = x->dict;
        x->dict = name;
        x->inStep = false;
        x->rebuiltAt = std::numeric_limits<std::uint64_t>::max();
    }
    if (old != symbols.empty) {
        object_unsubscribe(symbols.dictionary, old, nullptr, x);
    }
    if (name != symbols.empty) {
        object_subscribe(symbols.dictionary, name, nullptr, x);
    }
    return MAX_ERR_NONE;
}

// Rewrites the dictionary in the new form at once, but not while the object
// is being made (the dictionary's content would be lost to a document not
// read yet) and not from an empty document.
t_max_err rapidXML_setHumanise(RapidXmlObject* x, void*, long argc, t_atom* argv) {
    if (argc < 1 || !argv || argv[0].a_type != A_LONG) {
        return MAX_ERR_NONE;
    }
    {
        std::lock_guard<std::mutex> lock(dictionaryLock);
        x->humanise = argv[0].a_w.w_long;
        x->inStep = false;
    }
    if (!x->constructed.load()) {
        return MAX_ERR_NONE;
    }
    guarded(x, [x] {
        Gate::Writer writer(x->gate);
        if (!x->document.empty()) {
            syncToDict(x);
        }
    });
    return MAX_ERR_NONE;
}

// Whether the document was rebuilt from the dictionary since the last write
// of the class to it. The later notifications of a burst of writes then find
// the dictionary as that rebuild did (a change by anyone else comes with a
// "modified" of its own, which rebuilds): they would rebuild the same
// document again.
bool rebuiltFromLatest(RapidXmlObject* x, t_symbol* name) {
    std::lock_guard<std::mutex> lock(dictionaryLock);
    return delivering.name == name && delivering.thread == std::this_thread::get_id() &&
           x->rebuiltAt == dictionaryWrites[name];
}

// "modified" rebuilds the document from the dictionary. "subscribe_attach"
// (the dictionary is there for the first time) goes one way only: a document
// with elements is written to the dictionary, an empty one is filled from it.
t_max_err rapidXML_notify(RapidXmlObject* x, t_symbol* name, t_symbol* message, void* sender,
                          void*) {
    guarded(x, [&] {
        if (!name || name == symbols.empty || name != boundName(x) ||
            (message != _sym_modified && message != symbols.subscribeAttach) || !sender ||
            !object_classname_compare(sender, symbols.dictionary)) {
            return;
        }
        Retained d(name);
        if (!d.d) {
            return;
        }
        if (message == _sym_modified && rebuiltFromLatest(x, name)) {
            return;
        }
        Gate::Writer writer(x->gate);
        if (message == symbols.subscribeAttach && !x->document.empty()) {
            syncToDict(x);
        } else {
            fillFromDict(x, name, d.d);
        }
    });
    return MAX_ERR_NONE;
}

// ------------------------------------------------------------ the object

void rapidXML_assist(RapidXmlObject*, void*, long kind, long index, char* text) {
    static constexpr const char* outlets[] = {
        "(int) Error Code",         "(symbol) Element Text Content", "Attribute Value",
        "(symbol) Attribute Name",  "(symbol) Element Name",         "(int) Tree Depth",
        "(int) Element Index",      "(symbol) Serialized XML",
    };
    if (kind == ASSIST_INLET) {
        strncpy_zero(text, "Several Messages", KOVRA_ASSIST_MAX);
    } else if (kind == ASSIST_OUTLET && index >= 0 && index < 8) {
        strncpy_zero(text, outlets[index], KOVRA_ASSIST_MAX);
    }
}

void* rapidXML_new(t_symbol*, long argc, t_atom* argv) {
    t_dictionary* d = object_dictionaryarg(argc, argv);
    if (!d) {
        return nullptr;
    }
    auto* x = newObject<RapidXmlObject>(rapidXMLClass);
    if (!x) {
        return nullptr;
    }
    if (argc > 0 && argv[0].a_type == A_SYM && argv[0].a_w.w_sym->s_name[0] != '@') {
        defer(x, asMethod(readFile), argv[0].a_w.w_sym, 0, nullptr);
    }
    attr_args_process(x, static_cast<short>(argc), argv);
    attr_dictionary_process(x, d);
    checkIdentifiers(x);
    x->constructed.store(true);
    return x;
}

void rapidXML_free(RapidXmlObject* x) {
    freeObject(x, [x] {
        // A patch closed right after a save: the save is carried out first.
        while (writeNext(x)) {
        }
        x->liveness.end();
        if (x->dict != symbols.empty) {
            object_unsubscribe(symbols.dictionary, x->dict, nullptr, x);
        }
    });
}

}  // namespace

RapidXmlObject::RapidXmlObject()
    : dict(symbols.empty),
      orderingIdentifier(gensym(defaultOrderingIdentifier)),
      textIdentifier(gensym(defaultTextIdentifier)),
      attributeIdentifier(defaultAttributeIdentifier),
      lastFile(symbols.empty) {
    serializedXmlOutlet = outlet_new(this, nullptr);
    elementIndexOutlet = intout(this);
    treeDepthOutlet = intout(this);
    elementNameOutlet = outlet_new(this, nullptr);
    attributeNameOutlet = outlet_new(this, nullptr);
    attributeValueOutlet = outlet_new(this, nullptr);
    elementTextOutlet = outlet_new(this, nullptr);
    resultOutlet = intout(this);
    spareOutput.setOutlets(elementOutlets(this));
}

}  // namespace kovra::rapidXML

KOVRA_EXT_MAIN {
    using namespace kovra::rapidXML;
    using kovra::addMethod;
    using kovra::asMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.rapidXML", asMethod(rapidXML_new), asMethod(rapidXML_free),
                           static_cast<long>(sizeof(RapidXmlObject)), nullptr, A_GIMME, 0);
    c->c_flags |= CLASS_FLAG_NEWDICTIONARY;

    addMethod(c, rapidXML_anything, "anything", A_GIMME);
    addMethod(c, rapidXML_appendAttribute, "appendAttribute", A_LONG, A_SYM, A_SYM);
    addMethod(c, rapidXML_appendCDATA, "appendCDATA", A_LONG, A_SYM);
    addMethod(c, rapidXML_appendChild, "appendChild", A_LONG, A_SYM, A_DEFSYM);
    addMethod(c, rapidXML_appendText, "appendText", A_LONG, A_SYM);
    addMethod(c, rapidXML_bang, "bang");
    addMethod(c, rapidXML_clear, "clear");
    addMethod(c, rapidXML_createDocument, "createDocument", A_SYM);
    addMethod(c, rapidXML_getAttribute, "getAttribute", A_LONG, A_SYM);
    addMethod(c, rapidXML_getChildNodes, "getChildNodes", A_DEFLONG);
    addMethod(c, rapidXML_getChildNodesByTagName, "getChildNodesByTagName", A_LONG, A_SYM);
    addMethod(c, rapidXML_getElement, "getElement", A_DEFLONG);
    addMethod(c, rapidXML_getElementsByTagName, "getElementsByTagName", A_LONG, A_SYM);
    addMethod(c, rapidXML_getFirstChild, "getFirstChild", A_DEFLONG);
    addMethod(c, rapidXML_getLastChild, "getLastChild", A_DEFLONG);
    addMethod(c, rapidXML_getNextSibling, "getNextSibling", A_LONG);
    addMethod(c, rapidXML_getParentNode, "getParentNode", A_LONG);
    addMethod(c, rapidXML_getPreviousSibling, "getPreviousSibling", A_LONG);
    addMethod(c, rapidXML_getText, "getText", A_LONG);
    addMethod(c, rapidXML_getTree, "getTree", A_DEFLONG);
    addMethod(c, rapidXML_insertBefore, "insertBefore", A_LONG, A_SYM, A_DEFSYM);
    addMethod(c, rapidXML_load, "load", A_GIMME);
    addMethod(c, rapidXML_parse, "parse", A_GIMME);
    addMethod(c, rapidXML_prependAttribute, "prependAttribute", A_LONG, A_SYM, A_SYM);
    addMethod(c, rapidXML_prependCDATA, "prependCDATA", A_LONG, A_SYM);
    addMethod(c, rapidXML_prependChild, "prependChild", A_LONG, A_SYM, A_DEFSYM);
    addMethod(c, rapidXML_prependText, "prependText", A_LONG, A_SYM);
    addMethod(c, rapidXML_print, "print", A_DEFLONG);
    addMethod(c, rapidXML_read, "read", A_DEFSYM);
    addMethod(c, rapidXML_readagain, "readagain");
    addMethod(c, rapidXML_removeAttribute, "removeAttribute", A_LONG, A_SYM);
    addMethod(c, rapidXML_removeAttributes, "removeAttributes", A_LONG);
    addMethod(c, rapidXML_removeChildNodes, "removeChildNodes", A_LONG);
    addMethod(c, rapidXML_removeChildNodesByTagName, "removeChildNodesByTagName", A_LONG, A_SYM);
    addMethod(c, rapidXML_removeElement, "removeElement", A_LONG);
    addMethod(c, rapidXML_removeElementsByTagName, "removeElementsByTagName", A_LONG, A_SYM);
    addMethod(c, rapidXML_removeText, "removeCDATA", A_LONG);
    addMethod(c, rapidXML_removeText, "removeText", A_LONG);
    addMethod(c, rapidXML_serialize, "serialize");
    addMethod(c, rapidXML_setAttribute, "setAttribute", A_LONG, A_SYM, A_SYM);
    addMethod(c, rapidXML_setCDATA, "setCDATA", A_LONG, A_SYM);
    addMethod(c, rapidXML_setText, "setText", A_LONG, A_SYM);
    addMethod(c, rapidXML_write, "write", A_DEFSYM);
    addMethod(c, rapidXML_writeagain, "writeagain");
    addMethod(c, rapidXML_assist, "assist", A_CANT);
    addMethod(c, rapidXML_notify, "notify", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);

    CLASS_ATTR_LONG(c, "redundant", 0, RapidXmlObject, redundant);
    CLASS_ATTR_STYLE_LABEL(c, "redundant", 0, "onoff", "Redundant");
    CLASS_ATTR_LONG(c, "symbolOutput", 0, RapidXmlObject, symbolOutput);
    CLASS_ATTR_STYLE_LABEL(c, "symbolOutput", 0, "onoff", "Values as Symbols");
    CLASS_ATTR_SYM(c, "dict", 0, RapidXmlObject, dict);
    CLASS_ATTR_SYM(c, "orderingIdentifier", 0, RapidXmlObject, orderingIdentifier);
    CLASS_ATTR_SYM(c, "textIdentifier", 0, RapidXmlObject, textIdentifier);
    CLASS_ATTR_SYM(c, "attributeIdentifier", 0, RapidXmlObject, attributeIdentifier);
    CLASS_ATTR_LONG(c, "humanise", 0, RapidXmlObject, humanise);
    CLASS_ATTR_STYLE_LABEL(c, "dict", 0, "text", "dict to sync with");
    CLASS_ATTR_STYLE_LABEL(c, "orderingIdentifier", 0, "text", "Ordering Identifier");
    CLASS_ATTR_STYLE_LABEL(c, "textIdentifier", 0, "text", "Text Identifier");
    CLASS_ATTR_STYLE_LABEL(c, "attributeIdentifier", 0, "text", "Attribute Identifier");
    CLASS_ATTR_STYLE_LABEL(c, "humanise", 0, "onoff", "Human-Friendly Dict Output");
    CLASS_ATTR_DEFAULT(c, "orderingIdentifier", 0, defaultOrderingIdentifier);
    CLASS_ATTR_DEFAULT(c, "textIdentifier", 0, defaultTextIdentifier);
    CLASS_ATTR_DEFAULT(c, "attributeIdentifier", 0, "@");
    CLASS_ATTR_ACCESSORS(c, "dict", nullptr, rapidXML_setDict);
    CLASS_ATTR_ACCESSORS(c, "orderingIdentifier", nullptr, rapidXML_setOrderingIdentifier);
    CLASS_ATTR_ACCESSORS(c, "textIdentifier", nullptr, rapidXML_setTextIdentifier);
    CLASS_ATTR_ACCESSORS(c, "attributeIdentifier", rapidXML_getAttributeIdentifier,
                         rapidXML_setAttributeIdentifier);
    CLASS_ATTR_ACCESSORS(c, "humanise", nullptr, rapidXML_setHumanise);

    class_register(CLASS_BOX, c);
    rapidXMLClass = c;
}
