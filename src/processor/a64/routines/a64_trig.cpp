// sin, cos and tan on the trigonometric constant group. Every lane runs all three reductions: the
// small one for |d| < 15 (one quotient, a two-word Cody-Waite step), the medium one for |d| < 1e14
// (the quotient split at 2^24, a four-word Cody-Waite step in double-double) and Payne-Hanek for
// the rest; blends keep the earlier path where its bound holds. Slots that keep their meaning:
// S[0] = d; (S[1], S[2]) the reduced dd chosen so far, S[3] its quadrant count; (S[4], S[5]) the
// medium path's dd, later the Payne-Hanek adjustment; (S[6], S[7]) and S[8] the Payne-Hanek result.
#include "processor/a64/routines/a64_trig.h"

#include "processor/a64/routines/a64_routine_blocks.h"
#include "processor/a64/routines/a64_trig_reduction.h"

namespace vexang::a64rt {


namespace {

constexpr auto G = RoutineGroup::Trig;

// S[dst] = S[a] * K[k].
void mul_row(Emitter& e, u32 dst, u32 a, u32 k) {
    e.load(v0, e.S(a));
    e.mul(v0, v0, e.K(k));
    e.store(e.S(dst), v0);
}

// The medium path's Cody-Waite steps on (S[4], S[5]) with qh in S[18], ql in S[19] and the words
// B, C, D of the split at K[k], K[k + 1], K[k + 2].
void medium_tail(const RoutineWriter& c, Emitter& e, u32 k) {
    const u32 steps[4][2] = {{18, k}, {19, k}, {18, k + 1}, {19, k + 1}};
    for (const auto& s : steps) {
        mul_row(e, 22, s[0], s[1]);
        emit_dd_add2_ds(c, 4, 5, 4, 5, 22);
    }
    e.load(v0, e.S(18));
    e.add(v0, v0, e.S(19));
    e.mul(v0, v0, e.K(k + 2));
    e.store(e.S(22), v0);
    emit_dd_add_ds(c, 4, 5, 4, 5, 22);
}

// v2 = (|d| < K[bound]).
void magnitude_below(Emitter& e, u32 bound) {
    e.load(v0, e.S(0));
    e.and_(v0, v0, e.K(8));
    e.cmp(v2, v0, e.K(bound), kLtOq);
}

// Where |d| < K[bound]: keep S[3] and (S[1], S[2]); elsewhere take the count S[q] and the dd
// (S[h], S[l]).
void keep_below(const RoutineWriter& c, Emitter& e, u32 bound, u32 q, u32 h, u32 l) {
    magnitude_below(e, bound);
    e.load(v1, e.S(q));
    e.sel(v1, v2, e.S(3), v1);
    e.store(e.S(3), v1);
    magnitude_below(e, bound);
    emit_dd_blend(c, 1, 2, 2, 1, 2, h, l);
}

// v1 = d is +-inf or NaN.
void inf_or_nan(Emitter& e) {
    e.load(v0, e.S(0));
    e.and_(v1, v0, e.K(8));
    e.cmp(v1, v1, e.K(9), kEqOq);
    e.cmp(v2, v0, v0, kUnordQ);
    e.or_(v1, v1, v2);
}

// S[1] = K[10] (the all-ones NaN) where d is infinite or NaN.
void poison_specials(Emitter& e) {
    inf_or_nan(e);
    e.load(v3, e.S(1));
    e.sel(v3, v1, e.K(10), v3);
    e.store(e.S(1), v3);
}

// v0 = d where d is +-0.
void keep_zero(Emitter& e) {
    e.load(v1, e.S(0));
    e.cmp(v2, v1, e.K(0), kEqOq);
    e.sel(v0, v2, v1, v0);
}

// S[18] = ((q AND 3) + (q AND 3) + (r.hi > 0 ? K[pos] : K[neg])) >> shift, q = S[8], r.hi = S[6].
void large_quadrant(Emitter& e, u32 pos, u32 neg, u32 shift) {
    e.load(v0, e.S(8));
    e.iand(v0, v0, e.K(51));
    e.iadd(v0, v0, v0);
    e.load(v1, e.S(6));
    e.cmp(v1, v1, e.K(0), kGtOq);
    e.load(v2, e.K(neg));
    e.sel(v2, v1, e.K(pos), v2);
    e.iadd(v0, v0, v2);
    e.shr(v0, v0, shift);
    e.store(e.S(18), v0);
}

// The small path of sin and tan: S[22] = rint(d * K[kq]), S[3] its integer, (S[1], S[2]) =
// (d + S[22] K[kh]) + S[22] K[kl].
void small_path(const RoutineWriter& c, Emitter& e, u32 kq, u32 kh, u32 kl) {
    mul_row(e, 22, 0, kq);
    emit_rint2<G>(c, 22, 22);
    emit_iround_exact(c, 3, 22);
    e.load(v0, e.S(0));
    e.load(v1, e.S(22));
    e.fma(v0, v1, e.K(kh));
    e.store(e.S(23), v0);
    e.mul(v1, v1, e.K(kl));
    e.store(e.S(18), v1);
    emit_dd_add_ss(c, 1, 2, 23, 18);
}

// S[22] = fma(S[18], K[ka], d); S[23] = S[19] * K[ka].
void medium_head(Emitter& e, u32 ka) {
    e.load(v0, e.S(0));
    e.load(v1, e.S(18));
    e.fma(v0, v1, e.K(ka));
    e.store(e.S(22), v0);
    mul_row(e, 23, 19, ka);
}

// The Payne-Hanek result plus -pi/2 with the sign bit s of v2 applied, taken where the count
// S[8] has bit 0 equal to the integer row K[parity]; renormalised, in (S[4], S[5]).
void add_half_turn(const RoutineWriter& c, Emitter& e, u32 parity) {
    e.xor_(v3, v2, e.K(30));
    e.store(e.S(19), v3);
    e.xor_(v3, v2, e.K(31));
    e.store(e.S(20), v3);
    emit_dd_add2_dd(c, 4, 5, 6, 7, 19, 20);
    e.load(v0, e.S(8));
    e.iand(v0, v0, e.K(49));
    e.ieq(v2, v0, e.K(parity));
    emit_dd_blend(c, 4, 5, 2, 4, 5, 6, 7);
    emit_dd_add_ss(c, 4, 5, 4, 5);
}

// The Payne-Hanek blend (count S[18]), the specials and the sine kernel; v0 = the sine, negated
// where (S[3] AND K[bit]) equals K[flip] as integers.
void sine_of_blend(const RoutineWriter& c, Emitter& e, u32 bit, u32 flip) {
    keep_below(c, e, 43, 18, 4, 5);
    poison_specials(e);
    emit_sin_kernel(c);
    e.load(v1, e.S(3));
    e.iand(v1, v1, e.K(bit));
    e.ieq(v1, v1, e.K(flip));
    e.xor_(v2, v0, e.K(7));
    e.sel(v0, v1, v2, v0);
}

}  // namespace

void emit_sin_kernel(const RoutineWriter& c) {
    Emitter e(c);
    emit_dd_squ<G>(c, 18, 19, 1, 2);
    e.load(v0, e.S(18));
    e.mul(v1, v0, v0);
    e.mul(v2, v1, v1);
    e.load(v3, e.K(55));
    e.fma(v3, v0, e.K(54));
    e.load(v4, e.K(57));
    e.fma(v4, v0, e.K(56));
    e.load(v5, e.K(59));
    e.fma(v5, v0, e.K(58));
    e.fma(v5, v1, v4);
    e.fma(v5, v2, v3);
    e.load(v3, e.K(60));
    e.fma(v3, v0, v5);
    e.mul(v3, v3, v0);
    e.store(e.S(20), v3);
    emit_dd_add_cs(c, 20, 21, 61, 20);
    emit_dd_mul_dd<G>(c, 20, 21, 20, 21, 18, 19);
    emit_dd_add_cd(c, 20, 21, 1, 20, 21);
    emit_dd_mul_dd_c(c, 1, 2, 20, 21);
}

u32 emit_sin_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    small_path(c, e, 13, 24, 25);
    // Medium: qh = trunc(d / (pi 2^24)) 2^24 (S[18]); ql = rint(d / pi - qh) (S[19]).
    e.load(v0, e.S(0));
    e.mul(v0, v0, e.K(14));
    e.trunc(v0, v0);
    e.mul(v0, v0, e.K(15));
    e.store(e.S(18), v0);
    e.xor_(v1, v0, e.K(7));
    e.load(v0, e.S(0));
    e.fma(v1, v0, e.K(13));
    e.mov(v0, v1);
    emit_rint2_reg<G>(c);
    e.store(e.S(19), v0);
    medium_head(e, 26);
    emit_dd_add_ss(c, 4, 5, 22, 23);
    medium_tail(c, e, 27);
    emit_iround_exact(c, 22, 19);
    keep_below(c, e, 42, 22, 4, 5);
    // Payne-Hanek, its quadrant and its half-turn adjustment on odd counts.
    emit_rempi(c);
    large_quadrant(e, 50, 49, 2);
    e.load(v2, e.S(6));
    e.and_(v2, v2, e.K(7));
    add_half_turn(c, e, 49);
    // Odd counts flip the sign; sin(+-0) = +-0.
    sine_of_blend(c, e, 49, 49);
    keep_zero(e);
    return 0;
}

u32 emit_cos_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    // Small: the odd multiple 2 rint(d / pi - 1/2) + 1 of pi/2 (S[22]).
    e.load(v1, e.K(6));
    e.fma(v1, v0, e.K(13));
    e.mov(v0, v1);
    emit_rint2_reg<G>(c);
    e.load(v1, e.K(1));
    e.fma(v1, v0, e.K(3));
    e.store(e.S(22), v1);
    emit_iround_exact(c, 3, 22);
    mul_row(e, 23, 22, 30);
    e.load(v0, e.S(0));
    e.store(e.S(18), v0);
    emit_dd_add2_ss(c, 1, 2, 18, 23);
    mul_row(e, 23, 22, 31);
    emit_dd_add_ds(c, 1, 2, 1, 2, 23);
    // Medium: qh (S[18]), q2 = rint(d / pi + (qh (-2^23) - 1/2)), ql = 2 q2 + 1 (S[19]).
    e.load(v0, e.S(0));
    e.load(v1, e.K(17));
    e.fma(v1, v0, e.K(16));
    e.trunc(v1, v1);
    e.store(e.S(18), v1);
    e.load(v2, e.K(6));
    e.fma(v2, v1, e.K(19));
    e.store(e.S(22), v2);
    e.mul(v0, v0, e.K(13));
    e.add(v0, v0, v2);
    emit_rint2_reg<G>(c);
    e.store(e.S(22), v0);
    mul_row(e, 18, 18, 15);
    e.load(v0, e.S(22));
    e.load(v1, e.K(1));
    e.fma(v1, v0, e.K(3));
    e.store(e.S(19), v1);
    medium_head(e, 32);
    emit_dd_add2_ss(c, 4, 5, 22, 23);
    medium_tail(c, e, 33);
    emit_iround_exact(c, 22, 19);
    keep_below(c, e, 42, 22, 4, 5);
    // Payne-Hanek, its quadrant, and -pi/2 (r.hi > 0) or +pi/2 added on even counts.
    emit_rempi(c);
    large_quadrant(e, 53, 52, 1);
    e.load(v1, e.S(6));
    e.cmp(v1, v1, e.K(0), kGtOq);
    e.load(v2, e.K(2));
    e.zero(v3);
    e.sel(v2, v1, v3, v2);
    e.and_(v2, v2, e.K(7));
    add_half_turn(c, e, 0);
    // Counts with bit 1 clear flip the sign.
    sine_of_blend(c, e, 50, 0);
    return 0;
}

u32 emit_tan_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    small_path(c, e, 20, 30, 31);
    // Medium: qh (S[18]); x = d 2/pi + (+-1/2 - qh) as a dd; ql = trunc(x) (S[19]).
    e.load(v0, e.S(0));
    e.mul(v0, v0, e.K(21));
    e.trunc(v0, v0);
    e.mul(v0, v0, e.K(15));
    e.store(e.S(18), v0);
    e.load(v0, e.S(0));
    e.store(e.S(23), v0);
    emit_dd_mul_ks<G>(c, 4, 5, 22, 23, 23);
    e.load(v0, e.S(0));
    e.cmp(v1, v0, e.K(0), kLtOq);
    e.load(v2, e.K(5));
    e.sel(v2, v1, e.K(6), v2);
    e.sub(v2, v2, e.S(18));
    e.store(e.S(22), v2);
    emit_dd_add2_ds(c, 4, 5, 4, 5, 22);
    e.load(v0, e.S(4));
    e.add(v0, v0, e.S(5));
    e.trunc(v0, v0);
    e.store(e.S(19), v0);
    medium_head(e, 32);
    emit_dd_add_ss(c, 4, 5, 22, 23);
    medium_tail(c, e, 33);
    emit_iround_exact(c, 22, 19);
    keep_below(c, e, 42, 22, 4, 5);
    // Payne-Hanek; infinite and NaN arguments carry the all-ones NaN in both words.
    emit_rempi(c);
    inf_or_nan(e);
    e.load(v3, e.S(6));
    e.sel(v3, v1, e.K(10), v3);
    e.store(e.S(6), v3);
    e.load(v3, e.S(7));
    e.sel(v3, v1, e.K(10), v3);
    e.store(e.S(7), v3);
    keep_below(c, e, 43, 8, 6, 7);
    // Half angle t (S[18], S[19]); s = t^2 (S[20], S[21]); the polynomial u (S[22]).
    mul_row(e, 18, 1, 5);
    mul_row(e, 19, 2, 5);
    emit_dd_squ<G>(c, 20, 21, 18, 19);
    e.load(v0, e.S(20));
    e.mul(v1, v0, v0);
    e.mul(v2, v1, v1);
    e.load(v3, e.K(63));
    e.fma(v3, v0, e.K(62));
    e.load(v4, e.K(65));
    e.fma(v4, v0, e.K(64));
    e.fma(v4, v1, v3);
    e.load(v3, e.K(67));
    e.fma(v3, v0, e.K(66));
    e.load(v5, e.K(69));
    e.fma(v5, v0, e.K(68));
    e.fma(v5, v1, v3);
    e.fma(v5, v2, v4);
    e.load(v3, e.K(70));
    e.fma(v3, v0, v5);
    e.store(e.S(22), v3);
    // x = t + s t u (S[4], S[5]); y = -1 + x^2 (S[20], S[21]); x = -2x; -y (S[22], S[23]).
    emit_dd_mul_dd<G>(c, 23, 4, 20, 21, 18, 19);
    emit_dd_mul_ds<G>(c, 23, 4, 23, 4, 22);
    emit_dd_add_dd(c, 4, 5, 18, 19, 23, 4);
    emit_dd_squ<G>(c, 20, 21, 4, 5);
    emit_dd_add_cd(c, 20, 21, 2, 20, 21);
    mul_row(e, 4, 4, 4);
    mul_row(e, 5, 5, 4);
    e.load(v0, e.S(20));
    e.xor_(v0, v0, e.K(7));
    e.store(e.S(22), v0);
    e.load(v0, e.S(21));
    e.xor_(v0, v0, e.K(7));
    e.store(e.S(23), v0);
    // Odd counts: -y / x, even ones: x / y.
    e.load(v0, e.S(3));
    e.iand(v0, v0, e.K(49));
    e.ieq(v2, v0, e.K(49));
    emit_dd_blend(c, 6, 7, 2, 22, 23, 4, 5);
    e.load(v0, e.S(3));
    e.iand(v0, v0, e.K(49));
    e.ieq(v2, v0, e.K(49));
    emit_dd_blend(c, 8, 1, 2, 4, 5, 20, 21);
    emit_dd_div<G>(c, 6, 7, 6, 7, 8, 1, 1);
    e.load(v0, e.S(6));
    e.add(v0, v0, e.S(7));
    keep_zero(e);
    return 0;
}

}  // namespace vexang::a64rt
