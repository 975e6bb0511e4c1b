// Test builds only: what a workspace's last block drive latched, as the tests read it.
#include "blocks/blocks.h"
#include "core/module_globals.h"
#include "kernel/kernel_objects.h"

namespace vexa_py {

namespace {

// _test_block_errors(workspace) -> [(block index, code, message), ...] in latch order.
PyObject* testBlockErrors(PyObject*, PyObject* workspace) {
    if (!g_workspaceType || !Py_IS_TYPE(workspace, g_workspaceType)) {
        PyErr_SetString(PyExc_TypeError, "_test_block_errors: expected a Workspace");
        return nullptr;
    }
    CBExec* exec = asWorkspace(workspace)->adaptor->execRecord();
    const uint64_t n = VEXAPI_Ctl_CBExecErrorCount(exec);
    PyObject* list = PyList_New(0);
    for (uint64_t i = 0; list && i < n; ++i) {
        PyObject* row = Py_BuildValue("(Lis)", static_cast<long long>(VEXAPI_Ctl_CBExecErrorAtBlock(exec, i)),
                                      static_cast<int>(VEXAPI_Ctl_CBExecErrorAtCode(exec, i)),
                                      VEXAPI_Ctl_CBExecErrorAtMessage(exec, i));
        if (!row || PyList_Append(list, row) != 0) Py_CLEAR(list);
        Py_XDECREF(row);
    }
    return list;
}

}  // namespace

PyMethodDef* blockTestHookFunctions() {
    static PyMethodDef table[] = {
        {"_test_block_errors", testBlockErrors, METH_O, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

}  // namespace vexa_py
