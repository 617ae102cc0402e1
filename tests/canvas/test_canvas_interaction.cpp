// The canvas paint and its mouse routines, on a test box: the pictures the
// paint leaves in the view, the cached images it asks for, and the messages
// that scripted mouse events send.
#include "canvas_support.h"
#include "patience.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace kovra::test {
namespace {

using namespace kovra::canvas;

// Writes each message as its outlet, a colon and the message text, such as "0: mouse_over L 0 1",
// so that a test can compare a whole reply, order included, with a list of strings.
std::vector<std::string> lines(const Outgoings& out) {
    std::vector<std::string> texts;
    for (const Outgoing& o : out) {
        Message m;
        m.selector = o.selector->s_name;
        m.atoms = o.atoms;
        texts.push_back(std::to_string(o.outlet) + ": " + m.text());
    }
    return texts;
}

using Lines = std::vector<std::string>;

// Joins a model to a test box. Tests send commands and mouse events to the model, then look at the
// view, the recorded image requests or the returned messages. The mouse helpers use the fixture's
// `settings`, so a test changes those fields between events.
class CanvasInteraction : public ::testing::Test {
protected:
    t_symbol* L = gensym("L");
    t_symbol* M = gensym("M");

    void append(t_symbol* layer, const std::string& command) {
        // The layer's name goes in front, so the model receives "L rectangle 20 20 10 10" as the
        // arguments of "append".
        std::vector<t_atom> a = commandAtoms(layer->s_name + std::string(" ") + command);
        model.insertCommand(gensym("append"), static_cast<long>(a.size()), a.data());
    }
    void transform(double xx, double yx, double xy, double yy, double x0, double y0) {
        // The order is xx, yx, xy, yy, x0, y0, the same as in the matrix helpers.
        std::vector<t_atom> a = {floatAtom(xx), floatAtom(yx), floatAtom(xy),
                                 floatAtom(yy), floatAtom(x0), floatAtom(y0)};
        model.transform(6, a.data());
    }
    Picture picture() {
        return {box.images.view.width(), box.images.view.height(), box.images.view.pixels(),
                box.images.view.statusOk()};
    }
    // The parameter hides the fixture's `settings` and defaults to fresh ones, so grid tests have
    // to pass theirs explicitly.
    Picture paintPicture(const CanvasSettings& settings = {}) {
        EXPECT_TRUE(box.paint(model, settings));
        return picture();
    }
    // Events as the host delivers them, the messages they send in order.
    Lines move(double x, double y, long modifiers = 0) {
        return lines(model.mouseMove({x, y}, modifiers, settings).messages);
    }
    Lines down(double x, double y, long modifiers = 0) {
        return lines(model.mouseDown({x, y}, modifiers, settings).messages);
    }
    Lines drag(double x, double y, long modifiers = 0) {
        return lines(model.mouseDrag({x, y}, modifiers, settings).messages);
    }
    Lines up(double x, double y, long modifiers = 0) {
        return lines(model.mouseUp({x, y}, modifiers, settings).messages);
    }
    // The two layers in selection order (by address).
    std::pair<t_symbol*, t_symbol*> byAddress(t_symbol* p, t_symbol* q) {
        // Layer addresses can differ from run to run, so tests that expect messages for several
        // layers work out the order here instead of fixing it.
        return model.layer(p) < model.layer(q) ? std::pair{p, q} : std::pair{q, p};
    }

    Patch patch;
    // The box must stay declared before the model, which is constructed from it; it is then also
    // destroyed after it.
    TestBox box;
    CanvasModel model{box};
    CanvasSettings settings;
};

// ------------------------------------------------------------ paint

TEST_F(CanvasInteraction, AnEmptyLayerHasAThreePixelImageAtMinusOne) {
    model.create(L);
    ASSERT_TRUE(box.paint(model));
    ASSERT_EQ(box.images.requests.size(), 1u);
    // Three pixels starting at -1 cover -1, 0 and 1, one pixel on each side of the origin.
    EXPECT_EQ(box.images.requests[0].width, 3);
    EXPECT_EQ(box.images.requests[0].height, 3);
    ASSERT_EQ(box.images.placements.size(), 1u);
    EXPECT_EQ(box.images.placements[0].x, -1);
    EXPECT_EQ(box.images.placements[0].y, -1);
    const t_rect r = model.layer(L)->screenRect();
    EXPECT_TRUE(r.x == -1 && r.y == -1 && r.width == 3 && r.height == 3);
}

TEST_F(CanvasInteraction, ACachedImageIsReusedUntilTheLayerChanges) {
    model.create(L);
    append(L, "rectangle 20 20 10 10");
    append(L, "fill");
    box.paint(model);
    box.paint(model);
    // A paint forgets earlier requests first, so this counts the redraws of the second paint
    // alone, not the one that built the image.
    EXPECT_EQ(box.images.redraws(L), 0) << "the second paint reuses the image";
    model.scroll(3, 4);
    box.paint(model);
    EXPECT_EQ(box.images.redraws(L), 0) << "scrolling only blits";
    // A path with no stroke after it is enough to make the cached image stale.
    append(L, "line 0 0 5 5");
    box.paint(model);
    EXPECT_EQ(box.images.redraws(L), 1);
}

TEST_F(CanvasInteraction, AHiddenLayerDrawsNeitherItselfNorItsAnchorsNorItsAxes) {
    model.create(L);
    append(L, "rectangle 20 20 10 10");
    append(L, "fill");
    model.setAVisibility(L, gensym("yes"));
    model.setARadius(L, 4);
    model.addAnchor(L, 50, 50, 5);
    model.setAnchorVisibility(L, 0, gensym("yes"));
    model.drawAxes(L, true);
    // The visible picture is checked first; without that, a layer that never drew anything would
    // also pass the check for an empty view.
    const Picture shown = paintPicture();
    EXPECT_NE(alphaOf(shown.at(20, 20)), 0);
    EXPECT_NE(alphaOf(shown.at(50, 50)), 0);
    model.hide(L, true);
    const Picture hidden = paintPicture();
    for (uint32_t p : hidden.pixels) {
        ASSERT_EQ(p, 0u);
    }
}

TEST_F(CanvasInteraction, ScrollShiftsThePicture) {
    model.create(L);
    append(L, "rectangle 40 40 30 20");
    append(L, "fill");
    append(L, "line 10 100 90 120");
    model.addAnchor(L, 60, 80, 4);
    model.setAnchorVisibility(L, 0, gensym("yes"));
    const Picture before = paintPicture();
    model.scroll(5, 3);
    const Picture after = paintPicture();
    // The comparison stops at 150 so that x + 5 and y + 3 stay inside the 200-pixel view.
    for (int y = 0; y < 150; ++y) {
        for (int x = 0; x < 150; ++x) {
            ASSERT_EQ(after.at(x, y), before.at(x + 5, y + 3)) << x << ", " << y;
        }
    }
}

TEST_F(CanvasInteraction, AScaledViewDoublesTheDrawnExtent) {
    model.create(L);
    append(L, "rectangle 20 20 10 10");
    append(L, "fill");
    // Counts only fully opaque pixels, so a softened edge would show up as a wrong width.
    const auto filledInRow = [](const Picture& p, int y) {
        int n = 0;
        for (int x = 0; x < p.width; ++x) {
            n += alphaOf(p.at(x, y)) == 255 ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(filledInRow(paintPicture(), 20), 10);
    transform(2, 0, 0, 2, 0, 0);
    const Picture doubled = paintPicture();
    // A rectangle is placed by its centre: 20 with a side of 10 covers 15 to 25, and doubled 30 to
    // 50. That makes 20 pixels in the row, with pixel 49 inside and pixel 50 outside.
    EXPECT_EQ(filledInRow(doubled, 40), 20);
    EXPECT_EQ(alphaOf(doubled.at(30, 30)), 255);
    EXPECT_EQ(alphaOf(doubled.at(49, 49)), 255);
    EXPECT_EQ(alphaOf(doubled.at(50, 50)), 0);
}

// Compares a moved cached image with a full redraw of the same state, in pixels and in hit tests.
// A cache that shifted its image but left its anchors behind would pass the first comparison and
// fail the second.
TEST_F(CanvasInteraction, MovingByWholePixelsBlitsWhatAFullRedrawWouldDraw) {
    struct Case {
        const char* name;
        double scale;
        double dx, dy;
    };
    // Each move comes to whole screen pixels, so a shifted image can match a redrawn one exactly:
    // 2 units at a scale of 3.5 are 7 pixels.
    const Case cases[] = {
        {"identity", 1, 5, -2},
        {"identity, far", 1, 37, 21},
        {"scaled by two", 2, 3, 4},
        {"scaled by three and a half", 3.5, 2, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one model, so each starts by removing the layers of the one before.
        model.clear();
        transform(c.scale, 0, 0, c.scale, 0, 0);
        model.create(L);
        append(L, "color 0.2 0.4 0.8 0.7");
        append(L, "ellipse 10 10 14 9");
        append(L, "fill");
        append(L, "pen_size 3");
        append(L, "line -5 0 20 13");
        append(L, "stroke");
        model.addAnchor(L, 3, 4, 4);
        model.addAnchor(L, 12, -3, 3);
        model.setAnchorVisibility(L, 1, gensym("yes"));
        model.setAVisibility(L, gensym("yes"));
        model.setARadius(L, 2);
        model.create(M);
        append(M, "rectangle 30 30 8 8");
        append(M, "fill");
        model.move(M, 2, 2);
        model.move(L, 20, 15);
        // Fills the cache at the starting position; the move below then has an image to shift.
        box.paint(model);
        const long redraws = box.images.redraws(L);
        model.move(L, 20 + c.dx, 15 + c.dy);
        const Picture moved = paintPicture();
        EXPECT_EQ(box.images.redraws(L), 0) << "the move only shifts the cached image";
        (void)redraws;
        std::vector<const Anchor*> hitsMoved;
        for (int y = 0; y < 200; y += 3) {
            for (int x = 0; x < 200; x += 3) {
                // Samples every third pixel at its centre and keeps the anchor's address. No
                // anchor is added or dropped before the second round, so equal addresses mean the
                // same anchor.
                hitsMoved.push_back(model.layer(L)->hitTest(x + 0.5, y + 0.5));
            }
        }
        // Drops the cached images without changing the model, so the next paint gives the
        // reference picture.
        model.invalidateAllLayers();
        const Picture redrawn = paintPicture();
        EXPECT_EQ(box.images.redraws(L), 1);
        EXPECT_EQ(moved.pixels, redrawn.pixels);
        std::vector<const Anchor*> hitsRedrawn;
        for (int y = 0; y < 200; y += 3) {
            for (int x = 0; x < 200; x += 3) {
                hitsRedrawn.push_back(model.layer(L)->hitTest(x + 0.5, y + 0.5));
            }
        }
        EXPECT_EQ(hitsMoved, hitsRedrawn);
        // At least one sample must hit an anchor; otherwise two lists of nulls would count as
        // agreement.
        EXPECT_NE(std::count(hitsRedrawn.begin(), hitsRedrawn.end(), nullptr),
                  static_cast<long>(hitsRedrawn.size()));
    }
}

TEST_F(CanvasInteraction, ABigLayerAsksOnlyForAnImageOfWhatCanBeSeen) {
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        double scale;
        bool seen;
    };
    const Case cases[] = {
        {"a long line", {"line 0 0 1e6 1e6", "stroke"}, 1, true},
        // The host's rasteriser loses lines that run far out on both sides of
        // the image (docs/canvas.md): only their image size is checked.
        {"a far line", {"line -1e9 -1e9 1e9 1e9", "stroke"}, 1, false},
        {"the farthest line", {"line -1e300 -1e300 1e300 1e300", "stroke"}, 1, false},
        {"a scaled square", {"rectangle 0 0 1 1", "fill"}, 1000, true},
        {"a huge scale", {"rectangle 0 0 1 1", "fill"}, 1e8, true},
    };
    // The view's 200 pixels, the margin on both sides and one pixel of slack. An image that
    // followed the layer's full extent would be far larger.
    const double most = 200 + 2 * Layer::imageMargin + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model.clear();
        transform(c.scale, 0, 0, c.scale, 0, 0);
        model.create(L);
        for (const std::string& command : c.commands) {
            append(L, command);
        }
        const auto start = std::chrono::steady_clock::now();
        const Picture p = paintPicture();
        EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
        ASSERT_EQ(box.images.requests.size(), 1u);
        EXPECT_LE(box.images.requests[0].width, most);
        EXPECT_LE(box.images.requests[0].height, most);
        EXPECT_EQ(box.images.requests[0].answer, LayerImage::Redraw);
        // In the cases checked here the middle must be covered: the long line runs along the
        // diagonal through (100, 100), and the unit square, centred on 0 and scaled by 1000,
        // reaches 500.
        if (c.seen) {
            EXPECT_GT(alphaOf(p.at(100, 100)), 0) << "the layer reaches the middle of the view";
        }
        EXPECT_TRUE(p.statusOk);
    }
}

TEST_F(CanvasInteraction, ScrollingABigLayerRedrawsWhatComesIntoView) {
    model.create(L);
    append(L, "pen_size 4");
    append(L, "line 0 0 5000 5000");
    append(L, "stroke");
    paintPicture();
    // Offsets replace each other rather than add up: added together they would come to 5970, past
    // the line's end at 5000, and the last case would show nothing.
    for (double offset : {50., 120., 1000., 4800.}) {
        SCOPED_TRACE(offset);
        model.scroll(offset, offset);
        const Picture scrolled = paintPicture();
        model.invalidateAllLayers();
        const Picture redrawn = paintPicture();
        EXPECT_EQ(scrolled.pixels, redrawn.pixels);
        // Equal offsets on both axes keep the diagonal through (100, 100). The point (100, 110) is
        // about 7 pixels from it, well outside the pen's half width of 2.
        EXPECT_EQ(alphaOf(scrolled.at(100, 100)), 255);
        EXPECT_EQ(alphaOf(scrolled.at(100, 110)), 0);
    }
}

TEST_F(CanvasInteraction, TheRubberBandIsDrawnFromItsCornerWhateverTheDirection) {
    // The drag goes up and to the left, so the band's corner is the drag point, not the press: it
    // covers x 20 to 50 and y 30 to 50.
    down(50, 50);
    drag(20, 30);
    const Picture p = paintPicture();
    const uint32_t inside = p.at(35, 40);
    // Pixels are premultiplied, so a red of 64 at an alpha of 128 means a half-strength red drawn
    // at half opacity.
    EXPECT_NEAR(alphaOf(inside), 128, 2);
    EXPECT_NEAR(redOf(inside), 64, 2);
    EXPECT_EQ(p.at(20, 40), 0xffff0000u) << "the outline";
    EXPECT_EQ(p.at(49, 40), 0xffff0000u);
    EXPECT_EQ(p.at(35, 30), 0xffff0000u);
    EXPECT_EQ(p.at(35, 49), 0xffff0000u);
    // These points lie two or three pixels outside the band and show that the outline does not
    // spread.
    EXPECT_EQ(p.at(17, 40), 0u);
    EXPECT_EQ(p.at(52, 40), 0u);
    EXPECT_EQ(p.at(35, 27), 0u);
    EXPECT_EQ(p.at(35, 52), 0u);
    up(20, 30);
    for (uint32_t pixel : paintPicture().pixels) {
        ASSERT_EQ(pixel, 0u) << "no band after the release";
    }
}

TEST_F(CanvasInteraction, GridLinesRunFromTheMultipleBelowTheViewToTheOneAbove) {
    // The box shows only 24 by 60 while the surface behind it keeps its 200 by 200 pixels, so
    // lines drawn beyond the visible part can still be checked.
    box.rect = {0, 0, 24, 60};
    model.scroll(3, 0);
    settings.gridDisplay = true;
    settings.gridX = 10;
    // Canvas x 3 to 27 is visible, so the lines start at 0, the multiple below, and end at 30, the
    // one above. The last falls on box x 27, outside the 24-pixel width, and is still drawn.
    const Picture p = paintPicture(settings);
    // Lines at canvas x 0, 10, 20 and 30 are one pixel wide around box x -3, 7, 17 and 27.
    for (int x : {6, 7, 16, 17, 26, 27}) {
        SCOPED_TRACE(x);
        EXPECT_GT(alphaOf(p.at(x, 0)), 0);
        EXPECT_GT(alphaOf(p.at(x, 59)), 0);
    }
    for (int x : {0, 3, 11, 21, 29}) {
        EXPECT_EQ(alphaOf(p.at(x, 30)), 0) << x;
    }
    EXPECT_EQ(alphaOf(p.at(7, 61)), 0) << "lines span the visible height";

    // The scroll and the step stay as they were, so the empty picture comes from the display
    // switch alone.
    settings.gridDisplay = false;
    for (uint32_t pixel : paintPicture(settings).pixels) {
        ASSERT_EQ(pixel, 0u);
    }
}

TEST_F(CanvasInteraction, GridLinesScaleWithTheView) {
    transform(2, 0, 0, 2, 0, 0);
    settings.gridDisplay = true;
    settings.gridY = 10;
    const Picture p = paintPicture(settings);
    // A step of 10 at scale 2 puts lines at 20 and 40. A one-pixel line centred on 20 covers half
    // of rows 19 and 20, hence an alpha of about 128 in each; the neighbouring rows stay empty
    // because the line's width does not scale.
    for (int y : {19, 20, 39, 40}) {
        EXPECT_NEAR(alphaOf(p.at(50, y)), 128, 1) << y;
    }
    for (int y : {18, 21, 30, 38, 41}) {
        EXPECT_EQ(alphaOf(p.at(50, y)), 0) << y;
    }
}

TEST_F(CanvasInteraction, AGridTooDenseOrNotFiniteIsSkippedQuickly) {
    settings.gridDisplay = true;
    // Steps far too small for the view, one that is not a number and an infinite one. Drawing line
    // by line at 1e-9 would take billions of steps, so the time limit catches a loop that is not
    // bounded.
    const double steps[] = {1e-9, 1e-300, std::nan(""), HUGE_VAL, 0.01};
    for (double step : steps) {
        SCOPED_TRACE(step);
        settings.gridX = step;
        settings.gridY = step;
        const auto start = std::chrono::steady_clock::now();
        const Picture p = paintPicture(settings);
        EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
        EXPECT_EQ(alphaOf(p.at(100, 100)), 0);
    }
    transform(1e-6, 0, 0, 1e-6, 0, 0);
    settings.gridX = 1;
    settings.gridY = 0;
    const auto start = std::chrono::steady_clock::now();
    paintPicture(settings);
    EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
}

TEST_F(CanvasInteraction, HoveringAnAnchorFadesItsLayerAndHighlightsIt) {
    // The fade blends the layer with the background, so an opaque white one gives a known result:
    // black at half strength over white is a grey of about 128 with full alpha.
    box.style.backgroundColor = {1, 1, 1, 1};
    model.create(L);
    append(L, "rectangle 20 20 10 10");
    append(L, "fill");
    model.addAnchor(L, 60, 60, 5);
    const Picture plain = paintPicture();
    EXPECT_EQ(plain.at(20, 20), 0xff000000u);
    EXPECT_EQ(plain.at(60, 60), 0u) << "an anchor with visibility auto is not drawn";
    move(60, 60);
    const Picture hovered = paintPicture();
    // The cached image was drawn without the fade, so hovering has to redraw it rather than place
    // it again.
    EXPECT_EQ(box.images.redraws(L), 1);
    EXPECT_NEAR(redOf(hovered.at(20, 20)), 128, 1);
    EXPECT_NEAR(greenOf(hovered.at(20, 20)), 128, 1);
    EXPECT_EQ(alphaOf(hovered.at(20, 20)), 255);
    EXPECT_EQ(hovered.at(60, 60), 0xffff0000u) << "in the anchor colour";
    move(100, 100);
    // Leaving the anchor must bring back the first picture exactly, with no trace of the fade or
    // the highlight.
    EXPECT_EQ(paintPicture().pixels, plain.pixels);
}

TEST_F(CanvasInteraction, HoveringAnAxisAnchorShowsTheAxes) {
    model.create(L);
    model.move(L, 50, 50);
    // The vectors start at the layer's origin (50, 50), so the anchor of a is at (90, 50) and that
    // of b at (50, 80). The points (70, 50) and (50, 65) checked below are the middles of the two
    // axis lines.
    model.setA(L, 40, 0, 0);
    model.setB(L, 0, 30, 0);
    model.setAVisibility(L, gensym("auto"));
    model.setBVisibility(L, gensym("auto"));
    model.setARadius(L, 4);
    const Picture plain = paintPicture();
    EXPECT_EQ(alphaOf(plain.at(70, 50)), 0);
    EXPECT_EQ(move(90, 50), Lines{"0: mouse_over L a 1"});
    const Picture hovered = paintPicture();
    // In a premultiplied pixel, blue equal to alpha means full blue at any coverage, so this holds
    // for a softened line too.
    EXPECT_EQ(blueOf(hovered.at(70, 50)), alphaOf(hovered.at(70, 50)));
    EXPECT_GT(alphaOf(hovered.at(70, 50)), 0) << "the axis line of a";
    EXPECT_GT(alphaOf(hovered.at(50, 65)), 0) << "the axis line of b";
    EXPECT_EQ(hovered.at(90, 50), 0xff0000ffu) << "the anchor in the axis colour";
    // The pointer is still over a, so the line of b disappears because of its visibility and not
    // because the hover ended.
    model.setBVisibility(L, gensym("no"));
    EXPECT_EQ(alphaOf(paintPicture().at(50, 65)), 0) << "no line for an axis with visibility no";
}

// ------------------------------------------------------------ mouse scenarios

TEST_F(CanvasInteraction, HoverReportsTheNewAnchorAndTheOldOneOnlyWhenLeftForNone) {
    model.create(L);
    model.move(L, 50, 50);
    model.addAnchor(L, 0, 0, 5);
    model.addAnchor(L, 20, 0, 5);
    box.paint(model);
    settings.trackMouse = true;
    // With tracking on, the position leaves outlet 1 before the hover message leaves outlet 0.
    EXPECT_EQ(move(50, 50), (Lines{"1: 50. 50.", "0: mouse_over L 0 1"}));
    EXPECT_EQ(move(52, 51), (Lines{"1: 52. 51."}));
    // Going straight from one anchor to another names only the new one; no message with 0 is sent
    // for anchor 0.
    EXPECT_EQ(move(70, 50), (Lines{"1: 70. 50.", "0: mouse_over L 1 1"}));
    EXPECT_EQ(move(100, 100), (Lines{"1: 100. 100.", "0: mouse_over L 1 0"}));
    settings.trackMouse = false;
    EXPECT_EQ(move(50, 52), (Lines{"0: mouse_over L 0 1"}));
    // With tracking off, leaving the box sends nothing, yet it must still forget the hovered
    // anchor and ask for a redraw, or the highlight would stay.
    const CanvasModel::Reply left = model.mouseLeave({-1, -1}, 0, settings);
    EXPECT_TRUE(left.messages.empty());
    EXPECT_TRUE(left.redraw);
    EXPECT_EQ(model.currentAnchor(), nullptr);
    settings.trackMouse = true;
    // Entering directly onto an anchor reports it at once, without waiting for a move. Leaving
    // again sends only "left" and no mouse_over with 0.
    EXPECT_EQ(lines(model.mouseEnter({70, 50}, 0, settings).messages),
              (Lines{"1: entered", "0: mouse_over L 1 1"}));
    EXPECT_EQ(lines(model.mouseLeave({70, 50}, 0, settings).messages), Lines{"1: left"});
    EXPECT_EQ(lines(model.mouseEnter({0, 0}, 0, settings).messages), Lines{"1: entered"});
}

TEST_F(CanvasInteraction, DraggingAxisAReportsTheNewVectorWithoutABang) {
    model.create(L);
    model.move(L, 10, 10);
    model.setAVisibility(L, gensym("yes"));
    model.setARadius(L, 5);
    box.paint(model);
    settings.trackMouse = true;
    // The anchor of a starts at (1, 0) from the origin, so at (11, 10); the press at (12, 11) is
    // inside its radius of 5.
    EXPECT_EQ(down(12, 11), (Lines{"1: pressed"}));
    EXPECT_EQ(model.pressPoint().x, 11) << "the press is taken at the anchor";
    // The vector is the pointer minus the origin: (40, 50) - (10, 10) = (30, 40). Had the drag
    // counted from the raw press point (12, 11), it would come out as (29, 39).
    EXPECT_EQ(drag(40, 50), (Lines{"1: 40. 50.", "0: dragged L a 30. 40."}));
    const Layer& layer = *model.layer(L);
    EXPECT_EQ(layer.a().x, 30);
    EXPECT_EQ(layer.a().y, 40);
    // The length value stays at 1 although the vector (30, 40) measures 50, so dragging changes
    // only x and y.
    EXPECT_EQ(layer.a().getLength(), 1);
    EXPECT_EQ(up(40, 50), (Lines{"1: released", "0: L a 30. 40."}));
}

TEST_F(CanvasInteraction, DraggingAnAddedAnchorMovesItsLayer) {
    model.create(L);
    model.move(L, 20, 20);
    model.addAnchor(L, 5, 0, 4);
    box.paint(model);
    EXPECT_TRUE(down(25, 20).empty());
    // The anchor keeps its offset of (5, 0) from the origin, so a pointer at (55, 60) puts the
    // layer at (50, 60). Unlike an axis drag, each step ends with a bang.
    EXPECT_EQ(drag(55, 60), (Lines{"0: dragged L 50. 60.", "0: bang"}));
    EXPECT_EQ(drag(35, 20), (Lines{"0: dragged L 30. 20.", "0: bang"}));
    EXPECT_EQ(up(35, 20), (Lines{"0: L 30. 20.", "0: bang"}));
    EXPECT_EQ(model.layer(L)->originX(), 30);
}

TEST_F(CanvasInteraction, DraggingUnderAScaledAndScrolledViewWorksInCanvasUnits) {
    transform(2, 0, 0, 2, 0, 0);
    model.scroll(10, 0);
    model.create(L);
    model.move(L, 20, 20);
    model.addAnchor(L, 0, 0, 4);
    box.paint(model);
    // The anchor is at screen (40, 40), box (30, 40).
    EXPECT_TRUE(down(30, 40).empty());
    // The scroll counts in screen pixels: 20 * 2 - 10 = 30 is where the press lands. The drag of
    // 20 pixels is 10 canvas units at scale 2, which takes the origin from 20 to 30.
    EXPECT_EQ(drag(50, 60), (Lines{"0: dragged L 30. 30.", "0: bang"}));
}

TEST_F(CanvasInteraction, GridSnapTakesTheNearestMultipleHalfwayUp) {
    settings.gridEnable = true;
    settings.gridX = 10;
    model.create(L);
    model.addAnchor(L, 0, 0, 4);
    box.paint(model);
    down(0, 0);
    // Only x has a step so far, so y passes through unchanged. 14.9 goes down to 10, and 15 in the
    // next drag goes up to 20.
    EXPECT_EQ(drag(14.9, 7), (Lines{"0: dragged L 10. 7.", "0: bang"}));
    EXPECT_EQ(drag(15, 3), (Lines{"0: dragged L 20. 3.", "0: bang"}));
    settings.gridY = 4;
    // -15.1 is just past halfway and goes to -20. On the y axis, 6 lies halfway between 4 and 8
    // and goes up.
    EXPECT_EQ(drag(-15.1, 6), (Lines{"0: dragged L -20. 8.", "0: bang"}));
}

TEST_F(CanvasInteraction, APressExactlyOnTheRimMissesTheAnchor) {
    model.create(L);
    model.move(L, 20, 20);
    model.addAnchor(L, 0, 0, 5);
    box.paint(model);
    // The point is exactly 5 from the anchor's centre. The rim does not count as a hit, so the
    // press falls on empty space and starts a rubber band, which the release ends before the
    // second try.
    down(25, 20);
    EXPECT_TRUE(model.rubberBandActive());
    EXPECT_EQ(model.currentAnchor(), nullptr);
    up(25, 20);
    down(24.9, 20);
    EXPECT_FALSE(model.rubberBandActive());
    EXPECT_NE(model.currentAnchor(), nullptr);
}

TEST_F(CanvasInteraction, ARubberBandSelectsTheLayersWithAnAnchorInIt) {
    model.create(L);
    model.create(M);
    model.addAnchor(L, 10, 10, 2);
    model.addAnchor(M, 50, 50, 2);
    // The anchor of M moves with it to (55, 50), and its origin (5, 0) is what the selected
    // message reports.
    model.move(M, 5, 0);
    box.paint(model);
    const auto [first, second] = byAddress(L, M);
    const auto originText = [&](t_symbol* name) {
        return std::string(name->s_name) + (name == L ? " 0. 0." : " 5. 0.");
    };
    EXPECT_TRUE(down(100, 100).empty());
    EXPECT_TRUE(drag(0, 0).empty());
    // The band already holds both layers while the button is down, but their names are sent only
    // on release.
    EXPECT_EQ(model.rubberBand().size(), 2u);
    EXPECT_EQ(up(0, 0), (Lines{"0: selected " + originText(first), "0: selected " + originText(second),
                               "0: bang"}));
    EXPECT_EQ(model.selection().size(), 2u);

    // With shift, a band over L only toggles L and keeps M.
    EXPECT_TRUE(down(0, 0, shiftModifier).empty());
    // This band reaches (20, 20) and holds only the anchor of L. As L was selected, shift takes it
    // out, and the release reports what is left.
    drag(20, 20);
    EXPECT_EQ(up(20, 20), (Lines{"0: selected " + originText(M), "0: bang"}));

    // Without shift, a press on empty space empties the selection.
    EXPECT_EQ(down(150, 150), Lines{"0: unselected"});
    // From (150, 150) to (40, 40) the band covers the anchor of M at (55, 50) but not that of L at
    // (10, 10).
    drag(40, 40);
    EXPECT_EQ(up(40, 40), (Lines{"0: selected " + originText(M), "0: bang"}));

    // A band that ends with nothing selected sends nothing.
    EXPECT_EQ(down(150, 150), Lines{"0: unselected"});
    drag(140, 140);
    EXPECT_TRUE(up(140, 140).empty());
    EXPECT_TRUE(model.selection().empty());
}

// Selects both layers with a band, then drags them by the anchor of M; each layer moves by the
// same amount and reports its own origin.
TEST_F(CanvasInteraction, ASelectionIsDraggedByAnAnchorOfOneOfItsLayers) {
    model.create(L);
    model.create(M);
    model.addAnchor(L, 10, 10, 3);
    model.addAnchor(M, 50, 50, 3);
    box.paint(model);
    down(100, 100);
    drag(0, 0);
    up(0, 0);
    ASSERT_EQ(model.selection().size(), 2u);
    box.paint(model);
    const auto [first, second] = byAddress(L, M);
    EXPECT_TRUE(down(50, 50).empty()) << "the selection stays";
    // The pointer goes from (50, 50) to (60, 45), so both origins move by (10, -5). One bang
    // follows the whole group, not one per layer.
    EXPECT_EQ(drag(60, 45), (Lines{"0: dragged " + std::string(first->s_name) + " 10. -5.",
                                   "0: dragged " + std::string(second->s_name) + " 10. -5.",
                                   "0: bang"}));
    EXPECT_EQ(up(60, 45), (Lines{"0: " + std::string(first->s_name) + " 10. -5.",
                                 "0: " + std::string(second->s_name) + " 10. -5.", "0: bang"}));
    box.paint(model);
    EXPECT_EQ(down(60, 45), Lines{}) << "the anchor moved with its layer";
    EXPECT_EQ(model.selection().size(), 2u);
    up(60, 45);
    // A press on an axis anchor empties the selection.
    model.setAVisibility(L, gensym("yes"));
    model.setARadius(L, 3);
    box.paint(model);
    // The position is read back after the paint, since the layer has moved and a fixed point would
    // miss the anchor.
    const double ax = model.layer(L)->a().screenX;
    const double ay = model.layer(L)->a().screenY;
    EXPECT_EQ(down(ax, ay), Lines{"0: unselected"});
}

TEST_F(CanvasInteraction, DroppingThePressedAnchorEndsTheDrag) {
    model.create(L);
    model.addAnchor(L, 10, 10, 5);
    model.addAnchor(L, 30, 10, 5);
    box.paint(model);
    down(10, 10);
    ASSERT_NE(model.currentAnchor(), nullptr);
    // The later index goes first, so the pressed anchor is still index 0 for the second drop.
    model.dropAnchor(L, 1);
    EXPECT_NE(model.currentAnchor(), nullptr) << "another anchor leaves the press alone";
    model.dropAnchor(L, 0);
    EXPECT_EQ(model.currentAnchor(), nullptr);
    EXPECT_EQ(model.currentLayer(), nullptr);
    // Painting right after the drop shows that nothing still needs the anchor that is gone. The
    // drag and release below then move nothing and send nothing.
    EXPECT_TRUE(box.paint(model));
    EXPECT_TRUE(drag(60, 60).empty());
    EXPECT_EQ(model.layer(L)->originX(), 0);
    EXPECT_TRUE(up(60, 60).empty());
}

TEST_F(CanvasInteraction, AHoveredAnchorMadeInvisibleIsNeitherDrawnNorHit) {
    model.create(L);
    model.addAnchor(L, 40, 40, 6);
    model.setAVisibility(L, gensym("auto"));
    model.setARadius(L, 6);
    box.paint(model);
    move(40, 40);
    EXPECT_EQ(alphaOf(paintPicture().at(40, 40)), 255);
    model.setAnchorVisibility(L, 0, gensym("no"));
    // The hover has to end when the anchor is made invisible, not at the next mouse move;
    // otherwise the next paint would still highlight it.
    EXPECT_EQ(model.currentAnchor(), nullptr);
    EXPECT_EQ(alphaOf(paintPicture().at(40, 40)), 0);
    EXPECT_TRUE(move(40, 41).empty());

    // The axis anchor of a starts at (1, 0) from the layer's origin, so this move lands on its
    // centre. It is subject to the same rule as an added anchor.
    move(1, 0);
    ASSERT_EQ(model.currentAnchor(), &model.layer(L)->a());
    model.setAVisibility(L, gensym("no"));
    EXPECT_EQ(model.currentAnchor(), nullptr);
}

TEST_F(CanvasInteraction, DragsAfterClearOrDestroyMoveAndReportNothing) {
    // Both ways of removing the pressed layer leave no layer named L, so the second round can
    // create it afresh under the same name.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "clear");
        model.create(L);
        model.addAnchor(L, 10, 10, 5);
        box.paint(model);
        down(10, 10);
        if (destroy) {
            model.destroy(L);
        } else {
            model.clear();
        }
        // The layer and its anchor are gone while the button is still down, so the rest of the
        // gesture must not reach for them.
        EXPECT_TRUE(drag(50, 50).empty());
        EXPECT_TRUE(up(50, 50).empty());
    }
}

}  // namespace
}  // namespace kovra::test
