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
// While no thread of the process holds a recording, a cell's operation costs one byte read and no
// engine call. The bytes are the engine's own, exported by the library and written by it alone
// (relaxed atomic byte stores; the cells read them with relaxed atomic loads):
// VEXAPI_cell_record_flag is 1 while some thread records (open and not paused),
// VEXAPI_cell_lifetime_flag while some thread holds an open recording, paused or not; the cells
// test the second. So a client registers nothing, every binary and library of a process reads the
// same two bytes, and they are right before any client code runs. A thread only ever changes
// bindings of its own recording, and it reads the flag it wrote itself when it started (or that
// another thread wrote under the engine's lock before it): a set flag read on a thread that holds
// no recording costs calls that do nothing. When a recording stops the engine drops all of its
// bindings, so a cell bound during a recording and destroyed after it needs no engine call (the
// flag is clear then); a cell made while nothing records was never bound, and a recording that
// starts later only binds its address through the cell itself.
//
// A paused stretch (VEXAPI_Ctl_PauseRecording) records nothing, and everything written in it is a
// constant of the tape: a cell made, copied, written (assign, assignG, maskAssign, fromInt, select,
// recordFabs, recordIsNan ..., a recorder's result) or destroyed there clears its address in its
// thread's recording, so the address holds the number written and the next cell at that memory
// starts clear (a copy made there is a constant of its source's value). So a cell costs an engine
// call while its thread's recording, or another thread's, is paused. Two exceptions: `t.maskAssign(t)`
// writes nothing and keeps t's variable, and a maskAssign inside an arm the recording opened keeps the
// arm's mask (the number written on the lanes that take the arm, as a constant; the old variable on
// the others). Pauses do not nest: a resume ends the pause whoever opened it, so code that pauses
// inside a caller's paused stretch guards its pause with VEXAPI_Ctl_IsRecording() (apiNG.h).
//
// Threads: a recording's cells live and die on its thread until it stops. A cell destroyed on
// another thread while its recording is open leaves its binding (that thread reaches no
// recording), and a cell made at the same memory on a thread other than the recording's and handed
// to it reads as the dead variable; a cell made on the recording's own thread clears the address
// as always. Give a worker plain doubles, or hand the cells back to the recording's thread to be
// destroyed there. Check a tape in two parts: replay it at the recording's own inputs and compare
// with the same code run without a recording, then compare its derivatives with central
// differences. The first part catches such a tape when the dead variable's value at those inputs
// differs from the constant's; when the constant made there has the dead cell's value (the same
// number), the values agree and only the derivative check sees it (the replay differentiates the
// dead variable where the model has a constant).
//
// The Python module computes with these same types and tests two flag bytes of its own
// (python/core/recording_flags.h), registered with VEXAPI_Ctl_RegisterRecordingFlag: the engine
// writes both at the moments it writes VEXAPI_cell_record_flag, so both equal that byte (1 while
// some thread records, open and not paused). The module's lifetime byte thus differs from
// VEXAPI_cell_lifetime_flag while every open recording is paused, as inside the module's passive()
// when no other thread records: it reads 0 there, and the module holds back what it releases.
#pragma once

#include <cmath>
#include <cstdint>

#include "vexaNG/apiNG.h"

namespace vexaNG {

namespace detail {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXA_CELLS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VEXA_CELLS_TSAN 1
#endif

// Whether a recording flag byte is set: a relaxed atomic byte load. On x86-64 it is one compare of
// the byte in memory (the builtin costs a load and a test): an aligned byte load there is the
// relaxed atomic load. ThreadSanitizer builds take the builtin, which the sanitizer sees.
inline bool flagSet(const uint8_t& flag) noexcept {
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__) && !defined(VEXA_CELLS_TSAN)
    bool set;
    asm("cmpb $0, %1" : "=@ccnz"(set) : "m"(flag));
    return set;
#else
    return __atomic_load_n(&flag, __ATOMIC_RELAXED) != 0;
#endif
}

// Tested before every engine call of a cell: a recording open on some thread, active or paused.
// The engine records only in an active recording; in its thread's paused one a cell's call clears
// the address it writes.
inline bool cellLifetime() noexcept { return flagSet(VEXAPI_cell_lifetime_flag); }
}  // namespace detail

// The tag of a result cell: value 0, address cleared, for a recorder to fill.
struct ResultCell {
    explicit constexpr ResultCell() = default;
};
inline constexpr ResultCell kResultCell{};

struct NgReal;

// An active bool: one byte, 0 or 1, with the same address rule as NgReal.
struct NgBool {
    uint8_t value;

    explicit NgBool(bool b) noexcept : value(b ? 1 : 0) {
        if (detail::cellLifetime()) VEXAPI_BoolConstructorConst(&value);
    }
    explicit NgBool(ResultCell) noexcept : value(0) {
        if (detail::cellLifetime()) VEXAPI_BoolConstructor(&value);
    }
    NgBool(const NgBool& s) noexcept : value(s.value) {
        if (detail::cellLifetime()) VEXAPI_BoolAssign(s.asBool(), asBool(), 0);
    }
    NgBool& operator=(const NgBool&) = delete;
    ~NgBool() {
        if (detail::cellLifetime()) VEXAPI_BoolDestructor(&value);
    }

    // value = s.value, sharing s's variable (an explicit rebinding).
    void assign(const NgBool& s) noexcept {
        value = s.value;
        if (detail::cellLifetime()) VEXAPI_BoolAssign(s.asBool(), asBool(), 0);
    }
    bool isRandom() const noexcept { return detail::cellLifetime() && VEXAPI_Ctl_BoolIsRandom(&value); }
    // The cell as the bool recorders of apiNG.h take it.
    bool* asBool() noexcept { return reinterpret_cast<bool*>(&value); }
    const bool* asBool() const noexcept { return reinterpret_cast<const bool*>(&value); }
};

// An active 64-bit integer, with the same address rule.
struct NgInt {
    int64_t value;

    explicit NgInt(int64_t k) noexcept : value(k) {
        if (detail::cellLifetime()) VEXAPI_iIntConstructorConst(&value, k);
    }
    NgInt(const NgInt& s) noexcept : value(s.value) {
        if (detail::cellLifetime()) VEXAPI_iIntAssign(&s.value, &value, false);
    }
    NgInt& operator=(const NgInt&) = delete;
    ~NgInt() {
        if (detail::cellLifetime()) VEXAPI_iIntDestructor(&value);
    }
};

// A handle-family temporary {value, handle}; handle 0 is a passive value. Not copyable: the
// handle is one reference, released by the destructor.
struct idoubleNGG {
    double value = 0.0;
    GHandle handle = 0;

    idoubleNGG() = default;
    idoubleNGG(double v, GHandle h) noexcept : value(v), handle(h) {}
    idoubleNGG(const idoubleNGG&) = delete;
    idoubleNGG& operator=(const idoubleNGG&) = delete;
    ~idoubleNGG() {
        if (handle) VEXAPI_VarGDestructor(handle);
    }

    // result = c ? a : b, a new handle temporary (b keeps its own handle).
    static void select(const NgBool& c, const NgReal& a, const idoubleNGG& b, idoubleNGG& result) noexcept;
};

// An active double: `value` is the double, its address the key of its variable.
struct NgReal {
    double value;

    // A constant cell: passive, holding x.
    explicit NgReal(double x) noexcept : value(x) {
        if (detail::cellLifetime()) VEXAPI_VarConstructor(&value);
    }
    // A result cell that a recorder is about to fill.
    explicit NgReal(ResultCell) noexcept : value(0.0) {
        if (detail::cellLifetime()) VEXAPI_VarConstructor(&value);
    }
    // A copy sharing s's variable.
    NgReal(const NgReal& s) noexcept : value(s.value) {
        if (detail::cellLifetime()) VEXAPI_Assign(&s.value, &value, 0);
    }
    NgReal& operator=(const NgReal&) = delete;
    ~NgReal() { release(); }

    void release() noexcept {
        if (detail::cellLifetime()) VEXAPI_VarDestructor(&value);
    }
    double passiveValue() const noexcept { return value; }
    bool isActive() const noexcept { return detail::cellLifetime() && VEXAPI_Ctl_GetVarIdx(&value) != 0; }
    // Takes h's value and adopts its handle (h is left passive).
    void assignG(idoubleNGG& h) noexcept {
        value = h.value;
        if (detail::cellLifetime()) {
            VEXAPI_AssignG(h.handle, &value, 1);
            h.handle = 0;
        }
    }
    // value = s.value, sharing s's variable; inside a recorded branch scope the engine merges the
    // old and the new value by the scope's mask.
    void maskAssign(const NgReal& s) noexcept {
        double old = value;
        value = s.value;
        if (detail::cellLifetime()) VEXAPI_VarMaskAssign(const_cast<double*>(&s.value), &value, 0, old);
    }
    // Fills this (fresh) cell with the integer's value, bound to its conversion when it is active.
    void fromInt(const NgInt& i) noexcept {
        value = static_cast<double>(i.value);
        if (detail::cellLifetime()) {
            VEXAPI_VarConstructor(&value);
            if (detail::cellLifetime()) VEXAPI_iIntToDouble(&i.value, &value);
        }
    }
    // out = c ? a : b, a select recorded on every lane (both arms are values already).
    // out may be a or b (`select(c, a, y, y)` is y = c ? a : y): the recorder reads both arms
    // before it binds out, and out's value is written last.
    static void select(const NgBool& c, const NgReal& a, const NgReal& b, NgReal& out) noexcept {
        const double r = c.value ? a.value : b.value;
        if (detail::cellLifetime()) VEXAPI_If(c.asBool(), &a.value, &b.value, &out.value);
        out.value = r;
    }
};

// result may be b (`select(c, a, h, h)`): b is read before result changes, and the handle result
// held before is released after the new one is made.
inline void idoubleNGG::select(const NgBool& c, const NgReal& a, const idoubleNGG& b, idoubleNGG& result) noexcept {
    const double r = c.value ? a.value : b.value;
    const GHandle old = result.handle;
    GHandle h = 0;
    if (detail::cellLifetime()) {
        GHandle ha = VEXAPI_G_FromVar(&a.value);
        GHandle hc = VEXAPI_G_BoolFromVar(&c.value);
        h = VEXAPI_G_Ifg(hc, c.value != 0, ha, a.value, b.handle, b.value);
        if (ha) VEXAPI_VarGDestructor(ha);
        if (hc) VEXAPI_VarGDestructor(hc);
    }
    result.value = r;
    result.handle = h;
    if (old) VEXAPI_VarGDestructor(old);
}

// out = |x| (the sign bit cleared), recorded; out may be x (`recordFabs(t, t)`).
inline void recordFabs(const NgReal& x, NgReal& out) noexcept {
    const double r = std::fabs(x.value);
    if (detail::cellLifetime()) VEXAPI_Abst(&x.value, &out.value);
    out.value = r;
}

inline void recordIsNan(const NgReal& x, NgBool& out) noexcept {
    out.value = std::isnan(x.value) ? 1 : 0;
    if (detail::cellLifetime()) {
        VEXAPI_BoolConstructor(&out.value);
        if (detail::cellLifetime()) VEXAPI_IsNan(&x.value, out.asBool());
    }
}

inline void recordIsFinite(const NgReal& x, NgBool& out) noexcept {
    out.value = std::isfinite(x.value) ? 1 : 0;
    if (detail::cellLifetime()) {
        VEXAPI_BoolConstructor(&out.value);
        if (detail::cellLifetime()) VEXAPI_IsFinite(&x.value, out.asBool());
    }
}

inline void recordIsInf(const NgReal& x, NgBool& out) noexcept {
    out.value = std::fabs(x.value) >= INFINITY ? 1 : 0;
    if (detail::cellLifetime()) {
        VEXAPI_BoolConstructor(&out.value);
        if (detail::cellLifetime()) VEXAPI_IsInf(&x.value, out.asBool());
    }
}

}  // namespace vexaNG
