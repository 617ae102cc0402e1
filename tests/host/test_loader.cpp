// Plug-ins load by class name through dlopen, run main once, and unload at
// shut-down so that their static destructors run.
#include "patch.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kovra::test;

namespace {

size_t countLines(const std::vector<std::string>& lines, std::string_view text) {
    // Matches any part of a line, and counts a line once however often the text occurs in it.
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// Returns a formatted copy of the log as it stands, oldest line first, so it has to be called
// again to see what was logged since.
std::vector<std::string> window() {
    std::vector<std::string> lines;
    for (const auto& line : kovra::host::logLines()) {
        lines.push_back(kovra::host::formatLogLine(line));
    }
    return lines;
}

}  // namespace

TEST(Loader, FindsClassesByName) {
    Patch patch;
    t_class* c = kovra::host::loadClass("kovra.hosttest");
    ASSERT_NE(c, nullptr);
    // A second load hands back the class already registered.
    EXPECT_EQ(kovra::host::loadClass("kovra.hosttest"), c);
    EXPECT_EQ(class_findbyname(gensym("box"), gensym("kovra.hosttest")), c);
    EXPECT_EQ(kovra::host::loadClass("kovra.nosuch"), nullptr);
    // A path is not accepted as a class name, even though its last part names a class that loads.
    EXPECT_EQ(kovra::host::loadClass("../kovra.hosttest"), nullptr);
    EXPECT_EQ(patch.tryCreate("kovra.nosuch 1 2"), nullptr);
    EXPECT_TRUE(patch.windowContains("max: error: kovra.nosuch: No such object"));
    // Text that starts with a number, or is empty, names no class and creates nothing.
    EXPECT_EQ(patch.tryCreate("12 kovra.hosttest"), nullptr);
    EXPECT_EQ(patch.tryCreate(""), nullptr);
}

TEST(Loader, APluginWithoutTheClassGivesNothing) {
    Patch patch;
    EXPECT_EQ(kovra::host::loadClass("kovra.hostnoclass"), nullptr);
    EXPECT_TRUE(patch.windowContains("registered no class of that name"));
    // Asking again gives the same answer; the failed first attempt leaves nothing behind that
    // passes for a class.
    EXPECT_EQ(kovra::host::loadClass("kovra.hostnoclass"), nullptr);
    // A null from the new routine is a failed creation.
    EXPECT_EQ(patch.tryCreate("kovra.hostother"), nullptr);
}

TEST(Loader, MainRunsOnceAndStaticDestructorsRunAtUnload) {
    kovra::host::initialise();
    // The counts below are exact, so lines from earlier tests have to go first.
    kovra::host::clearLog();
    t_object* first = kovra::host::createObject("kovra.hostcount");
    t_object* second = kovra::host::createObject("kovra.hostcount");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto lines = window();
    // Two objects but one call: main belongs to loading the plug-in, not to creating an object.
    EXPECT_EQ(countLines(lines, "hostcount: main call"), 1u);
    EXPECT_EQ(countLines(lines, "main call 1, static symbol shared"), 1u);
    EXPECT_EQ(countLines(lines, "static destructor ran"), 0u);

    // Shut-down frees what createObject made, newest first, then unloads.
    kovra::host::createObject("kovra.hosttest @count 1");
    kovra::host::createObject("kovra.hosttest @count 2");
    EXPECT_TRUE(kovra::host::shutdown(std::chrono::seconds(5)));
    // The earlier copy does not hold what shut-down logged.
    lines = window();
    EXPECT_EQ(countLines(lines, "hostcount: static destructor ran"), 1u);
    auto free2 = std::find(lines.begin(), lines.end(), "kovra.hosttest: free 2");
    auto free1 = std::find(lines.begin(), lines.end(), "kovra.hosttest: free 1");
    ASSERT_NE(free2, lines.end());
    ASSERT_NE(free1, lines.end());
    // An earlier position means an earlier line, so object 2, created last, was freed first.
    EXPECT_LT(free2, free1);
    EXPECT_EQ(class_findbyname(gensym("box"), gensym("kovra.hostcount")), nullptr);

    // Loading again is a fresh load: static initialisers and main run again.
    kovra::host::clearLog();
    t_object* again = kovra::host::createObject("kovra.hostcount");
    ASSERT_NE(again, nullptr);
    // The number is 1 again and not 2, because the plug-in's static data started afresh.
    EXPECT_EQ(countLines(window(), "main call 1, static symbol shared"), 1u);
    kovra::host::freeObject(again);
}

TEST(Loader, BuiltinClassesSurviveUnloading) {
    kovra::host::initialise();
    t_class* c = class_new("loadertest.builtin", nullptr, nullptr, sizeof(t_object), nullptr,
                           A_NOTHING);
    ASSERT_NE(c, nullptr);
    kovra::host::registerBuiltinClass(c);
    EXPECT_TRUE(kovra::host::shutdown(std::chrono::seconds(5)));
    // The same pointer comes back, so shut-down neither freed the class nor dropped its
    // registration.
    EXPECT_EQ(kovra::host::loadClass("loadertest.builtin"), c);
}

TEST(Loader, ClassesRejectBadArgumentLists) {
    Patch patch;
    // A_GIMME takes the whole argument list and cannot be followed by another type, so no class is
    // made.
    EXPECT_EQ(class_new("loadertest.bad", nullptr, nullptr, sizeof(t_object), nullptr, A_GIMME,
                        A_LONG, 0),
              nullptr);
    t_class* c = class_new("loadertest.ok", nullptr, nullptr, sizeof(t_object), nullptr,
                           A_NOTHING);
    ASSERT_NE(c, nullptr);
    // Any function will do, since no object of this class is created and the method is never
    // called.
    method m = reinterpret_cast<method>(reinterpret_cast<void (*)()>(&sysmem_freeptr));
    // Seven typed arguments are too many; the error is returned and also posted with the method's
    // name.
    EXPECT_EQ(class_addmethod(c, m, "seven", A_LONG, A_LONG, A_LONG, A_LONG, A_LONG, A_LONG,
                              A_LONG, 0),
              MAX_ERR_GENERIC);
    // A_CANT has to stand alone.
    EXPECT_EQ(class_addmethod(c, m, "mixed", A_LONG, A_CANT, 0), MAX_ERR_GENERIC);
    EXPECT_EQ(class_addmethod(c, m, "fine", A_DEFSYM, 0), MAX_ERR_NONE);
    EXPECT_EQ(class_register(CLASS_NOBOX, c), MAX_ERR_NONE);
    // Box and nobox classes have separate name spaces: the class is found only under the one it
    // was registered in.
    EXPECT_EQ(class_findbyname(CLASS_NOBOX, gensym("loadertest.ok")), c);
    EXPECT_EQ(class_findbyname(CLASS_BOX, gensym("loadertest.ok")), nullptr);
    EXPECT_TRUE(patch.windowContains("bad argument types for \"seven\""));
}
