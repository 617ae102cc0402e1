// SVG pictures on librsvg.
//
// A picture from a file may use files beside it (the loader's own rules for a
// document with a base file); a picture from text has no base file, so the
// loader refuses every reference to another file. The loader always runs with
// its size and depth limits (never its "unlimited" mode).
#include "graphics_internal.h"

#include <librsvg/rsvg.h>

#include <cmath>
#include <cstring>
#include <new>

struct kovra_jsvg {
    RsvgHandle* handle = nullptr;
    double width = 0;
    double height = 0;
};

namespace {

// Past this the text (or file) is no picture a box could show; refused unread.
constexpr size_t kLargestText = 64 * 1024 * 1024;

double sane(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

t_jsvg* wrap(RsvgHandle* handle) {
    if (!handle) {
        return nullptr;
    }
    auto* svg = new (std::nothrow) kovra_jsvg;
    if (!svg) {
        g_object_unref(handle);
        return nullptr;
    }
    svg->handle = handle;
    rsvg_handle_set_dpi(handle, 72);
    double width = 0;
    double height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) {
        // Sizes in percent (or none): the view box gives the picture's size.
        gboolean hasWidth = FALSE;
        gboolean hasHeight = FALSE;
        gboolean hasViewBox = FALSE;
        RsvgLength w;
        RsvgLength h;
        RsvgRectangle viewBox{};
        rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &w, &hasHeight, &h, &hasViewBox,
                                             &viewBox);
        if (hasViewBox) {
            width = viewBox.width;
            height = viewBox.height;
        }
    }
    svg->width = sane(width);
    svg->height = sane(height);
    return svg;
}

RsvgHandle* load(GFile* base, GInputStream* stream) {
    GError* error = nullptr;
    RsvgHandle* handle =
        rsvg_handle_new_from_stream_sync(stream, base, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    if (error) {
        g_error_free(error);
    }
    return handle;
}

}  // namespace

using namespace kovra::host::graphics;

t_jsvg* jsvg_create_from_file(const char* filename, short path) {
    std::string name = readableFileName(filename, path, kLargestText);
    if (name.empty()) {
        return nullptr;
    }
    GFile* file = g_file_new_for_path(name.c_str());
    GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
    RsvgHandle* handle = nullptr;
    if (stream) {
        handle = load(file, G_INPUT_STREAM(stream));
        g_object_unref(stream);
    }
    g_object_unref(file);
    return wrap(handle);
}

t_jsvg* jsvg_create_from_xmlstring(const char* xmlstring) {
    if (!xmlstring) {
        return nullptr;
    }
    size_t length = strnlen(xmlstring, kLargestText + 1);
    if (length == 0 || length > kLargestText) {
        return nullptr;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(xmlstring, gssize(length), nullptr);
    RsvgHandle* handle = load(nullptr, stream);
    g_object_unref(stream);
    return wrap(handle);
}

void jsvg_get_size(t_jsvg* svg, double* width, double* height) {
    if (width) {
        *width = svg ? svg->width : 0;
    }
    if (height) {
        *height = svg ? svg->height : 0;
    }
}

void jsvg_destroy(t_jsvg* svg) {
    if (svg) {
        g_object_unref(svg->handle);
        delete svg;
    }
}

void jsvg_render(t_jsvg* svg, t_jgraphics* g) {
    if (!svg || !g || !g->cr || svg->width <= 0 || svg->height <= 0) {
        return;
    }
    // Text in a picture is laid out by pango (textMutex).
    std::lock_guard lock(textMutex());
    fontMap();
    Guarded guard(g);
    RsvgRectangle viewport{0, 0, svg->width, svg->height};
    GError* error = nullptr;
    rsvg_handle_render_document(svg->handle, g->cr, &viewport, &error);
    if (error) {
        g_error_free(error);
    }
}
