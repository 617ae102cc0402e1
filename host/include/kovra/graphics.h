// The host's drawing API: affine matrices, colours and rectangles, graphics
// contexts on image surfaces (cairo), fonts and text layouts (pango, 72 dpi),
// SVG pictures (librsvg), image files and PNG export, and the box calls a
// drawing external reads its box's font and colour through.
//
// Every call takes whatever it is given: a null object, a non-finite number,
// a singular matrix or a radius of 0 never puts a context into an error
// state, so one bad call never blanks what later calls draw. What each call
// does with such input is written beside it and in docs/host-graphics.md.
// Pictures are stable: text is laid out at 72 dpi (a font size is a pixel
// size) with the host's own font configuration (DejaVu fonts only, no
// hinting, no subpixel rendering).
#pragma once

// Included from max.h; the types it uses come from there.

// ---------------------------------------------------------------- plain types
struct t_pt {
    double x;
    double y;
};

struct t_size {
    double width;
    double height;
};

struct t_rect {
    double x;
    double y;
    double width;
    double height;
};

struct t_jrgba {
    double red;
    double green;
    double blue;
    double alpha;
};

// Maps (x, y) to (xx·x + xy·y + x0, yx·x + yy·y + y0).
struct t_jmatrix {
    double xx;
    double yx;
    double xy;
    double yy;
    double x0;
    double y0;
};

typedef struct kovra_jgraphics t_jgraphics;
typedef struct kovra_jsurface t_jsurface;
typedef struct kovra_jfont t_jfont;
typedef struct kovra_jtextlayout t_jtextlayout;
typedef struct kovra_jsvg t_jsvg;

typedef enum {
    JGRAPHICS_FORMAT_ARGB32 = 0,
    JGRAPHICS_FORMAT_RGB24 = 1,
    JGRAPHICS_FORMAT_A8 = 2,
} t_jgraphics_format;

typedef enum {
    JGRAPHICS_FONT_SLANT_NORMAL = 0,
    JGRAPHICS_FONT_SLANT_ITALIC = 1,
} t_jgraphics_font_slant;

typedef enum {
    JGRAPHICS_FONT_WEIGHT_NORMAL = 0,
    JGRAPHICS_FONT_WEIGHT_BOLD = 1,
} t_jgraphics_font_weight;

typedef enum {
    JGRAPHICS_TEXT_JUSTIFICATION_LEFT = 1,
    JGRAPHICS_TEXT_JUSTIFICATION_RIGHT = 2,
    JGRAPHICS_TEXT_JUSTIFICATION_HCENTERED = 4,
    JGRAPHICS_TEXT_JUSTIFICATION_TOP = 8,
    JGRAPHICS_TEXT_JUSTIFICATION_BOTTOM = 16,
    JGRAPHICS_TEXT_JUSTIFICATION_VCENTERED = 32,
    JGRAPHICS_TEXT_JUSTIFICATION_CENTERED = 36,
} t_jgraphics_text_justification;

typedef enum {
    JGRAPHICS_TEXTLAYOUT_NOWRAP = 1,
    JGRAPHICS_TEXTLAYOUT_USEELLIPSIS = 3,
} t_jgraphics_textlayout_flags;

// ---------------------------------------------------------------- colours
KOVRA_HOST_API void jrgba_set(t_jrgba* prgba, double r, double g, double b, double a);

// ---------------------------------------------------------------- matrices
// Plain arithmetic in double precision; nothing here fails or clamps.
KOVRA_HOST_API void jgraphics_matrix_init(t_jmatrix* x, double xx, double yx, double xy,
                                          double yy, double x0, double y0);
KOVRA_HOST_API void jgraphics_matrix_init_identity(t_jmatrix* x);
KOVRA_HOST_API void jgraphics_matrix_init_translate(t_jmatrix* x, double tx, double ty);
KOVRA_HOST_API void jgraphics_matrix_init_scale(t_jmatrix* x, double sx, double sy);
// Rotation by the angle in radians (positive turns x towards y).
KOVRA_HOST_API void jgraphics_matrix_init_rotate(t_jmatrix* x, double radians);
// result = "a then b": result maps p to b(a(p)). result may be a or b.
KOVRA_HOST_API void jgraphics_matrix_multiply(t_jmatrix* result, const t_jmatrix* a,
                                              const t_jmatrix* b);
// Inverts in place and returns 0; returns MAX_ERR_GENERIC and leaves the matrix
// unchanged when it has no finite inverse (a determinant of 0, a component or
// a result that is not finite).
KOVRA_HOST_API t_max_err jgraphics_matrix_invert(t_jmatrix* x);
KOVRA_HOST_API void jgraphics_matrix_transform_point(const t_jmatrix* matrix, double* x,
                                                     double* y);

// ---------------------------------------------------------------- rectangles
// True when the two rectangles overlap or touch (edges count as inside; a
// rectangle of negative width or height, or with a NaN, meets nothing).
KOVRA_HOST_API long jgraphics_rectintersectsrect(const t_rect* r1, const t_rect* r2);

// ---------------------------------------------------------------- surfaces
// An image surface of width × height pixels (premultiplied ARGB for ARGB32),
// cleared to transparent. Null for a size below 1 or above 32767.
KOVRA_HOST_API t_jsurface* jgraphics_image_surface_create(t_jgraphics_format format, int width,
                                                          int height);
// Reads a PNG file, or any other format the image loader knows (JPEG, GIF,
// BMP, ...). The file is the name in the folder of the path id, as
// path_topathname gives it (an absolute name is taken as it is). Null when it
// cannot be read.
KOVRA_HOST_API t_jsurface* jgraphics_image_surface_create_from_file(const char* filename,
                                                                    short path);
KOVRA_HOST_API void jgraphics_surface_destroy(t_jsurface* s);  // null: nothing
KOVRA_HOST_API int jgraphics_image_surface_get_width(t_jsurface* s);   // null: 0
KOVRA_HOST_API int jgraphics_image_surface_get_height(t_jsurface* s);  // null: 0
// The pixel's colour, not premultiplied; outside the surface (or null), all 0.
KOVRA_HOST_API void jgraphics_image_surface_get_pixel(t_jsurface* s, int x, int y,
                                                      t_jrgba* color);
// Direct access to the pixels of the rectangle: *data points at its first
// pixel (32 bits each in ARGB32, native byte order, premultiplied), *stride is
// the bytes per row. Unlock before drawing on the surface again.
KOVRA_HOST_API void jgraphics_image_surface_lockpixels(t_jsurface* s, int x, int y, int width,
                                                       int height, unsigned char** data,
                                                       int* stride);
KOVRA_HOST_API void jgraphics_image_surface_unlockpixels(t_jsurface* s, int x, int y, int width,
                                                         int height, unsigned char* data,
                                                         int stride);
// Draws the source rectangle of the image scaled into the destination
// rectangle. Nothing when the image is null or either rectangle is empty,
// negative or not finite.
KOVRA_HOST_API void jgraphics_image_surface_draw(t_jgraphics* g, t_jsurface* s, t_rect srcRect,
                                                 t_rect destRect);
// Writes the surface as a PNG file (name and folder as for reading) with a
// pHYs chunk that records dpi (72 when dpi is not above 0, at most 1000000).
// Returns 0, or MAX_ERR_GENERIC when the file cannot be written.
KOVRA_HOST_API t_max_err jgraphics_image_surface_writepng(t_jsurface* surface,
                                                          const char* filename, short path,
                                                          long dpi);

// ---------------------------------------------------------------- contexts
// A context that draws into the surface (identity matrix, black source, line
// width 1, the default font); null for a null surface.
KOVRA_HOST_API t_jgraphics* jgraphics_create(t_jsurface* target);
KOVRA_HOST_API void jgraphics_destroy(t_jgraphics* g);  // null: nothing
// The context's matrix (user space to pixels) and its state stack.
KOVRA_HOST_API void jgraphics_save(t_jgraphics* g);
KOVRA_HOST_API void jgraphics_restore(t_jgraphics* g);  // without a save: nothing
KOVRA_HOST_API void jgraphics_get_matrix(t_jgraphics* g, t_jmatrix* matrix);
// The four calls below leave the matrix unchanged when the matrix they would
// give is not usable: not finite, singular, or scaling by less than 1e-9 or
// more than 1e9 along an axis (docs/host-graphics.md).
KOVRA_HOST_API void jgraphics_set_matrix(t_jgraphics* g, const t_jmatrix* matrix);
// Applies the matrix to user space first: points then pass through matrix,
// then through the context's previous matrix.
KOVRA_HOST_API void jgraphics_transform(t_jgraphics* g, const t_jmatrix* matrix);
KOVRA_HOST_API void jgraphics_translate(t_jgraphics* g, double tx, double ty);
KOVRA_HOST_API void jgraphics_scale(t_jgraphics* g, double sx, double sy);

// ---------------------------------------------------------------- paths
// Points are in user space. A call with a coordinate, size or angle that is
// not finite adds nothing; finite coordinates are used as given, except that
// a point farther than 1e7 pixels from the surface is pulled in along each
// axis to that distance (the drawing engine's fixed-point range).
KOVRA_HOST_API void jgraphics_new_path(t_jgraphics* g);
KOVRA_HOST_API void jgraphics_close_path(t_jgraphics* g);
KOVRA_HOST_API void jgraphics_move_to(t_jgraphics* g, double x, double y);
KOVRA_HOST_API void jgraphics_line_to(t_jgraphics* g, double x, double y);
KOVRA_HOST_API void jgraphics_curve_to(t_jgraphics* g, double x1, double y1, double x2,
                                       double y2, double x3, double y3);
// Relative segments continue from the current point; with no current point
// (a fresh context, after new_path, fill or stroke) they add nothing.
KOVRA_HOST_API void jgraphics_rel_move_to(t_jgraphics* g, double dx, double dy);
KOVRA_HOST_API void jgraphics_rel_line_to(t_jgraphics* g, double dx, double dy);
KOVRA_HOST_API void jgraphics_rel_curve_to(t_jgraphics* g, double dx1, double dy1, double dx2,
                                           double dy2, double dx3, double dy3);
// A closed rectangle from (x, y) with width and height, either of which may
// be negative or 0. The current point is (x, y) afterwards.
KOVRA_HOST_API void jgraphics_rectangle(t_jgraphics* g, double x, double y, double width,
                                        double height);
// The ellipse inscribed in that rectangle, a closed sub-path of its own; with
// a width or height of 0 it is the flat rectangle (a line).
KOVRA_HOST_API void jgraphics_ellipse(t_jgraphics* g, double x, double y, double width,
                                      double height);
// An elliptical arc around the centre from angle1 to angle2 (radians,
// increasing angles turn x towards y), joined to the current point by a line.
// Radii are taken as absolute values; with a radius of 0 the arc is flat: a
// line through its start and end points on the remaining axis.
KOVRA_HOST_API void jgraphics_ovalarc(t_jgraphics* g, double xc, double yc, double radiusx,
                                      double radiusy, double angle1, double angle2);
KOVRA_HOST_API void jgraphics_arc(t_jgraphics* g, double xc, double yc, double radius,
                                  double angle1, double angle2);

// ---------------------------------------------------------------- painting
// Fill and stroke use the current source; the non-preserving forms clear the
// path (so there is no current point afterwards).
KOVRA_HOST_API void jgraphics_fill(t_jgraphics* g);
KOVRA_HOST_API void jgraphics_fill_preserve(t_jgraphics* g);
KOVRA_HOST_API void jgraphics_stroke(t_jgraphics* g);
KOVRA_HOST_API void jgraphics_stroke_preserve(t_jgraphics* g);
KOVRA_HOST_API void jgraphics_paint(t_jgraphics* g);
// Width in user units; a negative or NaN width is 0 (a stroke then draws
// nothing), +inf and widths above 1e6 are 1e6.
KOVRA_HOST_API void jgraphics_set_line_width(t_jgraphics* g, double width);
KOVRA_HOST_API double jgraphics_get_line_width(t_jgraphics* g);
// Colour components are clamped to 0..1; a NaN component counts as 0.
KOVRA_HOST_API void jgraphics_set_source_jrgba(t_jgraphics* g, const t_jrgba* rgba);
KOVRA_HOST_API void jgraphics_set_source_rgba(t_jgraphics* g, double red, double green,
                                              double blue, double alpha);
// Drawn at once with the given width (or filled) on the current source; the
// current path is cleared, the line width kept.
KOVRA_HOST_API void jgraphics_line_draw_fast(t_jgraphics* g, double x1, double y1, double x2,
                                             double y2, double linewidth);
KOVRA_HOST_API void jgraphics_rectangle_draw_fast(t_jgraphics* g, double x, double y,
                                                  double width, double height,
                                                  double linewidth);
KOVRA_HOST_API void jgraphics_rectangle_fill_fast(t_jgraphics* g, double x, double y,
                                                  double width, double height);

// ---------------------------------------------------------------- fonts and text
// A font of the family (any name; one the host's font configuration does not
// hold falls back to DejaVu Sans) at the size in pixels. Sizes are clamped to
// 0..1000 (NaN: 0). Never null unless memory runs out.
KOVRA_HOST_API t_jfont* jfont_create(const char* family, t_jgraphics_font_slant slant,
                                     t_jgraphics_font_weight weight, double size);
KOVRA_HOST_API void jfont_destroy(t_jfont* font);  // null: nothing
KOVRA_HOST_API void jfont_set_font_size(t_jfont* font, double size);
KOVRA_HOST_API double jfont_get_font_size(t_jfont* font);
KOVRA_HOST_API void jfont_set_underline(t_jfont* font, char ul);
KOVRA_HOST_API char jfont_get_underline(t_jfont* font);
// Logical width and height of the text on one line (no wrapping); 0 and 0 for
// null or empty text. Invalid UTF-8 is measured with replacement characters.
KOVRA_HOST_API void jfont_text_measure(t_jfont* font, const char* utf8, double* width,
                                       double* height);
// Ascent and descent of the font, both positive.
KOVRA_HOST_API void jfont_extents(t_jfont* font, double* ascent, double* descent);

// The context's own font (for its text calls); select_jfont copies the
// font's family, slant, weight, size and underline.
KOVRA_HOST_API void jgraphics_select_jfont(t_jgraphics* g, t_jfont* font);
KOVRA_HOST_API void jgraphics_set_font_size(t_jgraphics* g, double size);
KOVRA_HOST_API void jgraphics_set_underline(t_jgraphics* g, char underline);
// Shows the text with its baseline's left end at the current point in the
// context's font and source, then advances the current point by its width.
KOVRA_HOST_API void jgraphics_show_text(t_jgraphics* g, const char* utf8);
KOVRA_HOST_API void jgraphics_text_measure(t_jgraphics* g, const char* utf8, double* width,
                                           double* height);

KOVRA_HOST_API t_jtextlayout* jtextlayout_create(void);
KOVRA_HOST_API void jtextlayout_destroy(t_jtextlayout* textlayout);  // null: nothing
// Lays out the text (copied) in the font (its state now) inside the
// rectangle (x, y, width, height); justification as the flags say, one line
// when flags hold JGRAPHICS_TEXTLAYOUT_NOWRAP. Text colour black until set.
KOVRA_HOST_API void jtextlayout_set(t_jtextlayout* textlayout, const char* utf8, t_jfont* font,
                                    double x, double y, double width, double height,
                                    t_jgraphics_text_justification justification,
                                    t_jgraphics_textlayout_flags flags);
KOVRA_HOST_API void jtextlayout_settextcolor(t_jtextlayout* textlayout, const t_jrgba* color);
// Draws the text in the context's user space; the context's path and current
// point are kept.
KOVRA_HOST_API void jtextlayout_draw(t_jtextlayout* textlayout, t_jgraphics* g);

// ---------------------------------------------------------------- SVG
// From a file (name and folder as for image files); it may refer to files
// beside it. Null when the file is not SVG.
KOVRA_HOST_API t_jsvg* jsvg_create_from_file(const char* filename, short path);
// From SVG text. The text has no folder, so it can load no other file (no
// external images, styles or entities); null when it is not SVG.
KOVRA_HOST_API t_jsvg* jsvg_create_from_xmlstring(const char* xmlstring);
// The picture's size in pixels (0 and 0 for null).
KOVRA_HOST_API void jsvg_get_size(t_jsvg* svg, double* width, double* height);
KOVRA_HOST_API void jsvg_destroy(t_jsvg* svg);  // null: nothing
// Renders at the origin of the context's user space at its own size; the
// context's path and current point are kept.
KOVRA_HOST_API void jsvg_render(t_jsvg* svg, t_jgraphics* g);

// ---------------------------------------------------------------- boxes
// What a box that draws reads of itself. The font and colour come from the
// object's attributes "fontname", "fontsize", "fontface" (0 plain, 1 bold,
// 2 italic, 3 bold italic) and "color" when its class has them; otherwise the
// box defaults: "DejaVu Sans", 12, plain, black.
KOVRA_HOST_API t_symbol* jbox_get_fontname(t_object* b);
KOVRA_HOST_API long jbox_get_font_slant(t_object* b);
KOVRA_HOST_API long jbox_get_font_weight(t_object* b);
KOVRA_HOST_API double jbox_get_fontsize(t_object* b);
KOVRA_HOST_API void jbox_get_color(t_object* b, t_jrgba* prgba);
// Marks the box's cached image of that name stale (any view when view is null).
KOVRA_HOST_API t_max_err jbox_invalidate_layer(t_object* b, t_object* view, t_symbol* name);

// A colour attribute: its four values, or (0, 0, 0, 1) when the object has no
// such attribute. Returns 0, or MAX_ERR_GENERIC without the attribute.
KOVRA_HOST_API t_max_err object_attr_getcolor(void* x, t_symbol* attr, t_jrgba* prgba);
// Setter for colour attributes over four doubles: copies up to four numbers
// from the atoms (missing ones keep their value).
KOVRA_HOST_API t_max_err jgraphics_attr_setrgba(t_object* x, t_object* attr, long argc,
                                                t_atom* argv);
