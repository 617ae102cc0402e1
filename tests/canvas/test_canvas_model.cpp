// The canvas state behind a box: its messages, the writer gate, the dumps,
// the grid and the export arguments, with a test box for its host.
#include "canvas_support.h"
#include "export_request.h"
#include "grid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace kovra::test {
namespace {

using namespace kovra::canvas;

// NaN compares unequal even to itself, so an exact comparison against it would always fail. No
// table below therefore uses it as a value to be compared; it appears as an input, with a finite
// result or a refusal expected.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Flattens each outgoing message to "outlet: selector atoms", so a whole dump compares as one
// vector of strings. The text keeps a dot on floats, so "1." and "1" differ and a changed atom
// type usually shows up here as well.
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

// Empty text becomes an empty vector here and does not reach commandAtoms, which lets the tests
// send a message with no atoms at all.
std::vector<t_atom> atoms(const std::string& text) {
    return text.empty() ? std::vector<t_atom>{} : commandAtoms(text);
}

// GoogleTest builds a new fixture for each test, so every test starts with a model that has no
// layers and a box with no recorded errors.
class CanvasModelTest : public ::testing::Test {
protected:
    // gensym interns names: the same text gives the same pointer. That is why layers can be looked
    // up and compared by symbol address, also when the name came out of parsed text.
    t_symbol* L = gensym("L");
    t_symbol* M = gensym("M");

    void append(t_symbol* layer, const std::string& command) {
        std::vector<t_atom> a = atoms(layer->s_name + std::string(" ") + command);
        model.insertCommand(gensym("append"), static_cast<long>(a.size()), a.data());
    }
    // Here the caller writes the layer name and the index into the text, which leaves room for
    // malformed ones such as "L 0.5 fill".
    void insert(const std::string& args) {
        std::vector<t_atom> a = atoms(args);
        model.insertCommand(gensym("insert"), static_cast<long>(a.size()), a.data());
    }
    // One entry point serves erase, dropfirst and droplast, told apart by the selector. The atoms
    // live in a local vector that is gone when this returns.
    void erase(const char* selector, const std::string& args) {
        std::vector<t_atom> a = atoms(args);
        model.eraseCommand(gensym(selector), static_cast<long>(a.size()), a.data());
    }
    void transform(const std::string& args) {
        std::vector<t_atom> a = atoms(args);
        model.transform(static_cast<long>(a.size()), a.data());
    }
    // For an existing layer the result ends with a line that holds just the layer name. An empty
    // layer thus gives one command line, and a size of 2 means one command. A missing layer gives
    // no lines at all.
    std::vector<std::string> dump(t_symbol* layer, DumpKind kind) {
        return lines(model.dump(layer, kind));
    }
    std::vector<std::string> commandsOf(t_symbol* layer) { return dump(layer, DumpKind::Commands); }

    Patch patch;
    TestBox box;
    // The model is constructed with a reference to box, so box has to be declared first: members
    // are built in order and destroyed in reverse, which keeps the box alive for the model's whole
    // life.
    CanvasModel model{box};
};

// ------------------------------------------------------------ layers by name

TEST_F(CanvasModelTest, CreatingANameTwiceKeepsTheFirstLayerWithoutAnError) {
    model.create(L);
    append(L, "line 0 0 5 5");
    Layer* first = model.layer(L);
    model.create(L);
    EXPECT_EQ(model.layer(L), first);
    // The pointer check alone would not notice a layer that was emptied in place, so the surviving
    // command is checked too.
    EXPECT_EQ(commandsOf(L), (std::vector<std::string>{"2: commands L 0 line 0 0 5 5", "2: commands L"}));
    EXPECT_TRUE(box.errors.empty());
}

TEST_F(CanvasModelTest, CreatingOrDestroyingANameInvalidatesAnyImageUnderIt) {
    model.create(L);
    EXPECT_EQ(box.invalidations(L), 1);
    ASSERT_TRUE(box.paint(model));
    model.destroy(L);
    EXPECT_EQ(box.invalidations(L), 2) << "so the host can free the image";
    model.create(L);
    EXPECT_EQ(box.invalidations(L), 3);
    box.paint(model);
    EXPECT_EQ(box.images.redraws(L), 1) << "the new layer draws its own image";
}

TEST_F(CanvasModelTest, EveryLayerMessageReportsAMissingLayerAndChangesNothing) {
    t_symbol* yes = gensym("yes");
    // M is never created while L exists, so each entry must fail on the lookup of M alone. The
    // three dump entries check their result inside the lambda, because the loop sees only the side
    // effects.
    const std::vector<std::pair<const char*, std::function<void()>>> messages = {
        {"destroy", [&] { model.destroy(M); }},
        {"hide", [&] { model.hide(M, true); }},
        {"transparency", [&] { model.transparency(M, 0.5); }},
        {"move", [&] { model.move(M, 1, 2); }},
        {"set_a", [&] { model.setA(M, 1, 2, 0); }},
        {"set_b", [&] { model.setB(M, 1, 2, 0); }},
        {"set_a_visibility", [&] { model.setAVisibility(M, yes); }},
        {"set_b_visibility", [&] { model.setBVisibility(M, yes); }},
        {"set_a_ignore_mouse", [&] { model.setAIgnoreMouse(M, true); }},
        {"set_b_ignore_mouse", [&] { model.setBIgnoreMouse(M, true); }},
        {"set_a_length", [&] { model.setALength(M, 2); }},
        {"set_b_length", [&] { model.setBLength(M, 2); }},
        {"set_a_radius", [&] { model.setARadius(M, 2); }},
        {"set_b_radius", [&] { model.setBRadius(M, 2); }},
        {"add_anchor", [&] { model.addAnchor(M, 1, 2, 3); }},
        {"drop_anchor", [&] { model.dropAnchor(M, 0); }},
        {"move_anchor", [&] { model.moveAnchor(M, 0, 1, 2); }},
        {"set_anchor_visibility", [&] { model.setAnchorVisibility(M, 0, yes); }},
        {"set_anchor_ignore_mouse", [&] { model.setAnchorIgnoreMouse(M, 0, true); }},
        {"set_anchor_radius", [&] { model.setAnchorRadius(M, 0, 2); }},
        {"draw_axes", [&] { model.drawAxes(M, true); }},
        {"append", [&] { append(M, "fill"); }},
        {"insert", [&] { insert("M 0 fill"); }},
        {"erase", [&] { erase("erase", "M 0"); }},
        {"dropfirst", [&] { erase("dropfirst", "M"); }},
        {"droplast", [&] { erase("droplast", "M"); }},
        {"transform_mode", [&] {
             std::vector<t_atom> a = atoms("M 1");
             model.transformMode(2, a.data());
         }},
        {"getinfo", [&] { EXPECT_TRUE(model.dump(M, DumpKind::Info).empty()); }},
        {"getanchors", [&] { EXPECT_TRUE(model.dump(M, DumpKind::Anchors).empty()); }},
        {"getcommands", [&] { EXPECT_TRUE(model.dump(M, DumpKind::Commands).empty()); }},
    };
    model.create(L);
    for (const auto& [name, message] : messages) {
        SCOPED_TRACE(name);
        // The box collects errors, so they are cleared per message; the comparison below then
        // demands exactly one error and not merely the right one among several.
        box.errors.clear();
        message();
        EXPECT_EQ(box.errors, std::vector<std::string>{"Layer 'M' doesn't exist."});
        // Still only L: no message may create the layer it failed to find.
        EXPECT_EQ(model.layerNames(), std::vector<t_symbol*>{L});
        // An early return on the missing layer must also release the gate, or later paints and
        // mouse moves would be refused.
        EXPECT_FALSE(model.gate().busy());
    }
}

// The word is judged before the layer is looked up: "maybe" sent to the missing M posts no
// "doesn't exist" error. The match is case-sensitive, so "Yes" counts as unknown.
TEST_F(CanvasModelTest, AnUnknownVisibilityWordDoesNothingEvenForAMissingLayer) {
    model.create(L);
    // Taken after create, so a redraw requested by the creation does not count against the
    // messages below.
    const long redraws = box.redrawCount;
    model.setAVisibility(M, gensym("maybe"));
    model.setBVisibility(L, gensym("maybe"));
    model.setAnchorVisibility(M, 0, gensym("Yes"));
    EXPECT_TRUE(box.errors.empty());
    EXPECT_EQ(box.redrawCount, redraws);
}

TEST_F(CanvasModelTest, TransparencyIsClampedToTheUnitRange) {
    model.create(L);
    // NaN needs a decision of its own, since both comparisons of an ordinary clamp are false for
    // it and would let it through; here it must become 0. The infinite value goes to the upper end
    // like any other value above 1.
    const std::pair<double, double> cases[] = {{1.5, 1}, {-0.5, 0}, {0.25, 0.25}, {nan, 0}, {inf, 1}};
    for (const auto& [given, stored] : cases) {
        SCOPED_TRACE(given);
        model.transparency(L, given);
        EXPECT_EQ(model.layer(L)->transparency(), stored);
    }
}

// Unlike a missing layer, a message of the wrong shape posts nothing. The index must be an integer
// atom, so "0." is refused although its value is whole, and both the layer name and the command
// name must be symbols.
TEST_F(CanvasModelTest, MalformedEditingMessagesAreIgnoredSilently) {
    model.create(L);
    append(L, "fill");
    const long redraws = box.redrawCount;
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"insert L 0.5 fill", [&] { insert("L 0.5 fill"); }},
        {"insert L 0", [&] { insert("L 0"); }},
        {"insert L 0 5", [&] { insert("L 0 5"); }},
        {"insert 3 0 fill", [&] { insert("3 0 fill"); }},
        {"append L", [&] { append(L, ""); }},
        {"append L 4 fill", [&] { append(L, "4 fill"); }},
        {"erase L 1 2", [&] { erase("erase", "L 1 2"); }},
        {"erase L 0.", [&] { erase("erase", "L 0."); }},
        {"erase", [&] { erase("erase", ""); }},
        {"dropfirst 1", [&] { erase("dropfirst", "1"); }},
    };
    // Nothing is reset between the cases, because each one has to leave the single "fill" in place
    // for the next.
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        message();
        // One line for "fill" plus the closing line.
        EXPECT_EQ(commandsOf(L).size(), 2u);
        EXPECT_TRUE(box.errors.empty());
        EXPECT_EQ(box.redrawCount, redraws);
    }
}

TEST_F(CanvasModelTest, InsertAddsAtTheIndexAndRefusesOneOutOfRangeBeforeParsing) {
    model.create(L);
    append(L, "line 0 0 1 1");
    // The list grows from [line] to [fill, line], then index 2, equal to the size, is accepted and
    // adds at the end: [fill, line, stroke]. Indices 4 and -1 are out of range for three commands,
    // and the last insert has a valid index but an unknown command, so none of these three changes
    // the list.
    insert("L 0 fill");
    insert("L 2 stroke");
    insert("L 4 fill");
    insert("L -1 fill");
    insert("L 0 nonsense 1 2");
    EXPECT_EQ(commandsOf(L), (std::vector<std::string>{"2: commands L 0 fill",
                                                        "2: commands L 1 line 0 0 1 1",
                                                        "2: commands L 2 stroke", "2: commands L"}));
    // Erasing index 1 leaves [fill, stroke], dropfirst leaves [stroke] despite its extra atoms,
    // and the first droplast empties the list. The second one then runs on an empty list and must
    // do nothing.
    erase("erase", "L 1");
    erase("dropfirst", "L extra atoms");
    erase("droplast", "L");
    erase("droplast", "L");
    EXPECT_EQ(commandsOf(L), std::vector<std::string>{"2: commands L"});
}

TEST_F(CanvasModelTest, HideForgetsTheLayerInTheSelectionTheRubberBandAndTheHover) {
    model.create(L);
    model.addAnchor(L, 10, 10, 5);
    box.paint(model);
    // Hovers the anchor first, so that hide has a current anchor and layer to forget.
    model.mouseMove({10, 10}, 0, {});
    ASSERT_EQ(model.currentLayer(), model.layer(L));
    // The press lands away from the anchor and starts a rubber band; dragging to the origin spans
    // 0 to 100 on both axes and so takes in the anchor at (10, 10).
    model.mouseDown({100, 100}, 0, {});
    model.mouseDrag({0, 0}, 0, {});
    ASSERT_EQ(model.rubberBand().size(), 1u);
    // The flag is false, so the layer is not even being hidden, yet the references to it must go.
    model.hide(L, false);
    EXPECT_TRUE(model.rubberBand().empty());
    EXPECT_EQ(model.currentAnchor(), nullptr);
    // Releasing the button turns the band into the selection, so an entry left in the band would
    // come back here.
    model.mouseUp({0, 0}, 0, {});
    EXPECT_TRUE(model.selection().empty());

    // The same gesture again, this time finished before hide, so that the anchor is in the
    // selection and not in the band.
    model.mouseDown({100, 100}, 0, {});
    model.mouseDrag({0, 0}, 0, {});
    model.mouseUp({0, 0}, 0, {});
    ASSERT_EQ(model.selection().size(), 1u);
    model.hide(L, false);
    EXPECT_TRUE(model.selection().empty()) << "whatever the flag";
}

TEST_F(CanvasModelTest, DestroyAndClearLeaveNoCurrentAnchor) {
    // The second pass reuses the model after the destroy of the first, which also shows that the
    // name can be created again and hovered as before.
    for (const char* how : {"destroy", "clear"}) {
        SCOPED_TRACE(how);
        model.create(L);
        model.addAnchor(L, 10, 10, 5);
        box.paint(model);
        model.mouseMove({10, 10}, 0, {});
        ASSERT_NE(model.currentAnchor(), nullptr);
        if (std::string(how) == "destroy") {
            model.destroy(L);
        } else {
            model.clear();
        }
        EXPECT_EQ(model.currentAnchor(), nullptr);
        EXPECT_EQ(model.currentLayer(), nullptr);
        EXPECT_TRUE(model.layerNames().empty());
        // A paint and a drag follow the removal because both would use a stale anchor or layer
        // pointer if one had been kept.
        EXPECT_TRUE(box.paint(model));
        EXPECT_TRUE(lines(model.mouseDrag({50, 50}, 0, {}).messages).empty());
        // Ends the drag, so the next pass starts without one.
        model.mouseUp({50, 50}, 0, {});
    }
}

TEST_F(CanvasModelTest, TransformTakesSixFiniteNumbersAndIgnoresAMatrixWithoutInverse) {
    // error: what is posted, or nullptr for a matrix that is ignored silently
    // (the view stays, the box is redrawn all the same).
    struct Case {
        const char* args;
        const char* error;
    };
    // The first five rows fail on the count or on an atom that is not a finite number; 1e400 is
    // beyond the range of a double. The last four are finite but have no usable determinant: 1*4 -
    // 2*2 is 0, the zero matrix gives 0, 1e200 squared overflows to infinity and 1e-200 squared
    // underflows to 0.
    const Case cases[] = {
        {"1 0 0 1 0", "Bad number of arguments for message 'transform'."},
        {"1 0 0 1 0 0 0", "Bad number of arguments for message 'transform'."},
        {"1 0 0 1 0 foo", "Bad arguments for message 'transform'."},
        {"1 0 0 1 1e400 0", "Bad arguments for message 'transform'."},
        {"1 2 2 4 0 0", nullptr},
        {"0 0 0 0 0 0", nullptr},
        {"1e200 0 0 1e200 0 0", nullptr},
        {"1e-200 0 0 1e-200 0 0", nullptr},
    };
    model.create(L);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        box.errors.clear();
        // Both counts are taken anew for each row, as a silently ignored matrix still adds one
        // redraw.
        const long invalidations = box.invalidations(L);
        const long redraws = box.redrawCount;
        transform(c.args);
        if (c.error) {
            EXPECT_EQ(box.errors, std::vector<std::string>{c.error});
            EXPECT_EQ(box.redrawCount, redraws);
        } else {
            EXPECT_TRUE(box.errors.empty());
            EXPECT_EQ(box.redrawCount, redraws + 1);
        }
        // The view must still be the identity after every row, so a partly stored matrix would
        // show.
        const t_jmatrix& v = model.viewMatrix();
        EXPECT_TRUE(v.xx == 1 && v.yx == 0 && v.xy == 0 && v.yy == 1 && v.x0 == 0 && v.y0 == 0);
        EXPECT_EQ(box.invalidations(L), invalidations);
    }
    // NaN is passed as a ready-made atom, without going through the text parser.
    std::vector<t_atom> bad = {floatAtom(nan), longAtom(0), longAtom(0), longAtom(1), longAtom(0),
                               longAtom(0)};
    box.errors.clear();
    model.transform(6, bad.data());
    EXPECT_EQ(box.errors, std::vector<std::string>{"Bad arguments for message 'transform'."});

    const long invalidations = box.invalidations(L);
    // An accepted matrix invalidates the layer once. Its inverse undoes scale and offset: x = (X -
    // 10) / 2 = 0.5X - 5 and y = (Y - 20) / 4 = 0.25Y - 5. Scales that are powers of two keep
    // these values exact, so == is enough.
    transform("2 0 0 4 10 20");
    const t_jmatrix& v = model.viewMatrix();
    const t_jmatrix& w = model.viewInverse();
    EXPECT_TRUE(v.xx == 2 && v.yy == 4 && v.x0 == 10 && v.y0 == 20);
    EXPECT_TRUE(w.xx == 0.5 && w.yy == 0.25 && w.x0 == -5 && w.y0 == -5);
    EXPECT_EQ(box.invalidations(L), invalidations + 1);
}

TEST_F(CanvasModelTest, TransformModeTakesAFlagForAllOrALayerAndAFlag) {
    model.create(L);
    model.create(M);
    const auto set = [&](const std::string& args) {
        std::vector<t_atom> a = atoms(args);
        model.transformMode(static_cast<long>(a.size()), a.data());
    };
    set("1");
    EXPECT_TRUE(model.layer(L)->transformMode() && model.layer(M)->transformMode());
    set("M 0");
    EXPECT_TRUE(model.layer(L)->transformMode());
    EXPECT_FALSE(model.layer(M)->transformMode());
    // L is on and M is off at this point, so a message wrongly applied to all layers shows in one
    // of them: "1." would switch M on, and the leading 0 of "0 M" would switch L off. The flag
    // must be an integer atom, as the index is in the editing messages.
    for (const char* ignored : {"1.", "M", "M 0.", "0 M", "M 0 1", ""}) {
        SCOPED_TRACE(ignored);
        set(ignored);
        EXPECT_TRUE(model.layer(L)->transformMode());
        EXPECT_FALSE(model.layer(M)->transformMode());
    }
    EXPECT_TRUE(box.errors.empty());
}

// The counterpart of transform, which invalidates the layer: a scroll only changes the offset, so
// the layer images stay valid.
TEST_F(CanvasModelTest, ScrollMovesTheViewWithoutInvalidatingLayers) {
    model.create(L);
    const long invalidations = box.invalidations(L);
    model.scroll(5, -3);
    EXPECT_EQ(model.scrollOffset().x, 5);
    EXPECT_EQ(model.scrollOffset().y, -3);
    EXPECT_EQ(box.invalidations(L), invalidations);
}

// ------------------------------------------------------------ the writer gate

TEST_F(CanvasModelTest, APaintDuringAWriteDrawsNothingAndLeavesNoCount) {
    model.create(L);
    append(L, "rectangle 10 10 10 10");
    append(L, "fill");
    // Stands in for a writer at work. The paint must be turned away and not wait, since the unlock
    // comes later in this same thread and waiting would hang the test.
    model.gate().lockForWrite();
    EXPECT_FALSE(box.paint(model));
    // A refused paint has to take back whatever it counted, or the gate would go on reporting a
    // paint that is not running.
    EXPECT_EQ(model.gate().paintCount(), 0);
    EXPECT_TRUE(box.images.requests.empty());
    model.gate().unlockAfterWrite();
    EXPECT_TRUE(box.paint(model));
    EXPECT_EQ(model.gate().paintCount(), 0);
    // The refused paint is not held against the layer: the next one draws it.
    EXPECT_EQ(box.images.redraws(L), 1);
}

TEST_F(CanvasModelTest, MovesAndDragsAreDroppedWhileAnotherWriterHoldsTheGate) {
    model.create(L);
    model.addAnchor(L, 10, 10, 5);
    box.paint(model);
    CanvasSettings tracking;
    tracking.trackMouse = true;
    model.gate().lockForWrite();
    // Tracking is on, so a move that got through would send at least its coordinates; an empty
    // result means it was dropped whole.
    EXPECT_TRUE(model.mouseMove({10, 10}, 0, tracking).messages.empty());
    EXPECT_TRUE(model.mouseDrag({10, 10}, 0, tracking).messages.empty());
    model.gate().unlockAfterWrite();
    EXPECT_EQ(model.currentAnchor(), nullptr);
    // The same move now reports both the position and the entry into anchor 0. The mouse_over also
    // proves that the dropped move left no hover behind, as an anchor already current would not be
    // entered again.
    EXPECT_EQ(lines(model.mouseMove({10, 10}, 0, tracking).messages),
              (std::vector<std::string>{"1: 10. 10.", "0: mouse_over L 0 1"}));
}

// ------------------------------------------------------------ dumps

TEST_F(CanvasModelTest, DumpsKeepTheAtomTypesTheyWereGiven) {
    // With no layers there is still one message, carrying only its selector.
    EXPECT_EQ(lines(model.getLayers()), std::vector<std::string>{"2: layers"});
    model.create(L);
    EXPECT_EQ(dump(L, DumpKind::Info),
              (std::vector<std::string>{
                  "2: info L origin 0. 0.", "2: info L a 1. 0. 0. no 0 1.",
                  "2: info L b 0. 1. 0. no 0 1.", "2: info L hide 0", "2: info L transform_mode 0",
                  "2: info L draw_axes 0", "2: info L transform 1. 0. 0. 1. 0. 0.", "2: info L"}));
    EXPECT_EQ(dump(L, DumpKind::Anchors), std::vector<std::string>{"2: anchors L"});
    EXPECT_EQ(commandsOf(L), std::vector<std::string>{"2: commands L"});

    // The same command with integer and with float atoms: the dump must give back "1" and "1." as
    // they came in, not in one common number type.
    append(L, "color 1 0 0");
    append(L, "color 1. 0 0.5 1");
    append(L, "write 12 abc 1.5");
    // The negative radius is stored as its magnitude: the dump below shows 2. for -2. Anchor
    // numbers come out as floats even when given as integers.
    model.addAnchor(L, 3, -4, -2);
    model.setAnchorVisibility(L, 0, gensym("yes"));
    model.setAnchorIgnoreMouse(L, 0, true);
    model.addAnchor(L, 0.5, 0, 1);
    model.move(L, 7, 8.5);
    model.setA(L, 3, 4, 5);
    model.setBVisibility(L, gensym("auto"));
    model.hide(L, true);
    model.drawAxes(L, true);
    std::vector<t_atom> mode = atoms("L 1");
    model.transformMode(2, mode.data());
    EXPECT_EQ(commandsOf(L), (std::vector<std::string>{"2: commands L 0 color 1 0 0",
                                                        "2: commands L 1 color 1. 0 0.5 1",
                                                        "2: commands L 2 write 12 abc 1.5",
                                                        "2: commands L"}));
    // The text comparison above depends on how atoms are printed, so the raw types are kept for a
    // direct check. In each row the layer, the index and the command name come first, which makes
    // atoms[3] the first argument.
    const std::vector<Message> typed = [&] {
        std::vector<Message> out;
        for (const Outgoing& o : model.dump(L, DumpKind::Commands)) {
            out.push_back({o.selector->s_name, o.atoms, {}});
        }
        return out;
    }();
    EXPECT_EQ(typed[0].atoms[3].a_type, A_LONG);
    EXPECT_EQ(typed[1].atoms[3].a_type, A_FLOAT);
    EXPECT_EQ(typed[2].atoms[3].a_type, A_LONG);
    EXPECT_EQ(typed[2].atoms[4].a_type, A_SYM);
    EXPECT_EQ(dump(L, DumpKind::Anchors),
              (std::vector<std::string>{"2: anchors L 0 3. -4. 2. yes 1", "2: anchors L 1 0.5 0. 1. auto 0",
                                        "2: anchors L"}));
    // With a at (3, 4) and length 5 the first transform column is 3/5 and 4/5, hence 0.6 and 0.8;
    // b is untouched and keeps 0 and 1. The origin moved to (7, 8.5), but the transform keeps its
    // offset of 0 0.
    EXPECT_EQ(dump(L, DumpKind::Info),
              (std::vector<std::string>{
                  "2: info L origin 7. 8.5", "2: info L a 3. 4. 0. no 0 5.",
                  "2: info L b 0. 1. 0. auto 0 1.", "2: info L hide 1", "2: info L transform_mode 1",
                  "2: info L draw_axes 1", "2: info L transform 0.6 0.8 0. 1. 0. 0.", "2: info L"}));
}

// The map is ordered by symbol address, which has nothing to do with the alphabet and can differ
// from run to run. The expected order is therefore computed by sorting the pointers.
TEST_F(CanvasModelTest, GetLayersListsTheNamesInMapOrder) {
    t_symbol* names[] = {gensym("zeta"), gensym("alpha"), gensym("mid")};
    for (t_symbol* name : names) {
        model.create(name);
    }
    std::vector<t_symbol*> byAddress(std::begin(names), std::end(names));
    std::sort(byAddress.begin(), byAddress.end());
    const Outgoings out = model.getLayers();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].atoms.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[0].atoms[i].a_w.w_sym, byAddress[i]);
    }
    model.destroy(names[1]);
    EXPECT_EQ(model.getLayers()[0].atoms.size(), 2u);
}

// ------------------------------------------------------------ grid and snap

TEST(CanvasGrid, LinesRunFromTheMultipleBelowToTheMultipleAbove) {
    struct Case {
        double low, high, step;
        bool drawn;
        double start, end;
        long count;
    };
    // The count is (end - start) / step + 1: for 3 to 27 by 10 the lines run from 0 to 30, so 4.
    // The limit of 1001 is inclusive: 0 to 1000 by 1 just fits, while by 0.5 it would take 2001
    // lines and is refused. A step of 0 is accepted with no lines and the bounds unrounded.
    // Negative and non-finite input is refused, as is -1e308 to 1e308, whose width overflows a
    // double.
    const Case cases[] = {
        {3, 27, 10, true, 0, 30, 4},
        {-3, 7, 10, true, -10, 10, 3},
        {-30, -20, 10, true, -30, -20, 2},
        {10, 20, 10, true, 10, 20, 2},
        {0, 0, 10, true, 0, 0, 1},
        {0.25, 0.75, 0.5, true, 0, 1, 3},
        {1e300, 1e300, 1, true, 1e300, 1e300, 1},
        {3, 27, 0, true, 3, 27, 0},
        {0, 1000, 1, true, 0, 1000, 1001},
        {0, 1000, 0.5, false, 0, 0, 0},
        {0, 200, 1e-9, false, 0, 0, 0},
        {0, 200, 1e-300, false, 0, 0, 0},
        {-1e308, 1e308, 1, false, 0, 0, 0},
        {nan, 20, 10, false, 0, 0, 0},
        {0, inf, 10, false, 0, 0, 0},
        {0, 20, nan, false, 0, 0, 0},
        {0, 20, inf, false, 0, 0, 0},
        {0, 20, -10, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << " " << c.high << " " << c.step);
        GridLines g;
        EXPECT_EQ(gridLines(c.low, c.high, c.step, 1001, g), c.drawn);
        // After a refusal the contents of g carry no meaning, so they are not compared.
        if (c.drawn) {
            EXPECT_EQ(g.start, c.start);
            EXPECT_EQ(g.end, c.end);
            EXPECT_EQ(g.count, c.count);
        }
    }
}

TEST(CanvasGrid, SnapGoesToTheNearestMultipleWithHalfwayValuesUp) {
    struct Case {
        double value, step, snapped;
    };
    // Halfway values go towards positive infinity, not away from zero: 15 becomes 20 but -15
    // becomes -10, where std::round on -1.5 would give -20. A step that is zero, NaN or infinite
    // leaves the value as it is. For -0.2 a negative zero would pass too, since it compares equal
    // to 0.
    const Case cases[] = {
        {14.9, 10, 10}, {15, 10, 20},  {-15, 10, -10}, {-15.1, 10, -20}, {0, 10, 0},
        {7, 0, 7},      {7, nan, 7},   {7, inf, 7},    {2.4, 0.5, 2.5},  {-0.2, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " by " << c.step);
        EXPECT_EQ(snapToGrid(c.value, c.step), c.snapped);
    }
}

// ------------------------------------------------------------ export arguments

TEST(CanvasExport, ArgumentsGiveAFileAndAResolution) {
    using Kind = ExportRequest::Kind;
    // text only labels the row in a failure message; args is what the function receives.
    struct Case {
        std::vector<t_atom> args;
        const char* text;
        Kind kind;
        const char* file;
        t_atom_long resolution;
    };
    Patch patch;
    // Numbers are truncated before they are judged: 2.9 gives 2 and 150.7 gives 150, but 0.5
    // becomes 0 and, like 0 and -5, falls back to 72. A file name may stand alone or before a
    // number; a number before the name, two symbols or three atoms are wrong arguments.
    const Case cases[] = {
        {{}, "", Kind::Write, nullptr, 72},
        {{longAtom(300)}, "300", Kind::Write, nullptr, 300},
        {{floatAtom(2.9)}, "2.9", Kind::Write, nullptr, 2},
        {{longAtom(0)}, "0", Kind::Write, nullptr, 72},
        {{longAtom(-5)}, "-5", Kind::Write, nullptr, 72},
        {{floatAtom(0.5)}, "0.5", Kind::Write, nullptr, 72},
        {{symAtom("out.png")}, "out.png", Kind::Write, "out.png", 72},
        {{symAtom("out.png"), longAtom(0)}, "out.png 0", Kind::Write, "out.png", 72},
        {{symAtom("out.png"), floatAtom(150.7)}, "out.png 150.7", Kind::Write, "out.png", 150},
        {{symAtom("out.png"), symAtom("x")}, "out.png x", Kind::WrongArguments, nullptr, 72},
        {{longAtom(1), symAtom("out.png")}, "1 out.png", Kind::WrongArguments, nullptr, 72},
        {{symAtom("out.png"), longAtom(1), longAtom(2)}, "three atoms", Kind::WrongArguments, nullptr, 72},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ExportRequest r = exportRequest(static_cast<long>(c.args.size()), c.args.data());
        EXPECT_EQ(r.kind, c.kind);
        // Only a write request has a file and a resolution worth checking; for the other rows
        // these columns are fillers.
        if (c.kind == Kind::Write) {
            // Without a name in the arguments the file is a null pointer, not an empty symbol.
            EXPECT_EQ(r.file, c.file ? gensym(c.file) : nullptr);
            EXPECT_EQ(r.resolution, c.resolution);
        }
    }
    // An atom that is neither a number nor a symbol is a case apart from wrong arguments: the
    // request is to be ignored.
    t_atom other;
    other.a_type = A_NOTHING;
    EXPECT_EQ(exportRequest(1, &other).kind, Kind::Ignore);
}

}  // namespace
}  // namespace kovra::test
