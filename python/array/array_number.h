// ArrayNG's number slots and rich comparison: the binary operators hand their operands (in the
// order Python gives them) to the elementwise kernels under their call-site keys; the unary ones
// loop here.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyObject* arrayNbAdd(PyObject* a, PyObject* b);
PyObject* arrayNbSubtract(PyObject* a, PyObject* b);
PyObject* arrayNbMultiply(PyObject* a, PyObject* b);
PyObject* arrayNbTrueDivide(PyObject* a, PyObject* b);
PyObject* arrayNbPower(PyObject* a, PyObject* b, PyObject* modulus);
PyObject* arrayNegative(PyObject* self);
PyObject* arrayPositive(PyObject* self);
PyObject* arrayAbsolute(PyObject* self);
PyObject* arrayRichCompare(PyObject* self, PyObject* other, int op);

}  // namespace vexa_py
