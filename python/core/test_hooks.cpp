#include "core/test_hooks.h"

#include <cstring>
#include <new>

#include "core/kernels.h"
#include "core/objects.h"
#include "core/trace.h"

namespace vexa_py {

namespace {

// The table of the last traced recording is kept until the next one starts (and left alone at
// exit, when the interpreter lock its release needs is gone).
CallSiteTable* g_lastTracedTable = nullptr;

PyObject* testTraceBegin(PyObject*, PyObject*) {
    delete g_lastTracedTable;
    g_lastTracedTable = nullptr;
    try {
        beginTracedRecording(nullptr);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject* testTraceEnd(PyObject*, PyObject*) {
    delete g_lastTracedTable;
    g_lastTracedTable = endTracedRecording().release();
    Py_RETURN_NONE;
}

// A double operand as a cell: an idouble's own cell, else a constant cell in holder.
bool realCell(PyObject* o, OptionalNgReal& holder, const NgReal*& cell) {
    if (NgReal_Check(o)) {
        cell = recordCellOf(o);
        return cell != nullptr;
    }
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    cell = &holder.emplaceConstant(v);
    return true;
}

// _test_kernel(kernel, *operands): runs one shared kernel with the site of the calling line (when
// the recording is traced) and returns its result as the module returns values.
//   ("unary", name, x)            unaryOpId, then compositeOpId; (id, result)
//   ("binary_vc", op, a, c) / ("binary_cv", op, c, b) / ("compare_vc", op, a, c)
//   ("classify", kind, x) / ("select", c, a, b) / ("copysign", a, b) / ("copysign_const", a, c)
//   ("bool_binary", op, a, b) / ("bool_not", a)
PyObject* testKernel(PyObject*, PyObject* args) {
    Py_ssize_t n = PyTuple_Size(args);
    if (n < 2) {
        PyErr_SetString(PyExc_TypeError, "_test_kernel(kernel, *operands)");
        return nullptr;
    }
    const char* kernel = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(args, 0), nullptr);
    if (!kernel) return nullptr;
    auto arg = [&](Py_ssize_t i) { return i < n ? PyTuple_GetItem(args, i) : Py_None; };
    const CallSiteRecord* site = captureCallSite(kernel);
    OptionalNgReal h1, h2;
    const NgReal* a = nullptr;
    const NgReal* b = nullptr;
    NgReal out(kResultCell);
    NgBool bout(kResultCell);

    if (std::strcmp(kernel, "unary") == 0) {
        const char* name = PyUnicode_AsUTF8AndSize(arg(1), nullptr);
        if (!name || !realCell(arg(2), h1, a)) return nullptr;
        int id = unaryOpId(name);
        int composite = id < 0 ? compositeOpId(name) : -1;
        if (id >= 0)
            recordUnary(out, id, *a, site);
        else if (composite >= 0)
            recordCompositeUnary(out, composite, *a, site);
        else
            return Py_BuildValue("(iO)", -1, Py_None);
        PyObject* r = NgReal_FromDouble(&out);
        if (!r) return nullptr;
        return Py_BuildValue("(iN)", id >= 0 ? id : composite, r);
    }
    if (std::strcmp(kernel, "bool_binary") == 0 || std::strcmp(kernel, "bool_not") == 0) {
        bool unaryNot = kernel[5] == 'n';
        PyObject* pa = arg(unaryNot ? 1 : 2);
        PyObject* pb = arg(3);
        if (!NgBool_Check(pa) || (!unaryNot && !NgBool_Check(pb))) {
            PyErr_SetString(PyExc_TypeError, "ibool operands expected");
            return nullptr;
        }
        const NgBool* ca = recordBoolCellOf(pa);
        const NgBool* cb = unaryNot ? ca : recordBoolCellOf(pb);
        if (!ca || !cb) return nullptr;
        if (unaryNot)
            recordBoolNot(bout, *ca, site);
        else
            recordBoolBinary(bout, static_cast<int>(PyLong_AsLong(arg(1))), *ca, *cb, site);
        return NgBool_FromBool(&bout);
    }
    if (std::strcmp(kernel, "select") == 0) {
        NgBool constant(PyObject_IsTrue(arg(1)) == 1);
        const NgBool* own = NgBool_Check(arg(1)) ? recordBoolCellOf(arg(1)) : &constant;
        if (!own) return nullptr;
        const NgBool& c = *own;
        if (!realCell(arg(2), h1, a) || !realCell(arg(3), h2, b)) return nullptr;
        recordSelect(out, c, *a, *b, site);
        return NgReal_FromDouble(&out);
    }
    if (std::strcmp(kernel, "copysign") == 0) {
        if (!realCell(arg(1), h1, a) || !realCell(arg(2), h2, b)) return nullptr;
        recordCopysign(out, *a, *b, site);
        return NgReal_FromDouble(&out);
    }
    if (std::strcmp(kernel, "copysign_const") == 0) {
        if (!realCell(arg(1), h1, a)) return nullptr;
        recordCopysignConst(out, *a, PyFloat_AsDouble(arg(2)), site);
        return NgReal_FromDouble(&out);
    }
    int op = static_cast<int>(PyLong_AsLong(arg(1)));
    if (op == -1 && PyErr_Occurred()) return nullptr;
    if (std::strcmp(kernel, "classify") == 0) {
        if (!realCell(arg(2), h1, a)) return nullptr;
        recordClassify(bout, op, *a, site);
        return NgBool_FromBool(&bout);
    }
    if (std::strcmp(kernel, "binary_vc") == 0 || std::strcmp(kernel, "compare_vc") == 0) {
        if (!realCell(arg(2), h1, a)) return nullptr;
        double c = PyFloat_AsDouble(arg(3));
        if (kernel[0] == 'b') {
            recordBinaryVarConst(out, op, *a, c, site);
            return NgReal_FromDouble(&out);
        }
        recordCompareVarConst(bout, op, *a, c, site);
        return NgBool_FromBool(&bout);
    }
    if (std::strcmp(kernel, "binary_cv") == 0) {
        if (!realCell(arg(3), h1, b)) return nullptr;
        recordBinaryConstVar(out, op, PyFloat_AsDouble(arg(2)), *b, site);
        return NgReal_FromDouble(&out);
    }
    PyErr_Format(PyExc_ValueError, "unknown kernel %s", kernel);
    return nullptr;
}

// _test_held_back(): how many released values the process holds back from reuse (recording_owner.h).
PyObject* testHeldBack(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(heldBackCount()); }

PyMethodDef kTestHooks[] = {
    {"_test_held_back", testHeldBack, METH_NOARGS, nullptr},
    {"_test_trace_begin", testTraceBegin, METH_NOARGS, nullptr},
    {"_test_trace_end", testTraceEnd, METH_NOARGS, nullptr},
    {"_test_kernel", testKernel, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* testHookFunctions() { return kTestHooks; }

}  // namespace vexa_py
