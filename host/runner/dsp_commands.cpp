// The runner's audio commands: dsp on/run/play/off and disable (docs/runner.md).
#include "script.h"

#include "kovra/host_audio.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kovra::runner {

namespace {

// Accepts only a whole word that is a decimal number of 0 or more: "64" passes, while "64x",
// "+64", "-1", an empty word and a number too large for long are refused. Since value may be
// written even when the answer is false, callers must test the answer first.
bool readNumber(const std::string& text, long& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

// The end pointer must reach the end of the word, so "48000Hz" is refused. The finite test turns
// away "inf" and an overflowing "1e999", which strtod itself would accept.
bool readRate(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value) && value > 0;
}

}  // namespace

ExitCode playDisable(Player& player, const Line& line) {
    long flag = 0;
    // The count is tested first because word(2) may only be read when three words exist. The flag
    // must be 0 or 1.
    if (line.count() != 3 || !readNumber(line.word(2), flag) || flag > 1) {
        return player.usage(line);
    }
    t_object* x = player.object(line.word(1));
    if (!x) {
        return player.fail(line, "unknown object ID '" + line.word(1) + "'");
    }
    if (!host::setDisabled(x, flag != 0)) {
        return player.fail(line, "'" + line.word(1) + "' is not a signal object");
    }
    return Success;
}

ExitCode playDsp(Player& player, const Line& line) {
    const size_t count = line.count();
    const std::string sub = count > 1 ? line.word(1) : "";
    if (sub == "on" && count <= 4) {
        double rate = 44100.0;
        long block = 64;
        // The conditions run left to right, so dspStart is reached only once the words given have
        // been read; a plain "dsp on" starts with 44100 and 64. readNumber lets a BLOCK of 0
        // through, so the range is left to dspStart, whose refusal gives the same usage message.
        if ((count > 2 && !readRate(line.word(2), rate)) ||
            (count > 3 && !readNumber(line.word(3), block)) || !host::dspStart(rate, block)) {
            return player.fail(line,
                               "usage: dsp on [SR [BLOCK]] (SR above 0, BLOCK 1 to 65536)");
        }
        return Success;
    }
    if (sub == "off" && count == 2) {
        host::dspStop();
        return Success;
    }
    if ((sub == "run" || sub == "play") && count == 3) {
        long n = 0;
        if (!readNumber(line.word(2), n)) {
            return player.fail(line, "usage: dsp " + sub + (sub == "run" ? " BLOCKS" : " MS"));
        }
        const bool done = sub == "run" ? host::dspRun(n)
                                       : host::dspPlay(std::chrono::milliseconds(n));
        if (!done) {
            return player.fail(line, "dsp " + sub + ": audio is off (dsp on first)");
        }
        return Success;
    }
    return player.usage(line);
}

}  // namespace kovra::runner
