/*
 * Changes the font, pen and colours of a layer walk, writes text and places pictures. Font puts
 * its own font object into DrawState, FontSize and Underline alter that same object, and Write
 * measures and draws with it before moving the current point to the end of the text. The bounds
 * and paint methods make matching changes to the state, so the box found by one walk fits what the
 * other draws. SVG and Raster take their bounds from the size read at loading.
 */
#include "text_image_shapes.h"

#include "matrix_helpers.h"

#include <cstring>

namespace kovra::canvas {

namespace {

struct OptionNames {
    t_symbol* italic = gensym("italic");
    t_symbol* bold = gensym("bold");
    t_symbol* underline = gensym("underline");
    t_symbol* yes = gensym("yes");
    t_symbol* trueWord = gensym("true");
};

const OptionNames& optionNames() {
    static const OptionNames names;
    return names;
}

// Grows the bounds by a box of pixel offsets (left, top) to (right, bottom)
// from the layer point (x, y), the offsets mapped back into layer units.
void growByPixelBox(DrawState& s, double x, double y, double left, double top, double right,
                    double bottom, const t_jmatrix& inverse) {
    // All four corners are needed because the inverse may rotate: turned by 45 degrees, the
    // corners (0, 0) and (10, 10) fall on one axis and alone would give the box no width or no
    // height.
    const double corners[4][2] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
    for (const auto& corner : corners) {
        double dx = corner[0];
        double dy = corner[1];
        transformDistance(inverse, dx, dy);
        growBounds(s, x + dx, y + dy, 0);
    }
}

struct TextMetrics {
    double width = 0;
    double height = 0;
    double descent = 0;
};

// Without a text or a current font the metrics stay 0, so Write does not advance.
TextMetrics measure(DrawState& s, const char* text) {
    TextMetrics m;
    if (text && s.currentFont) {
        jfont_text_measure(s.currentFont, text, &m.width, &m.height);
        const double size = jfont_get_font_size(s.currentFont);
        // The size is compared as well as the pointer, since FontSize changes it inside the same
        // font object and would leave a stale descent behind.
        if (s.descentFont != s.currentFont || !(s.descentSize == size)) {
            double ascent = 0;
            jfont_extents(s.currentFont, &ascent, &s.descent);
            s.descentFont = s.currentFont;
            s.descentSize = size;
        }
        m.descent = s.descent;
    }
    return m;
}

}  // namespace

// Gives null for an empty list and for an empty text alike, so callers need to test only the
// handle.
TextHandle textOfAtoms(long argc, const t_atom* argv) {
    if (argc <= 0 || !argv) {
        return nullptr;
    }
    long size = 0;
    char* text = nullptr;
    atom_gettext(argc, argv, &size, &text, OBEX_UTIL_ATOM_GETTEXT_SYM_NO_QUOTE);
    TextHandle owned(text);
    if (owned && owned.get()[0] == '\0') {
        owned.reset();
    }
    return owned;
}

bool fileNameForLookup(const char* text, char (&buffer)[MAX_PATH_CHARS]) {
    if (!text || !*text) {
        return false;
    }
    const size_t length = std::strlen(text);
    // A text that exactly fills the buffer is refused too, as the copy needs one more byte for the
    // terminating zero.
    if (length >= sizeof buffer) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        // Where char is signed, UTF-8 bytes beyond ASCII are negative and would pass for control
        // characters without this cast.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '<' || c == '>' || c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    std::memcpy(buffer, text, length + 1);
    return true;
}

Font::Font(t_symbol* name, double size, long optionCount, const t_atom* options) : size_(size) {
    const OptionNames& words = optionNames();
    long slant = JGRAPHICS_FONT_SLANT_NORMAL;
    long weight = JGRAPHICS_FONT_WEIGHT_NORMAL;
    // Slant, weight and underline are collected separately, so "bold" and "italic" can both apply.
    for (long i = 0; i < optionCount; ++i) {
        t_symbol* option = atom_getsym(&options[i]);
        if (option == words.italic) {
            slant = JGRAPHICS_FONT_SLANT_ITALIC;
        } else if (option == words.bold) {
            weight = JGRAPHICS_FONT_WEIGHT_BOLD;
        } else if (option == words.underline) {
            underline_ = true;
        }
    }
    font_.reset(jfont_create(name->s_name, static_cast<t_jgraphics_font_slant>(slant),
                             static_cast<t_jgraphics_font_weight>(weight), size));
    if (font_) {
        jfont_set_underline(font_.get(), underline_);
    }
}

// Sets size and underline again on each walk, because FontSize and Underline modify this very font
// object and their changes would otherwise last into the next walk. If the font could not be
// created, the previous current font stays in force.
void Font::bounds(DrawState& s) {
    if (font_) {
        jfont_set_font_size(font_.get(), size_);
        jfont_set_underline(font_.get(), underline_);
        s.currentFont = font_.get();
    }
}

void Font::paint(DrawState& s) {
    bounds(s);
    if (font_) {
        jgraphics_select_jfont(s.graphics, font_.get());
    }
}

void FontSize::bounds(DrawState& s) {
    if (s.currentFont) {
        jfont_set_font_size(s.currentFont, size_);
    }
}

// Updates both the font object, which Write measures with, and the drawing context.
void FontSize::paint(DrawState& s) {
    bounds(s);
    jgraphics_set_font_size(s.graphics, size_);
}

Underline::Underline(const t_atom& on) {
    const OptionNames& words = optionNames();
    switch (atom_gettype(&on)) {
    case A_SYM:
        on_ = on.a_w.w_sym == words.yes || on.a_w.w_sym == words.trueWord;
        break;
    case A_LONG:
        on_ = on.a_w.w_long != 0;
        break;
    case A_FLOAT:
        on_ = on.a_w.w_float != 0;  // not a number counts as not 0
        break;
    default:
        on_ = false;
        break;
    }
}

void Underline::bounds(DrawState& s) {
    if (s.currentFont) {
        jfont_set_underline(s.currentFont, on_);
    }
}

void Underline::paint(DrawState& s) {
    bounds(s);
    jgraphics_set_underline(s.graphics, on_);
}

Write::Write(long argc, const t_atom* argv)
    : layout_(jtextlayout_create()), text_(textOfAtoms(argc, argv)) {}

void Write::bounds(DrawState& s) {
    const TextMetrics m = measure(s, text_.get());
    if (text_ && s.textColor.alpha != 0) {
        // The baseline is at currentY and y grows downwards: at 100, with height 20 and descent 4,
        // the box runs from 84 to 104.
        const double bottom = s.currentY + m.descent;
        growBounds(s, s.currentX, bottom - m.height, 0);
        growBounds(s, s.currentX + m.width, bottom, 0);
    }
    // Invisible text advances too, so later commands land in the same place whatever the text
    // colour.
    s.currentX += m.width;
    newSubpath(s);
}

void Write::boundsTransformed(DrawState& s, const t_jmatrix& inverse) {
    // Text is drawn upright at its size in pixels from the mapped current
    // point: its box and its advance are pixel sizes.
    const TextMetrics m = measure(s, text_.get());
    if (text_ && s.textColor.alpha != 0) {
        growByPixelBox(s, s.currentX, s.currentY, 0, m.descent - m.height, m.width, m.descent,
                       inverse);
    }
    // The pixel advance becomes a vector in layer units, with a y part under rotation. At a plain
    // scale of 2, a width of 50 moves the point by 25.
    double dx = m.width;
    double dy = 0;
    transformDistance(inverse, dx, dy);
    s.currentX += dx;
    s.currentY += dy;
    newSubpath(s);
}

void Write::paint(DrawState& s) {
    const TextMetrics m = measure(s, text_.get());
    if (text_ && layout_ && s.textColor.alpha != 0) {
        const double top = s.currentY + m.descent - m.height;
        // The box is just the measured size; no-wrap keeps the layout from breaking the text to
        // fit it.
        jtextlayout_set(layout_.get(), text_.get(), s.currentFont, s.currentX, top, m.width,
                        m.height, JGRAPHICS_TEXT_JUSTIFICATION_LEFT, JGRAPHICS_TEXTLAYOUT_NOWRAP);
        jtextlayout_settextcolor(layout_.get(), &s.textColor);
        jtextlayout_draw(layout_.get(), s.graphics);
    }
    s.currentX += m.width;
    // The context's own point must follow currentX, or a line drawn next would start before the
    // text. The bounds walk matches this move with newSubpath.
    jgraphics_move_to(s.graphics, s.currentX, s.currentY);
}

Color::Color(double red, double green, double blue, double alpha) {
    jrgba_set(&colour_, red, green, blue, alpha);
}

void Color::bounds(DrawState& s) {
    strokeKeptPathBounds(s);
    // Stores the blended result, so fading and opacity count as they stand at this command. The
    // stroke has to come first, while penColor is still the old one.
    s.penColor = blendColour(s, colour_);
}

void Color::paint(DrawState& s) {
    jgraphics_stroke_preserve(s.graphics);
    s.penColor = blendColour(s, colour_);
    applyPen(s);
}

TextColor::TextColor(double red, double green, double blue, double alpha) {
    jrgba_set(&colour_, red, green, blue, alpha);
}

void TextColor::bounds(DrawState& s) {
    s.textColor = blendColour(s, colour_);
}

void TextColor::paint(DrawState& s) {
    s.textColor = blendColour(s, colour_);
}

void PenSize::bounds(DrawState& s) {
    strokeKeptPathBounds(s);
    s.penSize = size_;
}

void PenSize::paint(DrawState& s) {
    // Strokes the path so far at the old width; once penSize is replaced, applyPen would give that
    // path the new one.
    jgraphics_stroke_preserve(s.graphics);
    s.penSize = size_;
    applyPen(s);
}

SVG::SVG(long argc, const t_atom* argv) : text_(textOfAtoms(argc, argv)) {
    // Markup only when no file of that name was found: a found file that
    // cannot be read keeps its name for a later reload.
    if (!loadFile() && text_) {
        svg_.reset(jsvg_create_from_xmlstring(text_.get()));
        updateSize();
        // Dropping the text makes later loadFile calls return false, so markup is not looked up as
        // a file name again.
        text_.reset();
    }
}

bool SVG::loadFile() {
    char buffer[MAX_PATH_CHARS];
    if (!text_ || !fileNameForLookup(text_.get(), buffer)) {
        return false;
    }
    short path = 0;
    t_fourcc type = 0;
    if (locatefile_extended(buffer, &path, &type, nullptr, 0) != 0) {
        return false;
    }
    svg_.reset();
    svg_.reset(jsvg_create_from_file(buffer, path));
    // Runs even when no picture could be made from the file, which gives size 0. The result is
    // still true, as it reports that the file was found.
    updateSize();
    return true;
}

void SVG::updateSize() {
    width_ = 0;
    height_ = 0;
    if (svg_) {
        jsvg_get_size(svg_.get(), &width_, &height_);
    }
    halfWidth_ = width_ * 0.5;
    halfHeight_ = height_ * 0.5;
}

void SVG::bounds(DrawState& s) {
    // growBounds takes a centre and radii: a 40 by 20 picture gives centre (20, 10) and radii 20
    // and 10, hence 0..40 by 0..20.
    growBounds(s, halfWidth_, halfHeight_, halfWidth_, halfHeight_);
}

void SVG::boundsTransformed(DrawState& s, const t_jmatrix& inverse) {
    growByPixelBox(s, 0, 0, 0, 0, width_, height_, inverse);
}

void SVG::paint(DrawState& s) {
    if (svg_) {
        jsvg_render(svg_.get(), s.graphics);
    }
}

void SVG::paintTransformed(DrawState& s, const t_jmatrix& m) {
    if (svg_) {
        double x = 0;
        double y = 0;
        // Only the position goes through the matrix; the picture keeps its pixel size and stays
        // upright, as boundsTransformed assumes. With scale 2 and offset (30, 5), the origin lands
        // on (30, 5).
        jgraphics_matrix_transform_point(&m, &x, &y);
        jgraphics_save(s.graphics);
        jgraphics_translate(s.graphics, x, y);
        jsvg_render(svg_.get(), s.graphics);
        jgraphics_restore(s.graphics);
    }
}

Raster::Raster(t_symbol* fileName) : fileName_(fileName) {
    loadFile();
}

// True means the file was found, even if no image could be made from it; image_ is then null and
// the size 0. A failed lookup keeps the image already held.
bool Raster::loadFile() {
    char buffer[MAX_PATH_CHARS];
    if (!fileName_ || !fileNameForLookup(fileName_->s_name, buffer)) {
        return false;
    }
    short path = 0;
    t_fourcc type = 0;
    if (locatefile_extended(buffer, &path, &type, nullptr, 0) != 0) {
        return false;
    }
    image_.reset();
    image_.reset(jgraphics_image_surface_create_from_file(buffer, path));
    width_ = image_ ? jgraphics_image_surface_get_width(image_.get()) : 0;
    height_ = image_ ? jgraphics_image_surface_get_height(image_.get()) : 0;
    halfWidth_ = width_ * 0.5;
    halfHeight_ = height_ * 0.5;
    return true;
}

void Raster::bounds(DrawState& s) {
    growBounds(s, s.currentX + halfWidth_, s.currentY + halfHeight_, halfWidth_, halfHeight_);
}

void Raster::boundsTransformed(DrawState& s, const t_jmatrix& inverse) {
    // Drawn at its size in pixels from the mapped current point.
    growByPixelBox(s, s.currentX, s.currentY, 0, 0, width_, height_, inverse);
}

void Raster::paint(DrawState& s) {
    if (image_) {
        // Source and destination have equal sizes, so scaling can come only from the context's
        // matrix.
        const t_rect source{0, 0, width_, height_};
        const t_rect destination{s.currentX, s.currentY, width_, height_};
        jgraphics_image_surface_draw(s.graphics, image_.get(), source, destination);
    }
}

}  // namespace kovra::canvas
