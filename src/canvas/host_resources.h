// Owning handles for the host's drawing resources, so a command that fails
// half built releases what it already holds.
#pragma once

#include "host.h"

#include <memory>

namespace kovra::canvas {

struct FontRelease {
    void operator()(t_jfont* f) const { jfont_destroy(f); }
};
struct TextLayoutRelease {
    void operator()(t_jtextlayout* t) const { jtextlayout_destroy(t); }
};
struct SvgRelease {
    void operator()(t_jsvg* s) const { jsvg_destroy(s); }
};
struct SurfaceRelease {
    void operator()(t_jsurface* s) const { jgraphics_surface_destroy(s); }
};
struct TextRelease {
    void operator()(char* t) const { sysmem_freeptr(t); }
};

using FontHandle = std::unique_ptr<t_jfont, FontRelease>;
using TextLayoutHandle = std::unique_ptr<t_jtextlayout, TextLayoutRelease>;
using SvgHandle = std::unique_ptr<t_jsvg, SvgRelease>;
using SurfaceHandle = std::unique_ptr<t_jsurface, SurfaceRelease>;
using TextHandle = std::unique_ptr<char, TextRelease>;

// The atoms' text with symbols unquoted (host memory); null for no atoms or
// an empty text.
TextHandle textOfAtoms(long argc, const t_atom* argv);

}  // namespace kovra::canvas
