// kovra-host [--path DIR]... [--no-credits] SCRIPT|-
// Plays a patch script in the stand-in host and prints the Max window.
#include "script.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kovra;

int usage() {
    std::fprintf(stderr, "usage: kovra-host [--path DIR]... [--no-credits] SCRIPT|-\n");
    return runner::ScriptError;
}

std::vector<std::string> readLines(std::istream& in) {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    std::vector<std::string> externalsPaths;
    bool credits = true;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--path") == 0 && i + 1 < argc) {
            externalsPaths.push_back(fs::absolute(argv[++i], ec).string());
        } else if (std::strcmp(argv[i], "--no-credits") == 0) {
            credits = false;
        } else if (script.empty() && (std::strcmp(argv[i], "-") == 0 || argv[i][0] != '-')) {
            script = argv[i];
        } else {
            return usage();
        }
    }
    if (script.empty()) {
        return usage();
    }

    std::vector<std::string> lines;
    const fs::path cwd = fs::current_path(ec);
    fs::path scriptFolder = cwd;
    if (script == "-") {
        lines = readLines(std::cin);
    } else {
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "kovra-host: cannot read '%s'\n", script.c_str());
            return runner::ScriptError;
        }
        lines = readLines(in);
        scriptFolder = fs::absolute(fs::path(script), ec).parent_path();
    }

    runner::Ports ports;
    try {
        ports = runner::choosePorts();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kovra-host: %s\n", e.what());
        return runner::ScriptError;
    }

    // Lines go out as they are written, whichever thread writes them.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    host::initialise();
    for (const auto& folder : externalsPaths) {
        host::addExternalsPath(folder);
    }
    host::addExternalsPath(KOVRA_EXTERNALS_DIR);
    host::setDefaultFolder(cwd.string());
    host::addSearchPath(cwd.string());
    host::addSearchPath(scriptFolder.string());
    host::setLogListener([credits](const host::LogLine& line) {
        if (credits || !line.credit) {
            std::fputs((host::formatLogLine(line) + "\n").c_str(), stdout);
        }
    });
    runner::printClass();

    runner::Player player(script == "-" ? "<stdin>" : script, stderr);
    const runner::ExitCode code = player.play(lines, ports);

    if (!host::shutdown(std::chrono::seconds(5))) {
        std::fprintf(stderr, "kovra-host: the host did not become idle\n");
    }
    host::setLogListener({});
    std::fflush(stdout);
    return code;
}
