// The ibool type: the module's active bool, the result of comparisons that depend on an input.
#include "core/discrete_types.h"
#include "core/objects.h"

namespace vexa_py {

namespace {

PyType_Slot kIboolSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iboolDealloc)},
    {0, nullptr},
};

PyType_Spec kIboolSpec = {"vexa._vexa_ngg.ibool", sizeof(IboolObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                          kIboolSlots};

}  // namespace

PyType_Spec* iboolTypeSpec() { return &kIboolSpec; }

}  // namespace vexa_py
