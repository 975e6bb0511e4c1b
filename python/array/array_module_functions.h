// The module functions of the array layer: the ufunc tables by name, the explicit recorded select
// and the size probe of a sealed tape.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

// _dispatch_ufunc(name, x) or (name, a, b)
PyObject* moduleDispatchUfunc(PyObject* module, PyObject* args);
// where_arr(cond, a, b)
PyObject* moduleWhereArr(PyObject* module, PyObject* args);
// _tape_stats(functions) -> (op records, variable slots)
PyObject* moduleTapeStats(PyObject* module, PyObject* functions);

extern const char kDocWhereArr[];

}  // namespace vexa_py
