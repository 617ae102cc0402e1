// The records behind the drawing API's opaque handles, shared by the host's
// graphics files. Not part of the API.
#pragma once

#include "kovra/max.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <mutex>
#include <string>
#include <vector>

struct kovra_jsurface {
    cairo_surface_t* surface = nullptr;
};

// A font as the API sees it: a description that pango lays out with.
struct kovra_jfont {
    PangoFontDescription* description = nullptr;
    double size = 0;
    bool underline = false;
};

namespace kovra::host::graphics {

// A context's state as the API sees it: what jgraphics_save keeps, and what a
// context is rebuilt with after the engine met an error it cannot undo.
struct Snapshot {
    cairo_matrix_t matrix{};
    cairo_pattern_t* source = nullptr;  // owned reference
    double lineWidth = 1;
    kovra_jfont font;                   // owned description
};

}  // namespace kovra::host::graphics

struct kovra_jgraphics {
    cairo_surface_t* target = nullptr;  // owned reference
    cairo_t* cr = nullptr;
    kovra_jfont font;  // the context's own font (select_jfont), owned description
    std::vector<kovra::host::graphics::Snapshot> saved;
    // A box's paint context draws only inside the box (device pixels); the
    // clip survives a rebuild of the context.
    bool clipped = false;
    cairo_rectangle_t clip{};
};

namespace kovra::host::graphics {

// Text and SVG go through pango, whose font map is not safe to share between
// threads: every use holds this lock.
std::recursive_mutex& textMutex();
// The font map and its context options (the host's font configuration,
// 72 dpi, no hinting); made on first use. Call with textMutex held.
PangoFontMap* fontMap();
void configureContext(PangoContext* context);
// Makes `to` a copy of `from` (its own description), releasing what it held.
void copyFont(kovra_jfont& to, const kovra_jfont& from);
void freeFont(kovra_jfont& font);
kovra_jfont defaultFont();

// Drawing that the engine may refuse (text, pictures, images): keeps the
// path and current point across the call, and rebuilds the context when the
// call left the engine in an error state.
// Puts back the matrix, source and line width the call found as well.
class Guarded {
public:
    explicit Guarded(kovra_jgraphics* g);
    ~Guarded();
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

private:
    kovra_jgraphics* g_;
    Snapshot before_;
    cairo_path_t* path_ = nullptr;
};

Snapshot capture(kovra_jgraphics* g);
// Clips the context to g->clip for good (device pixels).
void clipTo(kovra_jgraphics* g, const cairo_rectangle_t& clip);
void apply(kovra_jgraphics* g, const Snapshot& s);
void release(Snapshot& s);

// The file the name and path id give (an absolute name as it is); empty when
// there is none.
std::string fileName(const char* name, short path);
// fileName, kept only when it names a regular file of at most `largest` bytes.
// Asked without opening the file, so a FIFO or a device holds no caller.
std::string readableFileName(const char* name, short path, size_t largest);

}  // namespace kovra::host::graphics
