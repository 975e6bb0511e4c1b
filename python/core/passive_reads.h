// Reports of an active value read as a plain Python value, located at the calling Python line.
#pragma once

#include <utility>
#include <vector>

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

// The calling thread's live passive-warning rows (those of its open recording), in row order.
std::vector<PassiveWarning> livePassiveWarnings();

// One UserWarning when the live rows hold reads that `before` (an earlier livePassiveWarnings()) did
// not: a new row, or a row whose count grew. Its text is `head`, then the reads (" at file:line
// (kind, count n)", the first four), then `tail`. True when there was none or the warning was issued;
// false, with the exception pending, when a warnings filter raised it.
bool warnOfPassiveReadsSince(const std::vector<PassiveWarning>& before, const char* head, const char* tail);

}  // namespace vexa_py
