// Ufuncs by name: the one-input table that applies a function to every element of an ArrayNG,
// recording each element as a Python loop over idouble values would, and the two-input table that
// routes a name to the elementwise kernels, the comparisons and the dot product. A name outside
// the tables, or an operand the kernel cannot use, answers NotImplemented (a new reference).
#pragma once

#include "array/array_object.h"
#include "core/py_api.h"
#include "core/values.h"

namespace vexa_py {

// The one-input ufunc name applied to x (exactly an ArrayNG, else NotImplemented).
PyObject* dispatchUnaryUfunc(const char* name, PyObject* x);
// The two-input ufunc name applied to a and b in written order.
PyObject* dispatchBinaryUfunc(const char* name, PyObject* a, PyObject* b);

// out = -1, 0 or 1 by the sign of x (0 for NaN), recorded as two comparisons and two selections.
void recordSignElement(NgReal& out, const NgReal& x);

// The element kernels of the one-input names without an inline loop; x is an ArrayNG.
PyObject* arrayArctanh(PyObject* x);
PyObject* arrayErf(PyObject* x);
PyObject* arrayErfc(PyObject* x);
PyObject* arrayFloor(PyObject* x);
PyObject* arrayCeil(PyObject* x);
PyObject* arrayTrunc(PyObject* x);
PyObject* arrayNdtr(PyObject* x);
PyObject* arraySquare(PyObject* x);
PyObject* arrayReciprocal(PyObject* x);

}  // namespace vexa_py
