// Reductions of ArrayNG recorded through the handle family, one operation per step, so that a
// replay recomputes them from the inputs. Sums use a fixed pairwise order: a run of at most 8
// cells is a left fold; a longer run records its right half, then its left half, then the join.
#pragma once

#include "array/array_object.h"
#include "core/py_api.h"
#include "vexaNG/apiNG.h"

namespace vexa_py {

// dst = the recorded sum of n >= 1 consecutive cells (site null: the plain form).
NgReal& pairwiseSum(NgReal& dst, const NgReal* cells, Py_ssize_t n, const CallSiteRecord* site);

// dst = the recorded sum of the n >= 1 products x[i] * y[i] (x gives the first operands).
NgReal& pairwiseDot(NgReal& dst, const NgReal* x, const NgReal* y, Py_ssize_t n, const CallSiteRecord* site);

PyObject* arraySum(PyObject* self, PyObject* unused);
PyObject* arrayMean(PyObject* self, PyObject* unused);
// A left fold of products; 1.0 for an empty array.
PyObject* arrayProd(PyObject* self);
// A left fold of comparisons and selections keeping the earliest of equal elements.
PyObject* arrayMinMax(PyObject* self, bool wantMax);
// The dot product of two arrays, or of an array and a 1-D float64 buffer in either order.
PyObject* arrayDot(PyObject* first, PyObject* second);

}  // namespace vexa_py
