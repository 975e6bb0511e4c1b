// Operands of the bool and integer operations: an ibool or iint cell to record on, a plain value
// held as a constant cell made on demand, or a refused object. Shared by the ibool and iint slots,
// recorded control flow and the math submodule.
#pragma once

#include <cstdint>
#include <new>

#include "core/objects.h"

namespace vexa_py {

// Bank names of a varIdx's low nibble, as the reprs print them.
extern const char* const kBankNames[16];

// A cell of type T constructed in place only when asked for; released with the holder.
template <class T>
struct LazyCell {
    alignas(T) unsigned char storage[sizeof(T)];
    bool engaged = false;

    LazyCell() = default;
    LazyCell(const LazyCell&) = delete;
    LazyCell& operator=(const LazyCell&) = delete;
    ~LazyCell() {
        if (engaged) get().~T();
    }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage)); }
    template <class... A>
    T& emplace(A&&... args) {
        if (engaged) get().~T();
        engaged = false;
        T* cell = new (storage) T(static_cast<A&&>(args)...);
        engaged = true;
        return *cell;
    }
};

struct BoolOperand {
    enum Kind { Refused, Address, Plain };
    Kind kind = Refused;
    NgBool* cell = nullptr;  // Address operands
    bool value = false;      // the operand's value (both kinds)
    LazyCell<NgBool> constant;

    // The operand's own cell, or a constant cell holding the plain value.
    const NgBool& cellFor();
};

// An exact ibool or a subclass instance is an address operand, a Python bool or any other object
// its truth value; false (error cleared) when the truth test raises, and false with RuntimeError set
// for an ibool of a recording open on another thread.
bool classifyBoolOperand(PyObject* o, BoolOperand& out);

// a & b, a | b, a ^ b (BoolOpId) over two objects, as the ibool slots compute them.
PyObject* recordBoolOperation(PyObject* a, PyObject* b, int op);

struct IntOperand {
    enum Kind { Foreign, Overflow, Address, Plain, Refused };
    Kind kind = Foreign;
    NgInt* cell = nullptr;  // Address operands
    int64_t value = 0;      // the operand's value (Address and Plain)
    LazyCell<NgInt> constant;

    bool ok() const { return kind == Address || kind == Plain; }
    // An address operand whose value has a variable (no flag test).
    bool isActive() const;
    const NgInt& cellFor();
};

// An exact iint or subclass instance is an address operand, an int-flagged object a plain signed
// 64-bit value (Overflow, error cleared, when it does not fit), anything else Foreign; an iint of a
// recording open on another thread is Refused, with RuntimeError set.
void classifyIntOperand(PyObject* o, IntOperand& out);

// A bool cell constructed for a recorder to fill, and an integer one.
inline void constructBoolResult(NgBool& cell) {
    if (recordFlag) VEXAPI_BoolConstructor(&cell.value);
}
inline void constructIntResult(NgInt& cell) {
    if (recordFlag) VEXAPI_iIntConstructor(&cell.value);
}

}  // namespace vexa_py
