// kovra-host [--path DIR]... [--search DIR]... [--no-credits] SCRIPT|-
// kovra-host [--path DIR]... --describe CLASS
// Plays a patch script in the stand-in host and prints the Max window, or
// lists what a class offers a patch.
#include "script.h"

#include "kovra/host_audio.h"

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

constexpr const char* usageLine =
    "usage: kovra-host [--path DIR]... [--search DIR]... [--no-credits] SCRIPT|-\n"
    "       kovra-host [--path DIR]... --describe CLASS\n";

// Answers the exit code for bad options, so that a caller can report the problem and leave main in
// one statement.
int usage(const std::string& problem) {
    std::fprintf(stderr, "kovra-host: %s\n%s(kovra-host --help tells more)\n", problem.c_str(),
                 usageLine);
    return runner::ScriptError;
}

void help() {
    std::printf("%s", usageLine);
    std::printf(
        "\n"
        "Plays a patch script in the stand-in Max host and prints the Max window on\n"
        "standard output, one line each: \"LABEL: message\" for what a print object\n"
        "receives, \"CLASS: text\" for what an object posts (\"max\" for posts of no\n"
        "object), with \"warning: \" or \"error: \" before warnings and errors.\n"
        "\n"
        "Options:\n"
        "  --path DIR      also look for externals (kovra.NAME.so) in DIR, before the\n"
        "                  build's own externals folder; may be given several times\n"
        "  --search DIR    also look for files the script names in DIR, after the\n"
        "                  current folder and the script's folder; may be repeated\n"
        "  --no-credits    leave out the credit lines plug-ins post when they load\n"
        "  --describe CLASS\n"
        "                  prints what CLASS offers a patch instead of playing a\n"
        "                  script, one item a line (docs/runner.md):\n"
        "                    inlet N TEXT, outlet N TEXT  (help texts)\n"
        "                    argument TYPE                (typed creation arguments)\n"
        "                    message SELECTOR [TYPE...]\n"
        "                    attribute NAME TYPE [\"LABEL\"] [read-only] [default V...|unique]\n"
        "                  TYPE: int, float, symbol, atom; [int] optional; atoms...\n"
        "                  any atoms; float[4] four values, float[0..N] up to N.\n"
        "                  A default is the value of a new object; unique when\n"
        "                  each new object has its own. An unknown CLASS exits 2.\n"
        "                  For a class that needs arguments CLASS may be box\n"
        "                  text, in one word:\n"
        "                  --describe \"kovra.envelopeGenerator 16 \\$f1\"\n"
        "  --help          show this text\n"
        "  SCRIPT          the patch script to play; - reads it from standard input\n"
        "\n"
        "Script commands, one a line (# starts a comment, \"double quotes\" make one\n"
        "symbol of text with blanks, $PORT1 .. $PORT9 are free port numbers):\n");
    // The names and texts are string_views, which need not end in a zero byte, so each is printed
    // with its length as precision. A usage shorter than 28 characters is padded to line up the
    // summaries; a longer one pushes its summary to the right.
    for (const auto& command : runner::commands()) {
        std::printf("  %-28.*s %.*s\n", static_cast<int>(command.usage.size()),
                    command.usage.data(), static_cast<int>(command.summary.size()),
                    command.summary.data());
    }
    std::printf(
        "\n"
        "Exit codes: 0 the script ran to its end; 2 a script error (standard error\n"
        "names the line) or bad options; 3 a waitfor or waitport whose MS passed first.\n"
        "\n"
        "The script format, the print object and the output are described in\n"
        "docs/runner.md; examples/*.kvp are scripts to start from.\n");
}

// Both ways of running share this start. The folders given with --path are added in command-line
// order and the build's own folder last, which is the order of precedence the help text promises.
void startHost(const std::vector<std::string>& externalsPaths) {
    host::initialise();
    for (const auto& folder : externalsPaths) {
        host::addExternalsPath(folder);
    }
    host::addExternalsPath(KOVRA_EXTERNALS_DIR);
}

// What the class and the object made to ask it post stays out of the listing.
int describeOnly(const std::string& className, const std::vector<std::string>& externalsPaths) {
    std::error_code ec;
    // Unlike the script path in main, this one sets no log listener, so nothing here prints what
    // gets posted. The built-in print and audio classes are registered before describe runs, so
    // that they can be asked for like externals.
    startHost(externalsPaths);
    host::setDefaultFolder(fs::current_path(ec).string());
    runner::printClass();
    host::registerAudioClasses();
    const runner::ExitCode code = runner::describe(className, stdout, stderr);
    // A host that stays busy for five seconds brings only a warning; the exit code is still the
    // one describe answered.
    if (!host::shutdown(std::chrono::seconds(5))) {
        std::fprintf(stderr, "kovra-host: the host did not become idle\n");
    }
    std::fflush(stdout);
    return code;
}

// A last line without a newline is still kept, and empty input gives no lines at all, which play
// later treats as success. The '\r' of a CRLF file stays in the line, where splitWords takes it
// for a blank.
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
    std::vector<std::string> searchFolders;
    bool credits = true;
    std::string script;
    std::string describeClass;
    // Help has a pass of its own, so it wins wherever it stands: "--path --help" shows the text
    // instead of taking "--help" as a folder, and earlier bad options are not reported.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help();
            return runner::Success;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--path") {
            if (i + 1 == argc) {
                return usage("--path needs a folder");
            }
            // The value is the next argument, and ++i steps over it so that the loop does not read
            // it again as an option or script. Making the folder absolute ties it to the folder
            // the program was started in.
            externalsPaths.push_back(fs::absolute(argv[++i], ec).string());
        } else if (arg == "--search") {
            if (i + 1 == argc) {
                return usage("--search needs a folder");
            }
            searchFolders.push_back(fs::absolute(argv[++i], ec).string());
        } else if (arg == "--no-credits") {
            credits = false;
        } else if (arg == "--describe") {
            if (i + 1 == argc) {
                return usage("--describe needs a class name");
            }
            if (!describeClass.empty()) {
                return usage("one class at a time");
            }
            describeClass = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage("unknown option '" + arg + "'");
        } else if (!script.empty()) {
            return usage("one script at a time ('" + script + "', then '" + arg + "')");
        } else {
            script = arg;
        }
    }
    // Tested after the loop because the script may come before or after --describe on the command
    // line. With --describe, the --search and --no-credits options are accepted but not passed on.
    if (!describeClass.empty()) {
        if (!script.empty()) {
            return usage("--describe plays no script ('" + script + "')");
        }
        return describeOnly(describeClass, externalsPaths);
    }
    if (script.empty()) {
        return usage("no script given");
    }

    std::vector<std::string> lines;
    const fs::path cwd = fs::current_path(ec);
    fs::path scriptFolder = cwd;
    if (script == "-") {
        lines = readLines(std::cin);
    } else {
        // On Linux a folder can be opened for reading and fails only on the first read, so it is
        // caught here with a message of its own.
        if (fs::is_directory(script, ec)) {
            std::fprintf(stderr, "kovra-host: '%s' is a folder, not a script\n", script.c_str());
            return runner::ScriptError;
        }
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "kovra-host: cannot read '%s'\n", script.c_str());
            return runner::ScriptError;
        }
        lines = readLines(in);
        // getline stops both at the end of the file and on a read error. Only bad() tells them
        // apart, so a script read in part is never played as if it were whole.
        if (in.bad()) {
            std::fprintf(stderr, "kovra-host: cannot read '%s'\n", script.c_str());
            return runner::ScriptError;
        }
        // Files the script names can then be found beside it, wherever the program was started.
        // For standard input scriptFolder stays the current folder.
        scriptFolder = fs::absolute(fs::path(script), ec).parent_path();
    }

    runner::Ports ports;
    // Ports are chosen before the host starts, so a failure can return at once with nothing to
    // shut down.
    try {
        ports = runner::choosePorts();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kovra-host: %s\n", e.what());
        return runner::ScriptError;
    }

    // Lines go out as they are written, whichever thread writes them.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    startHost(externalsPaths);
    host::setDefaultFolder(cwd.string());
    // The order sets the precedence described in the help text: current folder, script's folder,
    // then the --search folders as given.
    host::addSearchPath(cwd.string());
    host::addSearchPath(scriptFolder.string());
    for (const auto& folder : searchFolders) {
        host::addSearchPath(folder);
    }
    // Set before the classes are registered and the script is played, so that posts from then on
    // are printed. Text and newline go out in one fputs call, because two calls could let another
    // thread's line slip in between. The credits flag is captured by value and does not depend on
    // main's variable.
    host::setLogListener([credits](const host::LogLine& line) {
        if (credits || !line.credit) {
            std::fputs((host::formatLogLine(line) + "\n").c_str(), stdout);
        }
    });
    runner::printClass();
    host::registerAudioClasses();

    runner::Player player(script == "-" ? "<stdin>" : script, stdout, stderr);
    // The code is kept until the teardown is done. A failed or timed-out script therefore still
    // shuts the host down properly, and a slow shutdown does not change the exit code.
    const runner::ExitCode code = player.play(lines, ports);

    if (!host::shutdown(std::chrono::seconds(5))) {
        std::fprintf(stderr, "kovra-host: the host did not become idle\n");
    }
    runner::releaseDictionaries();
    // The listener is removed only after the shutdown, so that what objects post while the host
    // goes down is still printed.
    host::setLogListener({});
    std::fflush(stdout);
    return code;
}
