// A canvas layer's full redraw against the same drawing issued straight to
// cairo (and pango for text) on a surface of the same size.
#include "bench_support.h"

#include "layer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kovra::canvas;

class Owner : public LayerOwner {
public:
    BoxStyle boxStyle() override {
        BoxStyle style;
        style.fontName = gensym("DejaVu Sans");
        return style;
    }
    void invalidateLayer(t_symbol*) override {}
};

void append(Layer& layer, const std::string& command) {
    long count = 0;
    t_atom* atoms = nullptr;
    atom_setparse(&count, &atoms, command.c_str());
    layer.append(atom_getsym(&atoms[0]), count - 1, atoms + 1);
    sysmem_freeptr(atoms);
}

// Path command i of a layer: a short figure of five commands, repeated over a
// 512 by 512 area.
std::string pathCommand(long i) {
    const long figure = i / 5;
    const double x = static_cast<double>(figure % 32) * 16;
    const double y = static_cast<double>(figure / 32 % 32) * 16;
    switch (i % 5) {
    case 0: return "move_to " + std::to_string(x) + " " + std::to_string(y);
    case 1: return "line_to " + std::to_string(x + 10) + " " + std::to_string(y + 2);
    case 2: return "rel_line_to 0 8";
    case 3:
        return "curve_to " + std::to_string(x + 6) + " " + std::to_string(y + 14) + " " +
               std::to_string(x + 2) + " " + std::to_string(y + 6) + " " + std::to_string(x) +
               " " + std::to_string(y + 10);
    default: return "stroke";
    }
}

struct Target {
    explicit Target(const t_rect& r)
        : width(static_cast<int>(r.width) + 1), height(static_cast<int>(r.height) + 1),
          surface(jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, width, height)),
          cairoSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {}
    ~Target() {
        jgraphics_surface_destroy(surface);
        cairo_surface_destroy(cairoSurface);
    }
    int width;
    int height;
    t_jsurface* surface;
    cairo_surface_t* cairoSurface;
};

void redraw(benchmark::State& state) {
    Owner owner;
    Layer layer(owner, gensym("bench"));
    for (long i = 0; i < state.range(0); ++i) {
        append(layer, pathCommand(i));
    }
    const t_jmatrix view{1, 0, 0, 1, 0, 0};
    layer.updateBounds(view);
    Target target(layer.screenRect());
    for (auto _ : state) {
        t_jgraphics* g = jgraphics_create(target.surface);
        layer.drawImage(g, view, layer.screenRect().x, layer.screenRect().y);
        jgraphics_destroy(g);
    }
}

void redraw_baseline(benchmark::State& state) {
    Owner owner;
    Layer layer(owner, gensym("bench"));
    for (long i = 0; i < state.range(0); ++i) {
        append(layer, pathCommand(i));
    }
    const t_jmatrix view{1, 0, 0, 1, 0, 0};
    layer.updateBounds(view);
    Target target(layer.screenRect());
    const double left = layer.screenRect().x;
    const double top = layer.screenRect().y;
    const long n = state.range(0);
    for (auto _ : state) {
        cairo_t* cr = cairo_create(target.cairoSurface);
        cairo_translate(cr, -left, -top);
        cairo_set_line_width(cr, 1);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        for (long i = 0; i < n; ++i) {
            const long figure = i / 5;
            const double x = static_cast<double>(figure % 32) * 16;
            const double y = static_cast<double>(figure / 32 % 32) * 16;
            switch (i % 5) {
            case 0: cairo_move_to(cr, x, y); break;
            case 1: cairo_line_to(cr, x + 10, y + 2); break;
            case 2: cairo_rel_line_to(cr, 0, 8); break;
            case 3: cairo_curve_to(cr, x + 6, y + 14, x + 2, y + 6, x, y + 10); break;
            default: cairo_stroke(cr); break;
            }
        }
        cairo_stroke(cr);
        cairo_destroy(cr);
    }
}

// 1000 texts in a grid of 20 columns by 50 rows.
constexpr long texts = 1000;

double column(long i) { return 10 + static_cast<double>(i % 20) * 60; }
double row(long i) { return 20 + static_cast<double>(i / 20) * 20; }
std::string word(long i) { return "word" + std::to_string(i); }

void write(benchmark::State& state) {
    Owner owner;
    Layer layer(owner, gensym("bench"));
    for (long i = 0; i < texts; ++i) {
        append(layer, "move_to " + std::to_string(column(i)) + " " + std::to_string(row(i)));
        append(layer, "write " + word(i));
    }
    const t_jmatrix view{1, 0, 0, 1, 0, 0};
    layer.updateBounds(view);
    Target target(layer.screenRect());
    for (auto _ : state) {
        t_jgraphics* g = jgraphics_create(target.surface);
        layer.drawImage(g, view, layer.screenRect().x, layer.screenRect().y);
        jgraphics_destroy(g);
    }
}

void write_baseline(benchmark::State& state) {
    Owner owner;
    Layer layer(owner, gensym("bench"));
    for (long i = 0; i < texts; ++i) {
        append(layer, "move_to " + std::to_string(column(i)) + " " + std::to_string(row(i)));
        append(layer, "write " + word(i));
    }
    const t_jmatrix view{1, 0, 0, 1, 0, 0};
    layer.updateBounds(view);
    Target target(layer.screenRect());
    const double left = layer.screenRect().x;
    const double top = layer.screenRect().y;
    std::vector<std::string> words;
    for (long i = 0; i < texts; ++i) {
        words.push_back(word(i));
    }
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
    for (auto _ : state) {
        cairo_t* cr = cairo_create(target.cairoSurface);
        cairo_translate(cr, -left, -top);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        PangoLayout* text = pango_cairo_create_layout(cr);
        pango_cairo_context_set_resolution(pango_layout_get_context(text), 72);
        pango_layout_set_font_description(text, font);
        for (long i = 0; i < texts; ++i) {
            pango_layout_set_text(text, words[static_cast<size_t>(i)].c_str(), -1);
            const int baseline = pango_layout_get_baseline(text);
            cairo_move_to(cr, column(i), row(i) - static_cast<double>(baseline) / PANGO_SCALE);
            pango_cairo_show_layout(cr, text);
        }
        g_object_unref(text);
        cairo_destroy(cr);
    }
    pango_font_description_free(font);
}

}  // namespace

BENCHMARK(redraw)->RangeMultiplier(10)->Range(10, 10000)->UseRealTime();
BENCHMARK(redraw_baseline)->RangeMultiplier(10)->Range(10, 10000)->UseRealTime();
BENCHMARK(write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(write_baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
