// The arrays of active doubles and bools: one object header, then the first cell, the number of
// cells and the owner. An owner (base null) holds one malloc block of exactly `length` cells for
// its whole life, so cell addresses, and with them the engine's bindings, never move; a view
// (made only by slicing) points into its owner's block and keeps the owner alive. Only an owner
// releases bindings and frees its block.
#pragma once

#include <cstddef>

#include "core/module_globals.h"
#include "core/py_api.h"
#include "core/recording_owner.h"
#include "core/values.h"

namespace vexa_py {

struct ArrayObject {
    PyObject_HEAD
    NgReal* elements;  // null only for an owner of length 0
    Py_ssize_t length;
    PyObject* base;    // null for an owner, else the owner (never another view)
    uint64_t owner;    // an owner's recording (recording_owner.h); a view reads its base's
};

struct BoolArrayObject {
    PyObject_HEAD
    NgBool* elements;
    Py_ssize_t length;
    PyObject* base;
    uint64_t owner;
};

inline ArrayObject* asArray(PyObject* o) { return reinterpret_cast<ArrayObject*>(o); }
inline BoolArrayObject* asBoolArray(PyObject* o) { return reinterpret_cast<BoolArrayObject*>(o); }
inline bool isExactArray(PyObject* o) { return Py_TYPE(o) == g_arrayNG.type; }
inline bool isExactBoolArray(PyObject* o) { return Py_TYPE(o) == g_boolArrayNG.type; }

// The owner word of an array: its own, or its base's for a view (the cells are the base's).
template <class Object>
uint64_t& arrayOwnerOf(PyObject* o) {
    auto* a = reinterpret_cast<Object*>(o);
    return a->base ? reinterpret_cast<Object*>(a->base)->owner : a->owner;
}
// True, with RuntimeError set, when the array's cells belong to a recording open on another thread.
inline bool refuseForeignArray(PyObject* o) { return refuseOwnedElsewhere(arrayOwnerOf<ArrayObject>(o), "an ArrayNG"); }
inline bool refuseForeignBoolArray(PyObject* o) {
    return refuseOwnedElsewhere(arrayOwnerOf<BoolArrayObject>(o), "a BoolArrayNG");
}

// The one way to an array's cells for anything that reads their variables (a record, a copy of a
// binding, an element handed out): null, with RuntimeError set, for an array whose cells belong to
// a recording open on another thread, paused or not. asArray and asBoolArray serve the plain reads
// allowed on every thread (length, shape, the text form).
inline ArrayObject* recordArrayOf(PyObject* o) { return refuseForeignArray(o) ? nullptr : asArray(o); }
inline BoolArrayObject* recordBoolArrayOf(PyObject* o) { return refuseForeignBoolArray(o) ? nullptr : asBoolArray(o); }

// A new owner of n uninitialised cells (no block for n == 0). New reference, or null with the
// memory error set (also when n cells do not fit the address space). Callers write every cell
// before the array is seen.
PyObject* newArray(Py_ssize_t n);
PyObject* newBoolArray(Py_ssize_t n);

void arrayDealloc(PyObject* self);
void boolArrayDealloc(PyObject* self);

// The constructor ArrayNG(obj, fill=None).
PyObject* arrayConstruct(PyTypeObject* type, PyObject* args, PyObject* kwds);

// True when the lengths agree; otherwise the length error (established length first) and false.
bool checkArrayLength(Py_ssize_t expected, Py_ssize_t found);

// Unbinds a cell just written from a plain number, so that it never inherits a binding left
// behind at a reused address.
inline void unbindFresh(NgReal& cell) {
    if (openFlag) VEXAPI_VarConstructor(&cell.value);
}

// Copies the value and one reference on the binding of source into a fresh cell.
inline void copyCell(const NgReal& source, NgReal& destination) {
    destination.value = source.value;
    if (recordFlag) VEXAPI_Assign(&source.value, &destination.value, 0);
}

// A new owner holding the cells of self (values and bindings shared).
PyObject* arrayCopy(PyObject* self, PyObject* unused);

}  // namespace vexa_py
