/*
 * Answers NumPy when a call meets an ArrayNG, and builds the recorded elementwise select. The
 * ufunc and function hooks both turn the callee's __name__ into text, compare it with the names
 * they know, and pass the operands to a reduction, a ufunc dispatcher or a builder in this
 * namespace. In both, a null result without a Python error becomes NotImplemented, while a null
 * with an error set is passed on, so a helper that fails has to set one. The name's text lives in
 * a holder object that must outlast the last comparison.
 */
#include "array/array_hooks.h"

#include <cstring>

#include "array/array_object.h"
#include "array/array_operand.h"
#include "array/array_protocols.h"
#include "array/array_reductions.h"
#include "array/array_ufunc.h"
#include "core/kernels.h"
#include "core/objects.h"
#include "core/trace.h"

namespace vexa_py {

namespace {

PyObject* notImplemented() { return Py_NewRef(Py_NotImplemented); }

// A bool also passes PyLong_Check, so False counts as zero. An integer too large for long sets
// overflow without raising, and is reported as not zero.
bool isIntZero(PyObject* value) {
    if (!PyLong_Check(value)) return false;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0 && v == 0;
}

// 1 when every keyword of the ufunc hook is one it accepts, 0 when one is not, -1 on a name
// that cannot be read as text.
int ufuncKeywordsAccepted(PyObject* kwargs) {
    if (!kwargs) return 1;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(key, &size);
        if (!name) return -1;
        // These four pass only with the value None. For example where=True matches none of the
        // three tests and reaches the return 0 below, which makes the hook decline the whole call.
        const bool noneOnly = std::strcmp(name, "out") == 0 || std::strcmp(name, "dtype") == 0 ||
                              std::strcmp(name, "where") == 0 || std::strcmp(name, "initial") == 0;
        if (noneOnly && value == Py_None) continue;
        // An ArrayNG has a single length, so reducing over axis 0 and over None give the same
        // result. axis=-1 is not matched and declines the call.
        if (std::strcmp(name, "axis") == 0 && (value == Py_None || isIntZero(value))) continue;
        if (std::strcmp(name, "keepdims") == 0 && value == Py_False) continue;
        return 0;
    }
    return 1;
}

// True when from is at or past the end of the tuple, so a call without extra arguments passes.
bool othersAreNone(PyObject* args, Py_ssize_t from) {
    for (Py_ssize_t i = from; i < PyTuple_Size(args); ++i)
        if (PyTuple_GetItem(args, i) != Py_None) return false;
    return true;
}

// np.concatenate / np.hstack of a sequence of ArrayNG: one owner with every item's cells in
// order, each sharing its variable.
PyObject* concatenate(PyObject* sequence) {
    // The private list fixes the items and their number for the two passes below and keeps them
    // alive: the first pass checks and adds up the lengths, the second copies. An argument that
    // cannot be iterated leaves here with its Python error, not as NotImplemented.
    PyObject* list = PySequence_List(sequence);
    if (!list) return nullptr;
    const Py_ssize_t count = PyList_Size(list);
    Py_ssize_t total = 0;
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* item = PyList_GetItem(list, k);
        if (!isExactArray(item)) {
            Py_DECREF(list);
            return notImplemented();
        }
        const ArrayObject* array = recordArrayOf(item);
        if (!array) {
            Py_DECREF(list);
            return nullptr;
        }
        const Py_ssize_t n = array->length;
        // Tested by subtraction before the addition, because total + n itself could overflow the
        // signed type.
        if (n > PY_SSIZE_T_MAX - total) {
            Py_DECREF(list);
            return PyErr_NoMemory();
        }
        total += n;
    }
    PyObject* result = newArray(total);
    if (result) {
        NgReal* out = asArray(result)->elements;
        Py_ssize_t j = 0;
        for (Py_ssize_t k = 0; k < count; ++k) {
            const ArrayObject* a = asArray(PyList_GetItem(list, k));
            for (Py_ssize_t i = 0; i < a->length; ++i) copyCell(a->elements[i], out[j++]);
        }
    }
    Py_DECREF(list);
    return result;
}

// A branch operand's element i in a fresh temporary cell: an array element or an active scalar
// with a reference of its own to the variable, anything else passive.
NgReal branchCell(const ArrayOperand& op, Py_ssize_t i) {
    // The index is not used for the two scalar kinds, so a scalar branch repeats for every
    // element.
    switch (op.kind) {
        case ArrayOperand::kArray: return NgReal(op.array->elements[i]);
        case ArrayOperand::kActiveScalar: return NgReal(*op.activeCell);
        case ArrayOperand::kBuffer: return NgReal(op.bufferValue(i));
        default: return NgReal(op.value);
    }
}

// Sets n from an array or 1-D buffer operand, or checks it against n; false with the length
// error.
bool takeLength(Py_ssize_t& n, bool& known, const ArrayOperand& op) {
    // Scalars fit every length and leave n and known untouched. The first array or buffer fixes n,
    // and later ones must match it.
    if (op.kind != ArrayOperand::kArray && op.kind != ArrayOperand::kBuffer) return true;
    const Py_ssize_t length = op.kind == ArrayOperand::kArray ? op.array->length : op.count;
    if (!known) {
        n = length;
        known = true;
        return true;
    }
    return checkArrayLength(n, length);
}

}  // namespace

// On null, *holder is null too, so a caller can return at once without releasing anything.
const char* objectName(PyObject* obj, PyObject** holder) {
    *holder = nullptr;
    PyObject* name = PyObject_GetAttrString(obj, "__name__");
    if (!name) return nullptr;
    const char* text = utf8Text(name, holder);
    // The name object can go already, since text points into the bytes object in *holder.
    Py_DECREF(name);
    return text;
}

const char* utf8Text(PyObject* str, PyObject** holder) {
    *holder = nullptr;
    PyObject* bytes = PyUnicode_AsUTF8String(str);
    if (!bytes) return nullptr;
    char* text = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size makes this call accept embedded NULs instead of raising. The strlen
    // comparison below then finds them: "sum\0x" has size 5 but strlen 3, and yields "".
    if (PyBytes_AsStringAndSize(bytes, &text, &size) < 0) {
        Py_DECREF(bytes);
        return nullptr;
    }
    *holder = bytes;
    // a name with an embedded NUL matches no table row
    return std::strlen(text) == static_cast<size_t>(size) ? text : "";
}

PyObject* arrayToNumpy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dtype", "copy", nullptr};
    PyObject* dtype = Py_None;
    PyObject* copy = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:__array__", const_cast<char**>(keywords), &dtype, &copy))
        return nullptr;
    PyObject* numpy = numpyModule();
    if (!numpy) return nullptr;
    // NumPy gets a memoryview, not self, so it reads the values through the buffer and does not
    // call __array__ again.
    PyObject* view = PyMemoryView_FromObject(self);
    if (!view) return nullptr;
    // np.array copies by default, so the result does not depend on the view released below.
    PyObject* result = dtype == Py_None ? PyObject_CallMethod(numpy, "array", "O", view)
                                        : PyObject_CallMethod(numpy, "array", "OO", view, dtype);
    Py_DECREF(view);
    return result;
}

PyObject* arrayUfuncHook(PyObject*, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = PyTuple_Size(args);
    // args holds the ufunc, the method name and then the inputs, so fewer than three entries means
    // there is no input to work on.
    if (nargs < 3) return notImplemented();
    const int accepted = ufuncKeywordsAccepted(kwargs);
    if (accepted < 0) return nullptr;
    if (accepted == 0) return notImplemented();
    Py_ssize_t size = 0;
    const char* method = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(args, 1), &size);
    if (!method) return nullptr;
    PyObject* holder = nullptr;
    const char* name = objectName(PyTuple_GetItem(args, 0), &holder);
    if (!name) return nullptr;
    const Py_ssize_t inputs = nargs - 2;
    PyObject* first = PyTuple_GetItem(args, 2);
    PyObject* result = nullptr;
    // Other methods, such as accumulate, and calls with three or more inputs match no branch. They
    // leave result null and end as NotImplemented.
    if (std::strcmp(method, "__call__") == 0) {
        if (inputs == 1)
            result = dispatchUnaryUfunc(name, first);
        else if (inputs == 2)
            result = dispatchBinaryUfunc(name, first, PyTuple_GetItem(args, 3));
    } else if (std::strcmp(method, "reduce") == 0 && inputs == 1 && isExactArray(first)) {
        if (std::strcmp(name, "add") == 0)
            result = arraySum(first, nullptr);
        else if (std::strcmp(name, "multiply") == 0)
            result = arrayProd(first);
        else if (std::strcmp(name, "maximum") == 0 || std::strcmp(name, "fmax") == 0)
            result = arrayMinMax(first, true);
        else if (std::strcmp(name, "minimum") == 0 || std::strcmp(name, "fmin") == 0)
            result = arrayMinMax(first, false);
    }
    // Released only now because name points into holder and is compared throughout the branches
    // above.
    Py_DECREF(holder);
    if (!result && !PyErr_Occurred()) return notImplemented();
    return result;
}

PyObject* arrayFunctionHook(PyObject*, PyObject* args) {
    PyObject *func = nullptr, *types = nullptr, *fargs = nullptr, *fkwargs = nullptr;
    if (!PyArg_ParseTuple(args, "OOOO", &func, &types, &fargs, &fkwargs)) return nullptr;
    PyObject* holder = nullptr;
    const char* name = objectName(func, &holder);
    if (!name) return nullptr;
    PyObject* result = nullptr;
    bool keywordsAccepted = true;
    if (PyDict_Check(fkwargs)) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (keywordsAccepted && PyDict_Next(fkwargs, &pos, &key, &value))
            keywordsAccepted = value == Py_None || value == Py_False || isIntZero(value);
    }
    // Arguments that are not a tuple count as none, which leads to NotImplemented.
    const Py_ssize_t n = PyTuple_Check(fargs) ? PyTuple_Size(fargs) : 0;
    if (keywordsAccepted && n > 0) {
        PyObject* first = PyTuple_GetItem(fargs, 0);
        // Extra positional arguments must be None: np.sum(a, None) is taken, while np.sum(a, 0) is
        // declined.
        const bool single = isExactArray(first) && othersAreNone(fargs, 1);
        // The branches for dot, where and concatenate do not ask for single, as their first
        // argument may be another operand, a condition or a sequence.
        auto is = [name](const char* s) { return std::strcmp(name, s) == 0; };
        if (is("sum") && single)
            result = arraySum(first, nullptr);
        else if (is("prod") && single)
            result = arrayProd(first);
        else if (is("mean") && single)
            result = arrayMean(first, nullptr);
        else if ((is("amax") || is("max")) && single)
            result = arrayMinMax(first, true);
        else if ((is("amin") || is("min")) && single)
            result = arrayMinMax(first, false);
        else if ((is("ravel") || is("copy")) && single)
            result = arrayCopy(first, nullptr);
        else if (is("dot") && n >= 2 && othersAreNone(fargs, 2))
            result = arrayDot(first, PyTuple_GetItem(fargs, 1));
        else if (is("where") && n == 3)
            result = arrayWhere(first, PyTuple_GetItem(fargs, 1), PyTuple_GetItem(fargs, 2));
        else if ((is("concatenate") || is("hstack")) && othersAreNone(fargs, 1))
            result = concatenate(first);
    }
    Py_DECREF(holder);
    if (!result && !PyErr_Occurred()) return notImplemented();
    return result;
}

// All three operands are coerced before lengths are compared, so a refused operand is reported
// ahead of a length mismatch. Each element then takes one of two routes: a recorded selection, or
// a plain choice made now.
PyObject* arrayWhere(PyObject* cond, PyObject* a, PyObject* b) {
    if (isActiveIntOperand(a) || isActiveIntOperand(b)) {
        PyErr_SetString(PyExc_TypeError,
                        "where: an ACTIVE iint branch is not supported (the engine deletes iIf(cond, iint, double), "
                        "vexa-ng #955). Convert explicitly with vexa.idouble(i).");
        return nullptr;
    }
    const CallSiteRecord* site = captureCallSite("where");
    BoolArrayOperand c;
    if (!coerceBoolArrayOperand(cond, c)) return refusedOperand();
    ArrayOperand x;
    if (!coerceArrayOperand(a, x)) return refusedOperand();
    ArrayOperand y;
    if (!coerceArrayOperand(b, y)) return refusedOperand();

    Py_ssize_t n = 0;
    bool known = false;
    // The condition sets the length first if it has one. With a condition of 3 and a branch of 4,
    // takeLength checks 4 against 3 and fails.
    if (c.kind == BoolArrayOperand::kArray) {
        n = c.array->length;
        known = true;
    } else if (c.kind == BoolArrayOperand::kBuffer) {
        n = c.count;
        known = true;
    }
    if (!takeLength(n, known, x) || !takeLength(n, known, y)) return nullptr;
    // Three scalars give no length to build an array from.
    if (!known) return notImplemented();

    PyObject* result = newArray(n);
    if (!result) return nullptr;
    NgReal* out = asArray(result)->elements;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Both branch cells are temporaries of this iteration, so whatever they hold must be
        // passed to out[i] before the iteration ends.
        NgReal branchA = branchCell(x, i);
        NgReal branchB = branchCell(y, i);
        const NgBool* cell = nullptr;
        bool value = false;
        // An active scalar condition gives the same cell for every i, so each element records its
        // own selection on that one condition. Buffer and passive conditions leave cell null.
        switch (c.kind) {
            case BoolArrayOperand::kArray: cell = &c.array->elements[i]; break;
            case BoolArrayOperand::kActiveBool: cell = c.activeCell; break;
            case BoolArrayOperand::kBuffer: value = c.bufferValue(i) != 0; break;
            default: value = c.value != 0; break;
        }
        // Only a random condition needs both branches recorded. Otherwise the outcome is fixed,
        // and only the chosen branch is tied to the result.
        if (cell && lifetimeFlag && VEXAPI_Ctl_BoolIsRandom(&cell->value)) {
            NgReal t(kResultCell);
            if (site)
                recordSelect(t, *cell, branchA, branchB, site);
            else
                NgReal::select(*cell, branchA, branchB, t);
            out[i].value = t.value;
            if (recordFlag) VEXAPI_Assign(&t.value, &out[i].value, 1);
            continue;
        }
        // A recorded condition that is not random is decided by its current value.
        if (cell) value = cell->value != 0;
        const NgReal& chosen = value ? branchA : branchB;
        // The number is written whether or not recording is on; the assignment below carries the
        // binding only while recordFlag is set.
        out[i].value = chosen.value;
        if (recordFlag) VEXAPI_Assign(&chosen.value, &out[i].value, 0);
    }
    return result;
}

}  // namespace vexa_py
