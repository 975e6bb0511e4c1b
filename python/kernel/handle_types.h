// Argument and Result: the handles of a sealed recording's marked inputs and outputs (one varIdx
// each, and for a Result the value kind its creator stamped on it), and CmpSwitch, the read-only
// Python form of one row of a tape's switch registry.
#pragma once

#include <cstdint>

#include "core/py_api.h"
#include "vexaNG/VEXAFunctions.h"

namespace vexa_py {

struct ArgumentObject {
    PyObject_HEAD
    uint64_t code;
};

// Value-kind stamps of a Result.
enum ResultKindStamp : uint8_t { kStampNone = 0, kStampDouble = 1, kStampInt = 2, kStampBool = 3 };

struct ResultObject {
    PyObject_HEAD
    uint64_t code;
    uint8_t kindStamp;
};

PyType_Spec* argumentTypeSpec();
PyType_Spec* resultTypeSpec();
PyType_Spec* cmpSwitchTypeSpec();

// New handles (allocated through the types' kept allocation slots); null with the memory error set.
PyObject* newArgument(uint64_t code);
PyObject* newResult(uint64_t code, uint8_t kindStamp);

// A CmpSwitch for one row of the switch registry; null with a Python error set.
PyObject* newCmpSwitch(const vexaNG::CmpSwitchRecord& row);

}  // namespace vexa_py
