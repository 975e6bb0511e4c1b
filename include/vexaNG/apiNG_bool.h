/* vexa-ng: active bools and recorded branches (included by apiNG.h; include that instead).
 *
 * An active bool is a client byte (0 false, anything else true) whose address the engine may bind
 * to a bool variable. The client computes and stores every value itself; these exports tell the
 * engine how the value came about. Addresses follow the rules of apiNG.h: an address names its
 * variable until a recorder writes a result there, an assignment rebinds it or a constructor or
 * destructor clears it, and a recorder reads its operands when it is called (report an update in
 * place before computing it). A bool is recorded only when it depends on a marked input.
 * A passive operand folds the operation at record time by its value: and with false, or with
 * true are passive; and with true, or and xor with false give the other operand (one more
 * reference, no op); xor with true records a not of a random other operand. Active operands that
 * do not depend on an input give a passive result. Outside a recording (none open on the calling
 * thread, or its recording paused) no export records: every export but the branch scopes does
 * nothing and returns 0 (the handle forms the passive handle 0), and the branch scopes still answer
 * from the values (see Branch recording below). In a paused stretch an export that writes at an
 * address unbinds it (the value written there is a constant; a masked write keeps the branch
 * mask of an arm the recording opened, as apiNG.h says), a consumed handle is released and a
 * handle-held destination becomes handle 0 and takes srcValue where no mask is in force (apiNG.h);
 * the branch scopes change no binding. A _DBG twin takes the plain
 * arguments and a trailing `const CallSiteRecord* site`.
 */
#ifndef VEXANG_APING_BOOL_H
#define VEXANG_APING_BOOL_H

#ifndef VEXANG_APING_H
#  error "include vexaNG/apiNG.h"
#endif

/* ---------------------------------------------------------------------------------------------
 * Logical operations, generated from the table below: (stem, opcode recorded).
 *   address family  void VEXAPI_Bool<stem>(const bool* a, const bool* b, bool* out)
 *   handle family   GHandle VEXAPI_G_Bool<stem>bg(const bool* a, GHandle b, uint8_t bValue)
 *                   GHandle VEXAPI_G_Bool<stem>gb(GHandle a, uint8_t aValue, const bool* b)
 *                   GHandle VEXAPI_G_Bool<stem>gg(GHandle a, uint8_t aValue, GHandle b, uint8_t bValue)
 * and the negations VEXAPI_BoolNot(const bool* a, bool* out), VEXAPI_G_BoolNotg(GHandle a,
 * uint8_t aValue). Operands keep their argument positions in the op record. The handle forms
 * consume no operand; a returned handle holds one reference (VEXAPI_VarGDestructor gives it back).
 * ------------------------------------------------------------------------------------------- */
#define VEXAPI_BOOL_RECORDERS_BINARY(X) X(And, BoolAnd) X(Or, BoolOr) X(Xor, BoolXor)

#define VEXAPI_DECLARE_BOOL_BINARY_(stem, op)                                                   \
    VEXAPI void VEXAPI_Bool##stem(const bool* a, const bool* b, bool* out);                      \
    VEXAPI void VEXAPI_Bool##stem##_DBG(const bool* a, const bool* b, bool* out, const CallSiteRecord* site); \
    VEXAPI GHandle VEXAPI_G_Bool##stem##bg(const bool* a, GHandle b, uint8_t bValue);             \
    VEXAPI GHandle VEXAPI_G_Bool##stem##bg_DBG(const bool* a, GHandle b, uint8_t bValue, const CallSiteRecord* site); \
    VEXAPI GHandle VEXAPI_G_Bool##stem##gb(GHandle a, uint8_t aValue, const bool* b);             \
    VEXAPI GHandle VEXAPI_G_Bool##stem##gb_DBG(GHandle a, uint8_t aValue, const bool* b, const CallSiteRecord* site); \
    VEXAPI GHandle VEXAPI_G_Bool##stem##gg(GHandle a, uint8_t aValue, GHandle b, uint8_t bValue); \
    VEXAPI GHandle VEXAPI_G_Bool##stem##gg_DBG(GHandle a, uint8_t aValue, GHandle b, uint8_t bValue, \
                                               const CallSiteRecord* site);

VEXAPI_BOOL_RECORDERS_BINARY(VEXAPI_DECLARE_BOOL_BINARY_)
#undef VEXAPI_DECLARE_BOOL_BINARY_

VEXAPI void VEXAPI_BoolNot(const bool* a, bool* out);
VEXAPI void VEXAPI_BoolNot_DBG(const bool* a, bool* out, const CallSiteRecord* site);
VEXAPI GHandle VEXAPI_G_BoolNotg(GHandle a, uint8_t aValue);
VEXAPI GHandle VEXAPI_G_BoolNotg_DBG(GHandle a, uint8_t aValue, const CallSiteRecord* site);

/* ---------------------------------------------------------------------------------------------
 * Assignments. dst takes src's binding (move 0: one more reference; move: src gives its own up
 * and becomes passive); an unbound src unbinds dst.
 *
 * The masked forms honour the recording's branch mask. The client stores the new value into dst
 * first and passes the value dst held before (dstBefore). Without a mask, or under a passive true
 * one, the assignment is plain (a literal unbinds dst). Under a passive false mask dst gets
 * dstBefore back and keeps its binding (a consumed handle is given back). Under a random mask a
 * bool select {56, 57} on the mask is recorded (a passive side enters as the constant 1.0 or 0.0)
 * and dst names its result; dstBefore is written back when the mask is false at record time.
 * VEXAPI_G_BoolMaskAssign works on a handle-held destination and stores srcValue into *dstValue
 * itself when the assignment takes effect at record time.
 * ------------------------------------------------------------------------------------------- */
VEXAPI void VEXAPI_BoolAssign(const bool* src, bool* dst, uint8_t move);
VEXAPI void VEXAPI_BoolAssign_DBG(const bool* src, bool* dst, uint8_t move, const CallSiteRecord* site);
VEXAPI void VEXAPI_BoolAssignLiteral(uint8_t literal, bool* dst, uint8_t dstBefore);
VEXAPI void VEXAPI_BoolAssignLiteral_DBG(uint8_t literal, bool* dst, uint8_t dstBefore, const CallSiteRecord* site);
VEXAPI void VEXAPI_BoolMaskAssign(const bool* src, bool* dst, uint8_t dstBefore);
VEXAPI void VEXAPI_BoolMaskAssign_DBG(const bool* src, bool* dst, uint8_t dstBefore, const CallSiteRecord* site);
VEXAPI void VEXAPI_BoolMaskAssignG(GHandle src, uint8_t srcValue, bool* dst, uint8_t consume, uint8_t dstBefore);
VEXAPI void VEXAPI_BoolMaskAssignG_DBG(GHandle src, uint8_t srcValue, bool* dst, uint8_t consume, uint8_t dstBefore,
                                       const CallSiteRecord* site);
VEXAPI void VEXAPI_G_BoolMaskAssign(GHandle src, uint8_t srcValue, GHandle* dst, bool* dstValue, uint8_t consume);
VEXAPI void VEXAPI_G_BoolMaskAssign_DBG(GHandle src, uint8_t srcValue, GHandle* dst, bool* dstValue, uint8_t consume,
                                        const CallSiteRecord* site);

/* A random bool read as a plain bool: sets *wasActive to 1, reports a passive warning of kind 5
 * at (file, line, column) and, with diagnostics channel "a2p" at level trace, fires event 0x20000.
 * Nothing for a null b or wasActive, or a bool that does not depend on an input. The _DBG form
 * takes file, line and column from the site when the site and its file are non-null. */
VEXAPI void VEXAPI_BoolExtractPassive(const bool* b, const char* file, uint64_t line, uint64_t column,
                                      uint8_t* wasActive);
VEXAPI void VEXAPI_BoolExtractPassive_DBG(const bool* b, const char* file, uint64_t line, uint64_t column,
                                          uint8_t* wasActive, const void* unused, const CallSiteRecord* site);

/* Marking. Inputs bind a fresh slot of bank "BR" (13), or "br" (9) for the scalar forms, and
 * return its varIdx (the handle forms write the new handle into *h and return the bare varIdx).
 * Outputs mark the variable, or the constant 1.0 or 0.0 of a passive bool; they return the code. */
VEXAPI uint64_t VEXAPI_BoolMarkAsInput(bool* b);
VEXAPI uint64_t VEXAPI_BoolMarkAsInput_DBG(bool* b);
VEXAPI uint64_t VEXAPI_BoolMarkAsInputScalar(bool* b);
VEXAPI uint64_t VEXAPI_BoolMarkAsInputScalar_DBG(bool* b);
VEXAPI uint64_t VEXAPI_BoolMarkAsOutput(const bool* b);
VEXAPI uint64_t VEXAPI_BoolMarkAsOutput_DBG(const bool* b);
VEXAPI uint64_t VEXAPI_G_BoolMarkAsInput(GHandle* h);
VEXAPI uint64_t VEXAPI_G_BoolMarkAsInput_DBG(GHandle* h);
VEXAPI uint64_t VEXAPI_G_BoolMarkAsInputScalar(GHandle* h);
VEXAPI uint64_t VEXAPI_G_BoolMarkAsInputScalar_DBG(GHandle* h);
VEXAPI uint64_t VEXAPI_G_BoolMarkAsOutput(const GHandle* h, uint8_t value);
VEXAPI uint64_t VEXAPI_G_BoolMarkAsOutput_DBG(const GHandle* h, uint8_t value);

/* ---------------------------------------------------------------------------------------------
 * Branch recording. The client keeps a zero-filled BranchScope per function and an IfScope per
 * if chain, and calls one export at each step of its control flow:
 *   FunctionBegin, then any number of chains (IfBegin, If, any IfElse, at most one Else, IfEnd),
 *   FunctionReturn wherever the function returns early, FunctionEnd last.
 * The engine answers with *run (1: run the arm) or *returnNow (1: return now) and keeps the branch
 * mask equal to !returned && entry && current of the innermost function scope. A condition that
 * does not depend on an input is decided at record time and records nothing; under a random one
 * every arm runs, masked, and the masked assignments merge the arms by selects. Each export has a
 * _DBG twin that ignores its site.
 *
 * Outside a recording (none open on the calling thread, or its recording paused) every condition
 * is passive, so the same client code runs the plain model: If answers *run = cond, IfElse
 * *run = !taken && cond and Else *run = !taken (an If or IfElse whose arm runs sets taken);
 * FunctionReturn answers *returnNow = 1 and sets returned where current's value byte is 1 (always,
 * unless a recorded arm set it), else 0. FunctionBegin gives f its defaults, IfBegin copies
 * current into outer and clears taken, IfEnd copies outer back into current, FunctionEnd does
 * nothing. Whatever the client preset is overwritten; nothing is recorded, no binding changes and
 * the branch mask is left as it is, so a scope begun in a recording is ended in it (one ended in a
 * paused stretch leaves the mask its arm set).
 * ------------------------------------------------------------------------------------------- */

/* value: an active bool byte the engine may bind; set: 1 when the engine gave value (and its
 * binding), 0 while the scope part holds its default. */
typedef struct ScopeBool {
    uint8_t value;
    uint8_t set;
} ScopeBool;
/* entry: the branch mask at function begin (default true); returned: where the function has
 * returned (default false); current: where the running statement executes (default true). */
typedef struct BranchScope {
    ScopeBool entry;
    ScopeBool returned;
    ScopeBool current;
} BranchScope;
/* outer: the function's current at if begin; taken: where an earlier arm of the chain ran. */
typedef struct IfScope {
    ScopeBool outer;
    ScopeBool taken;
} IfScope;
VEXA_STATIC_ASSERT(sizeof(ScopeBool) == 2, "ScopeBool is 2 bytes");
VEXA_STATIC_ASSERT(sizeof(BranchScope) == 6, "BranchScope is 6 bytes");
VEXA_STATIC_ASSERT(offsetof(BranchScope, returned) == 2, "BranchScope.returned at 2");
VEXA_STATIC_ASSERT(offsetof(BranchScope, current) == 4, "BranchScope.current at 4");
VEXA_STATIC_ASSERT(sizeof(IfScope) == 4, "IfScope is 4 bytes");
VEXA_STATIC_ASSERT(offsetof(IfScope, taken) == 2, "IfScope.taken at 2");

VEXAPI void VEXAPI_iVarBranchFunctionBegin(BranchScope* f);
VEXAPI void VEXAPI_iVarBranchFunctionBegin_DBG(BranchScope* f, const CallSiteRecord* site);
VEXAPI void VEXAPI_iVarBranchFunctionReturn(BranchScope* f, uint8_t* returnNow);
VEXAPI void VEXAPI_iVarBranchFunctionReturn_DBG(BranchScope* f, uint8_t* returnNow, const CallSiteRecord* site);
VEXAPI void VEXAPI_iVarBranchFunctionEnd(BranchScope* f);
VEXAPI void VEXAPI_iVarBranchFunctionEnd_DBG(BranchScope* f, const CallSiteRecord* site);
VEXAPI void VEXAPI_iVarBranchIfBegin(IfScope* s, const BranchScope* f);
VEXAPI void VEXAPI_iVarBranchIfBegin_DBG(IfScope* s, const BranchScope* f, const CallSiteRecord* site);
VEXAPI void VEXAPI_iVarBranchIf(const bool* cond, BranchScope* f, IfScope* s, uint8_t* run);
VEXAPI void VEXAPI_iVarBranchIf_DBG(const bool* cond, BranchScope* f, IfScope* s, uint8_t* run,
                                    const CallSiteRecord* site);
VEXAPI void VEXAPI_iVarBranchIfElse(const bool* cond, BranchScope* f, IfScope* s, uint8_t* run);
VEXAPI void VEXAPI_iVarBranchIfElse_DBG(const bool* cond, BranchScope* f, IfScope* s, uint8_t* run,
                                        const CallSiteRecord* site);
VEXAPI void VEXAPI_iVarBranchElse(BranchScope* f, IfScope* s, uint8_t* run);
VEXAPI void VEXAPI_iVarBranchElse_DBG(BranchScope* f, IfScope* s, uint8_t* run, const CallSiteRecord* site);
VEXAPI void VEXAPI_iVarBranchIfEnd(BranchScope* f, IfScope* s);
VEXAPI void VEXAPI_iVarBranchIfEnd_DBG(BranchScope* f, IfScope* s, const CallSiteRecord* site);

#endif /* VEXANG_APING_BOOL_H */
