// Control of the stand-in host for the runner and the tests: loading classes,
// creating objects from box text, patch cords, taps on outlets, the main loop,
// the Max window, scripted dialogs and fault injection. Externals never use it.
#pragma once

#include "kovra/max.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#define KOVRA_CONTROL_API __attribute__((visibility("default")))

namespace kovra::host {

// ------------------------------------------------------------ set-up
// Starts the host once per process; the calling thread becomes the main thread.
// Safe to call again (later calls do nothing).
KOVRA_CONTROL_API void initialise();
KOVRA_CONTROL_API void addExternalsPath(const std::string& folder);
KOVRA_CONTROL_API void addSearchPath(const std::string& folder);
KOVRA_CONTROL_API void setDefaultFolder(const std::string& folder);
KOVRA_CONTROL_API std::string defaultFolder();

// ------------------------------------------------------------ words and atoms
// Splits text into atoms by the runner's word rules (docs/runner.md): ints,
// floats, symbols, double quotes for one symbol with blanks.
KOVRA_CONTROL_API std::vector<t_atom> parseAtoms(std::string_view text);
// The Max window's text of one atom (ints in decimal, floats as docs/host.md says).
KOVRA_CONTROL_API std::string atomText(const t_atom& atom);
// Atoms separated by blanks.
KOVRA_CONTROL_API std::string atomsText(long argc, const t_atom* argv);

// ------------------------------------------------------------ classes and objects
// Finds the class in the "box" name space, loading kovra.<name>.so from the
// externals path when needed (dlopen RTLD_LOCAL, main called once). Null when
// no plug-in provides it.
KOVRA_CONTROL_API t_class* loadClass(const std::string& className);
// Creates an object from box text ("kovra.stream data"), exactly as typed into
// a box. Null when the class is unknown or creation fails.
KOVRA_CONTROL_API t_object* createObject(std::string_view boxText);
KOVRA_CONTROL_API t_object* createObject(t_symbol* className, long argc, const t_atom* argv);
// Creates an object as a saved patch being opened would: `saved` holds the
// attribute values saved with the box. For a class with a creation dictionary
// the box dictionary holds them, then the box's `@` words (which replace a
// saved value of the same name); other classes never see them.
KOVRA_CONTROL_API t_object* createObject(std::string_view boxText, const t_dictionary* saved);
// Frees an object created by createObject (cords and taps go with it).
KOVRA_CONTROL_API void freeObject(t_object* x);
KOVRA_CONTROL_API long inletCount(t_object* x);
KOVRA_CONTROL_API long outletCount(t_object* x);
// Help text of an inlet or outlet (the class's assist routine); empty without.
KOVRA_CONTROL_API std::string assistText(t_object* x, bool outlet, long index);

// What a class registered: its typed creation arguments, every bound routine
// with its argument types (A_CANT ones included; the caller chooses what to
// show), and its attributes with their properties, in order of declaration.
struct ClassMessage {
    std::string selector;
    std::vector<short> types;  // as declared: typed arguments, A_GIMME or A_CANT
};
struct ClassAttribute {
    std::string name;
    std::string type;          // the attribute's type: long, float64, symbol, char, atom...
    long size = 1;             // elements of an array attribute (its most for a variable one)
    bool variableSize = false; // an array whose count the object keeps
    bool readOnly = false;     // a patch cannot set it
    bool hidden = false;       // a patch cannot get it
    std::vector<std::pair<std::string, std::string>> properties;  // label, default, style...
};
struct ClassDescription {
    std::vector<short> arguments;
    std::vector<ClassMessage> messages;  // by selector
    std::vector<ClassAttribute> attributes;
};
KOVRA_CONTROL_API ClassDescription describeClass(t_class* c);

// ------------------------------------------------------------ messages and cords
// Sends a message to an inlet as a message box would. Any thread.
KOVRA_CONTROL_API void sendMessage(t_object* x, long inlet, t_symbol* selector, long argc,
                                   const t_atom* argv);
// Parses text with parseAtoms and sends it as a message box would: "bang",
// "foo 1 2", a lone number as int or float, several atoms starting with a
// number as list.
KOVRA_CONTROL_API void sendText(t_object* x, long inlet, std::string_view text);
KOVRA_CONTROL_API bool connect(t_object* from, long outlet, t_object* to, long inlet);

// What leaves an outlet, as a tap sees it: the selector (bang, int, float,
// list or any other) and its atoms. Taps run synchronously in the sending
// thread, after the outlet's cords, in the order they were added.
using OutletTap = std::function<void(t_symbol* selector, long argc, const t_atom* argv)>;
KOVRA_CONTROL_API void tapOutlet(t_object* x, long outlet, OutletTap tap);

// A class that exists only inside the process (the runner's print, test helpers).
KOVRA_CONTROL_API void registerBuiltinClass(t_class* c);

// True from the moment an object's free has begun (calls to it are skipped)
// until it is gone; lets tests stage calls in flight.
KOVRA_CONTROL_API bool objectFreeing(t_object* x);

// ------------------------------------------------------------ main loop
// Runs queued main-thread work (qelems, defers) on the calling thread, which
// must be the main thread.
KOVRA_CONTROL_API void runPending();
// Runs the main loop until the condition holds; false on time-out.
KOVRA_CONTROL_API bool pumpUntil(const std::function<bool()>& condition,
                                 std::chrono::milliseconds timeout);
// Runs the main loop until nothing is queued, no clock is scheduled and no
// thread started through systhread_create is alive; false on time-out.
KOVRA_CONTROL_API bool pumpUntilIdle(std::chrono::milliseconds timeout);
KOVRA_CONTROL_API void pumpFor(std::chrono::milliseconds duration);
KOVRA_CONTROL_API bool isIdle();

// ------------------------------------------------------------ Max window
enum class LogKind { Post, Warning, Error };
struct LogLine {
    std::string source;  // the object's class name, or "max"
    LogKind kind;
    std::string text;
    bool credit = false;  // posted with no object while a plug-in's main ran
};
KOVRA_CONTROL_API std::vector<LogLine> logLines();
KOVRA_CONTROL_API void clearLog();
// Appends a line as given (the runner's print object posts under its label).
KOVRA_CONTROL_API void writeLogLine(const LogLine& line);
// The line as the runner prints it: "CLASS: text", "CLASS: warning: text", ...
KOVRA_CONTROL_API std::string formatLogLine(const LogLine& line);
// Called for every line as it is written (any thread); empty to remove.
KOVRA_CONTROL_API void setLogListener(std::function<void(const LogLine&)> listener);

// ------------------------------------------------------------ dialogs
// Answers for the next file dialogs, in order; with none queued a dialog is cancelled.
KOVRA_CONTROL_API void queueDialogAnswer(const std::string& path);
KOVRA_CONTROL_API void queueDialogCancel();

// ------------------------------------------------------------ fault injection
// The next `count` calls fail (systhread_create returns non-zero and starts
// nothing; sysfile_write returns an error and writes nothing).
KOVRA_CONTROL_API void failSysthreadCreate(int count);
KOVRA_CONTROL_API void failSysfileWrite(int count);

// ------------------------------------------------------------ shut-down
// Frees every object still alive (in reverse order of creation), runs the main
// loop until idle (false on time-out), then unloads every plug-in.
KOVRA_CONTROL_API bool shutdown(std::chrono::milliseconds timeout);

}  // namespace kovra::host
