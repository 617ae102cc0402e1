// Drawing commands from anywhere: a keyword (or any symbol) and atoms of every
// kind, non-finite and extreme numbers and odd symbols included, go through
// the parser into a layer, which is bounded and painted into a small surface
// in both modes. The drawing engine must stay in its normal state and no
// sanitizer may object.
#include "layer.h"
#include "parse_command.h"

#include "kovra/graphics_control.h"
#include "kovra/host_control.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace kovra::canvas;

// Reads the fuzzer's bytes as a script: one byte picks a keyword, the next an atom count from 0 to
// 7, and each atom takes a kind byte plus its own payload. Every command goes to parseCommand,
// whose result is checked, and then to the layer, which gathers commands until the bytes run out.
// The layer is then painted under several matrices and its context's status compared with that of
// an untouched context. The initializer has to run first, since it starts the host and writes the
// picture files named in the word table. A failed check calls abort, which the fuzzer reports as a
// crash.
const char* const keywords[] = {
    "fill",      "fill_preserve", "stroke",  "stroke_preserve", "ovalarc", "curve_to",
    "rel_curve_to", "line_to",    "rel_line_to", "line",        "move_to", "rel_move_to",
    "rectangle", "ellipse",       "font",    "font_size",       "underline", "write",
    "color",     "textcolor",     "pen_size", "svg",            "raster",  "Fill",
};

// The initializer writes f.png, f.svg and bad.svg into the default folder but never missing.png,
// so a good picture, an unreadable one and an absent one can all be named.
const char* const words[] = {
    "", "bold", "italic", "underline", "yes", "true", "DejaVu Sans", "f.png", "f.svg",
    "bad.svg", "missing.png",
    ("<svg xmlns='http://www.w3.org/2000/svg' width='9' height='7'>"
     "<circle cx='4' cy='4' r='3'/></svg>"),
    "<svg", "a\nb", "../f.png", "/", "\xff\xfe", "<!DOCTYPE x [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>",
};

// 1e-310 and 5e-324 are subnormal, and doubling 1e308 overflows to infinity.
const double specials[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, 1e308, -1e308, 1e-310, 5e-324, 1e9, -1e9, 1e7, 65536.5,
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), 3.14159, 12, 100,
};

struct Input {
    const unsigned char* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    // Past the end this yields 0, so a command cut short by the end of the input is still
    // completed, with zeros.
    unsigned char byte() { return at < size ? data[at++] : 0; }
    uint64_t word() {
        uint64_t v = 0;
        // The first byte ends up highest: 3F F0 followed by six zero bytes gives
        // 0x3FF0000000000000, which as a double is 1.0.
        for (int i = 0; i < 8; ++i) {
            v = v << 8 | byte();
        }
        return v;
    }
};

class Owner : public LayerOwner {
public:
    BoxStyle boxStyle() override {
        BoxStyle style;
        style.fontName = gensym("DejaVu Sans");
        return style;
    }
    void invalidateLayer(t_symbol*) override {}
};

t_atom atomFrom(Input& in, std::string& longText) {
    t_atom a;
    const unsigned char kind = in.byte();
    switch (kind % 6) {
    case 0:
        atom_setlong(&a, static_cast<t_atom_long>(in.word()));
        break;
    case 1:
        // The signed cast gives -128 to 127, so 0xFF becomes -1; a full random word would hardly
        // ever be that small.
        atom_setlong(&a, static_cast<int8_t>(in.byte()));
        break;
    case 2: {
        double v;
        const uint64_t bits = in.word();
        // Copying the bits, not converting the number, makes every double reachable, NaN patterns
        // included.
        std::memcpy(&v, &bits, sizeof v);
        atom_setfloat(&a, v);
        break;
    }
    case 3:
        atom_setfloat(&a, specials[in.byte() % std::size(specials)]);
        break;
    case 4:
        atom_setsym(&a, gensym(words[in.byte() % std::size(words)]));
        break;
    // Only remainder 5 comes here. Kind 5 repeats the letter f and kind 11 the letter l, 3000
    // times if the next byte is odd and 40 times if even.
    default:
        // A long name, longer than any path when asked.
        longText.assign(in.byte() % 2 ? 3000 : 40, static_cast<char>('a' + kind % 26));
        atom_setsym(&a, gensym(longText.c_str()));
        break;
    }
    return a;
}

// What the host says of a context that draws normally.
const std::string& normalStatus() {
    // Measured once from a fresh context, so the comparison doesn't depend on how the host words
    // its status.
    static const std::string status = [] {
        t_jsurface* surface = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 1, 1);
        t_jgraphics* g = jgraphics_create(surface);
        std::string s = kovra::host::graphicsStatus(g);
        jgraphics_destroy(g);
        jgraphics_surface_destroy(surface);
        return s;
    }();
    return status;
}

bool drawingIsFine(Layer& layer, const t_jmatrix& view) {
    t_jsurface* surface = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 64, 64);
    t_jgraphics* g = jgraphics_create(surface);
    // The bounds come first because screenRect is read right after them to place the image.
    layer.updateBounds(view);
    layer.drawImage(g, view, layer.screenRect().x, layer.screenRect().y);
    const bool fine = kovra::host::graphicsStatus(g) == normalStatus();
    jgraphics_destroy(g);
    jgraphics_surface_destroy(surface);
    return fine;
}

std::filesystem::path& folder() {
    static std::filesystem::path path;
    return path;
}

void removeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kovra::host::initialise();
    // The process id keeps fuzzers running side by side from deleting each other's files.
    folder() = std::filesystem::temp_directory_path() /
               ("kovra-fuzz-canvas-" + std::to_string(getpid()));
    const std::filesystem::path& dir = folder();
    std::filesystem::create_directories(dir);
    // folder() has already built its static path, so at exit this handler runs before that path is
    // destroyed.
    std::atexit(removeFolder);
    std::ofstream(dir / "f.svg")
        << "<svg xmlns='http://www.w3.org/2000/svg' width='5' height='6'><rect width='5' "
           "height='6'/></svg>";
    std::ofstream(dir / "bad.svg") << "not a picture";
    t_jsurface* image = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 3, 2);
    jgraphics_image_surface_writepng(image, (dir / "f.png").c_str(), 0, 72);
    jgraphics_surface_destroy(image);
    kovra::host::setDefaultFolder(dir.string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    Input in{data, size};
    static Owner owner;
    Layer layer(owner, gensym("fuzzed"));
    std::string longText;
    while (in.more()) {
        const unsigned char choice = in.byte();
        t_symbol* keyword = gensym(keywords[choice % std::size(keywords)]);
        std::vector<t_atom> atoms(in.byte() % 8);
        for (t_atom& a : atoms) {
            a = atomFrom(in, longText);
        }
        const long count = static_cast<long>(atoms.size());
        Shape* shape = nullptr;
        const int code = parseCommand(shape, keyword, count, atoms.data());
        // Takes ownership before the checks, so the shape is released on every normal path.
        std::unique_ptr<Shape> owned(shape);
        // Code 0 must come with a shape, and codes 1 to 3 without one.
        if ((code == 0) != (shape != nullptr) || code < 0 || code > 3) {
            std::abort();
        }
        if (owned) {
            std::vector<t_atom> dumped;
            owned->appendCommand(dumped);
            // The dump is the keyword plus as many atoms as went in: 4 atoms must give 5 entries.
            // Atom values aren't compared. Symbols are unique per text, so comparing pointers is
            // enough.
            if (dumped.size() != atoms.size() + 1 || atom_getsym(&dumped[0]) != keyword) {
                std::abort();
            }
        }
        // Appended even when parseCommand refused it, so the layer meets bad commands too.
        layer.append(keyword, count, atoms.data());
    }
    // The identity, a quarter turn that doubles and shifts, and a scale so small that its
    // determinant is 1e-24.
    const t_jmatrix views[] = {{1, 0, 0, 1, 0, 0}, {0, 2, -2, 0, 30, 5}, {1e-12, 0, 0, 1e-12, 0, 0}};
    for (const t_jmatrix& view : views) {
        for (bool transformMode : {false, true}) {
            layer.setTransformMode(transformMode);
            if (!drawingIsFine(layer, view)) {
                std::abort();
            }
        }
    }
    return 0;
}
