// The element output of a query, copied into host atoms while the query
// reads the document and sent only after it has left the reader side, so
// whatever a receiver does with it (an edit, a load, a free) never meets the
// query still inside the gate.
#pragma once

#include "element_queries.h"
#include "host.h"
#include "long_output.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::rapidXML {

// The outlets an element output uses.
struct ElementOutlets {
    void* elementIndex = nullptr;
    void* treeDepth = nullptr;
    void* elementName = nullptr;
    void* attributeName = nullptr;
    void* attributeValue = nullptr;
    void* elementText = nullptr;
};

class ElementOutput : public ElementSink {
public:
    ElementOutput(const ElementOutlets& outlets, bool symbolOutput)
        : outlets_(outlets), symbolOutput_(symbolOutput) {}

    void header(std::optional<long> index, long depth, std::string_view name) override;
    void attributeName(std::string_view name) override;
    void attributeValue(std::string_view value) override;
    void text(std::string_view text) override;

    // A text value as the element output sends it: one symbol with
    // symbolOutput, else the host's atoms of the text (see docs/xml.md).
    void value(void* outlet, std::string_view text);
    void symbol(void* outlet, std::string_view text);
    // Forgets the output and keeps the memory for the next query.
    void clear();
    void setSymbolOutput(bool on) { symbolOutput_ = on; }
    void setOutlets(const ElementOutlets& outlets) { outlets_ = outlets; }

    // Sends everything in order, as long as the object lives. A message led
    // by a symbol that is longer than an outlet takes is refused with an error
    // for x; a longer list leaves in pieces.
    void send(t_object* x, const Liveness::Watch& watch);

private:
    enum class Kind : unsigned char { Int, Float, List, Message };
    struct Item {
        void* outlet;
        t_symbol* selector;
        t_atom* atoms;
        std::size_t count;
        Kind kind;
    };
    void add(void* outlet, Kind kind, t_symbol* selector, const t_atom* atoms, std::size_t count);

    // Output is kept in blocks small enough for the allocator to reuse from
    // one query to the next: one large array, grown and copied, would be
    // new memory (page faults) for every query of a large document.
    static constexpr std::size_t blockItems = 2048;
    static constexpr std::size_t blockAtoms = 4096;

    ElementOutlets outlets_;
    bool symbolOutput_;
    std::vector<std::vector<Item>> items_;
    std::vector<std::vector<t_atom>> atoms_;
    std::size_t current_ = 0;       // the block items go into
    std::size_t currentAtoms_ = 0;  // the first block that may still have room
};

// One ElementOutput kept from query to query, so a query of a large document
// does not take new memory every time; a query that finds it in use (another
// thread, or a query sent from the output of this one) makes its own. Shared,
// so a query whose receiver frees the object still owns what it sends.
class SpareOutput {
public:
    SpareOutput() : spare_(std::make_shared<ElementOutput>(ElementOutlets{}, false)) {}
    // Before the first query.
    void setOutlets(const ElementOutlets& outlets) {
        outlets_ = outlets;
        spare_->setOutlets(outlets);
    }

    std::shared_ptr<ElementOutput> take(bool symbolOutput) {
        std::shared_ptr<ElementOutput> output;
        if (!inUse_.exchange(true, std::memory_order_acquire)) {
            output = spare_;
        } else {
            output = std::make_shared<ElementOutput>(outlets_, false);
        }
        output->setSymbolOutput(symbolOutput);
        return output;
    }
    // Only while the object lives.
    void give(const std::shared_ptr<ElementOutput>& output) {
        if (output == spare_) {
            output->clear();
            inUse_.store(false, std::memory_order_release);
        }
    }

private:
    std::shared_ptr<ElementOutput> spare_;
    ElementOutlets outlets_;
    std::atomic<bool> inUse_{false};
};

// The text of atoms as `load` and `parse` build it: each atom followed by one
// blank, ints in decimal, floats with six significant digits in the general
// format, symbols by name.
std::string messageText(long argc, const t_atom* argv);

}  // namespace kovra::rapidXML
