// The AArch64 machine-code generator: one object turns one lowered segment (or one reverse
// segment) into A64 instruction words for processor kinds 13 (NEON, two double lanes), 14 (NEON,
// four float lanes) and 21 (scalar double, carried in both lanes of a register).
//
// Register convention of every kernel body:
// - x0 holds the value table and x1 the adjoint table (arrays of plane pointers); never written.
// - x14 and x15 hold plane base pointers, loaded on demand through the bank cache (bank_base).
// - x9 to x11 are scratch (immediates, lane extraction, per-lane integer products, table reads);
//   x13 holds addresses whose offset does not fit an instruction.
// - v0 to v6 are the scratch registers of the operations; v7 to v31 hold the caller's values, and
//   an operation changes only its destination (store_d of a scalar slot leaves the lane sum in its
//   source). v15 is also scratch of store_d in f32 kernels and, in reverse kernels, of max_, min_
//   and the per-lane store_bool.
// - A math operation is a BL to a routine placed once after the kernel's (or chunk's) RET: the
//   first call pushes a 464-byte frame (x29, x30 and the routines' 28 slots of 16 bytes), popped
//   before the final RET; a routine loads x8 with the constant table and may change v0-v6, x8-x13
//   and its slots, nothing else.
// - A kernel is entered at its first word with x0 and x1 and ends with RET. It writes v8-v15,
//   whose low halves the AArch64 procedure call standard makes callee-saved: the installer enters
//   it through a thunk that saves and restores d8-d15 (arm64_saving_thunk).
#pragma once

#include "codegen/bank_pointer_cache.h"
#include "codegen/codegen_context.h"
#include "codegen/kernel_artifact.h"
#include "codegen/segment_emitter.h"
#include "processor/x86/bin_avx2_processor.h"  // KernelChunk, kMathRoutineCount

namespace vexang {

// Call sites of math routines are CallFixup records (8 bytes: the byte offset of the BL word and the
// MathRoutineId of its target), the same record the x86-64 generator keeps.

// What every math-routine body writes through: its code buffer and the double index of its
// constant group in the transcendental constant table.
struct RoutineWriter {
    ByteBuffer* code;
    u64 group_base;
};

// Words of the thunk that enters a kernel with d8-d15 saved (see arm64_saving_thunk).
inline constexpr u32 kArm64ThunkWords = 13;

// The thunk placed at byte distance `kernel_distance` after a kernel's first word (a multiple of 4,
// within BL's reach): it pushes x29, x30 and d8-d15, calls the kernel with x0 and x1 untouched,
// restores them and returns.
void arm64_saving_thunk(u32 words[kArm64ThunkWords], u64 kernel_distance);

class BinArm64F64Processor {
public:
    explicit BinArm64F64Processor(u8 kind);
    ~BinArm64F64Processor();
    BinArm64F64Processor(const BinArm64F64Processor&) = delete;
    BinArm64F64Processor& operator=(const BinArm64F64Processor&) = delete;

    // ---- word layer --------------------------------------------------------------------------
    // Appends one instruction word, little-endian.
    static void put_word(ByteBuffer& b, u32 word);
    // A load or store with an offset its own field cannot hold: x13 = offset (MOVZ, then MOVK for
    // each non-zero 16-bit chunk), ADD x13, Xn, x13, then the access word on [x13].
    static void access_via_x13(ByteBuffer& b, u32 access_word, u32 rt, u32 xn, u64 offset);
    // Q, S, D, H and byte accesses: the unsigned-offset form up to 65520, 16380, 32760, 8190 and
    // 4095 bytes, else through x13. The byte forms move w9.
    static void ldr_q(ByteBuffer& b, u32 qt, u32 xn, u64 offset);
    static void str_q(ByteBuffer& b, u32 qt, u32 xn, u64 offset);
    static void ldr_s(ByteBuffer& b, u32 st, u32 xn, u64 offset);
    static void str_s(ByteBuffer& b, u32 st, u32 xn, u64 offset);
    static void ldr_d(ByteBuffer& b, u32 dt, u32 xn, u64 offset);
    static void str_d(ByteBuffer& b, u32 dt, u32 xn, u64 offset);
    static void ldr_h(ByteBuffer& b, u32 ht, u32 xn, u64 offset);
    static void str_h(ByteBuffer& b, u32 ht, u32 xn, u64 offset);
    static void ldrb_w9(ByteBuffer& b, u32 xn, u64 offset);
    static void strb_w9(ByteBuffer& b, u32 xn, u64 offset);
    // x13 = Xn + offset: ADD with an immediate up to 4095, else MOVZ and a MOVK for every chunk up
    // to the highest non-zero one, then ADD.
    void table_address(u32 xn, u64 offset);
    // Every 64-bit lane of Vd = value, through x9.
    void broadcast_int(u32 vd, u64 value);
    // The register (14 or 15) that holds plane `plane` of the value table (side 0) or the
    // adjoint table (side 1); loads it on a cache miss.
    u32 bank_base(u32 side, u32 plane);
    // Inside a routine body (x8 = the constant table): every lane of Vd = constant k of the
    // writer's group, the double at x8 + 8 * (group base + 4k); LDR D with its own offset up to
    // 32760, else through x13 (a MOVK for every chunk up to the highest non-zero one); then DUP.
    static void load_routine_const(RoutineWriter& writer, u32 vd, u32 k);

    // ---- life cycle ----------------------------------------------------------------------------
    void begin_kernel(const char* name, u32 value_registers, u32 mask_registers, u32 spare);
    void end_kernel();
    void take_artifact(KernelArtifact* out);
    void set_unsupported(u16 d, u16 a);
    // ---- math routines ---------------------------------------------------------------------------
    // Appends the body of routine id to the code buffer and returns its result register (0 and
    // nothing appended for an id without a body).
    u32 routine_body(i32 id);
    // Bytes of routine id as placed (LDR x8, body, the move of the result, RET), measured once.
    u32 routine_size(i32 id);
    // Places every routine the current kernel or chunk calls, in the fixed order, and patches the
    // calls; a call whose distance does not fit BL's signed 26-bit word offset fails the kernel.
    void emit_routines();
    // The CallFixup of a call site, then BL.
    void call_routine(u32 id);
    // True when routine id has a body in this generator.
    static bool routine_has_body(i32 id);

    // 0: no chunking; anything else at least 16384.
    void set_chunk_limit(u64 bytes);
    // True when a new chunk must begin before the next step (routine: its MathRoutineId or -1).
    bool would_overflow_chunk(i32 routine);
    void close_chunk();
    void push_chunk();
    // Chunk k + 1 of a chunked kernel as its own artifact, named "<name>_c<k + 1>".
    void chunk_processor(KernelArtifact* out, u64 k);
    // Finished chunks, the last included (0 while the kernel stays in the code buffer).
    u64 chunk_count() const { return chunks.count; }
    bool single_precision() const { return f32_kind != 0; }

    // ---- loads, stores and immediates ----------------------------------------------------------
    void load_v(u16 d, u64 slot, u32 bank);
    void load_int(u16 d, u64 slot, u32 bank);
    void load_scalar(u16 d, u64 slot, u32 bank);
    void load_const(u16 d, u64 index);
    void load_int_const(u16 d, u64 index);
    void load_bool(u16 d, u64 slot, u32 bank);
    void store_v(u16 s, u64 slot, u32 bank);
    void store_int(u16 s, u64 slot, u32 bank);
    void store_bool(u16 s, u64 slot, u32 bank);
    void load_d(u16 d, u64 slot, u32 bank);
    void store_d(u16 s, u64 slot, u32 bank);
    void set_imm(u16 d, double x);
    void set_int_imm(u16 d, i64 bits);
    void mask_imm(u16 d, u8 truth);

    // ---- floating point --------------------------------------------------------------------------
    void add(u16 d, u16 a, u16 b);
    void sub(u16 d, u16 a, u16 b);
    void mul(u16 d, u16 a, u16 b);
    void div(u16 d, u16 a, u16 b);
    void max_(u16 d, u16 a, u16 b);  // (a < b) ? b : a
    void min_(u16 d, u16 a, u16 b);  // (a > b) ? b : a
    void fma(u16 d, u16 a, u16 b, u16 c);  // d = a * b + c, one rounding; d is c, or neither a nor b
    void neg(u16 d, u16 a);
    void fabs_(u16 d, u16 a);
    void sqrt_(u16 d, u16 a);
    void floor_(u16 d, u16 a);
    void ceil_(u16 d, u16 a);
    void trunc_(u16 d, u16 a);
    void mov(u16 d, u16 a);

    // Math routine calls: the argument goes to v0 (and v1), a BL to the routine, the result comes
    // back in v0. The routines a kernel or chunk calls are placed once after its RET. exp, log,
    // pow, sinh, cosh, tanh, asinh, acosh and atanh have bodies; the other functions mark the
    // kernel failed (the segment replays on the interpreter), as expm1_ and log1p_ always do and
    // every call in kind 14 does. A call overwrites v0-v6, x8-x13 and the frame's slots.
    void pow_(u16 d, u16 a, u16 b);
    void atan2_(u16 d, u16 a, u16 b);
    void exp_(u16 d, u16 a);
    void log_(u16 d, u16 a);
    void sin_(u16 d, u16 a);
    void cos_(u16 d, u16 a);
    void tan_(u16 d, u16 a);
    void asin_(u16 d, u16 a);
    void acos_(u16 d, u16 a);
    void atan_(u16 d, u16 a);
    void sinh_(u16 d, u16 a);
    void cosh_(u16 d, u16 a);
    void tanh_(u16 d, u16 a);
    void asinh_(u16 d, u16 a);
    void acosh_(u16 d, u16 a);
    void atanh_(u16 d, u16 a);
    void erf_(u16 d, u16 a);
    void erfc_(u16 d, u16 a);
    void cbrt_(u16 d, u16 a);
    void expm1_(u16 d, u16 a);
    void log1p_(u16 d, u16 a);

    // ---- comparisons and masks (a mask lane is all ones for true) -------------------------------
    void cmp_lt(u16 d, u16 a, u16 b);
    void cmp_le(u16 d, u16 a, u16 b);
    void cmp_gt(u16 d, u16 a, u16 b);
    void cmp_ge(u16 d, u16 a, u16 b);
    void cmp_eq(u16 d, u16 a, u16 b);
    void cmp_ne(u16 d, u16 a, u16 b);  // true where an operand is NaN
    void is_nan(u16 d, u16 a);
    void is_finite(u16 d, u16 a);
    void is_inf(u16 d, u16 a);  // overwrites v6
    void mask_and(u16 d, u16 a, u16 b);
    void mask_or(u16 d, u16 a, u16 b);
    void mask_xor(u16 d, u16 a, u16 b);
    void mask_not(u16 d, u16 a);
    void blend(u16 d, u16 mask, u16 if_true, u16 if_false);

    // ---- integer lanes (int64 in kinds 13 and 21, int32 in kind 14) ------------------------------
    void iadd(u16 d, u16 a, u16 b);
    void isub(u16 d, u16 a, u16 b);
    void imul(u16 d, u16 a, u16 b);  // kinds 13, 21: through x9-x11
    void cmp_ilt(u16 d, u16 a, u16 b);
    void cmp_igt(u16 d, u16 a, u16 b);
    void cmp_ieq(u16 d, u16 a, u16 b);
    void itod(u16 d, u16 a);
    // Truncation toward zero and rounding with halves away from zero; NaN and lanes outside
    // [-2^63, 2^63) give INT64_MIN. In kind 14 itrunc gives INT32_MIN outside [-2^31, 2^31) and
    // iround the low 32 bits of the int64 rounding of the lane widened to double. Both overwrite
    // v0-v6 and x9.
    void itrunc(u16 d, u16 a);
    void iround(u16 d, u16 a);

    // ---- arrays (kinds 13 and 21; refused in kind 14) --------------------------------------------
    // Each overwrites v0-v6, x9, x10 and x13; d and the index or x register are none of v0-v6.
    void select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void select_by_index_int(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void read_table(u16 d, u64 first, u32 stride, i64 n, u16 index);
    void lower_bound_table(u16 d, u64 first, u32 stride, i64 n, u16 x);
    void lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x);

    // ---- state, in this order ------------------------------------------------------------------
    ByteBuffer* code;    // the current kernel's or chunk's words
    ByteBuffer* fixups;  // CallFixup records of the current kernel or chunk
    char name[64];
    u8 failed;
    u8 reverse_kernel;  // max_, min_ and the per-lane store_bool use v15 instead of v6
    u8 frame_pushed;
    u8 scalar_kind;  // kind 21
    u8 f32_kind;     // kind 14
    BankPointerCache2 bank_cache;
    // Double index of each routine family's first constant row in the transcendental constant
    // table: exp, log, pow, hyperbolic, erf, inverse trigonometric, atan2 and cbrt, inverse
    // hyperbolic, trigonometric.
    u64 group_base[9];
    u8 routine_used[kMathRoutineCount];
    u64 chunk_limit;
    struct {
        KernelChunk* data;
        u64 count;
        u64 capacity;
    } chunks;
    u64 chunk_start;
    u64 pending_routine_bytes;
    u32 routine_size_memo[kMathRoutineCount];
    char name_copy[64];

private:
    // Kernel words in the arrangement of this kind.
    u32 sz() const { return f32_kind ? 0u : 1u; }          // FP size bit: .4s 0, .2d 1
    u32 isize() const { return f32_kind ? 2u : 3u; }       // integer size field: .4s 2, .2d 3
    void w(u32 word) { put_word(*code, word); }
    bool per_lane(u32 bank) const { return !scalar_kind && (bank & 4); }
    void finish_chunk();
    // The call site of a one-operand routine; of a two-operand one (pow, atan2).
    void math_call(u32 id, u16 d, u16 a);
    void math_call2(u32 id, u16 d, u16 a, u16 b);
    // Start of the call site: false (failed set) where the call cannot be made.
    bool begin_call(u32 id);
    void convert_checked(u16 d, u16 a, bool round);
    void clamp_index(u16 index, i64 n);
    void gather_lanes(u32 d, u32 index, u32 stride, bool lane_offset);
    void load_element(u32 d, const ArrayElementRef& e);
    void lower_bound(u16 d, const ArrayElementRef* elements, u64 first, u32 stride, i64 n, u16 x, bool table);
};

static_assert(SegmentEmitter<BinArm64F64Processor>);
static_assert(EmitterChunks<BinArm64F64Processor>);
static_assert(EmitterHandsOverChunks<BinArm64F64Processor>);
static_assert(EmitterHasSelectByIndexInt<BinArm64F64Processor>);

}  // namespace vexang
