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

PyObject* arraySum(PyObject* self, PyObject* unused);
PyObject* arrayMean(PyObject* self, PyObject* unused);

}  // namespace vexa_py
