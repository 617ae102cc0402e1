// Every message that takes a file name, given a name too long for the
// object's buffer: the name is refused with the object's file error, naming
// the whole file, and nothing is read or written. Each name is laid out so
// that, cut to the buffer, it would name another file that exists.
#include "patch.h"

#include <gtest/gtest.h>

#include "kovra/graphics_control.h"
#include "kovra/host_control.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kovra::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// `start`, then "." and slashes, then `target`, together `fits` characters,
// then `rest`: cut to `fits` characters, the name is `target` in the folder
// that `start` names.
std::string overlong(const std::string& start, size_t fits, const std::string& target,
                     const std::string& rest) {
    const size_t slashes = fits - start.size() - 1 - target.size();
    return start + "." + std::string(slashes, '/') + target + rest;
}

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The names locatefile_extended is asked for while it lives.
class Lookups {
public:
    Lookups() {
        host::setFileLookupHook([this](std::string_view name) {
            std::lock_guard lock(mutex_);
            names_.emplace_back(name);
        });
    }
    ~Lookups() { host::setFileLookupHook({}); }
    Lookups(const Lookups&) = delete;
    Lookups& operator=(const Lookups&) = delete;
    bool anyEndsWith(const std::string& tail) const {
        std::lock_guard lock(mutex_);
        for (const auto& name : names_) {
            if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    Lines names_;
};

enum class Side { Write, Read };

struct Case {
    const char* what;
    const char* box;               // " NAME" in it is replaced by the name
    Lines messages;                // "NAME" in them is replaced by the name
    size_t fits;                   // characters the object's buffer holds
    Side side;
    const char* error;             // the post, with the name for %s
    const char* documentAfter;     // kovra.rapidXML: what `serialize` sends after ("": none)
};

std::string withName(std::string text, const std::string& name) {
    const size_t at = text.find("NAME");
    return at == std::string::npos ? text : text.replace(at, 4, name);
}

Lines errorsIn(const Lines& window) {
    Lines out;
    for (const auto& line : window) {
        if (line.find("error") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

TEST(LongFileNames, AreRefusedWithTheFileErrorAndTouchNoOtherFile) {
    const std::string victim = "victim.bin";
    const std::string victimBytes = "someone else's bytes";
    const std::string other = "other.xml";
    const std::string otherText = "<other/>";
    const std::vector<Case> cases = {
        {"stream write", "kovra.stream data", {"1 2 3", "write NAME"}, 511, Side::Write,
         "kovra.stream: error: Error creating file '%s'!", nullptr},
        {"rapidXML write", "kovra.rapidXML", {"load <mine/>", "write NAME"}, 2047, Side::Write,
         "kovra.rapidXML: error: Error creating file '%s'!", "<mine/>"},
        {"rapidXML writeagain after the refused write", "kovra.rapidXML",
         {"load <mine/>", "write NAME", "writeagain"}, 2047, Side::Write,
         "kovra.rapidXML: error: Error creating file '%s'!", "<mine/>"},
        {"canvas export", "kovra.canvas @patching_rect 10 20 200 150", {"export NAME"}, 512,
         Side::Write, "kovra.canvas: error: Error writing file '%s'!", nullptr},
        {"rapidXML read", "kovra.rapidXML", {"load <mine/>", "read NAME"}, 2047, Side::Read,
         "kovra.rapidXML: error: Error opening file '%s'!", "<mine/>"},
        {"rapidXML readagain after the refused read", "kovra.rapidXML",
         {"load <mine/>", "read NAME", "readagain"}, 2047, Side::Read,
         "kovra.rapidXML: error: Error opening file '%s'!", "<mine/>"},
        {"rapidXML file named at creation", "kovra.rapidXML NAME", {}, 2047, Side::Read,
         "kovra.rapidXML: error: Error opening file '%s'!", ""},
    };
    ASSERT_TRUE(host::setViewSize(640, 480));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Patch patch;
        const fs::path folder = patch.folder();
        std::ofstream(folder / victim, std::ios::binary) << victimBytes;
        std::ofstream(folder / other, std::ios::binary) << otherText;
        const std::string name = c.side == Side::Write
                                     ? overlong(patch.folder() + "/", c.fits, victim, ".new")
                                     : overlong("", c.fits, other, ".backup/requested.xml");
        ASSERT_GT(name.size(), c.fits);
        Lookups lookups;
        t_object* x = patch.create(withName(c.box, name));
        ASSERT_NE(x, nullptr);
        for (const auto& message : c.messages) {
            patch.send(x, withName(message, name));
        }
        ASSERT_TRUE(patch.pumpUntilIdle());

        EXPECT_EQ(contentOf(folder / victim), victimBytes);
        EXPECT_EQ(namesIn(patch.folder()), (std::set<std::string>{victim, other}));
        EXPECT_FALSE(lookups.anyEndsWith(other));
        std::string error = c.error;
        error.replace(error.find("%s"), 2, name);
        EXPECT_EQ(errorsIn(patch.window()), Lines{error});
        if (c.documentAfter) {
            Recorder& serialized = patch.record(x, 7);
            patch.send(x, "serialize");
            EXPECT_EQ(serialized.texts(), *c.documentAfter ? Lines{c.documentAfter} : Lines{});
        }
    }
}

}  // namespace
}  // namespace kovra::test
