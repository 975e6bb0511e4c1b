// NumPy's three hooks on ArrayNG (conversion, ufunc calls and reductions, NumPy functions) and the
// recorded elementwise select behind np.where and where_arr. A hook answers NotImplemented for
// what it does not take over; it never falls back to converting the elements.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

// __array__(dtype=None, copy=None): a plain NumPy array of the recorded values.
PyObject* arrayToNumpy(PyObject* self, PyObject* args, PyObject* kwargs);
// __array_ufunc__(ufunc, method, *inputs, **kwargs)
PyObject* arrayUfuncHook(PyObject* self, PyObject* args, PyObject* kwargs);
// __array_function__(func, types, args, kwargs)
PyObject* arrayFunctionHook(PyObject* self, PyObject* args);

// cond ? a : b per element, recorded as a selection where the condition is random. A new
// ArrayNG, null with an exception, or NotImplemented.
PyObject* arrayWhere(PyObject* cond, PyObject* a, PyObject* b);

// The UTF-8 text of a str, kept in a new bytes object left in *holder (the caller drops it), or
// null with the encoder's error. A text with an embedded NUL comes back as "", which names nothing.
const char* utf8Text(PyObject* str, PyObject** holder);
// utf8Text of obj.__name__.
const char* objectName(PyObject* obj, PyObject** holder);

}  // namespace vexa_py
