// The script commands (docs/runner.md): one routine each, and the table that
// names them.
#include "script.h"

#include "kovra/host_audio.h"

#include <charconv>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kovra::runner {

namespace {

// A word of decimal digits only: counts, inlets, milliseconds.
bool readCount(const std::string& text, long& value) {
    // On success value is 0 or more; callers compare it with an upper bound of their own where
    // there is one.
    if (text.empty()) {
        return false;
    }
    // The whole word must be used up: "12" passes, "12ms" stops at the "m" and is refused, and a
    // number that does not fit a long comes back as an error in ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

// The object named by the n-th word; reports an unknown ID.
t_object* objectAt(Player& player, const Line& line, size_t n, ExitCode& code) {
    // code is written only when the lookup fails, so a caller starts it at Success and returns it
    // as soon as it gets null.
    t_object* x = player.object(line.word(n));
    if (!x) {
        code = player.fail(line, "unknown object ID '" + line.word(n) + "'");
    }
    return x;
}

// For "obj a metro 100" the ID is "a", the class "metro" and the box text "metro 100". The ID is
// checked before anything is made, so a duplicate neither replaces the first object nor leaves a
// second one without a name.
ExitCode playObj(Player& player, const Line& line) {
    if (line.count() < 3) {
        return player.usage(line);
    }
    const std::string& id = line.word(1);
    if (player.object(id)) {
        return player.fail(line, "object ID '" + id + "' is already in use");
    }
    // Loading the class first lets the script tell an unknown class from a known one that refuses
    // its arguments.
    if (!host::loadClass(line.word(2))) {
        return player.fail(line, "unknown class '" + line.word(2) + "'");
    }
    // The box text starts at the class name, not after it.
    t_object* x = host::createObject(line.rest(2));
    if (!x) {
        return player.fail(line, "could not create '" + std::string(line.rest(2)) + "'");
    }
    player.addObject(id, x);
    return Success;
}

// Word order is source ID, outlet, target ID, inlet: "connect a 0 b 1" joins the first outlet of a
// to the second inlet of b. Each check has its own message, and the cord is made only after all
// have passed.
ExitCode playConnect(Player& player, const Line& line) {
    long outlet = 0;
    long inlet = 0;
    if (line.count() != 5 || !readCount(line.word(2), outlet) ||
        !readCount(line.word(4), inlet)) {
        return player.usage(line);
    }
    ExitCode code = Success;
    t_object* from = objectAt(player, line, 1, code);
    // The target is looked up only if the source was found, so a line with two unknown IDs reports
    // just the first. Either failure leaves to null and the exit code in code.
    t_object* to = from ? objectAt(player, line, 3, code) : nullptr;
    if (!to) {
        return code;
    }
    // Outlets count from 0, so an object with two has outlets 0 and 1, and 2 is refused.
    if (outlet >= host::outletCount(from)) {
        return player.fail(line, "'" + line.word(1) + "' has no outlet " + line.word(2));
    }
    if (inlet >= host::inletCount(to)) {
        return player.fail(line, "'" + line.word(3) + "' has no inlet " + line.word(4));
    }
    // A patcher refuses such a cord; the chain would leave it unused without a word.
    if (host::isSignalOutlet(from, outlet) && inlet >= host::signalInletCount(to)) {
        return player.fail(line, "cannot connect signal outlet " + line.word(2) + " of '" +
                                     line.word(1) + "' to inlet " + line.word(4) + " of '" +
                                     line.word(3) + "', which takes no signal");
    }
    if (!host::connect(from, outlet, to, inlet)) {
        return player.fail(line, "could not connect");
    }
    return Success;
}

// The message is everything from word 3 on, passed as one text: "send a 0 set 5" sends "set 5" to
// inlet 0. At least one message word is required.
ExitCode playSend(Player& player, const Line& line) {
    long inlet = 0;
    if (line.count() < 4 || !readCount(line.word(2), inlet)) {
        return player.usage(line);
    }
    ExitCode code = Success;
    t_object* x = objectAt(player, line, 1, code);
    if (!x) {
        return code;
    }
    if (inlet >= host::inletCount(x)) {
        return player.fail(line, "'" + line.word(1) + "' has no inlet " + line.word(2));
    }
    host::sendText(x, inlet, line.rest(3));
    return Success;
}

// The main loop keeps running during the wait, so the script's objects go on working; a plain
// sleep would stall them.
ExitCode playWait(Player& player, const Line& line) {
    long ms = 0;
    if (line.count() != 2 || !readCount(line.word(1), ms)) {
        return player.usage(line);
    }
    host::pumpFor(std::chrono::milliseconds(ms));
    return Success;
}

// Waits for at least the wanted number of messages, so several arriving at once and overshooting
// the count still end the wait.
ExitCode playWaitfor(Player& player, const Line& line) {
    long wanted = 0;
    long ms = 0;
    if (line.count() != 4 || !readCount(line.word(2), wanted) || !readCount(line.word(3), ms)) {
        return player.usage(line);
    }
    const std::string& label = line.word(1);
    // The count is asked for afresh at each test. On a timeout it is read once more for the
    // message, so the script's author sees how far it got, and WaitTimeout sets this failure apart
    // from a faulty line.
    if (!host::pumpUntil([&] { return printCount(label) >= wanted; },
                         std::chrono::milliseconds(ms))) {
        return player.fail(line,
                           "waitfor " + label + " " + line.word(2) + ": timed out after " +
                               line.word(3) + " ms with " + std::to_string(printCount(label)) +
                               " messages",
                           WaitTimeout);
    }
    return Success;
}

// Whether a socket of this machine listens on TCP port `port` or is bound to
// UDP port `port`, from the kernel's socket tables. Reading them, unlike a
// trial bind, never takes the port from the object that is about to bind it.
bool portInUse(bool tcp, long port) {
    // The state the kernel shows for a listening TCP socket; the column is hexadecimal, hence %x
    // below.
    constexpr unsigned listening = 0x0A;
    static const char* const tcpTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    static const char* const udpTables[] = {"/proc/net/udp", "/proc/net/udp6"};
    // IPv4 and IPv6 sockets are in separate tables, and a listener on the IPv6 wildcard address
    // may serve both while being listed only in the second. A table that cannot be opened yields
    // no lines and is passed over.
    for (const char* table : tcp ? tcpTables : udpTables) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // "  sl  local_address rem_address   st ...", addresses as HEXADDR:HEXPORT
            char local[64] = {0};
            char remote[64] = {0};
            unsigned state = 0;
            // The row number is skipped by %*s and not counted, so a full row gives 3 conversions.
            // The width 63 leaves room for the terminating zero in the 64-byte buffers.
            if (std::sscanf(line.c_str(), "%*s %63s %63s %x", local, remote, &state) != 3) {
                continue;
            }
            // The port follows the last colon, in hexadecimal: "0100007F:1F90" is port 8080.
            const char* colon = std::strrchr(local, ':');
            // A TCP row counts only in the listening state, since an established connection can
            // have the same local port. UDP has no such state, so there a bound port is enough.
            if (colon && std::strtol(colon + 1, nullptr, 16) == port &&
                (!tcp || state == listening)) {
                return true;
            }
        }
    }
    return false;
}

// Waits until the port shows up in the kernel's tables, so that a script can go on once an
// object's server is ready to be reached.
ExitCode playWaitport(Player& player, const Line& line) {
    long port = 0;
    long ms = 0;
    // The count is tested before word 1 is read. When tcp is false, the check below still has to
    // find "udp", so any other protocol is a usage error.
    const bool tcp = line.count() == 4 && line.word(1) == "tcp";
    if (line.count() != 4 || (!tcp && line.word(1) != "udp") || !readCount(line.word(2), port) ||
        port < 1 || port > 65535 || !readCount(line.word(3), ms)) {
        return player.usage(line);
    }
    // The main loop runs between looks at the tables, which lets an object that opens its socket
    // from the loop get there.
    if (!host::pumpUntil([&] { return portInUse(tcp, port); }, std::chrono::milliseconds(ms))) {
        return player.fail(line,
                           "waitport " + line.word(1) + " " + line.word(2) + ": timed out after " +
                               line.word(3) + " ms",
                           WaitTimeout);
    }
    return Success;
}

ExitCode playFree(Player& player, const Line& line) {
    if (line.count() != 2) {
        return player.usage(line);
    }
    ExitCode code = Success;
    t_object* x = objectAt(player, line, 1, code);
    if (!x) {
        return code;
    }
    // The ID is dropped before the object is freed, so the player never holds a name for an object
    // that is gone, even while the freeing runs.
    player.forgetObject(line.word(1));
    host::freeObject(x);
    return Success;
}

ExitCode playDialog(Player& player, const Line& line) {
    if (line.count() != 2) {
        return player.usage(line);
    }
    // Only a bare cancel cancels. Words come without their quotes, so the first character in the
    // line as written is checked: "cancel" in quotes is a path of that name.
    if (line.word(1) == "cancel" && line.text[line.words[1].begin] != '"') {
        host::queueDialogCancel();
    } else {
        host::queueDialogAnswer(line.word(1));
    }
    return Success;
}

ExitCode playEcho(Player& player, const Line& line) {
    // Without text the line printed is a lone "#", with no space after it.
    const std::string text = line.count() > 1 ? std::string(line.rest(1)) : std::string();
    std::fprintf(player.output(), "#%s%s\n", text.empty() ? "" : " ", text.c_str());
    return Success;
}

// A relative folder is made in the default folder, where relative file names
// of the script's objects are written, so that they find it.
ExitCode playMkdir(Player& player, const Line& line) {
    namespace fs = std::filesystem;
    if (line.count() != 2) {
        return player.usage(line);
    }
    fs::path folder(line.word(1));
    // An absolute path is used as it stands.
    if (folder.is_relative()) {
        folder = fs::path(host::defaultFolder()) / folder;
    }
    std::error_code ec;
    // With an error_code the call reports failure instead of throwing, and a folder that already
    // exists is no error.
    fs::create_directories(folder, ec);
    // A file may already have this name, which need not show up as an error from the call above,
    // so the result is checked to be a folder.
    if (!ec && !fs::is_directory(folder, ec)) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        return player.fail(line, "could not make the folder '" + line.word(1) + "': " +
                                     ec.message());
    }
    return Success;
}

}  // namespace

// The table is built at the first call and shared from then on. Each row holds the command word,
// its usage, its help text and its routine; a new command needs a row here to be found in the
// table.
const std::vector<Command>& commands() {
    static const std::vector<Command> table{
        {"obj", "obj ID CLASS [ARGS...]", "creates an object from box text and names it ID",
         playObj},
        {"connect", "connect ID OUTLET ID INLET", "connects an outlet to an inlet (from 0)",
         playConnect},
        {"send", "send ID INLET MESSAGE...", "sends a message to an inlet, as a message box would",
         playSend},
        {"wait", "wait MS", "runs the main loop for MS milliseconds", playWait},
        {"waitfor", "waitfor LABEL COUNT MS",
         "runs the main loop until print LABEL has had COUNT messages",
         playWaitfor},
        {"waitport", "waitport tcp|udp PORT MS",
         "runs the main loop until a socket listens on TCP PORT or is bound to UDP PORT",
         playWaitport},
        {"free", "free ID", "frees the object", playFree},
        {"dialog", "dialog PATH|cancel", "answers the next file dialog", playDialog},
        {"echo", "echo [TEXT...]", "prints \"# TEXT\" between the Max window's lines", playEcho},
        {"mkdir", "mkdir FOLDER", "makes FOLDER (and its parents) unless it exists",
         playMkdir},
        {"dsp", "dsp on|run|play|off [ARGS]",
         "the audio chain: on [SR [BLOCK]], run BLOCKS, play MS, off", playDsp},
        {"disable", "disable ID 0|1", "sets a signal object's disabled flag", playDisable},
        {"dict", "dict NAME json TEXT|show",
         "registers dictionary NAME from JSON, or posts it as JSON", playDict},
        {"view", "view W H", "sets the size of the patcher view (640 x 480 at the start)",
         playView},
        {"paint", "paint FILE.png", "paints the whole patcher view and writes it as PNG",
         playPaint},
        {"mouse", "mouse ID EVENT X Y [shift]",
         "a mouse EVENT (down|drag|up|move|enter|leave) at X Y in the box", playMouse},
    };
    return table;
}

}  // namespace kovra::runner
