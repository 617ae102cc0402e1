/*
 * Turns a keyword and its atoms into a shape object through one table. The keyword's symbol is
 * looked up by address, its position picks the table row, and the row gives the allowed atom
 * count, the type rule and the kind to build. The count test must come before the type test, and
 * both before the build, since the later steps index the atoms without checking the count again.
 * The finished shape is also handed the keyword and atoms it came from.
 */
#include "parse_command.h"

#include "path_shapes.h"
#include "random.h"
#include "text_image_shapes.h"

#include <array>
#include <cmath>
#include <memory>

namespace kovra::canvas {

namespace {

// Font wants a symbol, a finite number and then nothing but symbols; Symbol tests the first atom;
// Any leaves the count as the sole test.
enum class Rule { Numbers, Font, Any, Symbol };

// Ties a table row to its case in build. A new command needs a value here, a row in entries (whose
// size is written out) and a case in build, because parseCommand uses the built shape without a
// null test.
enum class Kind {
    Fill, FillPreserve, Stroke, StrokePreserve, OvalArc, CurveTo, RelCurveTo, LineTo,
    RelLineTo, Line, MoveTo, RelMoveTo, Rectangle, Ellipse, Font, FontSize, Underline, Write,
    Color, TextColor, PenSize, SVG, Raster,
};

// Both limits are inclusive. A row with Rule::Font needs least to be 2 or more and one with
// Rule::Symbol 1 or more, since typesFit reads those atoms unconditionally.
struct Entry {
    const char* name;
    Kind kind;
    long least;
    long most;  // -1: no limit
    Rule rule;
};

// In the order keywords are compared.
constexpr std::array<Entry, 23> entries{{
    {"fill", Kind::Fill, 0, 0, Rule::Numbers},
    {"fill_preserve", Kind::FillPreserve, 0, 0, Rule::Numbers},
    {"stroke", Kind::Stroke, 0, 0, Rule::Numbers},
    {"stroke_preserve", Kind::StrokePreserve, 0, 0, Rule::Numbers},
    {"ovalarc", Kind::OvalArc, 6, 6, Rule::Numbers},
    {"curve_to", Kind::CurveTo, 6, 6, Rule::Numbers},
    {"rel_curve_to", Kind::RelCurveTo, 6, 6, Rule::Numbers},
    {"line_to", Kind::LineTo, 2, 2, Rule::Numbers},
    {"rel_line_to", Kind::RelLineTo, 2, 2, Rule::Numbers},
    {"line", Kind::Line, 4, 4, Rule::Numbers},
    {"move_to", Kind::MoveTo, 2, 2, Rule::Numbers},
    {"rel_move_to", Kind::RelMoveTo, 2, 2, Rule::Numbers},
    {"rectangle", Kind::Rectangle, 4, 4, Rule::Numbers},
    {"ellipse", Kind::Ellipse, 4, 4, Rule::Numbers},
    {"font", Kind::Font, 2, 5, Rule::Font},
    {"font_size", Kind::FontSize, 1, 1, Rule::Numbers},
    {"underline", Kind::Underline, 1, 1, Rule::Any},
    {"write", Kind::Write, 0, -1, Rule::Any},
    {"color", Kind::Color, 3, 4, Rule::Numbers},
    {"textcolor", Kind::TextColor, 3, 4, Rule::Numbers},
    {"pen_size", Kind::PenSize, 1, 1, Rule::Numbers},
    {"svg", Kind::SVG, 0, -1, Rule::Any},
    {"raster", Kind::Raster, 1, 1, Rule::Symbol},
}};

// The keyword symbols, made once.
const std::array<t_symbol*, entries.size()>& keywords() {
    // Filled on the first call rather than at load time. Position i here must match entries[i],
    // and gensym returns one address per name, so comparing pointers is enough to compare
    // keywords.
    static const auto symbols = [] {
        std::array<t_symbol*, entries.size()> s{};
        for (size_t i = 0; i < entries.size(); ++i) {
            s[i] = gensym(entries[i].name);
        }
        return s;
    }();
    return symbols;
}

bool isSymbol(const t_atom& a) {
    return atom_gettype(&a) == A_SYM;
}

bool finiteNumber(const t_atom& a) {
    return isNumber(&a) && std::isfinite(atom_getfloat(&a));
}

bool allFiniteNumbers(long argc, const t_atom* argv) {
    for (long i = 0; i < argc; ++i) {
        if (!finiteNumber(argv[i])) {
            return false;
        }
    }
    return true;
}

bool typesFit(Rule rule, long argc, const t_atom* argv) {
    switch (rule) {
    case Rule::Numbers:
        return allNumbers(argc, argv) && allFiniteNumbers(argc, argv);
    case Rule::Font:
        if (!isSymbol(argv[0]) || !isNumber(&argv[1])) {
            return false;
        }
        // Starts at the third atom, so a font given with just a name and a size skips the loop.
        for (long i = argc - 1; i >= 2; --i) {
            if (!isSymbol(argv[i])) {
                return false;
            }
        }
        return finiteNumber(argv[1]);
    case Rule::Any:
        return true;
    case Rule::Symbol:
        return isSymbol(argv[0]);
    }
    return false;
}

std::unique_ptr<Shape> build(Kind kind, long argc, const t_atom* argv) {
    // Slots without an atom stay 0, and a longer list, as write allows, is cut at six. Values read
    // from atoms that are symbols are not used by any case below.
    double v[6] = {};
    for (long i = 0; i < argc && i < 6; ++i) {
        v[i] = atom_getfloat(&argv[i]);
    }
    switch (kind) {
    case Kind::Fill:
        return std::make_unique<Fill>();
    case Kind::FillPreserve:
        return std::make_unique<FillPreserve>();
    case Kind::Stroke:
        return std::make_unique<Stroke>();
    case Kind::StrokePreserve:
        return std::make_unique<StrokePreserve>();
    case Kind::OvalArc:
        return std::make_unique<OvalArc>(v[0], v[1], v[2], v[3], v[4], v[5]);
    case Kind::CurveTo:
        return std::make_unique<CurveTo>(v[0], v[1], v[2], v[3], v[4], v[5]);
    case Kind::RelCurveTo:
        return std::make_unique<RelCurveTo>(v[0], v[1], v[2], v[3], v[4], v[5]);
    case Kind::LineTo:
        return std::make_unique<LineTo>(v[0], v[1]);
    case Kind::RelLineTo:
        return std::make_unique<RelLineTo>(v[0], v[1]);
    case Kind::Line:
        return std::make_unique<Line>(v[0], v[1], v[2], v[3]);
    case Kind::MoveTo:
        return std::make_unique<MoveTo>(v[0], v[1]);
    case Kind::RelMoveTo:
        return std::make_unique<RelMoveTo>(v[0], v[1]);
    case Kind::Rectangle:
        return std::make_unique<Rectangle>(v[0], v[1], v[2], v[3]);
    case Kind::Ellipse:
        return std::make_unique<Ellipse>(v[0], v[1], v[2], v[3]);
    case Kind::Font:
        return std::make_unique<Font>(atom_getsym(&argv[0]), v[1], argc - 2, argv + 2);
    case Kind::FontSize:
        return std::make_unique<FontSize>(v[0]);
    case Kind::Underline:
        return std::make_unique<Underline>(argv[0]);
    case Kind::Write:
        return std::make_unique<Write>(argc, argv);
    case Kind::Color:
        // Three numbers mean full alpha: color 1 0 0 gives 1.0, while color 1 0 0 0.5 gives 0.5.
        // Without the count test the missing alpha would be the 0 left in v[3].
        return std::make_unique<Color>(v[0], v[1], v[2], argc == 4 ? v[3] : 1.0);
    case Kind::TextColor:
        return std::make_unique<TextColor>(v[0], v[1], v[2], argc == 4 ? v[3] : 1.0);
    case Kind::PenSize:
        return std::make_unique<PenSize>(v[0]);
    case Kind::SVG:
        return std::make_unique<SVG>(argc, argv);
    case Kind::Raster:
        return std::make_unique<Raster>(atom_getsym(&argv[0]));
    }
    return nullptr;
}

}  // namespace

int parseCommand(Shape*& out, t_symbol* keyword, const long& argc, const t_atom* argv) {
    out = nullptr;
    const auto& symbols = keywords();
    size_t index = 0;
    while (index < symbols.size() && symbols[index] != keyword) {
        ++index;
    }
    if (index == symbols.size()) {
        return ParseUnknownCommand;
    }
    const Entry& entry = entries[index];
    // A negative count fails the first test, as no least is below 0. For color (3 to 4), 2 or 5
    // atoms are refused here; a positive count with no atom array is refused too.
    if (argc < entry.least || (entry.most >= 0 && argc > entry.most) || (argc > 0 && !argv)) {
        return ParseWrongCount;
    }
    if (!typesFit(entry.rule, argc, argv)) {
        return ParseBadArgument;
    }
    // Held by the unique_ptr until the command is stored, so a throw while copying the atoms frees
    // the shape and leaves out null.
    std::unique_ptr<Shape> shape = build(entry.kind, argc, argv);
    shape->setCommand(keyword, argc, argv);
    out = shape.release();
    return ParseDone;
}

}  // namespace kovra::canvas
