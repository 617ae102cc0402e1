// The host's drawing: matrices against hand-computed values, rectangles, the
// guards that keep a context drawing after bad input, image surfaces, image
// files and PNG export read back with libpng.
#include "kovra/graphics_control.h"
#include "kovra/max.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kovra::host;

// Both values reach the tests as ordinary arguments. NaN compares unequal even to itself, so
// results that may hold it are checked bytewise or through a finite outcome, not with an equality
// macro.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fields are compared in the order the brace lists in this file use: xx, yx, xy, yy, x0, y0. A
// point maps to x' = xx·x + xy·y + x0 and y' = yx·x + yy·y + y0. The checks don't stop at the
// first mismatch, so one failure shows each wrong component, and the comparison allows only a few
// units of rounding in the last place.
void expectMatrix(const t_jmatrix& m, const t_jmatrix& want) {
    EXPECT_DOUBLE_EQ(m.xx, want.xx);
    EXPECT_DOUBLE_EQ(m.yx, want.yx);
    EXPECT_DOUBLE_EQ(m.xy, want.xy);
    EXPECT_DOUBLE_EQ(m.yy, want.yy);
    EXPECT_DOUBLE_EQ(m.x0, want.x0);
    EXPECT_DOUBLE_EQ(m.y0, want.y0);
}

// ------------------------------------------------------------------ matrices

TEST(GraphicsMatrix, MultiplyAppliesTheFirstMatrixThenTheSecond) {
    // a scales by (2, 3) and moves by (1, 1); b turns a quarter (x to y) and
    // moves by (10, 0). (1, 1) -> a -> (3, 4) -> b -> (10 - 4, 3) = (6, 3).
    t_jmatrix a;
    t_jmatrix b;
    t_jmatrix r;
    jgraphics_matrix_init(&a, 2, 0, 0, 3, 1, 1);
    jgraphics_matrix_init(&b, 0, 1, -1, 0, 10, 0);
    // The translation shows the order best: a's (1, 1) goes through b's quarter turn to (-1, 1),
    // then b's own (10, 0) is added, which gives (9, 1).
    jgraphics_matrix_multiply(&r, &a, &b);
    expectMatrix(r, {0, 2, -3, 0, 9, 1});
    double x = 1;
    double y = 1;
    jgraphics_matrix_transform_point(&r, &x, &y);
    EXPECT_DOUBLE_EQ(x, 6);
    EXPECT_DOUBLE_EQ(y, 3);
    // The other order: (1, 1) -> b -> (9, 1) -> a -> (19, 4).
    jgraphics_matrix_multiply(&r, &b, &a);
    // transform_point writes its result back into x and y, so the start point has to be set again
    // before the second product is tried.
    x = 1;
    y = 1;
    jgraphics_matrix_transform_point(&r, &x, &y);
    EXPECT_DOUBLE_EQ(x, 19);
    EXPECT_DOUBLE_EQ(y, 4);
}

// The result may share storage with an operand. An implementation that stored xx before it had
// read the old xx for the other components would give a wrong product here, in one or both of the
// two aliasings.
TEST(GraphicsMatrix, MultiplyMayWriteIntoEitherOperand) {
    t_jmatrix a;
    t_jmatrix b;
    jgraphics_matrix_init(&a, 2, 0, 0, 3, 1, 1);
    jgraphics_matrix_init(&b, 0, 1, -1, 0, 10, 0);
    jgraphics_matrix_multiply(&a, &a, &b);
    expectMatrix(a, {0, 2, -3, 0, 9, 1});
    // The first product overwrote a, so it is rebuilt. b was only read and still holds its
    // starting value.
    jgraphics_matrix_init(&a, 2, 0, 0, 3, 1, 1);
    jgraphics_matrix_multiply(&b, &a, &b);
    expectMatrix(b, {0, 2, -3, 0, 9, 1});
}

TEST(GraphicsMatrix, TransformPointUsesAllSixComponents) {
    t_jmatrix m;
    // Six different values make a mix-up visible: x is 7 + 24 + 5 = 36, while swapping xy and yx
    // would give 7 + 16 + 5 = 28.
    jgraphics_matrix_init(&m, 1, 2, 3, 4, 5, 6);
    double x = 7;
    double y = 8;
    jgraphics_matrix_transform_point(&m, &x, &y);
    EXPECT_DOUBLE_EQ(x, 1 * 7 + 3 * 8 + 5);
    EXPECT_DOUBLE_EQ(y, 2 * 7 + 4 * 8 + 6);
}

TEST(GraphicsMatrix, InitialisersGiveTheirMatrices) {
    t_jmatrix m;
    jgraphics_matrix_init_identity(&m);
    expectMatrix(m, {1, 0, 0, 1, 0, 0});
    jgraphics_matrix_init_translate(&m, 3, -4);
    expectMatrix(m, {1, 0, 0, 1, 3, -4});
    jgraphics_matrix_init_scale(&m, 2, 5);
    expectMatrix(m, {2, 0, 0, 5, 0, 0});
    // A positive angle turns the x axis towards the y axis. The cosine of the double nearest to
    // pi/2 is about 6e-17 and not 0, so the mapped point is compared with a tolerance.
    jgraphics_matrix_init_rotate(&m, M_PI / 2);
    double x = 1;
    double y = 0;
    jgraphics_matrix_transform_point(&m, &x, &y);
    EXPECT_NEAR(x, 0, 1e-15);
    EXPECT_NEAR(y, 1, 1e-15);
}

TEST(GraphicsMatrix, InvertGivesTheHandComputedInverse) {
    // (2, 1; 1, 1) has determinant 1 and inverse (1, -1; -1, 2); the
    // translation (3, 4) becomes -(inverse · (3, 4)) = (1, -5).
    t_jmatrix m;
    jgraphics_matrix_init(&m, 2, 1, 1, 1, 3, 4);  // xx yx xy yy
    ASSERT_EQ(jgraphics_matrix_invert(&m), MAX_ERR_NONE);
    expectMatrix(m, {1, -1, -1, 2, 1, -5});
    double x = 5;  // (1, 0) mapped by the original
    double y = 5;
    jgraphics_matrix_transform_point(&m, &x, &y);
    EXPECT_DOUBLE_EQ(x, 1);
    EXPECT_DOUBLE_EQ(y, 0);
}

// A refused inversion must report an error and leave its argument as it was, so a caller can go on
// using the matrix it had.
TEST(GraphicsMatrix, InvertRefusesMatricesWithoutAFiniteInverse) {
    struct Case {
        const char* name;
        t_jmatrix m;
    } cases[] = {
        {"zero determinant", {1, 2, 2, 4, 0, 0}},
        {"all zero", {0, 0, 0, 0, 5, 5}},
        {"NaN component", {kNaN, 0, 0, 1, 0, 0}},
        {"infinite translation", {1, 0, 0, 1, kInf, 0}},
        {"determinant overflows", {1e200, 0, 0, 1e200, 0, 0}},
        {"inverse overflows", {1e-200, 0, 0, 1e-200, 0, 0}},
    };
    // Two rows leave the range of a double while their entries are finite: 1e200 · 1e200 becomes
    // infinity, and 1e-200 · 1e-200 underflows to 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inversion works in place, so it gets a copy and the table row stays as the reference
        // for the byte comparison.
        t_jmatrix m = c.m;
        EXPECT_EQ(jgraphics_matrix_invert(&m), MAX_ERR_GENERIC);
        EXPECT_EQ(std::memcmp(&m, &c.m, sizeof m), 0);  // unchanged, NaN included
    }
}

// ------------------------------------------------------------------ rectangles

TEST(GraphicsRect, IntersectionCountsTouchingEdgesAndRefusesNegativeOrNaN) {
    // Rectangles are x, y, width, height, and edges count as part of them: 0 + 10 meets a
    // rectangle starting at 10, but not one starting at 10.5. In the last row the right edge is
    // -inf + inf, which is NaN, so it must not count as a meeting.
    struct Case {
        const char* name;
        t_rect a;
        t_rect b;
        long meets;
    } cases[] = {
        {"overlap", {0, 0, 10, 10}, {5, 5, 10, 10}, 1},
        {"inside", {0, 0, 10, 10}, {2, 2, 1, 1}, 1},
        {"touching right edge", {0, 0, 10, 10}, {10, 0, 5, 5}, 1},
        {"touching corner", {0, 0, 10, 10}, {10, 10, 5, 5}, 1},
        {"apart on x", {0, 0, 10, 10}, {10.5, 0, 5, 5}, 0},
        {"apart on y", {0, 0, 10, 10}, {0, -6, 5, 5}, 0},
        {"empty point inside", {0, 0, 10, 10}, {3, 3, 0, 0}, 1},
        {"negative width", {0, 0, 10, 10}, {3, 3, -1, 1}, 0},
        {"NaN", {0, 0, 10, 10}, {kNaN, 3, 1, 1}, 0},
        {"infinite width from minus infinity", {0, 0, 10, 10}, {-kInf, 0, kInf, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Intersection is symmetric. Asking both ways catches a guard for negative or NaN sizes
        // that looks at only one of the two arguments.
        EXPECT_EQ(jgraphics_rectintersectsrect(&c.a, &c.b), c.meets);
        EXPECT_EQ(jgraphics_rectintersectsrect(&c.b, &c.a), c.meets);
    }
}

// ------------------------------------------------------------------ contexts

class Drawing : public ::testing::Test {
protected:
    // Each test gets its own 40 × 40 surface and context, so no matrix, path or colour carries
    // over from another test. The assertions keep the test body from running without either
    // object.
    void SetUp() override {
        initialise();
        surface = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 40, 40);
        ASSERT_NE(surface, nullptr);
        g = jgraphics_create(surface);
        ASSERT_NE(g, nullptr);
    }
    void TearDown() override {
        // The status is checked after each test of this fixture, so one that leaves the context in
        // error fails even when its pixels were right. The context is released before the surface
        // it draws on.
        EXPECT_EQ(graphicsStatus(g), "no error");
        jgraphics_destroy(g);
        jgraphics_surface_destroy(surface);
    }

    t_jrgba pixel(int x, int y) {
        t_jrgba c;
        jgraphics_image_surface_get_pixel(surface, x, y, &c);
        return c;
    }
    // The tolerance of 0.01 is about two and a half steps of an 8-bit channel (1/255 is roughly
    // 0.004), which absorbs rounding. Alpha must be 1 as well, so an untouched transparent pixel
    // does not pass for black.
    bool isColour(int x, int y, double r, double gr, double b) {
        t_jrgba c = pixel(x, y);
        return std::abs(c.red - r) < 0.01 && std::abs(c.green - gr) < 0.01 &&
               std::abs(c.blue - b) < 0.01 && std::abs(c.alpha - 1) < 0.01;
    }
    // The ground becomes opaque white, which isColour needs for its alpha check. The source colour
    // is white afterwards, so a test has to choose its drawing colour after this call and not
    // before.
    void clear() {
        jgraphics_set_source_rgba(g, 1, 1, 1, 1);
        jgraphics_paint(g);
    }

    t_jsurface* surface = nullptr;
    t_jgraphics* g = nullptr;
};

TEST_F(Drawing, AFillPaintsTheRectangleInTheSourceColour) {
    clear();
    jgraphics_set_source_rgba(g, 1, 0, 0, 1);
    jgraphics_rectangle(g, 10, 10, 10, 10);
    jgraphics_fill(g);
    // The square covers x and y from 10 up to but not including 20, so pixels 10 and 19 are its
    // first and last, and 9 and 20 are the nearest ones outside.
    EXPECT_TRUE(isColour(10, 10, 1, 0, 0));
    EXPECT_TRUE(isColour(19, 19, 1, 0, 0));
    EXPECT_TRUE(isColour(9, 9, 1, 1, 1));
    EXPECT_TRUE(isColour(20, 20, 1, 1, 1));
}

TEST_F(Drawing, TransformAppliesItsMatrixBeforeTheContextsOwn) {
    // Context moved by (20, 0); then a scale by 2: the point (5, 5) of user
    // space lands on (5·2 + 20, 5·2) = (30, 10).
    clear();
    jgraphics_translate(g, 20, 0);
    t_jmatrix scale;
    jgraphics_matrix_init_scale(&scale, 2, 2);
    jgraphics_transform(g, &scale);
    t_jmatrix m;
    jgraphics_get_matrix(g, &m);
    // In the opposite order the scale would also act on the translation: x0 would be 40, and the
    // point (5, 5) would land at x = 50, off the surface.
    expectMatrix(m, {2, 0, 0, 2, 20, 0});
    jgraphics_set_source_rgba(g, 0, 0, 1, 1);
    jgraphics_rectangle(g, 5, 5, 1, 1);
    jgraphics_fill(g);
    // The unit square becomes 2 × 2 pixels, from (30, 10) up to but not including (32, 12).
    EXPECT_TRUE(isColour(30, 10, 0, 0, 1));
    EXPECT_TRUE(isColour(31, 11, 0, 0, 1));
    EXPECT_TRUE(isColour(32, 12, 1, 1, 1));
}

TEST_F(Drawing, SaveAndRestoreKeepMatrixSourceAndLineWidth) {
    jgraphics_set_line_width(g, 3);
    jgraphics_set_source_rgba(g, 0, 1, 0, 1);
    jgraphics_save(g);
    jgraphics_translate(g, 5, 5);
    jgraphics_set_line_width(g, 7);
    jgraphics_set_source_rgba(g, 1, 0, 0, 1);
    jgraphics_restore(g);
    t_jmatrix m;
    jgraphics_get_matrix(g, &m);
    // The translation came after the save, so the restore must bring back the identity.
    expectMatrix(m, {1, 0, 0, 1, 0, 0});
    EXPECT_EQ(jgraphics_get_line_width(g), 3);
    clear();
    jgraphics_restore(g);  // nothing saved: nothing happens
    // clear left the source white, so green is chosen again. The small rectangle also shows that
    // the extra restore did no harm: under the translation by (5, 5), pixel (1, 1) would have
    // stayed white.
    jgraphics_set_source_rgba(g, 0, 1, 0, 1);
    jgraphics_rectangle_fill_fast(g, 0, 0, 2, 2);
    EXPECT_TRUE(isColour(1, 1, 0, 1, 0));
}

// Stored widths lie between 0 and 1e6. Negative widths and NaN become 0, and infinity becomes the
// upper limit, so the getter returns a finite number after each of these inputs.
TEST_F(Drawing, LineWidthsAreClampedToWhatTheEngineDraws) {
    struct Case {
        double width;
        double stored;
    } cases[] = {{2, 2}, {0, 0}, {-2, 0}, {kNaN, 0}, {kInf, 1e6}, {1e300, 1e6}, {-kInf, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        jgraphics_set_line_width(g, c.width);
        EXPECT_EQ(jgraphics_get_line_width(g), c.stored);
    }
}

// One bad call, then a red square at (30, 30) must still be drawn, the
// context must be without error, and the bad call must not have drawn
// across the square's neighbourhood.
TEST_F(Drawing, BadInputNeverStopsLaterDrawing) {
    // Each row takes the context as a parameter, which hides the fixture's member of the same
    // name, so the lambdas need no capture. A row may leave a path, colour or pen width behind,
    // because the loop sets these again.
    struct Case {
        const char* name;
        std::function<void(t_jgraphics*)> bad;
    } cases[] = {
        {"relative move without a current point", [](t_jgraphics* g) { jgraphics_rel_move_to(g, 1, 1); }},
        {"relative line without a current point", [](t_jgraphics* g) { jgraphics_rel_line_to(g, 1, 1); }},
        {"relative curve without a current point",
         [](t_jgraphics* g) { jgraphics_rel_curve_to(g, 1, 1, 2, 2, 3, 3); }},
        {"oval arc with radius 0", [](t_jgraphics* g) { jgraphics_ovalarc(g, 5, 5, 0, 3, 0, 1); }},
        {"oval arc with radii 0", [](t_jgraphics* g) { jgraphics_ovalarc(g, 5, 5, 0, 0, 0, 7); }},
        {"oval arc with a NaN radius", [](t_jgraphics* g) { jgraphics_ovalarc(g, 5, 5, kNaN, 3, 0, 1); }},
        {"oval arc with huge angles",
         [](t_jgraphics* g) { jgraphics_ovalarc(g, 5, 5, 2, 3, 1e300, -1e300); }},
        {"oval arc with a huge span", [](t_jgraphics* g) { jgraphics_ovalarc(g, 5, 5, 2, 3, 0, 1e15); }},
        {"arc with infinite angle", [](t_jgraphics* g) { jgraphics_arc(g, 5, 5, 2, 0, kInf); }},
        {"ellipse of width 0", [](t_jgraphics* g) { jgraphics_ellipse(g, 1, 1, 0, 5); }},
        {"ellipse of NaN height", [](t_jgraphics* g) { jgraphics_ellipse(g, 1, 1, 5, kNaN); }},
        {"singular transform",
         [](t_jgraphics* g) {
             // The determinant is 1·4 - 2·2 = 0, so this matrix has no inverse.
             t_jmatrix m{1, 2, 2, 4, 0, 0};
             jgraphics_transform(g, &m);
         }},
        {"NaN transform",
         [](t_jgraphics* g) {
             t_jmatrix m{kNaN, 0, 0, 1, 0, 0};
             jgraphics_transform(g, &m);
         }},
        {"extreme transform",
         [](t_jgraphics* g) {
             // The determinant is about 1 although each scale is extreme, so a test for a zero
             // determinant alone would let this matrix through.
             t_jmatrix m{1e300, 0, 0, 1e-300, 0, 0};
             jgraphics_transform(g, &m);
         }},
        {"tiny transform",
         [](t_jgraphics* g) {
             // This one goes through set_matrix, which replaces the context's matrix instead of
             // multiplying into it, so that way in needs its own guard.
             t_jmatrix m{1e-12, 0, 0, 1e-12, 0, 0};
             jgraphics_set_matrix(g, &m);
         }},
        {"scale by zero", [](t_jgraphics* g) { jgraphics_scale(g, 0, 0); }},
        {"infinite translation", [](t_jgraphics* g) { jgraphics_translate(g, kInf, 0); }},
        {"negative pen", [](t_jgraphics* g) {
             jgraphics_set_line_width(g, -2);
             jgraphics_move_to(g, 0, 0);
             jgraphics_line_to(g, 10, 10);
             jgraphics_stroke(g);
         }},
        {"NaN colour then fill", [](t_jgraphics* g) {
             jgraphics_set_source_rgba(g, kNaN, kNaN, kNaN, kNaN);
             jgraphics_rectangle(g, 0, 0, 5, 5);
             jgraphics_fill(g);
         }},
        {"NaN points", [](t_jgraphics* g) {
             // One coordinate at a time is bad, in different argument positions, and the rectangle
             // has an infinite width. The stroke then has to cope with whatever part of the path
             // was kept.
             jgraphics_move_to(g, kNaN, 0);
             jgraphics_line_to(g, 0, kNaN);
             jgraphics_curve_to(g, 0, 0, kNaN, 0, 1, 1);
             jgraphics_rectangle(g, 0, 0, kInf, 1);
             jgraphics_stroke(g);
         }},
        {"far points", [](t_jgraphics* g) {
             // Each coordinate is finite, but the distance between the first two points is 2e308,
             // beyond the largest double of about 1.8e308. A check for finite arguments alone
             // would not catch that.
             jgraphics_move_to(g, -1e308, -1e308);
             jgraphics_line_to(g, 1e308, -1e308);
             jgraphics_curve_to(g, 1e300, 1e300, -1e300, 1e300, 1e307, 0);
             jgraphics_rectangle(g, -1e308, 0, 1e308, 1e308);
             jgraphics_set_line_width(g, 1);
             // White on the white ground: whatever part of this wide path crosses the surface
             // cannot disturb the pixel checks that follow.
             jgraphics_set_source_rgba(g, 1, 1, 1, 1);
             jgraphics_stroke(g);
         }},
        {"image drawn into an empty rectangle", [](t_jgraphics* g) {
             t_jsurface* s = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 4, 4);
             // The scale is target size over source size. It is 0/4 = 0 for the first call, 5/0
             // for the second, NaN for the third and 2.5e-301 for the fourth. The last call has no
             // image at all.
             jgraphics_image_surface_draw(g, s, {0, 0, 4, 4}, {0, 0, 0, 5});
             jgraphics_image_surface_draw(g, s, {0, 0, 0, 4}, {0, 0, 5, 5});
             jgraphics_image_surface_draw(g, s, {0, 0, 4, 4}, {0, 0, kNaN, 5});
             jgraphics_image_surface_draw(g, s, {0, 0, 4, 4}, {0, 0, 1e-300, 1e-300});
             jgraphics_image_surface_draw(g, nullptr, {0, 0, 4, 4}, {0, 0, 5, 5});
             jgraphics_surface_destroy(s);
         }},
        {"image placed far off under a rotated view", [](t_jgraphics* g) {
             t_jsurface* s = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 3, 2);
             t_jmatrix view;
             // This view maps (x, y) to (30 - 2y, 2x + 5), so a target at x = 3.7e18 lands near y
             // = 7.4e18, far outside 32-bit coordinates. The third draw keeps the image at the
             // origin but enlarges it a billion times.
             jgraphics_matrix_init(&view, 0, 2, -2, 0, 30, 5);
             jgraphics_set_matrix(g, &view);
             jgraphics_image_surface_draw(g, s, {0, 0, 3, 2}, {3.7e18, 0, 3, 2});
             jgraphics_image_surface_draw(g, s, {0, 0, 3, 2}, {-3.7e18, -1e15, 3, 2});
             jgraphics_image_surface_draw(g, s, {0, 0, 3, 2}, {0, 0, 3e9, 2e9});
             jgraphics_surface_destroy(s);
             // The rotated view is a valid matrix and stays in force, so this row puts the
             // identity back itself. Otherwise the red square's corner would go to (-30, 65), off
             // the surface.
             jgraphics_matrix_init_identity(&view);
             jgraphics_set_matrix(g, &view);
         }},
        {"null objects", [](t_jgraphics* g) {
             jgraphics_set_source_jrgba(g, nullptr);
             jgraphics_transform(g, nullptr);
             jgraphics_set_matrix(g, nullptr);
             jgraphics_select_jfont(g, nullptr);
             jgraphics_show_text(g, nullptr);
             jgraphics_move_to(nullptr, 1, 1);
             jgraphics_fill(nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Path, matrix, pen and ground are reset before each row, so a failure belongs to the row
        // named in the trace and not to an earlier one.
        jgraphics_new_path(g);
        t_jmatrix identity;
        jgraphics_matrix_init_identity(&identity);
        jgraphics_set_matrix(g, &identity);
        jgraphics_set_line_width(g, 1);
        clear();
        c.bad(g);
        EXPECT_EQ(graphicsStatus(g), "no error");
        // Only the path and the colour are renewed after the bad call, not the matrix. A bad
        // transform that had been accepted would therefore show: scaled by 1e-12, the square would
        // shrink to nothing and (32, 32) would stay white.
        jgraphics_new_path(g);
        jgraphics_set_source_rgba(g, 1, 0, 0, 1);
        jgraphics_rectangle(g, 30, 30, 5, 5);
        jgraphics_fill(g);
        EXPECT_EQ(graphicsStatus(g), "no error");
        // (32, 32) lies inside the square, which ends at 35, and (37, 37) lies just beyond it,
        // where the ground must still be white.
        EXPECT_TRUE(isColour(32, 32, 1, 0, 0));
        EXPECT_TRUE(isColour(37, 37, 1, 1, 1));
    }
}

TEST_F(Drawing, ARelativeSegmentContinuesFromTheCurrentPoint) {
    clear();
    jgraphics_set_source_rgba(g, 0, 0, 0, 1);
    jgraphics_set_line_width(g, 2);
    jgraphics_move_to(g, 10, 5);
    jgraphics_rel_move_to(g, 0, 10);  // (10, 15)
    jgraphics_rel_line_to(g, 20, 0);  // to (30, 15)
    jgraphics_stroke(g);
    // A pen of width 2 centred on y = 15 covers y from 14 to 16, which is pixel rows 14 and 15.
    // Row 5 stays white because the relative move shifts the current point without drawing.
    EXPECT_TRUE(isColour(20, 15, 0, 0, 0));
    EXPECT_TRUE(isColour(20, 14, 0, 0, 0));
    EXPECT_TRUE(isColour(20, 5, 1, 1, 1));
    EXPECT_TRUE(isColour(31, 15, 1, 1, 1));
}

TEST_F(Drawing, AFlatArcIsALineThroughItsEndPoints) {
    // Radius x 0: the arc from 0 to pi/2 on the y radius 10 runs from the
    // centre (20, 20) to (20, 30).
    clear();
    jgraphics_set_source_rgba(g, 0, 0, 0, 1);
    jgraphics_set_line_width(g, 2);
    jgraphics_ovalarc(g, 20, 20, 0, 10, 0, M_PI / 2);
    jgraphics_stroke(g);
    // The line runs along x = 20 and is 2 wide, so it fills columns 19 and 20. It ends at y = 30,
    // which leaves row 32 white.
    EXPECT_TRUE(isColour(20, 25, 0, 0, 0));
    EXPECT_TRUE(isColour(20, 32, 1, 1, 1));
    EXPECT_TRUE(isColour(25, 25, 1, 1, 1));
}

TEST_F(Drawing, AnEllipseIsInscribedInItsRectangleWhateverTheSigns) {
    for (double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        clear();
        jgraphics_set_source_rgba(g, 0, 0, 1, 1);
        // Rectangle (10, 10) to (30, 20) given from either corner.
        if (sign > 0) {
            jgraphics_ellipse(g, 10, 10, 20, 10);
        } else {
            jgraphics_ellipse(g, 30, 20, -20, -10);
        }
        jgraphics_fill(g);
        // The ellipse has its centre at (20, 15) and radii 10 and 5. Pixel (11, 15) lies wholly
        // inside. The inner corner (12, 12) of pixel (11, 11) gives 0.64 + 0.36 = 1, so that pixel
        // only touches the outline.
        EXPECT_TRUE(isColour(20, 15, 0, 0, 1));
        EXPECT_TRUE(isColour(11, 15, 0, 0, 1));
        EXPECT_TRUE(isColour(11, 11, 1, 1, 1));  // the corner is outside
        EXPECT_TRUE(isColour(20, 21, 1, 1, 1));
    }
}

TEST_F(Drawing, AnImageIsDrawnScaledFromItsSourceRectangle) {
    t_jsurface* image = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 2, 2);
    t_jgraphics* ig = jgraphics_create(image);
    jgraphics_set_source_rgba(ig, 1, 0, 0, 1);
    jgraphics_rectangle_fill_fast(ig, 0, 0, 1, 2);  // left column red
    jgraphics_set_source_rgba(ig, 0, 1, 0, 1);
    jgraphics_rectangle_fill_fast(ig, 1, 0, 1, 2);  // right column green
    // The image's own context is finished before the image is used as a source. The surface
    // outlives it and is destroyed separately at the end.
    jgraphics_destroy(ig);
    clear();
    jgraphics_image_surface_draw(g, image, {0, 0, 2, 2}, {10, 10, 20, 20});
    // Each source pixel becomes 10 wide, with centres at x = 15 and x = 25. The samples at 12 and
    // 27 lie outside the span between them, so smoothing between the two colours cannot affect the
    // result.
    EXPECT_TRUE(isColour(12, 20, 1, 0, 0));
    EXPECT_TRUE(isColour(27, 20, 0, 1, 0));
    EXPECT_TRUE(isColour(9, 20, 1, 1, 1));
    EXPECT_TRUE(isColour(31, 20, 1, 1, 1));
    // Only the right column, into a small square.
    clear();
    // No red may bleed in from beyond the source rectangle. Pixel (1, 1) samples source x = 1 +
    // 1.5/4 = 1.375, where plain linear smoothing across the whole image would mix in about an
    // eighth of the left column.
    jgraphics_image_surface_draw(g, image, {1, 0, 1, 2}, {0, 0, 4, 4});
    EXPECT_TRUE(isColour(1, 1, 0, 1, 0));
    EXPECT_TRUE(isColour(5, 1, 1, 1, 1));
    // Enlarged so that almost all of it lies outside the surface: the visible
    // part still shows the right pixels. Source x = 1, between the centres of
    // two red pixels, lands on x = 20.
    t_jsurface* strip = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 3, 1);
    t_jgraphics* sg = jgraphics_create(strip);
    jgraphics_set_source_rgba(sg, 1, 0, 0, 1);
    jgraphics_rectangle_fill_fast(sg, 0, 0, 2, 1);
    jgraphics_set_source_rgba(sg, 0, 1, 0, 1);
    jgraphics_rectangle_fill_fast(sg, 2, 0, 1, 1);
    jgraphics_destroy(sg);
    clear();
    // The scale is 1000, so the surface's 40 columns show only source x from 0.98 to 1.02. Green
    // begins at source x = 2, which is x = 1020, so any green here would mean that cutting the
    // image to its visible part had shifted it.
    jgraphics_image_surface_draw(g, strip, {0, 0, 3, 1}, {20 - 1000, 10, 3000, 1000});
    EXPECT_TRUE(isColour(10, 20, 1, 0, 0));
    EXPECT_TRUE(isColour(30, 20, 1, 0, 0));
    EXPECT_TRUE(isColour(30, 5, 1, 1, 1));
    jgraphics_surface_destroy(strip);
    EXPECT_EQ(graphicsStatus(g), "no error");
    jgraphics_surface_destroy(image);
}

TEST(GraphicsSurface, SizesOutsideTheEnginesRangeGiveNoSurface) {
    EXPECT_EQ(jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 0, 5), nullptr);
    EXPECT_EQ(jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 5, -1), nullptr);
    EXPECT_EQ(jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 40000, 1), nullptr);
    EXPECT_EQ(jgraphics_create(nullptr), nullptr);
    EXPECT_EQ(jgraphics_image_surface_get_width(nullptr), 0);
    // The colour starts as opaque white, so an alpha of 0 proves that the call writes its result
    // even without a surface.
    t_jrgba c{1, 1, 1, 1};
    jgraphics_image_surface_get_pixel(nullptr, 0, 0, &c);
    EXPECT_EQ(c.alpha, 0);
}

TEST(GraphicsSurface, PixelsReadBackUnpremultipliedAndLockedPixelsArePremultiplied) {
    t_jsurface* s = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 3, 1);
    t_jgraphics* g = jgraphics_create(s);
    jgraphics_set_source_rgba(g, 1, 0, 0, 0.5);
    jgraphics_rectangle_fill_fast(g, 1, 0, 1, 1);
    jgraphics_destroy(g);
    t_jrgba c;
    jgraphics_image_surface_get_pixel(s, 1, 0, &c);
    EXPECT_NEAR(c.red, 1, 0.01);
    EXPECT_NEAR(c.alpha, 0.5, 0.01);
    // The surface is 3 wide, so x = 3 is the first column outside. c still holds the
    // half-transparent red from the previous read, so the 0 has to come from this call.
    jgraphics_image_surface_get_pixel(s, 3, 0, &c);  // outside
    EXPECT_EQ(c.alpha, 0);
    unsigned char* data = nullptr;
    int stride = 0;
    // The returned pointer addresses the first pixel of the locked rectangle, here (1, 0), and not
    // the start of the surface's row.
    jgraphics_image_surface_lockpixels(s, 1, 0, 1, 1, &data, &stride);
    ASSERT_NE(data, nullptr);
    // The pixel is one 32-bit word in native byte order with alpha in the top byte, so shifts find
    // the channels on either endianness. Copying the bytes avoids reading them through a pointer
    // of another type.
    uint32_t p;
    std::memcpy(&p, data, 4);
    EXPECT_EQ(p >> 24, 128u);            // alpha 0.5 of 255, rounded
    EXPECT_EQ((p >> 16) & 0xff, 128u);   // red premultiplied
    EXPECT_EQ(p & 0xffff, 0u);
    jgraphics_image_surface_unlockpixels(s, 1, 0, 1, 1, data, stride);
    // Columns 2 and 3 are asked for, but the last one is 2. A partly outside rectangle is refused
    // whole: data, which still held the earlier pointer, becomes null, and there is nothing to
    // unlock.
    jgraphics_image_surface_lockpixels(s, 2, 0, 2, 1, &data, &stride);  // out of range
    EXPECT_EQ(data, nullptr);
    jgraphics_surface_destroy(s);
}

// ------------------------------------------------------------------ files

class GraphicsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        initialise();
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a string literal. The resulting folder becomes the default one, which lets tests
        // pass a bare file name with path_getdefault().
        char pattern[] = "/tmp/kovra-graphics-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        setDefaultFolder(folder);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal cannot abort the
        // teardown.
        fs::remove_all(folder, ec);
        EXPECT_TRUE(pumpUntilIdle(5s));
    }
    std::string file(const std::string& name) const { return folder + "/" + name; }
    void writeBytes(const std::string& name, const std::vector<unsigned char>& bytes) const {
        // The stream is a temporary that is closed at the end of this statement, so the bytes are
        // in the file before a test loads it.
        std::ofstream(file(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::string folder;
};

// What libpng itself reads from a file: size, pHYs and straight RGBA rows.
struct PngRead {
    // ok is set only after 8-bit RGBA rows have been copied. A file of another pixel layout still
    // fills in the size and pHYs fields, so tests check ok first.
    bool ok = false;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    bool hasPhys = false;
    png_uint_32 xPerUnit = 0;
    png_uint_32 yPerUnit = 0;
    int unit = -1;
    std::vector<unsigned char> rgba;
};

// unique_ptr does not call its deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Reading with libpng directly keeps the export tests independent of the host's own image loader.
// Any failure comes back as a result with ok false.
PngRead readPng(const std::string& name) {
    PngRead r;
    std::unique_ptr<FILE, FileCloser> f(std::fopen(name.c_str(), "rb"));
    if (!f) {
        return r;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, so it has to be set before the first
    // call that reads. A fresh result is returned because locals changed after setjmp have no
    // dependable value after the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return PngRead{};
    }
    png_init_io(png, f.get());
    // No transformation is asked for, so the rows hold the samples as the file stores them. They
    // belong to the libpng structures and must be copied before those are destroyed.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    r.width = png_get_image_width(png, info);
    r.height = png_get_image_height(png, info);
    r.hasPhys = png_get_pHYs(png, info, &r.xPerUnit, &r.yPerUnit, &r.unit) != 0;
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB_ALPHA &&
        png_get_bit_depth(png, info) == 8) {
        png_bytepp rows = png_get_rows(png, info);
        for (png_uint_32 y = 0; y < r.height; ++y) {
            r.rgba.insert(r.rgba.end(), rows[y], rows[y] + r.width * 4);
        }
        r.ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return r;
}

TEST_F(GraphicsFiles, WritePngRecordsTheResolutionInAPhysChunk) {
    struct Case {
        long dpi;
        png_uint_32 perMetre;  // dpi / 0.0254, rounded
    } cases[] = {{72, 2835}, {144, 5669}, {300, 11811}, {0, 2835}, {-5, 2835}};
    // 72 / 0.0254 is 2834.65, which rounds to 2835, and 144 / 0.0254 is 5669.29, which rounds down
    // to 5669. A resolution of 0 or less is written as 72.
    t_jsurface* s = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 3, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        ASSERT_EQ(jgraphics_image_surface_writepng(s, "out.png", path_getdefault(), c.dpi),
                  MAX_ERR_NONE);
        PngRead r = readPng(file("out.png"));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.width, 3u);
        EXPECT_EQ(r.height, 2u);
        ASSERT_TRUE(r.hasPhys);
        EXPECT_EQ(r.unit, PNG_RESOLUTION_METER);
        EXPECT_EQ(r.xPerUnit, c.perMetre);
        EXPECT_EQ(r.yPerUnit, c.perMetre);
    }
    jgraphics_surface_destroy(s);
}

TEST_F(GraphicsFiles, WritePngStoresStraightColoursThatReadBackTheSame) {
    t_jsurface* s = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 3, 1);
    t_jgraphics* g = jgraphics_create(s);
    jgraphics_set_source_rgba(g, 1, 0, 0, 1);
    jgraphics_rectangle_fill_fast(g, 0, 0, 1, 1);
    jgraphics_set_source_rgba(g, 0, 0, 1, 0.5);
    jgraphics_rectangle_fill_fast(g, 1, 0, 1, 1);
    jgraphics_destroy(g);  // pixel 2 stays transparent
    // Here the file is named by its full path with path 0, while the resolution test passes a bare
    // name with the default folder. Both forms have to work.
    ASSERT_EQ(jgraphics_image_surface_writepng(s, file("c.png").c_str(), 0, 72), MAX_ERR_NONE);
    PngRead r = readPng(file("c.png"));
    ASSERT_TRUE(r.ok);
    // The blue pixel is stored as 255 with alpha 128. Premultiplied data written out unchanged
    // would show 128 in both places.
    std::vector<unsigned char> want = {255, 0, 0, 255, 0, 0, 255, 128, 0, 0, 0, 0};
    EXPECT_EQ(r.rgba, want);

    t_jsurface* back = jgraphics_image_surface_create_from_file("c.png", path_getdefault());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(jgraphics_image_surface_get_width(back), 3);
    EXPECT_EQ(jgraphics_image_surface_get_height(back), 1);
    t_jrgba c;
    jgraphics_image_surface_get_pixel(back, 1, 0, &c);
    EXPECT_NEAR(c.blue, 1, 0.01);
    // The tolerance is narrow enough to tell 128/255 = 0.50196 from exactly 0.5, so the stored
    // alpha byte must survive the round trip.
    EXPECT_NEAR(c.alpha, 128 / 255.0, 0.001);
    jgraphics_surface_destroy(back);
    jgraphics_surface_destroy(s);
}

TEST_F(GraphicsFiles, WritePngIntoAMissingFolderFails) {
    t_jsurface* s = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, 1, 1);
    // The folder "none" does not exist and the writer does not create it. A null surface, tried
    // next, gives a different error code from a failed write.
    EXPECT_EQ(jgraphics_image_surface_writepng(s, file("none/x.png").c_str(), 0, 72),
              MAX_ERR_GENERIC);
    EXPECT_EQ(jgraphics_image_surface_writepng(nullptr, file("x.png").c_str(), 0, 72),
              MAX_ERR_INVALID_PTR);
    jgraphics_surface_destroy(s);
}

TEST_F(GraphicsFiles, AnImageInAnotherFormatLoadsThroughTheImageLoader) {
    // A 2 × 1 BMP, 24 bits, bottom-up rows padded to 4 bytes, pixels in BGR:
    // blue then white.
    std::vector<unsigned char> bmp = {
        'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,                // file header
        40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,  // info header
        8, 0, 0, 0, 0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        255, 0, 0, 255, 255, 255, 0, 0,  // one row
    };
    writeBytes("two.bmp", bmp);
    t_jsurface* s = jgraphics_image_surface_create_from_file("two.bmp", path_getdefault());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(jgraphics_image_surface_get_width(s), 2);
    EXPECT_EQ(jgraphics_image_surface_get_height(s), 1);
    t_jrgba c;
    jgraphics_image_surface_get_pixel(s, 0, 0, &c);
    // The first pixel is blue, so reading the BGR bytes as RGB would swap this check with the one
    // for red.
    EXPECT_NEAR(c.blue, 1, 0.001);
    EXPECT_NEAR(c.red, 0, 0.001);
    // 24-bit pixels carry no alpha, so the loaded surface must be fully opaque.
    EXPECT_NEAR(c.alpha, 1, 0.001);
    jgraphics_image_surface_get_pixel(s, 1, 0, &c);
    EXPECT_NEAR(c.red, 1, 0.001);
    EXPECT_NEAR(c.green, 1, 0.001);
    jgraphics_surface_destroy(s);
}

TEST_F(GraphicsFiles, UnreadableOrOversizedImagesGiveNoSurface) {
    // A PNG header claiming 100000 × 100000 pixels, with no data after it.
    std::vector<unsigned char> huge = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                       'I', 'H', 'D', 'R', 0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0,
                                       8, 6, 0, 0, 0, 0, 0, 0, 0};
    // At 4 bytes a pixel the claimed size would need 40 GB, so the loader has to give up on the
    // header's numbers or the absent data without returning a surface.
    writeBytes("huge.png", huge);
    writeBytes("text.png", {'h', 'e', 'l', 'l', 'o'});
    writeBytes("empty.png", {});
    // A name ending in .png promises nothing: one file holds plain text, one is empty and
    // missing.png is never written. Each must give null and not an empty surface.
    for (const char* name : {"huge.png", "text.png", "empty.png", "missing.png", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(jgraphics_image_surface_create_from_file(name, path_getdefault()), nullptr);
    }
    EXPECT_EQ(jgraphics_image_surface_create_from_file(nullptr, path_getdefault()), nullptr);
}

TEST_F(GraphicsFiles, LocatefileCallsAreCounted) {
    // The counter keeps running across tests in the same process, so only the difference is
    // meaningful.
    long before = fileLookups();
    char name[MAX_PATH_CHARS] = "nothing-here.svg";
    short path = 0;
    // A nonzero result means nothing was found. The failed search still counts as one lookup.
    EXPECT_NE(locatefile_extended(name, &path, nullptr, nullptr, 0), 0);
    EXPECT_EQ(fileLookups(), before + 1);
}

}  // namespace
