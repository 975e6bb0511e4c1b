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
#  define VEXAPI __attribute__((visibility("default")))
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

/* 3 sessions exhausted, 2 code overflow, 4 tape load failed, 1 allocation failure,
 * 6 scalar adjoint tap on a per-lane variable, 0 none (first that applies). */
VEXAPI int VEXAPI_Ctl_GetLastError(void);
VEXAPI void VEXAPI_Ctl_ClearError(void);

VEXAPI int VEXAPI_Ctl_IsRecording(void);
VEXAPI void VEXAPI_Ctl_PauseRecording(void);
VEXAPI void VEXAPI_Ctl_ResumeRecording(void);

VEXAPI void VEXAPI_Ctl_RegisterRecordingFlag(uint8_t* flag);
VEXAPI void VEXAPI_Ctl_UnregisterRecordingFlag(const uint8_t* flag);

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

/* ---------------------------------------------------------------------------------------------
 * Address map, handles, marking, variable lifecycle
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Queries on a sealed tape
 * ------------------------------------------------------------------------------------------- */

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

VEXAPI void VEXAPI_Ctl_DiagInitFromEnv(void);

/* ---------------------------------------------------------------------------------------------
 * Error checks
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Recorders on client doubles
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Lane math
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Replay
 * ------------------------------------------------------------------------------------------- */

/* A sealed tape, owned by the client; opaque to C code. */
#ifndef VEXANG_TAPE_DECLARED
#  define VEXANG_TAPE_DECLARED 1
#  ifdef __cplusplus
namespace vexang { struct Tape; }
using Tape = vexang::Tape;
#  else
typedef struct Tape Tape;
#  endif
#endif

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

/* ---------------------------------------------------------------------------------------------
 * Handle recorders
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Bool, integer and branch recorders
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Compute blocks and solvers
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Compile pipeline, kernels, blobs
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Tape persistence and report
 * ------------------------------------------------------------------------------------------- */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXANG_APING_H */
