/*
 * Implements arrays of recorded bools: construction, indexing, logical operators, the all and any
 * folds, and conversion to lists and numpy. Logical results are built in a temporary cell and then
 * moved into their element, while a slice is a view that shares the cells of its source and holds
 * a reference to the array that owns them. Before the elements are used, recordBoolArrayOf or
 * operand coercion may refuse the array, and the caller then stops. The two numpy entry points at
 * the end map function names onto the same operations and answer NotImplemented for names or
 * arguments they do not handle.
 */
#include "array/bool_array.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "array/array_hooks.h"
#include "array/array_object.h"
#include "array/array_operand.h"
#include "array/array_protocols.h"
#include "core/kernels.h"
#include "core/objects.h"
#include "core/passive_reads.h"
#include "core/trace.h"

namespace vexa_py {

namespace {

PyObject* notImplemented() { return Py_NewRef(Py_NotImplemented); }

PyObject* indexError() {
    PyErr_SetString(PyExc_IndexError, "BoolArrayNG index out of range");
    return nullptr;
}

// Moves the value and the variable of a stack bool into a fresh element (from is left passive).
void moveInto(NgBool& element, NgBool& from) {
    // The value is copied even when recording is off. The last argument is 1 because the source
    // gives up its variable; boolArrayNew passes 0 where the source keeps it.
    element.value = from.value;
    if (recordFlag) callWithBytes(VEXAPI_BoolAssign, &from.value, &element.value, 1);
}

// Element i of a coerced operand as a stack bool: a copy sharing the variable of an array
// element or an ibool, a passive constant otherwise.
NgBool operandBool(const BoolArrayOperand& op, Py_ssize_t i) {
    // The active bool and the plain value ignore i, so a single operand is repeated against every
    // element of the other side.
    switch (op.kind) {
        case BoolArrayOperand::kArray: return NgBool(op.array->elements[i]);
        case BoolArrayOperand::kActiveBool: return NgBool(*op.activeCell);
        case BoolArrayOperand::kBuffer: return NgBool(op.bufferValue(i) != 0);
        default: return NgBool(op.value != 0);
    }
}

// Reports a length only for operands that have one. For a single value it returns false and leaves
// count untouched.
bool hasCount(const BoolArrayOperand& op, Py_ssize_t& count) {
    if (op.kind == BoolArrayOperand::kArray) {
        count = op.array->length;
        return true;
    }
    if (op.kind == BoolArrayOperand::kBuffer) {
        count = op.count;
        return true;
    }
    return false;
}

// The length comes from whichever operand has one: an array of 3 with a single bool gives 3
// results. Two operands with lengths must pass checkArrayLength, and two single values give
// NotImplemented, since no array length can be derived.
PyObject* logical(int op, const char* key, PyObject* a, PyObject* b) {
    BoolArrayOperand left;
    if (!coerceBoolArrayOperand(a, left)) return refusedOperand();
    BoolArrayOperand right;
    if (!coerceBoolArrayOperand(b, right)) return refusedOperand();
    Py_ssize_t n = 0, m = 0;
    const bool leftCounts = hasCount(left, n);
    if (hasCount(right, m)) {
        if (!leftCounts)
            n = m;
        else if (!checkArrayLength(n, m))
            return nullptr;
    } else if (!leftCounts) {
        return notImplemented();
    }
    PyObject* result = newBoolArray(n);
    if (!result) return nullptr;
    const CallSiteRecord* site = captureCallSite(key);
    NgBool* out = asBoolArray(result)->elements;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // These copies last for one iteration, so whatever variables they share are let go before
        // the next element is handled.
        NgBool p = operandBool(left, i);
        NgBool q = operandBool(right, i);
        NgBool r(kResultCell);
        recordBoolBinary(r, op, p, q, site);
        moveInto(out[i], r);
    }
    return result;
}

// The fold of all (and) or any (or) over every element, in order, with no early exit.
PyObject* reduce(PyObject* self, bool isAll) {
    const BoolArrayObject* a = recordBoolArrayOf(self);
    if (!a) return nullptr;
    // The fold starts from the neutral value, true for all and false for any, which is also the
    // answer for an empty array. For all over [True, False, True] the accumulator goes true,
    // false, false, and three operations are recorded.
    NgBool acc(isAll);
    const CallSiteRecord* site = captureCallSite(isAll ? "all" : "any");
    for (Py_ssize_t i = 0; i < a->length; ++i) {
        NgBool r(kResultCell);
        recordBoolBinary(r, isAll ? kBoolAnd : kBoolOr, acc, a->elements[i], site);
        // The old accumulator is an input of the operation just recorded, so it can be released
        // only now; moveInto then expects a fresh cell to fill.
        if (lifetimeFlag) VEXAPI_BoolDestructor(&acc.value);
        moveInto(acc, r);
    }
    // An ibool is returned only if the accumulated value is random; otherwise the caller gets an
    // ordinary Python bool.
    if (lifetimeFlag && VEXAPI_Ctl_BoolIsRandom(&acc.value)) return newBoolObject(&acc);
    return PyBool_FromLong(acc.value);
}

// On bools, bitwise and logical negation agree, so all three names lead to boolArrayInvert.
const char* kNamesInvert[] = {"invert", "logical_not", "bitwise_not"};

}  // namespace

PyObject* boolArrayNew(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    if (kwargs && PyDict_Size(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "BoolArrayNG() takes no keyword arguments");
        return nullptr;
    }
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O:BoolArrayNG", &obj)) return nullptr;
    // Copying the input into a new list accepts any iterable and fixes the length before truth
    // tests can run user code that changes the original.
    PyObject* list = PySequence_List(obj);
    if (!list) return nullptr;
    const Py_ssize_t n = PyList_Size(list);
    PyObject* result = newBoolArray(n);
    if (!result) {
        Py_DECREF(list);
        return nullptr;
    }
    BoolArrayObject* out = asBoolArray(result);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = Py_NewRef(PyList_GetItem(list, i));  // held while its truth test runs user code
        uint8_t& cell = out->elements[i].value;
        // A module value of a recording open on another thread is refused, whether its variable would
        // be shared (an ibool) or its truth taken (an idouble, an iint).
        const bool isBool = Py_TYPE(item) == g_ibool.type;
        const NgBool* source = isBool ? recordBoolCellOf(item) : nullptr;
        if (source) {
            cell = source->value;
            if (recordFlag) callWithBytes(VEXAPI_BoolAssign, &source->value, &cell, 0);
        } else {
            // An ibool that reaches this branch has already been refused by recordBoolCellOf, so
            // its truth is never taken; other items are checked for a foreign recording first. A
            // refusal and a failing truth test both end up as -1.
            const bool refused = isBool || refuseForeignValue(item);
            const int truth = refused ? -1 : PyObject_IsTrue(item);
            if (truth < 0) {
                Py_DECREF(item);
                // Only the cells before i have been set up, so only those are released: a failure
                // at item 2 releases cells 0 and 1. Length and pointer are then cleared so that
                // dropping the result does not release them a second time.
                for (Py_ssize_t k = 0; k < i; ++k)
                    if (lifetimeFlag) VEXAPI_BoolDestructor(&out->elements[k].value);
                out->length = 0;  // nothing left to release
                std::free(out->elements);
                out->elements = nullptr;
                Py_DECREF(result);
                Py_DECREF(list);
                return nullptr;
            }
            cell = truth ? 1 : 0;
            // Construction is tied to lifetimeFlag, the same flag the cleanup loop tests before
            // destroying a cell.
            if (lifetimeFlag) VEXAPI_BoolConstructorConst(&cell);
        }
        Py_DECREF(item);
    }
    Py_DECREF(list);
    return result;
}

PyObject* boolArrayRepr(PyObject* self) {
    const BoolArrayObject* a = asBoolArray(self);
    std::string text = "BoolArrayNG([";
    // Up to 12 elements are shown in full; from 13 on, only the first 10 appear, followed by dots.
    // Only plain values are read, so printing records nothing.
    const Py_ssize_t shown = a->length <= 12 ? a->length : 10;
    for (Py_ssize_t i = 0; i < shown; ++i) {
        if (i) text += ", ";
        text += a->elements[i].value ? "True" : "False";
    }
    if (a->length > 12) text += ", ...";
    text += "])";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A negative index is out of range here, because boolArraySubscript has already added the length
// to it.
PyObject* boolArrayItem(PyObject* self, Py_ssize_t i) {
    const BoolArrayObject* a = recordBoolArrayOf(self);
    if (!a) return nullptr;
    if (i < 0 || i >= a->length) return indexError();
    // The new object is made from a copy, so the array keeps its own cell.
    NgBool copy(a->elements[i]);
    return NgBool_FromBool(&copy);
}

PyObject* boolArraySubscript(PyObject* self, PyObject* key) {
    BoolArrayObject* a = asBoolArray(self);
    if (refuseSubscriptKey(key, SubscriptOf::kBoolArray, false) || refuseForeignBoolArray(self)) return nullptr;
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        // -1 is also a valid index, so only a pending error tells a failed conversion apart.
        if (i == -1 && PyErr_Occurred()) return nullptr;
        // The length is added once: with 5 elements, -2 becomes 3, while -7 becomes -2 and is
        // rejected by boolArrayItem.
        if (i < 0) i += a->length;
        return boolArrayItem(self, i);
    }
    if (Py_IS_TYPE(key, &PySlice_Type)) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        // Clamps the bounds and yields the element count: on 5 elements, [1:9] gives 4 and [4:2]
        // gives 0.
        const Py_ssize_t length = PySlice_AdjustIndices(a->length, &start, &stop, step);
        if (step != 1) {
            PyErr_SetString(PyExc_ValueError, "BoolArrayNG slices support step 1 only");
            return nullptr;
        }
        // A slice of a slice refers to the array that owns the cells, not to the view in between,
        // so chains of views never build up.
        PyObject* owner = a->base ? a->base : self;
        PyObject* o = g_boolArrayNG.alloc(g_boolArrayNG.type, 0);
        if (!o) return nullptr;
        BoolArrayObject* view = asBoolArray(o);
        // The view points into the existing cells and copies no variables. An array without
        // storage keeps a null pointer instead of having an offset added to it.
        view->elements = a->elements ? a->elements + start : nullptr;
        view->length = length;
        // This reference keeps the shared cells alive for as long as the view exists.
        view->base = Py_NewRef(owner);
        return o;
    }
    PyErr_SetString(PyExc_TypeError, "BoolArrayNG indices must be int or slice");
    return nullptr;
}

PyObject* boolArrayInvert(PyObject* self) {
    const BoolArrayObject* a = recordBoolArrayOf(self);
    if (!a) return nullptr;
    PyObject* result = newBoolArray(a->length);
    if (!result) return nullptr;
    const CallSiteRecord* site = captureCallSite("logical_not");
    NgBool* out = asBoolArray(result)->elements;
    for (Py_ssize_t i = 0; i < a->length; ++i) {
        NgBool u(kResultCell);
        recordBoolNot(u, a->elements[i], site);
        moveInto(out[i], u);
    }
    return result;
}

// The bitwise names in boolArrayUfunc also arrive at these three functions, so they are recorded
// under the logical keys.
PyObject* boolArrayLogicalAnd(PyObject* a, PyObject* b) { return logical(kBoolAnd, "logical_and", a, b); }
PyObject* boolArrayLogicalOr(PyObject* a, PyObject* b) { return logical(kBoolOr, "logical_or", a, b); }
PyObject* boolArrayLogicalXor(PyObject* a, PyObject* b) { return logical(kBoolXor, "logical_xor", a, b); }

PyObject* boolArrayAll(PyObject* self, PyObject*) { return reduce(self, true); }
PyObject* boolArrayAny(PyObject* self, PyObject*) { return reduce(self, false); }

PyObject* boolArrayToList(PyObject* self, PyObject*) {
    const BoolArrayObject* a = recordBoolArrayOf(self);
    if (!a) return nullptr;
    PyObject* list = PyList_New(a->length);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < a->length; ++i) {
        NgBool copy(a->elements[i]);
        // Every item becomes an ibool, passive ones included, unlike the folds, which may return a
        // plain bool.
        PyObject* item = newBoolObject(&copy);
        if (!item) {
            // Releasing the list also releases the items already stored, since PyList_SetItem took
            // over their references; slots not yet filled are null, which list destruction allows.
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, item);
    }
    return list;
}

PyObject* boolArrayToNumpy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dtype", "copy", nullptr};
    PyObject* dtype = Py_None;
    PyObject* copy = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:__array__", const_cast<char**>(keywords), &dtype, &copy))
        return nullptr;
    const BoolArrayObject* a = recordBoolArrayOf(self);
    if (!a) return nullptr;
    PyObject* list = PyList_New(a->length);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < a->length; ++i) PyList_SetItem(list, i, PyBool_FromLong(a->elements[i].value));
    PyObject* numpy = numpyModule();
    if (!numpy) {
        Py_DECREF(list);
        return nullptr;
    }
    // Naming "bool" when no dtype is given matters for an empty array, as numpy would make an
    // empty list float64.
    PyObject* result = dtype == Py_None ? PyObject_CallMethod(numpy, "array", "Os", list, "bool")
                                        : PyObject_CallMethod(numpy, "array", "OO", list, dtype);
    Py_DECREF(list);
    // The values left as plain bools: each random element is a conversion of the open recording.
    if (result) reportPassiveBoolArrayRead(a->elements, a->length);
    return result;
}

// The tuple holds the ufunc, the method name and then the inputs, so 3 entries mean one input and
// 4 mean two. Keyword arguments such as out, and methods such as reduce, are declined.
PyObject* boolArrayUfunc(PyObject*, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = PyTuple_Size(args);
    if (nargs < 3 || (kwargs && PyDict_Size(kwargs) > 0)) return notImplemented();
    PyObject* method = PyTuple_GetItem(args, 1);
    if (!PyUnicode_Check(method) || PyUnicode_CompareWithASCIIString(method, "__call__") != 0)
        return notImplemented();
    PyObject* holder = nullptr;
    const char* name = objectName(PyTuple_GetItem(args, 0), &holder);
    if (!name) return nullptr;
    PyObject* result = nullptr;
    PyObject* first = PyTuple_GetItem(args, 2);
    if (nargs == 3) {
        if (isExactBoolArray(first))
            for (const char* n : kNamesInvert)
                if (std::strcmp(name, n) == 0) result = boolArrayInvert(first);
    } else if (nargs == 4) {
        // Neither input is type-checked here because logical coerces both; the bool array may well
        // be the second one.
        PyObject* second = PyTuple_GetItem(args, 3);
        if (std::strcmp(name, "logical_and") == 0 || std::strcmp(name, "bitwise_and") == 0)
            result = boolArrayLogicalAnd(first, second);
        else if (std::strcmp(name, "logical_or") == 0 || std::strcmp(name, "bitwise_or") == 0)
            result = boolArrayLogicalOr(first, second);
        else if (std::strcmp(name, "logical_xor") == 0 || std::strcmp(name, "bitwise_xor") == 0)
            result = boolArrayLogicalXor(first, second);
    }
    // The holder is released only after the last comparison that reads name.
    Py_DECREF(holder);
    // Null without a pending error means that no name matched, which becomes NotImplemented; a
    // real error is passed on as null.
    if (!result && !PyErr_Occurred()) return notImplemented();
    return result;
}

PyObject* boolArrayFunction(PyObject*, PyObject* args) {
    PyObject *func = nullptr, *types = nullptr, *fargs = nullptr, *fkwargs = nullptr;
    if (!PyArg_ParseTuple(args, "OOOO", &func, &types, &fargs, &fkwargs)) return nullptr;
    PyObject* holder = nullptr;
    const char* name = objectName(func, &holder);
    if (!name) return nullptr;
    // Keywords are accepted only if each value is the None or False object itself: axis=None and
    // keepdims=False pass, but axis=0 does not, since the comparison is by identity.
    bool accepted = true;
    if (PyDict_Check(fkwargs)) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (accepted && PyDict_Next(fkwargs, &pos, &key, &value)) accepted = value == Py_None || value == Py_False;
    }
    // Anything but a tuple counts as zero arguments, so no branch below can match.
    const Py_ssize_t n = PyTuple_Check(fargs) ? PyTuple_Size(fargs) : 0;
    PyObject* result = nullptr;
    if (accepted) {
        if (std::strcmp(name, "where") == 0 && n == 3) {
            result = arrayWhere(PyTuple_GetItem(fargs, 0), PyTuple_GetItem(fargs, 1), PyTuple_GetItem(fargs, 2));
        } else if ((std::strcmp(name, "all") == 0 || std::strcmp(name, "any") == 0) && n >= 1 &&
                   isExactBoolArray(PyTuple_GetItem(fargs, 0))) {
            // The second letter separates the two names left here: 'l' in all, 'n' in any.
            result = reduce(PyTuple_GetItem(fargs, 0), name[1] == 'l');
        }
    }
    Py_DECREF(holder);
    if (!result && !PyErr_Occurred()) return notImplemented();
    return result;
}

}  // namespace vexa_py
