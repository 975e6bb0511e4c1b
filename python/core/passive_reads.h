// Reports of an active value read as a plain Python value, located at the calling Python line.
#pragma once

#include <utility>

#include "core/py_api.h"
#include "core/values.h"

namespace vexa_py {

// The innermost Python frame's (interned file name or null, line); (null, 0) without a frame.
std::pair<const char*, int> callerLocation();

// A process-wide copy of the characters, stable until the process ends.
const char* internFileName(const char* text);

// Registers an active-to-passive conversion of the cell when something records and it is active. A
// variable counts when it depends on an input or carries an adjoint to a mark_as_diff() leaf (the
// read loses that derivative as surely); so it does for the array reads below.
void reportPassiveRead(const NgReal& cell);
// The same without the flag test.
void reportPassiveReadUnchecked(const NgReal& cell);

// Registers the n cells from `cells` read as plain doubles (a buffer export, NumPy's conversion):
// one row of kind IDOUBLE_PTR2DOUBLE_PTR counting the cells that hold a variable of the calling
// thread's recording, when there is one. Nothing while nothing records.
void reportPassiveArrayRead(const NgReal* cells, Py_ssize_t n);
// The n bools from `cells` read as plain bools: one IBOOL2BOOL conversion per random element.
void reportPassiveBoolArrayRead(const NgBool* cells, Py_ssize_t n);

}  // namespace vexa_py
