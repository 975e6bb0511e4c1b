#include "processor/a64/routines/a64_trig_reduction.h"

#include "processor/a64/a64_words.h"
#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang::a64rt {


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

// The 2/pi table follows the group's 71 constant rows (4 doubles each).
constexpr u64 kTableOffset = 284;

}  // namespace

namespace rint_detail {

void rint2(const RoutineWriter& ctx, Rint2Constants k, bool in_register, u32 a, u32 b) {
    // s = x AND sign; c = 2^52 XOR s; t = ((x + c) - c) OR s; |x| > 2^52 ? x : t
    Emitter e(ctx);
    if (!in_register) e.load(v0, e.S(b));
    e.and_(v1, v0, e.K(k.sign));
    e.xor_(v2, v1, e.K(k.two52));
    e.add(v3, v0, v2);
    e.sub(v3, v3, v2);
    e.or_(v3, v3, v1);
    e.and_(v4, v0, e.K(k.magnitude));
    e.cmp(v4, v4, e.K(k.two52), kGtOq);
    if (in_register) {
        e.sel(v0, v4, v0, v3);
    } else {
        e.sel(v3, v4, v0, v3);
        e.store(e.S(a), v3);
    }
}

}  // namespace rint_detail

void emit_iround_exact(const RoutineWriter& ctx, u32 a, u32 b) {
    Emitter e(ctx);
    e.load(v0, e.S(b));
    e.add(v0, v0, e.K(kRound));
    e.isub(v0, v0, e.K(kRound));
    e.store(e.S(a), v0);
}

void emit_rempisub(const RoutineWriter& ctx, u32 i, u32 a, u32 c) {
    Emitter e(ctx);
    // 1. S[15] = sign of x; S[16] = 2^52 with that sign; S[17] = 4x
    e.load(v0, e.S(i));
    e.and_(v1, v0, e.K(kSign));
    e.store(e.S(15), v1);
    e.or_(v2, v1, e.K(kTwo52));
    e.store(e.S(16), v2);
    e.mul(v3, v0, e.K(kFour));
    e.store(e.S(17), v3);
    // 2. t = (fma(x, 4, S[16]) - S[16]) OR S[15]
    e.mov(v4, v2);
    e.fma(v4, v0, e.K(kFour));
    e.sub(v4, v4, v2);
    e.or_(v4, v4, v1);
    // 3. S[17] = |4x| > 2^52 ? 4x : t
    e.and_(v5, v3, e.K(kMagnitude));
    e.cmp(v5, v5, e.K(kTwo52), kGtOq);
    e.sel(v3, v5, v3, v4);
    e.store(e.S(17), v3);
    // 4. S[15] = rint(x)
    emit_rint2(ctx, 15, i);
    // 5. S[a] = fma(-0.25, S[17], x)
    e.load(v0, e.S(i));
    e.load(v1, e.S(17));
    e.fma(v0, v1, e.K(kMinusQuarter));
    e.store(e.S(a), v0);
    // 6-7. S[c] = integer of fma(-4, S[15], S[17])
    e.load(v2, e.S(15));
    e.fma(v1, v2, e.K(kMinusFour));
    e.store(e.S(15), v1);
    emit_iround_exact(ctx, c, 15);
}

void emit_rempitab_gather(const RoutineWriter& ctx, u32 i, u32 d0, u32 d1, u32 d2, u32 d3) {
    // x9 = the table (x8 + its byte offset); per lane: x10 = the row index, then the row's words
    // through x12 = x9 + 8j and x11, stored into the lane's half of each destination slot.
    using namespace ::vexang::a64;
    ByteBuffer& b = *ctx.code;
    const auto put = [&](u32 word) { BinArm64F64Processor::put_word(b, word); };
    const u64 offset = (ctx.group_base + kTableOffset) * 8;
    if (offset <= 4095) {
        put(add_x_imm(9, 8, static_cast<u32>(offset)));
    } else {
        u32 top = 0;
        for (u32 hw = 0; hw < 4; ++hw)
            if ((offset >> (16 * hw)) & 0xFFFF) top = hw;
        put(movz_x(13, static_cast<u32>(offset & 0xFFFF), 0));
        for (u32 hw = 1; hw <= top; ++hw) put(movk_x(13, static_cast<u32>((offset >> (16 * hw)) & 0xFFFF), hw));
        put(add_x(9, 8, 13));
    }
    const u32 rows[4] = {d0, d1, d2, d3};
    constexpr u32 kSp = 31;
    // The doubleword field of a lane of slot s: [sp, #16 * (s + 1) + 8 * lane].
    const auto field = [](u32 slot, u32 lane) { return 2 * (slot + 1) + lane; };
    for (u32 l = 0; l < 2; ++l) {
        put(ldr_x_imm(10, kSp, field(i, l)));
        for (u32 j = 0; j < 4; ++j) {
            put(add_x_imm(12, 9, 8 * j));
            put(ldr_x_reg_lsl3(11, 12, 10));
            put(str_x_imm(11, kSp, field(rows[j], l)));
        }
    }
}

void emit_rempi(const RoutineWriter& ctx) {
    Emitter e(ctx);
    // 1. e = biased exponent - 1023 - 55
    e.load(v0, e.S(0));
    e.shr(v0, v0, 52);
    e.iand(v0, v0, e.K(kExpMask));
    e.isub(v0, v0, e.K(kBias));
    e.isub(v0, v0, e.K(kRowShift));
    // 2. a = d * 2^-64 where e > 645 (|d| >= 2^701), else d
    e.igt(v1, v0, e.K(kHugeExp));
    e.zero(v2);
    e.sel(v3, v1, e.K(kPreScaleExp), v2);
    e.shl(v3, v3, 52);
    e.load(v4, e.S(0));
    e.iadd(v4, v4, v3);
    e.store(e.S(9), v4);
    // 3. S[10] = 4 max(e, 0), the row's offset in the table
    e.igt(v1, v2, v0);
    e.sel(v3, v1, v2, v0);
    e.shl(v3, v3, 2);
    e.store(e.S(10), v3);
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
    e.load(v0, e.S(8));
    e.iadd(v0, v0, e.S(18));
    e.store(e.S(8), v0);
    emit_dd_add_ss(ctx, 6, 7, 6, 7);
    // 12-14. plus (T2, T3) * a
    emit_dd_mul_ds<kTrig>(ctx, 18, 19, 13, 14, 9);
    emit_dd_add2_dd(ctx, 6, 7, 6, 7, 18, 19);
    emit_dd_add_ss(ctx, 6, 7, 6, 7);
    // 15. turns to radians
    emit_dd_mul_dk<kTrig>(ctx, 6, 7, 6, 7, kTwoPiHi, kTwoPiLo);
    // 16. |a| < 0.7 passes through as (a, +0)
    e.load(v0, e.S(9));
    e.and_(v1, v0, e.K(kMagnitude));
    e.cmp(v1, v1, e.K(kTiny), kLtOq);
    e.load(v2, e.S(6));
    e.sel(v2, v1, v0, v2);
    e.store(e.S(6), v2);
    e.zero(v3);
    e.load(v4, e.S(7));
    e.sel(v4, v1, v3, v4);
    e.store(e.S(7), v4);
}

}  // namespace vexang::a64rt
