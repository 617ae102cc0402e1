// A kovra.canvas box in a 64 x 64 view driven by any sequence of messages
// (layers, commands, anchors, placement, view, attributes, dumps) and mouse
// events, with paints in between. Every paint must end within its budget,
// no sanitizer may object, and getlayers must list exactly the layers that
// create, destroy and clear left.
#include "atom_values.h"
#include "kovra/graphics_control.h"
#include "kovra/host_control.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

// Created once in LLVMFuzzerInitialize and shared by every input, so whatever one input leaves in
// the box is still there when the next one begins.
t_object* canvas = nullptr;
// Replaced whole by the outlet tap, and compared with the model at the end of an input.
std::vector<t_symbol*> listed;  // the atoms of the last "layers" message

const char* const names[] = {"a", "b", "c", "d"};
const char* const visibilities[] = {"yes", "no", "auto", "Yes"};

// Picked by index for bytes below 0x80. Zero stands first, so an exhausted input, which reads as
// byte 0, yields 0.
const double numbers[] = {
    0, 1, -1, 0.5, 2, 10, -10, 32, 63, 64, 100, -0.0, 1e6, -1e6, 1e300, -1e300, 1e-9, 3.7,
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), 1e9, 5e-324, 7,
};

// No text: cairo loses scaled fonts that pango makes for text under some
// sequences of extreme matrices, a leak inside the libraries that the leak
// checker would report here (text is fuzzed by fuzz_parse_command).
const char* const commands[] = {
    "fill", "stroke", "fill_preserve", "line_to", "rel_line_to", "move_to", "line", "rectangle",
    "ellipse", "ovalarc", "curve_to", "pen_size", "color", "rel_move_to", "font_size", "nonsense",
};
// Runs parallel to commands: entry i is how many numbers follow commands[i]. Add to both together,
// and change the % 16 that picks the index.
const int commandArity[] = {0, 0, 0, 2, 2, 2, 4, 4, 4, 6, 6, 1, 3, 2, 1, 1};

// Hands out the input one byte at a time. Reading past the end gives 0 rather than failing, so a
// message begun on the last byte is still completed, with "a" for names and 0 for numbers.
struct Input {
    const unsigned char* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    unsigned char byte() { return at < size ? data[at++] : 0; }
    // One byte makes one number. With the top bit set it is a whole number from -20 to 107, which
    // covers the 64 x 64 view and a margin around it: 0x80 gives -20, 0x94 gives 0. Otherwise it
    // indexes the table of 24 values: 42 % 24 is 18, the NaN.
    double number() {
        const unsigned char b = byte();
        if (b & 0x80) {
            return static_cast<double>(b & 0x7f) - 20;
        }
        return numbers[b % (sizeof numbers / sizeof numbers[0])];
    }
    // With just four names, the messages of one input often meet on the same layer, and some name
    // a layer that does not exist.
    t_symbol* name() { return gensym(names[byte() % 4]); }
};

// Short names for the shared atom makers, so the sequences below read as messages.
t_atom sym(t_symbol* s) { return kovra::symbolAtom(s); }
t_atom sym(const char* s) { return kovra::symbolAtom(gensym(s)); }
t_atom num(double v) { return kovra::floatAtom(v); }
t_atom whole(t_atom_long v) { return kovra::longAtom(v); }

// Sends ready-made atoms instead of text, so NaN, infinities and tiny values need no spelling that
// a parser would have to read back.
void send(const char* selector, std::vector<t_atom> atoms) {
    kovra::host::sendMessage(canvas, 0, gensym(selector), static_cast<long>(atoms.size()),
                             atoms.data());
}

void paint() {
    // A steady clock, so a change of the system time during a paint cannot fake or hide an
    // overrun.
    const auto start = std::chrono::steady_clock::now();
    kovra::host::paintView();
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) {
        std::abort();
    }
}

}  // namespace

// libFuzzer calls this once before the first input. The tap is set here, so it stays in place for
// the whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kovra::host::initialise();
    kovra::host::addExternalsPath(KOVRA_EXTERNALS_DIR);
    if (!kovra::host::setViewSize(64, 64)) std::abort();
    canvas = kovra::host::createObject("kovra.canvas @patching_rect 0 0 64 64");
    if (!canvas) std::abort();
    // Messages on this outlet with another selector are ignored. The symbols are copied out of
    // argv, as the list is read after the callback has returned.
    kovra::host::tapOutlet(canvas, 2, [](t_symbol* s, long argc, const t_atom* argv) {
        if (std::string(s->s_name) == "layers") {
            listed.clear();
            for (long i = 0; i < argc; ++i) {
                listed.push_back(atom_getsym(argv + i));
            }
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    using kovra::host::MouseEvent;
    kovra::host::clearLog();
    // The model below starts with no layers, so the box must too. The messages after this one put
    // the view and grid back to fixed values.
    kovra::host::sendText(canvas, 0, "clear");
    kovra::host::sendText(canvas, 0, "transform 1 0 0 1 0 0");
    kovra::host::sendText(canvas, 0, "scroll 0 0");
    kovra::host::sendText(canvas, 0, "grid_display 0");
    kovra::host::sendText(canvas, 0, "grid_x 0");
    kovra::host::sendText(canvas, 0, "grid_y 0");
    // Ends a press that the previous input may have left open, which could otherwise turn this
    // input's first moves into a drag.
    kovra::host::mouseEvent(canvas, MouseEvent::Up, 0, 0);
    // The model: the layers that should exist now. Being a set, it holds a name once however often
    // "create" is sent for it.
    std::set<t_symbol*> layers;
    Input in{data, size};
    while (in.more()) {
        const unsigned char op = in.byte();
        switch (op % 20) {
        case 0: {
            t_symbol* n = in.name();
            send("create", {sym(n)});
            layers.insert(n);
            break;
        }
        case 1: {
            t_symbol* n = in.name();
            send("destroy", {sym(n)});
            // Erasing an absent name changes nothing here, so the box is expected to take a
            // "destroy" for an unknown layer without altering its list.
            layers.erase(n);
            break;
        }
        case 2:
        case 3: {
            const int c = in.byte() % 16;
            std::vector<t_atom> atoms{sym(in.name()), sym(commands[c])};
            if (op % 20 == 3) {
                // "insert" carries a position between the layer name and the command. It runs from
                // -1 to 4, so it can be negative or past the end of a short list: byte 0 gives -1,
                // byte 11 gives 4.
                atoms.insert(atoms.begin() + 1, whole(static_cast<t_atom_long>(in.byte() % 6) - 1));
            }
            for (int i = 0; i < commandArity[c]; ++i) {
                atoms.push_back(num(in.number()));
            }
            send(op % 20 == 3 ? "insert" : "append", atoms);
            break;
        }
        case 4: {
            const char* selectors[] = {"erase", "dropfirst", "droplast"};
            const int s = in.byte() % 3;
            std::vector<t_atom> atoms{sym(in.name())};
            if (s == 0) {
                // Of the three selectors, "erase" alone takes a position, again from -1 to 4.
                atoms.push_back(whole(static_cast<t_atom_long>(in.byte() % 6) - 1));
            }
            send(selectors[s], atoms);
            break;
        }
        case 5:
            // The elements of a braced list are evaluated left to right, so name and numbers take
            // their bytes in the order written.
            send("move", {sym(in.name()), num(in.number()), num(in.number())});
            break;
        case 6:
            send(in.byte() % 2 ? "set_a" : "set_b",
                 {sym(in.name()), num(in.number()), num(in.number()), num(in.number())});
            break;
        case 7:
            send(in.byte() % 2 ? "set_a_visibility" : "set_b_visibility",
                 {sym(in.name()), sym(visibilities[in.byte() % 4])});
            break;
        case 8:
            send("add_anchor", {sym(in.name()), num(in.number()), num(in.number()), num(in.number())});
            break;
        case 9:
            send("drop_anchor", {sym(in.name()), whole(in.byte() % 4)});
            // The index is 0 to 3 regardless of how many anchors the layer has, so missing anchors
            // are addressed as well.
            break;
        case 10:
            send("move_anchor", {sym(in.name()), whole(in.byte() % 4), num(in.number()), num(in.number())});
            break;
        case 11: {
            const unsigned char k = in.byte();
            t_symbol* n = in.name();
            // Read for each of the four choices, so the radius messages at the end consume this
            // byte without using it.
            const t_atom_long i = in.byte() % 4;
            if (k % 4 == 0) {
                send("set_anchor_visibility", {sym(n), whole(i), sym(visibilities[in.byte() % 4])});
            } else if (k % 4 == 1) {
                send("set_anchor_radius", {sym(n), whole(i), num(in.number())});
            } else if (k % 4 == 2) {
                send("set_anchor_ignore_mouse", {sym(n), whole(i), whole(in.byte() % 2)});
            } else {
                // Bit 2 of k is still free after k % 4 and picks the side: k = 7 sets a, k = 3
                // sets b.
                send(k & 4 ? "set_a_radius" : "set_b_radius", {sym(n), num(in.number())});
            }
            break;
        }
        case 12: {
            const unsigned char k = in.byte();
            t_symbol* n = in.name();
            if (k % 4 == 0) {
                send("hide", {sym(n), whole(in.byte() % 2)});
            } else if (k % 4 == 1) {
                send("draw_axes", {sym(n), whole(in.byte() % 2)});
            } else if (k % 4 == 2) {
                send("transparency", {sym(n), num(in.number())});
            } else {
                send("transform_mode", {sym(n), whole(in.byte() % 2)});
            }
            break;
        }
        case 13: {
            std::vector<t_atom> m;
            for (int i = 0; i < 6; ++i) {
                // The six values are independent, so the matrix may be singular or hold NaN; an
                // input that ends here fills it up with zeros.
                m.push_back(num(in.number()));
            }
            send("transform", m);
            break;
        }
        case 14:
            send("scroll", {num(in.number()), num(in.number())});
            break;
        case 15:
            kovra::host::sendText(canvas, 0, "clear");
            layers.clear();
            break;
        case 16: {
            const unsigned char k = in.byte();
            // Locals fix the order in which the bytes are read; the order of evaluation of
            // function arguments is unspecified.
            const double x = in.number();
            const double y = in.number();
            // k % 6 picks the event and bit 0x40 the last argument: k = 0x41 is event 5 with 2.
            kovra::host::mouseEvent(canvas, static_cast<MouseEvent>(k % 6), x, y, k & 0x40 ? 2 : 0);
            break;
        }
        case 17:
            paint();
            break;
        case 18: {
            const char* attributes[] = {"grid_x", "grid_y", "grid_display", "grid_enable",
                                        "track_mouse", "pen_size", "border", "color"};
            const unsigned char k = in.byte();
            const double v = in.number();
            if (k % 8 == 7) {
                send("color", {num(v), num(in.number()), num(in.number()), num(in.number())});
            } else if (k % 8 >= 2 && k % 8 <= 4) {
                // Entries 2 to 4 are switches and get a whole 0 or 1; v has been read by then but
                // is not sent.
                send(attributes[k % 8], {whole(static_cast<t_atom_long>(in.byte() % 2))});
            } else {
                send(attributes[k % 8], {num(v)});
            }
            break;
        }
        // Reached by remainder 19. These queries leave the model alone.
        default: {
            const char* dumps[] = {"getinfo", "getanchors", "getcommands"};
            send(dumps[in.byte() % 3], {sym(in.name())});
            break;
        }
        }
        // Lets the host run what it has queued before the next message is sent.
        kovra::host::runPending();
    }
    // Gives every input at least one paint, even one without a paint operation.
    paint();
    // The tap must have filled listed by the time this returns, since it is read right after.
    kovra::host::sendText(canvas, 0, "getlayers");
    std::vector<t_symbol*> expected(layers.begin(), layers.end());
    std::vector<t_symbol*> got = listed;
    // Symbols are compared as pointers, which works because gensym gives one pointer per name.
    // Sorting matches the order of the set, so the order of the box's answer is not checked, but a
    // missing, extra or repeated name is.
    std::sort(got.begin(), got.end());
    if (got != expected) std::abort();
    return 0;
}
