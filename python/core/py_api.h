// The one way the module includes Python: the limited API of CPython 3.11 (abi3).
#pragma once

#ifndef Py_LIMITED_API
#  define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
