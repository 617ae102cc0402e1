// What a drawing box reads of itself (font, colours); the control side's view
// of the drawing engine.
#include "core.h"
#include "graphics_internal.h"
#include "kovra/graphics_control.h"


namespace {

// Answers questions about a box's font and colours by reading its attributes, and writes the
// numbers of a colour attribute straight into the object's memory. Numeric reads go through
// attributeNumbers, which copies the atoms into doubles and frees the array; the font name, being
// a symbol, is read separately. What cannot be read falls back to this font, size 12, a plain face
// or opaque black. The last functions turn the engine's status into text.
constexpr const char* kBoxFont = "DejaVu Sans";
constexpr double kBoxFontSize = 12;

// The attribute's values as numbers, or false when the object has no such
// attribute.
bool attributeNumbers(void* x, const char* name, double* values, long count) {
    long argc = 0;
    t_atom* argv = nullptr;
    if (!x || object_attr_getvalueof(x, gensym(name), &argc, &argv) != MAX_ERR_NONE) {
        return false;
    }
    bool found = argc > 0 && argv;
    // With fewer atoms than count, the remaining values stay as the caller set them: three colour
    // numbers leave a preset alpha of 1 alone.
    for (long i = 0; found && i < count && i < argc; ++i) {
        values[i] = atom_getfloat(argv + i);
    }
    sysmem_freeptr(argv);
    return found;
}

// The face is a set of bits, 1 for bold and 2 for italic, so 3 is both and an unreadable attribute
// gives 0, plain.
long fontFace(t_object* b) {
    double face = 0;
    return attributeNumbers(b, "fontface", &face, 1) ? long(face) : 0;
}

}  // namespace

t_symbol* jbox_get_fontname(t_object* b) {
    long argc = 0;
    t_atom* argv = nullptr;
    t_symbol* name = nullptr;
    if (b && object_attr_getvalueof(b, gensym("fontname"), &argc, &argv) == MAX_ERR_NONE) {
        // An empty symbol counts as no name, so the caller still gets the default font.
        if (argc > 0 && argv && atom_gettype(argv) == A_SYM && *atom_getsym(argv)->s_name) {
            name = atom_getsym(argv);
        }
        sysmem_freeptr(argv);
    }
    return name ? name : gensym(kBoxFont);
}

long jbox_get_font_slant(t_object* b) {
    return fontFace(b) & 2 ? JGRAPHICS_FONT_SLANT_ITALIC : JGRAPHICS_FONT_SLANT_NORMAL;
}

long jbox_get_font_weight(t_object* b) {
    return fontFace(b) & 1 ? JGRAPHICS_FONT_WEIGHT_BOLD : JGRAPHICS_FONT_WEIGHT_NORMAL;
}

double jbox_get_fontsize(t_object* b) {
    double size = kBoxFontSize;
    return attributeNumbers(b, "fontsize", &size, 1) ? size : kBoxFontSize;
}

void jbox_get_color(t_object* b, t_jrgba* prgba) { object_attr_getcolor(b, gensym("color"), prgba); }

t_max_err object_attr_getcolor(void* x, t_symbol* attr, t_jrgba* prgba) {
    if (!prgba) {
        return MAX_ERR_INVALID_PTR;
    }
    double values[4] = {0, 0, 0, 1};
    bool found = attr && attributeNumbers(x, attr->s_name, values, 4);
    *prgba = {values[0], values[1], values[2], values[3]};
    return found ? MAX_ERR_NONE : MAX_ERR_GENERIC;
}

t_max_err jgraphics_attr_setrgba(t_object* x, t_object* attr, long argc, t_atom* argv) {
    if (!x || !attr || (argc > 0 && !argv)) {
        return MAX_ERR_INVALID_PTR;
    }
    auto* a = reinterpret_cast<kovra::host::core::Attribute*>(attr);
    // The offset counts bytes from the start of the object, hence the step through char*.
    auto* field = reinterpret_cast<double*>(reinterpret_cast<char*>(x) + a->offset);
    for (long i = 0; i < argc && i < 4; ++i) {
        // An atom of another type leaves its channel as it was.
        if (atom_gettype(argv + i) == A_LONG || atom_gettype(argv + i) == A_FLOAT) {
            field[i] = atom_getfloat(argv + i);
        }
    }
    return MAX_ERR_NONE;
}

namespace kovra::host {

namespace {
std::string statusText(cairo_status_t status) {
    return status == CAIRO_STATUS_SUCCESS ? "no error" : cairo_status_to_string(status);
}
}  // namespace

std::string graphicsStatus(t_jgraphics* g) {
    return g && g->cr ? statusText(cairo_status(g->cr)) : "no context";
}

std::string surfaceStatus(t_jsurface* s) {
    return s ? statusText(cairo_surface_status(s->surface)) : "no surface";
}

std::string fontConfigFile() { return KOVRA_FONTCONFIG_FILE; }

}  // namespace kovra::host
