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
// a comment, which ends the line. False when a double quote is left open.
bool splitWords(std::string_view line, std::vector<Word>& words);

// The word that reads back as this atom under the script's word rules: a
// symbol that would read as a number, is empty, holds blanks or quotes, or
// starts with '#' is written in double quotes.
std::string scriptWord(const t_atom& atom);
// Atoms as script words separated by blanks.
std::string scriptWords(long argc, const t_atom* argv);
// The text in double quotes, with \" and \\ for a double quote and a backslash.
std::string quoted(std::string_view text);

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

// One line of a script as a command sees it.
struct Line {
    size_t number;
    std::string_view text;
    std::vector<Word> words;

    size_t count() const { return words.size(); }
    const std::string& word(size_t n) const { return words[n].text; }
    // The words from the n-th on, as typed (quotes included).
    std::string_view rest(size_t n) const {
        return text.substr(words[n].begin, words.back().end - words[n].begin);
    }
};

class Player;
using CommandRoutine = ExitCode (*)(Player& player, const Line& line);

struct Command {
    std::string_view name;
    std::string_view usage;    // the command and its words, for errors and --help
    std::string_view summary;  // one line for --help
    CommandRoutine play;
};

// Every command the runner knows, in the order --help lists them. A new
// command is one routine in commands.cpp and one row of this table.
const std::vector<Command>& commands();

// The audio commands (dsp_commands.cpp).
ExitCode playDsp(Player& player, const Line& line);
ExitCode playDisable(Player& player, const Line& line);

// The patcher-view commands (box_commands.cpp).
ExitCode playView(Player& player, const Line& line);
ExitCode playPaint(Player& player, const Line& line);
ExitCode playMouse(Player& player, const Line& line);

// --describe CLASS (describe.cpp): prints what the class offers a patch; the
// object asked for its help texts is made from the box text given.
ExitCode describe(const std::string& boxText, std::FILE* out, std::FILE* errors);

// The dict command (dictionaries.cpp), and the release of the dictionaries it
// registered, once the objects are gone.
ExitCode playDict(Player& player, const Line& line);
void releaseDictionaries();

class Player {
public:
    Player(std::string scriptName, std::FILE* output, std::FILE* errors);
    // Plays the lines in order; stops at the first failing command.
    ExitCode play(const std::vector<std::string>& lines, const Ports& ports);

    // Reports a failing command on the error stream and answers its exit code.
    ExitCode fail(const Line& line, const std::string& message, ExitCode code = ScriptError);
    // Reports the words of the command being played as wrong, with its usage.
    ExitCode usage(const Line& line);
    // The object a script named ID, or null.
    t_object* object(const std::string& id) const;
    bool addObject(const std::string& id, t_object* x);
    void forgetObject(const std::string& id);
    // Standard output, where the Max window is printed.
    std::FILE* output() const { return output_; }

private:
    std::string scriptName_;
    std::FILE* output_;
    std::FILE* errors_;
    std::map<std::string, t_object*> objects_;
    const Command* playing_ = nullptr;
};

}  // namespace kovra::runner
