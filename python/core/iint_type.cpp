// The iint type: the module's active 64-bit integer.
#include "core/discrete_types.h"
#include "core/objects.h"

namespace vexa_py {

namespace {

PyType_Slot kIintSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iintDealloc)},
    {0, nullptr},
};

PyType_Spec kIintSpec = {"vexa._vexa_ngg.iint", sizeof(IintObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                         kIintSlots};

}  // namespace

PyType_Spec* iintTypeSpec() { return &kIintSpec; }

}  // namespace vexa_py
