// ArrayNG's methods: marking every element, conversion to a list of idouble, the activity test.
#pragma once

#include "array/array_object.h"
#include "core/py_api.h"

namespace vexa_py {

// Marking returns a list with one Argument (or, for outputs, Result) handle per element.
PyObject* arrayMarkAsInput(PyObject* self, PyObject* unused);
PyObject* arrayMarkAsInputNoDiff(PyObject* self, PyObject* unused);
PyObject* arrayMarkAsDiff(PyObject* self, PyObject* unused);
PyObject* arrayMarkAsOutput(PyObject* self, PyObject* unused);

PyObject* arrayToList(PyObject* self, PyObject* unused);
PyObject* arrayIsActive(PyObject* self, PyObject* unused);
// __deepcopy__(memo): the memo is ignored.
PyObject* arrayDeepCopy(PyObject* self, PyObject* args);

}  // namespace vexa_py
