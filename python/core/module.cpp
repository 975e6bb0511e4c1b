// PyInit__vexa_ng: creates the module, its types, constants, warning and exception classes, the
// math submodule, the captured builtins, the optional NumPy module and the C-API capsule.
#include "array/array_types.h"
#include "blocks/blocks.h"
#include "core/discrete_types.h"
#include "core/idouble_type.h"
#include "core/late_exports.h"
#include "core/module_globals.h"
#include "core/objects.h"
#include "core/passive_kinds.h"
#include "core/test_hooks.h"
#include "core/trace.h"
#include "kernel/kernel_types.h"
#include "kernel/batch_eval.h"
#include "math/control_functions.h"
#include "math/control_types.h"

namespace vexa_py {

// A KeptType holds a type together with its allocation and release functions, so objects can be
// created and freed without looking the slots up again. It is filled by addType during
// initialisation and is empty before that.
KeptType g_argument;
KeptType g_result;
KeptType g_arrayNG;
KeptType g_boolArrayNG;
// These types are needed only by their pointer, so addType is called for them without a KeptType.
// Each pointer holds the reference that PyType_FromSpec returned.
PyTypeObject* g_functionsType = nullptr;
PyTypeObject* g_workspaceType = nullptr;
PyTypeObject* g_functionBranchManagerType = nullptr;
PyTypeObject* g_ifBranchManagerType = nullptr;
PyTypeObject* g_passiveType = nullptr;
PyTypeObject* g_errorCheckType = nullptr;
PyTypeObject* g_cmpSwitchType = nullptr;
// Warning and exception classes, null until addClass stores them, so code that raises one relies
// on initialisation having finished.
PyObject* g_backendUnavailableWarning = nullptr;
PyObject* g_unseededReverseWarning = nullptr;
PyObject* g_convergenceWarning = nullptr;
PyObject* g_computeBlockError = nullptr;
// References to the builtin min and max as they were at import; rebinding those names in builtins
// later does not change what is held here.
PyObject* g_capturedMin = nullptr;
PyObject* g_capturedMax = nullptr;
// Stays null when NumPy cannot be imported, so users of this pointer must test it first.
PyObject* g_numpy = nullptr;

namespace {

const char kModuleDoc[] = "VEXA-NG core binding \xe2\x80\x94 hand-written abi3 C-API (NgReal/NgBool/NgInt)";

// Becomes the __doc__ of the exception class, so it is user-visible text and has to follow the
// behaviour of evaluate().
const char kComputeBlockErrorDoc[] =
    "Raised by evaluate() when the run flagged at least one scenario: an error check failed there, or a compute block (a solver, an external function) failed, so the value returned for it is not to be trusted (a root_scalar solve that ran out of iterations holds the root it recorded with, one whose derivative went flat its last iterate, one that met a NaN the root it recorded with; a least_squares fit that ran out of evaluations, or met a residual or Jacobian entry that is not finite, holds where it stopped, and one whose Jacobian at the fit is singular in any units, nearly so or within rounding of a point where it is, holds a fit no derivative passes through: a workspace's errors() names the cause, and the text of the error what to do). Attributes: failed (a NumPy bool array, one entry per scenario, True where the run flagged the scenario), first_scenario (lowest failing batch index), scenarios (how many failed: failed.sum()), values / derivs (the batch as computed, so a caller that wants the good rows can still have them: every scenario not marked in failed holds this run's value).";

// User-visible as well: it states what a caller can rely on when turning the warning into an
// exception, so a change in root_scalar's verdicts has to be reflected here.
const char kConvergenceWarningDoc[] =
    "Issued by root_scalar when its solve on plain numbers (at record time, or outside a recording) ends without "
    "converging: maxiter iterations passed, the derivative went flat, or a NaN appeared. The value returned is the "
    "last iterate, not a root; the message names the iterations, the last x and |f(x)| there. A converged solve "
    "issues none. warnings.simplefilter('error', ConvergenceWarning) makes it an exception, and a root_scalar call "
    "that raises it records nothing: the recording goes on as if the call had not been made. While recording, the "
    "Newton block's own solve at the recording's inputs is the verdict where the objective holds a solver, or "
    "where it fails though the solve on plain numbers converged: then the warning comes after the block is "
    "recorded, and raised as an exception it leaves the block in the recording.";


// The calling flag must match the C function: METH_O hands over the single argument itself,
// METH_VARARGS a tuple, and METH_NOARGS passes null. Names with a leading underscore carry no
// docstring. The all-null row ends the table, and Python reads on past the array without it.
PyMethodDef kModuleMethods[] = {
    {"_trace_scope_active", traceScopeActive, METH_NOARGS, nullptr},
    {"_trace_scope_push", traceScopePush, METH_VARARGS, nullptr},
    {"_trace_scope_pop", traceScopePop, METH_NOARGS, nullptr},
    {"is_recording", moduleIsRecording, METH_NOARGS, kDocIsRecording},
    {"recording_passive_warnings", moduleRecordingPassiveWarnings, METH_NOARGS, kDocRecordingPassiveWarnings},
    {"clear_recording_passive_warnings", moduleClearRecordingPassiveWarnings, METH_NOARGS,
     kDocClearRecordingPassiveWarnings},
    {"version", moduleVersion, METH_NOARGS, kDocVersion},
    {"iif", moduleIif, METH_VARARGS, kDocIif},
    {"iand", moduleIand, METH_VARARGS, kDocIand},
    {"ior", moduleIor, METH_VARARGS, kDocIor},
    {"ixor", moduleIxor, METH_VARARGS, kDocIxor},
    {"inot", moduleInot, METH_O, kDocInot},
    {"lower_bound", moduleLowerBound, METH_VARARGS, kDocLowerBound},
    {"get", moduleGet, METH_VARARGS, kDocGet},
    {"masked_assign", moduleMaskedAssign, METH_VARARGS, kDocMaskedAssign},
    {"register_error_with_args", moduleRegisterErrorWithArgs, METH_VARARGS, kDocRegisterErrorWithArgs},
    {"register_error_array_with_args", moduleRegisterErrorArrayWithArgs, METH_VARARGS,
     kDocRegisterErrorArrayWithArgs},
    {"_context_begin", moduleContextBegin, METH_O, nullptr},
    {"_context_end", moduleContextEnd, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 tells Python that the module keeps its state in globals, as the pointers above do,
// and so does not support being initialised separately in sub-interpreters.
PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "_vexa_ng", kModuleDoc, -1, kModuleMethods,
                          nullptr, nullptr, nullptr, nullptr};

// Creates a type from its spec, keeps it (and its allocation and release slots when asked) and
// adds it to the module. False with the Python error pending.
bool addType(PyObject* module, const char* name, PyType_Spec* spec, PyTypeObject** global, KeptType* kept) {
    // The new reference is stored in the global before anything else can fail, and the later steps
    // only borrow it.
    PyObject* type = PyType_FromSpec(spec);
    if (!type) return false;
    *global = reinterpret_cast<PyTypeObject*>(type);
    if (kept) {
        kept->type = *global;
        // The slots are read through PyType_GetSlot because the stable ABI does not expose the
        // fields of a type object.
        kept->alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(*global, Py_tp_alloc));
        kept->free = reinterpret_cast<freefunc>(PyType_GetSlot(*global, Py_tp_free));
        if (!kept->alloc || !kept->free) {
            // PyType_GetSlot can return null without raising, so an error is set here; a false
            // return from this function must always have one pending.
            PyErr_Format(PyExc_SystemError, "type %s has no allocation or release slot", spec->name);
            return false;
        }
    }
    // The global keeps the reference PyType_FromSpec returned; the module gets one of its own.
    return PyModule_AddObjectRef(module, name, type) == 0;
}

// For types whose pointer is needed only inside the KeptType; the local variable merely satisfies
// addType, which has already copied the pointer into kept.
bool addKeptType(PyObject* module, const char* name, PyType_Spec* spec, KeptType& kept) {
    PyTypeObject* type = nullptr;
    return addType(module, name, spec, &type, &kept);
}

// Takes over the new reference in cls. A null cls means that creating the class failed with its
// error already set, which lets callers pass the PyErr_NewException call directly as the argument.
bool addClass(PyObject* module, const char* name, PyObject*& global, PyObject* cls) {
    if (!cls) return false;
    global = cls;
    if (PyModule_AddObjectRef(module, name, cls) < 0) {
        // Gives up the reference and resets the global, so it does not point to a class the module
        // never received.
        Py_CLEAR(global);
        return false;
    }
    return true;
}

// An empty table counts as success and adds nothing, so a feature may supply a table with only the
// end marker.
bool addFunctions(PyObject* module, PyMethodDef* table) {
    return table[0].ml_name == nullptr || PyModule_AddFunctions(module, table) == 0;
}

// Runs the setup as a chain on ok: after the first failure the remaining steps are skipped, which
// keeps that step's Python error as the one reported. A new step should follow the same pattern
// and leave an error pending when it fails.
PyObject* initialise() {
    // Comes first so that the optional engine pointers are settled before any type or function of
    // the module can be used.
    resolveLateExports();
    PyObject* module = PyModule_Create2(&kModuleDef, PYTHON_ABI_VERSION);
    if (!module) return nullptr;

    // The && operators stop at the first type that fails, so later specs are not even requested.
    bool ok = addKeptType(module, "idouble", idoubleTypeSpec(), g_idouble) &&
              addKeptType(module, "ibool", iboolTypeSpec(), g_ibool) &&
              addKeptType(module, "iint", iintTypeSpec(), g_iint) &&
              addKeptType(module, "Argument", argumentTypeSpec(), g_argument) &&
              addKeptType(module, "Result", resultTypeSpec(), g_result) &&
              addType(module, "Functions", functionsTypeSpec(), &g_functionsType, nullptr) &&
              addType(module, "Workspace", workspaceTypeSpec(), &g_workspaceType, nullptr) &&
              addType(module, "FunctionBranchManager", functionBranchManagerTypeSpec(),
                      &g_functionBranchManagerType, nullptr) &&
              addType(module, "IfBranchManager", ifBranchManagerTypeSpec(), &g_ifBranchManagerType, nullptr) &&
              addType(module, "passive", passiveTypeSpec(), &g_passiveType, nullptr) &&
              addType(module, "VEXAErrorCheck", errorCheckTypeSpec(), &g_errorCheckType, nullptr) &&
              addType(module, "CmpSwitch", cmpSwitchTypeSpec(), &g_cmpSwitchType, nullptr);
    ok = ok && PyModule_AddIntConstant(module, "SWITCH_JUMP", 1) == 0 &&
         PyModule_AddIntConstant(module, "SWITCH_KINK", 2) == 0;
    if (ok) {
        // Maps the kind name to its number for the numbers 0 to 6. The upper bound is written out
        // here, so a new kind in passiveWarningKindName needs it raised as well.
        PyObject* kinds = PyDict_New();
        ok = kinds != nullptr;
        for (int i = 0; ok && i <= 6; ++i) {
            PyObject* number = PyLong_FromLong(i);
            ok = number && PyDict_SetItemString(kinds, passiveWarningKindName(static_cast<uint32_t>(i)), number) == 0;
            // The dictionary took a reference of its own, so this one is dropped; number is null
            // if its creation failed, hence the X form.
            Py_XDECREF(number);
        }
        ok = ok && PyModule_AddObjectRef(module, "PASSIVE_WARNING_KINDS", kinds) == 0;
        Py_XDECREF(kinds);
    }
    // Because of the short circuit, an exception class is created only if the steps before it
    // succeeded, so no new reference is lost in a skipped addClass.
    ok = ok &&
         addClass(module, "BackendUnavailableWarning", g_backendUnavailableWarning,
                  PyErr_NewException("_vexa_ng.BackendUnavailableWarning", PyExc_RuntimeWarning, nullptr)) &&
         addClass(module, "UnseededReverseWarning", g_unseededReverseWarning,
                  PyErr_NewException("_vexa_ng.UnseededReverseWarning", PyExc_RuntimeWarning, nullptr)) &&
         addClass(module, "ConvergenceWarning", g_convergenceWarning,
                  PyErr_NewExceptionWithDoc("_vexa_ng.ConvergenceWarning", kConvergenceWarningDoc,
                                            PyExc_RuntimeWarning, nullptr)) &&
         addClass(module, "ComputeBlockError", g_computeBlockError,
                  PyErr_NewExceptionWithDoc("_vexa_ng.ComputeBlockError", kComputeBlockErrorDoc,
                                            PyExc_RuntimeError, nullptr));
    // The array types get their slots kept like the scalar ones, since they also go through
    // addKeptType.
    ok = ok && addKeptType(module, "ArrayNG", arrayNGTypeSpec(), g_arrayNG) &&
         addKeptType(module, "BoolArrayNG", boolArrayNGTypeSpec(), g_boolArrayNG);
    ok = ok && addFunctions(module, arrayFunctionTable()) && addFunctions(module, leastSquaresFunctionTable());
    ok = ok && addFunctions(module, blockFunctionTable());
    ok = ok && addFunctions(module, batchFunctionTable());
#ifdef VEXA_PYTHON_TEST_HOOKS
    // Present only in builds that define VEXA_PYTHON_TEST_HOOKS, so code outside the tests should
    // not depend on these functions.
    ok = ok && addFunctions(module, testHookFunctions());
    ok = ok && addFunctions(module, blockTestHookFunctions());
#endif
    if (ok) {
        // The module takes its own reference to the submodule, so the one returned here is
        // released on success and on failure alike.
        PyObject* math = createMathModule();
        ok = math && PyModule_AddObjectRef(module, "math", math) == 0;
        Py_XDECREF(math);
    }
    if (ok) {
        PyObject* builtins = PyImport_ImportModule("builtins");
        ok = builtins != nullptr;
        if (ok) {
            g_capturedMin = PyObject_GetAttrString(builtins, "min");
            // max is looked up only after min was found, because attribute lookups should not run
            // with an error pending.
            g_capturedMax = g_capturedMin ? PyObject_GetAttrString(builtins, "max") : nullptr;
            if (!g_capturedMin || !g_capturedMax) {
                // Leaves either both functions captured or neither.
                Py_CLEAR(g_capturedMin);
                Py_CLEAR(g_capturedMax);
                ok = false;
            }
            Py_DECREF(builtins);
        }
    }
    if (ok) {
        g_numpy = PyImport_ImportModule("numpy");
        // NumPy is optional, so a failed import is not a failure of this module. The error must be
        // cleared, since Python rejects an init function that returns a module with an exception
        // still set.
        if (!g_numpy) PyErr_Clear();
        // PyCapsule_Import compares this name with the one the client asks for, so it must stay
        // equal to module name plus attribute. The capsule keeps the name pointer without copying
        // it, which a string literal allows, and it needs no destructor because g_capi is not
        // allocated for it.
        PyObject* capsule = PyCapsule_New(&g_capi, "_vexa_ng._C_API", nullptr);
        ok = capsule && PyModule_AddObjectRef(module, "_C_API", capsule) == 0;
        Py_XDECREF(capsule);
    }
    if (!ok) {
        // Drops the only reference held here; the null return together with the pending error
        // makes the import raise.
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace
}  // namespace vexa_py

// Python finds this function by name, PyInit_ followed by the module name, so renaming the module
// means changing it along with the name in kModuleDef.
PyMODINIT_FUNC PyInit__vexa_ng(void) { return vexa_py::initialise(); }
