// The client value types of the module: the SDK's value cells (vexaNG/VEXAValues.h) and the
// module's own temporaries over them. The engine keys an active variable by the address of the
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
#include "vexaNG/VEXAValues.h"
#include "vexaNG/apiNG.h"

namespace vexa_py {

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

// The cells are the SDK's (vexaNG/VEXAValues.h): they test the engine's two cell flags and call the
// integer recorders directly. The cell record flag is set exactly when the module's own bytes are; the
// cell lifetime flag (openFlag) stays set while a recording is paused, so a cell released, made from a
// number or masked-assigned inside passive() still reaches its thread's recording.
using vexaNG::idoubleNGG;
using vexaNG::kResultCell;
using vexaNG::NgBool;
using vexaNG::NgInt;
using vexaNG::NgReal;
using vexaNG::recordFabs;
using vexaNG::recordIsFinite;
using vexaNG::recordIsInf;
using vexaNG::recordIsNan;
using vexaNG::ResultCell;

// out = floor(source), recorded on a copy of source.
void floorReal(const NgReal& source, NgReal& out);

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

}  // namespace vexa_py
