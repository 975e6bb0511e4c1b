// The coerced forms of the operands of array operations: an ArrayNG, a passive or active scalar,
// or a one-dimensional float64 buffer read in place (and the same for conditions over bools).
// Coercion never raises: a refused operand answers false with no Python error pending. The
// operand holds a strong reference to the object it came from, and its buffer view, for as long
// as it lives, so user code run by a later coercion cannot free what it points into.
#pragma once

#include <cstdint>

#include "array/array_object.h"
#include "core/py_api.h"
#include "core/values.h"

namespace vexa_py {

struct ArrayOperand {
    enum Kind : int32_t { kUnset = 0, kArray = 1, kPassiveScalar = 2, kActiveScalar = 3, kBuffer = 4 };
    int32_t kind = kUnset;
    ArrayObject* array = nullptr;  // kArray
    double value = 0.0;            // kPassiveScalar
    NgReal* activeCell = nullptr;  // kActiveScalar: the idouble's cell, or the temporary's
    OptionalNgReal temporary;      // an active double made from an active iint
    Py_buffer view{};
    PyObject* converted = nullptr;  // the float64 copy made by astype
    const char* data = nullptr;     // kBuffer: element 0, step in bytes, number of elements
    Py_ssize_t stride = 0;
    Py_ssize_t count = 0;
    bool viewHeld = false;
    PyObject* held = nullptr;  // the coerced object

    ArrayOperand() = default;
    ArrayOperand(const ArrayOperand&) = delete;
    ArrayOperand& operator=(const ArrayOperand&) = delete;
    ~ArrayOperand() { release(); }
    void release();

    double bufferValue(Py_ssize_t i) const;
};

struct BoolArrayOperand {
    enum Kind : int32_t { kUnset = 0, kArray = 1, kPassiveBool = 2, kActiveBool = 3, kBuffer = 4 };
    int32_t kind = kUnset;
    BoolArrayObject* array = nullptr;
    uint8_t value = 0;
    NgBool* activeCell = nullptr;
    Py_buffer view{};
    const char* data = nullptr;
    Py_ssize_t stride = 1;
    Py_ssize_t count = 0;
    bool viewHeld = false;
    PyObject* held = nullptr;

    BoolArrayOperand() = default;
    BoolArrayOperand(const BoolArrayOperand&) = delete;
    BoolArrayOperand& operator=(const BoolArrayOperand&) = delete;
    ~BoolArrayOperand() { release(); }
    void release();

    uint8_t bufferValue(Py_ssize_t i) const { return data[i * stride] != 0; }
};

bool coerceArrayOperand(PyObject* obj, ArrayOperand& out);
bool coerceFloat64Buffer(PyObject* obj, ArrayOperand& out);
inline void releaseArrayOperand(ArrayOperand& op) { op.release(); }

bool coerceBoolArrayOperand(PyObject* obj, BoolArrayOperand& out);
inline void releaseBoolArrayOperand(BoolArrayOperand& op) { op.release(); }

}  // namespace vexa_py
