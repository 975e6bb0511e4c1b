// vexaNG value cells: NgReal, NgBool, NgInt and the handle temporary idoubleNGG.
//
// The engine knows an active value only by the address of the client's cell that holds it. A
// plain double keeps its binding through nothing the language does for it: a local that goes out
// of scope stays bound in stack memory that the next function's locals reuse, a copy (a return, a
// by-value capture, a defaulted copy constructor, a container that grows) carries the value but
// not the variable, and an assignment or a swap moves values under bindings that stay put. A cell
// keeps that state right by construction:
//   - NgReal{x}: a constant holding x; its address is cleared, whatever was bound there before;
//   - a copy (copy construction) shares the source's variable;
//   - the destructor unbinds the address, so memory reused later starts clear;
//   - there is no copy or move assignment, so `a = b`, std::swap and std::sort of cells do not
//     compile: rebinding is always explicit (maskAssign, a recorder writing its result).
// A recorder of apiNG.h takes a cell's `&c.value` (an NgBool's `c.asBool()`); a cell made from
// 0.0 (or from the ResultCell tag) is the result cell a recorder fills.
//
// While no thread of the process records, a cell's operation costs one byte read and no engine
// call. The bytes are the engine's own: the library exports two recording flags
// (VEXAPI_cell_lifetime_flag, VEXAPI_cell_record_flag) that it registers when it loads, before
// any client code runs, and writes itself whenever the number of recording threads moves between
// 0 and 1. So a client registers nothing, every binary and library of a process reads the same
// two bytes, and no recording can start before they are registered. A thread only ever changes
// bindings of its own recording, and it reads the flags it wrote itself when it started (or that
// another thread wrote under the engine's lock before it): a set flag read on a thread that does
// not record costs calls that do nothing. When a recording stops the engine drops all of its
// bindings, so a cell bound during a recording and destroyed after it needs no engine call (the
// flag is clear then); a cell made while nothing records was never bound, and a recording that
// starts later only binds its address through the cell itself. One limit is the engine's, not the
// cells': while a thread's recording is paused its bindings do not change, so a cell destroyed in
// a paused stretch leaves its binding behind (keep cells of a recording out of paused stretches).
//
// The cell types are templates over their engine side E (where the two flags are read and how the
// integer recorders are reached); vexaNG::NgReal, NgBool, NgInt and idoubleNGG use the library's
// flags. The Python module instantiates the same templates over its own registered flag bytes.
#pragma once

#include <cmath>
#include <cstdint>

#include "vexaNG/apiNG.h"

namespace vexaNG {

// The library's side of the cells: its two exported flags and the integer recorders of
// apiNG_int.h.
struct LibraryCells {
    // Tested before releases, masked assignments, construction from constants, activity queries.
    static bool lifetime() noexcept { return VEXAPI_cell_lifetime_flag != 0; }
    // Tested before every call that binds or records.
    static bool record() noexcept { return VEXAPI_cell_record_flag != 0; }
    static void intConstructorConst(int64_t* cell, int64_t k) noexcept { VEXAPI_iIntConstructorConst(cell, k); }
    static void intAssign(const int64_t* source, int64_t* cell, bool move) noexcept {
        VEXAPI_iIntAssign(source, cell, move);
    }
    static void intDestructor(int64_t* cell) noexcept { VEXAPI_iIntDestructor(cell); }
    static void intToDouble(const int64_t* source, double* cell) noexcept { VEXAPI_iIntToDouble(source, cell); }
};

// The tag of a result cell: value 0, address cleared, for a recorder to fill.
struct ResultCell {
    explicit constexpr ResultCell() = default;
};
inline constexpr ResultCell kResultCell{};

template <class E>
struct BasicNgReal;
template <class E>
struct BasicNgBool;
template <class E>
struct BasicNgInt;

// A handle-family temporary {value, handle}; handle 0 is a passive value. Not copyable: the
// handle is one reference, released by the destructor.
template <class E>
struct BasicIdoubleNGG {
    double value = 0.0;
    GHandle handle = 0;

    BasicIdoubleNGG() = default;
    BasicIdoubleNGG(double v, GHandle h) noexcept : value(v), handle(h) {}
    BasicIdoubleNGG(const BasicIdoubleNGG&) = delete;
    BasicIdoubleNGG& operator=(const BasicIdoubleNGG&) = delete;
    ~BasicIdoubleNGG() {
        if (handle) VEXAPI_VarGDestructor(handle);
    }

    // result = c ? a : b, a new handle temporary (b keeps its own handle).
    static void select(const BasicNgBool<E>& c, const BasicNgReal<E>& a, const BasicIdoubleNGG& b,
                       BasicIdoubleNGG& result) noexcept {
        result.value = c.value ? a.value : b.value;
        result.handle = 0;
        if (!E::record()) return;
        GHandle ha = VEXAPI_G_FromVar(&a.value);
        GHandle hc = VEXAPI_G_BoolFromVar(&c.value);
        result.handle = VEXAPI_G_Ifg(hc, c.value != 0, ha, a.value, b.handle, b.value);
        if (ha) VEXAPI_VarGDestructor(ha);
        if (hc) VEXAPI_VarGDestructor(hc);
    }
};

// An active double: `value` is the double, its address the key of its variable.
template <class E>
struct BasicNgReal {
    double value;

    // A constant cell: passive, holding x.
    explicit BasicNgReal(double x) noexcept : value(x) {
        if (E::lifetime()) VEXAPI_VarConstructor(&value);
    }
    // A result cell that a recorder is about to fill.
    explicit BasicNgReal(ResultCell) noexcept : value(0.0) {
        if (E::record()) VEXAPI_VarConstructor(&value);
    }
    // A copy sharing s's variable.
    BasicNgReal(const BasicNgReal& s) noexcept : value(s.value) {
        if (E::record()) VEXAPI_Assign(&s.value, &value, 0);
    }
    BasicNgReal& operator=(const BasicNgReal&) = delete;
    ~BasicNgReal() { release(); }

    void release() noexcept {
        if (E::lifetime()) VEXAPI_VarDestructor(&value);
    }
    double passiveValue() const noexcept { return value; }
    bool isActive() const noexcept { return E::lifetime() && VEXAPI_Ctl_GetVarIdx(&value) != 0; }
    // Takes h's value and adopts its handle (h is left passive).
    void assignG(BasicIdoubleNGG<E>& h) noexcept {
        value = h.value;
        if (E::record()) {
            VEXAPI_AssignG(h.handle, &value, 1);
            h.handle = 0;
        }
    }
    // value = s.value, sharing s's variable; inside a recorded branch scope the engine merges the
    // old and the new value by the scope's mask.
    void maskAssign(const BasicNgReal& s) noexcept {
        double old = value;
        value = s.value;
        if (E::lifetime()) VEXAPI_VarMaskAssign(const_cast<double*>(&s.value), &value, 0, old);
    }
    // Fills this (fresh) cell with the integer's value, bound to its conversion when it is active.
    void fromInt(const BasicNgInt<E>& i) noexcept {
        value = static_cast<double>(i.value);
        if (E::record()) {
            VEXAPI_VarConstructor(&value);
            if (E::record()) E::intToDouble(&i.value, &value);
        }
    }
    // out = c ? a : b, a select recorded on every lane (both arms are values already).
    static void select(const BasicNgBool<E>& c, const BasicNgReal& a, const BasicNgReal& b, BasicNgReal& out) noexcept {
        out.value = c.value ? a.value : b.value;
        if (E::record()) {
            VEXAPI_VarConstructor(&out.value);
            if (E::record()) VEXAPI_If(c.asBool(), &a.value, &b.value, &out.value);
        }
    }
};

// An active bool: one byte, 0 or 1, with the same address rule.
template <class E>
struct BasicNgBool {
    uint8_t value;

    explicit BasicNgBool(bool b) noexcept : value(b ? 1 : 0) {
        if (E::lifetime()) VEXAPI_BoolConstructorConst(&value);
    }
    explicit BasicNgBool(ResultCell) noexcept : value(0) {
        if (E::record()) VEXAPI_BoolConstructor(&value);
    }
    BasicNgBool(const BasicNgBool& s) noexcept : value(s.value) {
        if (E::record()) VEXAPI_BoolAssign(s.asBool(), asBool(), 0);
    }
    BasicNgBool& operator=(const BasicNgBool&) = delete;
    ~BasicNgBool() {
        if (E::lifetime()) VEXAPI_BoolDestructor(&value);
    }

    // value = s.value, sharing s's variable (an explicit rebinding).
    void assign(const BasicNgBool& s) noexcept {
        value = s.value;
        if (E::record()) VEXAPI_BoolAssign(s.asBool(), asBool(), 0);
    }
    bool isRandom() const noexcept { return E::lifetime() && VEXAPI_Ctl_BoolIsRandom(&value); }
    // The cell as the bool recorders of apiNG.h take it.
    bool* asBool() noexcept { return reinterpret_cast<bool*>(&value); }
    const bool* asBool() const noexcept { return reinterpret_cast<const bool*>(&value); }
};

// An active 64-bit integer, with the same address rule.
template <class E>
struct BasicNgInt {
    int64_t value;

    explicit BasicNgInt(int64_t k) noexcept : value(k) {
        if (E::lifetime()) E::intConstructorConst(&value, k);
    }
    BasicNgInt(const BasicNgInt& s) noexcept : value(s.value) {
        if (E::record()) E::intAssign(&s.value, &value, false);
    }
    BasicNgInt& operator=(const BasicNgInt&) = delete;
    ~BasicNgInt() {
        if (E::lifetime()) E::intDestructor(&value);
    }
};

// out = |x| (the sign bit cleared), recorded.
template <class E>
void recordFabs(const BasicNgReal<E>& x, BasicNgReal<E>& out) noexcept {
    out.value = std::fabs(x.value);
    if (E::record()) {
        VEXAPI_VarConstructor(&out.value);
        if (E::record()) VEXAPI_Abst(&x.value, &out.value);
    }
}

template <class E>
void recordIsNan(const BasicNgReal<E>& x, BasicNgBool<E>& out) noexcept {
    out.value = std::isnan(x.value) ? 1 : 0;
    if (E::record()) {
        VEXAPI_BoolConstructor(&out.value);
        if (E::record()) VEXAPI_IsNan(&x.value, out.asBool());
    }
}

template <class E>
void recordIsFinite(const BasicNgReal<E>& x, BasicNgBool<E>& out) noexcept {
    out.value = std::isfinite(x.value) ? 1 : 0;
    if (E::record()) {
        VEXAPI_BoolConstructor(&out.value);
        if (E::record()) VEXAPI_IsFinite(&x.value, out.asBool());
    }
}

template <class E>
void recordIsInf(const BasicNgReal<E>& x, BasicNgBool<E>& out) noexcept {
    out.value = std::fabs(x.value) >= INFINITY ? 1 : 0;
    if (E::record()) {
        VEXAPI_BoolConstructor(&out.value);
        if (E::record()) VEXAPI_IsInf(&x.value, out.asBool());
    }
}

using NgReal = BasicNgReal<LibraryCells>;
using NgBool = BasicNgBool<LibraryCells>;
using NgInt = BasicNgInt<LibraryCells>;
using idoubleNGG = BasicIdoubleNGG<LibraryCells>;

}  // namespace vexaNG
