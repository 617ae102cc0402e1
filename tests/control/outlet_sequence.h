// What leaves all outlets of one object, in the order it left, as
// "OUTLET: TEXT" lines, so a test checks both the outlet and the order
// (right to left) of every output.
#pragma once

#include "locked_lines.h"
#include "patch.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kovra::test {

class OutletSequence {
public:
    explicit OutletSequence(t_object* x) : lines_(std::make_shared<Lines>()) {
        for (long outlet = 0; outlet < kovra::host::outletCount(x); ++outlet) {
            kovra::host::tapOutlet(x, outlet, [lines = lines_, outlet](t_symbol* s, long argc,
                                                                      const t_atom* argv) {
                lines->add(std::to_string(outlet) + ": " + messageText(s, argc, argv));
            });
        }
    }

    // Everything recorded since the last take.
    std::vector<std::string> take() { return lines_->take(); }
    size_t size() const { return lines_->size(); }

    static std::string messageText(t_symbol* s, long argc, const t_atom* argv) {
        const std::string selector = s->s_name;
        const std::string atoms = kovra::host::atomsText(argc, argv);
        if (selector == "list" || selector == "int" || selector == "float") {
            return atoms;
        }
        return argc == 0 ? selector : selector + " " + atoms;
    }

private:
    // Shared with the taps, which may outlive the sequence until the object is freed.
    using Lines = kovra::test::LockedLines;
    std::shared_ptr<Lines> lines_;
};

}  // namespace kovra::test
