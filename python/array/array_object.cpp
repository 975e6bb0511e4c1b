// Allocation, deallocation and construction of the array objects.
#include "array/array_object.h"

#include <cstdint>
#include <cstdlib>

#include "array/array_operand.h"
#include "core/objects.h"

namespace vexa_py {

namespace {

// A bare object of a kept type (fields zeroed by the allocation slot) with a block of n cells of
// cellSize bytes. New reference or null with the memory error set.
template <class Object>
PyObject* newOwner(const KeptType& kept, Py_ssize_t n, size_t cellSize) {
    if (n < 0 || static_cast<size_t>(n) > static_cast<size_t>(PY_SSIZE_T_MAX) / cellSize) return PyErr_NoMemory();
    drainHeld();
    PyObject* o = kept.alloc(kept.type, 0);
    if (!o) return nullptr;
    auto* a = reinterpret_cast<Object*>(o);
    a->elements = nullptr;
    a->length = 0;
    a->base = nullptr;
    a->owner = ownerNow();
    if (n > 0) {
        void* block = std::malloc(static_cast<size_t>(n) * cellSize);
        if (!block) {
            Py_DECREF(o);
            return PyErr_NoMemory();
        }
        a->elements = static_cast<decltype(a->elements)>(block);
        a->length = n;
    }
    return o;
}

// The block and the object of an array whose cells need no more engine calls.
template <class Object>
void freeArray(PyObject* self, const KeptType& kept) {
    auto* a = reinterpret_cast<Object*>(self);
    std::free(a->elements);
    a->elements = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    kept.free(self);
    Py_DECREF(type);
}

void unbindRealCells(void* self) {
    auto* a = static_cast<ArrayObject*>(self);
    for (Py_ssize_t i = 0; i < a->length; ++i) VEXAPI_VarDestructor(&a->elements[i].value);
}
void unbindBoolCells(void* self) {
    auto* a = static_cast<BoolArrayObject*>(self);
    for (Py_ssize_t i = 0; i < a->length; ++i) VEXAPI_BoolDestructor(&a->elements[i].value);
}
constexpr HeldKind kHeldArray{unbindRealCells, [](void* self) { freeArray<ArrayObject>(static_cast<PyObject*>(self), g_arrayNG); }};
constexpr HeldKind kHeldBoolArray{unbindBoolCells, [](void* self) {
                                      freeArray<BoolArrayObject>(static_cast<PyObject*>(self), g_boolArrayNG);
                                  }};

// A view drops its owner; an owner releases every cell's binding (while anything records) and
// frees its block, unless its recording cannot see the release now (then the whole array is held
// back, recording_owner.h). Then the object goes back through its type's release slot.
template <class Object, class Release>
void deallocArray(PyObject* self, const KeptType& kept, const HeldKind& held, Release releaseCell) {
    auto* a = reinterpret_cast<Object*>(self);
    if (a->base) {
        a->elements = nullptr;  // the owner's cells
        Py_CLEAR(a->base);
    } else if (a->elements) {
        if (holdBack(self, a->owner, held)) return;
        for (Py_ssize_t i = 0; i < a->length; ++i)
            if (openFlag) releaseCell(a->elements[i]);
    }
    freeArray<Object>(self, kept);
}

// Releases the bindings of the first n cells and empties the array, which then frees nothing
// but its block.
void abandonCells(ArrayObject* a, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (openFlag) VEXAPI_VarDestructor(&a->elements[i].value);
    std::free(a->elements);
    a->elements = nullptr;
    a->length = 0;
}

// Every cell takes the fill's value; with a fill cell every cell also shares its binding, as
// assigning the fill to each element would, so an active fill makes an active array.
PyObject* constructFromSize(PyObject* obj, double fill, const NgReal* fillCell) {
    Py_ssize_t n = PyNumber_AsSsize_t(obj, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "negative size");
        return nullptr;
    }
    PyObject* result = newArray(n);
    if (!result) return nullptr;
    NgReal* cells = asArray(result)->elements;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (fillCell) {
            copyCell(*fillCell, cells[i]);
        } else {
            cells[i].value = fill;
            unbindFresh(cells[i]);
        }
    }
    return result;
}

PyObject* constructFromBuffer(const ArrayOperand& op) {
    PyObject* result = newArray(op.count);
    if (!result) return nullptr;
    NgReal* cells = asArray(result)->elements;
    for (Py_ssize_t i = 0; i < op.count; ++i) {
        cells[i].value = op.bufferValue(i);
        unbindFresh(cells[i]);
    }
    return result;
}

PyObject* constructFromSequence(PyObject* obj) {
    PyObject* list = PySequence_List(obj);
    if (!list) {
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) return nullptr;  // the thread rule, kept as it is
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "ArrayNG: expected int or sequence");
        return nullptr;
    }
    const Py_ssize_t n = PyList_Size(list);
    PyObject* result = n < 0 ? nullptr : newArray(n);
    if (!result) {
        Py_DECREF(list);
        return nullptr;
    }
    ArrayObject* a = asArray(result);
    for (Py_ssize_t i = 0; i < n; ++i) {
        NgReal& cell = a->elements[i];
        // The item is held for the whole step: its float conversion runs user code.
        PyObject* item = PyList_GetItem(list, i);
        if (item) Py_INCREF(item);
        bool ok = item != nullptr;
        // A module value of a recording open on another thread is refused, whether its variable
        // would be shared (an idouble) or its value converted (an iint, an ibool).
        const NgReal* source = nullptr;
        if (ok && isExactIdouble(item)) {
            source = recordCellOf(item);
            ok = source != nullptr;
        } else if (ok && refuseForeignValue(item)) {
            ok = false;
        }
        if (ok && source) {
            copyCell(*source, cell);
        } else if (ok) {
            double v = 0.0;
            ok = pyFloatConversion(item, v);
            if (ok) {
                cell.value = v;
                unbindFresh(cell);
            }
        }
        Py_XDECREF(item);
        if (!ok) {
            abandonCells(a, i);
            Py_DECREF(result);
            Py_DECREF(list);
            return nullptr;
        }
    }
    Py_DECREF(list);
    return result;
}

}  // namespace

PyObject* newArray(Py_ssize_t n) { return newOwner<ArrayObject>(g_arrayNG, n, sizeof(NgReal)); }

PyObject* newBoolArray(Py_ssize_t n) { return newOwner<BoolArrayObject>(g_boolArrayNG, n, sizeof(NgBool)); }

void arrayDealloc(PyObject* self) {
    deallocArray<ArrayObject>(self, g_arrayNG, kHeldArray, [](NgReal& cell) { VEXAPI_VarDestructor(&cell.value); });
}

void boolArrayDealloc(PyObject* self) {
    deallocArray<BoolArrayObject>(self, g_boolArrayNG, kHeldBoolArray,
                                  [](NgBool& cell) { VEXAPI_BoolDestructor(&cell.value); });
}

bool checkArrayLength(Py_ssize_t expected, Py_ssize_t found) {
    if (expected == found) return true;
    PyErr_Format(PyExc_ValueError, "ArrayNG length mismatch (%zd vs %zd)", expected, found);
    return false;
}

PyObject* arrayCopy(PyObject* self, PyObject*) {
    const ArrayObject* a = recordArrayOf(self);
    if (!a) return nullptr;
    PyObject* result = newArray(a->length);
    if (!result) return nullptr;
    NgReal* cells = asArray(result)->elements;
    for (Py_ssize_t i = 0; i < a->length; ++i) copyCell(a->elements[i], cells[i]);
    return result;
}

PyObject* arrayConstruct(PyTypeObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"", "fill", nullptr};
    PyObject* obj = nullptr;
    PyObject* fillObject = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:ArrayNG", const_cast<char**>(keywords), &obj, &fillObject))
        return nullptr;
    const bool hasFill = fillObject != nullptr && fillObject != Py_None;
    const bool sizeForm = PyLong_Check(obj) || (!PyObject_CheckBuffer(obj) && PyIndex_Check(obj));
    // An idouble fill (or an active iint, through a recorded conversion) keeps its variable: its
    // value is read from the cell, never through the float conversion, which would freeze it.
    double fill = 0.0;
    const NgReal* fillCell = nullptr;
    OptionalNgReal fromInt;
    if (hasFill && refuseForeignValue(fillObject)) return nullptr;
    const bool activeIntFill = hasFill && lifetimeFlag && isActiveIntOperand(fillObject);
    if (hasFill && NgReal_Check(fillObject)) {
        fillCell = recordCellOf(fillObject);
        if (!fillCell) return nullptr;
    } else if (activeIntFill) {
        if (sizeForm) {
            const NgInt* source = recordIntCellOf(fillObject);
            if (!source) return nullptr;
            fillCell = &fromInt.fromInt(*source);
        }
    } else if (hasFill && !pyFloatConversion(fillObject, fill)) {
        return nullptr;
    }

    if (sizeForm) return constructFromSize(obj, fill, fillCell);
    if (hasFill) {
        PyErr_SetString(PyExc_TypeError, "ArrayNG: fill is only valid with an integer size");
        return nullptr;
    }
    if (isExactArray(obj)) return arrayCopy(obj, nullptr);
    if (!isExactIdouble(obj) && PyObject_CheckBuffer(obj)) {
        ArrayOperand op;
        op.held = Py_NewRef(obj);
        if (coerceFloat64Buffer(obj, op) && op.kind == ArrayOperand::kBuffer) return constructFromBuffer(op);
        PyErr_Clear();
    }
    return constructFromSequence(obj);
}

}  // namespace vexa_py
