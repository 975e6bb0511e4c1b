// BoolArrayNG's Python surface: items and step-1 views, logical not, and, or and xor recorded per
// element, the collapsing reductions all and any, lists, NumPy hooks, construction and text form.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyObject* boolArrayNew(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* boolArrayRepr(PyObject* self);
PyObject* boolArrayItem(PyObject* self, Py_ssize_t i);
PyObject* boolArraySubscript(PyObject* self, PyObject* key);

PyObject* boolArrayInvert(PyObject* self);
PyObject* boolArrayLogicalAnd(PyObject* a, PyObject* b);
PyObject* boolArrayLogicalOr(PyObject* a, PyObject* b);
PyObject* boolArrayLogicalXor(PyObject* a, PyObject* b);

PyObject* boolArrayAll(PyObject* self, PyObject* unused);
PyObject* boolArrayAny(PyObject* self, PyObject* unused);
PyObject* boolArrayToList(PyObject* self, PyObject* unused);
PyObject* boolArrayToNumpy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* boolArrayUfunc(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* boolArrayFunction(PyObject* self, PyObject* args);

}  // namespace vexa_py
