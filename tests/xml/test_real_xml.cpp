// XML that no one here wrote: configuration files that Debian packages
// install, loaded, queried and written back, each compared with what
// Python's own parser reads from the same file (xml_walk.py).
#include "python_walk.h"
#include "xml_patch.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kovra::test {
namespace {

namespace fs = std::filesystem;
using Lines = WalkLines;

TEST(XmlRealFiles, ReadQueriedAndWrittenBackAsASecondParserReadsThem) {
    const std::vector<std::string> files = {
        "/etc/fonts/fonts.conf",
        "/usr/share/fontconfig/conf.avail/10-autohint.conf",
        "/usr/share/fontconfig/conf.avail/65-nonlatin.conf",
        "/usr/share/fontconfig/conf.avail/30-metric-aliases.conf",
        "/usr/share/dbus-1/session.conf",
    };
    for (const auto& file : files) {
        ASSERT_TRUE(fs::exists(file)) << file << " is installed by scripts/deps";
    }
    // One call walks the whole list and answers in the order of `files`. The size check below
    // guards `expected[i]`, which would otherwise index past the end.
    const std::vector<Lines> expected = pythonWalks(files);
    ASSERT_EQ(expected.size(), files.size());
    Patch patch;
    std::vector<std::string> written;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        // Without a floor on the length, a walk that came back almost empty could match an equally
        // empty answer.
        ASSERT_GT(expected[i].size(), 4u);
        XmlObject xml(patch, "kovra.rapidXML @symbolOutput 1");
        xml.send("read " + files[i]);
        EXPECT_EQ(escaped(xml.send("getTree 0")), expected[i]);
        // The index in the name keeps the copies apart until the loop is over, and `written` keeps
        // the order of `expected`.
        written.push_back((fs::path(patch.folder()) / ("back" + std::to_string(i) + ".xml")).string());
        xml.send("write " + written.back());
        // A second object does the reading, so its tree has to come from the written file and not
        // from what the first still holds.
        XmlObject again(patch, "kovra.rapidXML @symbolOutput 1");
        again.send("read " + written.back());
        EXPECT_EQ(escaped(again.send("getTree 0")), expected[i]);
    }
    EXPECT_EQ(pythonWalks(written), expected) << "the written files read alike";
    for (const auto& line : patch.window()) {
        EXPECT_EQ(line.find("error"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace kovra::test
