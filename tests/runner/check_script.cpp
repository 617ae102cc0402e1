// Plays a script through kovra-host and compares what it prints with the
// expected files beside it:
//   NAME.out   standard output; {port1} .. {port9} stand for distinct port
//              numbers, each the same wherever it appears
//   NAME.err   standard error, when the script is to fail ({script} stands for
//              the script's name as the runner was given it); without the
//              file, standard error must be empty
// Lines of the script starting with "#!" set up the run:
//   #! exit N          the expected exit code (0 by default)
//   #! args WORDS...   options given to kovra-host before the script; {here}
//                      in a word stands for the script's folder
//   #! stdin           the script goes in on standard input ("-")
//   #! target PATH     PATH (from the script's folder) is given in place of
//                      the script
//   #! describe TEXT   kovra-host is given --describe TEXT (the rest of the
//                      line as one word) in place of the script
// With --example the script is an example, played exactly as a person plays
// it (kovra-host SCRIPT, no options): a "#!" line in it is an error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& name, bool* exists = nullptr) {
    std::ifstream in(name, std::ios::binary);
    if (exists) {
        *exists = static_cast<bool>(in);
    }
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

// Matches one line, binding {portN} placeholders to the numbers they meet.
bool matchLine(const std::string& expected, const std::string& actual,
               std::map<char, std::string>& ports) {
    size_t e = 0;
    size_t a = 0;
    while (e < expected.size()) {
        if (expected.compare(e, 5, "{port") == 0 && e + 6 < expected.size() &&
            expected[e + 6] == '}') {
            const char n = expected[e + 5];
            size_t start = a;
            while (a < actual.size() && actual[a] >= '0' && actual[a] <= '9') {
                ++a;
            }
            std::string number = actual.substr(start, a - start);
            if (number.empty() || std::stol(number) < 1 || std::stol(number) > 65535) {
                return false;
            }
            auto [it, inserted] = ports.emplace(n, number);
            if (!inserted && it->second != number) {
                return false;
            }
            if (inserted) {
                for (const auto& [other, value] : ports) {
                    if (other != n && value == number) {
                        return false;
                    }
                }
            }
            e += 7;
            continue;
        }
        if (a >= actual.size() || actual[a] != expected[e]) {
            return false;
        }
        ++a;
        ++e;
    }
    return a == actual.size();
}

bool compare(const char* what, const std::string& expectedText, const std::string& actualText) {
    const auto expected = splitLines(expectedText);
    const auto actual = splitLines(actualText);
    std::map<char, std::string> ports;
    bool same = expected.size() == actual.size();
    for (size_t i = 0; same && i < expected.size(); ++i) {
        same = matchLine(expected[i], actual[i], ports);
    }
    if (!same) {
        std::cerr << what << " differs.\n--- expected\n" << expectedText << "--- actual\n"
                  << actualText << "---\n";
    }
    return same;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const bool example = argc == 5 && std::string(argv[1]) == "--example";
    if (argc != 4 && !example) {
        std::cerr << "usage: check_script [--example] KOVRA_HOST SCRIPT EXPECTED_BASE\n";
        return 2;
    }
    const std::string host = argv[argc - 3];
    const std::string script = argv[argc - 2];
    const std::string base = argv[argc - 1];

    int expectedExit = 0;
    bool useStdin = false;
    bool describe = false;
    std::string target = script;
    std::vector<std::string> args{host};
    for (const auto& line : splitLines(readFile(script))) {
        if (line.rfind("#!", 0) != 0) {
            continue;
        }
        if (example) {
            std::cerr << script << ": '" << line
                      << "': an example is played as a person plays it, with no options\n";
            return 1;
        }
        std::istringstream words(line.substr(2));
        std::string key;
        words >> key;
        if (key == "exit") {
            words >> expectedExit;
        } else if (key == "stdin") {
            useStdin = true;
        } else if (key == "args") {
            const size_t slash = script.rfind('/');
            const std::string here = slash == std::string::npos ? "." : script.substr(0, slash);
            for (std::string w; words >> w;) {
                args.push_back(replaceAll(w, "{here}", here));
            }
        } else if (key == "describe") {
            describe = true;
            std::getline(words >> std::ws, target);
        } else if (key == "target") {
            std::string path;
            words >> path;
            const size_t slash = script.rfind('/');
            target = slash == std::string::npos ? path : script.substr(0, slash + 1) + path;
        }
    }
    if (describe) {
        args.push_back("--describe");
    }
    args.push_back(useStdin ? "-" : target);

    char outName[] = "/tmp/kovra-check-out-XXXXXX";
    char errName[] = "/tmp/kovra-check-err-XXXXXX";
    int out = mkstemp(outName);
    int err = mkstemp(errName);
    if (out < 0 || err < 0) {
        std::perror("mkstemp");
        return 2;
    }
    pid_t child = fork();
    if (child == 0) {
        int in = open(useStdin ? script.c_str() : "/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> cargs;
        for (auto& a : args) {
            cargs.push_back(a.data());
        }
        cargs.push_back(nullptr);
        execv(host.c_str(), cargs.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(out);
    close(err);
    const std::string actualOut = readFile(outName);
    const std::string actualErr = readFile(errName);
    unlink(outName);
    unlink(errName);

    bool ok = true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expectedExit) {
        std::cerr << "exit: expected " << expectedExit << ", got "
                  << (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status)))
                  << "\n";
        ok = false;
    }
    ok = compare("standard output", readFile(base + ".out"), actualOut) && ok;
    bool haveErr = false;
    std::string expectedErr = readFile(base + ".err", &haveErr);
    expectedErr = replaceAll(expectedErr, "{script}", useStdin ? "<stdin>" : target);
    ok = compare("standard error", expectedErr, actualErr) && ok;
    return ok ? 0 : 1;
}
