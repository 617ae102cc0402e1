// Checks a class's reference page against the class itself:
//   - docs/reference/CLASS.md exists;
//   - every "message SELECTOR" and "attribute NAME" line of
//     `kovra-host --describe CLASS` is named in the page by a code span
//     (backticks) whose first word is SELECTOR or NAME;
//   - every attribute has a row in the page's "## Attributes" table whose
//     type and default cells (backticks aside) read as --describe prints
//     them: `float[4]` and `0. 0. 0. 1.`, `unique` for a value each object
//     makes its own, an empty cell for an attribute with no default;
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
#include <map>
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

std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(' ');
    const size_t end = text.find_last_not_of(' ');
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

std::string withoutBackticks(std::string text) {
    std::erase(text, '`');
    return trimmed(text);
}

struct AttributeCells {
    std::string type;
    std::string value;  // the default, "unique", or empty
};

// The rows of the "## Attributes" table, by the attribute's name: "| `NAME` |
// TYPE | DEFAULT | what it does |".
std::map<std::string, AttributeCells> attributeRows(const std::vector<std::string>& lines) {
    std::map<std::string, AttributeCells> rows;
    bool inSection = false;
    bool fenced = false;
    for (const auto& line : lines) {
        if (isFence(line)) {
            fenced = !fenced;
            continue;
        }
        if (fenced) {
            continue;
        }
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## Attributes";
            continue;
        }
        if (!inSection || line.rfind("| `", 0) != 0) {
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        std::string cell;
        while (std::getline(row, cell, '|')) {
            cells.push_back(cell);
        }
        if (cells.size() >= 3) {
            rows[withoutBackticks(cells[0])] = {withoutBackticks(cells[1]), withoutBackticks(cells[2])};
        }
    }
    return rows;
}

// The type and the default of a line "attribute NAME TYPE ["LABEL"] [read-only]
// [default VALUE... | unique]".
AttributeCells describedCells(const std::string& line) {
    std::istringstream words(line);
    std::string kind;
    std::string name;
    AttributeCells cells;
    words >> kind >> name >> cells.type;
    std::string rest;
    std::getline(words, rest);
    rest = trimmed(rest);
    if (!rest.empty() && rest[0] == '"') {
        size_t at = 1;
        while (at < rest.size() && rest[at] != '"') {
            at += rest[at] == '\\' ? 2 : 1;
        }
        rest = trimmed(rest.substr(std::min(at + 1, rest.size())));
    }
    if (rest.rfind("read-only", 0) == 0) {
        rest = trimmed(rest.substr(9));
    }
    if (rest.rfind("default", 0) == 0) {
        cells.value = trimmed(rest.substr(7));
    } else {
        cells.value = rest;
    }
    return cells;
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
    const std::map<std::string, AttributeCells> rows = attributeRows(lines);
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
        if (kind != "attribute") {
            continue;
        }
        const auto row = rows.find(name);
        const AttributeCells cells = describedCells(line);
        if (row == rows.end()) {
            std::cerr << page.string() << ": the attribute `" << name
                      << "` has no row in the \"## Attributes\" table\n";
            ok = false;
            continue;
        }
        if (row->second.type != cells.type) {
            std::cerr << page.string() << ": the type of `" << name << "` reads \""
                      << row->second.type << "\", the class says \"" << cells.type << "\"\n";
            ok = false;
        }
        if (row->second.value != cells.value) {
            std::cerr << page.string() << ": the default of `" << name << "` reads \""
                      << row->second.value << "\", a new object has \"" << cells.value
                      << "\"\n";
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
