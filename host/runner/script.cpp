#include "script.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <stdexcept>

namespace kovra::runner {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A word of decimal digits only: counts, inlets, milliseconds.
bool readCount(const std::string& text, long& value) {
    if (text.empty()) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 0;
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

struct PrintObject {
    t_object header;
    t_symbol* label;
};

struct PrintCounts {
    std::mutex mutex;
    std::map<std::string, long> counts;
};

PrintCounts& printCounts() {
    static PrintCounts* counts = new PrintCounts;
    return *counts;
}

void printLine(PrintObject* x, std::string text) {
    const std::string label = x->label->s_name;
    host::LogLine line{label, host::LogKind::Post, std::move(text)};
    host::writeLogLine(line);
    auto& counts = printCounts();
    std::lock_guard lock(counts.mutex);
    ++counts.counts[label];
}

void* print_new(t_symbol*, long argc, t_atom* argv) {
    auto* x = static_cast<PrintObject*>(object_alloc(printClass()));
    if (x) {
        x->label = argc > 0 ? gensym(host::atomText(argv[0]).c_str()) : gensym("print");
    }
    return x;
}

void print_bang(PrintObject* x) { printLine(x, "bang"); }

void print_int(PrintObject* x, t_atom_long n) { printLine(x, std::to_string(n)); }

void print_float(PrintObject* x, double f) {
    t_atom a;
    atom_setfloat(&a, f);
    printLine(x, host::atomText(a));
}

void print_list(PrintObject* x, t_symbol*, long argc, t_atom* argv) {
    printLine(x, host::atomsText(argc, argv));
}

void print_anything(PrintObject* x, t_symbol* s, long argc, t_atom* argv) {
    std::string text = s->s_name;
    if (argc > 0) {
        text += ' ';
        text += host::atomsText(argc, argv);
    }
    printLine(x, std::move(text));
}

template <typename F>
method asMethod(F fn) {
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace

std::vector<Word> splitWords(std::string_view line) {
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size()) {
        if (isBlank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#') {
            break;
        }
        Word word{{}, i, i};
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    ++i;
                }
                word.text += line[i++];
            }
            if (i < line.size()) {
                ++i;
            }
        } else {
            while (i < line.size() && !isBlank(line[i])) {
                word.text += line[i++];
            }
        }
        word.end = i;
        words.push_back(std::move(word));
    }
    return words;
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
        held.push_back(tcp);
        int port = boundPort(tcp);
        int udp = port > 0 ? bindPort(SOCK_DGRAM, port) : -1;
        if (udp < 0) {
            continue;
        }
        held.push_back(udp);
        ports[chosen++] = port;
    }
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

t_class* printClass() {
    static t_class* c = [] {
        t_class* k = class_new("print", asMethod(print_new), nullptr,
                               static_cast<long>(sizeof(PrintObject)), nullptr, A_GIMME, 0);
        class_addmethod(k, asMethod(print_bang), "bang", 0);
        class_addmethod(k, asMethod(print_int), "int", A_LONG, 0);
        class_addmethod(k, asMethod(print_float), "float", A_FLOAT, 0);
        class_addmethod(k, asMethod(print_list), "list", A_GIMME, 0);
        class_addmethod(k, asMethod(print_anything), "anything", A_GIMME, 0);
        host::registerBuiltinClass(k);
        return k;
    }();
    return c;
}

long printCount(const std::string& label) {
    auto& counts = printCounts();
    std::lock_guard lock(counts.mutex);
    auto found = counts.counts.find(label);
    return found == counts.counts.end() ? 0 : found->second;
}

Player::Player(std::string scriptName, std::FILE* errors)
    : scriptName_(std::move(scriptName)), errors_(errors) {}

ExitCode Player::fail(size_t line, const std::string& message, ExitCode code) {
    std::fprintf(errors_, "%s:%zu: %s\n", scriptName_.c_str(), line, message.c_str());
    return code;
}

t_object* Player::objectNamed(const std::string& id) const {
    auto found = objects_.find(id);
    return found == objects_.end() ? nullptr : found->second;
}

ExitCode Player::play(const std::vector<std::string>& lines, const Ports& ports) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = substitutePorts(lines[i], ports);
        const auto words = splitWords(line);
        if (words.empty()) {
            continue;
        }
        const ExitCode code = run(i + 1, line, words);
        // The listener has printed the lines; a long script need not keep them.
        host::clearLog();
        if (code != Success) {
            return code;
        }
    }
    return Success;
}

ExitCode Player::run(size_t number, std::string_view line, const std::vector<Word>& words) {
    const std::string& command = words[0].text;
    const size_t count = words.size();
    // The words from the n-th on, as typed.
    auto rest = [&](size_t n) {
        return line.substr(words[n].begin, words.back().end - words[n].begin);
    };
    auto findObject = [&](const Word& w, t_object*& x) {
        x = objectNamed(w.text);
        return x != nullptr;
    };

    if (command == "obj") {
        if (count < 3) {
            return fail(number, "usage: obj ID CLASS [ARGS...]");
        }
        const std::string& id = words[1].text;
        if (objects_.count(id)) {
            return fail(number, "object ID '" + id + "' is already in use");
        }
        if (!host::loadClass(words[2].text)) {
            return fail(number, "unknown class '" + words[2].text + "'");
        }
        t_object* x = host::createObject(rest(2));
        if (!x) {
            return fail(number, "could not create '" + std::string(rest(2)) + "'");
        }
        objects_[id] = x;
        return Success;
    }
    if (command == "connect") {
        long outlet = 0;
        long inlet = 0;
        t_object* from = nullptr;
        t_object* to = nullptr;
        if (count != 5 || !readCount(words[2].text, outlet) || !readCount(words[4].text, inlet)) {
            return fail(number, "usage: connect ID OUTLET ID INLET");
        }
        if (!findObject(words[1], from)) {
            return fail(number, "unknown object ID '" + words[1].text + "'");
        }
        if (!findObject(words[3], to)) {
            return fail(number, "unknown object ID '" + words[3].text + "'");
        }
        if (outlet >= host::outletCount(from)) {
            return fail(number, "'" + words[1].text + "' has no outlet " + words[2].text);
        }
        if (inlet >= host::inletCount(to)) {
            return fail(number, "'" + words[3].text + "' has no inlet " + words[4].text);
        }
        if (!host::connect(from, outlet, to, inlet)) {
            return fail(number, "could not connect");
        }
        return Success;
    }
    if (command == "send") {
        long inlet = 0;
        t_object* x = nullptr;
        if (count < 4 || !readCount(words[2].text, inlet)) {
            return fail(number, "usage: send ID INLET MESSAGE...");
        }
        if (!findObject(words[1], x)) {
            return fail(number, "unknown object ID '" + words[1].text + "'");
        }
        if (inlet >= host::inletCount(x)) {
            return fail(number, "'" + words[1].text + "' has no inlet " + words[2].text);
        }
        host::sendText(x, inlet, rest(3));
        return Success;
    }
    if (command == "wait") {
        long ms = 0;
        if (count != 2 || !readCount(words[1].text, ms)) {
            return fail(number, "usage: wait MS");
        }
        host::pumpFor(std::chrono::milliseconds(ms));
        return Success;
    }
    if (command == "waitfor") {
        long wanted = 0;
        long ms = 0;
        if (count != 4 || !readCount(words[2].text, wanted) || !readCount(words[3].text, ms)) {
            return fail(number, "usage: waitfor LABEL COUNT MS");
        }
        const std::string& label = words[1].text;
        if (!host::pumpUntil([&] { return printCount(label) >= wanted; },
                             std::chrono::milliseconds(ms))) {
            return fail(number,
                        "waitfor " + label + " " + words[2].text + ": timed out after " +
                            words[3].text + " ms with " + std::to_string(printCount(label)) +
                            " messages",
                        WaitTimeout);
        }
        return Success;
    }
    if (command == "free") {
        t_object* x = nullptr;
        if (count != 2) {
            return fail(number, "usage: free ID");
        }
        if (!findObject(words[1], x)) {
            return fail(number, "unknown object ID '" + words[1].text + "'");
        }
        objects_.erase(words[1].text);
        host::freeObject(x);
        return Success;
    }
    if (command == "dialog") {
        if (count != 2) {
            return fail(number, "usage: dialog PATH|cancel");
        }
        if (words[1].text == "cancel" && line.substr(words[1].begin, 1) != "\"") {
            host::queueDialogCancel();
        } else {
            host::queueDialogAnswer(words[1].text);
        }
        return Success;
    }
    return fail(number, "unknown command '" + command + "'");
}

}  // namespace kovra::runner
