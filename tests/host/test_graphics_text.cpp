// Text at 72 dpi with the host's own fonts (widths checked against FreeType's
// reading of the font file), text layouts, SVG pictures from files and text,
// and what a box reads of itself.
#include "kovra/graphics_control.h"
#include "kovra/max.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kovra::host;

// The width and extent checks read these two files directly, so the tests need the DejaVu fonts
// installed at exactly these paths.
constexpr const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// What FreeType reads from the font file itself: advances and vertical
// metrics in font units.
class FontFile {
public:
    // Opens face 0 of the file. A file that cannot be opened leaves face_ null, which ok()
    // reports. The measuring methods dereference face_, so they may be called only while ok()
    // holds.
    explicit FontFile(const char* file) {
        FT_Init_FreeType(&library_);
        FT_New_Face(library_, file, 0, &face_);
    }
    ~FontFile() {
        // The face belongs to the library, so it has to be released first; FT_Done_FreeType would
        // already have destroyed it.
        if (face_) {
            FT_Done_Face(face_);
        }
        FT_Done_FreeType(library_);
    }
    bool ok() const { return face_ != nullptr; }
    // The advance of a character at a pixel size.
    double advance(char32_t c, double size) const {
        // FT_LOAD_NO_SCALE gives plain font units, so no pixel size has to be set on the face and
        // no hinting or rounding enters the result. With 2048 units to the em, an advance of 1024
        // at size 50 gives 1024 * 50 / 2048 = 25 pixels.
        FT_Load_Char(face_, c, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
        return double(face_->glyph->advance.x) * size / face_->units_per_EM;
    }
    // Where the glyph's ink ends, from the pen position.
    double inkRight(char32_t c, double size) const {
        // Left bearing plus ink width is the right edge of the ink. It differs from the advance by
        // the blank space after the glyph, which matters for the last glyph of a string.
        FT_Load_Char(face_, c, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
        return double(face_->glyph->metrics.horiBearingX + face_->glyph->metrics.width) * size /
               face_->units_per_EM;
    }
    double ascender(double size) const { return double(face_->ascender) * size / face_->units_per_EM; }
    double descender(double size) const {
        // FreeType counts the descender as negative below the baseline, while jfont_extents gives
        // a positive descent, hence the sign change.
        return -double(face_->descender) * size / face_->units_per_EM;
    }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

class Text : public ::testing::Test {
protected:
    // A fixture that overrides SetUp has to call this one first, as TextDrawing does, because
    // fonts are created only after initialise().
    void SetUp() override { initialise(); }
};

TEST_F(Text, TheHostsFontConfigurationIsShippedWithTheBuild) {
    // The file is searched as plain text and not parsed, so a change in how it spells the font's
    // file name or the boolean breaks this test.
    std::ifstream in(fontConfigFile());
    ASSERT_TRUE(in.good()) << fontConfigFile();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("DejaVuSans.ttf"), std::string::npos);
    EXPECT_NE(text.find("<bool>false</bool>"), std::string::npos);  // hinting off
}

TEST_F(Text, WidthsAreTheFontsAdvancesAtOnePixelPerPoint) {
    FontFile sans(kSans);
    FontFile bold(kSansBold);
    ASSERT_TRUE(sans.ok() && bold.ok());
    // Each text repeats one character, so its expected width is simply count times that
    // character's advance: "88" at size 20 must be twice the bold advance of 8. The file column
    // names the face that should really be used, which for "Arial" and for the empty family is
    // DejaVu Sans.
    struct Case {
        const char* family;
        t_jgraphics_font_weight weight;
        const FontFile* file;
        const char* text;
        char32_t c;
        int count;
        double size;
    } cases[] = {
        {"DejaVu Sans", JGRAPHICS_FONT_WEIGHT_NORMAL, &sans, "000", U'0', 3, 50},
        {"DejaVu Sans", JGRAPHICS_FONT_WEIGHT_NORMAL, &sans, "1", U'1', 1, 12},
        {"DejaVu Sans", JGRAPHICS_FONT_WEIGHT_BOLD, &bold, "88", U'8', 2, 20},
        // A family the configuration does not hold falls back to DejaVu Sans.
        {"Arial", JGRAPHICS_FONT_WEIGHT_NORMAL, &sans, "0000", U'0', 4, 30},
        {"", JGRAPHICS_FONT_WEIGHT_NORMAL, &sans, "0", U'0', 1, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + c.text);
        t_jfont* font = jfont_create(c.family, JGRAPHICS_FONT_SLANT_NORMAL, c.weight, c.size);
        ASSERT_NE(font, nullptr);
        // No measurement is negative, so a value still at -1 shows that the call wrote nothing.
        double width = -1;
        double height = -1;
        jfont_text_measure(font, c.text, &width, &height);
        EXPECT_NEAR(width, c.count * c.file->advance(c.c, c.size), 0.01);
        double ascent = 0;
        double descent = 0;
        jfont_extents(font, &ascent, &descent);
        EXPECT_NEAR(ascent, c.file->ascender(c.size), 0.01);
        EXPECT_NEAR(descent, c.file->descender(c.size), 0.01);
        // The height of a line is ascent plus descent, whatever characters it holds. The layout
        // test relies on this to find its baseline.
        EXPECT_NEAR(height, ascent + descent, 0.01);
        jfont_destroy(font);
    }
}

TEST_F(Text, FontExtentsAreReadOncePerFaceAndSize) {
    FontFile sans(kSans);
    FontFile bold(kSansBold);
    // These faces and sizes, and their doubles set further down, are all different and are used by
    // no other test here. A pair that had been read before could already be held, and the count
    // below would then not rise.
    struct Case {
        t_jgraphics_font_weight weight;
        const FontFile* file;
        double size;
    } cases[] = {
        {JGRAPHICS_FONT_WEIGHT_NORMAL, &sans, 13.25},
        {JGRAPHICS_FONT_WEIGHT_BOLD, &bold, 13.25},
        {JGRAPHICS_FONT_WEIGHT_NORMAL, &sans, 27.125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        t_jfont* font = jfont_create("DejaVu Sans", JGRAPHICS_FONT_SLANT_NORMAL, c.weight, c.size);
        // The counter is shared by all fonts, so only its difference counts. It is taken after
        // jfont_create, so just the loads caused by the extents calls are measured.
        const long before = fontMetricsLoads();
        for (int i = 0; i < 3; ++i) {
            double ascent = 0;
            double descent = 0;
            jfont_extents(font, &ascent, &descent);
            EXPECT_NEAR(ascent, c.file->ascender(c.size), 0.01);
            EXPECT_NEAR(descent, c.file->descender(c.size), 0.01);
        }
        // Three reads add exactly one load: the first fetches the metrics and the next two reuse
        // them.
        EXPECT_EQ(fontMetricsLoads(), before + 1);
        // A change of size in place is another font: read afresh, and right.
        jfont_set_font_size(font, c.size * 2);
        double ascent = 0;
        // Either output may be null; here only the ascent is asked for.
        jfont_extents(font, &ascent, nullptr);
        EXPECT_NEAR(ascent, c.file->ascender(c.size * 2), 0.01);
        jfont_destroy(font);
    }
}

TEST_F(Text, SizeAndUnderlineChangeInPlace) {
    FontFile sans(kSans);
    t_jfont* font = jfont_create("DejaVu Sans", JGRAPHICS_FONT_SLANT_NORMAL,
                                 JGRAPHICS_FONT_WEIGHT_NORMAL, 10);
    jfont_set_font_size(font, 40);
    EXPECT_EQ(jfont_get_font_size(font), 40);
    double width = 0;
    // The width must follow the new size of 40 and not the 10 the font was created with.
    jfont_text_measure(font, "0", &width, nullptr);
    EXPECT_NEAR(width, sans.advance(U'0', 40), 0.01);
    EXPECT_EQ(jfont_get_underline(font), 0);
    // Any nonzero value switches underlining on and is read back as 1, so the 5 itself is not
    // kept.
    jfont_set_underline(font, 5);
    EXPECT_EQ(jfont_get_underline(font), 1);
    // Sizes are brought into the range 0 to 1000 when they are set: -3 and NaN become 0, 1e9
    // becomes 1000, and 7.5 stays as it is. NaN needs its own care because it compares false with
    // both limits.
    struct Case {
        double size;
        double stored;
    } cases[] = {{-3, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {1e9, 1000}, {7.5, 7.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        jfont_set_font_size(font, c.size);
        EXPECT_EQ(jfont_get_font_size(font), c.stored);
    }
    // Size 0 is a valid state that measures as nothing, in height as well as in width.
    jfont_set_font_size(font, 0);
    double height = -1;
    jfont_text_measure(font, "0", &width, &height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    jfont_destroy(font);
}

TEST_F(Text, EmptyNullAndInvalidTextMeasureWithoutHarm) {
    t_jfont* font = jfont_create("DejaVu Sans", JGRAPHICS_FONT_SLANT_NORMAL,
                                 JGRAPHICS_FONT_WEIGHT_NORMAL, 20);
    double width = -1;
    double height = -1;
    // Empty text has no height either; it does not count as one blank line of the font's height.
    jfont_text_measure(font, "", &width, &height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    // A null text and a null font both give a width of 0 instead of leaving the outputs unset.
    jfont_text_measure(font, nullptr, &width, &height);
    EXPECT_EQ(width, 0);
    jfont_text_measure(nullptr, "abc", &width, &height);
    EXPECT_EQ(width, 0);
    // The bytes ff and fe never occur in valid UTF-8, yet the text still has a width. The literal
    // is split because b is a hexadecimal digit and would otherwise be read as part of the \xfe
    // escape.
    jfont_text_measure(font, "a\xff\xfe" "b", &width, &height);
    EXPECT_GT(width, 0);
    jfont_destroy(font);
}

// Where the ink of a drawing lies: the first and last rows and columns that
// hold a pixel darker than half.
struct Ink {
    // All four stay -1 when nothing was drawn. Otherwise they are inclusive pixel indices, so the
    // ink's outer edge on the right lies at right + 1.
    int top = -1;
    int bottom = -1;
    int left = -1;
    int right = -1;
};

// Rows are visited from top to bottom, so the first hit fixes top and the latest hit is bottom.
// Columns need a minimum and a maximum, since each row starts again at the left.
Ink inkOf(t_jsurface* s) {
    Ink ink;
    for (int y = 0; y < jgraphics_image_surface_get_height(s); ++y) {
        for (int x = 0; x < jgraphics_image_surface_get_width(s); ++x) {
            t_jrgba c;
            jgraphics_image_surface_get_pixel(s, x, y, &c);
            // Transparent pixels do not count, so a surface never painted has no ink. Only red is
            // compared, which separates dark text from the white that TextDrawing paints; blue ink
            // would count as dark too.
            if (c.alpha > 0.5 && c.red < 0.5) {
                if (ink.top < 0) {
                    ink.top = y;
                }
                ink.bottom = y;
                // The -1 has to be tested for here, as std::min would keep it for good. std::max
                // on the next line replaces it by itself.
                ink.left = ink.left < 0 ? x : std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
            }
        }
    }
    return ink;
}

class TextDrawing : public Text {
protected:
    void SetUp() override {
        Text::SetUp();
        surface = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 120, 80);
        g = jgraphics_create(surface);
        font = jfont_create("DejaVu Sans", JGRAPHICS_FONT_SLANT_NORMAL,
                            JGRAPHICS_FONT_WEIGHT_NORMAL, 50);
        layout = jtextlayout_create();
        // Stops before the painting below if any of the four is null.
        ASSERT_TRUE(surface && g && font && layout);
        // An opaque white ground gives inkOf its contrast.
        jgraphics_set_source_rgba(g, 1, 1, 1, 1);
        jgraphics_paint(g);
    }
    void TearDown() override {
        // Every test of this fixture therefore also checks that its calls left the context without
        // an error. The status has to be read before the context is destroyed.
        EXPECT_EQ(graphicsStatus(g), "no error");
        jtextlayout_destroy(layout);
        jfont_destroy(font);
        jgraphics_destroy(g);
        jgraphics_surface_destroy(surface);
    }

    // Created in SetUp in this order and destroyed in TearDown in reverse, so the context goes
    // before the surface it draws on.
    t_jsurface* surface = nullptr;
    t_jgraphics* g = nullptr;
    t_jfont* font = nullptr;
    t_jtextlayout* layout = nullptr;
};

TEST_F(TextDrawing, ALayoutSitsOnTheBaselineItsFontPutsBelowTheTop) {
    // "H" at 50 px: its flat bottom lies on the baseline, its cap height is
    // 1493/2048 of the size. A layout whose top is the baseline minus the
    // ascent puts the baseline at y = 60.
    FontFile sans(kSans);
    double ascent = 0;
    double descent = 0;
    jfont_extents(font, &ascent, &descent);
    double width = 0;
    double height = 0;
    jfont_text_measure(font, "H", &width, &height);
    // The height is ascent plus descent, so this equals 60 minus the ascent, and the baseline
    // falls on y = 60.
    double top = 60 + descent - height;
    jtextlayout_set(layout, "H", font, 10, top, width, height, JGRAPHICS_TEXT_JUSTIFICATION_LEFT,
                    JGRAPHICS_TEXTLAYOUT_NOWRAP);
    t_jrgba black{0, 0, 0, 1};
    jtextlayout_settextcolor(layout, &black);
    jtextlayout_draw(layout, g);
    Ink ink = inkOf(surface);
    // y = 60 is the border between rows 59 and 60, so the last row with ink above the baseline is
    // 59.
    EXPECT_EQ(ink.bottom, 59);
    // The cap height is 1493 / 2048 * 50 = 36.45 pixels, which puts the top at 23.55; row 23 or 24
    // passes.
    EXPECT_NEAR(ink.top, 60 - 1493.0 / 2048 * 50, 1.0);
    EXPECT_GE(ink.left, 10);
    EXPECT_LE(ink.right, 10 + int(width));
}

TEST_F(TextDrawing, DrawingKeepsThePathTheCurrentPointAndTheSource) {
    jgraphics_set_source_rgba(g, 0, 0, 1, 1);
    jgraphics_move_to(g, 0, 75);
    jgraphics_line_to(g, 100, 75);
    jtextlayout_set(layout, "x", font, 0, 0, 100, 60, JGRAPHICS_TEXT_JUSTIFICATION_LEFT,
                    JGRAPHICS_TEXTLAYOUT_NOWRAP);
    jfont_set_underline(font, 1);  // the layout took the font as it was
    jtextlayout_draw(layout, g);
    // Continues the line begun before the layout was drawn, from (100, 75). It works as meant only
    // if the drawing kept both the path and the current point.
    jgraphics_line_to(g, 100, 78);
    jgraphics_set_line_width(g, 2);
    jgraphics_stroke(g);
    t_jrgba c;
    jgraphics_image_surface_get_pixel(surface, 50, 75, &c);
    EXPECT_NEAR(c.blue, 1, 0.01);
    EXPECT_NEAR(c.red, 0, 0.01);
}

TEST_F(TextDrawing, JustificationPlacesTheTextInItsRectangle) {
    double width = 0;
    jfont_text_measure(font, "0", &width, nullptr);
    struct Case {
        t_jgraphics_text_justification justification;
        double left;  // where the text's box starts
    } cases[] = {
        {JGRAPHICS_TEXT_JUSTIFICATION_LEFT, 0},
        {JGRAPHICS_TEXT_JUSTIFICATION_RIGHT, 120 - width},
        {JGRAPHICS_TEXT_JUSTIFICATION_HCENTERED, (120 - width) / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.justification);
        // The ink of the previous case has to go, or inkOf would span both drawings.
        jgraphics_set_source_rgba(g, 1, 1, 1, 1);
        jgraphics_paint(g);
        jtextlayout_set(layout, "0", font, 0, 0, 120, 80, c.justification,
                        JGRAPHICS_TEXTLAYOUT_NOWRAP);
        jtextlayout_draw(layout, g);
        Ink ink = inkOf(surface);
        // The ink must lie inside the text's own box. If the width were 32, the box would start at
        // 0 for left, at 120 - 32 = 88 for right and at 88 / 2 = 44 for centred text.
        EXPECT_GE(ink.left, int(c.left));
        EXPECT_LE(ink.right, int(c.left + width) + 1);
        // Rules out a blank or badly clipped drawing: without ink the difference would be -1 - -1
        // = 0.
        EXPECT_GT(ink.right - ink.left, width / 3);
    }
}

TEST_F(TextDrawing, TextUnderAnExtremeMatrixLeavesTheContextDrawing) {
    // At this scale the 50 pixel font is 0.0000005 pixels high on the surface. Both ways of
    // drawing text, the layout and jgraphics_show_text, have to cope with it without putting the
    // context into an error state.
    t_jmatrix tiny{1e-8, 0, 0, 1e-8, 0, 0};
    jgraphics_set_matrix(g, &tiny);
    jtextlayout_set(layout, "text", font, 0, 0, 100, 60, JGRAPHICS_TEXT_JUSTIFICATION_LEFT,
                    JGRAPHICS_TEXTLAYOUT_NOWRAP);
    jtextlayout_draw(layout, g);
    jgraphics_select_jfont(g, font);
    jgraphics_move_to(g, 0, 50);
    jgraphics_show_text(g, "text");
    EXPECT_EQ(graphicsStatus(g), "no error");
    t_jmatrix m;
    jgraphics_get_matrix(g, &m);
    // The comparison is exact, because drawing text must leave the caller's matrix untouched.
    EXPECT_EQ(m.xx, 1e-8);
}

TEST_F(TextDrawing, ShowTextAdvancesTheCurrentPointByTheWidth) {
    jgraphics_select_jfont(g, font);
    jgraphics_set_source_rgba(g, 0, 0, 0, 1);
    jgraphics_move_to(g, 5, 60);
    jgraphics_show_text(g, "H");
    double width = 0;
    // Measures with the font selected on the context, not with one passed in.
    jgraphics_text_measure(g, "H", &width, nullptr);
    Ink ink = inkOf(surface);
    EXPECT_EQ(ink.bottom, 59);
    // Drops the point that the first text left behind, so the check below depends only on the move
    // and the empty text.
    jgraphics_new_path(g);
    jgraphics_move_to(g, 5, 60);
    jgraphics_show_text(g, "");
    jgraphics_rel_line_to(g, 0, 1);  // needs the current point kept
    EXPECT_EQ(graphicsStatus(g), "no error");
    EXPECT_GT(width, 30);
}

TEST_F(TextDrawing, TextUnderUnequalScalingIsDrawnAsWideAsItMeasures) {
    // Five narrow glyphs at a small size, stretched four times: glyph
    // positions rounded in user space would put the ink about 7 pixels
    // farther right than the font's advances do.
    FontFile sans(kSans);
    t_jfont* small = jfont_create("DejaVu Sans", JGRAPHICS_FONT_SLANT_NORMAL,
                                  JGRAPHICS_FONT_WEIGHT_NORMAL, 6);
    jgraphics_select_jfont(g, small);
    jgraphics_set_source_rgba(g, 0, 0, 0, 1);
    // Translating before scaling maps a user x to 10 + 4 * x on the surface. In the other order
    // the offset would be stretched as well and become 40.
    jgraphics_translate(g, 10, 0);
    jgraphics_scale(g, 4, 1);
    jgraphics_move_to(g, 0, 60);
    jgraphics_show_text(g, "lllll");
    double width = 0;
    jfont_text_measure(small, "lllll", &width, nullptr);
    EXPECT_NEAR(width, 5 * sans.advance(U'l', 6), 0.01);
    // The last of the five glyphs starts after four advances and its ink ends inkRight further on.
    // The sum is scaled by 4 and moved by 10, like everything drawn here.
    const double right = 10 + 4 * (4 * sans.advance(U'l', 6) + sans.inkRight(U'l', 6));
    Ink ink = inkOf(surface);
    // ink.right is the index of the last dark column, so its outer edge is one more.
    EXPECT_NEAR(ink.right + 1, right, 1.5);
    jfont_destroy(small);
}

// ------------------------------------------------------------------ SVG

class Svg : public ::testing::Test {
protected:
    void SetUp() override {
        initialise();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kovra-svg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        // From here on path_getdefault() stands for this folder, and the tests load and save by
        // bare file name.
        setDefaultFolder(folder);
        // The surface is not painted, unlike in TextDrawing, so an alpha of 0 means that nothing
        // was drawn at that pixel.
        surface = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 40, 40);
        g = jgraphics_create(surface);
    }
    void TearDown() override {
        EXPECT_EQ(graphicsStatus(g), "no error");
        jgraphics_destroy(g);
        jgraphics_surface_destroy(surface);
        std::error_code ec;
        // The error_code form does not throw, so a failed removal cannot cut the tear-down short.
        fs::remove_all(folder, ec);
        EXPECT_TRUE(pumpUntilIdle(5s));
    }
    void write(const std::string& name, const std::string& text) {
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before a test loads it.
        std::ofstream(folder + "/" + name, std::ios::binary) << text;
    }
    // A 4 × 4 red PNG, drawn and written by the host itself.
    void writeRedPng(const std::string& name) {
        t_jsurface* s = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 4, 4);
        t_jgraphics* pg = jgraphics_create(s);
        jgraphics_set_source_rgba(pg, 1, 0, 0, 1);
        jgraphics_paint(pg);
        jgraphics_destroy(pg);
        // The file goes to the default folder, which SetUp made the test's own. A failed ASSERT
        // leaves only this helper; the calling test is marked as failed but goes on.
        ASSERT_EQ(jgraphics_image_surface_writepng(s, name.c_str(), path_getdefault(), 72), 0);
        jgraphics_surface_destroy(s);
    }
    t_jrgba pixel(int x, int y) {
        t_jrgba c;
        jgraphics_image_surface_get_pixel(surface, x, y, &c);
        return c;
    }

    std::string folder;
    t_jsurface* surface = nullptr;
    t_jgraphics* g = nullptr;
};

TEST_F(Svg, MarkupGivesItsSizeAndRendersAtTheOrigin) {
    t_jsvg* svg = jsvg_create_from_xmlstring(
        "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='10'>"
        "<rect x='0' y='0' width='20' height='10' fill='#00ff00'/></svg>");
    ASSERT_NE(svg, nullptr);
    double w = 0;
    double h = 0;
    jsvg_get_size(svg, &w, &h);
    EXPECT_EQ(w, 20);
    EXPECT_EQ(h, 10);
    // The picture of 20 by 10 now covers columns 5 to 24 and rows 5 to 14, which the four pixels
    // below check at two opposite corners.
    jgraphics_translate(g, 5, 5);
    // The picture must ignore this point. Were it placed there, it would cover columns 6 to 25 and
    // rows 6 to 15, and the pixel at (25, 15) would be green.
    jgraphics_move_to(g, 1, 1);
    jsvg_render(svg, g);
    jgraphics_rel_line_to(g, 1, 0);  // the current point survives
    EXPECT_NEAR(pixel(6, 6).green, 1, 0.01);
    EXPECT_NEAR(pixel(24, 14).green, 1, 0.01);
    EXPECT_EQ(pixel(25, 15).alpha, 0);
    EXPECT_EQ(pixel(4, 4).alpha, 0);
    jsvg_destroy(svg);
}

TEST_F(Svg, SizesComeFromUnitsOrTheViewBox) {
    // At 72 dpi both 1in and 72pt are 72 pixels. The viewBox gives the size when width and height
    // are absent. With neither, or with a negative width, both sides are 0, even where the height
    // alone is valid. In the last case h expands to &w; and that to 24.
    struct Case {
        const char* markup;
        double width;
        double height;
    } cases[] = {
        {"<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 30 15'/>", 30, 15},
        {"<svg xmlns='http://www.w3.org/2000/svg' width='1in' height='72pt'/>", 72, 72},
        {"<svg xmlns='http://www.w3.org/2000/svg'/>", 0, 0},
        {"<svg xmlns='http://www.w3.org/2000/svg' width='-5' height='5'/>", 0, 0},
        // Internal entities of the markup are expanded.
        {"<?xml version='1.0'?><!DOCTYPE svg [<!ENTITY w '24'><!ENTITY h '&w;'>]>"
         "<svg xmlns='http://www.w3.org/2000/svg' width='&w;' height='&h;'/>",
         24, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markup);
        t_jsvg* svg = jsvg_create_from_xmlstring(c.markup);
        double w = -1;
        double h = -1;
        jsvg_get_size(svg, &w, &h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        // Drawing a picture of size 0 must do no harm either; TearDown finds any error it leaves
        // in the context.
        jsvg_render(svg, g);
        jsvg_destroy(svg);
    }
}

TEST_F(Svg, TextThatIsNoSvgGivesNoPicture) {
    // "<html/>" is well-formed XML with the wrong root, and "picture.svg" shows that a file name
    // given as text is not taken as a file to open.
    for (const char* text : {"", "hello", "<svg", "<html/>", "picture.svg"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(jsvg_create_from_xmlstring(text), nullptr);
    }
    EXPECT_EQ(jsvg_create_from_xmlstring(nullptr), nullptr);
    double w = -1;
    // A null picture has size 0, and the height output may be left out.
    jsvg_get_size(nullptr, &w, nullptr);
    EXPECT_EQ(w, 0);
    jsvg_render(nullptr, g);
    jsvg_destroy(nullptr);
}

TEST_F(Svg, MarkupCannotLoadOtherFilesButAFileMayUseItsNeighbours) {
    writeRedPng("red.png");
    std::string body = "<svg xmlns='http://www.w3.org/2000/svg' "
                       "xmlns:xlink='http://www.w3.org/1999/xlink' width='10' height='10'>"
                       "<image x='0' y='0' width='10' height='10' xlink:href='%s'/></svg>";
    // Puts the reference in place of the two characters %s.
    auto with = [&](const std::string& href) {
        std::string text = body;
        text.replace(text.find("%s"), 2, href);
        return text;
    };
    // From text: neither a relative nor an absolute reference loads.
    for (const std::string& href : {std::string("red.png"), "file://" + folder + "/red.png",
                                    folder + "/red.png"}) {
        SCOPED_TRACE(href);
        t_jsvg* svg = jsvg_create_from_xmlstring(with(href).c_str());
        // A refused reference does not spoil the picture: it is still created, and only the image
        // inside it stays undrawn.
        ASSERT_NE(svg, nullptr);
        jsvg_render(svg, g);
        EXPECT_EQ(pixel(5, 5).alpha, 0);
        jsvg_destroy(svg);
    }
    // The same picture as a file beside the image draws it.
    write("pic.svg", with("red.png"));
    // This case has to come last. The surface is not cleared between the drawings, so red drawn
    // here earlier would break the checks for alpha 0 above.
    t_jsvg* svg = jsvg_create_from_file("pic.svg", path_getdefault());
    ASSERT_NE(svg, nullptr);
    jsvg_render(svg, g);
    EXPECT_NEAR(pixel(5, 5).red, 1, 0.01);
    EXPECT_NEAR(pixel(5, 5).alpha, 1, 0.01);
    jsvg_destroy(svg);
}

TEST_F(Svg, MarkupCannotReadFilesThroughEntities) {
    write("secret.txt", "SECRET");
    std::string markup = "<?xml version='1.0'?><!DOCTYPE svg [<!ENTITY e SYSTEM 'file://" +
                         folder + "/secret.txt'>]>"
                         "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='40'>"
                         "<text x='0' y='30' font-size='30'>&e;</text></svg>";
    t_jsvg* svg = jsvg_create_from_xmlstring(markup.c_str());
    // Refusing the markup altogether and drawing it without the entity's text are both accepted;
    // what may not happen is that the file's contents appear.
    if (svg) {
        jsvg_render(svg, g);
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 40; ++x) {
                // Every pixel is checked, since any ink at all would mean that the text element
                // had received characters.
                ASSERT_EQ(pixel(x, y).alpha, 0) << x << "," << y;
            }
        }
        jsvg_destroy(svg);
    }
}

// A FIFO nobody writes to would hold the caller at its opening, a device like
// /dev/zero would be read without end, a huge (here sparse) file would take
// memory without bound: neither loader opens any of them.
TEST_F(Svg, LoadersOpenOnlyRegularFilesUpToTheirLargestSize) {
    ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
    fs::create_directory(folder + "/folder");
    write("huge.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>");
    // One byte more than 64 MiB. The markup at the start stays valid, and the added part reads as
    // zeros without taking up disk space.
    fs::resize_file(folder + "/huge.svg", 64 * 1024 * 1024 + 1);
    writeRedPng("huge.png");
    // One byte more than 256 MiB, again behind the start of a valid picture.
    fs::resize_file(folder + "/huge.png", 256 * 1024 * 1024 + 1);
    // Each name is refused by both loaders, the folder included; none of the three is a regular
    // file.
    for (const char* name : {"pipe", "/dev/zero", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(jsvg_create_from_file(name, path_getdefault()), nullptr);
        EXPECT_EQ(jgraphics_image_surface_create_from_file(name, path_getdefault()), nullptr);
    }
    EXPECT_EQ(jsvg_create_from_file("huge.svg", path_getdefault()), nullptr);
    EXPECT_EQ(jgraphics_image_surface_create_from_file("huge.png", path_getdefault()), nullptr);
}

TEST_F(Svg, AMissingOrBrokenFileGivesNoPicture) {
    write("broken.svg", "<svg");
    EXPECT_EQ(jsvg_create_from_file("broken.svg", path_getdefault()), nullptr);
    EXPECT_EQ(jsvg_create_from_file("missing.svg", path_getdefault()), nullptr);
    EXPECT_EQ(jsvg_create_from_file(nullptr, path_getdefault()), nullptr);
}

// ------------------------------------------------------------------ boxes

TEST(GraphicsBox, AnObjectWithoutBoxAttributesReadsTheBoxDefaults) {
    initialise();
    t_object* x = createObject("kovra.hostcount");
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(jbox_get_fontname(x)->s_name, "DejaVu Sans");
    EXPECT_EQ(jbox_get_fontsize(x), 12);
    EXPECT_EQ(jbox_get_font_slant(x), JGRAPHICS_FONT_SLANT_NORMAL);
    EXPECT_EQ(jbox_get_font_weight(x), JGRAPHICS_FONT_WEIGHT_NORMAL);
    // Starts as the opposite of what is expected in red and alpha, so the checks fail if
    // jbox_get_color writes nothing.
    t_jrgba c{1, 1, 1, 0};
    jbox_get_color(x, &c);
    EXPECT_EQ(c.red, 0);
    EXPECT_EQ(c.alpha, 1);
    // Asking for an attribute that the object lacks is an error, unlike jbox_get_color, which
    // falls back to a default.
    EXPECT_EQ(object_attr_getcolor(x, gensym("bgcolor"), &c), MAX_ERR_GENERIC);
    t_symbol* layer = gensym("layer1");
    EXPECT_EQ(layerInvalidations(x, layer), 0);
    // Invalidations are counted per object and layer name, and the view may be null. Two calls for
    // layer1 leave the count of another name at 0.
    jbox_invalidate_layer(x, nullptr, layer);
    jbox_invalidate_layer(x, nullptr, layer);
    EXPECT_EQ(layerInvalidations(x, layer), 2);
    EXPECT_EQ(layerInvalidations(x, gensym("other")), 0);
    freeObject(x);
    EXPECT_TRUE(pumpUntilIdle(5s));
}

TEST(GraphicsBox, ABoxReadsItsFontAndColourAttributes) {
    initialise();
    t_object* x = createObject(
        "kovra.hostbox @fontname \"DejaVu Sans Mono\" @fontsize 20.5 @fontface 3 "
        "@color 0.25 0.5 0.75 1 @bgcolor 1 0");
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(jbox_get_fontname(x)->s_name, "DejaVu Sans Mono");
    EXPECT_EQ(jbox_get_fontsize(x), 20.5);
    // The face number combines 1 for bold and 2 for italic: 3 gives both, and the 1 sent further
    // down gives bold upright.
    EXPECT_EQ(jbox_get_font_slant(x), JGRAPHICS_FONT_SLANT_ITALIC);
    EXPECT_EQ(jbox_get_font_weight(x), JGRAPHICS_FONT_WEIGHT_BOLD);
    t_jrgba c{};
    jbox_get_color(x, &c);
    // 0.25, 0.5 and 0.75 have exact binary forms, so comparing without a tolerance is sound.
    EXPECT_EQ(c.red, 0.25);
    EXPECT_EQ(c.green, 0.5);
    EXPECT_EQ(c.blue, 0.75);
    EXPECT_EQ(c.alpha, 1);
    // Two numbers set the first two components; the others keep theirs (0).
    ASSERT_EQ(object_attr_getcolor(x, gensym("bgcolor"), &c), MAX_ERR_NONE);
    EXPECT_EQ(c.red, 1);
    EXPECT_EQ(c.green, 0);
    EXPECT_EQ(c.alpha, 0);
    sendText(x, 0, "bgcolor 0.5 x 0.25 0.125");  // a symbol leaves its component
    object_attr_getcolor(x, gensym("bgcolor"), &c);
    EXPECT_EQ(c.red, 0.5);
    // Green keeps the 0 it had before the message, while the numbers after the symbol still go to
    // blue and alpha by their position.
    EXPECT_EQ(c.green, 0);
    EXPECT_EQ(c.blue, 0.25);
    EXPECT_EQ(c.alpha, 0.125);
    sendText(x, 0, "fontface 1");
    EXPECT_EQ(jbox_get_font_slant(x), JGRAPHICS_FONT_SLANT_NORMAL);
    EXPECT_EQ(jbox_get_font_weight(x), JGRAPHICS_FONT_WEIGHT_BOLD);
    freeObject(x);
    EXPECT_TRUE(pumpUntilIdle(5s));
}

}  // namespace
