// Patch scripts as kovra-host plays them (docs/runner.md).
#pragma once

#include "kovra/host_control.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::runner {

// A word of a script line: its text without quotes, and where it stands in
// the line (quotes included), so that the rest of a line can go to the host
// as typed.
struct Word {
    std::string text;
    size_t begin;
    size_t end;
};

// Splits a line into words; a word that starts with '#' outside quotes starts
// a comment, which ends the line.
std::vector<Word> splitWords(std::string_view line);

using Ports = std::array<int, 9>;
// Distinct ports, free on loopback for TCP and UDP when chosen.
Ports choosePorts();
// Replaces $PORT1 .. $PORT9 wherever they appear.
std::string substitutePorts(std::string_view line, const Ports& ports);

// The built-in print class: `print LABEL` posts what it receives under LABEL.
t_class* printClass();
// Messages received by print objects of that label so far.
long printCount(const std::string& label);

enum ExitCode { Success = 0, ScriptError = 2, WaitTimeout = 3 };

class Player {
public:
    Player(std::string scriptName, std::FILE* errors);
    // Plays the lines in order; stops at the first failing command.
    ExitCode play(const std::vector<std::string>& lines, const Ports& ports);

private:
    ExitCode fail(size_t line, const std::string& message, ExitCode code = ScriptError);
    ExitCode run(size_t number, std::string_view line, const std::vector<Word>& words);
    t_object* objectNamed(const std::string& id) const;

    std::string scriptName_;
    std::FILE* errors_;
    std::map<std::string, t_object*> objects_;
};

}  // namespace kovra::runner
