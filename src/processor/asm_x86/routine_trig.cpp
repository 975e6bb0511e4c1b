// sin, cos and tan (vexa_sin_impl, vexa_cos_impl, vexa_tan_impl) as step lists of the trigonometric
// group. Every lane runs all three reductions: the small one for |d| < 15 (one quotient, a two-word
// Cody-Waite step), the medium one for |d| < 1e14 (the quotient split at 2^24, a four-word
// Cody-Waite step in double-double) and Payne-Hanek for the rest (the 2/pi table row gathered per
// lane through rdx and r8); blends keep the earlier path where its bound holds. Rows that keep
// their meaning: S[0] = d; (S[1], S[2]) the reduced dd chosen so far, S[3] its quadrant count;
// (S[4], S[5]) the medium path's dd, later the Payne-Hanek adjustment; (S[6], S[7]) and S[8] the
// Payne-Hanek result.
#include "processor/asm_x86/routine_cores.h"
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

// Constants of the trigonometric group named here.
enum : u32 {
    kSign = kSignRowTrig,
    kMagnitude = 8,
    kTwo52 = 11,
    kRound = 12,  // 1.5 * 2^52
    kTwoPiHi = 36,
    kTwoPiLo = 37,
    kTiny = 38,  // 0.7
    kFour = 39,
    kMinusQuarter = 40,
    kMinusFour = 41,
    kExpMask = 44,  // integer lanes 2047, 1023, 55, 645, -64
    kBias = 45,
    kRowShift = 46,
    kHugeExp = 47,
    kPreScaleExp = 48,
};

}  // namespace

// S[a] = x - rint(4x) / 4 of x = S[i], and S[c] = the integer quadrant increment rint(4x) - 4 rint(x);
// rows 15-17 scratch.
void emit_rempisub(Program& p, u32 i, u32 a, u32 c) {
    const BlockScope mark(p, Block::Rempisub, {i, a, c});
    // 1. S[15] = sign of x; S[16] = 2^52 with that sign; S[17] = 4x
    p.load(0, S(i));
    p.op(Op::And, 1, 0, K(kSign));
    p.store(15, 1);
    p.op(Op::Or, 2, 1, K(kTwo52));
    p.store(16, 2);
    p.op(Op::Mul, 3, 0, K(kFour));
    p.store(17, 3);
    // 2. t = (fma(x, 4, S[16]) - S[16]) OR S[15]
    p.mov(4, 2);
    p.fma(4, 0, K(kFour));
    p.op(Op::Sub, 4, 4, R(2));
    p.op(Op::Or, 4, 4, R(1));
    // 3. S[17] = |4x| > 2^52 ? 4x : t
    p.op(Op::And, 5, 3, K(kMagnitude));
    p.cmp(5, 5, K(kTwo52), rt::kGtOq);
    p.blend(3, 5, 3, 4);
    p.store(17, 3);
    // 4. S[15] = rint(x)
    emit_rint2(p, 15, i, kSign, kMagnitude, kTwo52);
    // 5. S[a] = fma(-0.25, S[17], x)
    p.load(0, S(i));
    p.load(1, S(17));
    p.fma(0, 1, K(kMinusQuarter));
    p.store(a, 0);
    // 6-7. S[c] = integer of fma(-4, S[15], S[17])
    p.load(2, S(15));
    p.fma(1, 2, K(kMinusFour));
    p.store(15, 1);
    emit_int_view(p, c, 15, kRound);
}

// The Payne-Hanek reduction of d = S[0]: the reduced dd in (S[6], S[7]), the quadrant count in S[8];
// rows 9-19 scratch.
void emit_rempi(Program& p) {
    const BlockScope mark(p, Block::Rempi, {});
    // 1. e = biased exponent - 1023 - 55
    p.load(0, S(0));
    p.shift(Op::Shr, 0, 0, 52);
    p.op(Op::PAnd, 0, 0, K(kExpMask));
    p.op(Op::PSub, 0, 0, K(kBias));
    p.op(Op::PSub, 0, 0, K(kRowShift));
    // 2. a = d * 2^-64 where e > 645 (|d| >= 2^701), else d
    p.op(Op::PCmpGt, 1, 0, K(kHugeExp));
    p.zero(2);
    p.sel(3, 1, K(kPreScaleExp), 2);
    p.shift(Op::Shl, 3, 3, 52);
    p.load(4, S(0));
    p.op(Op::PAdd, 4, 4, R(3));
    p.store(9, 4);
    // 3. S[10] = 4 max(e, 0), the row's offset in the table
    p.op(Op::PCmpGt, 1, 2, R(0));
    p.blend(3, 1, 2, 0);
    p.shift(Op::Shl, 3, 3, 2);
    p.store(10, 3);
    // 4. the row's four words
    p.gather(10, 11);
    // 5-7. a * T0 less its whole quarter turns
    emit_dd_mul_ss(p, kSign, 6, 7, 9, 11);
    emit_rempisub(p, 6, 6, 8);
    emit_dd_add_ss(p, 6, 7, 6, 7);
    // 8-11. plus a * T1, less its whole quarter turns
    emit_dd_mul_ss(p, kSign, 18, 19, 9, 12);
    emit_dd_add2_dd(p, 6, 7, 6, 7, 18, 19);
    emit_rempisub(p, 6, 6, 18);
    p.load(0, S(8));
    p.op(Op::PAdd, 0, 0, S(18));
    p.store(8, 0);
    emit_dd_add_ss(p, 6, 7, 6, 7);
    // 12-14. plus (T2, T3) * a
    emit_dd_mul_ds(p, kSign, 18, 19, S(13), S(14), S(9));
    emit_dd_add2_dd(p, 6, 7, 6, 7, 18, 19);
    emit_dd_add_ss(p, 6, 7, 6, 7);
    // 15. turns to radians
    emit_dd_mul_dc(p, kSign, 6, 7, 6, 7, kTwoPiHi, kTwoPiLo);
    // 16. |a| < 0.7 passes through as (a, +0)
    p.load(0, S(9));
    p.op(Op::And, 1, 0, K(kMagnitude));
    p.cmp(1, 1, K(kTiny), rt::kLtOq);
    p.load(2, S(6));
    p.blend(2, 1, 0, 2);
    p.store(6, 2);
    p.zero(3);
    p.load(4, S(7));
    p.blend(4, 1, 3, 4);
    p.store(7, 4);
}

namespace {

// S[dst] = S[a] * K[k].
void mul_row(Program& p, u32 dst, u32 a, u32 k) {
    p.load(0, S(a));
    p.op(Op::Mul, 0, 0, K(k));
    p.store(dst, 0);
}

// The medium path's Cody-Waite steps on (S[4], S[5]) with qh in S[18], ql in S[19] and the words
// B, C, D of the split at K[k], K[k + 1], K[k + 2].
void medium_tail(Program& p, u32 k) {
    const u32 steps[4][2] = {{18, k}, {19, k}, {18, k + 1}, {19, k + 1}};
    for (const auto& s : steps) {
        mul_row(p, 22, s[0], s[1]);
        emit_dd_add2_ds(p, 4, 5, 4, 5, 22);
    }
    p.load(0, S(18));
    p.op(Op::Add, 0, 0, S(19));
    p.op(Op::Mul, 0, 0, K(k + 2));
    p.store(22, 0);
    emit_dd_add_ds(p, 4, 5, 4, 5, 22);
}

// ymm2 = (|d| < K[bound]).
void magnitude_below(Program& p, u32 bound) {
    p.load(0, S(0));
    p.op(Op::And, 0, 0, K(8));
    p.cmp(2, 0, K(bound), rt::kLtOq);
}

// Where |d| < K[bound]: keep S[3] and (S[1], S[2]); elsewhere take the count S[q] and the dd
// (S[h], S[l]).
void keep_below(Program& p, u32 bound, u32 q, u32 h, u32 l) {
    magnitude_below(p, bound);
    p.load(1, S(q));
    p.sel(1, 2, S(3), 1);
    p.store(3, 1);
    magnitude_below(p, bound);
    emit_dd_blend(p, 1, 2, 2, 1, 2, h, l);
}

// ymm1 = d is +-inf or NaN.
void inf_or_nan(Program& p) {
    p.load(0, S(0));
    p.op(Op::And, 1, 0, K(8));
    p.cmp(1, 1, K(9), rt::kEqOq);
    p.cmp(2, 0, R(0), rt::kUnordQ);
    p.op(Op::Or, 1, 1, R(2));
}

// S[1] = K[10] (the all-ones NaN) where d is infinite or NaN.
void poison_specials(Program& p) {
    inf_or_nan(p);
    p.load(3, S(1));
    p.sel(3, 1, K(10), 3);
    p.store(1, 3);
}

// ymm0 = d where d is +-0.
void keep_zero(Program& p) {
    p.load(1, S(0));
    p.cmp(2, 1, K(0), rt::kEqOq);
    p.blend(0, 2, 1, 0);
}

// S[18] = ((q AND 3) + (q AND 3) + (r.hi > 0 ? K[pos] : K[neg])) >> shift, q = S[8], r.hi = S[6].
void large_quadrant(Program& p, u32 pos, u32 neg, u8 shift) {
    p.load(0, S(8));
    p.op(Op::PAnd, 0, 0, K(51));
    p.op(Op::PAdd, 0, 0, R(0));
    p.load(1, S(6));
    p.cmp(1, 1, K(0), rt::kGtOq);
    p.load(2, K(neg));
    p.sel(2, 1, K(pos), 2);
    p.op(Op::PAdd, 0, 0, R(2));
    p.shift(Op::Shr, 0, 0, shift);
    p.store(18, 0);
}

// The small path of sin and tan: S[22] = rint(d * K[kq]), S[3] its integer, (S[1], S[2]) =
// (d + S[22] K[kh]) + S[22] K[kl].
void small_path(Program& p, u32 kq, u32 kh, u32 kl) {
    mul_row(p, 22, 0, kq);
    emit_rint2(p, 22, 22, kSign, kMagnitude, kTwo52);
    emit_int_view(p, 3, 22, kRound);
    p.load(0, S(0));
    p.load(1, S(22));
    p.fma(0, 1, K(kh));
    p.store(23, 0);
    p.op(Op::Mul, 1, 1, K(kl));
    p.store(18, 1);
    emit_dd_add_ss(p, 1, 2, 23, 18);
}

// S[22] = fma(S[18], K[ka], d); S[23] = S[19] * K[ka].
void medium_head(Program& p, u32 ka) {
    p.load(0, S(0));
    p.load(1, S(18));
    p.fma(0, 1, K(ka));
    p.store(22, 0);
    mul_row(p, 23, 19, ka);
}

// The Payne-Hanek result plus -pi/2 with the sign bit s of ymm2 applied, taken where the count
// S[8] has bit 0 equal to the integer row K[parity]; renormalised, in (S[4], S[5]).
void add_half_turn(Program& p, u32 parity) {
    p.op(Op::Xor, 3, 2, K(30));
    p.store(19, 3);
    p.op(Op::Xor, 3, 2, K(31));
    p.store(20, 3);
    emit_dd_add2_dd(p, 4, 5, 6, 7, 19, 20);
    p.load(0, S(8));
    p.op(Op::PAnd, 0, 0, K(49));
    p.op(Op::PCmpEq, 2, 0, K(parity));
    emit_dd_blend(p, 4, 5, 2, 4, 5, 6, 7);
    emit_dd_add_ss(p, 4, 5, 4, 5);
}

// The Payne-Hanek blend (count S[18]), the specials and the sine kernel; ymm0 = the sine, negated
// where (S[3] AND K[bit]) equals K[flip] as integers.
void sine_of_blend(Program& p, u32 bit, u32 flip) {
    keep_below(p, 43, 18, 4, 5);
    poison_specials(p);
    emit_sincos_tail(p);
    p.load(1, S(3));
    p.op(Op::PAnd, 1, 1, K(bit));
    p.op(Op::PCmpEq, 1, 1, K(flip));
    p.op(Op::Xor, 2, 0, K(7));
    p.blend(0, 1, 2, 0);
}


}  // namespace

// The sine polynomial and dd tail on the reduced dd (S[1], S[2]); the result in ymm0.
void emit_sincos_tail(Program& p) {
    const BlockScope mark(p, Block::SincosTail, {});
    emit_dd_squ(p, kSign, 18, 19, 1, 2);
    p.load(0, S(18));
    p.op(Op::Mul, 1, 0, R(0));
    p.op(Op::Mul, 2, 1, R(1));
    p.load(3, K(55));
    p.fma(3, 0, K(54));
    p.load(4, K(57));
    p.fma(4, 0, K(56));
    p.load(5, K(59));
    p.fma(5, 0, K(58));
    p.fma(5, 1, R(4));
    p.fma(5, 2, R(3));
    p.load(3, K(60));
    p.fma(3, 0, R(5));
    p.op(Op::Mul, 3, 3, R(0));
    p.store(20, 3);
    emit_dd_add_cs(p, 20, 21, 61, 20);
    emit_dd_mul_dd(p, kSign, 20, 21, 20, 21, S(18), S(19));
    emit_dd_add_cd(p, 20, 21, 1, 20, 21);
    emit_dd_mul_dd_c(p, 1, 2, 20, 21);
}

namespace {

Program build_sin() {
    Program p;
    p.store(0, 0);
    small_path(p, 13, 24, 25);
    // Medium: qh = trunc(d / (pi 2^24)) 2^24 (S[18]); ql = rint(d / pi - qh) (S[19]).
    p.load(0, S(0));
    p.op(Op::Mul, 0, 0, K(14));
    p.trunc(0, R(0));
    p.op(Op::Mul, 0, 0, K(15));
    p.store(18, 0);
    p.op(Op::Xor, 1, 0, K(7));
    p.load(0, S(0));
    p.fma(1, 0, K(13));
    p.mov(0, 1);
    emit_rint2_reg(p, kSign, kMagnitude, kTwo52);
    p.store(19, 0);
    medium_head(p, 26);
    emit_dd_add_ss(p, 4, 5, 22, 23);
    medium_tail(p, 27);
    emit_int_view(p, 22, 19, kRound);
    keep_below(p, 42, 22, 4, 5);
    // Payne-Hanek, its quadrant and its half-turn adjustment on odd counts.
    emit_rempi(p);
    large_quadrant(p, 50, 49, 2);
    p.load(2, S(6));
    p.op(Op::And, 2, 2, K(7));
    add_half_turn(p, 49);
    // Odd counts flip the sign; sin(+-0) = +-0.
    sine_of_blend(p, 49, 49);
    keep_zero(p);
    p.result = 0;
    return p;
}

Program build_cos() {
    Program p;
    p.store(0, 0);
    // Small: the odd multiple 2 rint(d / pi - 1/2) + 1 of pi/2 (S[22]).
    p.load(1, K(6));
    p.fma(1, 0, K(13));
    p.mov(0, 1);
    emit_rint2_reg(p, kSign, kMagnitude, kTwo52);
    p.load(1, K(1));
    p.fma(1, 0, K(3));
    p.store(22, 1);
    emit_int_view(p, 3, 22, kRound);
    mul_row(p, 23, 22, 30);
    p.load(0, S(0));
    p.store(18, 0);
    emit_dd_add2_ss(p, 1, 2, 18, 23);
    mul_row(p, 23, 22, 31);
    emit_dd_add_ds(p, 1, 2, 1, 2, 23);
    // Medium: qh (S[18]), q2 = rint(d / pi + (qh (-2^23) - 1/2)), ql = 2 q2 + 1 (S[19]).
    p.load(0, S(0));
    p.load(1, K(17));
    p.fma(1, 0, K(16));
    p.trunc(1, R(1));
    p.store(18, 1);
    p.load(2, K(6));
    p.fma(2, 1, K(19));
    p.store(22, 2);
    p.op(Op::Mul, 0, 0, K(13));
    p.op(Op::Add, 0, 0, R(2));
    emit_rint2_reg(p, kSign, kMagnitude, kTwo52);
    p.store(22, 0);
    mul_row(p, 18, 18, 15);
    p.load(0, S(22));
    p.load(1, K(1));
    p.fma(1, 0, K(3));
    p.store(19, 1);
    medium_head(p, 32);
    emit_dd_add2_ss(p, 4, 5, 22, 23);
    medium_tail(p, 33);
    emit_int_view(p, 22, 19, kRound);
    keep_below(p, 42, 22, 4, 5);
    // Payne-Hanek, its quadrant, and -pi/2 (r.hi > 0) or +pi/2 added on even counts.
    emit_rempi(p);
    large_quadrant(p, 53, 52, 1);
    p.load(1, S(6));
    p.cmp(1, 1, K(0), rt::kGtOq);
    p.load(2, K(2));
    p.zero(3);
    p.blend(2, 1, 3, 2);
    p.op(Op::And, 2, 2, K(7));
    add_half_turn(p, 0);
    // Counts with bit 1 clear flip the sign.
    sine_of_blend(p, 50, 0);
    p.result = 0;
    return p;
}

Program build_tan() {
    Program p;
    p.store(0, 0);
    small_path(p, 20, 30, 31);
    // Medium: qh (S[18]); x = d 2/pi + (+-1/2 - qh) as a dd; ql = trunc(x) (S[19]).
    p.load(0, S(0));
    p.op(Op::Mul, 0, 0, K(21));
    p.trunc(0, R(0));
    p.op(Op::Mul, 0, 0, K(15));
    p.store(18, 0);
    p.load(0, S(0));
    p.store(23, 0);
    emit_dd_mul_ds(p, kSign, 4, 5, K(22), K(23), S(23));
    p.load(0, S(0));
    p.cmp(1, 0, K(0), rt::kLtOq);
    p.load(2, K(5));
    p.sel(2, 1, K(6), 2);
    p.op(Op::Sub, 2, 2, S(18));
    p.store(22, 2);
    emit_dd_add2_ds(p, 4, 5, 4, 5, 22);
    p.load(0, S(4));
    p.op(Op::Add, 0, 0, S(5));
    p.trunc(0, R(0));
    p.store(19, 0);
    medium_head(p, 32);
    emit_dd_add_ss(p, 4, 5, 22, 23);
    medium_tail(p, 33);
    emit_int_view(p, 22, 19, kRound);
    keep_below(p, 42, 22, 4, 5);
    // Payne-Hanek; infinite and NaN arguments carry the all-ones NaN in both words.
    emit_rempi(p);
    inf_or_nan(p);
    p.load(3, S(6));
    p.sel(3, 1, K(10), 3);
    p.store(6, 3);
    p.load(3, S(7));
    p.sel(3, 1, K(10), 3);
    p.store(7, 3);
    keep_below(p, 43, 8, 6, 7);
    // Half angle t (S[18], S[19]); s = t^2 (S[20], S[21]); the polynomial u (S[22]).
    mul_row(p, 18, 1, 5);
    mul_row(p, 19, 2, 5);
    emit_dd_squ(p, kSign, 20, 21, 18, 19);
    p.load(0, S(20));
    p.op(Op::Mul, 1, 0, R(0));
    p.op(Op::Mul, 2, 1, R(1));
    p.load(3, K(63));
    p.fma(3, 0, K(62));
    p.load(4, K(65));
    p.fma(4, 0, K(64));
    p.fma(4, 1, R(3));
    p.load(3, K(67));
    p.fma(3, 0, K(66));
    p.load(5, K(69));
    p.fma(5, 0, K(68));
    p.fma(5, 1, R(3));
    p.fma(5, 2, R(4));
    p.load(3, K(70));
    p.fma(3, 0, R(5));
    p.store(22, 3);
    // x = t + s t u (S[4], S[5]); y = -1 + x^2 (S[20], S[21]); x = -2x; -y (S[22], S[23]).
    emit_dd_mul_dd(p, kSign, 23, 4, 20, 21, S(18), S(19));
    emit_dd_mul_ds(p, kSign, 23, 4, S(23), S(4), S(22));
    emit_dd_add_dd(p, 4, 5, 18, 19, 23, 4);
    emit_dd_squ(p, kSign, 20, 21, 4, 5);
    emit_dd_add_cd(p, 20, 21, 2, 20, 21);
    mul_row(p, 4, 4, 4);
    mul_row(p, 5, 5, 4);
    p.load(0, S(20));
    p.op(Op::Xor, 0, 0, K(7));
    p.store(22, 0);
    p.load(0, S(21));
    p.op(Op::Xor, 0, 0, K(7));
    p.store(23, 0);
    // Odd counts: -y / x, even ones: x / y.
    p.load(0, S(3));
    p.op(Op::PAnd, 0, 0, K(49));
    p.op(Op::PCmpEq, 2, 0, K(49));
    emit_dd_blend(p, 6, 7, 2, 22, 23, 4, 5);
    p.load(0, S(3));
    p.op(Op::PAnd, 0, 0, K(49));
    p.op(Op::PCmpEq, 2, 0, K(49));
    emit_dd_blend(p, 8, 1, 2, 4, 5, 20, 21);
    emit_dd_div(p, kSign, 6, 7, 6, 7, 8, 1, 1);
    p.load(0, S(6));
    p.op(Op::Add, 0, 0, S(7));
    keep_zero(p);
    p.result = 0;
    return p;
}

}  // namespace

const Program& sin_program() {
    static const Program p = build_sin();
    return p;
}
const Program& cos_program() {
    static const Program p = build_cos();
    return p;
}
const Program& tan_program() {
    static const Program p = build_tan();
    return p;
}

}  // namespace vexang::processor::rp
