// CPackProcessor: element reads by a per-lane index and lower-bound searches, each a braced block
// that spills the index or key to a lane buffer, computes every lane in scalar code and loads the
// lane results back.
#include "processor/c_pack/c_pack_processor.h"

namespace vexang::processor {

namespace {

// Each form fixes both the type of the result and how a cell is read: kSelect loads floating-point
// lanes, while the other two load integer lanes. kSelectInt takes a cell's bits as an integer
// instead of converting its value.
enum Form { kSelect = 0, kSelectInt = 1, kLowerBound = 2 };

using ull = unsigned long long;
using ll = long long;

}  // namespace

// Element lists. A variable element of a random per-lane bank gives lane l its cell l; every other
// element (a one-value variable, a frozen variable, a constant) gives every lane its one cell.
// Float kernels read the frozen banks through their float copies at bank + 16, as load_scalar does.
void CPackProcessor::element_list(u16 d, const ArrayElementRef* elements, i64 n, u16 key, int form) {
    statement();
    // This test comes before the empty case, so a float kernel's lower bound is refused even for n
    // = 0. The search emitted below spills its key as double and its result as long long. The
    // limit on n also bounds the two local arrays of n entries in the generated block.
    if ((form == kLowerBound && is_f32) || n > kMaxElementList) {
        unsupported = 1;
        return;
    }
    // Past this return n is at least 1, so the generated arrays are never empty and the clamp to
    // n-1 gives a valid position.
    if (n <= 0 || !elements) {
        // Nothing to read: integer 0 in every lane.
        body->appendf("    r%u = Pack::seti1(0);\n", d);
        return;
    }
    const bool int_form = form == kSelectInt;
    const char* elem = is_f32 ? (int_form ? "int" : "float") : (int_form ? "long long" : "double");
    body->appendf("    { const %s* _gb[%lld]; long long _gs[%lld];\n", elem, static_cast<ll>(n), static_cast<ll>(n));
    // Constants sit in a pool of doubles, so a float kernel cannot point _gb at them directly. It
    // points at narrowed copies in _pc, which is declared only when the list has a constant.
    if (is_f32) {
        bool any_constant = false;
        for (i64 i = 0; i < n; ++i) any_constant |= !elements[i].is_variable;
        if (any_constant) {
            if (int_form) body->appendf("      int _pc[%lld]; long long _pt;\n", static_cast<ll>(n));
            else body->appendf("      float _pc[%lld];\n", static_cast<ll>(n));
        }
    }
    for (i64 i = 0; i < n; ++i) {
        const ArrayElementRef& e = elements[i];
        const ll li = static_cast<ll>(i);
        if (e.is_variable) {
            // Only the low four bits of the bank count: bit 0 marks a random bank and bit 2,
            // together with bit 0, a cell per lane. Bank 5 thus steps by lane, while banks 1 and 4
            // give one cell to all lanes. In a float kernel bank 4 is read as bank 20, but bank 5
            // stays as it is.
            const u32 b = e.bank & 15;
            const bool random = b & 1;
            const u32 g = bank(0, (is_f32 && !random) ? b + 16 : b);
            if (random && (b & 4)) {
                // A per-lane slot spans Pack::W cells. With W = 4, slot 3 starts at cell 12, and
                // stride 1 makes lane 2 read cell 14.
                body->appendf("      _gb[%lld] = (const %s*)g%u + %llu * (int)Pack::W; _gs[%lld] = 1;\n", li, elem, g,
                              static_cast<ull>(e.slot), li);
            } else {
                // Stride 0 cancels the lane number in the shared read expression, so every lane
                // reads this same cell.
                body->appendf("      _gb[%lld] = (const %s*)g%u + %llu; _gs[%lld] = 0;\n", li, elem, g,
                              static_cast<ull>(e.slot), li);
            }
            continue;
        }
        const u32 g = bank(0, 0);
        const ull at = static_cast<ull>(e.constant_index);
        if (!is_f32 && !int_form) {
            body->appendf("      _gb[%lld] = &((const double*)g%u)[%llu]; _gs[%lld] = 0;\n", li, g, at, li);
        } else if (!is_f32) {
            // The cast pointer is only carried here. The read in the lane loop goes through
            // memcpy, so the double cell is not dereferenced as a long long.
            body->appendf("      _gb[%lld] = (const long long*)&((const double*)g%u)[%llu]; _gs[%lld] = 0;\n", li, g,
                          at, li);
        } else if (!int_form) {
            body->appendf("      _pc[%lld] = (float)((const double*)g%u)[%llu]; _gb[%lld] = &_pc[%lld]; _gs[%lld] = 0;\n",
                          li, g, at, li, li, li);
        } else {
            // All 64 bits are copied first and then cut to int. A cell holding the bit pattern of
            // integer 7 gives 7, which a conversion of its double value would not.
            body->appendf(
                "      memcpy(&_pt, &((const double*)g%u)[%llu], sizeof(long long)); _pc[%lld] = (int)_pt; "
                "_gb[%lld] = &_pc[%lld]; _gs[%lld] = 0;\n",
                g, at, li, li, li, li);
        }
    }
    const ll nn = static_cast<ll>(n);
    if (form == kSelect) {
        // The key register is spilled before the result register is assigned, so d and key may be
        // the same register.
        body->appendf("      %s _ix[Pack::W]; %s _r[Pack::W]; Pack::store_ilanes(_ix, r%u);\n",
                      is_f32 ? "int" : "long long", is_f32 ? "float" : "double", key);
        // Indexes out of range are clamped, not rejected: with n = 5, index -3 reads element 0 and
        // index 9 reads element 4. The final brace closes the block opened before the element
        // pointers were set up.
        body->appendf(
            "      for (int _l = 0; _l < (int)Pack::W; ++_l) { long long _k=_ix[_l]; _k = (_k<0)?0:(_k>=%lld?%lld-1:_k); "
            "_r[_l] = _gb[_k][_gs[_k] * _l]; }\n      r%u = Pack::load_dlanes(_r); }\n",
            nn, nn, d);
    } else if (form == kSelectInt) {
        if (is_f32) {
            body->appendf("      int _ix[Pack::W], _r[Pack::W]; Pack::store_ilanes(_ix, r%u);\n", key);
            body->appendf(
                "      for (int _l = 0; _l < (int)Pack::W; ++_l) { long long _k=_ix[_l]; "
                "_k = (_k<0)?0:(_k>=%lld?%lld-1:_k); _r[_l] = _gb[_k][_gs[_k] * _l]; }\n"
                "      r%u = Pack::load_ilanes(_r); }\n",
                nn, nn, d);
        } else {
            body->appendf("      long long _ix[Pack::W], _r[Pack::W]; Pack::store_ilanes(_ix, r%u);\n", key);
            body->appendf(
                "      for (int _l = 0; _l < (int)Pack::W; ++_l) { long long _k=_ix[_l]; "
                "_k = (_k<0)?0:(_k>=%lld?%lld-1:_k); memcpy(&_r[_l], &_gb[_k][_gs[_k] * _l], sizeof(long long)); }\n"
                "      r%u = Pack::load_ilanes(_r); }\n",
                nn, nn, d);
        }
    } else {
        body->appendf("      double _xv[Pack::W]; long long _r[Pack::W]; Pack::store_dlanes(_xv, r%u);\n", key);
        // Each lane finds the first element not less than its key, so the elements must ascend as
        // that lane sees them. For 1, 3, 3, 7 and key 3, _hi drops to 2, then 1, then _lo rises to
        // 1, giving 1. Key 8 gives 4, which is n, so the result can lie one past the last element.
        // A NaN key gives 0, since every comparison is false.
        body->appendf(
            "      for (int _l = 0; _l < (int)Pack::W; ++_l) { long long _lo=0,_hi=%lld; double _x=_xv[_l];\n"
            "        while (_lo < _hi) { long long _m=(_lo+_hi)/2; if (_gb[_m][_gs[_m] * _l] < _x) _lo=_m+1; else _hi=_m; } "
            "_r[_l]=_lo; }\n      r%u = Pack::load_ilanes(_r); }\n",
            nn, d);
    }
}

// Constant tables: count pool cells from base, every stride-th (the double pool v[0] in every kind).
void CPackProcessor::constant_table(u16 d, u64 base, u32 stride, i64 count, u16 key, int form) {
    statement();
    if (count <= 0) {
        // An empty table: nothing is read, integer 0 in every lane.
        body->appendf("    r%u = Pack::seti1(0);\n", d);
        return;
    }
    const u32 g = bank(0, 0);
    const ll c = static_cast<ll>(count);
    const ull b = static_cast<ull>(base);
    const ll s = static_cast<ll>(stride);
    if (form == kSelect) {
        body->appendf("    { %s _ix[Pack::W]; %s _r[Pack::W]; Pack::store_ilanes(_ix, r%u);\n",
                      is_f32 ? "int" : "long long", is_f32 ? "float" : "double", key);
        // The clamp precedes the cast to size_t, so a negative index never wraps. With base 10,
        // stride 3 and count 4, index 9 becomes 3 and reads cell 19. A float kernel narrows the
        // cell at each read.
        body->appendf(
            "      for (int _l = 0; _l < (int)Pack::W; ++_l) { long long _k=_ix[_l]; "
            "_k = (_k<0||%lld<=0)?0:(_k>=%lld?%lld-1:_k); _r[_l]=%s((const double*)g%u)[%llu+(size_t)_k*%lld]; }\n"
            "      r%u = Pack::load_dlanes(_r); }\n",
            c, c, c, is_f32 ? "(float)" : "", g, b, s, d);
    } else if (form == kSelectInt) {
        if (is_f32) {
            body->appendf("    { int _ix[Pack::W], _r[Pack::W]; Pack::store_ilanes(_ix, r%u);\n", key);
            body->appendf(
                "      for (int _l = 0; _l < (int)Pack::W; ++_l) { long long _k=_ix[_l], _t; "
                "_k = (_k<0||%lld<=0)?0:(_k>=%lld?%lld-1:_k); "
                "memcpy(&_t, &((const double*)g%u)[%llu+(size_t)_k*%lld], sizeof(long long)); _r[_l]=(int)_t; }\n"
                "      r%u = Pack::load_ilanes(_r); }\n",
                c, c, c, g, b, s, d);
        } else {
            body->appendf("    { long long _ix[Pack::W], _r[Pack::W]; Pack::store_ilanes(_ix, r%u);\n", key);
            body->appendf(
                "      for (int _l = 0; _l < (int)Pack::W; ++_l) { long long _k=_ix[_l]; "
                "_k = (_k<0||%lld<=0)?0:(_k>=%lld?%lld-1:_k); "
                "memcpy(&_r[_l], &((const double*)g%u)[%llu+(size_t)_k*%lld], sizeof(long long)); }\n"
                "      r%u = Pack::load_ilanes(_r); }\n",
                c, c, c, g, b, s, d);
        }
    } else if (is_f32) {
        // The float key is widened, which is exact, and compared with the unrounded double cells.
        // Key 0.1f widens to slightly more than 0.1, so a cell of 0.1 counts as less; narrowing
        // the cell instead would make them equal.
        body->appendf("    { float _xv[Pack::W]; int _r[Pack::W]; Pack::store_dlanes(_xv, r%u);\n", key);
        body->appendf(
            "      for (int _l = 0; _l < (int)Pack::W; ++_l) { long long _lo=0,_hi=%lld; double _x=(double)_xv[_l];\n"
            "        while (_lo < _hi) { long long _m=(_lo+_hi)/2; if (((const double*)g%u)[%llu+(size_t)_m*%lld] < _x) "
            "_lo=_m+1; else _hi=_m; } _r[_l]=(int)_lo; }\n      r%u = Pack::load_ilanes(_r); }\n",
            c, g, b, s, d);
    } else {
        body->appendf("    { double _xv[Pack::W]; long long _r[Pack::W]; Pack::store_dlanes(_xv, r%u);\n", key);
        // The search runs over entry numbers and applies the stride only when reading. With base
        // 4, stride 2 and count 3, the first probe is entry 1 at cell 6, and the result is an
        // entry number from 0 to 3.
        body->appendf(
            "      for (int _l = 0; _l < (int)Pack::W; ++_l) { long long _lo=0,_hi=%lld; double _x=_xv[_l];\n"
            "        while (_lo < _hi) { long long _m=(_lo+_hi)/2; if (((const double*)g%u)[%llu+(size_t)_m*%lld] < _x) "
            "_lo=_m+1; else _hi=_m; } _r[_l]=_lo; }\n      r%u = Pack::load_ilanes(_r); }\n",
            c, g, b, s, d);
    }
}

// The element array is read only while the text is generated; the kernel keeps bank, slot and pool
// numbers, not a pointer to it.
void CPackProcessor::select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    element_list(d, elements, n, index, kSelect);
}
void CPackProcessor::select_by_index_int(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    element_list(d, elements, n, index, kSelectInt);
}
// The result ranges from 0 to n, so a caller using it as an index must allow for n. In a float
// kernel this sets unsupported and emits no search.
void CPackProcessor::lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x) {
    element_list(d, elements, n, x, kLowerBound);
}
// Base and stride count double cells, not bytes, in float kernels too.
void CPackProcessor::read_table(u16 d, u64 base, u32 stride, i64 count, u16 index) {
    constant_table(d, base, stride, count, index, kSelect);
}
void CPackProcessor::read_table_int(u16 d, u64 base, u32 stride, i64 count, u16 index) {
    constant_table(d, base, stride, count, index, kSelectInt);
}
// Unlike lower_bound_vars, this works in float kernels as well, because the table is always read
// as doubles.
void CPackProcessor::lower_bound_table(u16 d, u64 base, u32 stride, i64 count, u16 x) {
    constant_table(d, base, stride, count, x, kLowerBound);
}

}  // namespace vexang::processor
