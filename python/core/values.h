// The client value types of the module. The engine keys an active variable by the address of the
// client's cell, so a cell never moves while it is bound; temporaries live in the frames of the
// operations that use them and release their binding when they go out of scope. Every engine call
// sits behind one of the two recording flags: when nothing records, a value costs one byte read.
#pragma once

#include <cmath>
#include <cstdint>
#include <new>
#include <type_traits>

#include "core/late_exports.h"
#include "core/recording_flags.h"
#include "vexaNG/apiNG.h"

namespace vexa_py {

struct NgInt;

// Calls an address-family bool export with the module's byte cells, whatever byte type (bool or
// uint8_t) the export's declaration names for them.
template <class P, class A>
P byteArgument(A a) {
    if constexpr (std::is_pointer_v<P>)
        return reinterpret_cast<P>(a);
    else
        return static_cast<P>(a);
}
template <class R, class... P, class... A>
R callWithBytes(R (*f)(P...), A... args) {
    static_assert(sizeof...(P) == sizeof...(A), "argument count");
    return f(byteArgument<P>(args)...);
}

// A handle-family temporary {value, handle}; handle 0 is a passive value.
struct idoubleNGG {
    double value = 0.0;
    GHandle handle = 0;
    idoubleNGG() = default;
    idoubleNGG(double v, GHandle h) : value(v), handle(h) {}
    idoubleNGG(const idoubleNGG&) = delete;
    idoubleNGG& operator=(const idoubleNGG&) = delete;
    ~idoubleNGG() {
        if (handle) VEXAPI_VarGDestructor(handle);
    }
};

struct ResultCell {};
inline constexpr ResultCell kResultCell{};

struct NgReal {
    double value;

    // A constant cell: passive, holding x.
    explicit NgReal(double x) : value(x) {
        if (lifetimeFlag) VEXAPI_VarConstructor(&value);
    }
    // A result cell that a recorder is about to fill.
    explicit NgReal(ResultCell) : value(0.0) {
        if (recordFlag) VEXAPI_VarConstructor(&value);
    }
    // A copy sharing s's variable.
    NgReal(const NgReal& s) : value(s.value) {
        if (recordFlag) VEXAPI_Assign(&s.value, &value, 0);
    }
    NgReal& operator=(const NgReal&) = delete;
    ~NgReal() { release(); }

    void release() {
        if (lifetimeFlag) VEXAPI_VarDestructor(&value);
    }
    double passiveValue() const { return value; }
    bool isActive() const { return lifetimeFlag && VEXAPI_Ctl_GetVarIdx(&value) != 0; }
    // Takes h's value and adopts its handle (h is left passive).
    void assignG(idoubleNGG& h) {
        value = h.value;
        if (recordFlag) {
            VEXAPI_AssignG(h.handle, &value, 1);
            h.handle = 0;
        }
    }
    void maskAssign(const NgReal& s) {
        double old = value;
        value = s.value;
        if (lifetimeFlag) VEXAPI_VarMaskAssign(const_cast<double*>(&s.value), &value, 0, old);
    }
    // Fills this (fresh) cell with the integer's value, bound to its conversion when it is active.
    inline void fromInt(const NgInt& i);
    // out = floor(source), recorded on a copy of source.
    static void floor(const NgReal& source, NgReal& out);
};

struct NgBool {
    uint8_t value;

    explicit NgBool(bool b) : value(b ? 1 : 0) {
        if (lifetimeFlag) VEXAPI_BoolConstructorConst(&value);
    }
    explicit NgBool(ResultCell) : value(0) {
        if (recordFlag) VEXAPI_BoolConstructor(&value);
    }
    NgBool(const NgBool& s) : value(s.value) {
        if (recordFlag) callWithBytes(VEXAPI_BoolAssign, &s.value, &value, 0);
    }
    NgBool& operator=(const NgBool&) = delete;
    ~NgBool() {
        if (lifetimeFlag) VEXAPI_BoolDestructor(&value);
    }
    bool isRandom() const { return lifetimeFlag && VEXAPI_Ctl_BoolIsRandom(&value); }
    bool* asBool() { return reinterpret_cast<bool*>(&value); }
    const bool* asBool() const { return reinterpret_cast<const bool*>(&value); }
};

struct NgInt {
    int64_t value;

    explicit NgInt(int64_t k) : value(k) {
        if (lifetimeFlag && late.iIntConstructorConst) late.iIntConstructorConst(&value, k);
    }
    NgInt(const NgInt& s) : value(s.value) {
        if (recordFlag && late.iIntAssign) late.iIntAssign(&s.value, &value, 0);
    }
    NgInt& operator=(const NgInt&) = delete;
    ~NgInt() {
        if (lifetimeFlag && late.iIntDestructor) late.iIntDestructor(&value);
    }
};

inline void NgReal::fromInt(const NgInt& i) {
    value = static_cast<double>(i.value);
    if (recordFlag) {
        VEXAPI_VarConstructor(&value);
        if (recordFlag && late.iIntToDouble) late.iIntToDouble(&i.value, &value);
    }
}

// An active double made from an integer operand, present only while engaged.
struct OptionalNgReal {
    alignas(NgReal) unsigned char storage[sizeof(NgReal)];
    bool engaged = false;

    OptionalNgReal() = default;
    OptionalNgReal(const OptionalNgReal&) = delete;
    OptionalNgReal& operator=(const OptionalNgReal&) = delete;
    ~OptionalNgReal() { reset(); }

    NgReal& get() { return *std::launder(reinterpret_cast<NgReal*>(storage)); }
    void reset() {
        if (engaged) {
            get().~NgReal();
            engaged = false;
        }
    }
    NgReal& emplaceCopy(const NgReal& s) {
        reset();
        NgReal* cell = new (storage) NgReal(s);
        engaged = true;
        return *cell;
    }
    NgReal& emplaceConstant(double x) {
        reset();
        NgReal* cell = new (storage) NgReal(x);
        engaged = true;
        return *cell;
    }
    NgReal& fromInt(const NgInt& i) {
        reset();
        NgReal* cell = reinterpret_cast<NgReal*>(storage);
        cell->value = static_cast<double>(i.value);
        cell->fromInt(i);
        engaged = true;
        return *cell;
    }
};

// out = x with the sign bit cleared, recorded through the address family.
inline void recordFabs(const NgReal& x, NgReal& out) {
    out.value = std::fabs(x.value);
    if (recordFlag) {
        VEXAPI_VarConstructor(&out.value);
        if (recordFlag) VEXAPI_Abst(&x.value, &out.value);
    }
}

inline void recordIsNan(const NgReal& x, NgBool& out) {
    out.value = std::isnan(x.value) ? 1 : 0;
    if (recordFlag) {
        VEXAPI_BoolConstructor(&out.value);
        if (recordFlag) VEXAPI_IsNan(&x.value, out.asBool());
    }
}

inline void recordIsFinite(const NgReal& x, NgBool& out) {
    out.value = std::isfinite(x.value) ? 1 : 0;
    if (recordFlag) {
        VEXAPI_BoolConstructor(&out.value);
        if (recordFlag) VEXAPI_IsFinite(&x.value, out.asBool());
    }
}

inline void recordIsInf(const NgReal& x, NgBool& out) {
    out.value = std::fabs(x.value) >= INFINITY ? 1 : 0;
    if (recordFlag) {
        VEXAPI_BoolConstructor(&out.value);
        if (recordFlag) VEXAPI_IsInf(&x.value, out.asBool());
    }
}

// out = c ? a : b through the address family.
inline void selectReal(const NgBool& c, const NgReal& a, const NgReal& b, NgReal& out) {
    out.value = c.value ? a.value : b.value;
    if (recordFlag) {
        VEXAPI_VarConstructor(&out.value);
        if (recordFlag) VEXAPI_If(c.asBool(), &a.value, &b.value, &out.value);
    }
}

// result = c ? a : b with b a handle temporary; the result is a new handle temporary.
inline void selectHandle(const NgBool& c, const NgReal& a, const idoubleNGG& b, idoubleNGG& result) {
    result.value = c.value ? a.value : b.value;
    result.handle = 0;
    if (!recordFlag) return;
    GHandle ha = VEXAPI_G_FromVar(&a.value);
    GHandle hc = VEXAPI_G_BoolFromVar(&c.value);
    result.handle = VEXAPI_G_Ifg(hc, c.value != 0, ha, a.value, b.handle, b.value);
    if (ha) VEXAPI_VarGDestructor(ha);
    if (hc) VEXAPI_VarGDestructor(hc);
}

}  // namespace vexa_py
