// Canvas edits while memory runs out. Each case runs again and again; run k
// makes the k-th allocation of the edit fail, until an edit completes without
// meeting a failure. Every failed edit must leave the layer or the canvas as
// it was, keep nothing half built (the sanitizer builds check for leaks), and
// let the next edits and paints work with the drawing engine's state intact.
#include "canvas_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

// Allocations left before one fails, on the thread that armed the count
// only: the host's own threads never see a failure. -1: no failure.
thread_local long allocationsLeft = -1;
thread_local bool failureMet = false;

void* allocate(std::size_t size) {
    if (allocationsLeft == 0) {
        allocationsLeft = -1;
        failureMet = true;
        throw std::bad_alloc();
    }
    if (allocationsLeft > 0) {
        --allocationsLeft;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kovra::test {
namespace {

using namespace kovra::canvas;

// Runs `edit` with its k-th allocation failing, for k = 0, 1, ... until a run
// meets no failure; `check(failed)` follows each run, `failed` telling
// whether the edit threw. Returns the number of runs that met a failure.
long sweep(const std::function<void()>& setUp, const std::function<void()>& edit,
           const std::function<void(bool failed)>& check) {
    for (long k = 0;; ++k) {
        if (k > 100000) {
            ADD_FAILURE() << "the edit never completed";
            return k;
        }
        setUp();
        bool failed = false;
        failureMet = false;
        allocationsLeft = k;
        try {
            edit();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        allocationsLeft = -1;
        const bool met = failureMet;
        if (!met && failed) {
            ADD_FAILURE() << "bad_alloc without an injected failure";
        }
        check(failed);
        if (!met) {
            return k;
        }
    }
}

const std::string svgMarkup =
    "svg <svg xmlns='http://www.w3.org/2000/svg' width='10' height='20'>"
    "<rect width='10' height='20' fill='#00ff00'/></svg>";

class OutOfMemory : public ::testing::Test {
protected:
    OutOfMemory() { writeRedPng(patch.folder(), "r43.png", 4, 3); }

    // The layer painted into a surface through its cached image; the engine's
    // state must be fine.
    void expectPaints(Layer& layer) {
        const Picture picture = paintCached(layer, identity(), 120, 120);
        EXPECT_TRUE(picture.statusOk);
    }

    Patch patch;
    TestOwner owner;
};

TEST_F(OutOfMemory, AFailedCommandLeavesTheLayerAsItWas) {
    const std::vector<std::string> before = {"font \"DejaVu Sans\" 14", "move_to 5 5",
                                             "line_to 40 40", "stroke"};
    const std::vector<std::string> commands = {
        "line 0 0 10 10",
        "ovalarc 20 20 10 5 0 3",
        "curve_to 1 2 3 4 5 6",
        "color 1 0 0 0.5",
        "pen_size 3",
        "font \"DejaVu Serif\" 20 bold",
        "font_size 30",
        "write Kovra draws text",
        "raster r43.png",
        "raster missing.png",
        svgMarkup,
        "svg missing.svg",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const std::vector<t_atom> atoms = commandAtoms(command);
        std::unique_ptr<Layer> layer;
        long failures = sweep(
            [&] {
                layer = std::make_unique<Layer>(owner, gensym("oom"));
                for (const std::string& c : before) {
                    ASSERT_EQ(appendText(*layer, c), 0);
                }
            },
            [&] {
                EXPECT_EQ(layer->append(atom_getsym(&atoms[0]),
                                        static_cast<long>(atoms.size()) - 1, atoms.data() + 1),
                          0);
            },
            [&](bool failed) {
                EXPECT_EQ(layer->commands().size(), before.size() + (failed ? 0 : 1));
                expectPaints(*layer);
                // The layer takes further commands.
                EXPECT_EQ(appendText(*layer, "line 1 1 9 9"), 0);
                expectPaints(*layer);
            });
        EXPECT_GT(failures, 0) << "building a command allocates";
    }
}

TEST_F(OutOfMemory, FailedInsertsAndAnchorsLeaveTheLayerAsItWas) {
    std::unique_ptr<Layer> layer;
    const auto setUp = [&] {
        layer = std::make_unique<Layer>(owner, gensym("oom"));
        ASSERT_EQ(appendText(*layer, "line 0 0 10 10"), 0);
        ASSERT_EQ(appendText(*layer, "write first"), 0);
    };
    const std::vector<t_atom> atoms = commandAtoms("write inserted");
    sweep(setUp,
          [&] { EXPECT_EQ(layer->insert(1, atom_getsym(&atoms[0]), 1, atoms.data() + 1), 0); },
          [&](bool failed) {
              ASSERT_EQ(layer->commands().size(), failed ? 2u : 3u);
              expectPaints(*layer);
          });
    sweep(setUp,
          [&] { EXPECT_EQ(layer->prepend(atom_getsym(&atoms[0]), 1, atoms.data() + 1), 0); },
          [&](bool failed) {
              ASSERT_EQ(layer->commands().size(), failed ? 2u : 3u);
              expectPaints(*layer);
          });
    sweep(setUp, [&] { layer->addAnchor(3, 4, 5); },
          [&](bool failed) {
              EXPECT_EQ(layer->anchors().size(), failed ? 0u : 1u);
              expectPaints(*layer);
          });
}

TEST_F(OutOfMemory, FailedCanvasEditsLeaveTheCanvasWorking) {
    t_symbol* L = gensym("L");
    t_symbol* M = gensym("M");
    std::unique_ptr<TestBox> box;
    std::unique_ptr<CanvasModel> model;
    const auto message = [&](const std::string& selector, const std::string& args) {
        const std::vector<t_atom> atoms = commandAtoms(args);
        return std::make_pair(gensym(selector.c_str()), atoms);
    };
    const auto setUp = [&] {
        model.reset();
        box = std::make_unique<TestBox>();
        model = std::make_unique<CanvasModel>(*box);
        model->create(L);
        auto [selector, atoms] = message("append", "L line 0 0 50 50");
        model->insertCommand(selector, static_cast<long>(atoms.size()), atoms.data());
    };
    // After every run: the canvas still takes edits and paints them.
    const auto stillWorks = [&](bool) {
        EXPECT_TRUE(box->paint(*model));
        model->create(gensym("after"));
        auto [selector, atoms] = message("append", "after write still drawing");
        model->insertCommand(selector, static_cast<long>(atoms.size()), atoms.data());
        ASSERT_NE(model->layer(gensym("after")), nullptr);
        EXPECT_EQ(model->layer(gensym("after"))->commands().size(), 1u);
        EXPECT_TRUE(box->paint(*model));
    };
    // Made before the sweep, so that only the canvas meets the failures.
    const auto append = message("append", "L write appended text");
    struct Edit {
        const char* what;
        std::function<void()> run;
        std::function<void(bool failed)> check;
    };
    const std::vector<Edit> edits = {
        {"create",
         [&] { model->create(M); },
         [&](bool failed) {
             if (failed) {
                 EXPECT_EQ(model->layer(M), nullptr);
             } else {
                 EXPECT_NE(model->layer(M), nullptr);
             }
         }},
        {"append",
         [&] {
             model->insertCommand(append.first, static_cast<long>(append.second.size()),
                                  append.second.data());
         },
         [&](bool failed) { EXPECT_EQ(model->layer(L)->commands().size(), failed ? 1u : 2u); }},
        {"add_anchor",
         [&] { model->addAnchor(L, 5, 5, 4); },
         [&](bool failed) { EXPECT_EQ(model->layer(L)->anchors().size(), failed ? 0u : 1u); }},
        {"destroy", [&] { model->destroy(L); }, [&](bool) {}},
        {"getlayers", [&] { model->getLayers(); }, [&](bool) {}},
        {"dump", [&] { model->dump(L, DumpKind::Commands); }, [&](bool) {}},
        {"clear", [&] { model->clear(); }, [&](bool) {}},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        sweep(setUp, edit.run, [&](bool failed) {
            edit.check(failed);
            stillWorks(failed);
        });
    }
    model.reset();
}

}  // namespace
}  // namespace kovra::test
