// The math routines of the x86 text generators as data: one step list per routine over six vector
// registers (ymm0-ymm5), the rows of its constant group and its scratch rows. The same list is
// printed as AVX2 text (render_avx2) and executed on lanes of doubles (evaluate), so a routine is
// checked against the lane math before any assembler runs.
//
// Each step is one instruction of the routine's line vocabulary:
//   Load      d = row s (constant or scratch)       Store   scratch row s = a
//   Mov       d = a                                  Zero    d = +0.0
//   Add, Sub, Mul, Div   d = a op s (one rounding)   Fma231  d = a * s + d (one rounding)
//                                                    Fma213  d = d * a + s (one rounding)
//   Sqrt      d = sqrt(s)
//   And, Or, Xor, PAnd   d = a op s, bitwise         PAdd, PSub  64-bit integer lanes
//   Shl, Shr  d = a shifted by imm bits              Cmp     d = (a pred s) ? all ones : 0
//   PCmpEq    d = (a == s as 64-bit integers) ? all ones : 0
//   PCmpGt    d = (a > s as signed 64-bit integers) ? all ones : 0
//   Trunc     d = s rounded toward zero
//   Gather    for each lane j, with i = lane j of scratch row s: lane j of scratch rows imm .. imm + 3
//             = qwords i .. i + 3 of the 2/pi table (284 qwords after the group's base), through
//             rdx and r8
//   Blend     d = sign bit of mask m ? s : a
#pragma once

#include <initializer_list>
#include <vector>

#include "codegen/byte_buffer.h"
#include "processor/x86/routines/routine_emit.h"

namespace vexang::processor::rp {

enum class Op : u8 { Load, Store, Mov, Zero, Add, Sub, Mul, Div, Sqrt, Fma231, And, Or, Xor, PAnd, PAdd, PSub, Shl, Shr, Cmp, PCmpEq, Blend, PCmpGt, Trunc, Gather, Fma213 };

// A source operand: a register, a constant row of the routine's group or a scratch row.
struct Operand {
    u8 kind;  // 0 register, 1 constant row, 2 scratch row
    u32 n;
};
inline constexpr Operand R(u32 n) { return {0, n}; }
inline constexpr Operand K(u32 n) { return {1, n}; }
inline constexpr Operand S(u32 n) { return {2, n}; }

struct Step {
    Op op;
    u8 d;
    u8 a;
    Operand s;
    u8 imm;  // shift count or compare predicate
    u8 m;    // blend mask register
};

// The named blocks of the step lists: the double-double steps, rounding and selection pieces and
// the shared cores. A rendering that prints a block through an emitter of its own (the AArch64 text)
// finds it by its mark; AVX2 text and evaluation read the steps only.
enum class Block : u8 {
    DdAdd2Dd, DdAdd2Ds, DdAdd2Cs, DdAdd2Ss, DdAdd2Dc, DdAddDd, DdAddCd, DdAddDs, DdAddSs, DdSubDd,
    DdMulDd, DdMulDs, DdMulSs, DdSqu, DdRec, DdRecS, DdDiv, DdSqrt, DdBlend,
    Rint2, Rint2Reg, IntView, FmaRows, ErfCoefSelect, ErfDdcoefSelect, ErfcCoefSelect, PowYclass,
    HypHead, Expk2Core, HypTail, Logk2Core, AsinAcosHead, Atan2kUnitCore, Atan2kCore, ErfExpk, ErfcExpk2,
    Rempi, Rempisub, SincosTail, DdSqrtS, DivPow2Pair,
};

// One block of a step list: steps [begin, end), its nesting depth (0 outside every other block) and
// the arguments it was built with, in the order of its builder's parameters (an operand as
// kind << 16 | n, see arg).
struct BlockMark {
    Block block;
    u8 depth;
    u32 begin, end;
    u32 arg[8];
};

struct Program {
    std::vector<Step> steps;
    u8 result = 0;  // register that holds the result
    u32 scratch_rows = 0;
    u32 constant_rows = 0;
    std::vector<BlockMark> blocks;  // in the order they begin, outer before inner
    u8 depth = 0;                   // blocks open while steps are pushed

    void load(u8 d, Operand s) { push({Op::Load, d, 0, s, 0, 0}); }
    void store(u32 row, u8 a) { push({Op::Store, 0, a, S(row), 0, 0}); }
    void mov(u8 d, u8 a) { push({Op::Mov, d, a, R(a), 0, 0}); }
    void zero(u8 d) { push({Op::Zero, d, d, R(d), 0, 0}); }
    void op(Op o, u8 d, u8 a, Operand s) { push({o, d, a, s, 0, 0}); }
    void fma(u8 d, u8 a, Operand s) { push({Op::Fma231, d, a, s, 0, 0}); }
    void fma213(u8 d, u8 a, Operand s) { push({Op::Fma213, d, a, s, 0, 0}); }
    void shift(Op o, u8 d, u8 a, u8 bits) { push({o, d, a, R(a), bits, 0}); }
    void cmp(u8 d, u8 a, Operand s, u8 pred) { push({Op::Cmp, d, a, s, pred, 0}); }
    void blend(u8 d, u8 mask, u8 if_true, u8 if_false) { push({Op::Blend, d, if_false, R(if_true), 0, mask}); }
    void sel(u8 d, u8 mask, Operand if_true, u8 if_false) { push({Op::Blend, d, if_false, if_true, 0, mask}); }
    void sqrt(u8 d, Operand s) { push({Op::Sqrt, d, d, s, 0, 0}); }
    void trunc(u8 d, Operand s) { push({Op::Trunc, d, d, s, 0, 0}); }
    void gather(u32 index_row, u8 first_row) { push({Op::Gather, 0, 0, S(index_row), first_row, 0}); }

private:
    void push(const Step& s);
};

// Marks the steps pushed while it lives as one block of p.
class BlockScope {
public:
    BlockScope(Program& p, Block b, std::initializer_list<u32> args);
    ~BlockScope();
    BlockScope(const BlockScope&) = delete;
    BlockScope& operator=(const BlockScope&) = delete;

private:
    Program& p_;
    size_t at_;
};
inline constexpr u32 arg(Operand o) { return u32{o.kind} << 16 | o.n; }
inline constexpr Operand operand_of(u32 a) { return {static_cast<u8>(a >> 16), a & 0xFFFF}; }

// Qword offset of the 2/pi table after the trigonometric group's base.
inline constexpr u64 kRempiTableOffset = 284;

// Appends the program's lines: constant row k at [rax + (group_base + 4k) * 8], scratch row k at
// [rcx + (scratch_base + k) * 32]; with VEXANG_DIVLESS on every divide is the spilled soft divide.
// Returns the result register.
u32 render_avx2(const Program& p, const MathRoutineEmitContext& c);

// Runs the program on four lanes: ymm0 (and ymm1) hold the arguments' bits on entry; table is the
// transcendental constant table and group_base the program's group. Returns the result lanes.
struct Lanes {
    u64 v[4];
};
Lanes evaluate(const Program& p, const u64* table, u64 group_base, Lanes x, Lanes y = {});

// The step lists of exp (vexa_exp_impl), log (vexa_log_impl) and sinh, cosh, tanh
// (vexa_sinh_impl ...), each in its own group's rows.
const Program& exp_program();
const Program& log_program();
const Program& sinh_program();
const Program& cosh_program();
const Program& tanh_program();
// atan, asin and acos (vexa_atan_impl, vexa_asin_impl, vexa_acos_impl) in the inverse trig group.
const Program& atan_program();
const Program& asin_program();
const Program& acos_program();
// pow (vexa_pow_impl), ymm0 = x, ymm1 = y, in the pow group.
const Program& pow_program();
// sin, cos and tan (vexa_sin_impl ...) in the trigonometric group; they overwrite rdx and r8.
const Program& sin_program();
const Program& cos_program();
const Program& tan_program();
// erf and erfc (vexa_erf_impl, vexa_erfc_impl) in the erf group.
const Program& erf_program();
const Program& erfc_program();
// asinh, acosh and atanh (vexa_asinh_impl ...) in the inverse hyperbolic group.
const Program& asinh_program();
const Program& acosh_program();
const Program& atanh_program();
// atan2 (vexa_atan2_impl), ymm0 = y, ymm1 = x, and cbrt (vexa_cbrt_impl) in the atan2/cbrt group.
const Program& atan2_program();
const Program& cbrt_program();
// The soft divide (vexa_div_impl), ymm0 = a, ymm1 = b, in the divide group.
const Program& div_program();

// The spilled soft divide: ymm d = ymm a / ymm b without a divide instruction, every other register
// kept: ymm0-ymm5 saved to the spill rows of the thread's codegen context, the divide program on
// its scratch rows and constant group (rax and rcx must hold v[4] and v[12]), the quotient put in
// d, ymm0-ymm5 (but d) restored. Registers above 5 are moved, not spilled.
void render_spilled_divide(ByteBuffer& out, u32 d, u32 a, u32 b);
// The same sequence on registers named reg ("ymm", "zmm") with spill rows of row_bytes, the
// divide program printed by render.
void render_spilled_divide_as(ByteBuffer& out, u32 d, u32 a, u32 b, const char* reg, u32 row_bytes,
                              u32 (*render)(const Program&, const MathRoutineEmitContext&));

}  // namespace vexang::processor::rp
