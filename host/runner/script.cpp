/*
 * Splits script lines into words, puts free port numbers in place of their markers and runs each
 * line's command. For each line, play first substitutes ports, then splits, looks the first word
 * up in the command table and calls its routine with the player and the line. Routines come back
 * to the player to find or name objects and to report errors. The player holds object pointers by
 * name without owning them. The first code other than Success ends the script.
 */
#include "script.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kovra::runner {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A socket bound to the port on every address, or -1.
int bindPort(int type, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

}  // namespace

bool splitWords(std::string_view line, std::vector<Word>& words) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        if (isBlank(line[i])) {
            ++i;
            continue;
        }
        // Reached only at the start of a word, so "a #b" ends after a, while "a#b" is one word.
        if (line[i] == '#') {
            break;
        }
        // Both offsets start at the opening character, quote included, and end is set past the
        // closing quote. For the line "a b"c the words are a b at 0 to 5 and c at 5 to 6: a
        // closing quote ends the word even without a blank after it.
        Word word{{}, i, i};
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                // A backslash escapes only a quote or another backslash; before any other
                // character it is kept as text, so \n stays two characters.
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    ++i;
                }
                word.text += line[i++];
            }
            if (i == line.size()) {
                return false;
            }
            ++i;
        } else {
            while (i < line.size() && !isBlank(line[i])) {
                word.text += line[i++];
            }
        }
        word.end = i;
        words.push_back(std::move(word));
    }
    return true;
}

Ports choosePorts() {
    Ports ports{};
    std::vector<int> held;
    size_t chosen = 0;
    for (int attempt = 0; chosen < ports.size() && attempt < 200; ++attempt) {
        int tcp = bindPort(SOCK_STREAM, 0);
        if (tcp < 0) {
            continue;
        }
        // Each TCP socket is held even when its port turns out to be taken for UDP. Closing it at
        // once would let the system hand out the same port again, either as a repeat of the
        // failure or as a duplicate in the result.
        held.push_back(tcp);
        int port = boundPort(tcp);
        int udp = port > 0 ? bindPort(SOCK_DGRAM, port) : -1;
        if (udp < 0) {
            continue;
        }
        held.push_back(udp);
        ports[chosen++] = port;
    }
    // Closed only after the loop, since it is the open sockets that keep the nine ports distinct;
    // the script's own objects can bind them afterwards.
    for (int fd : held) {
        ::close(fd);
    }
    if (chosen < ports.size()) {
        throw std::runtime_error("no free ports");
    }
    return ports;
}

std::string substitutePorts(std::string_view line, const Ports& ports) {
    static constexpr std::string_view marker = "$PORT";
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        // Only one digit is read, so with 40001 as the first port "$PORT12" becomes "400012", and
        // "$PORT0" stays as it is. The length test comes before the digit is read, for a marker at
        // the very end of the line.
        if (line.compare(i, marker.size(), marker) == 0 && i + marker.size() < line.size() &&
            line[i + marker.size()] >= '1' && line[i + marker.size()] <= '9') {
            out += std::to_string(ports[static_cast<size_t>(line[i + marker.size()] - '1')]);
            i += marker.size() + 1;
        } else {
            out += line[i++];
        }
    }
    return out;
}

Player::Player(std::string scriptName, std::FILE* output, std::FILE* errors)
    : scriptName_(std::move(scriptName)), output_(output), errors_(errors) {}

ExitCode Player::fail(const Line& line, const std::string& message, ExitCode code) {
    std::fprintf(errors_, "%s:%zu: %s\n", scriptName_.c_str(), line.number, message.c_str());
    return code;
}

ExitCode Player::usage(const Line& line) {
    // playing_ is set only while a command runs; without it the line's first word stands in, so
    // the line must have at least one word.
    return fail(line, "usage: " + std::string(playing_ ? playing_->usage : line.word(0)));
}

t_object* Player::object(const std::string& id) const {
    auto found = objects_.find(id);
    return found == objects_.end() ? nullptr : found->second;
}

bool Player::addObject(const std::string& id, t_object* x) {
    // emplace leaves an existing entry alone, so a name already in use answers false and keeps its
    // first object.
    return objects_.emplace(id, x).second;
}

void Player::forgetObject(const std::string& id) {
    objects_.erase(id);
}

ExitCode Player::play(const std::vector<std::string>& lines, const Ports& ports) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string text = substitutePorts(lines[i], ports);
        // The line holds a view of text, which lives for this one pass of the loop, so a command
        // must copy whatever it wants to keep. Numbers start at 1 for the error messages.
        Line line{i + 1, text, {}};
        if (!splitWords(text, line.words)) {
            return fail(line, "unterminated quote");
        }
        if (line.words.empty()) {
            continue;
        }
        playing_ = nullptr;
        for (const Command& command : commands()) {
            if (command.name == line.word(0)) {
                playing_ = &command;
                break;
            }
        }
        const ExitCode code = playing_ ? playing_->play(*this, line)
                                       : fail(line, "unknown command '" + line.word(0) + "'");
        playing_ = nullptr;
        // The listener has printed the lines; a long script need not keep them.
        host::clearLog();
        if (code != Success) {
            return code;
        }
    }
    return Success;
}

}  // namespace kovra::runner
