// The AArch64 assembly text generator: one object prints one lowered segment (or one reverse
// segment) as GNU-assembler text for processor kinds 7 (NEON, two double lanes, "2d") and 8 (NEON,
// four float lanes, "4s"): a global kernel function, the out-of-line math routines it calls and the
// GNU-stack note. An AArch64 host builds the text into a shared library with the compiler driver
// and loads it; other hosts refuse it (the segment stays on the interpreter).
//
// Register convention of the printed kernel (x0 = value table, x1 = adjoint table, both read only):
// - x14 and x15 hold plane base pointers, loaded on demand through the bank cache;
// - x13 holds far addresses; x9 to x11 are scratch within one operation; x8 belongs to routines;
// - v0 to v6 are the operations' scratch; v7 to v31 hold the caller's values (v16 to v31 in
//   reverse kernels, where v15 replaces v6 as the scratch of max_, min_ and store_bool and is the
//   lane-fold temporary of the float store_d);
// - the kernel saves d8-d15 (callee-saved halves of v8-v15) on entry and restores them before
//   returning; the 464-byte routine frame (x29, x30 and 448 bytes of routine scratch) is pushed at
//   the first routine call and popped before the return.
#pragma once

#include "codegen/bank_pointer_cache.h"
#include "codegen/kernel_artifact.h"
#include "codegen/segment_emitter.h"

namespace vexang {

inline constexpr int kArm64AsmRoutineCount = 19;

// What a routine body emitter receives: the text and the constant base (double index in the
// transcendental constant table) of the routine's group. An emitter that meets a step the AArch64
// rendering has no form for sets `failed` (the kernel must then be dropped).
struct Arm64RoutineEmitContext {
    ByteBuffer* out;
    u64 const_base;
    bool failed = false;
};

// A routine body emitter appends the routine's instructions and returns the number of the vector
// register that holds the result.
using Arm64RoutineBodyEmitter = int (*)(Arm64RoutineEmitContext& ctx);

// One entry per math routine, in printing order.
struct Arm64RoutineTableEntry {
    i32 routine_id;               // MathRoutineId
    const char* label;            // vexa_<name>v_arm64
    u32 group;                    // index into group_base
    Arm64RoutineBodyEmitter body;  // null while the body is not printed by this generator
};
extern const Arm64RoutineTableEntry kArm64MathRoutineTable[kArm64AsmRoutineCount];

class AsmArm64F64Processor {
public:
    explicit AsmArm64F64Processor(u8 kind);
    ~AsmArm64F64Processor();
    AsmArm64F64Processor(const AsmArm64F64Processor&) = delete;
    AsmArm64F64Processor& operator=(const AsmArm64F64Processor&) = delete;

    // ---- life cycle ------------------------------------------------------------------------------
    // The name must be a C identifier ([A-Za-z_][A-Za-z0-9_]*, cut to 63 characters): it is printed
    // into the text; any other name marks the kernel unsupported. The counts are ignored.
    void begin_kernel(const char* name, u32 value_registers, u32 mask_registers, u32 spare);
    void end_kernel();
    // Moves the text into out (cleared first); the processor keeps an empty buffer.
    void take_artifact(KernelArtifact* out);
    void set_unsupported(u16 d, u16 a);
    bool would_overflow_chunk(i32 routine);
    void close_chunk();

    // ---- text helpers --------------------------------------------------------------------------
    // "x14" or "x15", holding plane `plane` of the value table (side 0) or adjoint table (side 1);
    // prints the pointer load on a miss.
    const char* bank_pointer(u32 side, u32 plane);
    // A load or store of size letter 'q', 'd', 's' or 'h' at base + offset: direct up to 4095
    // times the access size, else through x13.
    void emit_mem_access(const char* mnemonic, char size, u32 reg, const char* base, u64 offset);
    // x13 = base + offset.
    void emit_x13_address(const char* base, u64 offset);
    // Inside a routine body (x8 = the constant table): every double lane of v<r> = row k of the
    // routine's group.
    static void load_routine_constant(Arm64RoutineEmitContext& ctx, int r, int k);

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
    void set_int_imm(u16 d, i64 v);
    void mask_imm(u16 d, u8 truth);

    // ---- floating point --------------------------------------------------------------------------
    void add(u16 d, u16 a, u16 b);
    void sub(u16 d, u16 a, u16 b);
    void mul(u16 d, u16 a, u16 b);
    void div(u16 d, u16 a, u16 b);
    void max_(u16 d, u16 a, u16 b);  // (a < b) ? b : a
    void min_(u16 d, u16 a, u16 b);  // (b < a) ? b : a
    void fma(u16 d, u16 a, u16 b, u16 c);  // d = a * b + c, one rounding; d is c, or neither a nor b
    void neg(u16 d, u16 a);
    void fabs_(u16 d, u16 a);
    void sqrt_(u16 d, u16 a);
    void floor_(u16 d, u16 a);
    void ceil_(u16 d, u16 a);
    void trunc_(u16 d, u16 a);
    void mov(u16 d, u16 a);

    // Math routine calls: the call site (frame, argument moves, bl, result move). A routine whose
    // body this generator does not print yet marks the kernel unsupported; so does every call in
    // kind 8 (nothing printed) and expm1_ and log1p_ always.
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

    // ---- integer lanes (int64 in kind 7, int32 in kind 8) ----------------------------------------
    void iadd(u16 d, u16 a, u16 b);
    void isub(u16 d, u16 a, u16 b);
    void imul(u16 d, u16 a, u16 b);  // kind 7: lane by lane through x9-x11
    void cmp_ilt(u16 d, u16 a, u16 b);
    void cmp_igt(u16 d, u16 a, u16 b);
    void cmp_ieq(u16 d, u16 a, u16 b);
    void itod(u16 d, u16 a);
    // Truncation toward zero and rounding with halves away from zero, as the interpreter: NaN and
    // lanes outside [-2^63, 2^63) give INT64_MIN; in kind 8 itrunc gives INT32_MIN outside
    // [-2^31, 2^31) and iround the low 32 bits of the int64 rounding of the lane widened to double.
    // Both overwrite v0-v6 and x9.
    void itrunc(u16 d, u16 a);
    void iround(u16 d, u16 a);

    // ---- arrays (kind 7; refused in kind 8) ------------------------------------------------------
    // Each overwrites v0-v6, x9, x10 and x13.
    void select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void select_by_index_int(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void read_table(u16 d, u64 table, u32 stride, i64 n, u16 index);
    void lower_bound_table(u16 d, u64 table, u32 stride, i64 n, u16 x);
    void lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x);

    // ---- state, in this order ------------------------------------------------------------------
    ByteBuffer* text;
    char kernel_name[64];
    u8 unsupported;
    u8 reverse_kernel;
    u8 single_precision;
    BankPointerCache2 bank_pointers;
    // Constant-group bases: exp, log, pow, hyperbolic, erf, inverse trigonometric, atan2 and cbrt,
    // inverse hyperbolic, trigonometric.
    u64 group_base[9];
    u8 frame_pushed;
    u8 routine_used[kArm64AsmRoutineCount];  // by MathRoutineId
    u64 chunk_limit;                         // 0: no chunks (no driver sets one)
    u64 chunk_count;
    u64 chunk_start;
    u64 pending_routine_bytes;
    u32 routine_size_memo[kArm64AsmRoutineCount];
    char chunk_suffix[24];
    char function_name[96];

private:
    const char* S() const { return single_precision ? "4s" : "2d"; }
    // Vector (per-lane) plane: bit 2 of the bank nibble.
    static bool per_lane(u32 bank) { return (bank & 4) != 0; }
    void lane3(const char* mnemonic, u16 d, u16 a, u16 b);  // "op vd.S, va.S, vb.S"
    void lane2(const char* mnemonic, u16 d, u16 a);         // "op vd.S, va.S"
    void bits3(const char* mnemonic, u16 d, u16 a, u16 b);  // "op vd.16b, va.16b, vb.16b"
    void emit_function_head();
    void emit_function_tail();
    void emit_used_routines();
    void emit_routine(int table_position);
    u32 routine_text_size(i32 id);
    void math_call(i32 id, u16 d, u16 a);
    void math_call2(i32 id, u16 d, u16 x, u16 y);
    bool begin_math_call(i32 id);
    void byte_access(const char* mnemonic, const char* base, u64 offset);
    void convert_lanes(u16 d, u16 a, bool round);
    void emit_splat_u64(u16 r, u64 value);
    void emit_index_clamp(u16 i, i64 n);
    void emit_load_element(u16 r, const ArrayElementRef& e);
    void emit_gather_x13(u16 d, u16 i, u32 stride, bool lane_offset);
    void emit_search_step(u16 x);
};

static_assert(SegmentEmitter<AsmArm64F64Processor>);
static_assert(EmitterHasIntLoads<AsmArm64F64Processor>);
static_assert(EmitterChunks<AsmArm64F64Processor>);
static_assert(EmitterHasSelectByIndexInt<AsmArm64F64Processor>);

}  // namespace vexang
