// kovra.canvas with edits from another thread: a paint that meets an edit
// in progress draws nothing, and edits, paints and mouse events interleave
// without a race.
#include "outlet_log.h"
#include "patch.h"

#include <gtest/gtest.h>

#include "kovra/graphics_control.h"
#include "kovra/host_control.h"

#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

namespace kovra::test {
namespace {

using host::MouseEvent;

// Packs a pixel of the painted view as alpha, red, green, blue from the high byte down, so opaque
// black reads 0xff000000, and drives a canvas from two threads. The first test makes the overlap
// certain: a lookup hook holds the edit open until the paint has been checked. The second leaves
// the overlap to chance and checks what remains once the editor thread has been joined.
uint32_t viewPixel(int x, int y) {
    t_jsurface* s = host::viewImage();
    t_jrgba c;
    jgraphics_image_surface_get_pixel(s, x, y, &c);
    jgraphics_surface_destroy(s);
    const auto byte = [](double v) { return static_cast<uint32_t>(std::lround(v * 255)); };
    return byte(c.alpha) << 24 | byte(c.red) << 16 | byte(c.green) << 8 | byte(c.blue);
}

TEST(CanvasThreads, APaintDuringAnEditOnAnotherThreadDrawsNothing) {
    Patch patch;
    ASSERT_TRUE(host::setViewSize(640, 480));
    t_object* x = patch.create("kovra.canvas @patching_rect 0 0 100 100 @border 0");
    patch.send(x, "create L");
    patch.send(x, "append L rectangle 20 20 10 10");
    patch.send(x, "append L fill");
    ASSERT_TRUE(patch.pumpUntilIdle());
    ASSERT_TRUE(host::paintView());
    ASSERT_EQ(viewPixel(20, 20), 0xff000000u);

    // The lookup of the picture's file waits, inside the edit, until the
    // test lets it go on.
    {
        std::ofstream(patch.folder() + "/latch.svg")
            << "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
    }
    // Both threads share these flags: looking tells that the edit has reached the lookup, release
    // lets it go on.
    std::atomic<bool> looking{false};
    std::atomic<bool> release{false};
    host::setFileLookupHook([&](std::string_view name) {
        if (name == "latch.svg") {
            looking = true;
            while (!release) {
                std::this_thread::yield();
            }
        }
    });
    std::thread editor([&] { host::sendText(x, 0, "append L svg latch.svg"); });
    while (!looking) {
        std::this_thread::yield();
    }
    const long paints = host::paintCount(x);
    // Up to the join the checks are EXPECT, because an ASSERT would return with the thread still
    // joinable, which ends the program.
    EXPECT_TRUE(host::paintView());
    // The paint is still called and counted; only its drawing is left out, so the pixel shows
    // white in place of the black rectangle.
    EXPECT_EQ(host::paintCount(x), paints + 1);
    EXPECT_EQ(viewPixel(20, 20), 0xffffffffu) << "the paint drew nothing";
    release = true;
    editor.join();
    // The hook holds references to locals of this test, so it is taken out before they go.
    host::setFileLookupHook({});
    ASSERT_TRUE(patch.pumpUntilIdle());
    ASSERT_TRUE(host::paintView());
    EXPECT_EQ(viewPixel(20, 20), 0xff000000u);
}

TEST(CanvasThreads, EditsOnAnotherThreadMeetPaintsAndMouseEvents) {
    Patch patch;
    ASSERT_TRUE(host::setViewSize(640, 480));
    t_object* x = patch.create("kovra.canvas @patching_rect 0 0 200 200 @track_mouse 1");
    OutletLog log;
    log.tap(x, 3);
    for (const char* m : {"create A", "create B", "add_anchor A 10 10 8", "add_anchor B 60 60 8",
                          "set_a_visibility A yes", "set_a_radius A 6"}) {
        patch.send(x, m);
    }
    ASSERT_TRUE(patch.pumpUntilIdle());
    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int i = 0; i < 400; ++i) {
            const std::string n = std::to_string(i % 50);
            // Each pass appends one command to A and one to B and later removes one from each, so
            // both layers end empty.
            host::sendText(x, 0, "append A line 0 0 " + n + " " + n);
            host::sendText(x, 0, "append B rectangle " + n + " 10 5 5");
            host::sendText(x, 0, "move A " + n + " 3");
            // The last pass, i = 399, is odd and leaves the identity as the transform.
            host::sendText(x, 0, i % 2 ? "transform 1 0 0 1 0 0" : "transform 1.5 0 0 1.5 2 2");
            host::sendText(x, 0, "erase A 0");
            host::sendText(x, 0, "dropfirst B");
        }
        done = true;
    });
    int round = 0;
    while (!done) {
        const double p = round % 80;
        host::paintView();
        host::mouseEvent(x, MouseEvent::Move, p, p);
        host::mouseEvent(x, MouseEvent::Down, 10 + p / 8, 10);
        host::mouseEvent(x, MouseEvent::Drag, 30 + p, 40);
        host::mouseEvent(x, MouseEvent::Up, 30 + p, 40);
        host::runPending();
        ++round;
    }
    editor.join();
    ASSERT_TRUE(patch.pumpUntilIdle());
    ASSERT_TRUE(host::paintView());
    // Clears out whatever the mouse events sent, so that only the two replies are compared.
    log.clear();
    patch.send(x, "getcommands A");
    patch.send(x, "getcommands B");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"2: commands A", "2: commands B"}));
}

}  // namespace
}  // namespace kovra::test
