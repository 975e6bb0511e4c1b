// The binary elementwise kernels of ArrayNG: arithmetic, comparisons, power and copysign. Every
// kernel takes two operands in written order and returns a new array whose element i is the
// operation on the operands' elements i (no broadcasting; a scalar or a 0-d float64 buffer acts on
// every element), NotImplemented when it cannot use an operand, or null with an exception. A
// kernel records through the plain recorders when site is null, else through the call-site
// (_DBG) twins; both record the same operations.
#pragma once

#include "array/array_object.h"
#include "array/array_operand.h"
#include "core/objects.h"
#include "core/py_api.h"
#include "vexaNG/apiNG.h"

namespace vexa_py {

enum ArrayBinaryOp {
    kArrayAdd = 0, kArraySubtract, kArrayMultiply, kArrayTrueDivide, kArrayArctan2, kArrayMaximum, kArrayMinimum
};

// One of the seven arithmetic operations.
PyObject* arrayArithmetic(int op, PyObject* a, PyObject* b, const CallSiteRecord* site);
// A comparison of kind 0 <, 1 <=, 2 >, 3 >=, 4 ==, 5 !=, giving a BoolArrayNG.
PyObject* arrayCompare(int kind, PyObject* a, PyObject* b, const CallSiteRecord* site);
PyObject* arrayPower(PyObject* a, PyObject* b, const CallSiteRecord* site);
PyObject* arrayCopysign(PyObject* a, PyObject* b, const CallSiteRecord* site);

// A new owner of x's length whose element i is written by step(out[i], x[i]), in index order.
template <class Step>
PyObject* mapElements(PyObject* x, Step step) {
    const ArrayObject* a = recordArrayOf(x);
    if (!a) return nullptr;
    PyObject* result = newArray(a->length);
    if (!result) return nullptr;
    NgReal* out = asArray(result)->elements;
    for (Py_ssize_t i = 0; i < a->length; ++i) step(out[i], a->elements[i]);
    return result;
}

// The kernel skeleton over the coerced operands: Steps gives tt (element, element), tc (element,
// constant) and ct (constant, element) steps writing into a result cell.
template <class Result, class Steps>
PyObject* elementwise(PyObject* a, PyObject* b, const Steps& steps);

// The result types of the skeleton.
struct RealResult {
    using Cell = NgReal;
    static PyObject* make(Py_ssize_t n) { return newArray(n); }
    static Cell* cells(PyObject* o) { return asArray(o)->elements; }
};
struct BoolResult {
    using Cell = NgBool;
    static PyObject* make(Py_ssize_t n) { return newBoolArray(n); }
    static Cell* cells(PyObject* o) { return asBoolArray(o)->elements; }
};

template <class Result, class Steps>
PyObject* elementwise(PyObject* a, PyObject* b, const Steps& steps) {
    using Cell = typename Result::Cell;
    ArrayOperand left;
    if (!coerceArrayOperand(a, left)) return refusedOperand();
    ArrayOperand right;  // released before left
    if (!coerceArrayOperand(b, right)) return refusedOperand();

    auto run = [](Py_ssize_t n, auto&& step) -> PyObject* {
        PyObject* result = Result::make(n);
        if (!result) return nullptr;
        Cell* e = Result::cells(result);
        for (Py_ssize_t i = 0; i < n; ++i) step(e[i], i);
        return result;
    };
    if (left.kind == ArrayOperand::kArray) {
        const NgReal* x = left.array->elements;
        const Py_ssize_t n = left.array->length;
        switch (right.kind) {
            case ArrayOperand::kArray: {
                if (!checkArrayLength(n, right.array->length)) return nullptr;
                const NgReal* y = right.array->elements;
                return run(n, [&](Cell& e, Py_ssize_t i) { steps.tt(e, x[i], y[i]); });
            }
            case ArrayOperand::kPassiveScalar: {
                const double c = right.value;
                return run(n, [&](Cell& e, Py_ssize_t i) { steps.tc(e, x[i], c); });
            }
            case ArrayOperand::kActiveScalar: {
                const NgReal& s = *right.activeCell;
                return run(n, [&](Cell& e, Py_ssize_t i) { steps.tt(e, x[i], s); });
            }
            default: {
                if (!checkArrayLength(n, right.count)) return nullptr;
                return run(n, [&](Cell& e, Py_ssize_t i) { steps.tc(e, x[i], right.bufferValue(i)); });
            }
        }
    }
    if (right.kind == ArrayOperand::kArray) {
        const NgReal* y = right.array->elements;
        const Py_ssize_t n = right.array->length;
        switch (left.kind) {
            case ArrayOperand::kPassiveScalar: {
                const double c = left.value;
                return run(n, [&](Cell& e, Py_ssize_t i) { steps.ct(e, c, y[i]); });
            }
            case ArrayOperand::kActiveScalar: {
                const NgReal& s = *left.activeCell;
                return run(n, [&](Cell& e, Py_ssize_t i) { steps.tt(e, s, y[i]); });
            }
            default: {
                if (!checkArrayLength(left.count, n)) return nullptr;
                return run(n, [&](Cell& e, Py_ssize_t i) { steps.ct(e, left.bufferValue(i), y[i]); });
            }
        }
    }
    return Py_NewRef(Py_NotImplemented);
}

}  // namespace vexa_py
