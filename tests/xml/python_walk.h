// The element output that Python's own parser (expat, through xml_walk.py)
// finds in XML files, in the lines an XmlObject's log writes for `getTree 0`
// with symbolOutput on, escaped as the script escapes them. The including
// target defines KOVRA_XML_TEST_DIR, the folder of the script.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kovra::test {

using WalkLines = std::vector<std::string>;

inline std::string escapeWalkText(const std::string& text) {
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

inline WalkLines escaped(const WalkLines& lines) {
    WalkLines out;
    for (const auto& l : lines) {
        out.push_back(escapeWalkText(l));
    }
    return out;
}

// One run of the script for all files (the interpreter is slow to start).
// `exact` keeps the texts of white space only.
inline std::vector<WalkLines> pythonWalks(const std::vector<std::string>& files, bool exact = false) {
    std::string command = "python3 " KOVRA_XML_TEST_DIR "/xml_walk.py";
    if (exact) {
        command += " --exact";
    }
    for (const auto& file : files) {
        command += " '" + file + "'";
    }
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<WalkLines> walks(1);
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

}  // namespace kovra::test
