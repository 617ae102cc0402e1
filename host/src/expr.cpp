// The expression evaluator: atoms joined into one text, parsed by recursive
// descent into postfix code kept in one block that sysmem_freeptr releases,
// evaluated in double precision on a small stack.
#include "kovra/max.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Turns the text of an arithmetic expression into a compact program and runs it against a list of
// atoms. expr_new feeds the joined text to Parser, whose methods call each other by operator
// precedence and emit each operation after its operands. The parser also records the deepest stack
// use and the type of each variable, which expr_new copies out. expr_eval relies on both results:
// a parsed program leaves exactly one value and never needs more than the recorded depth, so run
// does no checks of its own.
enum class ExprOp : uint8_t {
    Number,
    FloatVariable,
    IntVariable,
    Negate,
    Add,
    Subtract,
    Multiply,
    Divide,
    Sin,
    Cos,
    Tan,
    Exp,
    Log,
    Sqrt,
    Abs,
    Floor,
    Ceil,
    Pow,
    Min,
    Max,
};

// Kept trivially copyable, because expr_new moves the instructions into the block with memcpy.
struct ExprInstruction {
    ExprOp op;
    uint8_t slot;  // variables: 0 for $f1/$i1 .. 8
    double value;  // numbers
};

struct kovra_expr {
    uint32_t count;
    uint32_t depth;  // the deepest the stack gets
    // Declared with one element, but the block is allocated to hold count of them.
    ExprInstruction code[1];
};

namespace {

constexpr int kSlots = 9;
constexpr int kMaxNesting = 256;  // levels of unary operators and parentheses

struct Function {
    const char* name;
    ExprOp op;
    // The number of comma-separated arguments the call must have.
    int arity;
};

// Names match exactly, case included; a word not listed here makes the parse fail.
constexpr Function kFunctions[] = {
    {"sin", ExprOp::Sin, 1},     {"cos", ExprOp::Cos, 1},     {"tan", ExprOp::Tan, 1},
    {"exp", ExprOp::Exp, 1},     {"log", ExprOp::Log, 1},     {"pow", ExprOp::Pow, 2},
    {"sqrt", ExprOp::Sqrt, 1},   {"abs", ExprOp::Abs, 1},     {"min", ExprOp::Min, 2},
    {"max", ExprOp::Max, 2},     {"floor", ExprOp::Floor, 1}, {"ceil", ExprOp::Ceil, 1},
};

// Words as the atoms' text, one blank between them, so "$f1 * $f2" and
// "$f1*$f2" read the same.
std::string joinAtoms(long argc, const t_atom* argv) {
    std::string text;
    for (long i = 0; i < argc; ++i) {
        char number[64];
        switch (argv[i].a_type) {
        case A_LONG:
            std::snprintf(number, sizeof number, "%lld", static_cast<long long>(argv[i].a_w.w_long));
            text += number;
            break;
        case A_FLOAT:
            // Seventeen digits bring back the same double when strtod reads the text: 0.1 is
            // written as 0.10000000000000001. A negative value is read back as a minus sign and a
            // number.
            std::snprintf(number, sizeof number, "%.17g", argv[i].a_w.w_float);
            text += number;
            break;
        case A_SYM:
            text += argv[i].a_w.w_sym ? argv[i].a_w.w_sym->s_name : "";
            break;
        default:
            text += '?';  // no expression holds other atoms
            break;
        }
        // The blank keeps neighbouring atoms apart: 1 and 2 become "1 2", which is refused, not
        // 12.
        text += ' ';
    }
    return text;
}

class Parser {
public:
    explicit Parser(std::string text) : text_(std::move(text)) {}

    // Succeeds only if the whole text is one expression. The blank that joinAtoms leaves at the
    // end has to be skipped before the position is compared.
    bool parse() {
        if (!expression()) {
            return false;
        }
        skipBlanks();
        return at_ == text_.size();
    }

    const std::vector<ExprInstruction>& code() const { return code_; }
    uint32_t depth() const { return maxDepth_; }
    const std::array<short, kSlots>& types() const { return types_; }

private:
    void skipBlanks() {
        // The cast matters: isspace is undefined for negative char values, which bytes beyond
        // ASCII can have.
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
    }

    // Blanks are skipped even when c is not found, but another character is never consumed, so
    // callers can try one operator after another.
    bool accept(char c) {
        skipBlanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // stackChange is the net effect on the evaluation stack: 1 for a push, 0 for one operand, -1
    // for two. "1 + 2 * 3" pushes three values, then drops to 2 and 1, so maxDepth_ is 3.
    void emit(ExprOp op, int stackChange, uint8_t slot = 0, double value = 0.0) {
        code_.push_back({op, slot, value});
        depth_ += stackChange;
        if (depth_ > static_cast<int>(maxDepth_)) {
            maxDepth_ = static_cast<uint32_t>(depth_);
        }
    }

    // Emitting right after each right-hand term groups from the left: "8 - 3 - 2" becomes 8 3 - 2
    // -, which is 3.
    bool expression() {
        if (!term()) {
            return false;
        }
        for (;;) {
            if (accept('+')) {
                if (!term()) return false;
                emit(ExprOp::Add, -1);
            } else if (accept('-')) {
                if (!term()) return false;
                emit(ExprOp::Subtract, -1);
            } else {
                return true;
            }
        }
    }

    // Works below expression, so products are complete before a sum uses them.
    bool term() {
        if (!unary()) {
            return false;
        }
        for (;;) {
            if (accept('*')) {
                if (!unary()) return false;
                emit(ExprOp::Multiply, -1);
            } else if (accept('/')) {
                if (!unary()) return false;
                emit(ExprOp::Divide, -1);
            } else {
                return true;
            }
        }
    }

    // Every operand passes through here, also those inside parentheses and function arguments, so
    // this one counter bounds the recursion of the whole parser. On failure the count is left as
    // it is, since the parse ends there.
    bool unary() {
        if (++nesting_ > kMaxNesting) {
            return false;
        }
        bool ok;
        if (accept('-')) {
            ok = unary();
            // The sign follows its operand in the code and binds tighter than a product: "-2 * 3"
            // negates 2 first.
            if (ok) emit(ExprOp::Negate, 0);
        } else if (accept('+')) {
            // A leading plus needs no instruction.
            ok = unary();
        } else {
            ok = primary();
        }
        --nesting_;
        return ok;
    }

    bool primary() {
        skipBlanks();
        if (at_ >= text_.size()) {
            return false;
        }
        const char c = text_[at_];
        if (c == '(') {
            ++at_;
            // The inner expression emits its own code; the parentheses themselves leave none.
            return expression() && accept(')');
        }
        if (c == '$') {
            return variable();
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            return number();
        }
        if (std::isalpha(static_cast<unsigned char>(c))) {
            return call();
        }
        return false;
    }

    bool number() {
        const char* start = text_.c_str() + at_;
        char* end = nullptr;
        // strtod decides where the number ends, so "1e3" is read whole. A lone "." moves nothing
        // and is refused.
        const double value = std::strtod(start, &end);
        if (end == start) {
            return false;
        }
        at_ += static_cast<size_t>(end - start);
        emit(ExprOp::Number, 1, 0, value);
        return true;
    }

    // $f1 .. $f9 and $i1 .. $i9; a slot is used by one kind only.
    bool variable() {
        // Three characters are needed: the dollar sign, the kind and the digit.
        if (at_ + 2 >= text_.size()) {
            return false;
        }
        const char kind = text_[at_ + 1];
        const char digit = text_[at_ + 2];
        if ((kind != 'f' && kind != 'i') || digit < '1' || digit > '9') {
            return false;
        }
        at_ += 3;
        // "$f10" is refused here instead of being read as $f1 followed by 0.
        if (at_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[at_]))) {
            return false;
        }
        const int slot = digit - '1';
        const short type = kind == 'f' ? A_FLOAT : A_LONG;
        // "$f1 + $i1" fails, because expr_new can report only one type per slot.
        if (types_[slot] != A_NOTHING && types_[slot] != type) {
            return false;
        }
        types_[slot] = type;
        emit(kind == 'f' ? ExprOp::FloatVariable : ExprOp::IntVariable, 1,
             static_cast<uint8_t>(slot));
        return true;
    }

    // Each argument leaves one value on the stack, in the order written, and the function's
    // instruction comes after them all.
    bool call() {
        const size_t start = at_;
        while (at_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
        const std::string name = text_.substr(start, at_ - start);
        for (const Function& f : kFunctions) {
            if (name != f.name) {
                continue;
            }
            if (!accept('(') || !expression()) {
                return false;
            }
            for (int i = 1; i < f.arity; ++i) {
                if (!accept(',') || !expression()) {
                    return false;
                }
            }
            if (!accept(')')) {
                return false;
            }
            // The arguments are replaced by one result: pow changes the stack by -1, sin by 0.
            emit(f.op, 1 - f.arity);
            return true;
        }
        return false;
    }

    std::string text_;
    size_t at_ = 0;
    int nesting_ = 0;
    int depth_ = 0;
    uint32_t maxDepth_ = 0;
    std::vector<ExprInstruction> code_;
    // Starts zeroed, which stands for a slot not used so far.
    std::array<short, kSlots> types_{};
};

// A variable without a matching atom counts as 0, so "$f3" evaluated with two atoms is 0.0.
// Integer variables are converted to a long before they become a double.
double argument(long argc, const t_atom* argv, uint8_t slot, bool integer) {
    if (!argv || slot >= argc) {
        return 0.0;
    }
    return integer ? static_cast<double>(atom_getlong(&argv[slot])) : atom_getfloat(&argv[slot]);
}

// The stack must have room for x->depth values. The program itself is only read.
double run(const t_expr* x, long argc, const t_atom* argv, double* stack) {
    size_t top = 0;  // number of values on the stack
    for (uint32_t i = 0; i < x->count; ++i) {
        const ExprInstruction& in = x->code[i];
        switch (in.op) {
        case ExprOp::Number:
            stack[top++] = in.value;
            // Goes on with the next instruction; the code below the switch is for operators, which
            // need a value already on the stack.
            continue;
        case ExprOp::FloatVariable:
        case ExprOp::IntVariable:
            stack[top++] = argument(argc, argv, in.slot, in.op == ExprOp::IntVariable);
            continue;
        default:
            break;
        }
        // Operations with one operand overwrite the top value in place.
        double& a = stack[top - 1];
        switch (in.op) {
        case ExprOp::Negate: a = -a; break;
        case ExprOp::Sin: a = std::sin(a); break;
        case ExprOp::Cos: a = std::cos(a); break;
        case ExprOp::Tan: a = std::tan(a); break;
        case ExprOp::Exp: a = std::exp(a); break;
        case ExprOp::Log: a = std::log(a); break;
        case ExprOp::Sqrt: a = std::sqrt(a); break;
        case ExprOp::Abs: a = std::fabs(a); break;
        case ExprOp::Floor: a = std::floor(a); break;
        case ExprOp::Ceil: a = std::ceil(a); break;
        default: {
            // The top is the right operand and the value below it the left, which also receives
            // the result: for "8 - 3", l is 8 and b is 3.
            const double b = a;
            double& l = stack[top - 2];
            --top;
            switch (in.op) {
            case ExprOp::Add: l = l + b; break;
            case ExprOp::Subtract: l = l - b; break;
            case ExprOp::Multiply: l = l * b; break;
            // Dividing by zero follows floating-point rules and gives an infinity or NaN.
            case ExprOp::Divide: l = l / b; break;
            case ExprOp::Pow: l = std::pow(l, b); break;
            // When one operand is NaN, fmin and fmax return the other.
            case ExprOp::Min: l = std::fmin(l, b); break;
            case ExprOp::Max: l = std::fmax(l, b); break;
            default: break;
            }
        }
        }
    }
    return stack[0];
}

}  // namespace

// Returns null for empty input, text that does not parse, or lack of memory. If types is given it
// must have room for nine atoms; it is touched only on success, and only in the slots the
// expression uses.
t_expr* expr_new(long argc, t_atom* argv, t_atom* types) {
    if (argc <= 0 || !argv) {
        return nullptr;
    }
    // Strings and vectors can throw while the text is built and parsed; running out of memory
    // becomes a null result for the caller.
    try {
        Parser parser(joinAtoms(argc, argv));
        if (!parser.parse()) {
            return nullptr;
        }
        const std::vector<ExprInstruction>& code = parser.code();
        // Counting from the offset of code leaves out the one element already in the declared
        // struct.
        const size_t bytes = offsetof(t_expr, code) + code.size() * sizeof(ExprInstruction);
        auto* x = static_cast<t_expr*>(static_cast<void*>(sysmem_newptr(static_cast<long>(bytes))));
        if (!x) {
            return nullptr;
        }
        x->count = static_cast<uint32_t>(code.size());
        x->depth = parser.depth();
        std::memcpy(static_cast<void*>(x->code), code.data(), code.size() * sizeof(ExprInstruction));
        if (types) {
            for (int slot = 0; slot < kSlots; ++slot) {
                if (parser.types()[slot] != A_NOTHING) {
                    types[slot].a_type = parser.types()[slot];
                    types[slot].a_w.w_long = 0;
                }
            }
        }
        return x;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Returns 0 on success and 1 when a pointer is null or no stack can be allocated; result is
// written only on success.
short expr_eval(t_expr* x, long argc, t_atom* argv, t_atom* result) {
    if (!x || !result) {
        return 1;
    }
    std::array<double, 64> small;
    // Up to 64 values fit in the local array, so usual expressions run without allocating. The
    // array needs no clearing, because values are pushed before they are read.
    if (x->depth <= small.size()) {
        atom_setfloat(result, run(x, argc, argv, small.data()));
        return 0;
    }
    try {
        std::vector<double> stack(x->depth);
        atom_setfloat(result, run(x, argc, argv, stack.data()));
        return 0;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}
