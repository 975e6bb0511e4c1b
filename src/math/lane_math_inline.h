// One-lane exp and log laid in line into the interpreter's loops. An argument for which none of
// the body's special cases applies (exp: -708 <= x <= 709, whose result is a normal double; log:
// a positive normal finite x) takes the body's own operations in the same order, without the
// blends that would leave it untouched; every other argument (NaN included) goes to the
// out-of-line routine. exp applies 2^q in one multiply where the body applies it in two factors:
// with a normal result both are exact, so they give the same bits. So the bits are those of
// vexa_exp_impl and vexa_log_impl on every input.
//
// Built for FMA hosts, the fused multiply-adds are one instruction each; in a loop without FMA
// they would be library calls, so such loops call the out-of-line routines instead.
#pragma once

#include <cstdint>
#include <cstring>

#include "math/lane_math.h"
#include "math/vexa_pack_engine.h"

namespace vexang {

// vexa_exp_impl on an argument whose result is a normal double: the polynomial and 2^q.
template <class P>
[[gnu::always_inline]] inline P exp_body_normal(P x) {
    const P Mg = P::set1(6755399441055744.0);
    P t = ::vexa_fma(x, P::set1(1.442695040888963407359924681001892137426645954152985934135449406931), Mg);
    P q = t - Mg;
    P s = ::vexa_fma(q, P::set1(-0.69314718055966295651160180568695068359375), x);
    s = ::vexa_fma(q, P::set1(-0.28235290563031577122588448175013436025525412068e-12), s);
    P s2 = s * s;
    P s4 = s2 * s2;
    P s8 = s4 * s4;
    P A = ::vexa_fma(s, P::set1(0.2081276378237164457e-8), P::set1(0.2511210703042288022e-7));
    P B = ::vexa_fma(s, P::set1(0.2755762628169491192e-6), P::set1(0.2755723402025388239e-5));
    P C = ::vexa_fma(s, P::set1(0.2480158687479686264e-4), P::set1(0.1984126989855865850e-3));
    P D = ::vexa_fma(s, P::set1(0.1388888888914497797e-2), P::set1(0.8333333333314938210e-2));
    P E = ::vexa_fma(s, P::set1(0.4166666666666602598e-1), P::set1(0.1666666666666669072e+0));
    P u = ::vexa_fma(s8, A, ::vexa_fma(s4, ::vexa_fma(s2, B, C), ::vexa_fma(s2, D, E)));
    u = ::vexa_fma(u, s, P::set1(0.5));
    u = ::vexa_fma(u, s, P::set1(1.0));
    u = ::vexa_fma(u, s, P::set1(1.0));
    // u * 2^q1 * 2^(q - q1) in the body: exact products while the result is normal.
    P p = ::vexa_ishl(::vexa_iadd(::vexa_int_of_integral(q), P::seti1(1023)), 52);
    return u * p;
}

// vexa_log_impl on a positive normal finite argument: no pre-scaling, no special results.
template <class P>
[[gnu::always_inline]] inline P log_body_normal(P x) {
    P dq = x * P::set1(1.0 / 0.75);
    P e = ::vexa_isub(::vexa_iand(::vexa_ishr(dq, 52), P::seti1(0x7ff)), P::seti1(1023));
    P m = ::vexa_isub(x, ::vexa_ishl(e, 52));
    P ed = ::vexa_exp_to_d(e);
    VexaDD<P> u = ::vexa_dd_div(::vexa_dd_add2_ss(P::set1(-1.0), m), ::vexa_dd_add2_ss(P::set1(1.0), m));
    P ux = u.x;
    P u2 = ux * ux;
    P u4 = u2 * u2;
    P u8 = u4 * u4;
    P t = ::vexa_fma(u8, ::vexa_fma(u4, P::set1(0.1532076988502701353), ::vexa_fma(u2, P::set1(0.1525629051003428716), P::set1(0.1818605932937785996))),
                     ::vexa_fma(u4, ::vexa_fma(u2, P::set1(0.2222214519839380009), P::set1(0.2857142932794299317)),
                                ::vexa_fma(u2, P::set1(0.3999999999635251990), P::set1(0.6666666666667333541))));
    VexaDD<P> s = ::vexa_dd_mul_ds(::vexa_dd(P::set1(0.693147180559945286226764), P::set1(2.319046813846299558417771e-17)), ed);
    s = ::vexa_dd_add_dd(s, ::vexa_dd_scale(u, P::set1(2.0)));
    P w = (u2 * ux) * t;
    s = ::vexa_dd_add_ds(s, w);
    return s.x + s.y;
}

// e^x with the bits of vexa_exp_impl.
[[gnu::always_inline]] inline double exp_lane_inline(double x) {
    if (__builtin_expect(x >= -708.0 && x <= 709.0, 1)) return exp_body_normal(ScalarPack::set1(x)).v[0];
    return vexa_exp_impl(x);
}

// log x with the bits of vexa_log_impl.
[[gnu::always_inline]] inline double log_lane_inline(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    // DBL_MIN <= x < inf, as one unsigned compare of the bits.
    if (__builtin_expect(b - 0x0010000000000000ull < 0x7FE0000000000000ull, 1)) return log_body_normal(ScalarPack::set1(x)).v[0];
    return vexa_log_impl(x);
}

}  // namespace vexang
