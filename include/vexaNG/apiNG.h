/* vexa-ng: the C interface of the engine.
 *
 * Every function the engine exports and every record that crosses the interface is declared here.
 * The engine never throws across this interface and never aborts on exhaustion: failures are
 * reported through VEXAPI_Ctl_GetLastError, return values and the replay statistics.
 *
 * Sections follow the engine's subsystems; keep additions inside their own section.
 */
#ifndef VEXANG_APING_H
#define VEXANG_APING_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#  include <stdbool.h>
#endif

#if defined(_WIN32)
#  if defined(VEXA_BUILDING_ENGINE)
#    define VEXAPI __declspec(dllexport)
#  else
#    define VEXAPI __declspec(dllimport)
#  endif
#else
/* GCC: a client calls each export through its GOT entry, without the PLT stub. */
#  if defined(__GNUC__) && !defined(__clang__) && defined(__has_attribute)
#    if __has_attribute(noplt)
#      define VEXAPI __attribute__((visibility("default"), noplt))
#    endif
#  endif
#  ifndef VEXAPI
#    define VEXAPI __attribute__((visibility("default")))
#  endif
#endif
/* The exported variables (an export's attributes may apply to functions only). */
#if defined(_WIN32)
#  define VEXAPI_DATA VEXAPI
#else
#  define VEXAPI_DATA __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#  define VEXA_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#  define VEXA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---------------------------------------------------------------------------------------------
 * Shared types
 * ------------------------------------------------------------------------------------------- */

/* A variable code: slot index << 4 | kind nibble; 40 bits used; 0 means passive. */
typedef uint64_t varIdx;
/* A handle of the handle family: varIdx | recording-session generation << 40. */
typedef uint64_t GHandle;

/* A source location passed by clients to the _DBG exports (88 bytes). */
typedef struct CallSiteRecord {
    const char* file;
    uint32_t line;
    uint32_t column;
    const char* function;
    const char* text1;
    const char* text2;
    const char* text3;
    const char* text4;
    const char* text5;
    const char* text6;
    int32_t extra;
    const char* via;
} CallSiteRecord;
VEXA_STATIC_ASSERT(sizeof(CallSiteRecord) == 88, "CallSiteRecord is 88 bytes");
VEXA_STATIC_ASSERT(offsetof(CallSiteRecord, function) == 16, "CallSiteRecord.function at 16");
VEXA_STATIC_ASSERT(offsetof(CallSiteRecord, text5) == 56, "CallSiteRecord.text5 at 56");
VEXA_STATIC_ASSERT(offsetof(CallSiteRecord, extra) == 72, "CallSiteRecord.extra at 72");
VEXA_STATIC_ASSERT(offsetof(CallSiteRecord, via) == 80, "CallSiteRecord.via at 80");

/* One op record decoded (40 bytes). */
typedef struct DecodedEntry {
    uint8_t opcode;
    uint8_t arity;
    uint8_t reserved[6];
    uint64_t result;
    uint64_t operand1;
    uint64_t operand2;
    const CallSiteRecord* site;
} DecodedEntry;
VEXA_STATIC_ASSERT(sizeof(DecodedEntry) == 40, "DecodedEntry is 40 bytes");
VEXA_STATIC_ASSERT(offsetof(DecodedEntry, result) == 8, "DecodedEntry.result at 8");
VEXA_STATIC_ASSERT(offsetof(DecodedEntry, site) == 32, "DecodedEntry.site at 32");

/* A recording option {key, value}: 1 chunk bytes, 2 disable slot reuse, 3 call-site tracking,
 * 4 inputs as random, 5 switch-class mask. */
typedef struct RecordingOption {
    uint64_t key;
    uint64_t value;
} RecordingOption;
VEXA_STATIC_ASSERT(sizeof(RecordingOption) == 16, "RecordingOption is 16 bytes");

/* One active-to-passive conversion site (40 bytes). */
typedef struct PassiveWarning {
    const char* site;
    uint64_t line;
    uint64_t column;
    uint64_t count;
    uint32_t kind;
} PassiveWarning;
VEXA_STATIC_ASSERT(sizeof(PassiveWarning) == 40, "PassiveWarning is 40 bytes");
VEXA_STATIC_ASSERT(offsetof(PassiveWarning, kind) == 32, "PassiveWarning.kind at 32");

/* One row of the switch registry (48 bytes, also the tape stream's form). */
typedef struct CmpSwitch {
    uint64_t g;
    uint64_t result;
    uint64_t entry_index;
    uint32_t op;
    uint32_t origin;
    uint8_t a_is_const;
    uint8_t b_is_const;
    uint8_t is_assert;
    uint8_t reserved[5];
    double g_record;
} CmpSwitch;
VEXA_STATIC_ASSERT(sizeof(CmpSwitch) == 48, "CmpSwitch is 48 bytes");
VEXA_STATIC_ASSERT(offsetof(CmpSwitch, op) == 24, "CmpSwitch.op at 24");
VEXA_STATIC_ASSERT(offsetof(CmpSwitch, a_is_const) == 32, "CmpSwitch.a_is_const at 32");
VEXA_STATIC_ASSERT(offsetof(CmpSwitch, g_record) == 40, "CmpSwitch.g_record at 40");

/* A passive array interned in the constant pool for reads by an active index (24 bytes). */
typedef struct ArrayDescriptor {
    uint8_t kind;
    uint8_t reserved[7];
    uint64_t pool_offset;
    uint64_t length;
} ArrayDescriptor;
VEXA_STATIC_ASSERT(sizeof(ArrayDescriptor) == 24, "ArrayDescriptor is 24 bytes");
VEXA_STATIC_ASSERT(offsetof(ArrayDescriptor, pool_offset) == 8, "ArrayDescriptor.pool_offset at 8");

/* ---------------------------------------------------------------------------------------------
 * Recording core: thread state, errors, recording flags, versions
 * ------------------------------------------------------------------------------------------- */

/* 3 sessions exhausted, 2 code overflow, 4 tape load failed, 7 the stop found a record that
 * computes a random value from a frozen leaf whose record-time value was never kept (the stop
 * returns no tape), 8 a recorder met an operand of another value class than its operation reads
 * (a bool's or an integer's address or handle given as a double's, a double as a select's
 * condition; the operation is dropped, the recording pauses and stops with no tape) or a solver
 * block's configure met a code its block cannot read or write (a start that is a number's cell, a
 * frozen value the tape does not keep or computed after the block opened; an unknown made after
 * its close: nothing is stored, the notice names the cause), 1 allocation
 * failure, 6 scalar adjoint tap on a per-lane variable, 0 none (first that applies).
 *
 * A failure that drops an operation (errors 1, 2 and 8 on the recording path) fails the recording
 * for good: VEXAPI_Ctl_ClearError clears the thread's error bytes, and VEXAPI_Ctl_ResumeRecording
 * after it records on, but the stop of that recording returns no tape, whatever was cleared or
 * resumed, and sets the error of its first failure again so that the caller reads why. A
 * recording that never failed is not changed by a clear. */
VEXAPI int VEXAPI_Ctl_GetLastError(void);
VEXAPI void VEXAPI_Ctl_ClearError(void);

VEXAPI int VEXAPI_Ctl_IsRecording(void);
/* 1 while a recording is open on the calling thread, paused or not, whoever started it. */
VEXAPI int VEXAPI_Ctl_IsRecordingOpen(void);
/* Pauses do not nest: a resume ends the pause whoever opened it, so a function that pauses and
 * resumes inside its caller's paused stretch resumes the recording, and the caller's later writes
 * are recorded. A function that pauses guards its pause:
 *   bool was = VEXAPI_Ctl_IsRecording(); if (was) VEXAPI_Ctl_PauseRecording();
 *   ... if (was) VEXAPI_Ctl_ResumeRecording();
 * A recording paused by a failure resumes only after VEXAPI_Ctl_ClearError, and still stops with
 * no tape. */
VEXAPI void VEXAPI_Ctl_PauseRecording(void);
VEXAPI void VEXAPI_Ctl_ResumeRecording(void);

VEXAPI void VEXAPI_Ctl_RegisterRecordingFlag(uint8_t* flag);
VEXAPI void VEXAPI_Ctl_UnregisterRecordingFlag(const uint8_t* flag);
/* Two recording flags of the engine's own, right from when the library loads (before any client
 * code runs) and written by the engine alone with relaxed atomic byte stores: the record flag, a
 * registered flag, is 1 while any thread of the process records (open and not paused); the
 * lifetime flag is 1 while any thread holds an open recording, paused or not. Else 0. The C++ value
 * cells of VEXAValues.h test the lifetime flag before every engine call (a cell written in a paused
 * stretch clears its address there); a client only reads them, as relaxed atomic bytes. */
extern VEXAPI_DATA uint8_t VEXAPI_cell_lifetime_flag;
extern VEXAPI_DATA uint8_t VEXAPI_cell_record_flag;

VEXAPI const char* VEXAPI_Ctl_Version(void);
VEXAPI int VEXAPI_Ctl_AbiRevision(void);
VEXAPI int VEXAPI_Ctl_IRVersion(void);
VEXAPI void VEXAPI_Ctl_ReleaseMem(const void* p);

VEXAPI uint64_t VEXAPI_Ctl_Test_GetSessionGen(void);
VEXAPI void VEXAPI_Ctl_Test_SetSessionCounter(uint64_t value);

/* ---------------------------------------------------------------------------------------------
 * Recording core: tape store
 * ------------------------------------------------------------------------------------------- */

VEXAPI uint64_t VEXAPI_CheckPoint(void);
VEXAPI uint64_t VEXAPI_CheckPoint_DBG(const CallSiteRecord* site);

/* ---------------------------------------------------------------------------------------------
 * Recording control (start, stop, options, passive warnings)
 * ------------------------------------------------------------------------------------------- */

/* A recorded tape, owned by the caller from StopRecording until VEXAPI_Ctl_FreeTape. */
#ifdef __cplusplus
} /* extern "C" */
namespace vexang { struct Tape; }
typedef vexang::Tape Tape;
extern "C" {
#else
typedef struct Tape Tape;
#endif

/* Active-to-passive handler: called with the PassiveWarning kind and the user pointer. */
typedef void (*VEXAPI_A2PHandler)(uint32_t kind, void* user);

VEXAPI void VEXAPI_Ctl_StartRecording(void);
/* Entries applied in order when legal (later ones win); null or count 0 = defaults. */
VEXAPI void VEXAPI_Ctl_StartRecordingWithOptions(const RecordingOption* options, uint64_t count);
VEXAPI int VEXAPI_Ctl_RecordingOptionLegal(uint64_t key, uint64_t value);
/* The sealed tape, or null without a recording or after a failure. */
VEXAPI Tape* VEXAPI_Ctl_StopRecording(void);
VEXAPI void VEXAPI_Ctl_SetCallSiteTracking(const void* unused, uint64_t unused2);

VEXAPI void VEXAPI_Ctl_SetBreakOnOpPos(uint64_t position);
VEXAPI uint64_t VEXAPI_Ctl_GetBreakOnOpPos(void);

VEXAPI void VEXAPI_Ctl_SetCustomA2PHandler(VEXAPI_A2PHandler handler, void* user);
VEXAPI void VEXAPI_Ctl_GetCustomA2PHandler(VEXAPI_A2PHandler* handler, void** user);
VEXAPI void VEXAPI_Ctl_SetBreakOnActiveBoolConversion(uint8_t on);
VEXAPI uint8_t VEXAPI_Ctl_A2PSeverityOf(uint32_t kind);

VEXAPI uint64_t VEXAPI_Ctl_GetPassiveWarningsCount(void);
VEXAPI int VEXAPI_Ctl_GetPassiveWarning(uint64_t index, PassiveWarning* out);
VEXAPI uint64_t VEXAPI_Ctl_GetPassiveWarningsCountAtLeast(uint8_t severity);
VEXAPI void VEXAPI_Ctl_ClearPassiveWarnings(void);
VEXAPI uint64_t VEXAPI_Ctl_GetTapePassiveWarningsCount(const Tape* tape);
VEXAPI int VEXAPI_Ctl_GetTapePassiveWarning(const Tape* tape, uint64_t index, PassiveWarning* out);
VEXAPI uint64_t VEXAPI_Ctl_GetTapePassiveWarningsCountAtLeast(const Tape* tape, uint8_t severity);
VEXAPI void VEXAPI_Ctl_ClearTapePassiveWarnings(Tape* tape);

VEXAPI uint64_t VEXAPI_Ctl_MapChunkCount(void);
VEXAPI uint64_t VEXAPI_Ctl_MapOpCount(void);

/* ---------------------------------------------------------------------------------------------
 * Address map, handles, marking, variable lifecycle
 *
 * The engine knows a client's active value only by its address. An address names its variable
 * until a recorder writes a result there (its out address), VEXAPI_Assign rebinds it, or
 * VEXAPI_VarConstructor / VEXAPI_VarDestructor clears it; a plain C assignment is not seen. A value
 * at an address bound to no variable is a constant, read when a recorder takes it as an operand.
 *
 * A paused stretch (VEXAPI_Ctl_PauseRecording) records nothing, and everything written in it is a
 * constant of the tape: while the calling thread's recording is paused, every export that writes
 * at a client address (a recorder's out address, the destination of an assignment, a masked
 * assignment or a literal, of doubles, bools and integers alike) and every constructor or
 * destructor clears that address in the recording, so that it holds the number written; a handle
 * such an export consumes is released, a handle-held destination (VEXAPI_G_MaskAssign and its bool
 * and integer forms) becomes the passive handle 0 and takes the source's value (where no branch
 * mask is in force: below), and VEXAPI_VarGDestructor releases its handle. An assignment of an address to itself
 * (VEXAPI_Assign(&t, &t, 0), a masked assignment from t to t) writes nothing and keeps its variable.
 * A masked write (a masked assignment or a literal, of any type and form) keeps the branch mask:
 * inside an arm the recording opened on a random condition its destination names a select on the
 * mask, recorded as while recording, between the constant of the number written (the source's
 * variable is never read) and the variable the destination held; under a passive false mask the
 * destination keeps its old value and binding (below). Branch scopes opened in a pause leave the
 * mask alone. Nothing else changes in a pause: nothing else is recorded or marked, and a handle
 * export returns 0. A recording paused by a failure, or none, changes no binding.
 * ------------------------------------------------------------------------------------------- */

/* Inputs: the address names a fresh input variable (its old binding is dropped). The WithFlags
 * forms accept the kind nibbles 1, 3, 5 and 7 only (others: 0, no change). */
VEXAPI uint64_t VEXAPI_MarkAsInput(double* x);
VEXAPI uint64_t VEXAPI_MarkAsInputNoDiff(double* x);
VEXAPI uint64_t VEXAPI_MarkAsInputScalar(double* x);
VEXAPI uint64_t VEXAPI_MarkAsInputScalarNoDiff(double* x);
VEXAPI uint64_t VEXAPI_MarkAsInputWithFlags(double* x, int kind);
VEXAPI uint64_t VEXAPI_MarkAsInput_DBG(double* x, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_MarkAsInputNoDiff_DBG(double* x, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_MarkAsInputScalar_DBG(double* x, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_MarkAsInputScalarNoDiff_DBG(double* x, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_MarkAsInputWithFlags_DBG(double* x, int kind, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_MarkAsInput(GHandle* h);
VEXAPI uint64_t VEXAPI_G_MarkAsInputNoDiff(GHandle* h);
VEXAPI uint64_t VEXAPI_G_MarkAsInputScalar(GHandle* h);
VEXAPI uint64_t VEXAPI_G_MarkAsInputScalarNoDiff(GHandle* h);
VEXAPI uint64_t VEXAPI_G_MarkAsInputWithFlags(GHandle* h, int kind);
VEXAPI uint64_t VEXAPI_G_MarkAsInput_DBG(GHandle* h, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_MarkAsInputNoDiff_DBG(GHandle* h, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_MarkAsInputScalar_DBG(GHandle* h, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_MarkAsInputScalarNoDiff_DBG(GHandle* h, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_MarkAsInputWithFlags_DBG(GHandle* h, int kind, const CallSiteRecord* site);

/* Diff leaves (frozen at their record-time value). */
VEXAPI uint64_t VEXAPI_MarkAsDiff(double* x);
VEXAPI uint64_t VEXAPI_MarkAsDiffScalar(double* x);
VEXAPI uint64_t VEXAPI_MarkAsDiff_DBG(double* x, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_MarkAsDiffScalar_DBG(double* x, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_MarkAsDiff(GHandle* h);
VEXAPI uint64_t VEXAPI_G_MarkAsDiffScalar(GHandle* h);
VEXAPI uint64_t VEXAPI_G_MarkAsDiff_DBG(GHandle* h, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_MarkAsDiffScalar_DBG(GHandle* h, const CallSiteRecord* site);

/* Adjoint taps. The scalar form on a per-lane variable sets error 6 and returns 0. */
VEXAPI uint64_t VEXAPI_MarkAdjointTap(double* x);
VEXAPI uint64_t VEXAPI_MarkAdjointTapScalar(double* x);
VEXAPI uint64_t VEXAPI_MarkAdjointTap_DBG(double* x, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_MarkAdjointTapScalar_DBG(double* x, const CallSiteRecord* site);

/* Outputs: the variable the address names at the call, or its value as a constant when it names
 * none. */
VEXAPI uint64_t VEXAPI_MarkAsOutput(double* x);
VEXAPI uint64_t VEXAPI_MarkAsOutput_DBG(double* x, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_MarkAsOutput(GHandle* h, double value);
VEXAPI uint64_t VEXAPI_G_MarkAsOutput_DBG(GHandle* h, double value, const CallSiteRecord* site);

/* Print marks (value tracing during replays). */
VEXAPI uint64_t VEXAPI_MarkAsPrint(const void* x, const char* label);
VEXAPI uint64_t VEXAPI_MarkAsPrint_DBG(const void* x, const char* label, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_MarkAsPrintWithDbg(const void* x, const char* label, uint64_t user);
VEXAPI uint64_t VEXAPI_MarkAsPrintWithDbg_DBG(const void* x, const char* label, uint64_t user,
                                              const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_MarkAsPrint(const GHandle* h, const char* label);
VEXAPI uint64_t VEXAPI_G_MarkAsPrint_DBG(const GHandle* h, const char* label, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_MarkAsPrintWithDbg(const GHandle* h, const char* label, uint64_t user);
VEXAPI uint64_t VEXAPI_G_MarkAsPrintWithDbg_DBG(const GHandle* h, const char* label, uint64_t user,
                                                const CallSiteRecord* site);

/* Queries on the calling thread's recording (0 unless it records). */
VEXAPI uint64_t VEXAPI_Ctl_GetVarIdx(const void* address);
VEXAPI uint64_t VEXAPI_Ctl_BoolGetVarIdx(const void* address);
VEXAPI int VEXAPI_Ctl_BoolIsRandom(const void* address);
VEXAPI int VEXAPI_Ctl_CaptureFrozenValue(uint64_t code, double value);
VEXAPI uint64_t VEXAPI_Ctl_GResolveHandle(GHandle handle);
VEXAPI uint64_t VEXAPI_Ctl_GetVarInfo(uint64_t code);

/* Variable lifecycle and assignment. Outside a recording all of these do nothing (0 where they
 * return a value), except what a paused stretch clears and releases (above). Constructors and destructors of doubles and bools clear the address's binding;
 * the _DBG names that share a plain body ignore their site. Clear an address after giving it a plain
 * value that a recorder will read (a variable declared inside a loop, `sum = 0.0;`): otherwise it
 * still names the variable an earlier object there had. Clear an object's doubles before its
 * memory is freed or reused (the end of a scope, a container's elements), so that the next object
 * there does not inherit their variables. */
VEXAPI void VEXAPI_VarConstructor(const void* address);
VEXAPI void VEXAPI_VarConstructor_DBG(double* address, const CallSiteRecord* site);
VEXAPI void VEXAPI_VarDestructor(const void* address);
VEXAPI void VEXAPI_VarDestructor_DBG(const void* address, const CallSiteRecord* site);
VEXAPI void VEXAPI_BoolConstructor(const void* address);
VEXAPI void VEXAPI_BoolConstructor_DBG(const void* address, const CallSiteRecord* site);
VEXAPI void VEXAPI_BoolDestructor(const void* address);
VEXAPI void VEXAPI_BoolDestructor_DBG(const void* address, const CallSiteRecord* site);
VEXAPI void VEXAPI_BoolConstructorConst(const void* address);
VEXAPI void VEXAPI_BoolConstructorConst_DBG(const void* address, const CallSiteRecord* site);
/* Binding copies (move 0: one more reference) or moves (the source becomes passive): the
 * destination names the source's variable, or none when the source names none. Call it wherever
 * the client copies or moves an active value (`a = b;`, a container that moves its elements). */
VEXAPI void VEXAPI_Assign(const void* source, void* destination, int move);
VEXAPI void VEXAPI_Assign_DBG(const void* source, void* destination, int move, const CallSiteRecord* site);
VEXAPI void VEXAPI_AssignG(GHandle source, void* destination, int move);
VEXAPI void VEXAPI_AssignG_DBG(GHandle source, void* destination, int move, const CallSiteRecord* site);
VEXAPI void VEXAPI_BoolAssignG(GHandle source, void* destination, int move);
VEXAPI void VEXAPI_BoolAssignG_DBG(GHandle source, void* destination, int move, const CallSiteRecord* site);
VEXAPI void VEXAPI_iIntAssignG(GHandle source, void* destination, int move);
VEXAPI void VEXAPI_iIntAssignG_DBG(GHandle source, void* destination, int move, const CallSiteRecord* site);
/* A handle owning one reference on the address's variable (0 for a passive address). */
VEXAPI GHandle VEXAPI_G_FromVar(const void* address);
VEXAPI GHandle VEXAPI_G_FromVar_DBG(const void* address, const CallSiteRecord* site);
VEXAPI GHandle VEXAPI_G_BoolFromVar(const void* address);
VEXAPI GHandle VEXAPI_G_BoolFromVar_DBG(const void* address, const CallSiteRecord* site);
VEXAPI GHandle VEXAPI_G_iIntFromVar(const void* address);
VEXAPI GHandle VEXAPI_G_iIntFromVar_DBG(const void* address, const CallSiteRecord* site);
VEXAPI void VEXAPI_VarGAddRef(GHandle handle);
VEXAPI void VEXAPI_VarGAddRef_DBG(GHandle handle, const CallSiteRecord* site);
VEXAPI void VEXAPI_VarGDestructor(GHandle handle);
VEXAPI void VEXAPI_VarGDestructor_DBG(GHandle handle, const CallSiteRecord* site);
/* Promotes the address's variable to a per-lane kind (bits: 1 random, 2 differentiable). */
VEXAPI varIdx VEXAPI_PinVar(double* address, unsigned bits);
VEXAPI varIdx VEXAPI_PinVar_DBG(double* address, unsigned bits, const CallSiteRecord* site);
/* Assignments under the recording's branch mask: a random mask records a select; a passive false
 * mask leaves the destination's old value and binding. In a paused stretch the mask holds as well,
 * the number written entering as a constant (above); with no mask in force, or under a passive
 * true one, the destination keeps the value the client stored and becomes a constant. */
VEXAPI void VEXAPI_VarAssignLiteral(double literal, double* address, double old_value);
VEXAPI void VEXAPI_VarAssignLiteral_DBG(double literal, double* address, double old_value,
                                        const CallSiteRecord* site);
VEXAPI void VEXAPI_VarMaskAssign(double* source, double* destination, int move, double old_value);
VEXAPI void VEXAPI_VarMaskAssign_DBG(double* source, double* destination, int move, double old_value,
                                     const CallSiteRecord* site);
VEXAPI void VEXAPI_VarMaskAssignG(GHandle source, double value, double* destination, int move, uint64_t old_bits);
VEXAPI void VEXAPI_VarMaskAssignG_DBG(GHandle source, double value, double* destination, int move,
                                      uint64_t old_bits, const CallSiteRecord* site);
VEXAPI void VEXAPI_G_MaskAssign(GHandle source, double value, GHandle* destination, double* destination_value,
                                int move);
VEXAPI void VEXAPI_G_MaskAssign_DBG(GHandle source, double value, GHandle* destination, double* destination_value,
                                    int move, const CallSiteRecord* site);
/* Reports (kind 3) a read of an active value as a plain double and sets *flag. */
VEXAPI void VEXAPI_iVarExtractPassive(const void* address, const char* site, uint64_t line, uint64_t column,
                                      int include_diff, char* flag);
VEXAPI void VEXAPI_iVarExtractPassive_DBG(const void* address, const char* site, uint64_t line, uint64_t column,
                                          int include_diff, char* flag, const void* unused,
                                          const CallSiteRecord* record);
/* Reports (kind 4) a read of the `count` consecutive doubles from `first` as plain doubles: one
 * warning at (site, line, column) counting the elements that hold a variable of the calling thread's
 * recording (random ones; with include_diff also differentiable ones), when there is at least one.
 * Returns that number; 0 and no report while the thread does not record. */
VEXAPI uint64_t VEXAPI_iVarArrayExtractPassive(const double* first, uint64_t count, const char* site, uint64_t line,
                                               uint64_t column, int include_diff);
/* Sets (set != 0) the branch mask to the bool at the address, or clears it. */
VEXAPI void VEXAPI_Test_SetActiveAssignMask(const char* address, int set);
VEXAPI void VEXAPI_Test_SetActiveAssignMask_DBG(const char* address, int set, const CallSiteRecord* site);

/* ---------------------------------------------------------------------------------------------
 * Queries on a sealed tape
 * ------------------------------------------------------------------------------------------- */

/* Null and out-of-range arguments give 0, false or null. */
VEXAPI void VEXAPI_Ctl_FreeTape(Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeSize(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeBytes(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeCopyBytes(const Tape* tape, void* buffer, uint64_t capacity);
VEXAPI uint64_t VEXAPI_Ctl_TapeChunkBytes(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeChunkCount(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeReservedBytes(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeGeneration(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeCbAllOkIdx(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeTranscScratchRows(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeXsegAdjCount(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeXsegAdjAt(const Tape* tape, uint64_t index);
VEXAPI uint64_t VEXAPI_Ctl_TapeCheckPointCount(const Tape* tape);
/* out[0] = start chunk, out[1..16] = the bank counters at the checkpoint. */
VEXAPI int VEXAPI_Ctl_TapeGetCheckPoint(const Tape* tape, uint64_t index, uint64_t* out17);
VEXAPI uint64_t VEXAPI_Ctl_TapeCheckPointVirgin(const Tape* tape, uint64_t index, uint64_t bank);
VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateCreatedCount(const Tape* tape, uint64_t segment);
VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateCreatedAt(const Tape* tape, uint64_t segment, uint64_t i);
VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateDestroyedCount(const Tape* tape, uint64_t segment);
VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateDestroyedAt(const Tape* tape, uint64_t segment, uint64_t i);
VEXAPI uint64_t VEXAPI_Ctl_TapeConstantsCount(const Tape* tape);
VEXAPI const uint64_t* VEXAPI_Ctl_TapeConstantsData(const Tape* tape);
VEXAPI const float* VEXAPI_Ctl_TapeF32ConstPlane(const Tape* tape);
VEXAPI const int32_t* VEXAPI_Ctl_TapeI32ConstPlane(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeFrozenValueCount(const Tape* tape, uint64_t bank);
VEXAPI const double* VEXAPI_Ctl_TapeFrozenValuePlane(const Tape* tape, uint64_t bank);
VEXAPI const float* VEXAPI_Ctl_TapeF32FrozenPlane(const Tape* tape, uint64_t bank);
/* The record-time values the tape keeps for the inputs of a bank (marked with a call site while
 * call sites were tracked), by slot; 0.0 for slots without one. Null and 0 when it keeps none. */
VEXAPI uint64_t VEXAPI_Ctl_TapeInputValueCount(const Tape* tape, uint64_t bank);
VEXAPI const double* VEXAPI_Ctl_TapeInputValuePlane(const Tape* tape, uint64_t bank);
/* The role of each of slots 0 .. count - 1 of a bank, one byte each: VEXAPI_SlotInput (a leaf: a
 * slot no record writes before it is read, or at all), VEXAPI_SlotOutput (marked as an output; in
 * bank 0 a pool constant) and VEXAPI_SlotAdjointTap; 0 for anything else and for slots past the
 * bank. One pass over the tape's records; 0 when tape or out is null or bank is above 15. */
#define VEXAPI_SlotInput 1u
#define VEXAPI_SlotOutput 2u
#define VEXAPI_SlotAdjointTap 4u
VEXAPI int VEXAPI_Ctl_TapeSlotRoles(const Tape* tape, uint64_t bank, uint8_t* out, uint64_t count);
VEXAPI uint64_t VEXAPI_Ctl_TapeMarkCount(const Tape* tape, uint64_t bank);
VEXAPI const CallSiteRecord* VEXAPI_Ctl_TapeMarkDbg(const Tape* tape, uint64_t code);
VEXAPI int VEXAPI_Ctl_TapeMarkDbgAt(const Tape* tape, uint64_t code, CallSiteRecord* out);
VEXAPI int VEXAPI_Ctl_TapeMarkValAt(const Tape* tape, uint64_t code, double* out);
VEXAPI int VEXAPI_Ctl_TapeGetEntry(const Tape* tape, uint64_t index, DecodedEntry* out);
/* Positions are tape byte positions of records: multiples of 16 inside the tape. */
VEXAPI int VEXAPI_Ctl_TapeDecodeAt(const Tape* tape, uint64_t position, DecodedEntry* out, uint64_t* next);
VEXAPI int VEXAPI_Ctl_TapeDecodeBefore(const Tape* tape, uint64_t position, DecodedEntry* out,
                                       uint64_t* previous);
VEXAPI uint64_t VEXAPI_Ctl_TapeCmpSwitchCount(const Tape* tape);
VEXAPI int VEXAPI_Ctl_TapeCmpSwitchAt(const Tape* tape, uint64_t index, CmpSwitch* out);
VEXAPI int VEXAPI_Ctl_TapeCmpSwitchDbgAt(const Tape* tape, uint64_t index, CallSiteRecord* out);
VEXAPI int VEXAPI_Ctl_TapeArrayInfo(const Tape* tape, uint64_t index, ArrayDescriptor* out);
/* flag_planes: the 16 adjoint flag planes of a workspace (AdjFlagPlanes). */
VEXAPI void VEXAPI_Ctl_ScopedResetDiff(const Tape* tape, uint64_t first, uint64_t last, uint8_t** flag_planes);
VEXAPI int32_t VEXAPI_Ctl_Diag_CheckCallSiteInlining(const Tape* tape);

/* Save (mode 0 plain, 1 with compiled kernels), load and rebuild. */
VEXAPI uint64_t VEXAPI_Ctl_TapeSaveBytes(const Tape* tape, int mode, void* buffer, uint64_t capacity);
VEXAPI Tape* VEXAPI_Ctl_TapeLoadBytes(const void* bytes, uint64_t length);
VEXAPI Tape* VEXAPI_Ctl_TapeFromBytes(const void* op_bytes, uint64_t byte_count, const uint64_t* constants,
                                      uint64_t constant_count, const uint64_t* bank_sizes16,
                                      const uint64_t* needed, uint64_t needed_count, const uint64_t* outputs,
                                      uint64_t output_count, const double* const* frozen_planes16,
                                      const uint64_t* frozen_lengths16, int ir_version);

/* ---------------------------------------------------------------------------------------------
 * Call sites, diagnostics, debugger registry
 * ------------------------------------------------------------------------------------------- */

/* A diagnostics sink: fn(user, channel, level, code, 0, 0, a0, a1, a2, text). */
typedef void (*VEXAPI_DiagSinkFn)(void* user, uint32_t channel, uint32_t level, uint32_t code, uint64_t zero64,
                                  uint32_t zero32, uint64_t a0, uint64_t a1, uint64_t a2, const char* text);
typedef struct DiagSink {
    VEXAPI_DiagSinkFn fn;
    void* user;
} DiagSink;
VEXA_STATIC_ASSERT(sizeof(DiagSink) == 16, "DiagSink is 16 bytes");

#ifndef __cplusplus
#  include <stdbool.h>
#endif

/* Event code: level << 24 | channel << 16 | sub-id. Channels 0 "recording", 1 "tape", 2 "a2p",
 * 3 "bool", 4 "compute_blk", 5 "lm", 6 "fwd_replay", 7 "rev_replay", 8 "ladder", 9 "fd_check",
 * 10 "print", 11 segment replay; levels 0 "trace", 1 "debug", 2 "info", 3 "warn", 4 "error".
 * All of these act on the calling thread's recording and do nothing between recordings. */
VEXAPI void VEXAPI_Ctl_DiagInitFromEnv(void);
VEXAPI void VEXAPI_Ctl_DiagEnable(uint16_t channel, uint8_t level);
VEXAPI void VEXAPI_Ctl_DiagDisable(uint16_t channel);
VEXAPI void VEXAPI_Ctl_DiagDisableAll(void);
VEXAPI uint32_t* VEXAPI_Ctl_DiagMaskPtr(void);
VEXAPI uint8_t* VEXAPI_Ctl_DiagFloorPtr(void);
/* Installs a copy of *sink (null empties it); a sink set this way is never closed by the engine. */
VEXAPI void VEXAPI_Ctl_DiagSetSink(const DiagSink* sink);
/* Opens path for appending (line buffered) as a file sink in *sink; true when the file opened. */
VEXAPI bool VEXAPI_Ctl_DiagSinkInitFile(DiagSink* sink, const char* path);
/* Closes the file of a file sink, then empties the sink. */
VEXAPI void VEXAPI_Ctl_DiagSinkClose(DiagSink* sink);
/* Delivers one event when its level reaches its channel's floor (the mask is the caller's test).
 * On channel 2 "a2p" the text reads a2 as a pointer: pass (uint64_t)(uintptr_t) of a NUL-terminated
 * string, or 0 for "<unknown>"; any other value there is dereferenced. Channels 5 "lm" (sub-ids 0
 * and 1) read a1 and a2 as the bits of doubles; every other channel prints its arguments as numbers. */
VEXAPI void VEXAPI_Ctl_DiagFire(uint32_t code, uint64_t a0, uint64_t a1, uint64_t a2);

/* Breakpoint target: has no effect and returns a process-wide int (1). Called with code 100 at
 * the break-on-op position and, as the default active-to-passive handler, with the warning kind. */
VEXAPI int VEXAPI_Ctl_DebugStopHook(uint32_t code, const void* context);

/* Debugger tools: the list of recording threads. Each record is 64 bytes, little-endian:
 * 0 u64 thread id; 8 u32 version (1); 12 u32 shard count (8); 16 u32 buckets per shard (4096);
 * 20 u32 page index bits (17); 24 u32 bucket bytes (16); 28 u32 page entry bytes (8);
 * 32 u32 address grain (8); 36 u32 address shift (3); 40 u64 shard stride (65560);
 * 48 u64 address of the thread's address map (0 while it does not record); 56 u64 next record.
 * head: the most recently added record; sole: the version field of the one record whose map
 * address is set when exactly one thread records, else null. */
extern VEXAPI_DATA void* VEXAPI_dbg_ptr_map_head;
extern VEXAPI_DATA void* VEXAPI_dbg_ptr_map_sole;

/* ---------------------------------------------------------------------------------------------
 * Error checks
 * ------------------------------------------------------------------------------------------- */

/* An error check is a recorded validity condition: an active bool that is true in the lanes where
 * the check passes, a message (as a rule the source file name), a line, payload entries and the
 * check context open at registration. Buffers are little-endian and packed without gaps:
 *   ErrorCheckRecord (28 + 9n bytes): the head below, then n ErrorCheckEntry.
 *     kind 1: message is a text pointer; 2: message is a byte offset into the check strings;
 *     10: compute-block failure check (message: offset of the block's name, line 0, context: the
 *     block's node index).
 *   ErrorCheckContextRecord (9 + 9n bytes): the head below, then n entries. A context's id is the
 *     byte offset of its record in the context buffer; the ROOT context is the first record, id 0.
 * Entry types: 3 and 4 text pointer (arguments; 3 may occur in caller-built records); 5 byte offset
 * of a string in the check strings; 6 a 64-bit integer; 7 the bits of a double; 8 address of a
 * client double (arguments only); 9 varIdx of an active double. */
#pragma pack(push, 1)
typedef struct ErrorCheckEntry {
    uint8_t type;
    uint64_t payload;
} ErrorCheckEntry;
/* The first argument of VEXAPI_RegisterErrorCheck: kind and context are not read; condition is the
 * address of the client's bool; message a pointer to a NUL-terminated text (or 0). */
typedef struct ErrorCheckInput {
    uint8_t kind;
    uint64_t condition;
    uint64_t message;
    uint16_t line;
    uint64_t context;
} ErrorCheckInput;
typedef struct ErrorCheckRecord {
    uint8_t kind;
    uint64_t condition;
    uint64_t message;
    uint16_t line;
    uint64_t context;
    uint8_t count;
} ErrorCheckRecord;
typedef struct ErrorCheckContextRecord {
    uint64_t parent;
    uint8_t count;
} ErrorCheckContextRecord;
#pragma pack(pop)
VEXA_STATIC_ASSERT(sizeof(ErrorCheckEntry) == 9, "ErrorCheckEntry is 9 bytes");
VEXA_STATIC_ASSERT(sizeof(ErrorCheckInput) == 27, "ErrorCheckInput is 27 bytes");
VEXA_STATIC_ASSERT(sizeof(ErrorCheckRecord) == 28, "ErrorCheckRecord head is 28 bytes");
VEXA_STATIC_ASSERT(offsetof(ErrorCheckRecord, message) == 9, "ErrorCheckRecord.message at 9");
VEXA_STATIC_ASSERT(offsetof(ErrorCheckRecord, line) == 17, "ErrorCheckRecord.line at 17");
VEXA_STATIC_ASSERT(offsetof(ErrorCheckRecord, context) == 19, "ErrorCheckRecord.context at 19");
VEXA_STATIC_ASSERT(offsetof(ErrorCheckRecord, count) == 27, "ErrorCheckRecord.count at 27");
VEXA_STATIC_ASSERT(sizeof(ErrorCheckContextRecord) == 9, "ErrorCheckContextRecord head is 9 bytes");

/* Registers one check on the calling thread's recording (only the low byte of count is used;
 * nothing without a recording, entries or a condition address). */
VEXAPI void VEXAPI_RegisterErrorCheck(const ErrorCheckInput* check, uint64_t count, const ErrorCheckEntry* entries);
VEXAPI void VEXAPI_RegisterErrorCheck_DBG(const ErrorCheckInput* check, uint64_t count,
                                          const ErrorCheckEntry* entries, const CallSiteRecord* site);
/* Opens a context with the low byte of count entries; its id, or 0 when nothing was opened. */
VEXAPI uint64_t VEXAPI_RegisterErrorCheckContextBegin(uint32_t count, const ErrorCheckEntry* entries);
VEXAPI uint64_t VEXAPI_RegisterErrorCheckContextBegin_DBG(uint32_t count, const ErrorCheckEntry* entries,
                                                          const CallSiteRecord* site);
/* Closes the innermost context when it is id; otherwise reports the mismatch on standard error. */
VEXAPI void VEXAPI_RegisterErrorCheckContextEnd(uint64_t id);
VEXAPI void VEXAPI_RegisterErrorCheckContextEnd_DBG(uint64_t id, const CallSiteRecord* site);
/* Creates the ROOT context once per recording (registration and context begin call it). */
VEXAPI void VEXAPI_InitRootErrorCheckContext(void);
VEXAPI void VEXAPI_InitRootErrorCheckContext_DBG(const CallSiteRecord* site);
/* Hands the live checks over (call it before VEXAPI_Ctl_StopRecording) and leaves a copy, with
 * every text as an offset into the tape's own strings, in the recording's tape. Every output may
 * be null; the buffers are freed with VEXAPI_Ctl_ReleaseMem. */
VEXAPI void VEXAPI_Ctl_GetRegisteredChecks(uint64_t* combined, uint8_t** records, uint64_t* records_len,
                                           uint64_t* records_cap, uint64_t* count, uint8_t** strings,
                                           uint64_t* strings_len, uint8_t** contexts, uint64_t* contexts_len,
                                           uint64_t* contexts_cap);
/* Rewrites the text pointers of caller-held buffers (kind-1 messages, type-3 entries) into offsets
 * of the string blob *strings, which it replaces (the old blob must come from the engine, or be
 * null). Walks stop at the buffers' lengths. */
VEXAPI void VEXAPI_Ctl_CollectAllStaticStrings(uint8_t* records, uint64_t records_len, uint8_t* contexts,
                                               uint64_t contexts_len, uint8_t** strings, uint64_t* strings_len);
/* Copies of a sealed tape's checks; 1 when copies were made, else 0 with every output zero. */
VEXAPI int VEXAPI_Ctl_TapeCopyErrorChecks(const Tape* tape, uint64_t* combined, uint8_t** records,
                                          uint64_t* records_len, uint64_t* count, uint8_t** strings,
                                          uint64_t* strings_len, uint8_t** contexts, uint64_t* contexts_len);

/* ---------------------------------------------------------------------------------------------
 * Recorders on client doubles
 * ------------------------------------------------------------------------------------------- */

/* The client computes and stores every value itself; a recorder only reads the operand doubles
 * and makes the out address name the result on the tape (or no variable; in a paused stretch no
 * variable, the value written a constant). An operand address that
 * no variable is bound to is passive: its current value enters the tape as a constant. A recorder
 * reads its operands when it is called and never its out address: report an update in place
 * first, `VEXAPI_Att(&a, &b, &a); a += b;` (computed first, an `a` bound to no variable would enter
 * the tape as its updated value). Every export has a _DBG twin with a trailing
 * `const CallSiteRecord* site`.
 *
 * The export surface is generated from the tables below; each row is (name after "VEXAPI_",
 * opcode recorded). They are also the list a client or test can walk. */

/* void VEXAPI_<name>(const double* x, double* out): one-operand functions and rounding. */
#define VEXAPI_DOUBLE_RECORDERS_T(X)                                                            \
    X(Nt, NegT) X(Et, ExpT) X(Lt, LogT) X(Sqrtt, SqrtT) X(Sint, SinT) X(Cost, CosT) X(Tant, TanT) \
    X(Asint, AsinT) X(Acost, AcosT) X(Atant, AtanT) X(Sinht, SinhT) X(Cosht, CoshT)             \
    X(Tanht, TanhT) X(Asinht, AsinhT) X(Acosht, AcoshT) X(Atanht, AtanhT) X(Erft, ErfT)          \
    X(Erfct, ErfcT) X(Cbrtt, CbrtT) X(Expm1t, Expm1T) X(Log1pt, Log1pT) X(Abst, AbsT)           \
    X(Floort, FloorT) X(Ceilt, CeilT) X(Trunct, TruncT)

/* void VEXAPI_<name>(const double* x, bool* out): classification tests. */
#define VEXAPI_DOUBLE_RECORDERS_T_BOOL(X) X(IsNan, IsNan) X(IsFinite, IsFinite) X(IsInf, IsInf)

/* void VEXAPI_<name>(const double* a, const double* b, double* out) */
#define VEXAPI_DOUBLE_RECORDERS_TT(X)                                                           \
    X(Att, AddTT) X(Stt, SubTT) X(Mtt, MulTT) X(Dtt, DivTT) X(Powtt, PowTT) X(Atan2tt, Atan2TT)  \
    X(Maxtt, MaxTT) X(Mintt, MinTT)

/* void VEXAPI_<name>(const double* a, double c, double* out) */
#define VEXAPI_DOUBLE_RECORDERS_TC(X)                                                           \
    X(Atc, AddTT) X(Stc, SubTT) X(Mtc, MulTT) X(Dtc, DivTT) X(Powtc, PowTT) X(Atan2tc, Atan2TT)  \
    X(Maxtc, MaxTT) X(Mintc, MinTT)

/* void VEXAPI_<name>(double c, const double* b, double* out) */
#define VEXAPI_DOUBLE_RECORDERS_CT(X)                                                           \
    X(Sct, SubTT) X(Dct, DivTT) X(Powct, PowTT) X(Atan2ct, Atan2TT) X(Maxct, MaxTT) X(Minct, MinTT)

/* void VEXAPI_<name>(const double* a, const double* b, bool* out): comparisons, recorded only when
 * the outcome can change on replay. */
#define VEXAPI_DOUBLE_RECORDERS_TT_BOOL(X)                                                      \
    X(CmpLT, CmpLT) X(CmpLE, CmpLE) X(CmpGT, CmpGT) X(CmpGE, CmpGE) X(CmpEQ, CmpEQ) X(CmpNE, CmpNE)

#define VEXAPI_DECLARE_T_(name, op)                                                             \
    VEXAPI void VEXAPI_##name(const double* x, double* out);                                    \
    VEXAPI void VEXAPI_##name##_DBG(const double* x, double* out, const CallSiteRecord* site);
#define VEXAPI_DECLARE_T_BOOL_(name, op)                                                        \
    VEXAPI void VEXAPI_##name(const double* x, bool* out);                                      \
    VEXAPI void VEXAPI_##name##_DBG(const double* x, bool* out, const CallSiteRecord* site);
#define VEXAPI_DECLARE_TT_(name, op)                                                            \
    VEXAPI void VEXAPI_##name(const double* a, const double* b, double* out);                   \
    VEXAPI void VEXAPI_##name##_DBG(const double* a, const double* b, double* out, const CallSiteRecord* site);
#define VEXAPI_DECLARE_TT_BOOL_(name, op)                                                       \
    VEXAPI void VEXAPI_##name(const double* a, const double* b, bool* out);                     \
    VEXAPI void VEXAPI_##name##_DBG(const double* a, const double* b, bool* out, const CallSiteRecord* site);
#define VEXAPI_DECLARE_TC_(name, op)                                                            \
    VEXAPI void VEXAPI_##name(const double* a, double c, double* out);                          \
    VEXAPI void VEXAPI_##name##_DBG(const double* a, double c, double* out, const CallSiteRecord* site);
#define VEXAPI_DECLARE_CT_(name, op)                                                            \
    VEXAPI void VEXAPI_##name(double c, const double* b, double* out);                          \
    VEXAPI void VEXAPI_##name##_DBG(double c, const double* b, double* out, const CallSiteRecord* site);

VEXAPI_DOUBLE_RECORDERS_T(VEXAPI_DECLARE_T_)
VEXAPI_DOUBLE_RECORDERS_T_BOOL(VEXAPI_DECLARE_T_BOOL_)
VEXAPI_DOUBLE_RECORDERS_TT(VEXAPI_DECLARE_TT_)
VEXAPI_DOUBLE_RECORDERS_TC(VEXAPI_DECLARE_TC_)
VEXAPI_DOUBLE_RECORDERS_CT(VEXAPI_DECLARE_CT_)
VEXAPI_DOUBLE_RECORDERS_TT_BOOL(VEXAPI_DECLARE_TT_BOOL_)

#undef VEXAPI_DECLARE_T_
#undef VEXAPI_DECLARE_T_BOOL_
#undef VEXAPI_DECLARE_TT_
#undef VEXAPI_DECLARE_TC_
#undef VEXAPI_DECLARE_CT_
#undef VEXAPI_DECLARE_TT_BOOL_

/* out = *cond ? *a : *b: a select pair under a random condition, else out takes the chosen
 * branch's binding. */
VEXAPI void VEXAPI_If(const bool* cond, const double* a, const double* b, double* out);
VEXAPI void VEXAPI_If_DBG(const bool* cond, const double* a, const double* b, double* out,
                          const CallSiteRecord* site);

/* ---------------------------------------------------------------------------------------------
 * Lane math
 * ------------------------------------------------------------------------------------------- */

/* The process-wide transcendental constant table (6,029 doubles) that compiled math routines read
   through plane 4 of the value table; built on first call, the address never changes. */
VEXAPI const double* VEXAPI_Ctl_TranscConstTable(void);

/* ---------------------------------------------------------------------------------------------
 * Replay
 * ------------------------------------------------------------------------------------------- */

/* The lane layout of a replay workspace. Odd kinds are single precision. Lanes / element /
 * dispatch tag: 0 1/double/0, 1 1/float/18, 2 4/double/1, 3 8/float/19, 4 8/double/2,
 * 5 16/float/20, 6 2/double/7, 7 4/float/8. Every kind replays on any host. */
typedef enum WorkspaceKind {
    VEXAPI_WS_ScalarF64 = 0,
    VEXAPI_WS_ScalarF32 = 1,
    VEXAPI_WS_Avx2F64 = 2,
    VEXAPI_WS_Avx2F32 = 3,
    VEXAPI_WS_Avx512F64 = 4,
    VEXAPI_WS_Avx512F32 = 5,
    VEXAPI_WS_Arm64F64 = 6,
    VEXAPI_WS_Arm64F32 = 7
} WorkspaceKind;
VEXA_STATIC_ASSERT(sizeof(WorkspaceKind) == 4, "WorkspaceKind is a 32-bit integer");

/* The workspace family a compiled kernel was built for: 0, 1, 2, 7, 8, 18, 19 or 20 (see
 * WorkspaceKind). A kernel runs only on workspaces of its own tag. */
typedef uint8_t DispatchTag;

/* Value table: an array of plane pointers, first argument of every compiled kernel. Entries 0-15
 * are indexed by the bank nibble of a varIdx; the cell of slot s lies at element s of a scalar
 * bank and at elements s*W .. s*W+W-1 of a per-lane bank (bit 2 of the nibble set).
 *   0            the tape's constant pool (8-byte cells), never written
 *   1 3 5 7      random doubles (element per lane: double or float)
 *   2 6 8 10     the tape's frozen-value planes (8-byte cells, lane-uniform), never written
 *   4            the process-wide transcendental constant table
 *   9 13         random bools (one byte per lane, 0 or 1)
 *   11 15        random integers (int64 in f64 kinds, int32 in f32 kinds)
 *   12           math scratch rows for compiled kernels (rows x W doubles)
 *   14           unused
 *   16           single-precision copy of the constant pool
 *   16 + b       single-precision copy of frozen plane b (18, 22, 24, 26)
 *   32           32-bit integer copy of the constant pool
 * A plane holds TapeBankCount + 1 cells (cell 0 unused). Clients reserve 48 entries. */
typedef void* const* ValueTable;
enum {
    VEXAPI_VT_Constants = 0,
    VEXAPI_VT_TranscConsts = 4,
    VEXAPI_VT_MathScratch = 12,
    VEXAPI_VT_Unused = 14,
    VEXAPI_VT_F32Constants = 16,
    VEXAPI_VT_F32FrozenBase = 16,
    VEXAPI_VT_I32Constants = 32,
    VEXAPI_VT_MinEntries = 33,
    VEXAPI_VT_ClientEntries = 48
};

/* Adjoint table: 16 plane pointers indexed by bank, second argument of every compiled kernel.
 * Adjoints accumulate only into banks 2, 3, 6 and 7 (doubles in f64 kinds, floats in f32 kinds;
 * W cells per slot in banks 6 and 7, one lane-summed cell in banks 2 and 3). */
typedef void* const* AdjointTable;

/* Adjoint flag planes: 16 byte planes indexed by bank, each TapeBankCount + 1 bytes, zeroed when
 * allocated. Byte s (s >= 1) is 1 while slot s's adjoint cell holds a value; byte 0 is the plane
 * state, the same in every non-null plane (readers take the first non-null one in bank order). */
typedef struct AdjFlagPlanes {
    uint8_t* planes[16];
} AdjFlagPlanes;
VEXA_STATIC_ASSERT(sizeof(AdjFlagPlanes) == 128, "AdjFlagPlanes is 16 pointers");

/* Plane states (byte 0 of every flag plane). */
enum {
    VEXAPI_ADJ_CLEAN = 0,
    VEXAPI_ADJ_SEEDED = 1,
    VEXAPI_ADJ_STALE = 2
};

/* What the last replay on a workspace did (48 bytes), read by the VEXAPI_Ctl_WSLast* getters. */
typedef struct ReplayStats {
    uint8_t forward_used_compiled;
    uint8_t reverse_used_compiled;
    uint8_t reserved[6];
    uint64_t reverse_precond_violations;
    uint64_t reverse_segs_run;
    uint64_t reverse_segs_skipped;
    uint64_t forward_segs_run;
    uint64_t forward_segs_skipped;
} ReplayStats;
VEXA_STATIC_ASSERT(sizeof(ReplayStats) == 48, "ReplayStats is 48 bytes");
VEXA_STATIC_ASSERT(offsetof(ReplayStats, reverse_used_compiled) == 1, "ReplayStats.reverse_used_compiled at 1");
VEXA_STATIC_ASSERT(offsetof(ReplayStats, reverse_precond_violations) == 8, "ReplayStats violations at 8");
VEXA_STATIC_ASSERT(offsetof(ReplayStats, reverse_segs_skipped) == 24, "ReplayStats reverse skipped at 24");
VEXA_STATIC_ASSERT(offsetof(ReplayStats, forward_segs_run) == 32, "ReplayStats forward run at 32");
VEXA_STATIC_ASSERT(offsetof(ReplayStats, forward_segs_skipped) == 40, "ReplayStats forward skipped at 40");

/* Sizing and queries a client needs to build its planes. Null tapes give 0 (false). */
VEXAPI uint64_t VEXAPI_Ctl_TapeBankCount(const Tape* tape, uint32_t bank);
VEXAPI uint64_t VEXAPI_Ctl_TapeNumVars(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeOutputCount(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeOutputAt(const Tape* tape, uint64_t i);
VEXAPI uint64_t VEXAPI_Ctl_TapeDiffTapCount(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeDiffTapAt(const Tape* tape, uint64_t i);
VEXAPI bool VEXAPI_Ctl_TapeIsReserved(const Tape* tape, uint64_t code);
/* Whether every integer constant a random integer operation reads fits in 32 bits; on the first
 * that does not, its pool index goes to *first_offender (when not null). A null tape gives true. */
VEXAPI bool VEXAPI_Ctl_TapeIntConstsFitInt32(const Tape* tape, uint64_t* first_offender);

/* Forward replay. v is the value table, d the adjoint table, flags the flag planes, stats may be
 * null. Nothing happens for a null tape or v; kinds outside 0-7 and segment ranges other than
 * first <= last <= checkpoint count do nothing at all. The whole-tape forms mark the flag planes
 * stale when they finish; the range forms leave them alone (flags not used). */
VEXAPI void VEXAPI_Ctl_Forward(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, ReplayStats* stats);
VEXAPI void VEXAPI_Ctl_ForwardWS(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                 ReplayStats* stats);
VEXAPI void VEXAPI_Ctl_ForwardRange(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, uint64_t first,
                                    uint64_t last, ReplayStats* stats);
VEXAPI void VEXAPI_Ctl_ForwardRangeWS(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                      uint64_t first, uint64_t last, ReplayStats* stats);
/* Interpreted scalar-f64 forward of the whole tape in which every op producing `code` has its
 * result overwritten by `value` right after it (0 bumps nothing); never uses compiled kernels. */
VEXAPI void VEXAPI_Ctl_ForwardWithIntermediateBump(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                                   uint64_t code, double value, ReplayStats* stats);
/* Forward of only the segments that depend on the changed variables (changed_count codes; null
 * is an empty list), on a workspace whose planes hold an earlier forward of the same tape with
 * only those inputs rewritten since. Segments left clean keep their values; the recorded output
 * values are written and the flag planes marked stale. Kinds other than scalar-f64, avx2-f64 and
 * arm64-f64, tapes with print marks or without segment lists get a whole VEXAPI_Ctl_ForwardWS,
 * with forward segments run = checkpoint count + 1 and skipped = 0. */
VEXAPI void VEXAPI_Ctl_ForwardPartialWS(Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                        const uint64_t* changed, uint64_t changed_count, ReplayStats* stats);

/* Fields of the last run's statistics; 0 (false) for a null pointer. */
VEXAPI bool VEXAPI_Ctl_WSLastForwardUsedCompiled(const ReplayStats* stats);
VEXAPI bool VEXAPI_Ctl_WSLastReverseUsedCompiled(const ReplayStats* stats);
VEXAPI uint64_t VEXAPI_Ctl_WSLastReversePrecondViolations(const ReplayStats* stats);
VEXAPI uint64_t VEXAPI_Ctl_WSLastReverseSegsRun(const ReplayStats* stats);
VEXAPI uint64_t VEXAPI_Ctl_WSLastReverseSegsSkipped(const ReplayStats* stats);
VEXAPI uint64_t VEXAPI_Ctl_WSLastForwardSegsRun(const ReplayStats* stats);
VEXAPI uint64_t VEXAPI_Ctl_WSLastForwardSegsSkipped(const ReplayStats* stats);

/* Reverse replay: adjoints of the marked outputs with respect to everything they depend on, from
 * the values a forward replay of the same workspace left in v. Nothing happens unless tape, v, d
 * and flags are non-null (and kind is 0-7, first <= last <= checkpoint count where they apply).
 * Seeding: when byte 0 of the flag planes reads 2 (stale), zero every flag plane first; write 1
 * into byte 0 of every non-null plane; write each seed into its output's adjoint cell(s) and set
 * the output's flag byte. An adjoint cell is meaningful only while its flag byte is 1.
 * The whole-tape forms clear a stale workspace, give unseeded differentiable outputs (when seeds
 * were written) and unflagged adjoint taps a zero adjoint, and leave the planes stale.
 * Seed outputs only: once the tape has segment lists (VEXAPI_Ctl_TapeBuildSegLists, a reverse
 * compile, a segment-state query, a partial forward), the whole-tape forms reverse only the
 * segments reachable from the flagged differentiable outputs, so a seed written on a variable that
 * is not a tape output is ignored there, while a tape without lists honours it. A variable marked
 * as output twice (two client outputs holding one value) is one output entry with one code: seed
 * by code, and give such a code the sum of the weights of the outputs that hold it. */
VEXAPI void VEXAPI_Ctl_Reverse(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                               ReplayStats* stats);
VEXAPI void VEXAPI_Ctl_ReverseWS(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                 ReplayStats* stats);
/* Segments [first, last] like a complete replay (stale planes cleared first, stale at the end). */
VEXAPI void VEXAPI_Ctl_ReverseRange(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                    uint64_t first, uint64_t last, ReplayStats* stats);
VEXAPI void VEXAPI_Ctl_ReverseRangeWS(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                      int32_t kind, uint64_t first, uint64_t last, ReplayStats* stats);
/* Segments [first, last] leaving the plane state to the caller, segment by segment on compiled
 * reverse kernels where the tape has them; the Seeded form leaves adjoint taps alone. Clear the
 * range's adjoints and flags before each new seed (as the clearing forms do): a compiled segment
 * leaves the adjoints of the variables it writes flagged where the interpreter clears them, so a
 * second pass over uncleared planes adds them again there and the two differ. */
VEXAPI void VEXAPI_Ctl_ReverseRangeNoClear(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                           uint64_t first, uint64_t last, ReplayStats* stats);
VEXAPI void VEXAPI_Ctl_ReverseRangeNoClearWS(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                             int32_t kind, uint64_t first, uint64_t last, ReplayStats* stats);
VEXAPI void VEXAPI_Ctl_ReverseRangeSeededWS(const Tape* tape, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                            int32_t kind, uint64_t first, uint64_t last, ReplayStats* stats);
/* Builds the tape's segment lists when they are missing (under the reverse compile lock); from
 * then on whole-tape reverses skip the segments no seeded output reaches. True when the lists
 * exist afterwards; false for a null tape or when they cannot be built. */
VEXAPI bool VEXAPI_Ctl_TapeBuildSegLists(const Tape* tape);

/* Value trace. A scalar-f64 replay of a tape with print marks describes every new value of a
 * marked variable (kind 0) and every increment of its adjoint (kind 1) in one PrintRecord (64
 * bytes), valid only during the handler call. position is the tape byte position of the op
 * (16 per op). The default handler writes "[fwd] ..." / "[adj] ..." lines to standard error. */
typedef struct PrintRecord {
    uint32_t kind;
    uint64_t slot;
    const char* label;
    double value;
    double increment;
    const CallSiteRecord* call_site;
    uint64_t dbg;
    uint64_t position;
} PrintRecord;
VEXA_STATIC_ASSERT(sizeof(PrintRecord) == 64, "PrintRecord is 64 bytes");
VEXA_STATIC_ASSERT(offsetof(PrintRecord, slot) == 8, "PrintRecord.slot at 8");
VEXA_STATIC_ASSERT(offsetof(PrintRecord, value) == 24, "PrintRecord.value at 24");
VEXA_STATIC_ASSERT(offsetof(PrintRecord, position) == 56, "PrintRecord.position at 56");

typedef void (*PrintHandler)(const PrintRecord* record);

/* One print mark of a tape (40 bytes): slot = marked code >> 4, tape byte range [first, end). */
typedef struct PrintMarkInfo {
    uint64_t slot;
    const char* label;
    uint64_t dbg;
    uint64_t first;
    uint64_t end;
} PrintMarkInfo;
VEXA_STATIC_ASSERT(sizeof(PrintMarkInfo) == 40, "PrintMarkInfo is 40 bytes");

/* Non-zero delivers records (the default), 0 stops delivery. */
VEXAPI void VEXAPI_Ctl_SetPrintEnabled(uint8_t enabled);
/* Installs handler (null: the default handler) and returns the handler now installed. */
VEXAPI PrintHandler VEXAPI_Ctl_SetPrintHandler(PrintHandler handler);
VEXAPI uint64_t VEXAPI_Ctl_GetPrintMarkCount(const Tape* tape);
VEXAPI bool VEXAPI_Ctl_GetPrintMark(const Tape* tape, uint64_t index, PrintMarkInfo* out);

/* ---------------------------------------------------------------------------------------------
 * Handle recorders
 * ------------------------------------------------------------------------------------------- */

/* Expression temporaries without addresses. An operand is a GHandle with the client's current
 * value of it (g), the address of an active double (t) or a passive value (c); the result comes
 * back as a new GHandle carrying one reference, which the caller gives back with
 * VEXAPI_VarGDestructor, binds with VEXAPI_AssignG or hands to a consuming (_r) recorder. 0 is the
 * passive handle: the result did not enter the tape and the client keeps its own value. A _r
 * export gives back one reference of its operand handle after recording; a _DBG export takes a
 * trailing `const CallSiteRecord* site`.
 *
 * The export surface is generated from the tables below; each row is (stem, opcode recorded). */

/* GHandle VEXAPI_G_<stem>g(GHandle a, double va), <stem>g_r(a, va) and <stem>t(const double* pa),
 * each with its _DBG twin (<stem>g_DBG, <stem>g_r_DBG, <stem>t_DBG). Floor, Ceil and Trunc record
 * only a random operand (a non-random one gives 0). */
#define VEXAPI_HANDLE_RECORDERS_UNARY(X)                                                       \
    X(Acos, AcosT) X(Acosh, AcoshT) X(Asin, AsinT) X(Asinh, AsinhT) X(Atan, AtanT)              \
    X(Atanh, AtanhT) X(Cbrt, CbrtT) X(Cos, CosT) X(Cosh, CoshT) X(E, ExpT) X(Erf, ErfT)         \
    X(Erfc, ErfcT) X(Expm1, Expm1T) X(L, LogT) X(Log1p, Log1pT) X(N, NegT) X(Sin, SinT)         \
    X(Sinh, SinhT) X(Sqrt, SqrtT) X(Tan, TanT) X(Tanh, TanhT) X(Abs, AbsT) X(Floor, FloorT)     \
    X(Ceil, CeilT) X(Trunc, TruncT)

/* GHandle VEXAPI_G_<stem>g(GHandle a, double va) and its _DBG twin: an active bool, recorded only
 * for a random operand; va is not read. */
#define VEXAPI_HANDLE_RECORDERS_CLASSIFY(X) X(IsFinite, IsFinite) X(IsInf, IsInf) X(IsNan, IsNan)

#define VEXAPI_DECLARE_G_UNARY_(stem, op)                                                      \
    VEXAPI GHandle VEXAPI_G_##stem##g(GHandle a, double va);                                    \
    VEXAPI GHandle VEXAPI_G_##stem##g_DBG(GHandle a, double va, const CallSiteRecord* site);    \
    VEXAPI GHandle VEXAPI_G_##stem##g_r(GHandle a, double va);                                  \
    VEXAPI GHandle VEXAPI_G_##stem##g_r_DBG(GHandle a, double va, const CallSiteRecord* site);  \
    VEXAPI GHandle VEXAPI_G_##stem##t(const double* pa);                                        \
    VEXAPI GHandle VEXAPI_G_##stem##t_DBG(const double* pa, const CallSiteRecord* site);
#define VEXAPI_DECLARE_G_CLASSIFY_(stem, op)                                                   \
    VEXAPI GHandle VEXAPI_G_##stem##g(GHandle a, double va);                                    \
    VEXAPI GHandle VEXAPI_G_##stem##g_DBG(GHandle a, double va, const CallSiteRecord* site);

VEXAPI_HANDLE_RECORDERS_UNARY(VEXAPI_DECLARE_G_UNARY_)
VEXAPI_HANDLE_RECORDERS_CLASSIFY(VEXAPI_DECLARE_G_CLASSIFY_)

#undef VEXAPI_DECLARE_G_UNARY_
#undef VEXAPI_DECLARE_G_CLASSIFY_

/* cv ? t : f. A random condition c records a select pair (a passive branch as a constant of its
 * value) and returns a fresh result; any other condition returns the chosen branch's handle with
 * one more reference (0 for a passive branch). No handle is consumed. */
VEXAPI GHandle VEXAPI_G_Ifg(GHandle c, bool cv, GHandle t, double tv, GHandle f, double fv);
VEXAPI GHandle VEXAPI_G_Ifg_DBG(GHandle c, bool cv, GHandle t, double tv, GHandle f, double fv,
                                const CallSiteRecord* site);

/* Two operands. Forms by operand letters: gg (GHandle a, double va, GHandle b, double vb),
 * gt (GHandle a, double va, const double* b), tg (const double* a, GHandle b, double vb),
 * tt (const double* a, const double* b), gc (GHandle a, double va, double c) and
 * cg (double c, GHandle b, double vb). A passive operand (handle 0, a handle of another session,
 * an address no variable is bound to, a c value) enters the tape as a constant of its value; both
 * passive give 0. A _r export gives back its handle's reference after recording; gg_r takes an
 * int mask after the operands (bit 0: a, bit 1: b). A _DBG export takes the site last. */

/* Sums, differences, products and quotients: cg, gc, gg, gt, tg with plain, _DBG, _r and _r_DBG,
 * tt with plain and _DBG. */
#define VEXAPI_HANDLE_RECORDERS_ARITH(X) X(A, AddTT) X(S, SubTT) X(M, MulTT) X(D, DivTT)

/* Comparisons, an active bool recorded only when it can change on replay: gg, gt, tg with plain
 * and _DBG. */
#define VEXAPI_HANDLE_RECORDERS_CMP(X)                                                         \
    X(CmpLT, CmpLT) X(CmpLE, CmpLE) X(CmpGT, CmpGT) X(CmpGE, CmpGE) X(CmpEQ, CmpEQ) X(CmpNE, CmpNE)

/* max, min, pow (first operand the base) and atan2 (first operand over the second): cg, gc, gg
 * with plain, _DBG, _r and _r_DBG, gt, tg, tt with plain and _DBG. */
#define VEXAPI_HANDLE_RECORDERS_FUNC(X) X(Max, MaxTT) X(Min, MinTT) X(Pow, PowTT) X(Atan2, Atan2TT)

#define VEXAPI_DECLARE_G2_gg_(n)                                                               \
    VEXAPI GHandle VEXAPI_G_##n##gg(GHandle a, double va, GHandle b, double vb);                \
    VEXAPI GHandle VEXAPI_G_##n##gg_DBG(GHandle a, double va, GHandle b, double vb, const CallSiteRecord* site);
#define VEXAPI_DECLARE_G2_gg_r_(n)                                                             \
    VEXAPI GHandle VEXAPI_G_##n##gg_r(GHandle a, double va, GHandle b, double vb, int mask);    \
    VEXAPI GHandle VEXAPI_G_##n##gg_r_DBG(GHandle a, double va, GHandle b, double vb, int mask, \
                                          const CallSiteRecord* site);
#define VEXAPI_DECLARE_G2_gt_(n, r)                                                            \
    VEXAPI GHandle VEXAPI_G_##n##gt##r(GHandle a, double va, const double* b);                  \
    VEXAPI GHandle VEXAPI_G_##n##gt##r##_DBG(GHandle a, double va, const double* b, const CallSiteRecord* site);
#define VEXAPI_DECLARE_G2_tg_(n, r)                                                            \
    VEXAPI GHandle VEXAPI_G_##n##tg##r(const double* a, GHandle b, double vb);                  \
    VEXAPI GHandle VEXAPI_G_##n##tg##r##_DBG(const double* a, GHandle b, double vb, const CallSiteRecord* site);
#define VEXAPI_DECLARE_G2_gc_(n, r)                                                            \
    VEXAPI GHandle VEXAPI_G_##n##gc##r(GHandle a, double va, double c);                         \
    VEXAPI GHandle VEXAPI_G_##n##gc##r##_DBG(GHandle a, double va, double c, const CallSiteRecord* site);
#define VEXAPI_DECLARE_G2_cg_(n, r)                                                            \
    VEXAPI GHandle VEXAPI_G_##n##cg##r(double c, GHandle b, double vb);                         \
    VEXAPI GHandle VEXAPI_G_##n##cg##r##_DBG(double c, GHandle b, double vb, const CallSiteRecord* site);
#define VEXAPI_DECLARE_G2_tt_(n)                                                               \
    VEXAPI GHandle VEXAPI_G_##n##tt(const double* a, const double* b);                          \
    VEXAPI GHandle VEXAPI_G_##n##tt_DBG(const double* a, const double* b, const CallSiteRecord* site);

#define VEXAPI_DECLARE_G2_ARITH_(n, op)                                                        \
    VEXAPI_DECLARE_G2_cg_(n, ) VEXAPI_DECLARE_G2_cg_(n, _r) VEXAPI_DECLARE_G2_gc_(n, )          \
    VEXAPI_DECLARE_G2_gc_(n, _r) VEXAPI_DECLARE_G2_gg_(n) VEXAPI_DECLARE_G2_gg_r_(n)            \
    VEXAPI_DECLARE_G2_gt_(n, ) VEXAPI_DECLARE_G2_gt_(n, _r) VEXAPI_DECLARE_G2_tg_(n, )          \
    VEXAPI_DECLARE_G2_tg_(n, _r) VEXAPI_DECLARE_G2_tt_(n)
#define VEXAPI_DECLARE_G2_CMP_(n, op)                                                          \
    VEXAPI_DECLARE_G2_gg_(n) VEXAPI_DECLARE_G2_gt_(n, ) VEXAPI_DECLARE_G2_tg_(n, )
#define VEXAPI_DECLARE_G2_FUNC_(n, op)                                                         \
    VEXAPI_DECLARE_G2_cg_(n, ) VEXAPI_DECLARE_G2_cg_(n, _r) VEXAPI_DECLARE_G2_gc_(n, )          \
    VEXAPI_DECLARE_G2_gc_(n, _r) VEXAPI_DECLARE_G2_gg_(n) VEXAPI_DECLARE_G2_gg_r_(n)            \
    VEXAPI_DECLARE_G2_gt_(n, ) VEXAPI_DECLARE_G2_tg_(n, ) VEXAPI_DECLARE_G2_tt_(n)

VEXAPI_HANDLE_RECORDERS_ARITH(VEXAPI_DECLARE_G2_ARITH_)
VEXAPI_HANDLE_RECORDERS_CMP(VEXAPI_DECLARE_G2_CMP_)
VEXAPI_HANDLE_RECORDERS_FUNC(VEXAPI_DECLARE_G2_FUNC_)

#undef VEXAPI_DECLARE_G2_gg_
#undef VEXAPI_DECLARE_G2_gg_r_
#undef VEXAPI_DECLARE_G2_gt_
#undef VEXAPI_DECLARE_G2_tg_
#undef VEXAPI_DECLARE_G2_gc_
#undef VEXAPI_DECLARE_G2_cg_
#undef VEXAPI_DECLARE_G2_tt_
#undef VEXAPI_DECLARE_G2_ARITH_
#undef VEXAPI_DECLARE_G2_CMP_
#undef VEXAPI_DECLARE_G2_FUNC_

/* ---------------------------------------------------------------------------------------------
 * Bool, integer and branch recorders
 * ------------------------------------------------------------------------------------------- */

#include "vexaNG/apiNG_bool.h"
#include "vexaNG/apiNG_int.h"

#include "vexaNG/apiNG_array.h"

/* ---------------------------------------------------------------------------------------------
 * Compute blocks and solvers
 * ------------------------------------------------------------------------------------------- */

#include "vexaNG/apiNG_blocks.h"

/* ---------------------------------------------------------------------------------------------
 * Compile pipeline, kernels, blobs
 * ------------------------------------------------------------------------------------------- */

/* A backend id of the compile API, 0-23 (needs / dispatch tag):
 *   0 "scalar C" (-/0)        1 "AVX2 C" (AVX2/1)           2 "AVX-512 C" (AVX-512/2)
 *   3 "AVX2 assembly" (AVX2/1)                 4 "AVX-512 assembly" (AVX-512/2)
 *   5 "AVX2 assembly f32" (AVX2/19)            6 "AVX-512 assembly f32" (AVX-512/20)
 *   7 "arm64 NEON assembly" (AArch64/7)        8 "arm64 NEON assembly f32" (AArch64/8)
 *   9 "PTX fp64", 10 "PTX fp32" (no code generator)
 *  11 "scalar C (kmask)" (-/0)                12 "AVX2 C (kmask)" (AVX-512/1)
 *  13 "AVX2 JIT" (AVX2/1)                     14 "AVX-512 JIT" (AVX-512/2)
 *  15 "arm64 NEON JIT" (AArch64/7)            16 "x64 scalar JIT" (AVX2/0)
 *  17 "arm64 scalar JIT" (AArch64/0)          18 "scalar C f32" (-/18)
 *  19 "AVX2 C f32" (AVX2/19)                  20 "AVX-512 C f32" (AVX-512/20)
 *  21 "AVX2 JIT f32" (AVX2/19)                22 "AVX-512 JIT f32" (AVX-512/20)
 *  23 "arm64 NEON JIT f32" (AArch64/8)
 * AVX2 includes FMA; AVX-512 means F+DQ+VL. VEXANG_HOST_ISA_DISABLE (read once per process) lists
 * instruction sets to treat as absent: "avx2" (also disables AVX-512), "avx512", "arm64", "all". */
typedef uint32_t VEXAPI_CompileBackend;

/* 1 when this host can run kernels of the backend id, else 0. Ids without a requirement (9, 10
 * and every id above 23 included) give 1; AArch64 ids give 0 on other hosts. */
VEXAPI int VEXAPI_Ctl_HostSupportsBackend(VEXAPI_CompileBackend backend);
/* The machine-code scalar backend native to this host: 16 ("x64 scalar JIT") when the host has
 * AVX2 (17 "arm64 scalar JIT" on AArch64), else 0 ("scalar C"). */
VEXAPI int VEXAPI_Ctl_HostScalarJitBackend(void);

#include "vexaNG/apiNG_compile.h"
#include "vexaNG/apiNG_segments.h"

/* ---------------------------------------------------------------------------------------------
 * Tape persistence and report
 * ------------------------------------------------------------------------------------------- */

#include "vexaNG/apiNG_report.h"
#include "vexaNG/apiNG_persist.h"

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXANG_APING_H */
