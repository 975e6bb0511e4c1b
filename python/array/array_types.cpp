// The type specs of ArrayNG and BoolArrayNG and the array function table.
#include "array/array_types.h"

#include <cstring>

#include "array/array_hooks.h"
#include "array/array_kernels.h"
#include "array/array_methods.h"
#include "array/array_number.h"
#include "array/array_object.h"
#include "array/array_protocols.h"
#include "array/array_module_functions.h"
#include "array/array_reductions.h"
#include "array/bool_array.h"
#include "core/trace.h"

namespace vexa_py {

namespace {

// Part of this text describes what the reductions do, so it has to change with them. The NaN and
// tie results of max and min come from the strict less-than in arrayMinMax, which keeps the
// accumulator when the test is false. The -0.0 sum comes from pairwiseSum starting at the first
// element: -0.0 + -0.0 stays -0.0, where a start from 0.0 would give +0.0.
const char kArrayDoc[] =
    "ArrayNG -- a contiguous array of ACTIVE doubles, on the tape.\n\n"
    "The vector counterpart of idouble: the elements are active, and NumPy operations over them record. "
    "Elementwise work still records one entry per element -- the saving is that the loop runs in C at record "
    "time instead of in Python, not that the tape gets smaller.\n\n"
    "    a  = ArrayNG(np.array([1.0, 2.0, 3.0]))\n"
    "    aa = a.mark_as_input()      # list of Argument handles\n"
    "    s  = np.sum(a * a)          # NumPy ufuncs dispatch here\n\n"
    "__array_ufunc__ and __array_function__ are implemented, so NumPy operations work directly -- np.exp, "
    "np.sum, slicing, elementwise against plain ndarrays of the same length. This type is the constructor: "
    "ArrayNG(n, fill=0.0) for n elements, ArrayNG(ndarray or buffer) for plain values, ArrayNG(sequence) where "
    "idouble items keep their variables (ArrayNG([x, y])), ArrayNG(other) for a copy sharing its variables. "
    "ArrayNG(n, fill=x) with an active x binds every element to x's variable. np.asarray(a), memoryview(a) and "
    "the other buffer exports hand out a read-only copy of the values at that moment, np.array(a) and "
    "a.__array__() a writable one (inside a recording, a passive_warnings() row when they held variables).\n\n"
    "Where the results differ from NumPy (the recorded operations decide, on every replay too):\n"
    "    np.maximum, np.minimum, np.fmax, np.fmin  compare and blend: a NaN on either side, or a +0.0/-0.0\n"
    "        pair, gives the LEFT operand: maximum(1, nan) = 1, fmax(nan, 1) = nan\n"
    "    np.max, np.min, np.amax, np.amin, maximum/minimum/fmax/fmin.reduce  keep the earliest element on a\n"
    "        NaN or a tie: max([1, nan]) = 1, max([nan, 1]) = nan, max([-0.0, 0.0]) = -0.0\n"
    "    np.sign(nan) = 0.0 (NumPy: nan)\n"
    "    np.copysign(x, y)  is |x| when y >= 0, else -|x|: copysign(x, -0.0) = |x|, copysign(x, nan) = -|x|\n"
    "    np.power(a, 0.5)  is pow: -inf and -0.0 give +inf and +0.0 (NumPy takes sqrt: nan and -0.0)\n"
    "    np.sum, np.add.reduce, np.mean  of elements that are all -0.0 give -0.0 (NumPy: +0.0)\n"
    "    np.exp2, np.log2, np.log10  are exp(x * ln 2), log(x) / ln 2, log(x) / ln 10, and a ** k for an integral\n"
    "        |k| <= 16 is a chain of products: the last bit may differ (np.log2 of 8.0 is 2.9999999999999996)\n"
    "Nothing is broadcast (lengths must agree; a number or a 0-d array applies to every element), and NumPy\n"
    "raises TypeError for a ufunc or function this type does not take over (np.hypot, np.nanmax, ...).";

// The flags must match each function's C signature, since CPython picks the call form from them.
// Functions with METH_KEYWORDS take a third argument, and the cast through void (*)(void) lets
// them sit in a PyCFunction field. METH_NOARGS still passes a second, null argument, which is why
// arraySum and arrayMean declare one they ignore; arrayProd takes only self and would need a
// wrapper to be listed. copy, flatten, ravel and __copy__ share arrayCopy, so ravel gives a copy
// here even where NumPy would give a view. The null entry ends the table.
PyMethodDef kArrayMethods[] = {
    {"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(arrayToNumpy)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__array_ufunc__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(arrayUfuncHook)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__array_function__", arrayFunctionHook, METH_VARARGS, nullptr},
    {"mark_as_input", arrayMarkAsInput, METH_NOARGS,
     "mark_as_input() -> list of Argument. Declare every element an input and return their handles, one per "
     "element in order (a plain list, not an array)."},
    {"mark_as_input_no_diff", arrayMarkAsInputNoDiff, METH_NOARGS,
     "mark_as_input_no_diff() -> list of Argument. Inputs that can vary per replay but carry no adjoint."},
    {"mark_as_diff", arrayMarkAsDiff, METH_NOARGS,
     "mark_as_diff() -> list of Argument. Propagate adjoints to these elements without making them settable "
     "inputs."},
    {"mark_as_output", arrayMarkAsOutput, METH_NOARGS,
     "mark_as_output() -> list of Result. Declare every element an output and return their handles."},
    {"to_object_list", arrayToList, METH_NOARGS, "to_object_list() -> list. Alias of tolist()."},
    {"tolist", arrayToList, METH_NOARGS,
     "tolist() -> list. The elements as Python objects (idouble instances), not floats."},
    {"copy", arrayCopy, METH_NOARGS, "copy() -> ArrayNG. Copy of the array, still active."},
    {"flatten", arrayCopy, METH_NOARGS, "flatten() -> ArrayNG. Flat copy (this type is already 1-D)."},
    {"ravel", arrayCopy, METH_NOARGS, "ravel() -> ArrayNG. Flat copy (this type is already 1-D)."},
    {"__copy__", arrayCopy, METH_NOARGS, nullptr},
    {"__deepcopy__", arrayDeepCopy, METH_VARARGS, nullptr},
    {"is_active", arrayIsActive, METH_NOARGS,
     "is_active() -> bool. True if this array is connected to the tape. False means nothing here will change on "
     "replay."},
    {"sum", arraySum, METH_NOARGS,
     "sum() -> idouble. Recorded sum over the array. It records n-1 additions (pairwise), same as an explicit "
     "loop would -- measured: a 64-element sum() and a 64-iteration Python loop produce tapes within 24 bytes of "
     "each other. What it saves is Python-level loop overhead at RECORD time, not tape size."},
    {"mean", arrayMean, METH_NOARGS, "mean() -> idouble. Recorded mean over the array."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only, so assigning to one raises AttributeError. T
// returns the same object with a new reference, not a copy. dtype imports NumPy on first use and
// can therefore fail with an import error.
PyGetSetDef kArrayGetSet[] = {
    {"shape", arrayShape, nullptr, "shape -> tuple. Length of the array, as a 1-tuple (this type is 1-D).", nullptr},
    {"ndim", arrayNdim, nullptr, "ndim -> int. Always 1.", nullptr},
    {"size", arraySize, nullptr, "size -> int. Number of elements.", nullptr},
    {"T", arrayTranspose, nullptr,
     "T -> ArrayNG. Transpose; the identity for a 1-D array, present for NumPy parity.", nullptr},
    {"dtype", arrayDtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// a[i] goes through the mapping slot, which also takes slices and negative indices. With no
// tp_iter, iteration calls the sequence item slot with 0, 1, 2 and so on until arrayItem raises
// IndexError at the length. With no in-place slots, a += b runs nb_add and rebinds the name. A
// number slot is also called when the array is on the right, so 2.0 - a arrives as (2.0, a). Rich
// comparison without a hash slot makes the type unhashable. The two buffer slots belong together:
// one allocates the block in view->internal, the other frees it.
PyType_Slot kArraySlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(arrayDealloc)},
    {Py_tp_new, reinterpret_cast<void*>(arrayConstruct)},
    {Py_tp_repr, reinterpret_cast<void*>(arrayRepr)},
    {Py_tp_methods, kArrayMethods},
    {Py_tp_getset, kArrayGetSet},
    {Py_tp_richcompare, reinterpret_cast<void*>(arrayRichCompare)},
    {Py_nb_add, reinterpret_cast<void*>(arrayNbAdd)},
    {Py_nb_subtract, reinterpret_cast<void*>(arrayNbSubtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(arrayNbMultiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(arrayNbTrueDivide)},
    {Py_nb_power, reinterpret_cast<void*>(arrayNbPower)},
    {Py_nb_negative, reinterpret_cast<void*>(arrayNegative)},
    {Py_nb_positive, reinterpret_cast<void*>(arrayPositive)},
    {Py_nb_absolute, reinterpret_cast<void*>(arrayAbsolute)},
    {Py_sq_length, reinterpret_cast<void*>(arrayLength)},
    {Py_mp_length, reinterpret_cast<void*>(arrayLength)},
    {Py_sq_item, reinterpret_cast<void*>(arrayItem)},
    {Py_sq_ass_item, reinterpret_cast<void*>(arrayAssignItem)},
    {Py_mp_subscript, reinterpret_cast<void*>(arraySubscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(arrayAssignSubscript)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(arrayGetBuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(arrayReleaseBuffer)},
    {Py_tp_doc, const_cast<char*>(kArrayDoc)},
    {0, nullptr},
};

const char kBoolArrayDoc[] =
    "BoolArrayNG -- an array of ACTIVE booleans.\n\n"
    "Produced by comparing arrays (`a > b`). Feed it to vexa.where_arr() or vexa.masked_assign() to select "
    "elementwise without collapsing the condition; all()/any() reduce it, and both COLLAPSE -- they answer for the "
    "recorded values, not per replay.";

// to_object_list and tolist share one function. all and any return a plain bool, so a branch taken
// on it in Python stays as recorded; that is why their help texts point to where_arr.
PyMethodDef kBoolArrayMethods[] = {
    {"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(boolArrayToNumpy)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__array_ufunc__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(boolArrayUfunc)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__array_function__", boolArrayFunction, METH_VARARGS, nullptr},
    {"to_object_list", boolArrayToList, METH_NOARGS, "to_object_list() -> list. Alias of tolist()."},
    {"tolist", boolArrayToList, METH_NOARGS, nullptr},
    {"all", boolArrayAll, METH_NOARGS,
     "all() -> bool. True if every element is true AS RECORDED -- it COLLAPSES the condition, freezing this answer "
     "into the tape. Use where_arr() when the decision must follow the inputs."},
    {"any", boolArrayAny, METH_NOARGS,
     "any() -> bool. True if any element is true AS RECORDED -- it COLLAPSES the condition, freezing this answer "
     "into the tape. Use where_arr() when the decision must follow the inputs."},
    {nullptr, nullptr, 0, nullptr},
};

// arrayShape and arraySize reach the length through asArray although self is a BoolArrayObject
// here, so both structs must keep length in the same place. The same holds for arrayLength in the
// slots below.
PyGetSetDef kBoolArrayGetSet[] = {
    {"shape", arrayShape, nullptr, "shape -> tuple. Length of the array, as a 1-tuple.", nullptr},
    {"ndim", arrayNdim, nullptr, "ndim -> int. Always 1.", nullptr},
    {"size", arraySize, nullptr, "size -> int. Number of elements.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no item assignment slot, so b[i] = x raises TypeError. There is no buffer slot either,
// so coerceBoolArrayOperand can take such an array only through its exact type test, which comes
// before its buffer test.
PyType_Slot kBoolArraySlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(boolArrayNew)},
    {Py_tp_repr, reinterpret_cast<void*>(boolArrayRepr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boolArrayDealloc)},
    {Py_sq_length, reinterpret_cast<void*>(arrayLength)},
    {Py_mp_length, reinterpret_cast<void*>(arrayLength)},
    {Py_sq_item, reinterpret_cast<void*>(boolArrayItem)},
    {Py_mp_subscript, reinterpret_cast<void*>(boolArraySubscript)},
    {Py_nb_invert, reinterpret_cast<void*>(boolArrayInvert)},
    {Py_nb_and, reinterpret_cast<void*>(boolArrayLogicalAnd)},
    {Py_nb_or, reinterpret_cast<void*>(boolArrayLogicalOr)},
    {Py_nb_xor, reinterpret_cast<void*>(boolArrayLogicalXor)},
    {Py_tp_methods, kBoolArrayMethods},
    {Py_tp_getset, kBoolArrayGetSet},
    {Py_tp_doc, const_cast<char*>(kBoolArrayDoc)},
    {0, nullptr},
};

// The item size is 0 because the elements live outside the object, behind a pointer, which lets a
// slice view point into its owner's cells. The flags leave out Py_TPFLAGS_BASETYPE, so Python code
// cannot subclass either type and an exact type test finds every instance. They also leave out
// garbage collector support; the base reference set by sliceView leads straight to the owning
// array, so views do not form cycles.
PyType_Spec kArrayNGSpec = {"vexa._vexa_ngg.ArrayNG", sizeof(ArrayObject), 0, Py_TPFLAGS_DEFAULT, kArraySlots};
PyType_Spec kBoolArrayNGSpec = {"vexa._vexa_ngg.BoolArrayNG", sizeof(BoolArrayObject), 0, Py_TPFLAGS_DEFAULT,
                                kBoolArraySlots};

#ifdef VEXA_PYTHON_TEST_HOOKS
// Test seams: the kernels and reductions that only the NumPy hooks reach, by name, each under
// its own call-site key.
struct KernelName {
    const char* name;
    int group;  // 0 arithmetic, 1 comparison, 2 power, 3 copysign
    // Read according to group: a kArray code for arithmetic, 0 to 5 for the comparisons in the
    // order of the table below, which is not Python's Py_LT to Py_GE order, and unused for power
    // and copysign.
    int op;
};
const KernelName kKernelNames[] = {
    {"add", 0, kArrayAdd}, {"subtract", 0, kArraySubtract}, {"multiply", 0, kArrayMultiply},
    {"true_divide", 0, kArrayTrueDivide}, {"arctan2", 0, kArrayArctan2}, {"maximum", 0, kArrayMaximum},
    {"minimum", 0, kArrayMinimum}, {"less", 1, 0}, {"less_equal", 1, 1}, {"greater", 1, 2},
    {"greater_equal", 1, 3}, {"equal", 1, 4}, {"not_equal", 1, 5}, {"power", 2, 0}, {"copysign", 3, 0},
};

// Finds the kernel by a linear search and passes both operands on uncoerced. For example,
// "less_equal" has group 1 and op 1 and so calls arrayCompare(1, a, b, site); a name not in the
// table raises ValueError.
PyObject* testKernel(PyObject*, PyObject* args) {
    const char* name = nullptr;
    PyObject *a = nullptr, *b = nullptr;
    if (!PyArg_ParseTuple(args, "sOO", &name, &a, &b)) return nullptr;
    for (const KernelName& k : kKernelNames) {
        if (std::strcmp(k.name, name) != 0) continue;
        // Takes the table's literal, which lasts for the whole process, and not name, which points
        // into the caller's string object.
        const CallSiteRecord* site = captureCallSite(k.name);
        switch (k.group) {
            case 0: return arrayArithmetic(k.op, a, b, site);
            case 1: return arrayCompare(k.op, a, b, site);
            case 2: return arrayPower(a, b, site);
            default: return arrayCopysign(a, b, site);
        }
    }
    PyErr_SetString(PyExc_ValueError, "unknown kernel");
    return nullptr;
}

// O! raises TypeError for anything but an ArrayNG, because arrayProd and arrayMinMax expect self
// to be one already and do not coerce it.
PyObject* testReduce(PyObject*, PyObject* args) {
    const char* name = nullptr;
    PyObject* a = nullptr;
    if (!PyArg_ParseTuple(args, "sO!", &name, g_arrayNG.type, &a)) return nullptr;
    if (std::strcmp(name, "prod") == 0) return arrayProd(a);
    if (std::strcmp(name, "max") == 0) return arrayMinMax(a, true);
    if (std::strcmp(name, "min") == 0) return arrayMinMax(a, false);
    PyErr_SetString(PyExc_ValueError, "unknown reduction");
    return nullptr;
}

// Needs no type check, since arrayDot coerces both operands. Called as a plain function, it hands
// a NotImplemented result back to the test as an ordinary object, with no TypeError raised from
// it.
PyObject* testDot(PyObject*, PyObject* args) {
    PyObject *a = nullptr, *b = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    return arrayDot(a, b);
}
#endif

// CPython's function objects keep pointers to these entries, so the table must outlive the module
// and is static. METH_O passes its single argument directly, without a tuple. The _test_ entries
// exist only in builds that define VEXA_PYTHON_TEST_HOOKS.
PyMethodDef kArrayFunctions[] = {
    {"_dispatch_ufunc", moduleDispatchUfunc, METH_VARARGS, nullptr},
    {"where_arr", moduleWhereArr, METH_VARARGS, kDocWhereArr},
    {"_tape_stats", moduleTapeStats, METH_O, nullptr},
#ifdef VEXA_PYTHON_TEST_HOOKS
    {"_test_array_kernel", testKernel, METH_VARARGS, nullptr},
    {"_test_array_reduce", testReduce, METH_VARARGS, nullptr},
    {"_test_array_dot", testDot, METH_VARARGS, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The tables have internal linkage, so other code reaches them through these three functions. The
// pointers refer to static data and must not be freed.
PyType_Spec* arrayNGTypeSpec() { return &kArrayNGSpec; }
PyType_Spec* boolArrayNGTypeSpec() { return &kBoolArrayNGSpec; }
PyMethodDef* arrayFunctionTable() { return kArrayFunctions; }

}  // namespace vexa_py
