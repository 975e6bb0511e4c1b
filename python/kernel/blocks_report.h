// The Functions methods that look into the sealed tape's compute-block tree (listing, lookups,
// outline, per-run block state on a workspace) and render the engine's Markdown tape report.
#pragma once

#include "core/py_api.h"

namespace vexa_py {

PyObject* functionsBlocks(PyObject* self, PyObject*);
PyObject* functionsFindBlock(PyObject* self, PyObject* name);
PyObject* functionsFindBlocks(PyObject* self, PyObject* name);
PyObject* functionsBlockByPath(PyObject* self, PyObject* path);
PyObject* functionsPrintBlocks(PyObject* self, PyObject* args);
PyObject* functionsBlockState(PyObject* self, PyObject* args);
PyObject* functionsBlockStates(PyObject* self, PyObject* workspace);
PyObject* functionsTraceReport(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* functionsTraceToc(PyObject* self, PyObject*);
PyObject* functionsTraceRange(PyObject* self, PyObject* args, PyObject* kwds);

extern const char kBlocksDoc[];
extern const char kFindBlockDoc[];
extern const char kFindBlocksDoc[];
extern const char kBlockByPathDoc[];
extern const char kPrintBlocksDoc[];
extern const char kBlockStateDoc[];
extern const char kBlockStatesDoc[];
extern const char kTraceReportDoc[];
extern const char kTraceTocDoc[];
extern const char kTraceRangeDoc[];

}  // namespace vexa_py
