/* vexa-ng: active 64-bit integers (included by apiNG.h; include that instead).
 *
 * An active integer is a client int64 whose address the engine may bind to an integer variable
 * (banks "i" 10, "ir" 11, "I" 14, "IR" 15), or an expression temporary held as a GHandle with its
 * value. The client computes and stores every value itself; these exports tell the engine how it
 * came about. Addresses follow the rules of apiNG.h: an address names its variable until a
 * recorder writes a result there, an assignment rebinds it or a constructor or destructor clears
 * it, and a recorder reads its operands when it is called (report an update in place before
 * computing it). Integers carry no derivative, and an integer operation is recorded only when it
 * depends on a marked input; otherwise the result is passive and the client's value stands alone.
 *
 * A passive operand (an unbound address, handle 0 or a handle of an earlier recording session)
 * of a two-operand op becomes a constant: its raw 64-bit two's-complement pattern is interned
 * (the integer 5 as the pattern 0x5), also when the other operand then gives a passive result.
 * Add and multiply record the constant as operand 2; subtract and the comparisons keep every
 * operand in its own position. Comparisons give bools; ToDouble gives a double without a
 * derivative. Outside a recording every export does nothing and returns 0, except in a paused
 * stretch, where an export that writes at an address unbinds it (the value written there is a
 * constant; a masked write keeps the branch mask of an arm the recording opened), a consumed handle
 * is released and a handle-held destination becomes handle 0 and takes srcValue where no mask is in
 * force (apiNG.h). A _DBG twin takes the
 * plain arguments and a trailing `const CallSiteRecord* site`; only the arithmetic, comparison,
 * conversion and select exports of the address family and the arithmetic and comparisons of the
 * handle family record it with their op.
 */
#ifndef VEXANG_APING_INT_H
#define VEXANG_APING_INT_H

#ifndef VEXANG_APING_H
#  error "include vexaNG/apiNG.h"
#endif

/* ---------------------------------------------------------------------------------------------
 * Two-operand operations, generated from the table below: (address stem, handle stem, opcode
 * recorded, result type).
 *   address family  void VEXAPI_iInt<stem>(const int64_t* a, const int64_t* b, <result>* out)
 *   handle family   GHandle VEXAPI_G_iInt<gstem>(GHandle a, int64_t aValue, GHandle b, int64_t bValue)
 * A returned handle holds one reference (VEXAPI_VarGDestructor gives it back); no export of this
 * header consumes an operand handle except VEXAPI_G_iIntMaskAssign with consume set.
 * ------------------------------------------------------------------------------------------- */
#define VEXAPI_INT_RECORDERS_BINARY(X)                                                             \
    X(Att, Agg, iIntAdd, int64_t) X(Stt, Sgg, iIntSub, int64_t) X(Mtt, Mgg, iIntMul, int64_t)     \
    X(CmpLT, CmpLTgg, iIntCmpLT, bool) X(CmpGT, CmpGTgg, iIntCmpGT, bool) X(CmpEQ, CmpEQgg, iIntCmpEQ, bool)

#define VEXAPI_DECLARE_INT_BINARY_(stem, gstem, op, result_t)                                     \
    VEXAPI void VEXAPI_iInt##stem(const int64_t* a, const int64_t* b, result_t* out);             \
    VEXAPI void VEXAPI_iInt##stem##_DBG(const int64_t* a, const int64_t* b, result_t* out,         \
                                        const CallSiteRecord* site);                               \
    VEXAPI GHandle VEXAPI_G_iInt##gstem(GHandle a, int64_t aValue, GHandle b, int64_t bValue);     \
    VEXAPI GHandle VEXAPI_G_iInt##gstem##_DBG(GHandle a, int64_t aValue, GHandle b, int64_t bValue, \
                                              const CallSiteRecord* site);

VEXAPI_INT_RECORDERS_BINARY(VEXAPI_DECLARE_INT_BINARY_)
#undef VEXAPI_DECLARE_INT_BINARY_

/* ---------------------------------------------------------------------------------------------
 * Conversions, generated from the table below: (stem, opcode recorded, source type, result type).
 *   address family  void VEXAPI_iInt<stem>(const <source>* src, <result>* out)
 *   handle family   GHandle VEXAPI_G_iInt<stem>g(GHandle a, <source> value)   (value not read)
 * Rounding gives the nearest integer with halves away from zero, truncation rounds toward zero;
 * both record only for a source that depends on an input, and ToDouble likewise. The handle
 * forms' _DBG twins ignore their site.
 * ------------------------------------------------------------------------------------------- */
#define VEXAPI_INT_RECORDERS_CONVERT(X)                                                            \
    X(RoundFromDouble, iIntRound, double, int64_t) X(TruncFromDouble, iIntTrunc, double, int64_t) \
    X(ToDouble, iIntToDouble, int64_t, double)

#define VEXAPI_DECLARE_INT_CONVERT_(stem, op, source_t, result_t)                                  \
    VEXAPI void VEXAPI_iInt##stem(const source_t* src, result_t* out);                            \
    VEXAPI void VEXAPI_iInt##stem##_DBG(const source_t* src, result_t* out, const CallSiteRecord* site); \
    VEXAPI GHandle VEXAPI_G_iInt##stem##g(GHandle a, source_t value);                             \
    VEXAPI GHandle VEXAPI_G_iInt##stem##g_DBG(GHandle a, source_t value, const CallSiteRecord* site);

VEXAPI_INT_RECORDERS_CONVERT(VEXAPI_DECLARE_INT_CONVERT_)
#undef VEXAPI_DECLARE_INT_CONVERT_

/* Selection: out = cond ? a : b. A random condition records the select pair {58, 59} (a passive
 * branch enters as a constant); any other condition picks the branch at record time: out shares
 * the chosen variable (one more reference) or becomes passive. VEXAPI_G_iIntIfg_DBG ignores its
 * site. */
VEXAPI void VEXAPI_iIntIf(const bool* cond, const int64_t* a, const int64_t* b, int64_t* out);
VEXAPI void VEXAPI_iIntIf_DBG(const bool* cond, const int64_t* a, const int64_t* b, int64_t* out,
                              const CallSiteRecord* site);
VEXAPI GHandle VEXAPI_G_iIntIfg(GHandle cond, bool condValue, GHandle a, int64_t aValue, GHandle b, int64_t bValue);
VEXAPI GHandle VEXAPI_G_iIntIfg_DBG(GHandle cond, bool condValue, GHandle a, int64_t aValue, GHandle b,
                                    int64_t bValue, const CallSiteRecord* site);

/* ---------------------------------------------------------------------------------------------
 * Assignments. dst takes src's binding (move 0: one more reference; move: src gives its own up
 * and becomes passive); an unbound src unbinds dst. (Handle sources: VEXAPI_iIntAssignG.)
 *
 * The masked forms honour the recording's branch mask. The client stores the new value into out
 * first and passes the value out held before (before). Without a mask, or under a passive true
 * one, the assignment is plain (a literal unbinds out). Under a passive false mask out gets before
 * back and keeps its binding (a moved handle is given back). Under a random mask an integer
 * select {58, 59} on the mask is recorded (a passive side enters as the constant of its value),
 * out names its result and gets before back when the mask is false at record time; src keeps its
 * binding. VEXAPI_G_iIntMaskAssign works on a handle-held destination and stores srcValue into
 * *dstValue itself when the assignment takes effect at record time.
 * ------------------------------------------------------------------------------------------- */
VEXAPI void VEXAPI_iIntAssign(const int64_t* src, int64_t* dst, bool move);
VEXAPI void VEXAPI_iIntAssign_DBG(const int64_t* src, int64_t* dst, bool move, const CallSiteRecord* site);
VEXAPI void VEXAPI_iIntAssignLiteral(int64_t literal, int64_t* out, int64_t before);
VEXAPI void VEXAPI_iIntAssignLiteral_DBG(int64_t literal, int64_t* out, int64_t before, const CallSiteRecord* site);
VEXAPI void VEXAPI_iIntMaskAssign(const int64_t* src, int64_t* out, bool move, int64_t before);
VEXAPI void VEXAPI_iIntMaskAssign_DBG(const int64_t* src, int64_t* out, bool move, int64_t before,
                                      const CallSiteRecord* site);
VEXAPI void VEXAPI_iIntMaskAssignG(GHandle src, int64_t srcValue, int64_t* out, bool move, int64_t before);
VEXAPI void VEXAPI_iIntMaskAssignG_DBG(GHandle src, int64_t srcValue, int64_t* out, bool move, int64_t before,
                                       const CallSiteRecord* site);
VEXAPI void VEXAPI_G_iIntMaskAssign(GHandle src, int64_t srcValue, GHandle* dst, int64_t* dstValue, bool consume);
VEXAPI void VEXAPI_G_iIntMaskAssign_DBG(GHandle src, int64_t srcValue, GHandle* dst, int64_t* dstValue,
                                        bool consume, const CallSiteRecord* site);

/* Construction and destruction: the address becomes passive (the value is not consulted). Call
 * one after giving an address a plain value a recorder will read, and before its memory is freed. */
VEXAPI void VEXAPI_iIntConstructor(int64_t* addr);
VEXAPI void VEXAPI_iIntConstructor_DBG(int64_t* addr, const CallSiteRecord* site);
VEXAPI void VEXAPI_iIntConstructorConst(int64_t* addr, int64_t value);
VEXAPI void VEXAPI_iIntConstructorConst_DBG(int64_t* addr, int64_t value, const CallSiteRecord* site);
VEXAPI void VEXAPI_iIntDestructor(int64_t* addr);
VEXAPI void VEXAPI_iIntDestructor_DBG(int64_t* addr, const CallSiteRecord* site);

/* Marking. Inputs bind a fresh slot of bank "IR" (15), or "ir" (11) for the scalar forms, and
 * return its varIdx (the handle forms write the new handle into *h and return the bare varIdx).
 * Outputs mark the variable, or the constant of a passive integer's pattern; they return the
 * code. */
VEXAPI uint64_t VEXAPI_iIntMarkAsInput(int64_t* addr);
VEXAPI uint64_t VEXAPI_iIntMarkAsInput_DBG(int64_t* addr, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_iIntMarkAsInputScalar(int64_t* addr);
VEXAPI uint64_t VEXAPI_iIntMarkAsInputScalar_DBG(int64_t* addr, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_iIntMarkAsOutput(int64_t* addr);
VEXAPI uint64_t VEXAPI_iIntMarkAsOutput_DBG(int64_t* addr, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_iIntMarkAsInput(GHandle* h);
VEXAPI uint64_t VEXAPI_G_iIntMarkAsInput_DBG(GHandle* h, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_iIntMarkAsInputScalar(GHandle* h);
VEXAPI uint64_t VEXAPI_G_iIntMarkAsInputScalar_DBG(GHandle* h, const CallSiteRecord* site);
VEXAPI uint64_t VEXAPI_G_iIntMarkAsOutput(GHandle* h, int64_t value);
VEXAPI uint64_t VEXAPI_G_iIntMarkAsOutput_DBG(GHandle* h, int64_t value);

#endif /* VEXANG_APING_INT_H */
