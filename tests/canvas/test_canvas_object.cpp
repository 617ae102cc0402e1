// kovra.canvas in a patcher view: the class, its paint into the view, mouse
// events with the messages they send, the dumps, and the PNG export.
#include "outlet_log.h"
#include "patch.h"

#include <gtest/gtest.h>

#include "kovra/graphics_control.h"
#include "kovra/host_control.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {
namespace {

using Lines = std::vector<std::string>;
using host::MouseEvent;

// The view's pixels, not premultiplied, as 0xAARRGGBB.
class ViewPicture {
public:
    // The picture owns the surface it gets here and destroys it once in the destructor. Copying is
    // deleted because a copy would destroy the same surface a second time.
    ViewPicture() : s_(host::viewImage()) {}
    ~ViewPicture() { jgraphics_surface_destroy(s_); }
    ViewPicture(const ViewPicture&) = delete;
    ViewPicture& operator=(const ViewPicture&) = delete;
    // Coordinates are view pixels, not box coordinates. Each channel comes as 0 to 1 and is
    // rounded, not cut, so 0.5 gives 127.5 and then 128, and pure opaque green packs to
    // 0xff00ff00, which tests can compare exactly.
    uint32_t at(int x, int y) const {
        t_jrgba c;
        jgraphics_image_surface_get_pixel(s_, x, y, &c);
        const auto byte = [](double v) { return static_cast<uint32_t>(std::lround(v * 255)); };
        return byte(c.alpha) << 24 | byte(c.red) << 16 | byte(c.green) << 8 | byte(c.blue);
    }
    bool same(const ViewPicture& other, int x, int y, int w, int h) const {
        for (int j = y; j < y + h; ++j) {
            for (int i = x; i < x + w; ++i) {
                if (at(i, j) != other.at(i, j)) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    t_jsurface* s_;
};

constexpr uint32_t white = 0xffffffffu;
constexpr uint32_t black = 0xff000000u;

// A fresh patch with one box for each test. The box's corner is at view pixel (10, 20), so a point
// (a, b) of the box is read from a picture at (10 + a, 20 + b); the pixel checks below spell out
// that sum.
class CanvasObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host::setViewSize(640, 480));
        // The border is off so that the outermost pixels of the box show its background and
        // layers; tests about the border turn it on themselves.
        x = patch.create("kovra.canvas @patching_rect 10 20 200 150 @border 0");
        log.tap(x, 3);
    }
    // The view belongs to the host and outlives a test. One test removes it, and a failed ASSERT
    // could leave before that test puts it back, so the size is set again here for whichever test
    // runs next.
    void TearDown() override { host::setViewSize(640, 480); }
    void send(const std::string& text) { patch.send(x, text); }
    void sendAll(std::initializer_list<const char*> texts) {
        for (const char* t : texts) {
            send(t);
        }
    }
    // The position is relative to the box's corner, unlike the picture's coordinates: an event at
    // (11, 10) is reported by the box as "11. 10.". The result is false when the box does not take
    // the event.
    bool mouse(MouseEvent e, double px, double py, long modifiers = 0) {
        return host::mouseEvent(x, e, px, py, modifiers);
    }
    // Reading also empties the log, so a check sees just the lines sent since the last take().
    // Each line starts with the outlet's number, as in "2: layers".
    Lines take() {
        Lines l = log.lines();
        log.clear();
        return l;
    }
    // Unlike take(), this leaves the window as it is, so errors pile up over a test. Tests
    // therefore compare the full list or look at back() for the latest one.
    Lines errors() const {
        Lines out;
        for (const std::string& line : patch.window()) {
            if (line.find("error:") != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
    // Runs the work the box has put off. Tests call it before they look at a paint or an exported
    // file. The ASSERT leaves just this function: on failure the calling test is marked failed but
    // goes on.
    void settle() { ASSERT_TRUE(patch.pumpUntilIdle()); }

    // Members are destroyed in reverse order, so the log goes before the patch whose box it taps.
    // A test that frees x itself sets it to null.
    Patch patch;
    OutletLog log;
    t_object* x = nullptr;
};

// ------------------------------------------------------------ the class

TEST_F(CanvasObjectTest, HasOneInletThreeOutletsAndTheirHelpTexts) {
    EXPECT_EQ(host::inletCount(x), 1);
    EXPECT_EQ(host::outletCount(x), 3);
    EXPECT_EQ(host::assistText(x, false, 0), "Drawing Commands and Other Messages");
    EXPECT_EQ(host::assistText(x, true, 0), "Report User Interaction");
    EXPECT_EQ(host::assistText(x, true, 1), "Mouse-Related Messages");
    EXPECT_EQ(host::assistText(x, true, 2), "Dump Outlet");
    // Index 3 is one past the last outlet and must give an empty text.
    EXPECT_EQ(host::assistText(x, true, 3), "");
}

TEST_F(CanvasObjectTest, AttributesStartAtTheirDefaultsAndKeepMagnitudes) {
    // A second box is made without arguments because the fixture's own box already has its
    // rectangle and border changed from the defaults.
    t_object* fresh = patch.create("kovra.canvas");
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"bgcolor", "1. 1. 1. 1."},        {"textcolor", "0. 0. 0. 1."},
        {"gridcolor_x", "0.5 0.5 0.5 0.5"}, {"gridcolor_y", "0.5 0.5 0.5 0.5"},
        {"anchorcolor", "1. 0. 0. 1."},     {"axiscolor", "0. 0. 1. 1."},
        {"pen_size", "1."},                 {"border", "1"},
        {"track_mouse", "0"},               {"grid_x", "0."},
        {"grid_y", "0."},                   {"grid_display", "0"},
        {"grid_enable", "0"},               {"color", "0. 0. 0. 1."},
        {"patching_rect", "0. 0. 100. 100."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        long argc = 0;
        t_atom* argv = nullptr;
        // With a zero count and a null pointer the call allocates the atoms itself, so they have
        // to be freed with sysmem_freeptr once they are compared.
        ASSERT_EQ(object_attr_getvalueof(fresh, gensym(c.name), &argc, &argv), MAX_ERR_NONE);
        EXPECT_EQ(host::atomsText(argc, argv), c.value);
        sysmem_freeptr(argv);
    }
    // A negative number is stored without its sign, -3 as 3 and -2.5 as 2.5. A symbol where a
    // number belongs reads back as 0.
    patch.send(fresh, "pen_size -3");
    patch.send(fresh, "grid_x -2.5");
    patch.send(fresh, "grid_y foo");
    EXPECT_EQ(object_attr_getfloat(fresh, gensym("pen_size")), 3);
    EXPECT_EQ(object_attr_getfloat(fresh, gensym("grid_x")), 2.5);
    EXPECT_EQ(object_attr_getfloat(fresh, gensym("grid_y")), 0);
}

TEST_F(CanvasObjectTest, DrawParamsFollowBorderAndBackground) {
    sendAll({"bgcolor 0 1 0 1", "border 1"});
    settle();
    ASSERT_TRUE(host::paintView());
    // The box starts at view column 10. With a border of 1, column 10 is border and column 11 is
    // the first of the background; without it the background begins at column 10 and column 9 is
    // still the white view.
    ViewPicture p;
    EXPECT_EQ(p.at(100, 100), 0xff00ff00u) << "the box filled with the background";
    EXPECT_NE(p.at(10, 100), 0xff00ff00u) << "a border one pixel wide";
    EXPECT_EQ(p.at(11, 100), 0xff00ff00u);
    send("border 0");
    ASSERT_TRUE(host::paintView());
    ViewPicture q;
    EXPECT_EQ(q.at(10, 100), 0xff00ff00u);
    EXPECT_EQ(q.at(9, 100), white);
}

// ------------------------------------------------------------ paint

TEST_F(CanvasObjectTest, PaintsLayersIntoTheBoxAndReusesTheirImages) {
    // A rectangle is given by its centre and size: 20 20 10 10 covers 15 up to but not including
    // 25 both ways. Hence 20 is black, while 14 and 25, the nearest pixels outside, are white.
    sendAll({"create L", "append L rectangle 20 20 10 10", "append L fill"});
    settle();
    ASSERT_TRUE(host::paintView());
    {
        ViewPicture p;
        EXPECT_EQ(p.at(10 + 20, 20 + 20), black);
        EXPECT_EQ(p.at(10 + 14, 20 + 20), white);
        EXPECT_EQ(p.at(10 + 25, 20 + 20), white);
    }
    // The counter tells a redrawn layer from one whose kept image was copied, which the pixels
    // alone can't show. It must stay at 1 through the second paint and through the move.
    const long redraws = host::layerRedraws(x, gensym("L"));
    EXPECT_EQ(redraws, 1);
    ASSERT_TRUE(host::paintView());
    EXPECT_EQ(host::layerRedraws(x, gensym("L")), redraws) << "a cached frame blits";
    send("move L 5 -2");
    settle();
    ASSERT_TRUE(host::paintView());
    EXPECT_EQ(host::layerRedraws(x, gensym("L")), redraws) << "a move by whole pixels blits";
    ViewPicture p;
    // The move takes the square to columns 20 to 29 and rows 13 to 22, so (25, 18) is its middle
    // and column 19 is just outside.
    EXPECT_EQ(p.at(10 + 25, 20 + 18), black);
    EXPECT_EQ(p.at(10 + 19, 20 + 18), white);
}

TEST_F(CanvasObjectTest, AScaledViewAndAScrollChangeWhereLayersLand) {
    // Scaling by 2 takes the square's span from 15..25 to 30..50, so 30 and 49 are its first and
    // last black pixels and 50 is white.
    sendAll({"create L", "append L rectangle 20 20 10 10", "append L fill", "transform 2 0 0 2 0 0"});
    settle();
    ASSERT_TRUE(host::paintView());
    {
        ViewPicture p;
        EXPECT_EQ(p.at(10 + 30, 20 + 30), black);
        EXPECT_EQ(p.at(10 + 49, 20 + 49), black);
        EXPECT_EQ(p.at(10 + 50, 20 + 50), white);
    }
    // The scroll is subtracted after the scaling, in unscaled box pixels: 30..50 becomes 10..30
    // across and 20..40 down. Were it scaled too, the square would land at -10 across.
    send("scroll 20 10");
    settle();
    ASSERT_TRUE(host::paintView());
    ViewPicture p;
    EXPECT_EQ(p.at(10 + 10, 20 + 20), black);
    EXPECT_EQ(p.at(10 + 29, 20 + 39), black);
    EXPECT_EQ(p.at(10 + 30, 20 + 40), white);
}

TEST_F(CanvasObjectTest, AnAttributeChangeRedrawsEveryLayer) {
    sendAll({"create L", "create M", "append L rectangle 20 20 10 10", "append L fill"});
    settle();
    ASSERT_TRUE(host::paintView());
    // This sets the colour of the box, not of a layer. L has no colour command and so turns red. M
    // is empty, yet its count must rise as well: the change is not limited to layers that use the
    // colour.
    send("color 1 0 0 1");
    settle();
    ASSERT_TRUE(host::paintView());
    EXPECT_EQ(host::layerRedraws(x, gensym("L")), 2);
    EXPECT_EQ(host::layerRedraws(x, gensym("M")), 2);
    ViewPicture p;
    EXPECT_EQ(p.at(10 + 20, 20 + 20), 0xffff0000u);
}

TEST_F(CanvasObjectTest, LayersPaintInTheirGetlayersOrderWhichTheirNamesKeep) {
    struct Square {
        std::string name;
        std::string colour;
        uint32_t pixel;
    };
    const std::vector<Square> squares = {
        {"ink", "1 0 0", 0xffff0000u}, {"paper", "0 1 0", 0xff00ff00u}, {"stamp", "0 0 1", 0xff0000ffu}};
    // Ordered by the identity of the name symbols, which the host interns once.
    std::vector<const Square*> order;
    for (const Square& s : squares) {
        order.push_back(&s);
    }
    // Symbol addresses can differ from one run to the next, so the expected order is worked out
    // here rather than written down. It works because gensym returns the same pointer for the same
    // text.
    std::sort(order.begin(), order.end(), [](const Square* a, const Square* b) {
        return gensym(a->name.c_str()) < gensym(b->name.c_str());
    });
    std::string listed = "2: layers";
    for (const Square* s : order) {
        listed += " " + s->name;
    }
    // The squares share one place and size, so the middle pixel shows just the colour of the
    // topmost layer.
    const auto make = [this](const Square& s) {
        send("create " + s.name);
        send("append " + s.name + " color " + s.colour);
        send("append " + s.name + " rectangle 20 20 10 10");
        send("append " + s.name + " fill");
    };
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        send("getlayers");
        // The log must hold this one line, so the check also shows that creating, filling and
        // destroying layers sent nothing since the last take().
        EXPECT_EQ(take(), Lines{listed});
        settle();
        ASSERT_TRUE(host::paintView());
        ViewPicture p;
        EXPECT_EQ(p.at(10 + 20, 20 + 20), order.back()->pixel) << "the last one listed is on top";
    };
    for (const Square& s : squares) {
        make(s);
    }
    check("made in one order");
    send("clear");
    // The layers are made again in reverse. If the order followed creation, both the list and the
    // top colour would change here.
    for (auto s = squares.rbegin(); s != squares.rend(); ++s) {
        make(*s);
    }
    check("made in the other order");
    // A layer made again returns to the place its name gives it. The front one is the telling
    // case: if new layers were put last, it would come out on top.
    send("destroy " + order.back()->name);
    make(*order.back());
    check("the top one destroyed and made again");
    send("destroy " + order.front()->name);
    make(*order.front());
    check("the bottom one destroyed and made again");
}

TEST_F(CanvasObjectTest, ABigLayerAsksForAnImageNoBiggerThanTheBoxAndItsMargin) {
    // One setup uses huge coordinates, the other a small line scaled up a thousand times, so (1,
    // 1) lands at (1000, 1000). Both run far beyond the 200 by 150 box.
    for (const char* setup : {"append L line 0 0 1e6 1e6", "transform 1000 0 0 1000 0 0"}) {
        SCOPED_TRACE(setup);
        sendAll({"clear", "transform 1 0 0 1 0 0", "create L", "append L pen_size 3",
                 "append L line 0 0 1 1", "append L stroke"});
        send(setup);
        settle();
        ASSERT_TRUE(host::paintView());
        ViewPicture p;
        // Both lines follow the diagonal, so (100, 100) lies on them. The check asks for any
        // colour but white, as the edge of a slanted line may be blended with the background.
        EXPECT_NE(p.at(10 + 100, 20 + 100), white) << "the line crosses the box";
        EXPECT_TRUE(errors().empty());
    }
}

TEST_F(CanvasObjectTest, ABoxTooLargeForALayerImageStillDrawsItsLayers) {
    // A layer's image is the box and its margins; from about 3,900 pixels a
    // side the host keeps no such image, and the layer is drawn directly.
    for (const int side : {3800, 3900, 4000, 32767}) {
        SCOPED_TRACE(side);
        const std::string size = std::to_string(side);
        // This box sits at the view's origin, so box and view coordinates agree here. The
        // fixture's box is still in the view, but the probed pixels all lie outside its 200 by 150
        // pixels.
        t_object* big = patch.create("kovra.canvas @border 0 @patching_rect 0 0 " + size + " " + size);
        for (const std::string& m : {std::string("create L"), std::string("append L color 1 0 0"),
                                     "append L rectangle " + std::to_string(side / 2) + " " + std::to_string(side / 2) + " " + size + " " + size,
                                     std::string("append L fill")}) {
            patch.send(big, m);
        }
        settle();
        ASSERT_TRUE(host::paintView());
        {
            ViewPicture p;
            // The rectangle is centred on the box and as large as the box, so it covers the whole
            // view. The probes are the first pixel, the middle and the last one of 640 by 480.
            for (const auto& [px, py] : {std::pair{0, 0}, {320, 240}, {639, 479}}) {
                EXPECT_EQ(p.at(px, py), 0xffff0000u) << px << ", " << py;
            }
        }
        for (const char* m : {"append L color 0 0 1", "append L rectangle 320 240 50 50",
                              "append L fill"}) {
            patch.send(big, m);
        }
        settle();
        ASSERT_TRUE(host::paintView());
        EXPECT_EQ(ViewPicture().at(320, 240), 0xff0000ffu) << "a change shows";
        // Freed within the round, so that the next size is not tested with this box still in the
        // view.
        patch.free(big);
        settle();
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(CanvasObjectTest, ADestroyedLayerLeavesNoImageBehind) {
    // What is kept per layer does not depend on the box's size; a small box
    // keeps four hundred paints quick under the sanitizers.
    t_object* big = patch.create("kovra.canvas @border 0 @patching_rect 0 0 200 200");
    settle();
    // Each round uses a new name, so anything left behind under an old name would add up. The
    // rectangle reaches from -100 to 300, past the box on all sides, and the image must exceed
    // 40000 pixels because of its margins.
    const auto cycle = [&](int i) {
        const std::string name = "L" + std::to_string(i);
        for (const std::string& m : {"create " + name, "append " + name + " rectangle 100 100 400 400",
                                     "append " + name + " fill"}) {
            patch.send(big, m);
        }
        settle();
        ASSERT_TRUE(host::paintView());
        EXPECT_GT(host::layerImagePixels(), 200L * 200) << "the live layer's image: the box and its margins";
        patch.send(big, "destroy " + name);
        settle();
        ASSERT_TRUE(host::paintView());
    };
    for (int i = 0; i < 50; ++i) {
        cycle(i);
    }
    // Equal counts after 50 and 400 rounds rule out slow growth; the check against 0 also rules
    // out a fixed remainder. The count is taken after a paint that followed the last destroy.
    const long after50 = host::layerImagePixels();
    for (int i = 50; i < 400; ++i) {
        cycle(i);
    }
    EXPECT_EQ(host::layerImagePixels(), after50);
    EXPECT_EQ(after50, 0);
}

// ------------------------------------------------------------ mouse

TEST_F(CanvasObjectTest, DraggingAxisAReportsItsNewVector) {
    // The origin is moved to (10, 10) and axis a starts as the vector (1, 0), so its handle is at
    // (11, 10). Dropping it at (40, 50) gives the vector (30, 40), measured from the origin.
    sendAll({"create L", "move L 10 10", "set_a_visibility L yes", "set_a_radius L 5",
             "track_mouse 1"});
    settle();
    ASSERT_TRUE(host::paintView());
    take();
    struct Step {
        MouseEvent event;
        double x, y;
        Lines sent;
    };
    // With track_mouse on, outlet 1 reports the raw event, and its line comes before what outlet 0
    // says about the layer. The steps depend on each other: the drag needs the press before it.
    const Step steps[] = {
        {MouseEvent::Enter, 0, 0, {"1: entered"}},
        {MouseEvent::Move, 11, 10, {"1: 11. 10.", "0: mouse_over L a 1"}},
        {MouseEvent::Down, 11, 10, {"1: pressed"}},
        {MouseEvent::Drag, 40, 50, {"1: 40. 50.", "0: dragged L a 30. 40."}},
        {MouseEvent::Up, 40, 50, {"1: released", "0: L a 30. 40."}},
        {MouseEvent::Leave, 300, 300, {"1: left"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.sent.empty() ? "" : s.sent.front());
        ASSERT_TRUE(mouse(s.event, s.x, s.y));
        EXPECT_EQ(take(), s.sent);
        settle();
    }
    send("getinfo L");
    EXPECT_EQ(take()[1], "2: info L a 30. 40. 5. yes 0 1.");
}

TEST_F(CanvasObjectTest, DraggingAnAddedAnchorMovesItsLayerAndItsPicture) {
    sendAll({"create L", "move L 20 20", "add_anchor L 0 0 5", "append L rectangle 0 0 6 6",
             "append L fill"});
    settle();
    ASSERT_TRUE(host::paintView());
    // The anchor is at the layer's origin, (20, 20) in the box. Dragging it moves the layer, so
    // the messages carry the new position followed by a bang. Outlet 1 stays silent because
    // track_mouse is off.
    const struct {
        MouseEvent event;
        double x, y;
        Lines sent;
    } steps[] = {
        {MouseEvent::Move, 20, 20, {"0: mouse_over L 0 1"}},
        {MouseEvent::Down, 20, 20, {}},
        {MouseEvent::Drag, 60, 50, {"0: dragged L 60. 50.", "0: bang"}},
        {MouseEvent::Up, 60, 50, {"0: L 60. 50.", "0: bang"}},
        {MouseEvent::Move, 100, 100, {"0: mouse_over L 0 0"}},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(mouse(s.event, s.x, s.y));
        EXPECT_EQ(take(), s.sent);
        settle();
    }
    ASSERT_TRUE(host::paintView());
    ViewPicture p;
    // The 6 by 6 square is now centred on (60, 50), and its old place must be white again.
    EXPECT_EQ(p.at(10 + 60, 20 + 50), black);
    EXPECT_EQ(p.at(10 + 20, 20 + 20), white);
}

TEST_F(CanvasObjectTest, IgnoreClickKeepsTheMouseAway) {
    sendAll({"create L", "add_anchor L 10 10 5", "ignoreclick 1"});
    settle();
    ASSERT_TRUE(host::paintView());
    // The pointer is put exactly on an anchor, where a move would otherwise send mouse_over.
    EXPECT_FALSE(mouse(MouseEvent::Move, 10, 10));
    EXPECT_TRUE(take().empty());
}

// ------------------------------------------------------------ dumps

TEST_F(CanvasObjectTest, DumpsAnswerOnTheRightOutletWithTheAtomsReceived) {
    struct Case {
        const char* message;
        Lines answer;
    };
    // The cases build on one another and must run in this order. Stored commands keep their atom
    // types, so "1 0 0" stays whole numbers, while anchors and vectors come back as floats. A line
    // with just the name ends a layer's dump; an unknown layer gives an error and no line.
    const Case cases[] = {
        {"getlayers", {"2: layers"}},
        {"create L", {}},
        {"append L color 1 0 0", {}},
        {"append L line_to 1.5 2", {}},
        {"add_anchor L 3 4 2", {}},
        {"getlayers", {"2: layers L"}},
        {"getcommands L",
         {"2: commands L 0 color 1 0 0", "2: commands L 1 line_to 1.5 2", "2: commands L"}},
        {"getanchors L", {"2: anchors L 0 3. 4. 2. auto 0", "2: anchors L"}},
        {"getinfo L",
         {"2: info L origin 0. 0.", "2: info L a 1. 0. 0. no 0 1.", "2: info L b 0. 1. 0. no 0 1.",
          "2: info L hide 0", "2: info L transform_mode 0", "2: info L draw_axes 0",
          "2: info L transform 1. 0. 0. 1. 0. 0.", "2: info L"}},
        {"getinfo M", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        send(c.message);
        EXPECT_EQ(take(), c.answer);
    }
    EXPECT_EQ(errors(), Lines{"kovra.canvas: error: Layer 'M' doesn't exist."});
}

TEST_F(CanvasObjectTest, ADumpLineTooLongForAnOutletIsRefusedAndTheRestSent) {
    send("create L");
    std::vector<t_atom> words{symAtom("L"), symAtom("write")};
    // The dump line holds the layer's name, the command's index, "write" and 40000 numbers: 40003
    // atoms, over the limit of 32767. The next command and the closing line must still be sent.
    for (int i = 0; i < 40000; ++i) {
        words.push_back(longAtom(i));
    }
    patch.send(x, gensym("append"), words);
    send("append L fill");
    send("getcommands L");
    EXPECT_EQ(take(), (Lines{"2: commands L 1 fill", "2: commands L"}));
    EXPECT_EQ(errors(), Lines{"kovra.canvas: error: Message 'commands' of 40003 atoms is too long "
                              "for an outlet (32767 at most)."});
}

// ------------------------------------------------------------ export

// The PNG's size and its pHYs chunk (pixels per metre), read by hand.
struct PngFacts {
    // Stays false unless the walk reaches IEND, so a missing, cut off or foreign file counts as
    // unread. The unit of -1 shows that no pHYs chunk was found.
    bool read = false;
    uint32_t width = 0, height = 0;
    uint32_t ppmX = 0, ppmY = 0;
    int unit = -1;
};

PngFacts pngFacts(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PngFacts f;
    const auto be32 = [&](size_t at) {
        return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
    };
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() < 8 || !std::equal(std::begin(signature), std::end(signature), b.begin())) {
        return f;
    }
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so the next one
    // starts 12 + length further on. IHDR has 13 data bytes: from 8 the walk goes to 33. Checksums
    // are not verified.
    for (size_t at = 8; at + 8 <= b.size();) {
        const uint32_t length = be32(at);
        const std::string type(b.begin() + at + 4, b.begin() + at + 8);
        // A chunk has to fit in the file before its fields are read; otherwise the walk stops with
        // read still false.
        if (at + 12 + length > b.size()) {
            return f;
        }
        if (type == "IHDR") {
            f.width = be32(at + 8);
            f.height = be32(at + 12);
        } else if (type == "pHYs") {
            f.ppmX = be32(at + 8);
            f.ppmY = be32(at + 12);
            f.unit = b[at + 16];
        } else if (type == "IEND") {
            f.read = true;
        }
        at += 12 + length;
    }
    return f;
}

TEST_F(CanvasObjectTest, ExportWritesTheBoxAsAPngWithItsResolution) {
    sendAll({"create L", "append L rectangle 20 20 10 10", "append L fill"});
    struct Case {
        const char* message;
        const char* file;
        uint32_t pixelsPerMetre;
    };
    // 1 inch = 0.0254 m: 300 dpi = 11811.02 px/m, 72 dpi = 2834.6, 2 dpi = 78.7.
    const Case cases[] = {
        {"export out300.png 300", "out300.png", 11811},
        {"export out72.png", "out72.png", 2835},
        {"export out0.png 0", "out0.png", 2835},
        {"export out2.png 2.9", "out2.png", 79},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        send(c.message);
        const std::string path = patch.folder() + "/" + c.file;
        EXPECT_FALSE(std::filesystem::exists(path)) << "written after the message";
        settle();
        const PngFacts f = pngFacts(path);
        ASSERT_TRUE(f.read);
        // The resolution goes into the pHYs chunk alone; the picture stays at one pixel per box
        // pixel, whatever the dpi. Unit 1 stands for the metre.
        EXPECT_EQ(f.width, 200u);
        EXPECT_EQ(f.height, 150u);
        EXPECT_EQ(f.ppmX, c.pixelsPerMetre);
        EXPECT_EQ(f.ppmY, c.pixelsPerMetre);
        EXPECT_EQ(f.unit, 1);
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(CanvasObjectTest, ExportWithoutANameAsksWhereToWrite) {
    // A lone number is taken as the resolution, so the name is still open and the dialog has to
    // supply it. The answer is queued before the message. Cancelling writes no file and is no
    // error.
    host::queueDialogCancel();
    send("export 300");
    settle();
    EXPECT_TRUE(std::filesystem::is_empty(patch.folder()));
    const std::string chosen = patch.folder() + "/chosen.png";
    host::queueDialogAnswer(chosen);
    send("export 300");
    settle();
    EXPECT_EQ(pngFacts(chosen).ppmX, 11811u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(CanvasObjectTest, ExportReportsBadArgumentsAMissingViewAndAFailedWrite) {
    // The three bad forms are one argument too many, number and name swapped, and a word in place
    // of the resolution. Each gives one error, which the list of exactly three checks.
    send("export a.png 1 2");
    send("export 1 a.png");
    send("export a.png b");
    settle();
    EXPECT_EQ(errors(), Lines(3, "kovra.canvas: error: Wrong arguments to message 'export'."));
    host::removeView();
    send("export b.png");
    settle();
    EXPECT_EQ(errors().back(), "kovra.canvas: error: Cannot export 'b.png': the box is in no view.");
    EXPECT_FALSE(std::filesystem::exists(patch.folder() + "/b.png"));
    // Setting the size brings the view back, so the last export gets as far as the file and fails
    // on the missing folder.
    ASSERT_TRUE(host::setViewSize(640, 480));
    send("export no/such/folder/c.png");
    settle();
    EXPECT_EQ(errors().back(), "kovra.canvas: error: Error writing file 'no/such/folder/c.png'!");
}

TEST_F(CanvasObjectTest, AnExportOfTooManyPixelsIsRefusedAtOnce) {
    // 8192 x 8192 pixels at most; a rectangle off whole pixels counts the
    // pixels it touches.
    for (const char* rect : {"0 0 8193 8192", "0.5 0 8192 8192", "0 0 32767 32767"}) {
        SCOPED_TRACE(rect);
        t_object* big = patch.create(std::string("kovra.canvas @patching_rect ") + rect);
        patch.send(big, "export big.png");
        settle();
        EXPECT_EQ(errors().back(),
                  "kovra.canvas: error: Cannot export 'big.png': the box has more than 67108864 "
                  "pixels.");
        EXPECT_FALSE(std::filesystem::exists(patch.folder() + "/big.png"));
        patch.free(big);
    }
}

// A file that can't be opened gives an empty string, so callers have to know that one side of a
// comparison is a real file.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A patch closed right after a save: the exports still pending are written
// before the box goes, each with the box as it was, in the order asked.
TEST_F(CanvasObjectTest, ExportsPendingWhenTheBoxIsFreedAreWrittenBeforeItGoes) {
    sendAll({"create L", "append L color 1 0 0", "append L rectangle 20 20 50 40", "append L fill"});
    send("export settled.png");
    settle();
    const std::string settled = fileBytes(patch.folder() + "/settled.png");
    // Without this check, two missing files would compare as equal further down.
    ASSERT_TRUE(pngFacts(patch.folder() + "/settled.png").read);

    send("export late.png");
    send("export late300.png 300");
    const std::string chosen = patch.folder() + "/chosen.png";
    host::queueDialogAnswer(chosen);
    send("export");
    EXPECT_FALSE(std::filesystem::exists(patch.folder() + "/late.png")) << "written after the message";
    // There is no settle() between the messages and this call, so the pending exports, including
    // the one that asks for a name, have to be finished inside the free.
    patch.free(x);
    x = nullptr;
    EXPECT_EQ(fileBytes(patch.folder() + "/late.png"), settled);
    EXPECT_EQ(fileBytes(chosen), settled);
    // This file carries another resolution, so its bytes differ from the settled one and its facts
    // are checked instead.
    const PngFacts f = pngFacts(patch.folder() + "/late300.png");
    ASSERT_TRUE(f.read);
    EXPECT_EQ(f.ppmX, 11811u);
    EXPECT_EQ(f.width, 200u);
    // Work still queued for the freed box must run without reporting an error.
    settle();
    EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

// The message comes from another thread; the box is freed before or after
// the deferred export has run: the file is written either way.
TEST_F(CanvasObjectTest, AnExportFromAnotherThreadIsWrittenWhetherTheBoxIsFreedBeforeOrAfterItRuns) {
    sendAll({"create L", "append L rectangle 20 20 10 10", "append L fill"});
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        t_object* box = patch.create("kovra.canvas @patching_rect 10 20 30 30");
        const std::string name = "t" + std::to_string(round) + ".png";
        // The thread is joined at once, so the captured references stay valid and the box is not
        // used by two threads at a time. What matters is that the message arrives on a thread
        // other than the test's.
        std::thread([&] { patch.send(box, "export " + name); }).join();
        // Odd rounds let the export run before the box is freed; even rounds free it with the
        // export still waiting. The file name changes each round, so an earlier file can't pass
        // for this one.
        if (round % 2) {
            settle();
        }
        patch.free(box);
        EXPECT_TRUE(pngFacts(patch.folder() + "/" + name).read);
    }
    settle();
    EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

}  // namespace
}  // namespace kovra::test
