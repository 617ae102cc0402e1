// A kovra.rapidXML object in a patch, with every outlet tapped into one
// ordered log of lines "OUTLET: SELECTOR ATOMS" ("6: int 0", "2: list 1 2",
// "4: r", "1: \"\"" for the empty symbol), so a case states both where each
// output went and its type.
#pragma once

#include "locked_lines.h"
#include "patch.h"

#include "kovra/host_control.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kovra::test {

class OutputLog {
public:
    void tap(t_object* x) {
        for (long outlet = 0; outlet < kovra::host::outletCount(x); ++outlet) {
            kovra::host::tapOutlet(x, outlet, [lines = lines_, outlet](t_symbol* s, long argc,
                                                                      const t_atom* argv) {
                lines->add(std::to_string(outlet) + ": " + line(s, argc, argv));
            });
        }
    }
    std::vector<std::string> take() { return lines_->take(); }
    size_t size() const { return lines_->size(); }

    static std::string line(t_symbol* s, long argc, const t_atom* argv) {
        std::string text = *s->s_name ? s->s_name : "\"\"";
        if (argc > 0) {
            text += " " + kovra::host::atomsText(argc, argv);
        }
        return text;
    }

private:
    using Lines = kovra::test::LockedLines;
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// One object, its log, and the document loaded as `load` would from one
// symbol (the text is sent as it is, not split into words).
struct XmlObject {
    Patch& patch;
    t_object* x;
    OutputLog log;

    explicit XmlObject(Patch& p, const std::string& box = "kovra.rapidXML") : patch(p), x(p.create(box)) {
        log.tap(x);
    }
    void load(const std::string& text) {
        t_atom a;
        atom_setsym(&a, gensym(text.c_str()));
        patch.send(x, gensym("load"), {a});
        log.take();
    }
    std::vector<std::string> send(const std::string& message) {
        patch.send(x, message);
        return log.take();
    }
    std::vector<std::string> send(t_symbol* selector, std::vector<t_atom> atoms) {
        patch.send(x, selector, std::move(atoms));
        return log.take();
    }
    // The root's XML text without indenting, or "" for an empty index.
    std::string serialized() {
        auto lines = send("serialize");
        return lines.size() == 2 ? lines[0].substr(3) : "";
    }
};

}  // namespace kovra::test
