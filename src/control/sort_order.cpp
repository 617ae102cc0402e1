/*
 * Ranks each atom by its type, with NaN apart from other numbers, then compares the ranks and
 * looks at contents just for two atoms of equal rank.
 */
#include "sort_order.h"

#include <cmath>
#include <cstring>

namespace kovra::sortLists {
namespace {

// The enumerators stand in sorting order, as compareAtoms compares them with <.
enum class Rank { Number, NaN, Symbol, Other };

Rank rank(const t_atom& a) {
    switch (a.a_type) {
    case A_LONG:
        return Rank::Number;
    case A_FLOAT:
        return std::isnan(a.a_w.w_float) ? Rank::NaN : Rank::Number;
    case A_SYM:
        return Rank::Symbol;
    default:
        return Rank::Other;
    }
}

}  // namespace

bool compareAtoms(const t_atom& a, const t_atom& b) {
    const Rank ra = rank(a);
    const Rank rb = rank(b);
    if (ra != rb) {
        return ra < rb;
    }
    switch (ra) {
    case Rank::Number:
        // An integer 2 and a float 2.0 tie.
        return atom_getfloat(&a) < atom_getfloat(&b);
    case Rank::Symbol:
        // strcmp compares as unsigned char, and a prefix sorts first.
        return std::strcmp(a.a_w.w_sym->s_name, b.a_w.w_sym->s_name) < 0;
    default:
        return false;
    }
}

}  // namespace kovra::sortLists
