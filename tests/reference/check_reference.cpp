// Checks a class's reference page against the class itself:
//   - docs/reference/CLASS.md exists;
//   - every "message SELECTOR" and "attribute NAME" line of
//     `kovra-host --describe CLASS` is named in the page by a code span
//     (backticks) whose first word is SELECTOR or NAME;
//   - the page's example (the one ```kvp block under "## Example") plays
//     through kovra-host --no-credits to exit code 0, in a fresh temporary
//     folder, with the page's folder on the search path.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

bool isFence(const std::string& line) {
    return line.rfind("```", 0) == 0;
}

// The first words of the page's code spans, outside fenced blocks. A span
// opened by a run of N backticks ends at the next run of exactly N.
std::set<std::string> codeSpanNames(const std::vector<std::string>& lines) {
    std::string prose;
    bool fenced = false;
    for (const auto& line : lines) {
        if (isFence(line)) {
            fenced = !fenced;
            continue;
        }
        if (!fenced) {
            prose += line + "\n";
        }
    }
    std::set<std::string> names;
    size_t at = prose.find('`');
    while (at != std::string::npos) {
        const size_t open = prose.find_first_not_of('`', at);
        if (open == std::string::npos) {
            break;
        }
        const size_t ticks = open - at;
        size_t close = prose.find('`', open);
        while (close != std::string::npos) {
            const size_t after = prose.find_first_not_of('`', close);
            const size_t closeTicks = (after == std::string::npos ? prose.size() : after) - close;
            if (closeTicks == ticks) {
                break;
            }
            close = after == std::string::npos ? std::string::npos : prose.find('`', after);
        }
        if (close == std::string::npos) {
            at = prose.find('`', open);  // no span: the backticks stand as they are
            continue;
        }
        std::istringstream words(prose.substr(open, close - open));
        std::string first;
        if (words >> first) {
            names.insert(first);
        }
        at = prose.find('`', close + ticks);
    }
    return names;
}

// The lines of the one ```kvp block of the "## Example" section.
bool exampleScript(const std::vector<std::string>& lines, std::string& script, std::string& why) {
    bool inSection = false;
    bool inBlock = false;
    bool fenced = false;
    int blocks = 0;
    for (const auto& line : lines) {
        if (inBlock) {
            if (isFence(line)) {
                inBlock = false;
            } else {
                script += line + "\n";
            }
            continue;
        }
        if (isFence(line)) {
            if (inSection && !fenced && line == "```kvp") {
                inBlock = true;
                ++blocks;
                continue;
            }
            fenced = !fenced;
            continue;
        }
        if (!fenced && line.rfind("## ", 0) == 0) {
            inSection = line == "## Example";
        }
    }
    if (inBlock) {
        why = "the example's ```kvp block is not closed";
        return false;
    }
    if (blocks != 1) {
        why = "\"## Example\" must hold exactly one ```kvp block, not " + std::to_string(blocks);
        return false;
    }
    return true;
}

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program in the folder with standard input from /dev/null.
Run run(const std::vector<std::string>& args, const fs::path& folder) {
    Run result;
    char outName[] = "/tmp/kovra-reference-out-XXXXXX";
    char errName[] = "/tmp/kovra-reference-err-XXXXXX";
    const int out = mkstemp(outName);
    const int err = mkstemp(errName);
    if (out < 0 || err < 0) {
        std::perror("mkstemp");
        return result;
    }
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> cargs;
        for (const auto& a : args) {
            cargs.push_back(const_cast<char*>(a.c_str()));
        }
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(out);
    close(err);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outName);
    result.err = readFile(errName);
    unlink(outName);
    unlink(errName);
    return result;
}

void showRun(const Run& r) {
    std::cerr << "--- exit code " << r.status << "\n--- standard output\n" << r.out
              << "--- standard error\n" << r.err << "---\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: check_reference KOVRA_HOST REFERENCE_FOLDER CLASS\n";
        return 2;
    }
    const std::string host = fs::absolute(argv[1]).string();
    const fs::path folder = fs::absolute(argv[2]);
    const std::string className = argv[3];
    const fs::path page = folder / (className + ".md");
    if (!fs::is_regular_file(page)) {
        std::cerr << page.string() << " is missing: every class has a reference page\n";
        return 1;
    }
    const auto lines = splitLines(readFile(page));

    const fs::path scratch = fs::temp_directory_path() / ("kovra-reference-" + className + "-XXXXXX");
    std::string scratchName = scratch.string();
    if (!mkdtemp(scratchName.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    bool ok = true;

    const Run described = run({host, "--describe", className}, scratchName);
    if (described.status != 0) {
        std::cerr << "kovra-host --describe " << className << " failed\n";
        showRun(described);
        ok = false;
    }
    const std::set<std::string> named = codeSpanNames(lines);
    for (const auto& line : splitLines(described.out)) {
        std::istringstream words(line);
        std::string kind;
        std::string name;
        words >> kind >> name;
        if ((kind == "message" || kind == "attribute") && !named.count(name)) {
            std::cerr << page.string() << ": the " << kind << " `" << name
                      << "` is not named in a code span (--describe: \"" << line << "\")\n";
            ok = false;
        }
    }

    std::string script;
    std::string why;
    if (!exampleScript(lines, script, why)) {
        std::cerr << page.string() << ": " << why << "\n";
        ok = false;
    } else {
        const fs::path scriptFile = fs::path(scratchName) / (className + ".kvp");
        std::ofstream(scriptFile, std::ios::binary) << script;
        const Run played = run({host, "--no-credits", "--search", folder.string(),
                                scriptFile.filename().string()},
                               scratchName);
        if (played.status != 0) {
            std::cerr << page.string() << ": the example does not play to its end\n";
            showRun(played);
            ok = false;
        }
    }
    std::error_code ec;
    fs::remove_all(scratchName, ec);
    return ok ? 0 : 1;
}
