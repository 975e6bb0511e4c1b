// ArrayNG's protocol slots (length, items, slice views, item assignment, the read-only buffer),
// its attributes and its text form.
#pragma once

#include "array/array_object.h"
#include "core/py_api.h"

namespace vexa_py {

Py_ssize_t arrayLength(PyObject* self);
PyObject* arrayItem(PyObject* self, Py_ssize_t i);
PyObject* arraySubscript(PyObject* self, PyObject* key);
int arrayAssignSubscript(PyObject* self, PyObject* key, PyObject* value);
int arrayAssignItem(PyObject* self, Py_ssize_t i, PyObject* value);
int arrayGetBuffer(PyObject* self, Py_buffer* view, int flags);
void arrayReleaseBuffer(PyObject* self, Py_buffer* view);
PyObject* arrayRepr(PyObject* self);

PyObject* arrayShape(PyObject* self, void*);
PyObject* arrayNdim(PyObject* self, void*);
PyObject* arraySize(PyObject* self, void*);
PyObject* arrayTranspose(PyObject* self, void*);
PyObject* arrayDtype(PyObject* self, void*);

// Which array a subscript is for.
enum class SubscriptOf { kArray, kBoolArray };
// True, with the error set, for a subscript key that must not reach a position: an ACTIVE iint as
// the index or as a slice's start, stop or step (it would become a fixed position for every replay:
// TypeError naming the recorded way), or a value of a recording open on another thread
// (RuntimeError). write: the key of an ArrayNG item assignment.
bool refuseSubscriptKey(PyObject* key, SubscriptOf of, bool write);

// The process-wide NumPy module, imported on first need; borrowed, or null with the import error.
PyObject* numpyModule();

}  // namespace vexa_py
