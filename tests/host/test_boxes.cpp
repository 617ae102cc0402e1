// Boxes in the patcher view: the standard box attributes, the paint of the
// view (order, clipping, background and border), repaints asked for from any
// thread, attribute notifications, the cache of layer images, the view's
// "getimage", and mouse events. Everything goes through the test box
// kovra.hostview (tests/host/plugins/hostview.cpp).
#include "patch.h"

#include "kovra/graphics_control.h"
#include "kovra/max.h"

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kovra::test;
using namespace kovra::host;

// Every comparison with NaN is false, so a size check written as "refuse if below 1" would let it
// through. It therefore needs its own cases below, as does infinity, which passes any lower bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Channels are whole numbers so that tests can compare pixels exactly; the defaulted comparison is
// what EXPECT_EQ calls.
struct Rgba {
    int r, g, b, a;  // 0..255, straight
    bool operator==(const Rgba&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a colour when a check fails. It
// must stay in the same namespace as Rgba, or failures would show raw bytes.
std::ostream& operator<<(std::ostream& o, const Rgba& c) {
    return o << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
// Alpha 0, not white: this tells a pixel outside the view from the view's white background.
constexpr Rgba kClear{0, 0, 0, 0};

// Borrows the surface: the caller still owns it and must destroy it.
Rgba pixelOf(t_jsurface* s, int x, int y) {
    t_jrgba c{};
    jgraphics_image_surface_get_pixel(s, x, y, &c);
    // Rounds to the nearest step, so 0.5 gives 127.5 and then 128. Plain truncation would turn a
    // value a hair below 1 into 254 and break the exact comparisons.
    auto byte = [](double v) { return int(std::lround(v * 255)); };
    return {byte(c.red), byte(c.green), byte(c.blue), byte(c.alpha)};
}

// The view's pixel as the last paint left it.
Rgba viewPixel(int x, int y) {
    // The image is a surface this function has to release. It doesn't paint, so a test must have
    // painted first, and there must be a view, since without one viewImage gives null.
    t_jsurface* s = viewImage();
    Rgba c = pixelOf(s, x, y);
    jgraphics_surface_destroy(s);
    return c;
}

class Boxes : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body. Pumping afterwards finishes
    // work already queued, so that it isn't mixed up with what the test itself causes.
    void SetUp() override {
        ASSERT_TRUE(setViewSize(640, 480));
        patch.pumpUntilIdle();
    }
    // The view's size is set through a free function, not through the patch member, and some tests
    // shrink or remove the view. Setting the size again also brings a removed view back. The patch
    // member still exists at this point.
    void TearDown() override { setViewSize(640, 480); }

    // Everything the box reported since the last call, and forget it.
    Texts take(Recorder& r) {
        // The texts are copied out before the recorder is cleared, so a check made after each step
        // sees just the messages of that step.
        Texts t = r.texts();
        r.clear();
        return t;
    }

    Patch patch;
};

// ------------------------------------------------------------ attributes

TEST_F(Boxes, ABoxHasTheStandardAttributesWithTheirDefaults) {
    t_object* x = patch.create("kovra.hostview");
    // Starts with values other than the expected ones, so a call that reports success but writes
    // nothing fails the checks on x and y. The colour further down starts as the exact opposite of
    // opaque black for the same reason.
    t_rect r{1, 1, 1, 1};
    ASSERT_EQ(jbox_get_rect_for_view(x, viewObject(), &r), MAX_ERR_NONE);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.width, 100);
    EXPECT_EQ(r.height, 100);
    EXPECT_STREQ(jbox_get_fontname(x)->s_name, "DejaVu Sans");
    EXPECT_EQ(jbox_get_fontsize(x), 12);
    EXPECT_EQ(jbox_get_font_slant(x), JGRAPHICS_FONT_SLANT_NORMAL);
    EXPECT_EQ(jbox_get_font_weight(x), JGRAPHICS_FONT_WEIGHT_NORMAL);
    t_jrgba c{1, 1, 1, 0};
    jbox_get_color(x, &c);
    EXPECT_EQ(c.red, 0);
    EXPECT_EQ(c.green, 0);
    EXPECT_EQ(c.blue, 0);
    EXPECT_EQ(c.alpha, 1);
    EXPECT_EQ(object_attr_getlong(x, gensym("ignoreclick")), 0);
    EXPECT_EQ(jbox_get_patcher(x), patcherObject());
    EXPECT_EQ(jpatcher_get_firstview(jbox_get_patcher(x)), viewObject());
    EXPECT_NE(viewObject(), nullptr);
    char text[64];
    // The default is read as text, in which whole floats keep their decimal point: 100 becomes
    // "100.".
    ASSERT_EQ(object_attr_getproperty(x, gensym("patching_rect"), gensym("default"), text,
                                      sizeof(text)),
              MAX_ERR_NONE);
    EXPECT_STREQ(text, "0. 0. 100. 100.");
}

TEST_F(Boxes, BoxTextSetsTheStandardAttributes) {
    t_object* x = patch.create(
        "kovra.hostview @patching_rect 10 20.5 30 40 @fontname \"DejaVu Serif\" @fontsize 9 "
        "@fontface 3 @color 0.25 0.5 0.75 1 @ignoreclick 1");
    // The box text gives y as 20.5 to show that coordinates keep their fraction. The colour uses
    // 0.25, 0.5 and 0.75 because binary floating point holds them exactly, so comparing with
    // EXPECT_EQ works without a tolerance.
    t_rect r{};
    jbox_get_rect_for_view(x, viewObject(), &r);
    EXPECT_EQ(r.x, 10);
    EXPECT_EQ(r.y, 20.5);
    EXPECT_EQ(r.width, 30);
    EXPECT_EQ(r.height, 40);
    EXPECT_STREQ(jbox_get_fontname(x)->s_name, "DejaVu Serif");
    EXPECT_EQ(jbox_get_fontsize(x), 9);
    // A fontface of 3 is bold (1) plus italic (2), so the one attribute must show up in both the
    // slant and the weight.
    EXPECT_EQ(jbox_get_font_slant(x), JGRAPHICS_FONT_SLANT_ITALIC);
    EXPECT_EQ(jbox_get_font_weight(x), JGRAPHICS_FONT_WEIGHT_BOLD);
    t_jrgba c{};
    jbox_get_color(x, &c);
    EXPECT_EQ(c.red, 0.25);
    EXPECT_EQ(c.green, 0.5);
    EXPECT_EQ(c.blue, 0.75);
    EXPECT_EQ(object_attr_getlong(x, gensym("ignoreclick")), 1);
}

TEST_F(Boxes, AnObjectThatIsNoBoxHasNoRectangleAndNoPatcher) {
    t_object* x = patch.create("kovra.hostbox");
    t_rect r{1, 2, 3, 4};
    EXPECT_EQ(jbox_get_rect_for_view(x, viewObject(), &r), MAX_ERR_GENERIC);
    // A refused call must leave the caller's rectangle as it was, so x is still 1.
    EXPECT_EQ(r.x, 1);
    EXPECT_EQ(jbox_get_patcher(x), nullptr);
    EXPECT_EQ(jbox_get_rect_for_view(nullptr, nullptr, &r), MAX_ERR_GENERIC);
    EXPECT_EQ(jpatcher_get_firstview(nullptr), nullptr);
    // Here the argument is a real object but not a patcher, a different case from the null just
    // above.
    EXPECT_EQ(jpatcher_get_firstview(x), nullptr);
    EXPECT_EQ(patcherview_get_jgraphics(viewObject()), nullptr);  // not inside a paint
    EXPECT_FALSE(mouseEvent(x, MouseEvent::Down, 1, 1));
}

TEST_F(Boxes, AnAttributeChangeNotifiesTheBoxAndRepaintsIt) {
    t_object* x = patch.create("kovra.hostview @patching_rect 0 0 20 20 @fill 1");
    Recorder& out = patch.record(x, 0);
    // Making the box asks for a paint by itself; waiting for it gives the later counts a known
    // start at 1.
    ASSERT_TRUE(patch.pumpUntil([&] { return paintCount(x) == 1; }));
    EXPECT_TRUE(take(out).empty());  // creation sends no notification
    // With no colour given, the fill uses the default opaque black.
    EXPECT_EQ(viewPixel(5, 5), (Rgba{0, 0, 0, 255}));
    patch.send(x, "color 1 0 0 1");
    EXPECT_EQ(take(out), Texts{"notify color"});
    EXPECT_EQ(paintCount(x), 1);  // not painted before the main loop runs
    ASSERT_TRUE(patch.pumpUntil([&] { return paintCount(x) == 2; }));
    EXPECT_EQ(viewPixel(5, 5), kRed);
    patch.send(x, "patching_rect 30 0 20 20");
    EXPECT_EQ(take(out), Texts{"notify patching_rect"});
    ASSERT_TRUE(patch.pumpUntil([&] { return paintCount(x) == 3; }));
    // The box's old place must turn white again, so a move has to repaint more than the box's new
    // rectangle.
    EXPECT_EQ(viewPixel(5, 5), kWhite);
    EXPECT_EQ(viewPixel(35, 5), kRed);
    // This goes through the attribute call instead of a message to the box, and the notification
    // must come either way.
    object_attr_setlong(x, gensym("fill"), 0);  // the box's own attributes too
    EXPECT_EQ(take(out), Texts{"notify fill"});
}

// ------------------------------------------------------------ paint

TEST_F(Boxes, EachBoxPaintsClippedToItsRectangleInCreationOrder) {
    // The first fills far beyond its rectangle; the second, made later,
    // overlaps it and is painted on top.
    patch.create("kovra.hostview @patching_rect 10 10 40 30 @fill 2 @color 1 0 0 1");
    // This box covers x 40 to 69 and y 20 to 49, and so shares x 40 to 49 and y 20 to 39 with the
    // first one.
    patch.create("kovra.hostview @patching_rect 40 20 30 30 @fill 1 @color 0 0 1 1");
    ASSERT_TRUE(paintView());
    // The points sit on both sides of each edge. The first box starts at 10 and is 40 wide, so 49
    // is its last red column and 50 is white again. At (39, 20) it still shows red, while at (40,
    // 20) the later box covers it with blue.
    struct Case {
        int x, y;
        Rgba expected;
    } cases[] = {
        {9, 9, kWhite},   {10, 10, kRed},   {49, 10, kRed},  {50, 10, kWhite},
        {10, 39, kRed},   {10, 40, kWhite}, {39, 20, kRed},  {40, 20, kBlue},
        {49, 39, kBlue},  {69, 49, kBlue},  {70, 49, kWhite}, {69, 50, kWhite},
        {0, 0, kWhite},   {639, 479, kWhite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        EXPECT_EQ(viewPixel(c.x, c.y), c.expected);
    }
}

TEST_F(Boxes, TheHostDrawsTheBackgroundAndBorderThatGetdrawparamsGives) {
    patch.create("kovra.hostview @patching_rect 10 10 20 20 @bgcolor 0 1 0 1 @border 2");
    ASSERT_TRUE(paintView());
    // A 2-pixel border inside the box's edge in the host's border colour,
    // then the fill colour inside it.
    auto grey = [](Rgba c) {
        // Half of 255 is 127.5, which may round either way, so 127 to 129 are accepted. The three
        // channels must still be equal and the pixel opaque.
        return c.r == c.g && c.g == c.b && std::abs(c.r - 128) <= 1 && c.a == 255;
    };
    // The box spans 10 to 29 in both directions. The border takes 10 and 11 on one side and 28 and
    // 29 on the other, which leaves 12 to 27 for the fill; 9 and 30 lie just outside.
    EXPECT_EQ(viewPixel(9, 9), kWhite);
    EXPECT_PRED1(grey, viewPixel(10, 10));
    EXPECT_PRED1(grey, viewPixel(11, 20));
    EXPECT_EQ(viewPixel(12, 12), kGreen);
    EXPECT_EQ(viewPixel(27, 27), kGreen);
    EXPECT_PRED1(grey, viewPixel(28, 20));
    EXPECT_PRED1(grey, viewPixel(29, 29));
    EXPECT_EQ(viewPixel(30, 30), kWhite);
}

TEST_F(Boxes, ARedrawAskedForFromAnyThreadPaintsOnceOnTheMainThread) {
    t_object* x = patch.create("kovra.hostview @patching_rect 0 0 10 10");
    // The layer makes each paint send messages from the outlet. Without it the recorder would stay
    // empty and the thread check at the end would have nothing to look at.
    patch.send(x, "layer a 4 4 0 0");
    Recorder& out = patch.record(x, 0);
    ASSERT_TRUE(patch.pumpUntil([&] { return paintCount(x) == 1; }));
    ASSERT_TRUE(patch.pumpUntilIdle());
    // Taken after the pump has gone idle, since the layer message may have caused a further paint
    // after the first one.
    const long before = paintCount(x);
    out.clear();
    std::thread other([&] {
        for (int i = 0; i < 5; ++i) {
            jbox_redraw(reinterpret_cast<t_jbox*>(x));
        }
    });
    // The main loop doesn't run until the join is over, so all five requests are in by then and
    // must still be waiting, with no paint done on the other thread.
    other.join();
    EXPECT_TRUE(redrawPending());
    EXPECT_EQ(paintCount(x), before);
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_FALSE(redrawPending());
    // Five requests made before the loop runs merge into a single paint.
    EXPECT_EQ(paintCount(x), before + 1);
    ASSERT_FALSE(out.messages().empty());
    for (const Message& m : out.messages()) {
        EXPECT_EQ(m.thread, std::this_thread::get_id());
    }
}

TEST_F(Boxes, APatcherWithoutAViewHasNoFirstViewAndPaintsNothing) {
    t_object* x = patch.create("kovra.hostview");
    removeView();
    EXPECT_EQ(jpatcher_get_firstview(jbox_get_patcher(x)), nullptr);
    EXPECT_EQ(viewObject(), nullptr);
    EXPECT_FALSE(paintView());
    EXPECT_EQ(viewImage(), nullptr);
    // A redraw asked for without a view must neither paint nor keep the loop from going idle.
    const long before = paintCount(x);
    patch.send(x, "redraw");
    ASSERT_TRUE(patch.pumpUntilIdle());
    EXPECT_EQ(paintCount(x), before);
    // Setting a size makes a new view, and the patcher must then report it as its first view.
    ASSERT_TRUE(setViewSize(64, 32));
    EXPECT_NE(jpatcher_get_firstview(jbox_get_patcher(x)), nullptr);
    ASSERT_TRUE(paintView());
    t_jsurface* s = viewImage();
    EXPECT_EQ(jgraphics_image_surface_get_width(s), 64);
    EXPECT_EQ(jgraphics_image_surface_get_height(s), 32);
    jgraphics_surface_destroy(s);
    // An empty side and a side of 40000 are both refused, even though the other side is fine.
    EXPECT_FALSE(setViewSize(0, 10));
    EXPECT_FALSE(setViewSize(10, 40000));
}

TEST_F(Boxes, PaintingIsRefusedAwayFromTheMainThread) {
    // Starts as true, so that false can come only from the call made on the other thread. It is
    // read after the join, so the threads don't race for it.
    bool painted = true;
    std::thread other([&] { painted = paintView(); });
    other.join();
    EXPECT_FALSE(painted);
}

// ------------------------------------------------------------ the layer cache

TEST_F(Boxes, TheLayerCacheRedrawsOnlyWhenItMust) {
    t_object* x = patch.create("kovra.hostview @patching_rect 0 0 50 50");
    Recorder& out = patch.record(x, 0);
    t_symbol* a = gensym("a");
    ASSERT_TRUE(patch.pumpUntilIdle());
    // Drops whatever the box's first paints reported, as the steps compare the complete list of
    // messages.
    out.clear();
    // Each step: what is sent to the box before a paint, and what the paint
    // reports for layer a: start 1 is a fresh context, start 0 none;
    // painted 0 drew the cached image, -1 (MAX_ERR_GENERIC) had none.
    struct Step {
        // The steps run on one box and build on each other, so their order matters. A refused size
        // also drops the cached image: 10 by 11 is valid before the 0.5 step, yet has to be drawn
        // afresh after it. The pixel limit lies between 4096 x 4096 = 16777216, which is accepted,
        // and 4097 x 4096 = 16781312, which isn't. Null sends nothing and just paints again.
        const char* before;
        Texts expected;
    } steps[] = {
        {"layer a 10 10 0 0", {"start a 1", "drawing a", "painted a 0"}},
        {nullptr, {"start a 0", "painted a 0"}},
        {"invalidate a", {"start a 1", "drawing a", "painted a 0"}},
        {"layer a 10 11 0 0", {"start a 1", "drawing a", "painted a 0"}},
        {"layer a 9.2 10.01 0 0", {"start a 0", "painted a 0"}},  // rounded up: 10 x 11
        {"layer a 9.2 10.01 5 5", {"start a 0", "painted a 0"}},  // only placed elsewhere
        {"layer a 0.5 10 0 0", {"start a 0", "painted a -1"}},     // refused: below 1
        {"layer a 10 11 0 0", {"start a 1", "drawing a", "painted a 0"}},
        {"layer a 0 10 0 0", {"start a 0", "painted a -1"}},
        {"layer a -3 10 0 0", {"start a 0", "painted a -1"}},
        {"layer a 10 nan 0 0", {"start a 0", "painted a -1"}},
        {"layer a inf 10 0 0", {"start a 0", "painted a -1"}},
        {"layer a 32768 1 0 0", {"start a 0", "painted a -1"}},    // a side too long
        {"layer a 32767 1 0 0", {"start a 1", "drawing a", "painted a 0"}},
        {"layer a 4097 4096 0 0", {"start a 0", "painted a -1"}},  // too many pixels
        {"layer a 4096 4096 0 0", {"start a 1", "drawing a", "painted a 0"}},
        {nullptr, {"start a 0", "painted a 0"}},
        {"invalidate b", {"start a 0", "painted a 0"}},  // another name
    };
    // Running total of the paints that had to draw layer a, checked against the host's own count
    // after each step.
    long fresh = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.before ? s.before : "(nothing)");
        if (s.before) {
            // "nan" and "inf" are symbols in box text; send them as floats.
            std::vector<t_atom> atoms = parseAtoms(s.before);
            for (t_atom& atom : atoms) {
                if (atom.a_type == A_SYM && atom.a_w.w_sym == gensym("nan")) {
                    atom_setfloat(&atom, kNaN);
                } else if (atom.a_type == A_SYM && atom.a_w.w_sym == gensym("inf")) {
                    atom_setfloat(&atom, kInf);
                }
            }
            // The first atom is the message name and the rest are its arguments: "layer a 10 10 0
            // 0" is sent as "layer" with five atoms.
            patch.send(x, atom_getsym(atoms.data()),
                       std::vector<t_atom>(atoms.begin() + 1, atoms.end()));
        }
        ASSERT_TRUE(paintView());
        EXPECT_EQ(take(out), s.expected);
        // A list of three reports means start, drawing and painted, that is, a fresh drawing;
        // cached and refused steps have two. The comparison adds 1 or 0.
        fresh += s.expected.size() == 3;
        EXPECT_EQ(layerRedraws(x, a), fresh);
    }
}

TEST_F(Boxes, ALayerImageIsPaintedAtItsPlaceInBoxCoordinates) {
    t_object* x = patch.create("kovra.hostview @patching_rect 100 100 50 50");
    patch.send(x, "layer a 10.5 10 5 5 1 0 0 1");  // 11 x 10 pixels at (105, 105)
    patch.send(x, "layer b 3 3 -1 -1 0 0 1 1");    // partly outside the box: clipped
    ASSERT_TRUE(paintView());
    // Layer a covers x 105 to 115 and y 105 to 114, so 116 and 115 are the first white column and
    // row after it. Layer b would cover 99 to 101, but the box starts at 100, so (99, 99) stays
    // white and just 100 and 101 turn blue.
    struct Case {
        int x, y;
        Rgba expected;
    } cases[] = {
        {104, 105, kWhite}, {105, 104, kWhite}, {105, 105, kRed},  {115, 114, kRed},
        {116, 114, kWhite}, {115, 115, kWhite}, {99, 99, kWhite},  {100, 100, kBlue},
        {101, 101, kBlue},  {102, 102, kWhite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        EXPECT_EQ(viewPixel(c.x, c.y), c.expected);
    }
}

TEST_F(Boxes, AnInvalidationInsideThePaintKeepsTheNewImageStale) {
    t_object* x = patch.create("kovra.hostview");
    Recorder& out = patch.record(x, 0);
    ASSERT_TRUE(patch.pumpUntilIdle());
    patch.send(x, "layer a 5 5 0 0");
    patch.send(x, "invalidate_during a");
    ASSERT_TRUE(paintView());
    // The image just drawn is still shown in this paint although it was invalidated meanwhile. The
    // next paint must then draw it again instead of taking it as valid.
    EXPECT_EQ(take(out), (Texts{"start a 1", "drawing a", "painted a 0"}));
    ASSERT_TRUE(paintView());
    EXPECT_EQ(take(out), (Texts{"start a 1", "drawing a", "painted a 0"}));
    patch.send(x, "invalidate_during \"\"");
    ASSERT_TRUE(paintView());
    // This paint still draws afresh because of the invalidation made during the paint before it.
    // No new one comes this time, so the following paint can use the cache.
    EXPECT_EQ(take(out), (Texts{"start a 1", "drawing a", "painted a 0"}));
    ASSERT_TRUE(paintView());
    EXPECT_EQ(take(out), (Texts{"start a 0", "painted a 0"}));
}

TEST_F(Boxes, AnInvalidationFromAnotherThreadWhileTheImageIsDrawnKeepsItStale) {
    t_object* x = patch.create("kovra.hostview");
    ASSERT_TRUE(patch.pumpUntilIdle());
    patch.send(x, "layer a 5 5 0 0");
    // While the paint is between start and end, another thread invalidates.
    tapOutlet(x, 0, [x](t_symbol* s, long, const t_atom*) {
        if (s == gensym("drawing")) {
            // Joining inside the callback makes sure the invalidation happens before the layer is
            // ended. It also means the paint must not hold a lock here that the invalidation waits
            // for, or both threads would hang.
            std::thread([x] { jbox_invalidate_layer(x, nullptr, gensym("a")); }).join();
        }
    });
    ASSERT_TRUE(paintView());
    EXPECT_EQ(layerRedraws(x, gensym("a")), 1);
    ASSERT_TRUE(paintView());
    EXPECT_EQ(layerRedraws(x, gensym("a")), 2);
    // Both paints drew the layer, and each drawing set off one invalidation.
    EXPECT_EQ(layerInvalidations(x, gensym("a")), 2);
}

TEST_F(Boxes, InvalidationsFromAnotherThreadDuringPaintsNeverLoseTheLastOne) {
    t_object* x = patch.create("kovra.hostview");
    ASSERT_TRUE(patch.pumpUntilIdle());
    patch.send(x, "layer a 30 30 0 0");
    patch.send(x, "layer b 20 20 5 5");
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread other([&] {
        while (!stop.load()) {
            // Invalidate first, then ask for the redraw: the paint that follows the last request
            // is then sure to see the last invalidation.
            jbox_invalidate_layer(x, nullptr, gensym("a"));
            jbox_redraw(reinterpret_cast<t_jbox*>(x));
            sent.fetch_add(1);
        }
    });
    // Runs at least 200 paints, and goes on until the other thread has sent at least 10
    // invalidations, so a thread that starts late still overlaps with the painting.
    for (int i = 0; i < 200 || sent.load() < 10; ++i) {
        ASSERT_TRUE(paintView());
    }
    stop = true;
    other.join();
    // Lets the loop carry out a paint that the last request may have left pending. Without this
    // the image could still be stale when the count is taken below.
    ASSERT_TRUE(patch.pumpUntilIdle());
    // After the last invalidation had its paint, the image is valid again;
    // b was never invalidated and was drawn once.
    const long redraws = layerRedraws(x, gensym("a"));
    ASSERT_TRUE(paintView());
    EXPECT_EQ(layerRedraws(x, gensym("a")), redraws);
    EXPECT_EQ(layerRedraws(x, gensym("b")), 1);
    // Each call counts, even one that finds the image already stale. The thread has been joined,
    // so its own tally is final.
    EXPECT_EQ(layerInvalidations(x, gensym("a")), sent.load());
}

TEST_F(Boxes, LayerCallsOutsideAPaintAreRefused) {
    t_object* x = patch.create("kovra.hostview");
    ASSERT_TRUE(patch.pumpUntilIdle());
    t_symbol* a = gensym("a");
    // The box is valid and so is the view; what is lacking is a running paint, and that alone must
    // make the three calls fail.
    EXPECT_EQ(jbox_start_layer(x, viewObject(), a, 10, 10), nullptr);
    EXPECT_EQ(jbox_end_layer(x, viewObject(), a), MAX_ERR_GENERIC);
    EXPECT_EQ(jbox_paint_layer(x, viewObject(), a, 0, 0), MAX_ERR_GENERIC);
    EXPECT_EQ(layerRedraws(x, a), 0);
    // Invalidating is allowed outside a paint, so a null name gets an error of its own here.
    EXPECT_EQ(jbox_invalidate_layer(x, nullptr, nullptr), MAX_ERR_INVALID_PTR);
}

TEST_F(Boxes, FreeingABoxReleasesItsLayerImages) {
    // A box with a big cached image, freed and made again many times: the
    // images go with the box (the sanitizer build reports anything kept).
    for (int i = 0; i < 20; ++i) {
        t_object* x = patch.create("kovra.hostview");
        patch.send(x, "layer a 1000 1000 0 0");
        ASSERT_TRUE(paintView());
        // Each new box starts counting from zero, even if it happens to get the address of the one
        // just freed.
        EXPECT_EQ(layerRedraws(x, gensym("a")), 1);
        patch.free(x);
        // The box is gone by now, and the host must answer for its old pointer with "nothing
        // known": no redraws and no patcher.
        EXPECT_EQ(layerRedraws(x, gensym("a")), 0);
        EXPECT_EQ(jbox_get_patcher(x), nullptr);
    }
}

// ------------------------------------------------------------ getimage

TEST_F(Boxes, TheViewGivesAnImageOfARectangleThatTheCallerReleases) {
    patch.create("kovra.hostview @patching_rect 10 10 20 10 @fill 1 @color 1 0 0 1");
    ASSERT_TRUE(setViewSize(100, 50));
    t_symbol* getimage = gensym("getimage");
    struct Case {
        t_rect rect;
        int width, height;   // 0: no image
        // The corners show which part of the view the image holds. For {9.5, 9.5, 20, 10} the left
        // edge goes down to 9 and the right edge, 29.5, up to 30, which makes 21 columns; likewise
        // 9 to 20 makes 11 rows. Its first pixel is (9, 9), white, and its last is (29, 19), still
        // inside the red box.
        Rgba topLeft, bottomRight;
    } cases[] = {
        {{10, 10, 20, 10}, 20, 10, kRed, kRed},
        {{9.5, 9.5, 20, 10}, 21, 11, kWhite, kRed},       // rounded outwards
        {{90, 40, 20, 20}, 20, 20, kWhite, kClear},       // outside the view: transparent
        {{-5, -5, 10, 10}, 10, 10, kClear, kWhite},
        {{0, 0, 0.5, 3}, 1, 3, kWhite, kWhite},
        {{0, 0, 0, 3}, 0, 0, {}, {}},
        {{0, 0, -2, 3}, 0, 0, {}, {}},
        {{kNaN, 0, 2, 3}, 0, 0, {}, {}},
        {{0, 0, kInf, 3}, 0, 0, {}, {}},
        {{0, 0, 40000, 3}, 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect.x << " " << c.rect.y << " " << c.rect.width
                                        << " " << c.rect.height);
        // The case is const, and the method is handed the address of a rectangle, so it gets a
        // copy of its own.
        t_rect r = c.rect;
        auto* s = static_cast<t_jsurface*>(object_method(viewObject(), getimage, &r));
        if (c.width == 0) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(jgraphics_image_surface_get_width(s), c.width);
        EXPECT_EQ(jgraphics_image_surface_get_height(s), c.height);
        EXPECT_EQ(pixelOf(s, 0, 0), c.topLeft);
        EXPECT_EQ(pixelOf(s, c.width - 1, c.height - 1), c.bottomRight);
        jgraphics_surface_destroy(s);
    }
    // A null rectangle asks for the whole view, here the 100 by 50 set above.
    auto* whole = static_cast<t_jsurface*>(object_method(viewObject(), getimage, nullptr));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(jgraphics_image_surface_get_width(whole), 100);
    EXPECT_EQ(jgraphics_image_surface_get_height(whole), 50);
    jgraphics_surface_destroy(whole);
}

TEST_F(Boxes, GetimagePaintsTheViewFirst) {
    t_object* x = patch.create("kovra.hostview @patching_rect 0 0 10 10 @fill 1");
    ASSERT_TRUE(patch.pumpUntilIdle());
    const long before = paintCount(x);
    t_rect r{0, 0, 10, 10};
    auto* s = static_cast<t_jsurface*>(object_method(viewObject(), gensym("getimage"), &r));
    // Nothing was waiting to be repainted, so this one extra paint comes from getimage itself.
    EXPECT_EQ(paintCount(x), before + 1);
    EXPECT_EQ(pixelOf(s, 5, 5), (Rgba{0, 0, 0, 255}));
    jgraphics_surface_destroy(s);
}

// Lets unique_ptr close the file on every way out of the test, including a failed assertion. The
// pointer doesn't call it for null, so a failed fopen needs no extra care.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

TEST_F(Boxes, TheWholeViewIsWrittenAsAPngFile) {
    patch.create("kovra.hostview @patching_rect 2 1 3 2 @fill 1 @color 0 0 1 1");
    ASSERT_TRUE(setViewSize(8, 4));
    // The name is relative to the patch's folder, which is where the file is opened from next.
    ASSERT_TRUE(writeViewPng("view.png"));
    std::unique_ptr<FILE, FileCloser> f(std::fopen((patch.folder() + "/view.png").c_str(), "rb"));
    ASSERT_TRUE(f);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, where setjmp then returns a value
    // other than zero and the assertion fails. It has to come before the reading calls, or an
    // error in them would have nowhere to return to.
    ASSERT_FALSE(setjmp(png_jmpbuf(png)));
    png_init_io(png, f.get());
    // The identity transform leaves the pixels as stored, so the checks see what was written and
    // not something libpng converted.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    ASSERT_EQ(png_get_image_width(png, info), 8u);
    ASSERT_EQ(png_get_image_height(png, info), 4u);
    // The pixel loop steps 4 bytes per pixel, which is right only for colour with alpha.
    ASSERT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_RGB_ALPHA);
    // The rows belong to the read structures, so they may be used only until those are destroyed
    // below.
    png_bytepp rows = png_get_rows(png, info);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            SCOPED_TRACE(testing::Message() << x << ", " << y);
            // The box is at (2, 1) and 3 by 2 in size, so it covers x 2 to 4 and y 1 to 2.
            const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
            const png_bytep p = rows[y] + 4 * x;
            EXPECT_EQ((Rgba{p[0], p[1], p[2], p[3]}), inside ? kBlue : kWhite);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    // Missing folders aren't created on the way; the write must fail and say so.
    EXPECT_FALSE(writeViewPng("no/such/folder/view.png"));
}

// ------------------------------------------------------------ mouse

TEST_F(Boxes, MouseEventsReachTheBoxByTheDispatchRules) {
    // The box lies at (50, 50), yet the positions below arrive unchanged: events are given in the
    // box's own coordinates.
    t_object* x = patch.create("kovra.hostview @patching_rect 50 50 100 100");
    Recorder& out = patch.record(x, 0);
    ASSERT_TRUE(patch.pumpUntilIdle());
    out.clear();
    struct Step {
        MouseEvent event;
        double x, y;
        long modifiers;
        // The steps share one press. Drag and Up are delivered only between a Down and its Up,
        // while Enter, Move and Leave need no press.
        bool delivered;
        // The text is the routine's name, x, y and the modifiers; the shift key arrives as 2.
        const char* sent;  // null: nothing
    } steps[] = {
        {MouseEvent::Drag, 1, 2, 0, false, nullptr},  // no press yet
        {MouseEvent::Up, 1, 2, 0, false, nullptr},
        {MouseEvent::Enter, 0, 5, 0, true, "mouseenter 0. 5. 0"},
        {MouseEvent::Move, 1.5, -2, 0, true, "mousemove 1.5 -2. 0"},
        {MouseEvent::Down, 10, 20, eShiftKey, true, "mousedown 10. 20. 2"},
        {MouseEvent::Drag, 11, 22, eShiftKey, true, "mousedrag 11. 22. 2"},
        {MouseEvent::Drag, 300, -40, 0, true, "mousedrag 300. -40. 0"},  // outside the box too
        {MouseEvent::Up, 12, 23, 0, true, "mouseup 12. 23. 0"},
        {MouseEvent::Drag, 13, 24, 0, false, nullptr},  // released
        {MouseEvent::Up, 13, 24, 0, false, nullptr},
        {MouseEvent::Leave, 100, 5, 0, true, "mouseleave 100. 5. 0"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.sent ? s.sent : "nothing");
        EXPECT_EQ(mouseEvent(x, s.event, s.x, s.y, s.modifiers), s.delivered);
        EXPECT_EQ(take(out), s.sent ? Texts{s.sent} : Texts{});
    }
}

TEST_F(Boxes, IgnoreclickSuppressesEveryMouseRoutine) {
    t_object* x = patch.create("kovra.hostview @ignoreclick 1");
    Recorder& out = patch.record(x, 0);
    ASSERT_TRUE(patch.pumpUntilIdle());
    out.clear();
    for (MouseEvent e : {MouseEvent::Enter, MouseEvent::Move, MouseEvent::Down, MouseEvent::Drag,
                         MouseEvent::Up, MouseEvent::Leave}) {
        EXPECT_FALSE(mouseEvent(x, e, 1, 1));
    }
    EXPECT_TRUE(out.texts().empty());
    patch.send(x, "ignoreclick 0");
    // Changing the attribute sends a notification of its own, which must not be taken for a mouse
    // message.
    out.clear();
    EXPECT_TRUE(mouseEvent(x, MouseEvent::Down, 1, 1));
    patch.send(x, "ignoreclick 1");  // an event while clicks are ignored ends the press
    EXPECT_FALSE(mouseEvent(x, MouseEvent::Move, 2, 2));
    patch.send(x, "ignoreclick 0");
    out.clear();
    // Clicks are no longer ignored, so this drag is refused just because the earlier press was
    // ended. Otherwise the box would get a drag from a press that was cut off.
    EXPECT_FALSE(mouseEvent(x, MouseEvent::Drag, 2, 2));
    EXPECT_TRUE(out.texts().empty());
}

TEST_F(Boxes, MouseEventsAreDeliveredOnlyOnTheMainThread) {
    t_object* x = patch.create("kovra.hostview");
    Recorder& out = patch.record(x, 0);
    ASSERT_TRUE(patch.pumpUntilIdle());
    out.clear();
    // Starts as true, so a thread that never got to the call would fail the test too.
    bool delivered = true;
    std::thread other([&] { delivered = mouseEvent(x, MouseEvent::Move, 1, 1); });
    other.join();
    EXPECT_FALSE(delivered);
    EXPECT_TRUE(out.texts().empty());
}

}  // namespace
