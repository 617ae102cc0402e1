// The runner's patcher-view commands: view, paint and mouse (docs/runner.md).
#include "script.h"

#include "kovra/graphics_control.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

namespace kovra::runner {

namespace {

// Reads a whole word as a side of 1 to 32767. std::from_chars stops at the first character that is
// no digit, so the test of end refuses "640px", and a number too large for a long fails through
// ec.
bool readSide(const std::string& text, long& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() &&
           value >= 1 && value <= 32767;
}

// Unlike a side, a coordinate may be negative or have a fraction, such as "-4.5". std::strtod also
// accepts "nan" and "inf" and turns "1e999" into infinity; std::isfinite refuses all three.
bool readCoordinate(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
}

}  // namespace

// Both sides are read before the size is set, so a bad height leaves the view as it was.
ExitCode playView(Player& player, const Line& line) {
    long width = 0;
    long height = 0;
    if (line.count() != 3 || !readSide(line.word(1), width) || !readSide(line.word(2), height)) {
        return player.fail(line, "usage: view W H (each 1 to 32767)");
    }
    host::setViewSize(static_cast<int>(width), static_cast<int>(height));
    return Success;
}

ExitCode playPaint(Player& player, const Line& line) {
    if (line.count() != 2) {
        return player.usage(line);
    }
    if (!host::writeViewPng(line.word(1))) {
        return player.fail(line, "could not write '" + line.word(1) + "'");
    }
    return Success;
}

ExitCode playMouse(Player& player, const Line& line) {
    static const std::map<std::string, host::MouseEvent> events{
        {"down", host::MouseEvent::Down},   {"drag", host::MouseEvent::Drag},
        {"up", host::MouseEvent::Up},       {"move", host::MouseEvent::Move},
        {"enter", host::MouseEvent::Enter}, {"leave", host::MouseEvent::Leave},
    };
    double x = 0;
    double y = 0;
    const size_t count = line.count();
    // The event name is looked up only when there are enough words; a short line and an unknown
    // name both end up as events.end().
    auto event = count >= 5 ? events.find(line.word(2)) : events.end();
    // The count is tested first, so words 3 and 4 are read only when they exist. A sixth word must
    // be "shift".
    if (count < 5 || count > 6 || event == events.end() || !readCoordinate(line.word(3), x) ||
        !readCoordinate(line.word(4), y) || (count == 6 && line.word(5) != "shift")) {
        return player.usage(line);
    }
    t_object* box = player.object(line.word(1));
    if (!box) {
        return player.fail(line, "unknown object ID '" + line.word(1) + "'");
    }
    // An object can exist without being in a patcher as a box, and then it has no view to take the
    // mouse.
    if (!jbox_get_patcher(box)) {
        return player.fail(line, "'" + line.word(1) + "' is not a box");
    }
    // What the main thread had queued (a repaint above all) runs first, as
    // it would before a person could click.
    host::runPending();
    // The count alone decides the modifier here, because a sixth word other than "shift" was
    // refused above.
    host::mouseEvent(box, event->second, x, y, count == 6 ? long(eShiftKey) : 0L);
    return Success;
}

}  // namespace kovra::runner
