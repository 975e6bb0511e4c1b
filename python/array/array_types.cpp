// The array types. Their behaviour is not built yet: the types exist without a constructor and
// the array function table is empty.
#include "array/array_types.h"

namespace vexa_py {

namespace {

constexpr unsigned long kNotConstructible = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Slot kEmptySlots[] = {{0, nullptr}};

PyType_Spec kArrayNGSpec = {"vexa._vexa_ngg.ArrayNG", sizeof(PyObject), 0, kNotConstructible, kEmptySlots};
PyType_Spec kBoolArrayNGSpec = {"vexa._vexa_ngg.BoolArrayNG", sizeof(PyObject), 0, kNotConstructible, kEmptySlots};

PyMethodDef kArrayFunctions[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

PyType_Spec* arrayNGTypeSpec() { return &kArrayNGSpec; }
PyType_Spec* boolArrayNGTypeSpec() { return &kBoolArrayNGSpec; }
PyMethodDef* arrayFunctionTable() { return kArrayFunctions; }

}  // namespace vexa_py
