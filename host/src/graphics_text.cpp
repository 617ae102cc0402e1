// Fonts and text layouts on pango, with the host's own font configuration.
//
// Every picture must come out the same on every machine, so the host never
// reads the system's font setup: it loads its own configuration file (the
// DejaVu faces only, no hinting, no subpixel rendering), lays text out at
// 72 dpi (a size is a pixel size) and keeps glyph positions unrounded, so a
// text measures the same under any matrix.
#include "graphics_internal.h"
#include "kovra/graphics_control.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

namespace kovra::host::graphics {
namespace {

// Upper bound of a font size in pixels; clampSize brings anything larger, infinity included, down
// to it.
constexpr double kLargestFont = 1000;
constexpr const char* kDefaultFamily = "DejaVu Sans";

struct Extents {
    double ascent;
    double descent;
};

// Ascent and descent per font description (family, slant, weight, size):
// reading a font's metrics loads the font, far slower than a look-up. A
// patch that walks through many sizes starts the cache afresh at its bound.
constexpr size_t kMostCachedExtents = 512;

// State shared by all text calls and used under textMutex. The map pointer doubles as the mark
// that setup is done: fontMap fills all four pointers in one go, and they are then kept for the
// life of the process.
struct Fonts {
    PangoFontMap* map = nullptr;
    PangoContext* measuring = nullptr;
    PangoLayout* measure = nullptr;
    cairo_font_options_t* options = nullptr;
    std::unordered_map<std::string, Extents> extents;
    // Counts the metrics reads that missed the cache; fontMetricsLoads reports it.
    long metricsLoads = 0;
};

Fonts& fonts() {
    static Fonts f;
    return f;
}

// Negative sizes fail the comparison just as NaN does and give 0, which measuring and drawing take
// as no text. 1500 becomes 1000, and 12.5 stays as it is.
double clampSize(double size) {
    return size > 0 ? std::min(size, kLargestFont) : 0;  // NaN: 0
}

// Valid UTF-8 for the layout (invalid bytes become replacement characters).
std::string validText(const char* utf8) {
    if (!utf8) {
        return {};
    }
    if (g_utf8_validate(utf8, -1, nullptr)) {
        return utf8;
    }
    // GLib allocates the repaired copy, so it is moved into a std::string and released with
    // g_free.
    gchar* valid = g_utf8_make_valid(utf8, -1);
    std::string text(valid);
    g_free(valid);
    return text;
}

// Replaces the description and the whole attribute list, even when the list is empty, so a layout
// that is used again keeps no underline from the font before.
void setFont(PangoLayout* layout, const kovra_jfont& font) {
    pango_layout_set_font_description(layout, font.description);
    PangoAttrList* attributes = pango_attr_list_new();
    if (font.underline) {
        pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    }
    pango_layout_set_attributes(layout, attributes);
    // The layout holds its own reference to the list; this drops ours.
    pango_attr_list_unref(attributes);
}

// Logical width and height of one line of text; call with textMutex held.
void measure(const kovra_jfont& font, const char* utf8, double& width, double& height) {
    // Zeroed first, so that each early return reports an empty text of 0 by 0.
    width = 0;
    height = 0;
    if (!font.description || !utf8 || !*utf8 || font.size <= 0) {
        return;
    }
    PangoLayout* layout = fonts().measure;
    // The shared layout is null until fontMap has run once, so the pointer has to be read again
    // after the call.
    if (!layout) {
        fontMap();
        layout = fonts().measure;
    }
    std::string text = validText(utf8);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    setFont(layout, font);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    // Pango counts in units of 1/1024 pixel: a logical width of 20480 is 20 pixels. The logical
    // rectangle includes the advance of spaces, which an ink rectangle would leave out.
    width = double(logical.width) / PANGO_SCALE;
    height = double(logical.height) / PANGO_SCALE;
}

}  // namespace

// Guards the shared font state and the layouts that use its map. It is recursive, so a function
// holding it may call another one that locks it again.
std::recursive_mutex& textMutex() {
    static std::recursive_mutex m;
    return m;
}

// Builds the map, the font options and the measuring layout on the first call and returns the same
// map afterwards. It takes no lock itself, so call it with textMutex held. The map stays owned by
// the shared state: callers do not release it.
PangoFontMap* fontMap() {
    Fonts& f = fonts();
    if (f.map) {
        return f.map;
    }
    // A new configuration starts empty, so the fonts come from the file parsed next and not from
    // the system's setup.
    FcConfig* config = FcConfigCreate();
    FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(KOVRA_FONTCONFIG_FILE), FcTrue);
    FcConfigBuildFonts(config);
    // Pictures (their text) lay out with the default font map, which takes
    // the current configuration: make it ours as well.
    FcConfigSetCurrent(config);
    // The FreeType type is asked for by name because the cast below needs a map that is backed by
    // fontconfig.
    f.map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(f.map), config);
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(f.map), 72);
    // Gives up the reference from FcConfigCreate; the font map keeps the configuration alive with
    // its own.
    FcConfigDestroy(config);
    f.options = cairo_font_options_create();
    cairo_font_options_set_antialias(f.options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_subpixel_order(f.options, CAIRO_SUBPIXEL_ORDER_DEFAULT);
    cairo_font_options_set_hint_style(f.options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(f.options, CAIRO_HINT_METRICS_OFF);
    // The options must exist by now, because configureContext reads them from the shared state.
    f.measuring = pango_font_map_create_context(f.map);
    configureContext(f.measuring);
    f.measure = pango_layout_new(f.measuring);
    return f.map;
}

// Each context made in this file passes through here, so measured and drawn text share resolution
// and options. Needs fontMap to have run, which creates the options.
void configureContext(PangoContext* context) {
    pango_cairo_context_set_resolution(context, 72);
    pango_cairo_context_set_font_options(context, fonts().options);
    // With rounding on, each advance would snap to a whole pixel, and the width of a line would no
    // longer scale evenly with its size.
    pango_context_set_round_glyph_positions(context, FALSE);
}

// Gives the target its own description. The copy is made before the old one is freed, so copying a
// font onto itself works; a source without a description leaves the target without one.
void copyFont(kovra_jfont& to, const kovra_jfont& from) {
    PangoFontDescription* description =
        from.description ? pango_font_description_copy(from.description) : nullptr;
    freeFont(to);
    to.description = description;
    to.size = from.size;
    to.underline = from.underline;
}

// Frees only the description; size and underline stay. The pointer is cleared, so a second call
// does nothing.
void freeFont(kovra_jfont& font) {
    if (font.description) {
        pango_font_description_free(font.description);
        font.description = nullptr;
    }
}

// The caller owns the description in the returned font and releases it with freeFont.
kovra_jfont defaultFont() {
    kovra_jfont font;
    font.description = pango_font_description_new();
    pango_font_description_set_family(font.description, kDefaultFamily);
    font.size = 12;
    // An absolute size is in device units rather than points: 12 pixels are passed as 12288.
    pango_font_description_set_absolute_size(font.description, font.size * PANGO_SCALE);
    return font;
}

}  // namespace kovra::host::graphics

using namespace kovra::host::graphics;

// ------------------------------------------------------------------ fonts

t_jfont* jfont_create(const char* family, t_jgraphics_font_slant slant,
                      t_jgraphics_font_weight weight, double size) {
    // Returns null when memory runs out; otherwise the caller releases the font with
    // jfont_destroy. Slants other than italic and weights other than bold fall back to normal.
    auto* font = new (std::nothrow) kovra_jfont;
    if (!font) {
        return nullptr;
    }
    font->description = pango_font_description_new();
    pango_font_description_set_family(font->description,
                                      family && *family ? family : kDefaultFamily);
    pango_font_description_set_style(font->description, slant == JGRAPHICS_FONT_SLANT_ITALIC
                                                            ? PANGO_STYLE_ITALIC
                                                            : PANGO_STYLE_NORMAL);
    pango_font_description_set_weight(font->description, weight == JGRAPHICS_FONT_WEIGHT_BOLD
                                                             ? PANGO_WEIGHT_BOLD
                                                             : PANGO_WEIGHT_NORMAL);
    // The size goes through the setter to get the same clamping. The setter ignores fonts without
    // a description, so this comes after that is made.
    jfont_set_font_size(font, size);
    return font;
}

void jfont_destroy(t_jfont* font) {
    if (font) {
        freeFont(*font);
        delete font;
    }
}

// Keeps the size field and the description in step: the checks here read the field, while pango
// reads the description. A size of -3 is stored as 0.
void jfont_set_font_size(t_jfont* font, double size) {
    if (!font || !font->description) {
        return;
    }
    font->size = clampSize(size);
    pango_font_description_set_absolute_size(font->description, font->size * PANGO_SCALE);
}

double jfont_get_font_size(t_jfont* font) { return font ? font->size : 0; }

void jfont_set_underline(t_jfont* font, char ul) {
    if (font) {
        font->underline = ul != 0;
    }
}

char jfont_get_underline(t_jfont* font) { return font && font->underline ? 1 : 0; }

// Either result pointer may be null. A null font, an empty text or a size of 0 reports 0 for both.
void jfont_text_measure(t_jfont* font, const char* utf8, double* width, double* height) {
    double w = 0;
    double h = 0;
    if (font) {
        std::lock_guard lock(textMutex());
        measure(*font, utf8, w, h);
    }
    if (width) {
        *width = w;
    }
    if (height) {
        *height = h;
    }
}

namespace {

// Text lock held.
kovra::host::graphics::Extents loadExtents(t_jfont* font) {
    auto& f = kovra::host::graphics::fonts();
    PangoFontMetrics* metrics = pango_context_get_metrics(f.measuring, font->description, nullptr);
    kovra::host::graphics::Extents e{double(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE,
                                     double(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE};
    pango_font_metrics_unref(metrics);
    ++f.metricsLoads;
    return e;
}

}  // namespace

void jfont_extents(t_jfont* font, double* ascent, double* descent) {
    double a = 0;
    double d = 0;
    if (font && font->description && font->size > 0) {
        std::lock_guard lock(textMutex());
        // Makes sure the measuring context exists before a miss reaches loadExtents.
        fontMap();
        Fonts& f = fonts();
        // The key is the description written out as text, so separate fonts that look alike share
        // an entry and a changed size finds another one. Underline is not part of it.
        char* key = pango_font_description_to_string(font->description);
        try {
            std::string text(key);
            auto found = f.extents.find(text);
            if (found == f.extents.end()) {
                // Emptying the map invalidates its iterators, which is why found is assigned again
                // by the insertion below.
                if (f.extents.size() >= kMostCachedExtents) {
                    f.extents.clear();
                }
                found = f.extents.emplace(std::move(text), loadExtents(font)).first;
            }
            a = found->second.ascent;
            d = found->second.descent;
        } catch (const std::bad_alloc&) {
            Extents e = loadExtents(font);
            a = e.ascent;
            d = e.descent;
        }
        g_free(key);
    }
    if (ascent) {
        *ascent = a;
    }
    if (descent) {
        *descent = d;
    }
}

// ------------------------------------------------------------------ the context's font

void jgraphics_select_jfont(t_jgraphics* g, t_jfont* font) {
    if (g && font && font->description) {
        copyFont(g->font, *font);
    }
}

void jgraphics_set_font_size(t_jgraphics* g, double size) {
    if (g) {
        jfont_set_font_size(&g->font, size);
    }
}

void jgraphics_set_underline(t_jgraphics* g, char underline) {
    if (g) {
        jfont_set_underline(&g->font, underline);
    }
}

void jgraphics_text_measure(t_jgraphics* g, const char* utf8, double* width, double* height) {
    jfont_text_measure(g ? &g->font : nullptr, utf8, width, height);
}

namespace {

// Shows the layout with its logical top-left corner at (x, y) of user space.
// The layout keeps the identity matrix it was measured with: glyph positions
// stay in user space, where the context's matrix maps them with the glyphs,
// so text under any matrix (unequal scales included) covers what it measures.
void showLayout(t_jgraphics* g, PangoLayout* layout, double x, double y) {
    cairo_move_to(g->cr, x, y);
    pango_cairo_show_layout(g->cr, layout);
}

}  // namespace

// Draws with the current point as the left end of the baseline, then moves that point to the end
// of the text, so consecutive calls continue one line. Without a current point nothing is drawn.
void jgraphics_show_text(t_jgraphics* g, const char* utf8) {
    if (!g || !g->cr || !utf8 || !*utf8 || !cairo_has_current_point(g->cr) ||
        g->font.size <= 0) {
        return;
    }
    double x;
    double y;
    cairo_get_current_point(g->cr, &x, &y);
    double width = 0;
    {
        std::lock_guard lock(textMutex());
        // Drawing uses a context and layout of its own and leaves the shared measuring layout
        // alone.
        PangoContext* context = pango_font_map_create_context(fontMap());
        configureContext(context);
        PangoLayout* layout = pango_layout_new(context);
        std::string text = validText(utf8);
        pango_layout_set_text(layout, text.c_str(), int(text.size()));
        setFont(layout, g->font);
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        width = double(logical.width) / PANGO_SCALE;
        double baseline = double(pango_layout_get_baseline(layout)) / PANGO_SCALE;
        {
            Guarded guard(g);
            // Pango places a layout by its top edge, but the current point lies on the baseline:
            // with y at 100 and a baseline 11 below the top, the layout starts at 89.
            showLayout(g, layout, x, y - baseline);
        }
        g_object_unref(layout);
        g_object_unref(context);
    }
    // Set from the saved x and y, because showLayout has moved the current point itself: from x
    // 10, a text 35.5 wide ends at 45.5.
    jgraphics_move_to(g, x + width, y);
}

// ------------------------------------------------------------------ text layouts

struct kovra_jtextlayout {
    PangoContext* context = nullptr;
    PangoLayout* layout = nullptr;
    // True until jtextlayout_set gets something that can be drawn; jtextlayout_draw returns at
    // once while it holds.
    bool empty = true;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    long justification = JGRAPHICS_TEXT_JUSTIFICATION_LEFT;
    t_jrgba color{0, 0, 0, 1};
};

t_jtextlayout* jtextlayout_create(void) {
    auto* t = new (std::nothrow) kovra_jtextlayout;
    if (!t) {
        return nullptr;
    }
    std::lock_guard lock(textMutex());
    t->context = pango_font_map_create_context(fontMap());
    configureContext(t->context);
    t->layout = pango_layout_new(t->context);
    return t;
}

void jtextlayout_destroy(t_jtextlayout* t) {
    if (!t) {
        return;
    }
    std::lock_guard lock(textMutex());
    g_object_unref(t->layout);
    g_object_unref(t->context);
    delete t;
}

// Replaces text, font, box and flags together and may be called repeatedly; the color is kept.
// Nothing is drawn until jtextlayout_draw.
void jtextlayout_set(t_jtextlayout* t, const char* utf8, t_jfont* font, double x, double y,
                     double width, double height, t_jgraphics_text_justification justification,
                     t_jgraphics_textlayout_flags flags) {
    if (!t) {
        return;
    }
    std::lock_guard lock(textMutex());
    std::string text = validText(utf8);
    // A position that is not finite makes the layout undrawable, whereas a width or height that is
    // not finite just becomes 0 below.
    t->empty = text.empty() || !font || !font->description || font->size <= 0 ||
               !std::isfinite(x) || !std::isfinite(y);
    pango_layout_set_text(t->layout, text.c_str(), int(text.size()));
    if (font && font->description) {
        setFont(t->layout, *font);
    }
    t->x = x;
    t->y = y;
    t->width = std::isfinite(width) ? width : 0;
    t->height = std::isfinite(height) ? height : 0;
    t->justification = justification;
    // A width of 0 means no limit, so there is nothing to wrap or shorten against.
    bool wrap = !(flags & JGRAPHICS_TEXTLAYOUT_NOWRAP) && t->width > 0;
    // The whole mask must be set, not just one bit of it.
    bool ellipsis = (flags & JGRAPHICS_TEXTLAYOUT_USEELLIPSIS) == JGRAPHICS_TEXTLAYOUT_USEELLIPSIS &&
                    t->width > 0;
    // The cap keeps the conversion within int: 1e6 * 1024 is 1,024,000,000. A width of 200 is
    // passed as 204800, and -1 switches the limit off.
    pango_layout_set_width(t->layout,
                           wrap || ellipsis ? int(std::min(t->width, 1e6) * PANGO_SCALE) : -1);
    // Breaks between words, but inside a word that is wider than the box by itself.
    pango_layout_set_wrap(t->layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_ellipsize(t->layout, ellipsis ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
    // Without wrapping, line breaks in the text must not start new lines either.
    pango_layout_set_single_paragraph_mode(t->layout, !wrap);
}

void jtextlayout_settextcolor(t_jtextlayout* t, const t_jrgba* color) {
    if (t && color) {
        t->color = *color;
    }
}

// Measures the laid-out text and shifts it as one block inside the box. Lines within a wrapped
// block keep the layout's own alignment.
void jtextlayout_draw(t_jtextlayout* t, t_jgraphics* g) {
    if (!t || !g || !g->cr || t->empty) {
        return;
    }
    std::lock_guard lock(textMutex());
    PangoRectangle logical;
    pango_layout_get_extents(t->layout, nullptr, &logical);
    double w = double(logical.width) / PANGO_SCALE;
    double h = double(logical.height) / PANGO_SCALE;
    double x = t->x;
    double y = t->y;
    // Right wins over centered if both bits are set, and neither means left. For a box at x 10 of
    // width 100 and a text 40 wide, right gives 70 and centered 40. A text 120 wide when centered
    // starts at 0, overhanging both sides equally.
    if (t->justification & JGRAPHICS_TEXT_JUSTIFICATION_RIGHT) {
        x += t->width - w;
    } else if (t->justification & JGRAPHICS_TEXT_JUSTIFICATION_HCENTERED) {
        x += (t->width - w) * 0.5;
    }
    // Same scheme downwards: a box at y 20 of height 50 with a text 14 high gives 56 for bottom
    // and 38 for centered.
    if (t->justification & JGRAPHICS_TEXT_JUSTIFICATION_BOTTOM) {
        y += t->height - h;
    } else if (t->justification & JGRAPHICS_TEXT_JUSTIFICATION_VCENTERED) {
        y += (t->height - h) * 0.5;
    }
    Guarded guard(g);
    jgraphics_set_source_jrgba(g, &t->color);
    showLayout(g, t->layout, x, y);
}

namespace kovra::host {

long fontMetricsLoads() {
    std::lock_guard lock(graphics::textMutex());
    return graphics::fonts().metricsLoads;
}

}  // namespace kovra::host
