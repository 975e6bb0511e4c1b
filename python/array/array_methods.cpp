// ArrayNG's methods apart from the reductions: marking, conversion to a list, the activity test.
#include "array/array_methods.h"

#include "core/objects.h"
#include "core/trace.h"
#include "kernel/handle_types.h"

namespace vexa_py {

namespace {

// The list gets one handle per element even with recordFlag off: code is then 0 and the array's
// owner word is left alone. A null return partway can leave earlier cells marked.
template <uint64_t (*Mark)(double*), bool Output>
PyObject* markArrayElements(PyObject* self, PyObject*) {
    ArrayObject* a = recordArrayOf(self);
    if (!a) return nullptr;
    PyObject* list = PyList_New(a->length);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < a->length; ++i) {
        double* cell = &a->elements[i].value;
        // The old index is read before Mark runs, since marking can give the cell a new one and
        // noteSupersededLeaf takes both.
        const uint64_t old = lifetimeFlag ? VEXAPI_Ctl_GetVarIdx(cell) : 0;
        const uint64_t code = recordFlag ? Mark(cell) : 0;
        // For a view this reaches the base's owner word, because the marked cells are the base's.
        if (code) claimForThisRecording(arrayOwnerOf<ArrayObject>(self));
        noteSupersededLeaf(old, code);
        PyObject* handle = Output ? newResult(code, kStampNone) : newArgument(code);
        if (!handle) {
            Py_DECREF(list);
            return nullptr;
        }
        // The list takes over the reference, so dropping it on a later failure also releases the
        // handles already stored.
        PyList_SetItem(list, i, handle);
    }
    return list;
}

}  // namespace

PyObject* arrayMarkAsInput(PyObject* self, PyObject* unused) {
    return markArrayElements<VEXAPI_MarkAsInput, false>(self, unused);
}
PyObject* arrayMarkAsInputNoDiff(PyObject* self, PyObject* unused) {
    return markArrayElements<VEXAPI_MarkAsInputNoDiff, false>(self, unused);
}
PyObject* arrayMarkAsDiff(PyObject* self, PyObject* unused) {
    return markArrayElements<VEXAPI_MarkAsDiff, false>(self, unused);
}
PyObject* arrayMarkAsOutput(PyObject* self, PyObject* unused) {
    return markArrayElements<VEXAPI_MarkAsOutput, true>(self, unused);
}

PyObject* arrayToList(PyObject* self, PyObject*) {
    const ArrayObject* a = recordArrayOf(self);
    if (!a) return nullptr;
    PyObject* list = PyList_New(a->length);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < a->length; ++i) {
        NgReal temporary(a->elements[i]);
        PyObject* item = newRealObject(&temporary);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, item);
    }
    return list;
}

PyObject* arrayIsActive(PyObject* self, PyObject*) {
    const ArrayObject* a = asArray(self);
    for (Py_ssize_t i = 0; i < a->length && recordFlag; ++i) {
        const uint64_t code = VEXAPI_Ctl_GetVarIdx(&a->elements[i].value);
        // Bit 1 is enough by itself, while bit 2 counts only without bit 8: codes 1, 2 and 11 give
        // True, 8 and 10 give False.
        if ((code & 1) || ((code & 2) && !(code & 8))) Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
}

// Even for a view the copy owns its block.
PyObject* arrayDeepCopy(PyObject* self, PyObject*) { return arrayCopy(self, nullptr); }

}  // namespace vexa_py
