// Module functions of recorded control flow, error checks and the module queries, entered in the
// module's method table.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

// Recorded control flow.
PyObject* moduleIif(PyObject* module, PyObject* args);
PyObject* moduleIand(PyObject* module, PyObject* args);
PyObject* moduleIor(PyObject* module, PyObject* args);
PyObject* moduleIxor(PyObject* module, PyObject* args);
PyObject* moduleInot(PyObject* module, PyObject* x);
PyObject* moduleLowerBound(PyObject* module, PyObject* args);
PyObject* moduleGet(PyObject* module, PyObject* args);
PyObject* moduleMaskedAssign(PyObject* module, PyObject* args);

// Error checks and module queries.
PyObject* moduleIsRecording(PyObject* module, PyObject* unused);
PyObject* moduleRecordingPassiveWarnings(PyObject* module, PyObject* unused);
PyObject* moduleClearRecordingPassiveWarnings(PyObject* module, PyObject* unused);
PyObject* moduleVersion(PyObject* module, PyObject* unused);
PyObject* moduleRegisterErrorWithArgs(PyObject* module, PyObject* args);
PyObject* moduleRegisterErrorArrayWithArgs(PyObject* module, PyObject* args);
PyObject* moduleContextBegin(PyObject* module, PyObject* name);
PyObject* moduleContextEnd(PyObject* module, PyObject* id);

extern const char kDocIif[];
extern const char kDocIand[];
extern const char kDocIor[];
extern const char kDocIxor[];
extern const char kDocInot[];
extern const char kDocLowerBound[];
extern const char kDocGet[];
extern const char kDocMaskedAssign[];
extern const char kDocIsRecording[];
extern const char kDocVersion[];
extern const char kDocRegisterErrorWithArgs[];
extern const char kDocRegisterErrorArrayWithArgs[];
extern const char kDocRecordingPassiveWarnings[];
extern const char kDocClearRecordingPassiveWarnings[];

}  // namespace vexa_py
