// A canvas layer's full redraw against the same drawing issued straight to
// cairo (and pango for text) on a surface of the same size; and kovra.canvas
// boxes painted by the host: a frame from cached layer images against
// blitting the same images with cairo, a hover frame against the floor of
// redrawing the hovered layer, and a layer far larger than the view against
// drawing its line straight into the view.
#include "bench_support.h"

#include "layer.h"

#include "kovra/graphics_control.h"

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

// The layer's image drawn afresh in every iteration, under the identity view.
void drawRepeatedly(benchmark::State& state, Layer& layer) {
    const t_jmatrix view{1, 0, 0, 1, 0, 0};
    layer.updateBounds(view);
    Target target(layer.screenRect());
    for (auto _ : state) {
        t_jgraphics* g = jgraphics_create(target.surface);
        layer.drawImage(g, view, layer.screenRect().x, layer.screenRect().y);
        jgraphics_destroy(g);
    }
}

void redraw(benchmark::State& state) {
    Owner owner;
    Layer layer(owner, gensym("bench"));
    for (long i = 0; i < state.range(0); ++i) {
        append(layer, pathCommand(i));
    }
    drawRepeatedly(state, layer);
}

// Path commands 0 to n - 1 straight to cairo, in black of the given alpha.
void drawPathCommands(cairo_t* cr, long n, double alpha) {
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 0, 0, 0, alpha);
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
        drawPathCommands(cr, n, 1);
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
    drawRepeatedly(state, layer);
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

// ------------------------------------------------------------ canvas boxes

constexpr int viewWidth = 640;
constexpr int viewHeight = 480;

// A canvas box over the whole view; freed with the benchmark.
struct Box {
    Box() {
        kovra::host::setViewSize(viewWidth, viewHeight);
        x = kovra::bench::createOrExit("kovra.canvas @patching_rect 0 0 640 480 @border 0");
    }
    ~Box() {
        kovra::host::freeObject(x);
        kovra::host::pumpUntilIdle(std::chrono::seconds(5));
    }
    void send(const std::string& text) { kovra::host::sendText(x, 0, text); }
    t_object* x;
};

std::string layerName(long i) { return "layer" + std::to_string(i); }

// Layer i: a filled square of 40 by 40 beside its origin, placed on a grid.
double layerX(long i) { return static_cast<double>(i % 12) * 50; }
double layerY(long i) { return static_cast<double>(i / 12 % 9) * 50; }

void addSquareLayers(Box& box, long n) {
    for (long i = 0; i < n; ++i) {
        const std::string name = layerName(i);
        box.send("create " + name);
        box.send("append " + name + " rectangle 20 20 40 40");
        box.send("append " + name + " fill");
        box.send("move " + name + " " + std::to_string(layerX(i)) + " " + std::to_string(layerY(i)));
    }
}

void cached_frame(benchmark::State& state) {
    Box box;
    const long n = state.range(0);
    addSquareLayers(box, n);
    kovra::host::paintView();
    const long before = kovra::host::layerRedraws(box.x, gensym("layer0"));
    for (auto _ : state) {
        kovra::host::paintView();
    }
    if (kovra::host::layerRedraws(box.x, gensym("layer0")) != before) {
        kovra::bench::fail(state, "a cached frame redrew a layer");
    }
}

// What the view's paint does with cached images, straight with cairo: the
// view cleared to white and the box filled with its background, then each
// layer's image (the square's 44 by 44 pixels around its origin, 2 pixels
// above and left of it) painted in place.
void cached_frame_baseline(benchmark::State& state) {
    const long n = state.range(0);
    cairo_surface_t* view = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, viewWidth, viewHeight);
    std::vector<cairo_surface_t*> images;
    for (long i = 0; i < n; ++i) {
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 44, 44);
        cairo_t* cr = cairo_create(image);
        cairo_rectangle(cr, 2, 2, 40, 40);
        cairo_fill(cr);
        cairo_destroy(cr);
        images.push_back(image);
    }
    for (auto _ : state) {
        cairo_t* cr = cairo_create(view);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_rectangle(cr, 0, 0, viewWidth, viewHeight);
        cairo_fill(cr);
        for (long i = 0; i < n; ++i) {
            cairo_set_source_surface(cr, images[static_cast<size_t>(i)], layerX(i) - 2, layerY(i) - 2);
            cairo_paint(cr);
        }
        cairo_destroy(cr);
    }
    for (cairo_surface_t* image : images) {
        cairo_surface_destroy(image);
    }
    cairo_surface_destroy(view);
}

// A layer of 100 path commands with an added anchor: the pointer moves onto
// the anchor and off it, each followed by a frame (the layer fades and
// unfades, so each frame redraws its image).
void hover_frame(benchmark::State& state) {
    Box box;
    box.send("create L");
    for (long i = 0; i < 100; ++i) {
        box.send("append L " + pathCommand(i));
    }
    box.send("add_anchor L 300 300 6");
    kovra::host::paintView();
    const long before = kovra::host::layerRedraws(box.x, gensym("L"));
    for (auto _ : state) {
        kovra::host::mouseEvent(box.x, kovra::host::MouseEvent::Move, 300, 300);
        kovra::host::paintView();
        kovra::host::mouseEvent(box.x, kovra::host::MouseEvent::Move, 600, 20);
        kovra::host::paintView();
    }
    if (kovra::host::layerRedraws(box.x, gensym("L")) - before != 2 * static_cast<long>(state.iterations())) {
        kovra::bench::fail(state, "a hover frame did not redraw its layer");
    }
}

// What the two frames show, straight with cairo: twice the view cleared to
// white and the 100 path commands drawn into it, faded, then not.
void hover_frame_baseline(benchmark::State& state) {
    cairo_surface_t* view = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, viewWidth, viewHeight);
    for (auto _ : state) {
        for (double alpha : {0.5, 1.0}) {
            cairo_t* cr = cairo_create(view);
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_paint(cr);
            drawPathCommands(cr, 100, alpha);
            cairo_destroy(cr);
        }
    }
    cairo_surface_destroy(view);
}

// The floor: the same layer redrawn twice, with our own layer code (what the
// two frames must do at least), and no view painted.
void hover_frame_floor(benchmark::State& state) {
    Owner owner;
    Layer layer(owner, gensym("bench"));
    for (long i = 0; i < 100; ++i) {
        append(layer, pathCommand(i));
    }
    layer.addAnchor(300, 300, 6);
    const t_jmatrix view{1, 0, 0, 1, 0, 0};
    layer.updateBounds(view);
    Target target(layer.screenRect());
    for (auto _ : state) {
        for (int frame = 0; frame < 2; ++frame) {
            t_jgraphics* g = jgraphics_create(target.surface);
            layer.drawImage(g, view, layer.screenRect().x, layer.screenRect().y);
            jgraphics_destroy(g);
        }
    }
}

// A line from the origin to (length, length) with its image redrawn every
// frame (the layer's transparency changes).
void big_layer(benchmark::State& state) {
    Box box;
    box.send("create L");
    box.send("append L line 0 0 " + std::to_string(state.range(0)) + " " + std::to_string(state.range(0)));
    box.send("append L stroke");
    kovra::host::paintView();
    int flip = 0;
    for (auto _ : state) {
        box.send(flip++ % 2 ? "transparency L 0" : "transparency L 0.01");
        kovra::host::paintView();
    }
}

// The view cleared and the same line drawn straight into it.
void big_layer_baseline(benchmark::State& state) {
    cairo_surface_t* view = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, viewWidth, viewHeight);
    const double length = static_cast<double>(state.range(0));
    for (auto _ : state) {
        cairo_t* cr = cairo_create(view);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, 0, 0);
        cairo_line_to(cr, length, length);
        cairo_stroke(cr);
        cairo_destroy(cr);
    }
    cairo_surface_destroy(view);
}

}  // namespace

BENCHMARK(cached_frame)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(cached_frame_baseline)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(hover_frame)->UseRealTime();
BENCHMARK(hover_frame_baseline)->UseRealTime();
BENCHMARK(hover_frame_floor)->UseRealTime();
BENCHMARK(big_layer)->RangeMultiplier(100)->Range(1000, 1000000)->UseRealTime();
BENCHMARK(big_layer_baseline)->RangeMultiplier(100)->Range(1000, 1000000)->UseRealTime();
BENCHMARK(redraw)->RangeMultiplier(10)->Range(10, 10000)->UseRealTime();
BENCHMARK(redraw_baseline)->RangeMultiplier(10)->Range(10, 10000)->UseRealTime();
BENCHMARK(write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(write_baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
