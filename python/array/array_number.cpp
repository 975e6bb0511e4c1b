/*
 * Connects Python's operators on arrays to the recording kernels. Each binary operator and
 * comparison captures a call site under its own key and hands it to a kernel together with the
 * operands, while negation and absolute value capture one and loop over the cells through
 * mapElements. Results are new objects, and self is never written.
 */
#include "array/array_number.h"

#include "array/array_kernels.h"
#include "core/kernels.h"
#include "core/trace.h"

namespace vexa_py {

namespace {

PyObject* arithmetic(int op, const char* key, PyObject* a, PyObject* b) {
    return arrayArithmetic(op, a, b, captureCallSite(key));
}

}  // namespace

PyObject* arrayNbAdd(PyObject* a, PyObject* b) { return arithmetic(kArrayAdd, "__add__", a, b); }
PyObject* arrayNbSubtract(PyObject* a, PyObject* b) { return arithmetic(kArraySubtract, "__sub__", a, b); }
PyObject* arrayNbMultiply(PyObject* a, PyObject* b) { return arithmetic(kArrayMultiply, "__mul__", a, b); }
PyObject* arrayNbTrueDivide(PyObject* a, PyObject* b) { return arithmetic(kArrayTrueDivide, "__truediv__", a, b); }

PyObject* arrayNbPower(PyObject* a, PyObject* b, PyObject* modulus) {
    // Three-argument pow is declined here, before a call site is captured.
    if (modulus != Py_None) return Py_NewRef(Py_NotImplemented);
    return arrayPower(a, b, captureCallSite("power"));
}

PyObject* arrayNegative(PyObject* self) {
    // Captured once ahead of the loop, so all elements are recorded under the same site.
    const CallSiteRecord* site = captureCallSite("__neg__");
    return mapElements(self, [site](NgReal& e, const NgReal& x) { recordUnary(e, kUnaryNegative, x, site); });
}

// Gives a new owner sharing self's bindings, not self.
PyObject* arrayPositive(PyObject* self) { return arrayCopy(self, nullptr); }

PyObject* arrayAbsolute(PyObject* self) {
    const CallSiteRecord* site = captureCallSite("__abs__");
    return mapElements(self, [site](NgReal& e, const NgReal& x) {
        // The argument orders differ: recordAbs takes the result cell first, recordFabs takes it
        // last.
        if (site)
            recordAbs(e, x, site);
        else
            recordFabs(x, e);
    });
}

PyObject* arrayRichCompare(PyObject* self, PyObject* other, int op) {
    // Python's codes Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE to the kernels' kinds and keys
    static const int kKinds[6] = {kCompareLess, kCompareLessEqual, kCompareEqual, kCompareNotEqual, kCompareGreater,
                                  kCompareGreaterEqual};
    // Both tables are indexed by Python's code and must stay in step: Py_EQ is 2, which selects
    // kCompareEqual and "__eq__".
    static const char* const kKeys[6] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
    if (op < 0 || op > 5) return Py_NewRef(Py_NotImplemented);
    return arrayCompare(kKinds[op], self, other, captureCallSite(kKeys[op]));
}

}  // namespace vexa_py
