// The drawing commands: their bounds in both modes, their pictures, and the
// check that a layer's cached image, sized by those bounds, holds everything
// the commands draw.
#include "canvas_support.h"
#include "path_shapes.h"
#include "text_image_shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>

namespace kovra::test {
namespace {

using namespace kovra::canvas;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = std::numbers::pi;

// The first four characters are the keyword and a space. The reload test cuts them off to get the
// bare markup for a file.
const std::string blueSquareSvg =
    "svg <svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>"
    "<rect width='10' height='10' fill='#0000ff'/></svg>";
// Twice as high as wide, so that bounds with width and height exchanged would be noticed.
const std::string greenTallSvg =
    "svg <svg xmlns='http://www.w3.org/2000/svg' width='10' height='20'>"
    "<rect width='10' height='20' fill='#00ff00'/></svg>";

class Shapes : public ::testing::Test {
protected:
    Shapes() {
        // Unequal sides here too: 4 wide and 3 high. The tests refer to this picture by its name
        // in the patch folder.
        writeRedPng(patch.folder(), "r43.png", 4, 3);
    }

    Patch patch;
    TestOwner owner;
};

// Turns the rectangle into text, so that one comparison covers all four numbers and a failure
// shows them together.
std::string describe(const t_rect& r) {
    return testing::PrintToString(std::vector<double>{r.x, r.y, r.width, r.height});
}

// The expected rectangle is x, y, width and height, not two corners.
struct BoundsCase {
    std::vector<std::string> commands;
    t_rect bounds;
};

void expectBounds(Layer& layer, const t_rect& expected) {
    const t_rect& r = layer.bounds();
    EXPECT_EQ(describe(r), describe(expected));
}

// The box starts as the unit square from 0, 0 to 1, 1 and only grows. In the first row the left
// edge is -100 - 0.5 and the right edge stays at 1, so the width is 101.5. Curves count their
// control points, arcs their whole oval, and a negative pen its absolute size. A raster starts at
// the current point and gets no pen margin; a missing one still adds that point. An svg stays at
// the origin. Moves alone and invisible text add nothing.
TEST_F(Shapes, BoundWhatTheyDrawWithHalfThePenAround) {
    const std::vector<BoundsCase> cases = {
        {{"move_to -100 -50", "line_to -10 -20", "stroke"}, {-100.5, -50.5, 101.5, 51.5}},
        {{"rectangle -50 -50 -20 10"}, {-60.5, -55.5, 61.5, 56.5}},
        {{"ellipse -10 -10 4 6"}, {-12.5, -13.5, 13.5, 14.5}},
        {{"ovalarc -20 -30 -10 -20 0 1"}, {-30.5, -50.5, 31.5, 51.5}},
        {{"ovalarc -20 -30 10 20 2 2.5"}, {-30.5, -50.5, 31.5, 51.5}},
        {{"curve_to 10 -100 20 100 30 0"}, {-0.5, -100.5, 31, 201}},
        {{"move_to -10 -10", "rel_curve_to 0 -30 -5 0 -2 -1"}, {-15.5, -40.5, 16.5, 41.5}},
        {{"move_to -10 -10", "rel_line_to -5 0", "rel_line_to 0 -5"}, {-15.5, -15.5, 16.5, 16.5}},
        {{"move_to 0 0", "rel_move_to -10 0", "rel_move_to -10 0", "line_to -20 -10"},
         {-20.5, -10.5, 21.5, 11.5}},
        {{"pen_size 4", "line -10 -10 -20 -20"}, {-22, -22, 23, 23}},
        {{"pen_size -2", "line -10 -10 -20 -20"}, {-21, -21, 22, 22}},
        {{"pen_size 0", "line -10 -10 -20 -20"}, {-20, -20, 21, 21}},
        {{"line -10 -10 -20 -20", "fill", "line_to -30 -5"}, {-30.5, -20.5, 31.5, 21.5}},
        {{"move_to -30 -40", "raster r43.png"}, {-30, -40, 31, 41}},
        {{"move_to 30 40", "raster r43.png"}, {0, 0, 34, 43}},
        {{"move_to -5 -6", "raster nothing.png"}, {-5, -6, 6, 7}},
        {{greenTallSvg}, {0, 0, 10, 20}},
        {{"move_to -50 -50", greenTallSvg}, {0, 0, 10, 20}},
        {{"svg nothing.svg"}, {0, 0, 1, 1}},
        {{"textcolor 0 0 0 0", "write hello"}, {0, 0, 1, 1}},
        {{"write"}, {0, 0, 1, 1}},
        {{"move_to -10 -10", "color 1 0 0", "textcolor 0 1 0", "font_size 30", "underline yes"},
         {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.commands));
        Layer layer(owner, gensym("bounds"));
        for (const std::string& command : c.commands) {
            ASSERT_EQ(appendText(layer, command), 0) << command;
        }
        // The bounds are worked out on request, so this has to come before they are read.
        layer.updateBounds(identity());
        expectBounds(layer, c.bounds);
    }
}

// The expected numbers come from measuring with the same font instead of being fixed, since they
// depend on the font installed.
TEST_F(Shapes, BoundTextByItsMeasuredBoxOnTheBaseline) {
    t_jfont* font = jfont_create("DejaVu Sans", JGRAPHICS_FONT_SLANT_NORMAL,
                                 JGRAPHICS_FONT_WEIGHT_NORMAL, 20);
    double w = 0, h = 0, ascent = 0, descent = 0, w2 = 0, h2 = 0;
    jfont_text_measure(font, "Hello", &w, &h);
    jfont_text_measure(font, "more", &w2, &h2);
    jfont_extents(font, &ascent, &descent);
    jfont_destroy(font);
    // With a width of zero the checks below would hold even if text were left out of the bounds.
    ASSERT_GT(w, 0);

    Layer layer(owner, gensym("text"));
    ASSERT_EQ(appendAll(layer, {"font \"DejaVu Sans\" 20", "move_to 10 40", "write Hello", "write more"}),
              std::vector<int>(4, 0));
    layer.updateBounds(identity());
    // The second text starts where the first ended, so the widths add up from x = 10. The baseline
    // is at 40 and only the descent lies below it. The left and top edges stay at the origin,
    // which the box includes from the start.
    expectBounds(layer, {0, 0, 10 + w + w2, 40 + descent});

    // In transform mode the box is in pixels: under a view that doubles, half
    // as many layer units, from the same layer point.
    layer.setTransformMode(true);
    layer.updateBounds(scale(2, 2));
    expectBounds(layer, {0, 0, 10 + (w + w2) / 2, 40 + descent / 2});
}

// In this mode points follow the view while pictures keep their size in pixels. Under a view that
// doubles, the 4 by 3 raster covers 2 by 1.5 layer units, so from 30, 40 it ends at 32, 41.5. The
// rectangle is made of points and keeps its size. The pen is missing from these bounds, unlike in
// normal mode.
TEST_F(Shapes, BoundInTransformModeByPointsAndPixelSizes) {
    const t_jmatrix view = scale(2, 2);
    const std::vector<BoundsCase> cases = {
        {{"move_to -100 -50", "line_to -10 -20", "stroke"}, {-100, -50, 101, 51}},
        {{"ovalarc -20 -30 -10 -20 0 1"}, {-30, -50, 31, 51}},
        {{"move_to 30 40", "raster r43.png"}, {0, 0, 32, 41.5}},
        {{greenTallSvg}, {0, 0, 5, 10}},
        {{"rectangle 20 20 10 10"}, {0, 0, 25, 25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.commands));
        Layer layer(owner, gensym("transformed"));
        layer.setTransformMode(true);
        for (const std::string& command : c.commands) {
            ASSERT_EQ(appendText(layer, command), 0) << command;
        }
        layer.updateBounds(view);
        expectBounds(layer, c.bounds);
    }

    // The pen strokes in pixels: half of it widens the screen rectangle.
    Layer layer(owner, gensym("pen"));
    layer.setTransformMode(true);
    ASSERT_EQ(appendAll(layer, {"pen_size 6", "line 10 10 20 30"}), std::vector<int>(2, 0));
    layer.updateBounds(view);
    const t_rect& r = layer.screenRect();
    // The box from 0, 0 to 20, 30 becomes 40 by 60 pixels. Each side then gains 3 pixels for half
    // the pen and 1 pixel of margin, which puts the corner at -4, -4 and adds 8 to both sizes.
    EXPECT_EQ(describe(r), describe({-4, -4, 40 + 8, 60 + 8}));
}

// Comparisons with NaN are false, so a NaN that got into an edge could no longer be replaced by a
// real value. The bounds must keep it out from the start.
TEST_F(Shapes, ValuesThatAreNotNumbersNeverEnterTheBounds) {
    DrawState s;
    s.minX = s.minY = s.maxX = s.maxY = 0;
    // The axes are judged separately: the NaN x is dropped, while y = 5 still grows the box to 5.5
    // with half the pen. The -0.5 and 0.5 come from the starting point at 0, 0.
    LineTo line(nan, 5);
    line.bounds(s);
    EXPECT_EQ(s.minX, -0.5);
    EXPECT_EQ(s.maxX, 0.5);
    EXPECT_EQ(s.maxY, 5.5);
    growBounds(s, nan, nan, 1);
    // Good coordinates with a NaN margin must be dropped as well; the point 1, 1 would otherwise
    // push the right edge past 0.5.
    growBounds(s, 1, 1, nan);
    EXPECT_EQ(s.minX, -0.5);
    EXPECT_EQ(s.minY, -0.5);
    EXPECT_EQ(s.maxX, 0.5);
}

// Fading averages all four channels with the background, and then the alpha is multiplied by the
// opacity. Red on white becomes 1, 0.5, 0.5 with alpha (1 + 1) / 2 * 0.5 = 0.5. A fully
// transparent black gets alpha (0 + 1) / 2 = 0.5, so fading can make an invisible colour visible.
// Without fading only the alpha changes.
TEST_F(Shapes, BlendColoursWithTheBackgroundWhenFaded) {
    struct Case {
        bool faded;
        double opacity;
        t_jrgba colour;
        t_jrgba blended;
    };
    const Case cases[] = {
        {true, 0.5, {1, 0, 0, 1}, {1, 0.5, 0.5, 0.5}},
        {false, 0.5, {1, 0, 0, 1}, {1, 0, 0, 0.5}},
        {false, 1, {0.25, 0.5, 0.75, 0.5}, {0.25, 0.5, 0.75, 0.5}},
        {true, 1, {0, 0, 0, 0}, {0.5, 0.5, 0.5, 0.5}},
        {true, 0, {0, 0, 0, 1}, {0.5, 0.5, 0.5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.faded << " " << c.opacity);
        DrawState s;
        s.faded = c.faded;
        s.opacity = c.opacity;
        s.backgroundColor = {1, 1, 1, 1};
        const t_jrgba out = blendColour(s, c.colour);
        EXPECT_EQ(out.red, c.blended.red);
        EXPECT_EQ(out.green, c.blended.green);
        EXPECT_EQ(out.blue, c.blended.blue);
        EXPECT_EQ(out.alpha, c.blended.alpha);
    }
}

// Relative commands and text depend on the point left by the command before. A rectangle leaves
// its centre, and an arc leaves its end: centre 10, 20 with radius 5 and angle 0 gives 15, 20. A
// relative curve counts its end from its start, so 3, 3 plus 4, -1 gives 7, 2. Fills and pictures
// leave the point where it was.
TEST_F(Shapes, TrackTheCurrentPointAsPaintingMovesIt) {
    struct Case {
        std::vector<std::string> commands;
        double x, y;
    };
    const std::vector<Case> cases = {
        {{"move_to 0 0", "rel_move_to 10 0", "rel_move_to 10 0"}, 20, 0},
        {{"line 1 2 3 4"}, 3, 4},
        {{"rectangle 5 6 -10 7"}, 5, 6},
        {{"ovalarc 10 20 5 4 0 0"}, 15, 20},
        {{"move_to 3 3", "rel_curve_to 1 1 2 2 4 -1"}, 7, 2},
        {{"move_to 3 3", "fill", "rel_line_to 2 2"}, 5, 5},
        {{"move_to 3 3", "raster r43.png", "svg nothing.svg"}, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.commands));
        Layer layer(owner, gensym("walk"));
        for (const std::string& command : c.commands) {
            ASSERT_EQ(appendText(layer, command), 0);
        }
        DrawState s;
        // Sets the state up as for a paint but without a graphics context, which is enough here
        // because only bounds is called.
        layer.beginPaint(s, nullptr);
        for (const auto& shape : layer.commands()) {
            // The order matters: each call reads the current point left by the previous one and
            // moves it on.
            shape->bounds(s);
        }
        EXPECT_EQ(s.currentX, c.x);
        EXPECT_EQ(s.currentY, c.y);
    }
}

// Each channel within the tolerance.
bool near(uint32_t p, uint32_t q, int tolerance) {
    // The channels are compared one by one because a small step in a high channel is a large step
    // in the packed value: one level of red is 0x10000.
    return std::abs(alphaOf(p) - alphaOf(q)) <= tolerance &&
           std::abs(redOf(p) - redOf(q)) <= tolerance &&
           std::abs(greenOf(p) - greenOf(q)) <= tolerance &&
           std::abs(blueOf(p) - blueOf(q)) <= tolerance;
}

// Every pixel of the layer drawn straight into the view must be in its
// cached image, placed where the paint puts it: missing pixels mean bounds
// that are too small. Values may differ in the last bits where the drawing
// engine resamples a picture at another offset.
struct OracleCase {
    const char* what;
    std::vector<std::string> commands;
    // Levels a channel may differ by. The narrow tips of sharp mitres lose
    // or gain more in resampling than other edges.
    int tolerance = 4;
};

// Where the layer sits: its origin and its two axis vectors, which may scale, shear or mirror it.
struct Placement {
    const char* what;
    double originX, originY;
    double ax, ay, bx, by;
};

// The view matrix a paint is made with, and its name for the failure messages.
struct View {
    const char* what;
    t_jmatrix matrix;
};

// Compares two ways of painting the same layer, so no expected pictures have to be stored. Each
// set is tried with every placement, view and mode. Some sets end with a path that no command
// strokes, which brings the final stroke of a layer into the comparison too.
TEST_F(Shapes, CachedImagesHoldEveryPixelTheCommandsDraw) {
    const std::vector<OracleCase> sets = {
        {"a line", {"move_to 100 100", "line_to 10 10", "stroke"}},
        {"figures", {"pen_size 7", "color 0 0 1 1", "rectangle 40 30 50 -30", "stroke",
                     "ellipse -20 10 30 50", "fill", "rectangle -40 -40 6 6"}},
        {"arcs", {"pen_size 5", "move_to 60 0", "ovalarc 0 0 -60 -30 0 2.5", "stroke",
                  "ovalarc 30 30 10 10 0 6.283", "fill", "move_to -10 -70",
                  "ovalarc -10 -50 20 20 -1.5708 0"}},
        {"curves", {"pen_size 3", "move_to 0 0", "curve_to 10 -100 60 100 80 0", "stroke",
                    "move_to 0 50", "rel_curve_to 20 40 40 -40 60 0", "stroke"}},
        {"relative lines", {"pen_size 4", "move_to 10 10", "rel_line_to 50 0", "rel_line_to 0 40",
                            "rel_line_to -50 0", "stroke", "rel_move_to 5 5",
                            "rel_line_to 20 0"}},
        {"text", {"font \"DejaVu Sans\" 20", "textcolor 0.2 0.4 0.6 1", "move_to -30 30",
                  "write Kovra draws", "write more", "font_size 30", "underline 1",
                  "write Agy", "font \"DejaVu Serif\" 14 bold", "move_to 0 -20", "write top"}},
        {"pictures", {"move_to 20 30", "raster r43.png", greenTallSvg, "move_to -15 -10",
                      "raster r43.png"}},
        {"pens and colours", {"move_to 0 0", "line_to 50 0", "pen_size 9", "color 1 0 0 0.5",
                              "line_to 50 40", "pen_size 2", "textcolor 0 0 1",
                              "write after"}},
        {"a wider pen after the path",
         {"move_to 0 0", "line_to 60 0", "line_to 0 30", "pen_size 20", "stroke"},
         16},
        {"sharp joins",
         {"pen_size 8", "move_to 0 0", "line_to 80 10", "line_to 0 20", "stroke", "pen_size 3",
          "move_to -40 -40", "curve_to 0 -40 -40 -20 0 -30", "rel_line_to -40 -5",
          "ovalarc -20 -50 20 10 0 3", "color 1 0 0", "line_to -60 -40", "stroke_preserve"},
         16},
        {"preserving painters", {"rectangle 30 30 40 40", "fill_preserve", "color 0 1 0",
                                 "stroke_preserve", "pen_size 0", "stroke_preserve", "fill",
                                 "pen_size 12", "line -20 60 -20 90"}},
        {"everything", {"pen_size 3", "move_to 5 5", "rel_line_to 30 0", "rel_line_to 0 30",
                        "ovalarc 35 60 20 10 -1.5708 1.5708", "stroke", "move_to 0 90",
                        "write Mixed", "raster r43.png", "curve_to 0 120 40 120 40 90",
                        "fill_preserve", "stroke"}},
    };
    // The origins lie well inside the target because many sets draw at negative coordinates, and
    // the flipped axes send positive ones to the left and upwards.
    const Placement placements[] = {
        {"origin only", 120, 140, 1, 0, 0, 1},
        {"scaled and sheared axes", 150, 120, 2, 0.5, -0.5, 1.5},
        {"flipped axes", 200, 200, -1, 0, 0, -1},
    };
    // Turns and shears make the screen rectangle differ from the layer's own box, and unequal
    // scales change a round pen or a text differently along each axis.
    const View views[] = {
        {"identity", identity()},
        {"scale 2 and move", then(scale(2, 2), translation(-37, -21))},
        {"scale 0.5 0.75 (text under unequal axes)", scale(0.5, 0.75)},
        {"quarter turn", then(rotation(pi / 2), translation(320, 0))},
        {"turn by 0.5", then(rotation(0.5), translation(150, -50))},
        {"shear", {1, 0, 0.5, 1, -50, 0}},
    };
    // Both counters guard the test itself: one shows that every combination ran, the other that
    // the pictures were not simply empty.
    int compared = 0;
    int visible = 0;
    for (const auto& set : sets) {
        for (const auto& placement : placements) {
            for (const auto& view : views) {
                for (bool transformMode : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << set.what << ", " << placement.what << ", " << view.what
                                 << (transformMode ? ", transform mode" : ", normal mode"));
                    // A new layer for every combination, so that no bounds or image from an
                    // earlier view or mode can hide a mistake.
                    Layer layer(owner, gensym("oracle"));
                    for (const std::string& command : set.commands) {
                        ASSERT_EQ(appendText(layer, command), 0) << command;
                    }
                    layer.setA(placement.ax, placement.ay, 1);
                    layer.setB(placement.bx, placement.by, 1);
                    layer.setOrigin(placement.originX, placement.originY, identity());
                    layer.setTransformMode(transformMode);
                    const Picture direct = paintDirect(layer, view.matrix, 320, 320);
                    const Picture cached = paintCached(layer, view.matrix, 320, 320);
                    ASSERT_TRUE(direct.statusOk);
                    ASSERT_TRUE(cached.statusOk);
                    long missing = 0;
                    long different = 0;
                    for (size_t i = 0; i < direct.pixels.size(); ++i) {
                        // Counts pixels the image cut off. With tolerance 4 any drawn pixel
                        // counts, and with 16 only those with an alpha above 12. This is stricter
                        // than the comparison below: a pixel of alpha 3 that is absent from the
                        // image is within tolerance 4, yet counts as missing.
                        missing += alphaOf(direct.pixels[i]) > set.tolerance - 4 &&
                                   cached.pixels[i] == 0;
                        // Works in both directions, so it also catches pixels that appear only in
                        // the cached picture.
                        different += !near(direct.pixels[i], cached.pixels[i], set.tolerance);
                    }
                    // Adds one when at least one pixel differs from an empty target of the same
                    // size.
                    visible += direct.pixels != std::vector<uint32_t>(direct.pixels.size());
                    EXPECT_EQ(missing, 0);
                    EXPECT_EQ(different, 0);
                    ++compared;
                }
            }
        }
    }
    // Sets, placements, views and modes, 432 in all. Adding an entry to one of the tables means
    // changing its factor here.
    EXPECT_EQ(compared, 12 * 3 * 6 * 2);
    // Some combinations may move a drawing off the target, but at least three quarters must show
    // something; otherwise two blank pictures would agree and prove nothing.
    EXPECT_GT(visible, compared * 3 / 4);
}

struct Probe {
    int x, y;
    uint32_t pixel;  // premultiplied ARGB
};

// A layer, its settings and the pixels to look at. Transparency is the opposite of opacity: 0
// paints in full and 0.75 leaves an alpha of a quarter, 0x40.
struct PictureCase {
    const char* what;
    std::vector<std::string> commands;
    std::vector<Probe> probes;
    bool faded = false;
    double transparency = 0;
    double originX = 0, originY = 0;
};

TEST_F(Shapes, DrawTheNumbersOfTheirRules) {
    // Probes sit on both sides of an edge to pin it to the pixel: the raster at 20, 30 covers
    // columns 20 to 23, so 19 and 24 must be empty. A colour command strokes the open path and
    // keeps it, so the later stroke paints over it: opaque black, then red at half alpha, gives
    // 0xff800000. Red faded with white at opacity 0.5 is 1, 0.5, 0.5 times 0.5, hence 0x80804040.
    // A pen of 0 draws nothing and drops the path, so the stroke after it finds none.
    const std::vector<PictureCase> cases = {
        {"a raster's top-left corner is at the current point",
         {"move_to 20 30", "raster r43.png"},
         {{20, 30, 0xffff0000}, {23, 32, 0xffff0000}, {19, 30, 0}, {24, 30, 0}, {20, 29, 0},
          {20, 33, 0}}},
        {"an svg starts at the layer origin whatever the current point",
         {"move_to 20 20", blueSquareSvg},
         {{5, 5, 0xff0000ff}, {14, 14, 0xff0000ff}, {15, 15, 0}, {4, 5, 0}, {25, 25, 0}},
         false, 0, 5, 5},
        {"a colour strokes the segments before it with the pen before it",
         {"pen_size 3", "move_to 10 20", "line_to 90 20", "color 1 0 0 0.5"},
         {{50, 20, 0xff800000}, {50, 15, 0}}},
        {"a text colour strokes nothing",
         {"pen_size 3", "move_to 10 20", "line_to 90 20", "textcolor 0 1 0", "color 1 0 0 0.5"},
         {{50, 20, 0xff800000}}},
        {"a faded layer mixes its colours with the background",
         {"color 1 0 0", "rectangle 50 50 20 20", "fill"},
         {{50, 50, 0x80804040}, {35, 35, 0}},
         true, 0.5},
        {"transparency scales the alpha", {"rectangle 50 50 20 20", "fill"},
         {{50, 50, 0x40000000}}, false, 0.75},
        {"a fill starts the next segment where the path ended",
         {"pen_size 2", "move_to 10 10", "line_to 60 10", "fill", "line_to 60 50"},
         {{60, 30, 0xff000000}, {59, 30, 0xff000000}, {30, 10, 0}, {35, 30, 0}}},
        {"an invisible pen discards even a preserved path",
         {"pen_size 0", "rectangle 30 30 20 20", "fill_preserve", "pen_size 2", "stroke"},
         {{30, 30, 0}, {20, 30, 0}}},
        {"a negative pen still fills",
         {"pen_size -2", "rectangle 30 30 20 20", "fill"}, {{30, 30, 0xff000000}, {19, 30, 0}}},
        {"relative moves are absolute moves to the new current point",
         {"pen_size 2", "move_to 0 0", "rel_move_to 10 0", "rel_move_to 10 0",
          "rel_line_to 0 20"},
         {{20, 10, 0xff000000}, {19, 10, 0xff000000}, {10, 10, 0}}},
        {"a rectangle with a negative width spans the same box",
         {"rectangle 50 50 -20 10", "fill"},
         {{40, 45, 0xff000000}, {59, 54, 0xff000000}, {39, 50, 0}, {60, 50, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Layer layer(owner, gensym("numbers"));
        for (const std::string& command : c.commands) {
            ASSERT_EQ(appendText(layer, command), 0) << command;
        }
        // The settings go in before the paint, because both the colours and the place of the
        // cached image depend on them.
        layer.setFaded(c.faded);
        layer.setTransparency(c.transparency);
        layer.setOrigin(c.originX, c.originY, identity());
        const Picture picture = paintCached(layer, identity(), 100, 100);
        ASSERT_TRUE(picture.statusOk);
        for (const Probe& p : c.probes) {
            SCOPED_TRACE(testing::Message() << p.x << ", " << p.y);
            // One level per channel is allowed for rounding when a value such as 127.5 becomes a
            // byte.
            EXPECT_TRUE(near(picture.at(p.x, p.y), p.pixel, 1))
                << std::hex << picture.at(p.x, p.y) << " instead of " << p.pixel;
        }
    }
}

// Without commands the box is still the unit square, and one pixel of margin on each side makes it
// 3 by 3, starting at -1, -1. The image is therefore never of size zero, which drawing into it
// relies on.
TEST_F(Shapes, AnEmptyLayerHasAnImageOfThreeByThreePixels) {
    Layer layer(owner, gensym("empty"));
    layer.updateBounds(identity());
    EXPECT_EQ(describe(layer.screenRect()), describe({-1, -1, 3, 3}));
    Canvas image(3, 3);
    // The offset is the corner of the screen rectangle, so that this corner falls on pixel 0, 0 of
    // the image.
    layer.drawImage(image.graphics(), identity(), -1, -1);
    EXPECT_TRUE(image.statusOk());
    for (uint32_t p : image.pixels()) {
        EXPECT_EQ(p, 0u);
    }
}

// Paints the commands straight into a small target, without the cached image, for tests that
// compare whole pictures. It uses EXPECT because the ASSERT macros return without a value and so
// cannot stand in a function that returns one.
Picture pictureOf(TestOwner& owner, std::initializer_list<std::string> commands) {
    Layer layer(owner, gensym("picture"));
    for (const std::string& command : commands) {
        EXPECT_EQ(appendText(layer, command), 0) << command;
    }
    Picture p = paintDirect(layer, identity(), 160, 60);
    EXPECT_TRUE(p.statusOk);
    return p;
}

// Text with alpha 0 is skipped when drawing but must still move the current point by its measured
// width. A visible A after the hidden text must therefore match an A placed at 10 + w by hand.
TEST_F(Shapes, TextInvisibleInAlphaZeroStillAdvances) {
    t_jfont* font = jfont_create("DejaVu Sans", JGRAPHICS_FONT_SLANT_NORMAL,
                                 JGRAPHICS_FONT_WEIGHT_NORMAL, 20);
    double w = 0, h = 0;
    jfont_text_measure(font, "WWW", &w, &h);
    jfont_destroy(font);
    const Picture hidden = pictureOf(owner, {"font \"DejaVu Sans\" 20", "move_to 10 40",
                                             "textcolor 0 0 0 0", "write WWW",
                                             "textcolor 0 0 0 1", "write A"});
    const Picture placed = pictureOf(owner, {"font \"DejaVu Sans\" 20",
                                             "move_to " + std::to_string(10 + w) + " 40",
                                             "write A"});
    EXPECT_EQ(hidden.pixels, placed.pixels);

    // The same rule for visible text: writing twice must equal moving to the measured end in
    // between.
    const Picture two = pictureOf(owner, {"font \"DejaVu Sans\" 20", "move_to 10 40", "write WWW",
                                          "write A"});
    const Picture apart = pictureOf(owner, {"font \"DejaVu Sans\" 20", "move_to 10 40", "write WWW",
                                            "move_to " + std::to_string(10 + w) + " 40",
                                            "write A"});
    EXPECT_EQ(two.pixels, apart.pixels) << "the second text continues on the same baseline";
}

// The order of the options must not matter, and an unknown word among them is passed over.
TEST_F(Shapes, FontOptionsComeInAnyOrder) {
    const Picture boldItalic = pictureOf(owner, {"font \"DejaVu Sans\" 20 bold italic", "move_to 5 40",
                                                 "write Agile"});
    const Picture italicBold = pictureOf(owner, {"font \"DejaVu Sans\" 20 italic whatever bold",
                                                 "move_to 5 40", "write Agile"});
    const Picture bold = pictureOf(owner, {"font \"DejaVu Sans\" 20 bold", "move_to 5 40",
                                           "write Agile"});
    const Picture italic = pictureOf(owner, {"font \"DejaVu Sans\" 20 italic", "move_to 5 40",
                                             "write Agile"});
    const Picture underlined = pictureOf(owner, {"font \"DejaVu Sans\" 20 bold italic underline",
                                                 "move_to 5 40", "write Agile"});
    EXPECT_EQ(boldItalic.pixels, italicBold.pixels);
    // These differences show that each option has an effect of its own; if options were ignored,
    // the equality above would hold for nothing.
    EXPECT_NE(boldItalic.pixels, bold.pixels);
    EXPECT_NE(boldItalic.pixels, italic.pixels);
    EXPECT_NE(boldItalic.pixels, underlined.pixels);
}

// The font size is part of the state that a walk changes. If the 30 from the end of the first
// paint were still there in the second, the A would come out larger.
TEST_F(Shapes, AFontCommandSetsItsOwnSizeAgainAtEveryWalk) {
    Layer layer(owner, gensym("sizes"));
    ASSERT_EQ(appendAll(layer, {"font \"DejaVu Sans\" 12", "move_to 5 40", "write A", "font_size 30",
                                "write B"}),
              std::vector<int>(5, 0));
    const Picture first = paintDirect(layer, identity(), 160, 60);
    const Picture second = paintDirect(layer, identity(), 160, 60);
    EXPECT_TRUE(first.statusOk);
    EXPECT_TRUE(second.statusOk);
    EXPECT_EQ(first.pixels, second.pixels);
    // font_size keeps the face and changes only the size, so it must give the same picture as a
    // full font command with size 30.
    const Picture expected = pictureOf(owner, {"font \"DejaVu Sans\" 12", "move_to 5 40", "write A",
                                               "font \"DejaVu Sans\" 30", "write B"});
    EXPECT_EQ(first.pixels, expected.pixels);
}

// Underlining applies to the font in use, here the default one. The last comparison also fixes
// that default as DejaVu Sans at size 12. An unknown word such as maybe means off, which leaves
// the picture as it was.
TEST_F(Shapes, UnderlineChangesTheCurrentFont) {
    const Picture plain = pictureOf(owner, {"move_to 5 40", "write under"});
    const Picture on = pictureOf(owner, {"underline yes", "move_to 5 40", "write under"});
    const Picture off = pictureOf(owner, {"underline maybe", "move_to 5 40", "write under"});
    const Picture fontUnderlined = pictureOf(owner, {"font \"DejaVu Sans\" 12 underline",
                                                     "move_to 5 40", "write under"});
    EXPECT_NE(plain.pixels, on.pixels);
    EXPECT_EQ(plain.pixels, off.pixels);
    EXPECT_EQ(on.pixels, fontUnderlined.pixels);
}

// A text that is too long, or holds a less-than sign or a line break, cannot be a file name here
// and must not cost a search. The command is still accepted and kept, as the answer 0 shows.
TEST_F(Shapes, TextsThatCannotNameAFileAreNeverLookedUp) {
    struct Case {
        const char* what;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"svg longer than any path", "svg " + std::string(5000, 'a')},
        {"svg markup", blueSquareSvg},
        {"raster longer than any path", "raster " + std::string(5000, 'b')},
        {"raster with a less-than sign", "raster a<b.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Layer layer(owner, gensym("names"));
        const long before = host::fileLookups();
        EXPECT_EQ(appendText(layer, c.command), 0);
        EXPECT_EQ(host::fileLookups(), before);
    }
    // Made directly as an atom, so that the line break reaches the command inside a single symbol.
    // The name on either side of it belongs to a picture that exists.
    const t_atom lineBreak = symAtom("r43.png\nr43.png");
    Layer layer(owner, gensym("names"));
    const long before = host::fileLookups();
    EXPECT_EQ(layer.append(gensym("raster"), 1, &lineBreak), 0);
    EXPECT_EQ(layer.append(gensym("svg"), 1, &lineBreak), 0);
    EXPECT_EQ(host::fileLookups(), before);
    // The raster was appended first, so it is command 0. It stays in the layer without an image.
    EXPECT_FALSE(dynamic_cast<const Raster&>(*layer.commands()[0]).hasImage());
}

// A file that exists but holds no valid picture is treated as one that may be finished later: the
// command stays, has no picture, and remembers the name that a reload needs.
TEST_F(Shapes, AFoundSvgFileThatCannotBeReadKeepsItsNameForAReload) {
    const std::string file = patch.folder() + "/later.svg";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the command looks for it.
    std::ofstream(file) << "not a picture yet";
    Layer layer(owner, gensym("reload"));
    ASSERT_EQ(appendText(layer, "svg later.svg"), 0);
    // This reference is used again after the reload, so the reload has to update the command in
    // place and not replace it.
    const auto& svg = dynamic_cast<const SVG&>(*layer.commands()[0]);
    EXPECT_FALSE(svg.hasPicture());
    EXPECT_TRUE(svg.keepsName());

    // Opening the file again empties it first. Dropping four characters removes the keyword and
    // its space, which leaves pure markup.
    std::ofstream(file) << blueSquareSvg.substr(4);
    EXPECT_TRUE(layer.reloadSvg());
    EXPECT_TRUE(svg.hasPicture());
    EXPECT_EQ(svg.width(), 10);
    // Painted through the cached image, so the new size and picture must have reached the cache as
    // well. The probe at 5, 5 lies in the middle of the blue square.
    const Picture picture = paintCached(layer, identity(), 40, 40);
    EXPECT_TRUE(picture.statusOk);
    EXPECT_EQ(picture.at(5, 5), 0xff0000ffu);
}

// Each value is finite and so passes the parser, but sums and products of such values can overflow
// while drawing: from -1e308 to 1e308 is already more than a double holds. The ordinary rectangle
// and fill come last, after everything that could have upset the context.
TEST_F(Shapes, ExtremeButFiniteValuesLeaveTheContextDrawing) {
    Layer layer(owner, gensym("extreme"));
    ASSERT_EQ(appendAll(layer, {"move_to 1e308 -1e308", "line_to -1e308 1e308", "rel_line_to 1e308 1e308",
                                "ovalarc 0 0 1e308 0 0 1e308", "ellipse 0 0 0 0", "pen_size 1e308",
                                "curve_to 1e300 1 1 1e300 5 5", "font_size 1e308", "write x",
                                "color 1e308 -1e308 2 -5", "rectangle 10 10 10 10", "fill"}),
              std::vector<int>(12, 0));
    // The same layer is drawn in both modes, because they turn layer points into pixels by
    // different routes. Only the status counts here; the pixels of such a drawing are not
    // specified.
    for (bool transformMode : {false, true}) {
        SCOPED_TRACE(transformMode);
        layer.setTransformMode(transformMode);
        Canvas target(64, 64);
        layer.drawImage(target.graphics(), identity(), 0, 0);
        EXPECT_TRUE(target.statusOk());
    }
}

}  // namespace
}  // namespace kovra::test
