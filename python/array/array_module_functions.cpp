/*
 * Unpacks Python arguments for the array layer and passes them on: a ufunc name with its operands
 * goes to the unary or binary dispatcher, and a condition with two arms goes to the recorded
 * select. A third entry point reads two size figures from the tape behind a Functions object. No
 * state is kept here between calls.
 */
#include "array/array_module_functions.h"

#include "array/array_hooks.h"
#include "array/array_ufunc.h"
#include "core/module_globals.h"
#include "kernel/kernel_objects.h"
#include "vexaNG/VEXAFunctions.h"

namespace vexa_py {

const char kDocWhereArr[] =
    "where_arr(cond, a, b) -> ArrayNG. RECORDED elementwise select. cond is a BoolArrayNG; both arms are recorded "
    "and replay picks per element. np.where() on active arrays reaches this same implementation through "
    "__array_function__ (measured: records with zero passive warnings and replays per element), so either spelling "
    "is safe -- this one is explicit about what it does.";

PyObject* moduleDispatchUfunc(PyObject*, PyObject* args) {
    const Py_ssize_t n = PyTuple_Size(args);
    if (n != 2 && n != 3) return Py_NewRef(Py_NotImplemented);
    PyObject* bytes = nullptr;
    const char* name = utf8Text(PyTuple_GetItem(args, 0), &bytes);
    if (!name) return nullptr;
    PyObject* result;
    // The count includes the name, so 2 means one operand and 3 means two.
    if (n == 2)
        result = dispatchUnaryUfunc(name, PyTuple_GetItem(args, 1));
    else
        result = dispatchBinaryUfunc(name, PyTuple_GetItem(args, 1), PyTuple_GetItem(args, 2));
    // Released only after the dispatch, because name may point into this object's storage.
    Py_DECREF(bytes);
    return result;
}

PyObject* moduleWhereArr(PyObject*, PyObject* args) {
    PyObject *cond = nullptr, *a = nullptr, *b = nullptr;
    if (!PyArg_ParseTuple(args, "OOO", &cond, &a, &b)) return nullptr;
    return arrayWhere(cond, a, b);
}

PyObject* moduleTapeStats(PyObject*, PyObject* functions) {
    // An exact type test, made before the cast below; a subclass instance is refused too.
    if (Py_TYPE(functions) != g_functionsType) {
        PyErr_SetString(PyExc_TypeError, "_tape_stats: expected Functions");
        return nullptr;
    }
    const FunctionsObject* f = asFunctions(functions);
    const Tape* tape = (f->session && *f->session) ? (*f->session)->tape() : nullptr;
    // The shift divides the byte count by 16 and drops any remainder, so 4096 bytes give 256.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(VEXAPI_Ctl_TapeBytes(tape) >> 4),
                         static_cast<unsigned long long>(VEXAPI_Ctl_TapeNumVars(tape)));
}

}  // namespace vexa_py
