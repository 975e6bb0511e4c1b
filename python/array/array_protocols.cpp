// ArrayNG's sequence, mapping and buffer protocols, its attributes and its text form.
#include "array/array_protocols.h"

#include <cstddef>
#include <cstdio>
#include <string>

#include "array/array_operand.h"
#include "core/objects.h"
#include "core/passive_reads.h"

namespace vexa_py {

namespace {

// The element as a Python value: a float when it is passive or nothing records, else an idouble
// sharing its variable.
PyObject* readCell(const NgReal& cell) {
    NgReal temporary(cell);
    return NgReal_FromDouble(&temporary);
}

PyObject* indexError() {
    PyErr_SetString(PyExc_IndexError, "ArrayNG index out of range");
    return nullptr;
}

PyObject* sliceView(ArrayObject* self, PyObject* key) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    const Py_ssize_t length = PySlice_AdjustIndices(self->length, &start, &stop, step);
    if (step != 1) {
        PyErr_SetString(PyExc_ValueError, "ArrayNG slices support step 1 only");
        return nullptr;
    }
    PyObject* owner = self->base ? self->base : reinterpret_cast<PyObject*>(self);
    PyObject* o = g_arrayNG.alloc(g_arrayNG.type, 0);
    if (!o) return nullptr;
    ArrayObject* view = asArray(o);
    view->elements = self->elements ? self->elements + start : nullptr;
    view->length = length;
    view->base = Py_NewRef(owner);
    return o;
}

}  // namespace

bool refuseSubscriptKey(PyObject* key, SubscriptOf of, bool write) {
    static const char* const kActiveIndexText[2] = {
        "ArrayNG[i] with an ACTIVE iint index would read the element at the index's record-time value on every "
        "replay; use vexa.get(array, i), which records the lookup",
        "BoolArrayNG[i] with an ACTIVE iint index would read the element at the index's record-time value on every "
        "replay; use vexa.get(vexa.where_arr(array, 1.0, 0.0), i) > 0.5, which records the lookup",
    };
    static const char kActiveWriteText[] =
        "ArrayNG[i] = value with an ACTIVE iint index would write at the index's record-time value on every replay, "
        "and the tape records no element write by an active index; select the values with vexa.iif instead";
    static const char* const kActiveBoundText[2] = {
        "an ArrayNG slice with an ACTIVE iint bound would cut the array at the bound's record-time value on every "
        "replay; keep the whole array and mask it, e.g. vexa.where_arr(vexa.ArrayNG(range(len(a))) >= i, a, 0.0), "
        "or read one element with vexa.get(a, i); both record the selection",
        "a BoolArrayNG slice with an ACTIVE iint bound would cut the array at the bound's record-time value on every "
        "replay; keep the whole array and mask it, e.g. b & (vexa.ArrayNG(range(len(b))) >= i), which records the "
        "selection",
    };
    const int row = of == SubscriptOf::kArray ? 0 : 1;
    // A key or a slice's bound: plain ints and None pass at once; a value of a recording open on
    // another thread, and an active iint (with `active` as the text), are refused.
    const auto refused = [](PyObject* k, const char* active) {
        if (k == Py_None || PyLong_CheckExact(k)) return false;
        if (refuseForeignValue(k)) return true;
        if (!isActiveIntOperand(k)) return false;
        PyErr_SetString(PyExc_TypeError, active);
        return true;
    };
    if (!Py_IS_TYPE(key, &PySlice_Type)) return refused(key, write ? kActiveWriteText : kActiveIndexText[row]);
    for (const char* part : {"start", "stop", "step"}) {
        PyObject* bound = PyObject_GetAttrString(key, part);
        if (!bound) return true;
        const bool bad = refused(bound, kActiveBoundText[row]);
        Py_DECREF(bound);
        if (bad) return true;
    }
    return false;
}

Py_ssize_t arrayLength(PyObject* self) { return asArray(self)->length; }

PyObject* arrayItem(PyObject* self, Py_ssize_t i) {
    const ArrayObject* a = recordArrayOf(self);
    if (!a) return nullptr;
    if (i < 0 || i >= a->length) return indexError();
    return readCell(a->elements[i]);
}

PyObject* arraySubscript(PyObject* self, PyObject* key) {
    ArrayObject* a = asArray(self);
    if (refuseSubscriptKey(key, SubscriptOf::kArray, false) || refuseForeignArray(self)) return nullptr;
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        if (i < 0) i += a->length;
        if (i < 0 || i >= a->length) return indexError();
        return readCell(a->elements[i]);
    }
    if (Py_IS_TYPE(key, &PySlice_Type)) return sliceView(a, key);
    PyErr_SetString(PyExc_TypeError, "ArrayNG indices must be int or slice");
    return nullptr;
}

int arrayAssignSubscript(PyObject* self, PyObject* key, PyObject* value) {
    ArrayObject* a = asArray(self);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "ArrayNG: cannot delete items");
        return -1;
    }
    if (refuseSubscriptKey(key, SubscriptOf::kArray, true) || refuseForeignArray(self) || refuseForeignValue(value))
        return -1;
    if (!PyIndex_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "ArrayNG assignment index must be int");
        return -1;
    }
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return -1;
    if (i < 0) i += a->length;
    if (i < 0 || i >= a->length) {
        indexError();
        return -1;
    }
    NgReal& cell = a->elements[i];
    claimForThisRecording(arrayOwnerOf<ArrayObject>(self));
    if (isExactIdouble(value)) {
        const NgReal* source = recordCellOf(value);
        if (!source) return -1;
        cell.maskAssign(*source);
        return 0;
    }
    ArrayOperand op;
    if (coerceArrayOperand(value, op) && op.kind == ArrayOperand::kPassiveScalar) {
        const double old = cell.value;
        cell.value = op.value;
        if (openFlag) VEXAPI_VarAssignLiteral(op.value, &cell.value, old);
        return 0;
    }
    if (op.kind == ArrayOperand::kActiveScalar) {
        cell.maskAssign(*op.activeCell);
        return 0;
    }
    PyErr_SetString(PyExc_TypeError, "ArrayNG item must be idouble or number");
    return -1;
}

int arrayAssignItem(PyObject* self, Py_ssize_t i, PyObject* value) {
    if (i < 0 || i >= asArray(self)->length) {
        indexError();
        return -1;
    }
    PyObject* key = PyLong_FromSsize_t(i);
    if (!key) return -1;
    int status = arrayAssignSubscript(self, key, value);
    Py_DECREF(key);
    return status;
}

// Every export hands the values out as plain doubles (NumPy's conversion, memoryview, a buffer
// consumer), so the tape sees their variables no more: an export while the thread records leaves a
// passive-warning row counting the elements that held variables. The export is a copy of the values
// at that moment, in a block of its own that lives as long as the export: a view of the cells
// themselves would show, as plain numbers and with no row, the variables written into the array
// later. A thread other than the one of the recording that owns the cells is refused, as for any
// read of them.
namespace {

// One block per export: the shape, the stride, then the values.
struct ExportBlock {
    Py_ssize_t shape;
    Py_ssize_t stride;
    double values[1];
};

ExportBlock* newExportBlock(const ArrayObject* a) {
    const size_t bytes = offsetof(ExportBlock, values) + static_cast<size_t>(a->length > 0 ? a->length : 1) * sizeof(double);
    auto* block = static_cast<ExportBlock*>(PyMem_Malloc(bytes));
    if (!block) return nullptr;
    block->shape = a->length;
    block->stride = sizeof(double);
    for (Py_ssize_t i = 0; i < a->length; ++i) block->values[i] = a->elements[i].value;
    return block;
}

}  // namespace

int arrayGetBuffer(PyObject* self, Py_buffer* view, int flags) {
    view->obj = nullptr;
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "ArrayNG buffer is read-only");
        return -1;
    }
    if (refuseForeignArray(self)) return -1;
    ArrayObject* a = asArray(self);
    ExportBlock* block = newExportBlock(a);
    if (!block) {
        PyErr_NoMemory();
        return -1;
    }
    const Py_ssize_t bytes = a->length * static_cast<Py_ssize_t>(sizeof(double));
    if ((flags & 0xF8) == PyBUF_STRIDES) {
        view->buf = block->values;
        view->obj = Py_NewRef(self);
        view->len = bytes;
        view->itemsize = sizeof(double);
        view->readonly = 1;
        view->ndim = 1;
        view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
        view->shape = &block->shape;
        view->strides = &block->stride;
        view->suboffsets = nullptr;
    } else if (PyBuffer_FillInfo(view, self, block->values, bytes, 1, flags) < 0) {
        PyMem_Free(block);
        return -1;
    }
    view->internal = block;
    reportPassiveArrayRead(a->elements, a->length);
    return 0;
}

void arrayReleaseBuffer(PyObject*, Py_buffer* view) {
    PyMem_Free(view->internal);
    view->internal = nullptr;
}

PyObject* arrayRepr(PyObject* self) {
    const ArrayObject* a = asArray(self);
    std::string text = "ArrayNG([";
    char piece[64];
    const Py_ssize_t shown = a->length <= 8 ? a->length : 6;
    for (Py_ssize_t i = 0; i < shown; ++i) {
        std::snprintf(piece, sizeof piece, "%s%.6g", i == 0 ? "" : ", ", a->elements[i].value);
        text += piece;
    }
    if (a->length > 8) {
        std::snprintf(piece, sizeof piece, ", ..., %.6g", a->elements[a->length - 1].value);
        text += piece;
    }
    text += "])";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* arrayShape(PyObject* self, void*) { return Py_BuildValue("(n)", asArray(self)->length); }
PyObject* arrayNdim(PyObject*, void*) { return PyLong_FromLong(1); }
PyObject* arraySize(PyObject* self, void*) { return PyLong_FromSsize_t(asArray(self)->length); }
PyObject* arrayTranspose(PyObject* self, void*) { return Py_NewRef(self); }

PyObject* numpyModule() {
    if (!g_numpy) g_numpy = PyImport_ImportModule("numpy");
    return g_numpy;
}

PyObject* arrayDtype(PyObject*, void*) {
    PyObject* numpy = numpyModule();
    if (!numpy) return nullptr;
    return PyObject_CallMethod(numpy, "dtype", "s", "float64");
}

}  // namespace vexa_py
