#include "processor/x86/routines/trig_reduction.h"

#include "processor/x86/routines/dd_blocks.h"

namespace vexang {

using namespace rt;

namespace {

constexpr RoutineGroup kTrig = RoutineGroup::Trig;

// Constants of the trigonometric group read here.
enum : u32 {
    kSign = 7,
    kMagnitude = 8,
    kTwo52 = 11,
    kRound = 12,       // 1.5 * 2^52
    kTwoPiHi = 36,
    kTwoPiLo = 37,
    kTiny = 38,        // 0.7
    kFour = 39,
    kMinusQuarter = 40,
    kMinusFour = 41,
    kExpMask = 44,     // integer lanes 2047, 1023, 55, 645, -64
    kBias = 45,
    kRowShift = 46,
    kHugeExp = 47,
    kPreScaleExp = 48,
};

// The 2/pi table follows the group's 71 rows.
constexpr u64 kTableOffset = 284;

}  // namespace

namespace rint_detail {

void rint2(const MathRoutineEmitContext& ctx, Rint2Constants k, bool in_register, u32 a, u32 b) {
    // s = x AND sign; c = 2^52 XOR s; t = ((x + c) - c) OR s; |x| > 2^52 ? x : t
    Emitter e(ctx);
    if (!in_register) e.load(y0, e.S(b));
    e.and_(y1, y0, e.K(k.sign));
    e.xor_(y2, y1, e.K(k.two52));
    e.add(y3, y0, y2);
    e.sub(y3, y3, y2);
    e.or_(y3, y3, y1);
    e.and_(y4, y0, e.K(k.magnitude));
    e.cmp(y4, y4, e.K(k.two52), kGtOq);
    if (in_register) {
        e.sel(y0, y4, y0, y3);
    } else {
        e.sel(y3, y4, y0, y3);
        e.store(e.S(a), y3);
    }
}

}  // namespace rint_detail

void emit_iround_exact(const MathRoutineEmitContext& ctx, u32 a, u32 b) {
    Emitter e(ctx);
    e.load(y0, e.S(b));
    e.add(y0, y0, e.K(kRound));
    e.isub(y0, y0, e.K(kRound));
    e.store(e.S(a), y0);
}

void emit_rempisub(const MathRoutineEmitContext& ctx, u32 i, u32 a, u32 c) {
    Emitter e(ctx);
    // 1. S[15] = sign of x; S[16] = 2^52 with that sign; S[17] = 4x
    e.load(y0, e.S(i));
    e.and_(y1, y0, e.K(kSign));
    e.store(e.S(15), y1);
    e.or_(y2, y1, e.K(kTwo52));
    e.store(e.S(16), y2);
    e.mul(y3, y0, e.K(kFour));
    e.store(e.S(17), y3);
    // 2. t = (fma(x, 4, S[16]) - S[16]) OR S[15]
    e.mov(y4, y2);
    e.fma(y4, y0, e.K(kFour));
    e.sub(y4, y4, y2);
    e.or_(y4, y4, y1);
    // 3. S[17] = |4x| > 2^52 ? 4x : t
    e.and_(y5, y3, e.K(kMagnitude));
    e.cmp(y5, y5, e.K(kTwo52), kGtOq);
    e.sel(y3, y5, y3, y4);
    e.store(e.S(17), y3);
    // 4. S[15] = rint(x)
    emit_rint2(ctx, 15, i);
    // 5. S[a] = fma(-0.25, S[17], x)
    e.load(y0, e.S(i));
    e.load(y1, e.S(17));
    e.fma(y0, y1, e.K(kMinusQuarter));
    e.store(e.S(a), y0);
    // 6-7. S[c] = integer of fma(-4, S[15], S[17])
    e.load(y2, e.S(15));
    e.fma(y1, y2, e.K(kMinusFour));
    e.store(e.S(15), y1);
    emit_iround_exact(ctx, c, 15);
}

void emit_rempitab_gather(const MathRoutineEmitContext& ctx, u32 i, u32 d0, u32 d1, u32 d2, u32 d3) {
    ByteBuffer& b = *ctx.code;
    const u32 rows[4] = {d0, d1, d2, d3};
    const auto row_disp = [&](u32 row, u32 lane) { return static_cast<u32>((ctx.scratch_base + row) * 32 + 8 * lane); };
    for (u32 j = 0; j < 4; ++j) {
        b.put_u8(0x48);  // mov rdx, [rcx + disp32]
        b.put_u8(0x8B);
        b.put_u8(0x91);
        b.put_u32(row_disp(i, j));
        for (u32 k = 0; k < 4; ++k) {
            b.put_u8(0x4C);  // mov r8, [rax + rdx * 8 + disp32]
            b.put_u8(0x8B);
            b.put_u8(0x84);
            b.put_u8(0xD0);
            b.put_u32(static_cast<u32>((ctx.group_base + kTableOffset + k) * 8));
            b.put_u8(0x4C);  // mov [rcx + disp32], r8
            b.put_u8(0x89);
            b.put_u8(0x81);
            b.put_u32(row_disp(rows[k], j));
        }
    }
}

void emit_rempi(const MathRoutineEmitContext& ctx) {
    Emitter e(ctx);
    // 1. e = biased exponent - 1023 - 55
    e.load(y0, e.S(0));
    e.shr(y0, y0, 52);
    e.iand(y0, y0, e.K(kExpMask));
    e.isub(y0, y0, e.K(kBias));
    e.isub(y0, y0, e.K(kRowShift));
    // 2. a = d * 2^-64 where e > 645 (|d| >= 2^701), else d
    e.igt(y1, y0, e.K(kHugeExp));
    e.zero(y2);
    e.sel(y3, y1, e.K(kPreScaleExp), y2);
    e.shl(y3, y3, 52);
    e.load(y4, e.S(0));
    e.iadd(y4, y4, y3);
    e.store(e.S(9), y4);
    // 3. S[10] = 4 max(e, 0), the row's offset in the table
    e.igt(y1, y2, y0);
    e.sel(y3, y1, y2, y0);
    e.shl(y3, y3, 2);
    e.store(e.S(10), y3);
    // 4. the row's four words
    emit_rempitab_gather(ctx, 10, 11, 12, 13, 14);
    // 5-7. a * T0 less its whole quarter turns
    emit_dd_mul_ss<kTrig>(ctx, 6, 7, 9, 11);
    emit_rempisub(ctx, 6, 6, 8);
    emit_dd_add_ss(ctx, 6, 7, 6, 7);
    // 8-11. plus a * T1, less its whole quarter turns
    emit_dd_mul_ss<kTrig>(ctx, 18, 19, 9, 12);
    emit_dd_add2_dd(ctx, 6, 7, 6, 7, 18, 19);
    emit_rempisub(ctx, 6, 6, 18);
    e.load(y0, e.S(8));
    e.iadd(y0, y0, e.S(18));
    e.store(e.S(8), y0);
    emit_dd_add_ss(ctx, 6, 7, 6, 7);
    // 12-14. plus (T2, T3) * a
    emit_dd_mul_ds<kTrig>(ctx, 18, 19, 13, 14, 9);
    emit_dd_add2_dd(ctx, 6, 7, 6, 7, 18, 19);
    emit_dd_add_ss(ctx, 6, 7, 6, 7);
    // 15. turns to radians
    emit_dd_mul_dk<kTrig>(ctx, 6, 7, 6, 7, kTwoPiHi, kTwoPiLo);
    // 16. |a| < 0.7 passes through as (a, +0)
    e.load(y0, e.S(9));
    e.and_(y1, y0, e.K(kMagnitude));
    e.cmp(y1, y1, e.K(kTiny), kLtOq);
    e.load(y2, e.S(6));
    e.sel(y2, y1, y0, y2);
    e.store(e.S(6), y2);
    e.zero(y3);
    e.load(y4, e.S(7));
    e.sel(y4, y1, y3, y4);
    e.store(e.S(7), y4);
}

}  // namespace vexang
