// Anchors and the layer: visibility words, hit rules, the editing operations
// with their codes, placement, invalidation, bounds and hit tests.
#include "canvas_support.h"
#include "path_shapes.h"
#include "text_image_shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

namespace kovra::test {
namespace {

using namespace kovra::canvas;

// Drives anchors and layers directly, with a TestOwner as the layers' owner, and compares return
// codes, bounds, screen positions and redraw requests with values worked out by hand. The owner
// counts redraw requests by layer name, so a test reads the count before a change and compares it
// afterwards. Edits answer 0 when they succeed and 4 when an index is out of range. Several of
// them only mark the bounds stale, and updateBounds has to run before bounds are read again.
// Anchor screen positions in a layer are checked after it has been drawn once.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

class Anchors : public ::testing::Test {
protected:
    Patch patch;
};

TEST_F(Anchors, VisibilityWordsAreTheExactInternedSymbols) {
    struct Case {
        const char* word;
        bool accepted;
        AnchorVisibility value;
    };
    const Case cases[] = {
        {"yes", true, AnchorVisibility::Yes}, {"no", true, AnchorVisibility::No},
        {"auto", true, AnchorVisibility::Auto}, {"Yes", false, AnchorVisibility::No},
        {"YES", false, AnchorVisibility::No},   {"", false, AnchorVisibility::No},
        {"1", false, AnchorVisibility::No},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        AnchorVisibility v = AnchorVisibility::No;
        EXPECT_EQ(visibilityFromSymbol(v, gensym(c.word)), c.accepted);
        EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(visibilitySymbol(AnchorVisibility::Auto), gensym("auto"));
    EXPECT_EQ(visibilitySymbol(AnchorVisibility::No), gensym("no"));
    EXPECT_EQ(visibilitySymbol(AnchorVisibility::Yes), gensym("yes"));
    // A value outside the enum has no word and gives a null symbol, not one of the three words.
    EXPECT_EQ(visibilitySymbol(static_cast<AnchorVisibility>(7)), nullptr);
}

TEST_F(Anchors, AreHitStrictlyInsideTheirRadius) {
    Anchor anchor;
    anchor.screenX = 10;
    anchor.screenY = 20;
    EXPECT_FALSE(anchor.isHit(10, 20)) << "radius 0 is never hit";
    ASSERT_TRUE(anchor.setRadius(5));
    struct Case {
        double x, y;
        bool hit;
    };
    // A hit needs a squared distance below the squared radius of 25. The point (13, 24) is 3 and 4
    // away, 9 + 16 = 25, and misses; (13, 23.9) gives 9 + 15.21 = 24.21 and hits. With NaN the
    // comparison is false, so it misses too.
    const Case cases[] = {
        {10, 20, true}, {15, 20, false}, {14.999, 20, true}, {13, 24, false},
        {13, 23.9, true}, {10, 14.5, false}, {nan, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        EXPECT_EQ(anchor.isHit(c.x, c.y), c.hit);
    }
}

TEST_F(Anchors, RadiusAndLengthKeepTheirAbsoluteValues) {
    Anchor anchor;
    // The return value tells whether the stored radius changed. It is compared after the sign is
    // dropped, so once -4 is stored as 4, both 4 and -4 count as no change.
    EXPECT_TRUE(anchor.setRadius(-4));
    EXPECT_EQ(anchor.getRadius(), 4);
    EXPECT_EQ(anchor.getRadiusSquared(), 16);
    EXPECT_FALSE(anchor.setRadius(4));
    EXPECT_FALSE(anchor.setRadius(-4));
    EXPECT_TRUE(anchor.setRadius(0));
    EXPECT_EQ(anchor.getRadiusSquared(), 0);

    BaseVector axis;
    EXPECT_EQ(axis.getLength(), 1);
    EXPECT_EQ(axis.visibility, AnchorVisibility::No);
    // Zero, NaN and infinity are refused and the old length stays. The layer matrix divides an
    // axis by its length, so a zero would leave it without a usable value.
    EXPECT_FALSE(axis.setLength(0));
    EXPECT_EQ(axis.getLength(), 1);
    EXPECT_TRUE(axis.setLength(-2));
    EXPECT_EQ(axis.getLength(), 2);
    EXPECT_FALSE(axis.setLength(2));
    EXPECT_FALSE(axis.setLength(nan));
    EXPECT_FALSE(axis.setLength(inf));
    EXPECT_EQ(axis.getLength(), 2);
}

TEST_F(Anchors, DescribeThemselvesInFiveOrSixAtoms) {
    Anchor anchor;
    anchor.x = 1.5;
    anchor.y = -2;
    anchor.setRadius(3);
    anchor.visibility = AnchorVisibility::Yes;
    anchor.ignoreMouse = true;
    std::vector<t_atom> info;
    // The order is x, y, radius, visibility word, then the ignore flag as an integer. Readers pick
    // the atoms by position, so the order and the types are part of the contract.
    anchor.appendInfo(info);
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[0].a_type, A_FLOAT);
    EXPECT_EQ(atom_getfloat(&info[0]), 1.5);
    EXPECT_EQ(atom_getfloat(&info[1]), -2);
    EXPECT_EQ(info[2].a_type, A_FLOAT);
    EXPECT_EQ(atom_getfloat(&info[2]), 3);
    EXPECT_EQ(atom_getsym(&info[3]), gensym("yes"));
    EXPECT_EQ(info[4].a_type, A_LONG);
    EXPECT_EQ(atom_getlong(&info[4]), 1);

    BaseVector axis;
    axis.setLength(4);
    info.clear();
    // An axis writes the same five atoms and adds its length as the sixth, so code that reads an
    // anchor's atoms can read the start of an axis's too.
    axis.appendInfo(info);
    ASSERT_EQ(info.size(), 6u);
    EXPECT_EQ(atom_getsym(&info[3]), gensym("no"));
    EXPECT_EQ(atom_getlong(&info[4]), 0);
    EXPECT_EQ(info[5].a_type, A_FLOAT);
    EXPECT_EQ(atom_getfloat(&info[5]), 4);

    EXPECT_TRUE(isBaseVector(axis));
    EXPECT_FALSE(isBaseVector(anchor));
}

class Layers : public ::testing::Test {
protected:
    Patch patch;
    TestOwner owner;
    t_symbol* name = gensym("L");
    // Members are built in the order they are declared, and the layer is built from owner and
    // name, so it has to come after both.
    Layer layer{owner, name};

    // The keywords of the layer's commands, in order.
    std::vector<std::string> keywords() const {
        std::vector<std::string> out;
        for (const auto& shape : layer.commands()) {
            std::vector<t_atom> atoms;
            shape->appendCommand(atoms);
            out.push_back(atom_getsym(&atoms[0])->s_name);
        }
        return out;
    }
};

TEST_F(Layers, StartWithUnitAxesAndNothingElse) {
    EXPECT_EQ(layer.name(), name);
    EXPECT_EQ(layer.a().x, 1);
    EXPECT_EQ(layer.a().y, 0);
    EXPECT_EQ(layer.b().x, 0);
    EXPECT_EQ(layer.b().y, 1);
    EXPECT_EQ(layer.a().getLength(), 1);
    EXPECT_EQ(layer.a().visibility, AnchorVisibility::No);
    // A new layer has no bounds yet; they become valid with the first updateBounds.
    EXPECT_FALSE(layer.boundsValid());
    EXPECT_TRUE(layer.commands().empty());
    EXPECT_TRUE(layer.anchors().empty());
    const t_jmatrix m = layer.matrix();
    EXPECT_EQ(m.xx, 1);
    EXPECT_EQ(m.yy, 1);
    EXPECT_EQ(m.yx, 0);
    EXPECT_EQ(m.xy, 0);
}

// One edit and its result. The index counts only for insert and erase; the other operations leave
// it at 0.
struct EditCase {
    const char* operation;
    std::vector<std::string> before;  // keywords of the commands to start with
    long index;
    int code;
    std::vector<std::string> after;
};

TEST_F(Layers, EditCommandsByIndex) {
    // Insert takes an index from 0 up to and including the number of commands, so 2 on two
    // commands adds at the end and 3 gives 4. Erase stops one lower: 2 is the last good index on
    // three commands. Dropping from an empty list also gives 4. A refused edit leaves the list as
    // it was.
    const std::vector<EditCase> cases = {
        {"insert", {}, 0, 0, {"stroke"}},
        {"insert", {}, 1, 4, {}},
        {"insert", {}, -1, 4, {}},
        {"insert", {"fill", "move_to"}, 0, 0, {"stroke", "fill", "move_to"}},
        {"insert", {"fill", "move_to"}, 1, 0, {"fill", "stroke", "move_to"}},
        {"insert", {"fill", "move_to"}, 2, 0, {"fill", "move_to", "stroke"}},
        {"insert", {"fill", "move_to"}, 3, 4, {"fill", "move_to"}},
        {"erase", {}, 0, 4, {}},
        {"erase", {}, -1, 4, {}},
        {"erase", {"fill", "move_to", "stroke"}, 0, 0, {"move_to", "stroke"}},
        {"erase", {"fill", "move_to", "stroke"}, 1, 0, {"fill", "stroke"}},
        {"erase", {"fill", "move_to", "stroke"}, 2, 0, {"fill", "move_to"}},
        {"erase", {"fill", "move_to", "stroke"}, 3, 4, {"fill", "move_to", "stroke"}},
        {"erase", {"fill", "move_to", "stroke"}, -1, 4, {"fill", "move_to", "stroke"}},
        {"dropfirst", {}, 0, 4, {}},
        {"dropfirst", {"fill", "move_to"}, 0, 0, {"move_to"}},
        {"droplast", {}, 0, 4, {}},
        {"droplast", {"fill", "move_to"}, 0, 0, {"fill"}},
        {"append", {"fill"}, 0, 0, {"fill", "stroke"}},
        {"prepend", {"fill"}, 0, 0, {"stroke", "fill"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.operation << " " << c.index << " on "
                                        << c.before.size() << " commands");
        Layer l(owner, gensym("edit"));
        for (const std::string& keyword : c.before) {
            // The table holds bare keywords, but move_to needs a point to be accepted, so one is
            // added here.
            ASSERT_EQ(appendText(l, keyword == "move_to" ? "move_to 1 2" : keyword), 0);
        }
        const std::string op = c.operation;
        int code = -1;
        if (op == "insert") {
            code = l.insert(c.index, gensym("stroke"), 0, nullptr);
        } else if (op == "erase") {
            code = l.erase(c.index);
        } else if (op == "dropfirst") {
            code = l.dropFirst();
        } else if (op == "droplast") {
            code = l.dropLast();
        } else if (op == "append") {
            code = l.append(gensym("stroke"), 0, nullptr);
        } else {
            code = l.prepend(gensym("stroke"), 0, nullptr);
        }
        EXPECT_EQ(code, c.code);
        std::vector<std::string> after;
        for (const auto& shape : l.commands()) {
            // The first atom a command writes is its keyword, so arguments such as the 1 2 of
            // move_to stay out of the comparison.
            std::vector<t_atom> atoms;
            shape->appendCommand(atoms);
            after.push_back(atom_getsym(&atoms[0])->s_name);
        }
        EXPECT_EQ(after, c.after);
    }
}

TEST_F(Layers, PassOnTheParsersCodesAndChangeNothing) {
    ASSERT_EQ(appendText(layer, "fill"), 0);
    // The bounds are made valid first, so that the last check can show that a refused edit did not
    // mark them stale.
    layer.updateBounds(identity());
    const long invalidated = owner.invalidations(name);
    const t_atom one = longAtom(1);
    // The three codes tell the failures apart: circle is no known command, fill gets an argument
    // it does not take, and raster gets a number in place of a file name.
    EXPECT_EQ(layer.append(gensym("circle"), 0, nullptr), 1);
    EXPECT_EQ(layer.prepend(gensym("fill"), 1, &one), 2);
    EXPECT_EQ(layer.insert(0, gensym("raster"), 1, &one), 3);
    EXPECT_EQ(layer.commands().size(), 1u);
    EXPECT_EQ(owner.invalidations(name), invalidated);
    EXPECT_TRUE(layer.boundsValid());
}

TEST_F(Layers, EveryEditMakesTheBoundsStaleAndRedrawsTheImage) {
    struct Step {
        const char* what;
        std::function<int()> edit;
    };
    const t_atom point[2] = {longAtom(3), longAtom(4)};
    // The steps share one layer and depend on their order. After append and prepend it holds
    // move_to, line_to; insert puts stroke between them and erase(1) takes it out again; the two
    // drops then empty the list. Every step therefore has a valid index and returns 0.
    const std::vector<Step> steps = {
        {"append", [&] { return layer.append(gensym("line_to"), 2, point); }},
        {"prepend", [&] { return layer.prepend(gensym("move_to"), 2, point); }},
        {"insert", [&] { return layer.insert(1, gensym("stroke"), 0, nullptr); }},
        {"erase", [&] { return layer.erase(1); }},
        {"dropfirst", [&] { return layer.dropFirst(); }},
        {"droplast", [&] { return layer.dropLast(); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The step before left the bounds stale, so they are worked out again; otherwise the check
        // after the edit would pass without the edit doing anything.
        layer.updateBounds(identity());
        ASSERT_TRUE(layer.boundsValid());
        const long before = owner.invalidations(name);
        EXPECT_EQ(step.edit(), 0);
        EXPECT_FALSE(layer.boundsValid());
        EXPECT_EQ(owner.invalidations(name), before + 1);
    }
}

TEST_F(Layers, CountTheCommandsWhoseBoundsFollowTheViewInTransformMode) {
    writeRedPng(patch.folder(), "dot.png", 1, 1);
    // The numbers are running totals, not counts for each command. The arc, the text, the raster
    // and the svg each add one, while line_to and rectangle add none.
    const std::vector<std::pair<std::string, int>> commands = {
        {"ovalarc 0 0 5 5 0 1", 1}, {"write hello", 2},   {"line_to 1 1", 2},
        {"raster dot.png", 3},      {"svg", 4},           {"rectangle 0 0 1 1", 4},
    };
    for (const auto& [command, count] : commands) {
        SCOPED_TRACE(command);
        ASSERT_EQ(appendText(layer, command), 0);
        EXPECT_EQ(layer.transformDependentCount(), count);
    }
    layer.setTransformMode(true);
    // Changing the mode makes the bounds stale by itself, so they are made valid again before
    // invalidate is tried.
    layer.updateBounds(identity());
    layer.invalidate();
    EXPECT_FALSE(layer.boundsValid()) << "a view change reaches text and arcs";
    // Removal has to keep the count in step. Erasing the arc takes 4 to 3, dropping the rectangle
    // at the end changes nothing, and dropping the text at the front gives 2, for the raster and
    // the svg.
    EXPECT_EQ(layer.erase(0), 0);
    EXPECT_EQ(layer.transformDependentCount(), 3);
    EXPECT_EQ(layer.dropLast(), 0);
    EXPECT_EQ(layer.dropFirst(), 0);
    EXPECT_EQ(layer.transformDependentCount(), 2);

    Layer plain(owner, gensym("plain"));
    ASSERT_EQ(appendText(plain, "line_to 5 5"), 0);
    plain.setTransformMode(true);
    plain.updateBounds(identity());
    plain.invalidate();
    EXPECT_TRUE(plain.boundsValid()) << "path commands alone keep their bounds";
    layer.setTransformMode(false);
    layer.updateBounds(identity());
    // The layer still holds two commands that count, so it is the mode alone that keeps the bounds
    // valid here.
    layer.invalidate();
    EXPECT_TRUE(layer.boundsValid()) << "out of transform mode nothing follows the view";
}

TEST_F(Layers, AnInsertOutOfRangeLoadsNoFile) {
    std::ofstream(patch.folder() + "/pic.svg")
        << "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'/>";
    const t_atom file = symAtom("pic.svg");
    const long before = host::fileLookups();
    // The index has to be checked before the command is built, because building an svg looks up
    // its file. On the empty layer 1 and -1 are out of range and 0 is good, so only the last
    // insert adds a lookup.
    EXPECT_EQ(layer.insert(1, gensym("svg"), 1, &file), 4);
    EXPECT_EQ(layer.insert(-1, gensym("svg"), 1, &file), 4);
    EXPECT_EQ(host::fileLookups(), before);
    EXPECT_EQ(layer.insert(0, gensym("svg"), 1, &file), 0);
    EXPECT_EQ(host::fileLookups(), before + 1);
}

TEST_F(Layers, AxisVectorsMakeTheLayerMatrix) {
    struct Case {
        const char* what;
        std::function<void(Layer&)> change;
        t_jmatrix matrix;
        bool boundsStale;
    };
    // The first column of the matrix is axis a divided by its length and the second is axis b
    // divided by its own. Thus (3, 4) with length 5 gives 0.6 and 0.8, and (0, -2) with length -2,
    // kept as 2, gives -1. A length of 0 keeps the current one, so (3, 4) with 0 is divided by 1.
    const std::vector<Case> cases = {
        {"set_a 3 4 keeps the length", [](Layer& l) { l.setA(3, 4, 0); }, {3, 4, 0, 1, 0, 0}, false},
        {"set_a 3 4 5", [](Layer& l) { l.setA(3, 4, 5); }, {0.6, 0.8, 0, 1, 0, 0}, true},
        {"set_b 0 -2 -2", [](Layer& l) { l.setB(0, -2, -2); }, {1, 0, 0, -1, 0, 0}, true},
        {"a length 4", [](Layer& l) { l.setALength(4); }, {0.25, 0, 0, 1, 0, 0}, true},
        {"b length 1 again", [](Layer& l) { l.setBLength(1); }, {1, 0, 0, 1, 0, 0}, false},
        {"b length 0", [](Layer& l) { l.setBLength(0); }, {1, 0, 0, 1, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Layer l(owner, gensym("axes"));
        l.updateBounds(identity());
        const long before = owner.invalidations(gensym("axes"));
        c.change(l);
        const t_jmatrix& m = l.matrix();
        EXPECT_EQ(m.xx, c.matrix.xx);
        EXPECT_EQ(m.yx, c.matrix.yx);
        EXPECT_EQ(m.xy, c.matrix.xy);
        EXPECT_EQ(m.yy, c.matrix.yy);
        EXPECT_EQ(m.x0, 0);
        EXPECT_EQ(m.y0, 0);
        EXPECT_EQ(l.boundsValid(), !c.boundsStale);
        // Each of these calls asks for exactly one redraw, even one that leaves the length as it
        // was.
        EXPECT_EQ(owner.invalidations(gensym("axes")), before + 1);
    }
}

TEST_F(Layers, PlaceALayerPointOnACanvasPoint) {
    layer.setA(2, 1, 1);
    layer.setB(-1, 3, 1);
    const double points[][4] = {{0, 0, 10, 20}, {3, -2, 0, 0}, {1.5, 4, -7, 8.25}};
    for (const auto& p : points) {
        SCOPED_TRACE(testing::Message() << p[0] << ", " << p[1]);
        // The canvas point comes first and the layer point last. The call solves for the origin
        // and leaves the axes alone: layer point (3, -2) maps to (2·3 + 2, 3 - 6) = (8, -3), so
        // the origin becomes (-8, 3) to put it on (0, 0).
        layer.placePoint(p[2], p[3], identity(), p[0], p[1]);
        // matrix(p) + origin, worked out by hand from the axes
        EXPECT_DOUBLE_EQ(2 * p[0] - 1 * p[1] + layer.originX(), p[2]);
        EXPECT_DOUBLE_EQ(1 * p[0] + 3 * p[1] + layer.originY(), p[3]);
    }
}

TEST_F(Layers, MovingTheOriginShiftsTheCacheUnderAPlainView) {
    layer.addAnchor(10, 10, 2);
    layer.updateBounds(identity());
    Canvas image(8, 8);
    // Draws the layer once, so that there is a cached image and a set of screen positions for the
    // moves below to shift.
    layer.drawImage(image.graphics(), identity(), layer.screenRect().x, layer.screenRect().y);
    EXPECT_TRUE(image.statusOk());
    const t_rect rect = layer.screenRect();
    const long before = owner.invalidations(name);
    // A plain move adds the same offset to everything already worked out: the anchor at (10, 10)
    // goes to (15, 8), the tip of a at (1, 0) to x 6, and the tip of b at (0, 1) to y -1. No
    // redraw is asked for.
    layer.setOrigin(5, -2, identity());
    EXPECT_EQ(owner.invalidations(name), before);
    EXPECT_TRUE(layer.boundsValid());
    EXPECT_EQ(layer.screenRect().x, rect.x + 5);
    EXPECT_EQ(layer.screenRect().y, rect.y - 2);
    EXPECT_EQ(layer.anchors().front().screenX, 15);
    EXPECT_EQ(layer.anchors().front().screenY, 8);
    EXPECT_EQ(layer.a().screenX, 6);
    EXPECT_EQ(layer.a().screenOriginY, -2);
    EXPECT_EQ(layer.b().screenY, -1);

    // Only the change of the origin goes through the view: from 5 to 7 is 2, times the x scale of
    // 2 is 4, so 15 becomes 19.
    layer.setOrigin(7, -2, scale(2, 3));
    EXPECT_EQ(layer.anchors().front().screenX, 19) << "scaled by the view";

    // Under a turned view the cached image is not just shifted; the move asks for a redraw.
    layer.setOrigin(0, 0, rotation(0.5));
    EXPECT_EQ(owner.invalidations(name), before + 1);
    EXPECT_EQ(layer.originX(), 0);
}

TEST_F(Layers, AnEmptyLayerBoundsItsOriginAndAxisTips) {
    layer.updateBounds(identity());
    EXPECT_EQ(layer.bounds().x, 0);
    EXPECT_EQ(layer.bounds().y, 0);
    EXPECT_EQ(layer.bounds().width, 1);
    EXPECT_EQ(layer.bounds().height, 1);
    // The screen rectangle is one pixel wider than the bounds on each side, hence -1 and a size of
    // 1 + 2 = 3.
    EXPECT_EQ(layer.screenRect().x, -1);
    EXPECT_EQ(layer.screenRect().y, -1);
    EXPECT_EQ(layer.screenRect().width, 3);
    EXPECT_EQ(layer.screenRect().height, 3);

    Layer tips(owner, gensym("tips"));
    tips.setARadius(2);
    tips.setBRadius(-3);
    // The box covers each anchor with its radius. The tip of a at (1, 0) reaches x 3 and y -2, the
    // tip of b at (0, 1) with radius 3 reaches y 4, and the added anchor spans x -11 to -9 and y 3
    // to 5. Together that is x -11 to 3 and y -2 to 5, so 14 by 7.
    tips.addAnchor(-10, 4, 1);
    tips.updateBounds(identity());
    EXPECT_EQ(tips.bounds().x, -11);
    EXPECT_EQ(tips.bounds().y, -2);
    EXPECT_EQ(tips.bounds().width, 14);
    EXPECT_EQ(tips.bounds().height, 7);
}

TEST_F(Layers, ALayerOfStateCommandsBoundsOnlyItsOrigin) {
    ASSERT_EQ(appendAll(layer, {"color 1 0 0", "pen_size 30", "font DejaVu 40", "font_size 50",
                                "underline 1", "textcolor 0 1 0"}),
              std::vector<int>(6, 0));
    // State commands cover no area, even with a pen of 30 and a font of 50, so the box is the one
    // an empty layer has.
    layer.updateBounds(identity());
    EXPECT_EQ(layer.bounds().x, 0);
    EXPECT_EQ(layer.bounds().width, 1);
    EXPECT_EQ(layer.bounds().height, 1);
}

TEST_F(Layers, HitTestsAxisTipsFirstThenAddedAnchorsInOrder) {
    layer.setOrigin(100, 100, identity());
    // Each axis is as long as its length value, so the matrix stays the identity and layer points
    // only move by the origin: the tip of a lies at (120, 100), that of b at (100, 120).
    layer.setA(20, 0, 20);
    layer.setB(0, 20, 20);
    layer.setARadius(4);
    layer.setBRadius(4);
    layer.setAVisibility(AnchorVisibility::Auto);
    layer.addAnchor(20, 0, 6);  // under the tip of a
    layer.addAnchor(-10, -10, 3);
    layer.addAnchor(-10, -10, 5);
    layer.updateBounds(identity());
    Canvas image(64, 64);
    layer.drawImage(image.graphics(), identity(), layer.screenRect().x, layer.screenRect().y);
    EXPECT_TRUE(image.statusOk());
    const Anchor* first = &layer.anchors().front();
    const Anchor* second = &*std::next(layer.anchors().begin());
    const Anchor* third = &layer.anchors().back();
    struct Case {
        double x, y;
        const Anchor* hit;
    };
    // At (124.5, 100) the distance of 4.5 is past the tip's radius of 4 but within the 6 of the
    // anchor below it. The tip of b is not visible and cannot be hit. The two anchors at (90, 90)
    // share a centre, so the earlier one wins there, and 3.5 to the side only the one with radius
    // 5 is left.
    const Case cases[] = {
        {120, 100, &layer.a()}, {124.5, 100, first}, {100, 120, nullptr}, {90, 90, second},
        {93.5, 90, third},      {200, 200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        EXPECT_EQ(layer.hitTest(c.x, c.y), c.hit);
    }
    // The index counts added anchors only, so an axis tip gives -1.
    EXPECT_EQ(layer.anchorIndex(third), 2);
    EXPECT_EQ(layer.anchorIndex(&layer.a()), -1);

    layer.setHidden(true);
    EXPECT_EQ(layer.hitTest(120, 100), nullptr);
    EXPECT_FALSE(layer.hasAnchorInRect({80, 80, 40, 40}));
}

TEST_F(Layers, FindAddedAnchorsInARectangleWithItsEdges) {
    layer.addAnchor(10, 10, 1);
    layer.addAnchor(30, 30, 1);
    layer.setAnchorIgnoreMouse(1, true);
    layer.setARadius(3);
    layer.setAVisibility(AnchorVisibility::Yes);
    layer.updateBounds(identity());
    Canvas image(64, 64);
    layer.drawImage(image.graphics(), identity(), layer.screenRect().x, layer.screenRect().y);
    EXPECT_TRUE(image.statusOk());
    struct Case {
        t_rect rect;
        bool found;
    };
    // Only the centre counts, not the radius: a rectangle of no size on (10, 10) finds the anchor,
    // while one starting at x 10.5 does not. The anchor at (30, 30) ignores the mouse and is
    // passed over. The tip of a at (1, 0) lies inside the fifth rectangle, yet axis tips are not
    // searched.
    const Case cases[] = {
        {{10, 10, 0, 0}, true},  {{0, 0, 10, 10}, true},   {{10.5, 0, 10, 20}, false},
        {{25, 25, 10, 10}, false}, {{-5, -5, 7, 7}, false}, {{100, 100, 5, 5}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect.x << ", " << c.rect.y);
        EXPECT_EQ(layer.hasAnchorInRect(c.rect), c.found);
    }
}

TEST_F(Layers, EditAddedAnchorsByIndex) {
    struct Case {
        const char* what;
        std::function<int(Layer&)> edit;
        int code;
        long count;
    };
    // With two anchors, 0 and 1 are the good indexes. A bad one, below or above, gives 4 and
    // leaves both anchors in place; among the good ones only a drop changes the count.
    const std::vector<Case> cases = {
        {"drop 0", [](Layer& l) { return l.dropAnchor(0); }, 0, 1},
        {"drop 1", [](Layer& l) { return l.dropAnchor(1); }, 0, 1},
        {"drop 2", [](Layer& l) { return l.dropAnchor(2); }, 4, 2},
        {"drop -1", [](Layer& l) { return l.dropAnchor(-1); }, 4, 2},
        {"move 2", [](Layer& l) { return l.moveAnchor(2, 0, 0, identity()); }, 4, 2},
        {"move 1", [](Layer& l) { return l.moveAnchor(1, 0, 0, identity()); }, 0, 2},
        {"visibility -1",
         [](Layer& l) { return l.setAnchorVisibility(-1, AnchorVisibility::Yes); }, 4, 2},
        {"visibility 1", [](Layer& l) { return l.setAnchorVisibility(1, AnchorVisibility::Yes); },
         0, 2},
        {"ignore 2", [](Layer& l) { return l.setAnchorIgnoreMouse(2, true); }, 4, 2},
        {"ignore 0", [](Layer& l) { return l.setAnchorIgnoreMouse(0, true); }, 0, 2},
        {"radius 5", [](Layer& l) { return l.setAnchorRadius(5, 1); }, 4, 2},
        {"radius 0", [](Layer& l) { return l.setAnchorRadius(0, 7); }, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Layer l(owner, gensym("anchors"));
        l.addAnchor(1, 2, 3);
        l.addAnchor(4, 5, 6);
        EXPECT_EQ(c.edit(l), c.code);
        EXPECT_EQ(static_cast<long>(l.anchors().size()), c.count);
    }
}

TEST_F(Layers, AddedAnchorsNeverMoveWhenOthersAreAddedOrDropped) {
    layer.addAnchor(1, 1, 1);
    const Anchor* first = &layer.anchors().front();
    layer.addAnchor(2, 2, 1);
    const Anchor* second = &layer.anchors().back();
    // A container that moves its elements as it grows, such as a vector, would leave both pointers
    // dangling here.
    for (int i = 0; i < 1000; ++i) {
        layer.addAnchor(i, i, 1);
    }
    EXPECT_EQ(&layer.anchors().front(), first);
    EXPECT_EQ(layer.dropAnchor(0), 0);
    EXPECT_EQ(&layer.anchors().front(), second);
    // The index is a place in the list, not a fixed number: it falls from 1 to 0 once the anchor
    // before it is gone.
    EXPECT_EQ(layer.anchorIndex(second), 0);
    EXPECT_EQ(second->x, 2);
}

TEST_F(Layers, MovingAnAnchorMovesTheLayerUnderIt) {
    layer.setA(2, 0, 1);
    layer.addAnchor(10, 5, 1);
    // With a = (2, 0) of length 1 the anchor at (10, 5) maps to (20, 5), so the origin has to be
    // (50 - 20, 40 - 5) = (30, 35).
    ASSERT_EQ(layer.moveAnchor(0, 50, 40, identity()), 0);
    EXPECT_EQ(layer.anchors().front().x, 10) << "the anchor keeps its layer point";
    EXPECT_EQ(layer.originX(), 30);
    EXPECT_EQ(layer.originY(), 35);
}

TEST_F(Layers, RedrawForShownAnchorsOnly) {
    struct Case {
        const char* what;
        std::function<void(Layer&)> change;
        long redraws;
        bool boundsStale;
    };
    // Each change meets one anchor of radius 2 that starts as auto. Dropping or resizing it makes
    // the bounds stale without a redraw; once it is set to yes, the same edits ask for one.
    // Setting transform mode or transparency asks for a redraw even when the value stays the same,
    // but then leaves the bounds valid. Hiding asks for none.
    const std::vector<Case> cases = {
        {"add", [](Layer& l) { l.addAnchor(0, 0, 1); }, 1, true},
        {"drop auto", [](Layer& l) { l.dropAnchor(0); }, 0, true},
        {"drop yes",
         [](Layer& l) {
             l.setAnchorVisibility(0, AnchorVisibility::Yes);
             l.dropAnchor(0);
         },
         1, true},
        {"radius of auto", [](Layer& l) { l.setAnchorRadius(0, 9); }, 0, true},
        {"radius of yes",
         [](Layer& l) {
             l.setAnchorVisibility(0, AnchorVisibility::Yes);
             l.setAnchorRadius(0, 9);
         },
         1, true},
        {"same radius of yes",
         [](Layer& l) {
             l.setAnchorVisibility(0, AnchorVisibility::Yes);
             // A radius of -2 is stored as 2, the value already held, so nothing changes. The
             // total of 0 also shows that turning the anchor to yes asks for no redraw itself.
             l.setAnchorRadius(0, -2);
         },
         0, false},
        {"a radius", [](Layer& l) { l.setARadius(3); }, 0, true},
        {"a visibility", [](Layer& l) { l.setAVisibility(AnchorVisibility::Yes); }, 1, false},
        {"same b visibility", [](Layer& l) { l.setBVisibility(AnchorVisibility::No); }, 0, false},
        {"b ignore", [](Layer& l) { l.setBIgnoreMouse(true); }, 1, false},
        {"same a ignore", [](Layer& l) { l.setAIgnoreMouse(false); }, 0, false},
        {"faded", [](Layer& l) { l.setFaded(true); }, 1, false},
        {"not faded", [](Layer& l) { l.setFaded(false); }, 0, false},
        {"transform mode", [](Layer& l) { l.setTransformMode(true); }, 1, true},
        {"same transform mode", [](Layer& l) { l.setTransformMode(false); }, 1, false},
        {"transparency", [](Layer& l) { l.setTransparency(0.5); }, 1, true},
        {"same transparency", [](Layer& l) { l.setTransparency(0); }, 1, false},
        {"hide", [](Layer& l) { l.setHidden(true); }, 0, false},
        {"draw axes", [](Layer& l) { l.setDrawAxes(true); }, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Requests are counted by name, so each case gets a name of its own and starts from its
        // own count.
        t_symbol* n = gensym(c.what);
        Layer l(owner, n);
        l.addAnchor(0, 0, 2);
        l.updateBounds(identity());
        // Read after the set-up, so that the request made by addAnchor is not counted.
        const long before = owner.invalidations(n);
        c.change(l);
        EXPECT_EQ(owner.invalidations(n) - before, c.redraws);
        EXPECT_EQ(l.boundsValid(), !c.boundsStale);
    }
}

TEST_F(Layers, ReloadFilesThatAreFoundAndKeepMarkupAlone) {
    // The files do not exist yet, and the commands are still accepted with code 0.
    ASSERT_EQ(appendAll(layer, {"raster later.png", "svg later.svg",
                                "svg <svg xmlns='http://www.w3.org/2000/svg' width='3' height='3'/>"}),
              std::vector<int>(3, 0));
    // These references are used again after the reload, so reloading has to fill the existing
    // command and not put a new one in its place.
    const auto& raster = dynamic_cast<const Raster&>(*layer.commands()[0]);
    const auto& named = dynamic_cast<const SVG&>(*layer.commands()[1]);
    EXPECT_FALSE(raster.hasImage());
    EXPECT_FALSE(named.keepsName()) << "a name not found is taken as markup";
    EXPECT_FALSE(layer.reloadRaster());
    EXPECT_FALSE(layer.reloadSvg());

    writeRedPng(patch.folder(), "later.png", 5, 4);
    const long before = owner.invalidations(name);
    EXPECT_TRUE(layer.reloadRaster());
    EXPECT_TRUE(raster.hasImage());
    EXPECT_EQ(raster.width(), 5);
    EXPECT_EQ(raster.height(), 4);
    EXPECT_EQ(owner.invalidations(name), before + 1);
    // Neither svg command kept a file name, so there is nothing for this call to look up.
    EXPECT_FALSE(layer.reloadSvg());
}

TEST_F(Layers, ASingularMatrixDrawsNoCommandsButKeepsItsAnchors) {
    ASSERT_EQ(appendAll(layer, {"rectangle 10 10 8 8", "fill", "ovalarc 0 0 5 5 0 6"}),
              std::vector<int>(3, 0));
    layer.addAnchor(3, 0, 2);
    layer.setOrigin(20, 20, identity());
    // Axis a becomes the zero vector while its length stays 1, which makes the first column of the
    // matrix zero.
    layer.setA(0, 0, 0);
    for (bool transformMode : {false, true}) {
        SCOPED_TRACE(transformMode ? "transform mode" : "normal mode");
        layer.setTransformMode(transformMode);
        layer.updateBounds(identity());
        EXPECT_EQ(layer.bounds().x, 0) << "the commands add nothing";
        // The bounds still take the anchor at its layer point: x 3 plus radius 2 gives 5. The
        // rectangle, which reaches x 18, would have made them wider.
        EXPECT_EQ(layer.bounds().width, 5);
        const Picture picture = paintDirect(layer, identity(), 40, 40);
        EXPECT_TRUE(picture.statusOk);
        for (uint32_t p : picture.pixels) {
            // An auto anchor takes hits but is not painted, so the picture stays fully
            // transparent.
            ASSERT_EQ(p, 0u);
        }
        // The x of 3 is multiplied by the zero column, so the anchor falls onto the origin at (20,
        // 20) and is hit there within its radius of 2.
        EXPECT_EQ(layer.anchors().front().screenX, 20);
        EXPECT_EQ(layer.hitTest(20.5, 20), &layer.anchors().front());
    }
}

}  // namespace
}  // namespace kovra::test
