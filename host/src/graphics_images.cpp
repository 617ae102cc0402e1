// Image files: PNG read by the drawing engine, every other format through the
// image loader, and PNG export with the resolution in a pHYs chunk.
#include "graphics_internal.h"
#include "replacing_file.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Images larger than this are refused before any pixel is decoded, so a small
// file cannot make the host allocate gigabytes.
constexpr long kLargestSide = 16384;
// This is 67108864 pixels, 256 MiB at four bytes each. A picture of 16384 by 4096 just fits, while
// 16384 by 16384 passes the side limit and is refused here.
constexpr long kMostPixels = 64L * 1024 * 1024;
// Image files larger than this are refused unread.
constexpr size_t kLargestFile = 256 * 1024 * 1024;

// The sides are tested before the product, which therefore never exceeds 16384 * 16384 and cannot
// overflow.
bool acceptableSize(long width, long height) {
    return width > 0 && height > 0 && width <= kLargestSide && height <= kLargestSide &&
           width * height <= kMostPixels;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The width and height in a PNG header, or false when the file is no PNG.
bool pngSize(FILE* f, long& width, long& height) {
    // Eight bytes of signature, four of chunk length, four of chunk type, then width and height:
    // 24 bytes are enough to know the size.
    unsigned char head[24];
    if (std::fread(head, 1, sizeof head, f) != sizeof head || png_sig_cmp(head, 0, 8) != 0 ||
        std::memcmp(head + 12, "IHDR", 4) != 0) {
        return false;
    }
    // The numbers are stored high byte first, so 0 0 4 0 is 1024. Widening to long before the
    // shift keeps a high first byte out of an int's sign bit.
    width = (long(head[16]) << 24) | (long(head[17]) << 16) | (long(head[18]) << 8) | head[19];
    height = (long(head[20]) << 24) | (long(head[21]) << 16) | (long(head[22]) << 8) | head[23];
    return true;
}

// Cairo needs the full length it asked for, so a short read is an error even at the end of the
// file.
cairo_status_t readFile(void* closure, unsigned char* data, unsigned int length) {
    return std::fread(data, 1, length, static_cast<FILE*>(closure)) == length
               ? CAIRO_STATUS_SUCCESS
               : CAIRO_STATUS_READ_ERROR;
}

cairo_surface_t* readPng(FILE* f) {
    // pngSize has already consumed the header, and the decoder must see the signature again.
    std::rewind(f);
    return cairo_image_surface_create_from_png_stream(readFile, f);
}

// Any format the image loader knows, converted to premultiplied ARGB32.
cairo_surface_t* readOther(const std::string& name) {
    int width = 0;
    int height = 0;
    // Only the size is asked for here, so an oversized picture is turned away before its pixels
    // are decoded.
    if (!gdk_pixbuf_get_file_info(name.c_str(), &width, &height) ||
        !acceptableSize(width, height)) {
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(name.c_str(), nullptr);
    if (!pixbuf) {
        return nullptr;
    }
    // The decoded picture's own size replaces the announced one and is checked again below,
    // because the surface and the loops depend on it.
    width = gdk_pixbuf_get_width(pixbuf);
    height = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    cairo_surface_t* surface = nullptr;
    if (gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
        gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && channels == (alpha ? 4 : 3) &&
        acceptableSize(width, height)) {
        // A failed creation gives a surface in an error state, not null; it is returned as it is
        // and the caller checks its status.
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
            const guchar* from = gdk_pixbuf_read_pixels(pixbuf);
            int fromStride = gdk_pixbuf_get_rowstride(pixbuf);
            unsigned char* to = cairo_image_surface_get_data(surface);
            int toStride = cairo_image_surface_get_stride(surface);
            for (int y = 0; y < height; ++y) {
                // Rows can be padded, so each one starts from the stride and not from where the
                // last one ended.
                const guchar* p = from + long(y) * fromStride;
                auto* q = reinterpret_cast<uint32_t*>(to + long(y) * toStride);
                for (int x = 0; x < width; ++x, p += channels) {
                    uint32_t a = alpha ? p[3] : 255;
                    // Adding 127 rounds to the nearest value: 200 at alpha 128 becomes 25727 / 255
                    // = 100, and alpha 255 leaves the colour unchanged.
                    auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
                    // ARGB32 is a native-endian word with alpha in the top byte, so it is built
                    // with shifts and not byte by byte.
                    q[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
                }
            }
            // Cairo must be told that the pixels were changed behind its back.
            cairo_surface_mark_dirty(surface);
        }
    }
    g_object_unref(pixbuf);
    return surface;
}

}  // namespace

using namespace kovra::host::graphics;

t_jsurface* jgraphics_image_surface_create_from_file(const char* filename, short path) {
    std::string name = readableFileName(filename, path, kLargestFile);
    if (name.empty()) {
        return nullptr;
    }
    File f(std::fopen(name.c_str(), "rb"));
    if (!f) {
        return nullptr;
    }
    cairo_surface_t* surface = nullptr;
    long width = 0;
    long height = 0;
    if (pngSize(f.get(), width, height)) {
        // A PNG of unacceptable size ends as null and is not offered to the other loader.
        if (acceptableSize(width, height)) {
            surface = readPng(f.get());
        }
    } else {
        // readOther opens the file again by name, so this handle is no longer needed.
        f.reset();
        surface = readOther(name);
    }
    if (!surface) {
        return nullptr;
    }
    // Both readers can hand back a surface in an error state, which still has to be destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    auto* s = new (std::nothrow) kovra_jsurface;
    if (!s) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // From here the record owns the surface.
    s->surface = surface;
    return s;
}

namespace {

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Runs on every way out of the export, including the return after a jump; with png still null
    // it does nothing.
    ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Libpng does not allow an error handler to return, so this jumps back to the setjmp in the
// export.
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// The first failed write ends the encoding; the new file is then removed.
void pngWrite(png_structp png, png_bytep data, size_t length) {
    if (!static_cast<kovra::host::ReplacingFile*>(png_get_io_ptr(png))->write(data, length)) {
        png_error(png, "write");
    }
}
void pngFlush(png_structp) {}

// Straight (not premultiplied) RGBA rows of an image surface.
std::vector<png_byte> rgbaRows(cairo_surface_t* surface, int width, int height) {
    // Widening first keeps the product out of int arithmetic.
    std::vector<png_byte> rows(size_t(width) * height * 4);
    // Finishes pending drawing, so that the bytes read below are current.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    cairo_format_t format = cairo_image_surface_get_format(surface);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            png_byte* out = &rows[(size_t(y) * width + x) * 4];
            // This format holds only alpha, so it is exported as black with that alpha.
            if (format == CAIRO_FORMAT_A8) {
                out[0] = out[1] = out[2] = 0;
                out[3] = data[long(y) * stride + x];
                continue;
            }
            uint32_t p;
            std::memcpy(&p, data + long(y) * stride + x * 4, 4);
            // The top byte of RGB24 is unused and may hold anything, so the pixel is taken as
            // opaque.
            uint32_t a = format == CAIRO_FORMAT_RGB24 ? 255 : p >> 24;
            // Undoes the premultiplication with rounding: 100 at alpha 128 gives 25564 / 128 =
            // 199. The result can differ by a little from the colour first drawn, here 200. Alpha
            // 0 gives 0 and avoids dividing by zero.
            auto straight = [a](uint32_t c) { return a ? png_byte((c * 255 + a / 2) / a) : 0; };
            out[0] = straight((p >> 16) & 0xff);
            out[1] = straight((p >> 8) & 0xff);
            out[2] = straight(p & 0xff);
            out[3] = png_byte(a);
        }
    }
    return rows;
}

}  // namespace

t_max_err jgraphics_image_surface_writepng(t_jsurface* surface, const char* filename, short path,
                                           long dpi) {
    if (!surface) {
        return MAX_ERR_INVALID_PTR;
    }
    std::string name;
    // A relative name is joined to the folder of the path id; an absolute one is used as given. A
    // name that is too long or cannot be resolved stays empty and fails below.
    if (filename && *filename && filename[0] != '/') {
        char full[MAX_PATH_CHARS];
        if (std::strlen(filename) < MAX_FILENAME_CHARS &&
            path_topathname(path, filename, full) == 0) {
            name = full;
        }
    } else if (filename) {
        name = filename;
    }
    if (name.empty()) {
        return MAX_ERR_GENERIC;
    }
    int width = jgraphics_image_surface_get_width(surface);
    int height = jgraphics_image_surface_get_height(surface);
    std::vector<png_byte> rows;
    try {
        // The pixels are converted before the output is opened, so running out of memory here
        // touches no file.
        rows = rgbaRows(surface->surface, width, height);
    } catch (const std::bad_alloc&) {
        return MAX_ERR_OUT_OF_MEM;
    }
    // Written beside the file it replaces, which stays whole when this fails.
    kovra::host::ReplacingFile out;
    if (!out.open(name)) {
        return MAX_ERR_GENERIC;
    }
    // Declared after the output, so the encoder is destroyed before the file it writes to.
    PngWriter w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!w.png) {
        return MAX_ERR_OUT_OF_MEM;
    }
    w.info = png_create_info_struct(w.png);
    if (!w.info) {
        return MAX_ERR_OUT_OF_MEM;
    }
    // Built before the setjmp, so a jump back skips no destructor and the vector is released by
    // the normal return.
    std::vector<png_bytep> rowPointers(height);
    for (int y = 0; y < height; ++y) {
        rowPointers[y] = &rows[size_t(y) * width * 4];
    }
    // Zero on the first pass; a libpng error in any later call, a failed write included, comes
    // back here with 1. It must therefore stand before those calls.
    if (setjmp(png_jmpbuf(w.png))) {
        return MAX_ERR_GENERIC;
    }
    png_set_write_fn(w.png, &out, pngWrite, pngFlush);
    png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Zero or a negative dpi means 72, stored as 2835 pixels per metre. The upper bound gives at
    // most 39370079, which fits the 32-bit field.
    double perInch = dpi > 0 ? double(std::min(dpi, 1000000L)) : 72.0;
    double perMetre = std::round(perInch / 0.0254);
    png_set_pHYs(w.png, w.info, png_uint_32(perMetre), png_uint_32(perMetre),
                 PNG_RESOLUTION_METER);
    png_set_rows(w.png, w.info, rowPointers.data());
    // Writes header, rows and end in one call, so everything set on info must come before it.
    png_write_png(w.png, w.info, PNG_TRANSFORM_IDENTITY, nullptr);
    // Reached only when the whole picture was encoded; a failed commit is reported as an error
    // too.
    return out.commit() ? MAX_ERR_NONE : MAX_ERR_GENERIC;
}
