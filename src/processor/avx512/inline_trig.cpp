// The sin, cos and tan kernels on the trigonometric constant group, as vexa_sin, vexa_cos and
// vexa_tan step for step. Every lane runs all three reductions: the small one for |d| < 15 (one
// quotient, a two-word Cody-Waite step), the medium one for |d| < 1e14 (the quotient split at 2^24,
// a four-word Cody-Waite step in double-double) and Payne-Hanek for the rest, whose 2/pi table
// words are fetched lane by lane through rdx and r8; blends keep the earlier path where its bound
// holds. Rows that keep their meaning: S[0] = d; (S[1], S[2]) the reduced dd chosen so far, S[3]
// its quadrant count; (S[4], S[5]) the medium path's dd, later the Payne-Hanek adjustment;
// (S[6], S[7]) and S[8] the Payne-Hanek result.
#include "processor/avx512/inline_math.h"

namespace vexang::avx512_math {

namespace {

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

void emit_rint2(const InlineKernelContext& ctx, bool in_register, u32 a, u32 b) {
    // s = x AND sign; c = 2^52 XOR s; t = ((x + c) - c) OR s; |x| > 2^52 ? x : t
    Emitter e(ctx);
    if (!in_register) e.load(z0, e.S(b));
    e.and_(z1, z0, e.C(kSign));
    e.xor_(z2, z1, e.C(kTwo52));
    e.add(z3, z0, z2);
    e.sub(z3, z3, z2);
    e.or_(z3, z3, z1);
    e.and_(z4, z0, e.C(kMagnitude));
    e.cmp(z4, z4, e.C(kTwo52), kGt);
    if (in_register) {
        e.sel(z0, z4, z0, z3);
    } else {
        e.sel(z3, z4, z0, z3);
        e.store(e.S(a), z3);
    }
}

void emit_rempisub(const InlineKernelContext& ctx, u32 i, u32 a, u32 c) {
    Emitter e(ctx);
    // 1. S[15] = sign of x; S[16] = 2^52 with that sign; S[17] = 4x
    e.load(z0, e.S(i));
    e.and_(z1, z0, e.C(kSign));
    e.store(e.S(15), z1);
    e.or_(z2, z1, e.C(kTwo52));
    e.store(e.S(16), z2);
    e.mul(z3, z0, e.C(kFour));
    e.store(e.S(17), z3);
    // 2. t = (fma(x, 4, S[16]) - S[16]) OR S[15]
    e.mov(z4, z2);
    e.fma(z4, z0, e.C(kFour));
    e.sub(z4, z4, z2);
    e.or_(z4, z4, z1);
    // 3. S[17] = |4x| > 2^52 ? 4x : t
    e.and_(z5, z3, e.C(kMagnitude));
    e.cmp(z5, z5, e.C(kTwo52), kGt);
    e.sel(z3, z5, z3, z4);
    e.store(e.S(17), z3);
    // 4. S[15] = rint(x)
    emit_rint2(ctx, false, 15, i);
    // 5. S[a] = fma(-0.25, S[17], x)
    e.load(z0, e.S(i));
    e.load(z1, e.S(17));
    e.fma(z0, z1, e.C(kMinusQuarter));
    e.store(e.S(a), z0);
    // 6-7. S[c] = integer of fma(-4, S[15], S[17])
    e.load(z2, e.S(15));
    e.fma(z1, z2, e.C(kMinusFour));
    e.store(e.S(15), z1);
    emit_iround_exact(ctx, c, 15, kRound);
}

void emit_rempitab_fetch(const InlineKernelContext& ctx, u32 i, u32 d0, u32 d1, u32 d2, u32 d3) {
    ByteBuffer& b = *ctx.code;
    const u32 rows[4] = {d0, d1, d2, d3};
    const auto row_disp = [&](u32 row, u32 lane) { return static_cast<u32>((ctx.scratch_base + row) * 64 + 8 * lane); };
    for (u32 j = 0; j < 8; ++j) {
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

void emit_rempi(const InlineKernelContext& ctx) {
    Emitter e(ctx);
    // 1. e = biased exponent - 1023 - 55
    e.load(z0, e.S(0));
    e.shr(z0, z0, 52);
    e.and_(z0, z0, e.C(kExpMask));
    e.isub(z0, z0, e.C(kBias));
    e.isub(z0, z0, e.C(kRowShift));
    // 2. a = d * 2^-64 where e > 645 (|d| >= 2^701), else d
    e.igt(z1, z0, e.C(kHugeExp));
    e.zero(z2);
    e.sel(z3, z1, e.C(kPreScaleExp), z2);
    e.shl(z3, z3, 52);
    e.load(z4, e.S(0));
    e.iadd(z4, z4, z3);
    e.store(e.S(9), z4);
    // 3. S[10] = 4 max(e, 0), the row's offset in the table
    e.igt(z1, z2, z0);
    e.sel(z3, z1, z2, z0);
    e.shl(z3, z3, 2);
    e.store(e.S(10), z3);
    // 4. the row's four words
    emit_rempitab_fetch(ctx, 10, 11, 12, 13, 14);
    // 5-7. a * T0 less its whole quarter turns
    emit_dd_mul_ss(ctx, kSign, 6, 7, 9, 11);
    emit_rempisub(ctx, 6, 6, 8);
    emit_dd_add_ss(ctx, 6, 7, 6, 7);
    // 8-11. plus a * T1, less its whole quarter turns
    emit_dd_mul_ss(ctx, kSign, 18, 19, 9, 12);
    emit_dd_add2_dd(ctx, 6, 7, 6, 7, 18, 19);
    emit_rempisub(ctx, 6, 6, 18);
    e.load(z0, e.S(8));
    e.iadd(z0, z0, e.S(18));
    e.store(e.S(8), z0);
    emit_dd_add_ss(ctx, 6, 7, 6, 7);
    // 12-14. plus (T2, T3) * a
    emit_dd_mul_ds(ctx, kSign, 18, 19, 13, 14, 9);
    emit_dd_add2_dd(ctx, 6, 7, 6, 7, 18, 19);
    emit_dd_add_ss(ctx, 6, 7, 6, 7);
    // 15. turns to radians
    emit_dd_mul_dd_const(ctx, kSign, 6, 7, 6, 7, kTwoPiHi, kTwoPiLo);
    // 16. |a| < 0.7 passes through as (a, +0)
    e.load(z0, e.S(9));
    e.and_(z1, z0, e.C(kMagnitude));
    e.cmp(z1, z1, e.C(kTiny), kLt);
    e.load(z2, e.S(6));
    e.sel(z2, z1, z0, z2);
    e.store(e.S(6), z2);
    e.zero(z3);
    e.load(z4, e.S(7));
    e.sel(z4, z1, z3, z4);
    e.store(e.S(7), z4);
}

namespace {

// S[dst] = S[a] * C[k].
void mul_row(Emitter& e, u32 dst, u32 a, u32 k) {
    e.load(z0, e.S(a));
    e.mul(z0, z0, e.C(k));
    e.store(e.S(dst), z0);
}

// The medium path's Cody-Waite steps on (S[4], S[5]) with qh in S[18], ql in S[19] and the words
// B, C, D of the split at C[k], C[k + 1], C[k + 2].
void medium_tail(const InlineKernelContext& c, Emitter& e, u32 k) {
    const u32 steps[4][2] = {{18, k}, {19, k}, {18, k + 1}, {19, k + 1}};
    for (const auto& s : steps) {
        mul_row(e, 22, s[0], s[1]);
        emit_dd_add2_ds(c, 4, 5, 4, 5, 22);
    }
    e.load(z0, e.S(18));
    e.add(z0, z0, e.S(19));
    e.mul(z0, z0, e.C(k + 2));
    e.store(e.S(22), z0);
    emit_dd_add_ds(c, 4, 5, 4, 5, 22);
}

// zmm2 = (|d| < C[bound]).
void magnitude_below(Emitter& e, u32 bound) {
    e.load(z0, e.S(0));
    e.and_(z0, z0, e.C(8));
    e.cmp(z2, z0, e.C(bound), kLt);
}

// Where |d| < C[bound]: keep S[3] and (S[1], S[2]); elsewhere take the count S[q] and the dd
// (S[h], S[l]).
void keep_below(const InlineKernelContext& c, Emitter& e, u32 bound, u32 q, u32 h, u32 l) {
    magnitude_below(e, bound);
    e.load(z1, e.S(q));
    e.sel(z1, z2, e.S(3), z1);
    e.store(e.S(3), z1);
    magnitude_below(e, bound);
    emit_dd_blend_lanes(c, 1, 2, 2, 1, 2, h, l);
}

// zmm1 = d is +-inf or NaN.
void inf_or_nan(Emitter& e) {
    e.load(z0, e.S(0));
    e.and_(z1, z0, e.C(8));
    e.cmp(z1, z1, e.C(9), kEq);
    e.cmp(z2, z0, z0, kUnord);
    e.or_(z1, z1, z2);
}

// S[1] = C[10] (the all-ones NaN) where d is infinite or NaN.
void poison_specials(Emitter& e) {
    inf_or_nan(e);
    e.load(z3, e.S(1));
    e.sel(z3, z1, e.C(10), z3);
    e.store(e.S(1), z3);
}

// zmm0 = d where d is +-0.
void keep_zero(Emitter& e) {
    e.load(z1, e.S(0));
    e.cmp(z2, z1, e.C(0), kEq);
    e.sel(z0, z2, z1, z0);
}

// S[18] = ((q AND 3) + (q AND 3) + (r.hi > 0 ? C[pos] : C[neg])) >> shift, q = S[8], r.hi = S[6].
void large_quadrant(Emitter& e, u32 pos, u32 neg, u8 shift) {
    e.load(z0, e.S(8));
    e.and_(z0, z0, e.C(51));
    e.iadd(z0, z0, z0);
    e.load(z1, e.S(6));
    e.cmp(z1, z1, e.C(0), kGt);
    e.load(z2, e.C(neg));
    e.sel(z2, z1, e.C(pos), z2);
    e.iadd(z0, z0, z2);
    e.shr(z0, z0, shift);
    e.store(e.S(18), z0);
}

// The small path of sin and tan: S[22] = rint(d * C[kq]), S[3] its integer, (S[1], S[2]) =
// (d + S[22] C[kh]) + S[22] C[kl].
void small_path(const InlineKernelContext& c, Emitter& e, u32 kq, u32 kh, u32 kl) {
    mul_row(e, 22, 0, kq);
    emit_rint2(c, false, 22, 22);
    emit_iround_exact(c, 3, 22, kRound);
    e.load(z0, e.S(0));
    e.load(z1, e.S(22));
    e.fma(z0, z1, e.C(kh));
    e.store(e.S(23), z0);
    e.mul(z1, z1, e.C(kl));
    e.store(e.S(18), z1);
    emit_dd_add_ss(c, 1, 2, 23, 18);
}

// S[22] = fma(S[18], C[ka], d); S[23] = S[19] * C[ka].
void medium_head(Emitter& e, u32 ka) {
    e.load(z0, e.S(0));
    e.load(z1, e.S(18));
    e.fma(z0, z1, e.C(ka));
    e.store(e.S(22), z0);
    mul_row(e, 23, 19, ka);
}

// The Payne-Hanek result plus -pi/2 with the sign bit s of zmm2 applied, taken where the count
// S[8] has bit 0 equal to the integer row C[parity]; renormalised, in (S[4], S[5]).
void add_half_turn(const InlineKernelContext& c, Emitter& e, u32 parity) {
    e.xor_(z3, z2, e.C(30));
    e.store(e.S(19), z3);
    e.xor_(z3, z2, e.C(31));
    e.store(e.S(20), z3);
    emit_dd_add2_dd(c, 4, 5, 6, 7, 19, 20);
    e.load(z0, e.S(8));
    e.and_(z0, z0, e.C(49));
    e.ieq(z2, z0, e.C(parity));
    emit_dd_blend_lanes(c, 4, 5, 2, 4, 5, 6, 7);
    emit_dd_add_ss(c, 4, 5, 4, 5);
}

// The Payne-Hanek blend (count S[18]), the specials and the sine kernel; zmm0 = the sine, negated
// where (S[3] AND C[bit]) equals C[flip] as integers.
void sine_of_blend(const InlineKernelContext& c, Emitter& e, u32 bit, u32 flip) {
    keep_below(c, e, 43, 18, 4, 5);
    poison_specials(e);
    emit_sincos_tail(c);
    e.load(z1, e.S(3));
    e.and_(z1, z1, e.C(bit));
    e.ieq(z1, z1, e.C(flip));
    e.xor_(z2, z0, e.C(7));
    e.sel(z0, z1, z2, z0);
}

}  // namespace

void emit_sincos_tail(const InlineKernelContext& c) {
    Emitter e(c);
    emit_dd_squ(c, kSign, 18, 19, 1, 2);
    e.load(z0, e.S(18));
    e.mul(z1, z0, z0);
    e.mul(z2, z1, z1);
    e.load(z3, e.C(55));
    e.fma(z3, z0, e.C(54));
    e.load(z4, e.C(57));
    e.fma(z4, z0, e.C(56));
    e.load(z5, e.C(59));
    e.fma(z5, z0, e.C(58));
    e.fma(z5, z1, z4);
    e.fma(z5, z2, z3);
    e.load(z3, e.C(60));
    e.fma(z3, z0, z5);
    e.mul(z3, z3, z0);
    e.store(e.S(20), z3);
    emit_dd_add_ss_const(c, 20, 21, 61, 20);
    emit_dd_mul_dd(c, kSign, 20, 21, 20, 21, 18, 19);
    emit_dd_add_sd(c, 20, 21, 1, 20, 21);
    emit_dd_mul_dd_c(c, 1, 2, 20, 21);
}

u32 emit_sin_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    small_path(c, e, 13, 24, 25);
    // Medium: qh = trunc(d / (pi 2^24)) 2^24 (S[18]); ql = rint(d / pi - qh) (S[19]).
    e.load(z0, e.S(0));
    e.mul(z0, z0, e.C(14));
    e.trunc(z0, z0);
    e.mul(z0, z0, e.C(15));
    e.store(e.S(18), z0);
    e.xor_(z1, z0, e.C(7));
    e.load(z0, e.S(0));
    e.fma(z1, z0, e.C(13));
    e.mov(z0, z1);
    emit_rint2(c, true, 0, 0);
    e.store(e.S(19), z0);
    medium_head(e, 26);
    emit_dd_add_ss(c, 4, 5, 22, 23);
    medium_tail(c, e, 27);
    emit_iround_exact(c, 22, 19, kRound);
    keep_below(c, e, 42, 22, 4, 5);
    // Payne-Hanek, its quadrant and its half-turn adjustment on odd counts.
    emit_rempi(c);
    large_quadrant(e, 50, 49, 2);
    e.load(z2, e.S(6));
    e.and_(z2, z2, e.C(7));
    add_half_turn(c, e, 49);
    // Odd counts flip the sign; sin(+-0) = +-0.
    sine_of_blend(c, e, 49, 49);
    keep_zero(e);
    return 0;
}

u32 emit_cos_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    // Small: the odd multiple 2 rint(d / pi - 1/2) + 1 of pi/2 (S[22]).
    e.load(z1, e.C(6));
    e.fma(z1, z0, e.C(13));
    e.mov(z0, z1);
    emit_rint2(c, true, 0, 0);
    e.load(z1, e.C(1));
    e.fma(z1, z0, e.C(3));
    e.store(e.S(22), z1);
    emit_iround_exact(c, 3, 22, kRound);
    mul_row(e, 23, 22, 30);
    e.load(z0, e.S(0));
    e.store(e.S(18), z0);
    emit_dd_add2_ss(c, 1, 2, 18, 23);
    mul_row(e, 23, 22, 31);
    emit_dd_add_ds(c, 1, 2, 1, 2, 23);
    // Medium: qh (S[18]), q2 = rint(d / pi + (qh (-2^23) - 1/2)), ql = 2 q2 + 1 (S[19]).
    e.load(z0, e.S(0));
    e.load(z1, e.C(17));
    e.fma(z1, z0, e.C(16));
    e.trunc(z1, z1);
    e.store(e.S(18), z1);
    e.load(z2, e.C(6));
    e.fma(z2, z1, e.C(19));
    e.store(e.S(22), z2);
    e.mul(z0, z0, e.C(13));
    e.add(z0, z0, z2);
    emit_rint2(c, true, 0, 0);
    e.store(e.S(22), z0);
    mul_row(e, 18, 18, 15);
    e.load(z0, e.S(22));
    e.load(z1, e.C(1));
    e.fma(z1, z0, e.C(3));
    e.store(e.S(19), z1);
    medium_head(e, 32);
    emit_dd_add2_ss(c, 4, 5, 22, 23);
    medium_tail(c, e, 33);
    emit_iround_exact(c, 22, 19, kRound);
    keep_below(c, e, 42, 22, 4, 5);
    // Payne-Hanek, its quadrant, and -pi/2 (r.hi > 0) or +pi/2 added on even counts.
    emit_rempi(c);
    large_quadrant(e, 53, 52, 1);
    e.load(z1, e.S(6));
    e.cmp(z1, z1, e.C(0), kGt);
    e.load(z2, e.C(2));
    e.zero(z3);
    e.sel(z2, z1, z3, z2);
    e.and_(z2, z2, e.C(7));
    add_half_turn(c, e, 0);
    // Counts with bit 1 clear flip the sign.
    sine_of_blend(c, e, 50, 0);
    return 0;
}

u32 emit_tan_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    small_path(c, e, 20, 30, 31);
    // Medium: qh (S[18]); x = d 2/pi + (+-1/2 - qh) as a dd; ql = trunc(x) (S[19]).
    e.load(z0, e.S(0));
    e.mul(z0, z0, e.C(21));
    e.trunc(z0, z0);
    e.mul(z0, z0, e.C(15));
    e.store(e.S(18), z0);
    e.load(z0, e.S(0));
    e.store(e.S(23), z0);
    emit_dd_mul_const_ds(c, kSign, 4, 5, 22, 23, 23);
    e.load(z0, e.S(0));
    e.cmp(z1, z0, e.C(0), kLt);
    e.load(z2, e.C(5));
    e.sel(z2, z1, e.C(6), z2);
    e.sub(z2, z2, e.S(18));
    e.store(e.S(22), z2);
    emit_dd_add2_ds(c, 4, 5, 4, 5, 22);
    e.load(z0, e.S(4));
    e.add(z0, z0, e.S(5));
    e.trunc(z0, z0);
    e.store(e.S(19), z0);
    medium_head(e, 32);
    emit_dd_add_ss(c, 4, 5, 22, 23);
    medium_tail(c, e, 33);
    emit_iround_exact(c, 22, 19, kRound);
    keep_below(c, e, 42, 22, 4, 5);
    // Payne-Hanek; infinite and NaN arguments carry the all-ones NaN in both words.
    emit_rempi(c);
    inf_or_nan(e);
    e.load(z3, e.S(6));
    e.sel(z3, z1, e.C(10), z3);
    e.store(e.S(6), z3);
    e.load(z3, e.S(7));
    e.sel(z3, z1, e.C(10), z3);
    e.store(e.S(7), z3);
    keep_below(c, e, 43, 8, 6, 7);
    // Half angle t (S[18], S[19]); s = t^2 (S[20], S[21]); the polynomial u (S[22]).
    mul_row(e, 18, 1, 5);
    mul_row(e, 19, 2, 5);
    emit_dd_squ(c, kSign, 20, 21, 18, 19);
    e.load(z0, e.S(20));
    e.mul(z1, z0, z0);
    e.mul(z2, z1, z1);
    e.load(z3, e.C(63));
    e.fma(z3, z0, e.C(62));
    e.load(z4, e.C(65));
    e.fma(z4, z0, e.C(64));
    e.fma(z4, z1, z3);
    e.load(z3, e.C(67));
    e.fma(z3, z0, e.C(66));
    e.load(z5, e.C(69));
    e.fma(z5, z0, e.C(68));
    e.fma(z5, z1, z3);
    e.fma(z5, z2, z4);
    e.load(z3, e.C(70));
    e.fma(z3, z0, z5);
    e.store(e.S(22), z3);
    // x = t + s t u (S[4], S[5]); y = -1 + x^2 (S[20], S[21]); x = -2x; -y (S[22], S[23]).
    emit_dd_mul_dd(c, kSign, 23, 4, 20, 21, 18, 19);
    emit_dd_mul_ds(c, kSign, 23, 4, 23, 4, 22);
    emit_dd_add_dd(c, 4, 5, 18, 19, 23, 4);
    emit_dd_squ(c, kSign, 20, 21, 4, 5);
    emit_dd_add_sd(c, 20, 21, 2, 20, 21);
    mul_row(e, 4, 4, 4);
    mul_row(e, 5, 5, 4);
    e.load(z0, e.S(20));
    e.xor_(z0, z0, e.C(7));
    e.store(e.S(22), z0);
    e.load(z0, e.S(21));
    e.xor_(z0, z0, e.C(7));
    e.store(e.S(23), z0);
    // Odd counts: -y / x, even ones: x / y.
    e.load(z0, e.S(3));
    e.and_(z0, z0, e.C(49));
    e.ieq(z2, z0, e.C(49));
    emit_dd_blend_lanes(c, 6, 7, 2, 22, 23, 4, 5);
    e.load(z0, e.S(3));
    e.and_(z0, z0, e.C(49));
    e.ieq(z2, z0, e.C(49));
    emit_dd_blend_lanes(c, 8, 1, 2, 4, 5, 20, 21);
    emit_dd_div(c, kSign, 6, 7, 6, 7, 8, 1, 1);
    e.load(z0, e.S(6));
    e.add(z0, z0, e.S(7));
    keep_zero(e);
    return 0;
}

}  // namespace vexang::avx512_math
