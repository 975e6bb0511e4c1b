// The object layouts of Functions and Workspace and the operations they share with other parts of
// the module (batched evaluation, client-block callbacks).
#pragma once

#include <cstdint>
#include <memory>

#include "core/py_api.h"
#include "core/trace.h"
#include "kernel/workspace_adaptor.h"

namespace vexa_py {

struct FunctionsObject {
    PyObject_HEAD
    std::shared_ptr<vexaNG::VEXAFunctions>* session;  // owned holder of the shared reference
    uint8_t lastForwardUsedCompiled;
    uint8_t lastReverseUsedCompiled;
    int32_t defaultKind;
    CallSiteTable* callSites;
};

struct WorkspaceObject {
    PyObject_HEAD
    NgWsAny* adaptor;
    PyObject* owner;  // the Functions object
};

// One workspace kind Python code names.
struct WorkspaceKindRow {
    const char* name;
    int32_t kindIndex;
    unsigned lanes;
    uint32_t kindBit;
};
extern const WorkspaceKindRow kWorkspaceKindTable[4];

// 0 with *row set; -1 for an unknown name; -2 when a block lacks the row's bit (its name in
// *blockName when given). A null or empty name and "auto" choose "avx2" when every block supports
// it, else "scalar".
int resolveWorkspaceKind(const vexaNG::VEXAFunctions& session, const char* name, const WorkspaceKindRow** row,
                         const char** blockName);

// True, with RuntimeError set, while the session's recording is open (on any thread) or after it
// was lost with the thread that made it: `op` names the refusing call and `what` what would have
// replayed the sealed tape ("a workspace").
bool refuseWithoutSealedRecording(const vexaNG::VEXAFunctions& session, const char* op, const char* what);

// The Python handle checks and scalar conversion of the workspace setters.
bool checkSettableHandle(const Tape* tape, uint64_t code, const char* method, PyObject* handle);
enum ValueKind : int { kValueDouble = 0, kValueInt = 1, kValueBool = 2 };
bool coerceScalar(PyObject* value, int kind, const char* method, double* d, int64_t* i, uint8_t* b);

// The value kind of an Argument or Result (its bank, or a constant-pool Result's stamp), the short
// name of a bank, and the check of a handle against the planes of a tape (its adjoint plane when
// asked) that the workspace readers make; false with a ValueError naming method.
int handleValueKind(PyObject* handle);
const char* bankName(unsigned bank);
bool checkReadableCode(const Tape* tape, uint64_t code, const char* method, PyObject* handle, bool adjoint);

// The first Python exception raised inside a replay callback, re-raised by the replaying call.
void capturePythonError();
bool restoreCapturedPythonError();

inline FunctionsObject* asFunctions(PyObject* o) { return reinterpret_cast<FunctionsObject*>(o); }
inline WorkspaceObject* asWorkspace(PyObject* o) { return reinterpret_cast<WorkspaceObject*>(o); }

}  // namespace vexa_py
