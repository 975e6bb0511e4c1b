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

/* The process-wide transcendental constant table (6,029 doubles) that compiled math routines read
   through plane 4 of the value table; built on first call, the address never changes. */
VEXAPI const double* VEXAPI_Ctl_TranscConstTable(void);

/* ---------------------------------------------------------------------------------------------
 * Replay
 * ------------------------------------------------------------------------------------------- */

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
