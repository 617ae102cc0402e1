// XML that no one here wrote: configuration files that Debian packages
// install, loaded, queried and written back, each compared with what
// Python's own parser reads from the same file (xml_walk.py).
#include "xml_patch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace kovra::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

// One run of the script for all files (the interpreter is slow to start).
std::vector<Lines> pythonWalks(const std::vector<std::string>& files) {
    std::string command = "python3 " KOVRA_XML_TEST_DIR "/xml_walk.py";
    for (const auto& file : files) {
        command += " '" + file + "'";
    }
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<Lines> walks(1);
    if (!pipe) {
        return {};
    }
    std::string line;
    for (int c; (c = std::fgetc(pipe.get())) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
        } else if (line == "--") {
            walks.emplace_back();
            line.clear();
        } else {
            walks.back().push_back(line);
            line.clear();
        }
    }
    walks.pop_back();
    return walks;
}

Lines escaped(const Lines& lines) {
    Lines out;
    for (const auto& l : lines) {
        out.push_back(escape(l));
    }
    return out;
}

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
    const std::vector<Lines> expected = pythonWalks(files);
    ASSERT_EQ(expected.size(), files.size());
    Patch patch;
    std::vector<std::string> written;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        ASSERT_GT(expected[i].size(), 4u);
        XmlObject xml(patch, "kovra.rapidXML @symbolOutput 1");
        xml.send("read " + files[i]);
        EXPECT_EQ(escaped(xml.send("getTree 0")), expected[i]);
        written.push_back((fs::path(patch.folder()) / ("back" + std::to_string(i) + ".xml")).string());
        xml.send("write " + written.back());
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
