// The element output of a query, copied into host atoms while the query
// reads the document and sent only after it has left the reader side, so
// whatever a receiver does with it (an edit, a load, a free) never meets the
// query still inside the gate.
#pragma once

#include "element_queries.h"
#include "host.h"
#include "long_output.h"

#include <cstddef>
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
    void clear();

    // Sends everything in order, as long as the object lives. A message led
    // by a symbol that is longer than an outlet takes is refused with an error
    // for x; a longer list leaves in pieces.
    void send(t_object* x, const Liveness::Watch& watch);

private:
    enum class Kind : unsigned char { Int, Float, List, Message };
    struct Item {
        void* outlet;
        Kind kind;
        t_symbol* selector;
        std::size_t first;
        std::size_t count;
    };
    void add(void* outlet, Kind kind, t_symbol* selector, const t_atom* atoms, std::size_t count);

    ElementOutlets outlets_;
    bool symbolOutput_;
    std::vector<Item> items_;
    std::vector<t_atom> atoms_;
};

// The text of atoms as `load` and `parse` build it: each atom followed by one
// blank, ints in decimal, floats with six significant digits in the general
// format, symbols by name.
std::string messageText(long argc, const t_atom* argv);

}  // namespace kovra::rapidXML
