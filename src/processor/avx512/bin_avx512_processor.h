// The x86-64 AVX-512 machine-code generator: one object turns one lowered segment (or one reverse
// segment) into AVX-512 machine code for processor kinds 19 (eight double lanes) and 25 (sixteen
// float lanes).
//
// A kernel is a System V leaf function void(void** values, void** adjoints): no prologue, no
// stack, no calls, no branches; it ends with vzeroupper; ret and keeps no register it writes.
// Register convention of every kernel:
// - rdi holds the value table, rsi the adjoint table; never written.
// - r8-r11 hold plane base pointers, loaded on demand through the bank cache (bank_base).
// - rax stages immediates and the scalar bool byte; before an inline math kernel it holds value
//   plane 4 (the transcendental constant table) and rcx value plane 12 (the scratch rows); rdx
//   (and r8) only inside the sin, cos and tan kernels.
// - zmm0-zmm31 hold lanes, k1-k7 lane masks; k0 is never allocated (as a write mask it means no
//   masking). The low registers an operation lists as scratch stay out of the lowering's pools.
//
// Every displacement is written as 32 bits and every memory operand is [base + disp32] with no
// SIB byte (the gathers apart); a byte offset above 0x7FFFFFFF marks the kernel failed.
#pragma once

#include "codegen/bank_pointer_cache.h"
#include "codegen/codegen_context.h"
#include "codegen/kernel_artifact.h"
#include "codegen/segment_emitter.h"

namespace vexang {

// What an inline math kernel emitter is given: the code buffer, the double index of its constant
// group in the transcendental constant table and the first 64-byte scratch row of this backend.
// The kernel reads its argument from zmm0 (zmm0, zmm1 for pow, atan2 and the soft divide), may
// overwrite zmm0-zmm5, k1-k3, rax, rcx and its scratch rows (sin, cos and tan also rdx and r8),
// and returns the number of the register that holds its result.
struct InlineKernelContext {
    ByteBuffer* code;
    u64 group_base;
    u64 scratch_base;
};
using InlineKernelEmitter = u32 (*)(const InlineKernelContext&);

// The emitter id of the soft divide (the nineteen math kernels use their MathRoutineId, 0-18).
inline constexpr i32 kInlineSoftDivide = 19;

// The inline kernel of id, or null when it is not available in this build (the kernel that needs
// it is then marked failed and its segment replays on the interpreter).
InlineKernelEmitter avx512_inline_kernel(i32 id);
// Test hook: an emitter used for id in place of the linked one (null: back to the linked one).
// Returns the previous stand-in. Not for concurrent use with compiles.
InlineKernelEmitter set_avx512_inline_kernel_stand_in(i32 id, InlineKernelEmitter emitter);

class BinAvx512F64Processor {
public:
    explicit BinAvx512F64Processor(u8 kind);
    ~BinAvx512F64Processor();
    BinAvx512F64Processor(const BinAvx512F64Processor&) = delete;
    BinAvx512F64Processor& operator=(const BinAvx512F64Processor&) = delete;

    // ---- encoders --------------------------------------------------------------------------------
    // map 1 = 0F, 2 = 0F38, 3 = 0F3A; pp 0 none, 1 66, 2 F3, 3 F2; length 0 = 128, 1 = 256, 2 = 512
    // bits; mask the write-mask register (0: none); broadcast 1 = {1toN} from memory.
    void evex_mem(u8 map, u8 w, u8 pp, u8 length, u8 opcode, u16 reg, u16 vvvv, u16 base, u32 disp32, u8 mask,
                  u8 broadcast);
    void evex_rr(u8 map, u8 w, u8 pp, u8 length, u8 opcode, u16 reg, u16 vvvv, u16 rm, u8 mask);
    // vgatherqpd dst{mask}, [base + index * 8 + disp32] (the mask register is consumed).
    void evex_gather(u16 dst, u16 base, u16 index, u8 mask, u32 disp32);
    // Two-byte VEX, map 0F, no prefix, W0: the 16-bit mask-register instructions.
    void vex2_rr(u8 opcode, u8 l, u16 reg, u16 vvvv, u16 rm);
    // The same three appending to any buffer (the inline math kernels write through these).
    static void evex_mem(ByteBuffer& out, u8 map, u8 w, u8 pp, u8 length, u8 opcode, u16 reg, u16 vvvv, u16 base,
                         u32 disp32, u8 mask, u8 broadcast);
    static void evex_rr(ByteBuffer& out, u8 map, u8 w, u8 pp, u8 length, u8 opcode, u16 reg, u16 vvvv, u16 rm,
                        u8 mask);
    static void vex2_rr(ByteBuffer& out, u8 opcode, u8 l, u16 reg, u16 vvvv, u16 rm);
    // Under VEXANG_DIVLESS, inside a math kernel: zmm dst = zmm a / zmm b (registers 0-5) by the soft
    // divide, every other register of zmm0-zmm5 kept (k2 and k3 overwritten); the divide group and
    // rows come from the compiling thread's codegen context.
    static void soft_div_spilled(ByteBuffer& out, u32 dst, u32 a, u32 b);
    // div under VEXANG_DIVLESS: the spilled soft divide with the table loads; marks f32 kernels and
    // rows beyond a 32-bit displacement failed.
    void soft_div_inline(u16 d, u16 a, u16 b);
    // The general register (8-11) holding plane bank of the value table (side 0) or the adjoint
    // table (side 1); emits mov r, [rdi/rsi + bank * 8] when it is not cached.
    u8 bank_base(u8 side, u8 bank);
    // Every 32-bit or 64-bit lane of zmm set to imm, through rax.
    void broadcast_imm32(u16 zmm, u32 imm);
    void broadcast_imm64(u16 zmm, u64 imm);

    // ---- life cycle ------------------------------------------------------------------------------
    // Stores the name (at most 63 characters) and empties the bank cache; emits nothing.
    void begin_kernel(const char* name, u32 value_registers, u32 mask_registers = 0, u32 spare = 0);
    // vzeroupper; ret.
    void end_kernel();
    // Moves the code into out (kind 19 or 25, entry offsets 0); the buffer and name are left empty.
    void take_artifact(KernelArtifact* out);
    void set_unsupported(u16, u16) { failed = 1; }
    bool single_precision() const { return f32 != 0; }

    // ---- loads, stores and immediates ----------------------------------------------------------
    void load_v(u16 d, u64 slot, u32 bank);
    void load_scalar(u16 d, u64 slot, u32 bank);
    void load_const(u16 d, u64 index);
    void load_int_const(u16 d, u64 index);
    void load_bool(u16 k, u64 slot, u32 bank);
    void store_v(u16 s, u64 slot, u32 bank);
    void store_bool(u16 k, u64 slot, u32 bank);
    // Adjoint side: a scalar slot loads into lane 0 (the others 0) and stores the fixed-order sum
    // of the lanes (the source register is overwritten with it).
    void load_d(u16 d, u64 slot, u32 bank);
    void store_d(u16 s, u64 slot, u32 bank);
    void set_imm(u16 d, double x);
    void set_int_imm(u16 d, i64 v);
    void mask_imm(u16 k, u8 truth);

    // ---- floating point --------------------------------------------------------------------------
    void add(u16 d, u16 a, u16 b);
    void sub(u16 d, u16 a, u16 b);
    void mul(u16 d, u16 a, u16 b);
    void div(u16 d, u16 a, u16 b);  // under VEXANG_DIVLESS the inline soft divide (f64)
    void max_(u16 d, u16 a, u16 b);  // a < b ? b : a (a where either is NaN)
    void min_(u16 d, u16 a, u16 b);  // b < a ? b : a
    void fma(u16 d, u16 a, u16 b, u16 c);  // a * b + c, one rounding
    void neg(u16 d, u16 a);
    void fabs_(u16 d, u16 a);
    void sqrt_(u16 d, u16 a);
    void floor_(u16 d, u16 a);
    void ceil_(u16 d, u16 a);
    void trunc_(u16 d, u16 a);
    void mov(u16 d, u16 a);

    // Inline math call sites (f64 only; f32 kernels are marked failed).
    void pow_(u16 d, u16 a, u16 b);    // a raised to b
    void atan2_(u16 d, u16 a, u16 b);  // a is y, b is x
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
    void expm1_(u16 d, u16 a) { set_unsupported(d, a); }
    void log1p_(u16 d, u16 a) { set_unsupported(d, a); }

    // ---- compares and masks (k registers) --------------------------------------------------------
    void cmp_lt(u16 k, u16 a, u16 b);
    void cmp_le(u16 k, u16 a, u16 b);
    void cmp_gt(u16 k, u16 a, u16 b);
    void cmp_ge(u16 k, u16 a, u16 b);
    void cmp_eq(u16 k, u16 a, u16 b);
    void cmp_ne(u16 k, u16 a, u16 b);  // true where an operand is NaN
    void is_nan(u16 k, u16 a);
    void is_finite(u16 k, u16 a);
    void is_inf(u16 k, u16 a);
    void mask_and(u16 k, u16 a, u16 b);
    void mask_or(u16 k, u16 a, u16 b);
    void mask_xor(u16 k, u16 a, u16 b);
    void mask_not(u16 k, u16 a);
    void blend(u16 d, u16 m, u16 if_true, u16 if_false);

    // ---- integer lanes (int64 in kind 19, int32 in kind 25) --------------------------------------
    void iadd(u16 d, u16 a, u16 b);
    void isub(u16 d, u16 a, u16 b);
    void imul(u16 d, u16 a, u16 b);
    void cmp_ilt(u16 k, u16 a, u16 b);
    void cmp_igt(u16 k, u16 a, u16 b);
    void cmp_ieq(u16 k, u16 a, u16 b);
    void iblend(u16 d, u16 m, u16 if_true, u16 if_false);
    void itod(u16 d, u16 a);
    // Toward zero; NaN and values outside the integer range give the most negative integer.
    void itrunc(u16 d, u16 a);
    // Halves away from zero; NaN and values outside [-2^63, 2^63) give INT64_MIN (kind 25: the low
    // 32 bits of that int64, as the interpreter). Overwrites zmm0, zmm1, rax (kind 25 also zmm2,
    // zmm3).
    void iround(u16 d, u16 a);

    // ---- arrays and lower bounds (kind 19 only) ------------------------------------------------
    void select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void select_by_index_int(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void read_table(u16 d, u64 table, u32 stride, i64 n, u16 index);
    void lower_bound_table(u16 d, u64 table, u32 stride, i64 n, u16 x);
    void lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x);
    // zmm0 = each lane's index clamped to [0, n - 1]; overwrites zmm1 and rax.
    void clamp_index(u16 index, i64 n);
    // One element of a list into every lane (a row of a per-lane bank, a broadcast otherwise).
    void load_element(u16 d, const ArrayElementRef& e);

    // ---- state, in this order (code first: the text processors' destructor frees it) -------------
    ByteBuffer* code;
    char name[64];
    u8 failed;
    u8 f32;
    u8 reverse_kernel;  // fabs_, neg and load_bool use zmm15 instead of zmm0 as their scratch
    BankPointerCache4 bank_cache;
    u64 exp_base;
    u64 log_base;
    u64 pow_base;
    u64 hyperbolic_base;
    u64 erf_base;
    u64 trig_base;
    u64 inverse_trig_base;
    u64 atan2_cbrt_base;
    u64 inverse_hyperbolic_base;
    u64 divide_base;
    u64 scratch_base;

private:
    // slot * size as a 32-bit displacement; false (and failed set) above 0x7FFFFFFF.
    bool displacement(u64 slot, u64 size, u32& out);
    // The internal scratch register of fabs_, neg and load_bool.
    u16 sign_scratch() const { return reverse_kernel ? 15 : 0; }
    // The call site of inline kernel id (a math op or the soft divide): checks, table and scratch
    // loads, argument moves, the kernel, the result move.
    void inline_call(i32 id, u64 group_base, u64 last_constant_bytes, u64 extra_bytes, u64 highest_row, u16 d,
                     u16 a, u16 b, bool two);
    // pow, atan2 and the soft divide: a to zmm0 and b to zmm1 without losing either.
    void move_two_arguments(u16 a, u16 b);
};

static_assert(SegmentEmitter<BinAvx512F64Processor>);
static_assert(EmitterHasIblend<BinAvx512F64Processor>);
static_assert(EmitterHasSelectByIndexInt<BinAvx512F64Processor>);

}  // namespace vexang
