// A patch for tests: creates objects from box text through the stand-in host
// (plug-ins loaded by class name, as the real host does), records what leaves
// their outlets and with which thread, and frees everything at the end,
// running the main loop until the host is idle.
#pragma once

#include "patience.h"

#include "kovra/host_control.h"
#include "kovra/max.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kovra::test {

using namespace std::chrono_literals;

// What left an outlet or reached the Max window, one text a message.
using Texts = std::vector<std::string>;

// One message that left an outlet.
struct Message {
    std::string selector;        // "bang", "int", "float", "list" or the message name
    std::vector<t_atom> atoms;
    std::thread::id thread;
    std::string text() const;    // "1 2 3", "connected 127.0.0.1 8000", "bang"
    std::vector<long> longs() const;  // the atoms read as ints
};

// Everything that left one outlet, in order. Safe to read while threads send.
class Recorder {
public:
    void add(Message m);
    size_t size() const;
    std::vector<Message> messages() const;
    std::vector<std::string> texts() const;
    Message at(size_t index) const;
    void clear();
private:
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

class Patch {
public:
    Patch();   // initialises the host, the externals path and a temporary default folder
    ~Patch();  // frees every object (newest first), pumps until idle, fails the test on time-out

    // Creates from box text; fails the test (and returns null) when creation fails.
    t_object* create(std::string_view boxText);
    // Creates from box text; null when creation fails (no failure).
    t_object* tryCreate(std::string_view boxText);
    void free(t_object* x);

    // Starts recording an outlet; the reference stays valid as long as the patch.
    Recorder& record(t_object* x, long outlet);

    void send(t_object* x, std::string_view text, long inlet = 0);
    void send(t_object* x, t_symbol* selector, std::vector<t_atom> atoms, long inlet = 0);

    // Waits that should succeed take the default patience; a test that
    // expects a wait to fail gives a short time-out of its own.
    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = patience);
    bool pumpUntilIdle(std::chrono::milliseconds timeout = patience);
    void pumpFor(std::chrono::milliseconds duration);

    // The Max window since the patch was made, formatted as the runner prints it.
    std::vector<std::string> window() const;
    bool windowContains(std::string_view text) const;
    // How many lines of the Max window hold the text.
    std::size_t windowCount(std::string_view text) const;

    const std::string& folder() const { return folder_; }  // the temporary default folder

private:
    std::vector<t_object*> objects_;
    std::vector<std::unique_ptr<Recorder>> recorders_;
    std::string folder_;
};

// Atom helpers for tables of cases.
t_atom longAtom(t_atom_long v);
t_atom floatAtom(double v);
t_atom symAtom(const char* s);

}  // namespace kovra::test
