/*
 * Gives a test its own small patch inside the host: a temporary default folder, the objects it
 * creates, and a record of what they send. Messages go in through send; output comes back through
 * outlet taps, which copy it into a Recorder together with the sending thread. Recorders lock
 * their list because output may arrive on another thread while the test reads. The pump calls let
 * the host do its queued work, and the destructor frees what is left and waits for the host to
 * settle.
 */
#include "patch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kovra::test {

// Leaves out the selectors that the atoms already imply: a list gives "1 2 3", while a message
// without atoms gives its bare selector, such as "bang".
std::string Message::text() const {
    std::string atomsText = kovra::host::atomsText(static_cast<long>(atoms.size()), atoms.data());
    if (selector == "list" || selector == "int" || selector == "float") {
        return atomsText;
    }
    return atoms.empty() ? selector : selector + " " + atomsText;
}

std::vector<long> Message::longs() const {
    std::vector<long> values;
    for (const t_atom& a : atoms) {
        values.push_back(static_cast<long>(atom_getlong(&a)));
    }
    return values;
}

void Recorder::add(Message m) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(m));
}

size_t Recorder::size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

// Returns a copy, so the test can go through it while other threads keep adding.
std::vector<Message> Recorder::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> Recorder::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const Message& m : messages_) {
        texts.push_back(m.text());
    }
    return texts;
}

Message Recorder::at(size_t index) const {
    std::lock_guard lock(mutex_);
    // An index past the end throws std::out_of_range, and the guard releases the lock on the way
    // out.
    return messages_.at(index);
}

void Recorder::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

namespace {

std::string makeTemporaryFolder() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    // mkdtemp replaces the six X characters in place, so this has to be a writable string;
    // afterwards it holds the path of the new folder.
    std::string pattern = (base / "kovra-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "cannot make a temporary folder";
        return base.string();
    }
    return pattern;
}

}  // namespace

Patch::Patch() {
    kovra::host::initialise();
    kovra::host::addExternalsPath(KOVRA_EXTERNALS_DIR);
    folder_ = makeTemporaryFolder();
    kovra::host::setDefaultFolder(folder_);
    // The log belongs to the host and not to this patch. Emptying it last keeps lines from earlier
    // patches and from the setup out of window().
    kovra::host::clearLog();
}

Patch::~Patch() {
    // Frees the newest object first, and takes each off the list before freeing it.
    while (!objects_.empty()) {
        t_object* x = objects_.back();
        objects_.pop_back();
        kovra::host::freeObject(x);
    }
    // Queued work may still use the folder or a recorder, so it is run before the folder is
    // removed. The recorders are members and outlive this body.
    if (!kovra::host::pumpUntilIdle(patience)) {
        ADD_FAILURE() << "the host did not become idle after the patch was freed";
    }
    std::error_code ec;
    // The error code form keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(folder_, ec);
}

// Returns null without failing the test, for tests that expect creation to fail. A null is not put
// on the list.
t_object* Patch::tryCreate(std::string_view boxText) {
    t_object* x = kovra::host::createObject(boxText);
    if (x) {
        objects_.push_back(x);
    }
    return x;
}

t_object* Patch::create(std::string_view boxText) {
    t_object* x = tryCreate(boxText);
    if (!x) {
        ADD_FAILURE() << "cannot create \"" << boxText << "\"";
    }
    return x;
}

void Patch::free(t_object* x) {
    // Taken off the list first, or the destructor would free it a second time.
    std::erase(objects_, x);
    kovra::host::freeObject(x);
}

Recorder& Patch::record(t_object* x, long outlet) {
    // Each Recorder is allocated on its own, so its address holds when the container grows. The
    // tap below and the reference returned to the test both depend on that.
    recorders_.push_back(std::make_unique<Recorder>());
    Recorder* r = recorders_.back().get();
    kovra::host::tapOutlet(x, outlet, [r](t_symbol* selector, long argc, const t_atom* argv) {
        // Copies the atoms, as argv is used here for the length of the call alone. The thread id
        // is taken inside the callback, so it names the thread that sent the output.
        r->add(Message{selector->s_name, std::vector<t_atom>(argv, argv + argc),
                       std::this_thread::get_id()});
    });
    return *r;
}

void Patch::send(t_object* x, std::string_view text, long inlet) {
    kovra::host::sendText(x, inlet, text);
}

void Patch::send(t_object* x, t_symbol* selector, std::vector<t_atom> atoms, long inlet) {
    kovra::host::sendMessage(x, inlet, selector, static_cast<long>(atoms.size()),
                             atoms.empty() ? nullptr : atoms.data());
}

bool Patch::pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return kovra::host::pumpUntil(condition, timeout);
}

bool Patch::pumpUntilIdle(std::chrono::milliseconds timeout) {
    return kovra::host::pumpUntilIdle(timeout);
}

void Patch::pumpFor(std::chrono::milliseconds duration) {
    kovra::host::pumpFor(duration);
}

std::vector<std::string> Patch::window() const {
    std::vector<std::string> lines;
    for (const auto& line : kovra::host::logLines()) {
        lines.push_back(kovra::host::formatLogLine(line));
    }
    return lines;
}

bool Patch::windowContains(std::string_view text) const {
    return windowCount(text) > 0;
}

// Counts lines, not occurrences: a line that holds the text twice adds 1.
std::size_t Patch::windowCount(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& line : window()) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

t_atom longAtom(t_atom_long v) {
    t_atom a;
    atom_setlong(&a, v);
    return a;
}

t_atom floatAtom(double v) {
    t_atom a;
    atom_setfloat(&a, v);
    return a;
}

t_atom symAtom(const char* s) {
    t_atom a;
    atom_setsym(&a, gensym(s));
    return a;
}

}  // namespace kovra::test
