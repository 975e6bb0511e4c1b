/* vexa_pack: single-precision transcendental bodies, exponential and logarithmic family.
   (Part of vexa_pack.h; included only through it.)

   SLEEF's single-precision algorithms with their own float coefficients, float Cody-Waite splits
   and the 23-bit exponent build (bias 127) on 32-bit integer lanes; not the double bodies with
   narrowed constants. The pairs are float-float. */

template <class P>
VEXA_AINLINE P vexa_scale_pow2f(P u, P q) {
    /* 1.5 * 2^23, the float rounding shifter: adding and subtracting it leaves the nearest
       integer. */
    const P M = P::set1(12582912.0f);
    P qi = vexa_int_of_integral(q);
    /* 2^q is applied as two factors because q can lie outside the range of one float exponent. For
       q = 128 both halves are 64, and for q = -149 they are -74 and -75. */
    P q1 = vexa_fma(q, P::set1(0.5f), M) - M;
    P q1i = vexa_int_of_integral(q1);
    P q2i = vexa_isub(qi, q1i);
    P p1 = vexa_ishl(vexa_iadd(q1i, P::seti1(127)), 23);
    P p2 = vexa_ishl(vexa_iadd(q2i, P::seti1(127)), 23);
    /* The grouping matters: p1 * p2 formed first could overflow or underflow even when the final
       product is representable. */
    return (u * p1) * p2;
}

template <class P>
VEXA_AINLINE P vexa_exp_to_f(P e) {
    /* 0x4B000100 is the bit pattern of 8388864.0, where neighbouring floats differ by 1, so
       integer addition moves the value by e. For e = -3 the bits read 8388861.0, and the
       subtraction leaves -3. e must not go below -256. */
    return vexa_iadd(e, P::seti1(0x4B000100)) - P::set1(8388864.0f);
}

template <class P>
VEXA_AINLINE P vexa_mulsignf(P x, P y) {
    /* XOR multiplies the signs, so a negative y flips x rather than forcing it negative; y = -0.0
       counts as negative. */
    return vexa_ixor(x, vexa_iand(y, P::seti1(-2147483647 - 1)));
}

template <class P>
VEXA_AINLINE P vexa_rint2f(P d) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P SIGN = P::seti1(-2147483647 - 1);
    P ds = vexa_iand(d, SIGN);
    /* The shifter takes the sign of d so that the sum grows in magnitude and loses its fraction.
       Ties go to even: 2.5 becomes 2. */
    P c = vexa_ior(P::set1(8388608.0f), ds);
    P r = (d + c) - c;
    /* A small negative such as -0.3 cancels to +0 above; restoring the sign bit gives -0.0. */
    r = vexa_ior(r, ds);
    /* Beyond 2^23 a float has no fraction bits, so d is already an integer and is returned as it
       is. */
    return vexa_blend(M::gt(vexa_fabs(d), P::set1(8388608.0f)), d, r);
}

/* e^x (SLEEF xexpf). */
template <class P>
VEXA_AINLINE P vexa_exp_implf(P x) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P Mg = P::set1(12582912.0f);
    P t = vexa_fma(x, P::set1(1.442695040888963407359924681001892137426645954152985934135449406931f), Mg);
    P q = t - Mg;
    /* ln 2 is subtracted in two parts to keep the low bits of the remainder. For x = 10, q = 14
       and s is about 0.2959; e^s = 1.3444, times 2^14, gives about 22026. */
    P s = vexa_fma(q, P::set1(-0.693145751953125f), x);
    s = vexa_fma(q, P::set1(-1.428606765330187045e-06f), s);
    P u = P::set1(0.000198527617612853646278381f);
    u = vexa_fma(u, s, P::set1(0.00139304355252534151077271f));
    u = vexa_fma(u, s, P::set1(0.00833336077630519866943359f));
    u = vexa_fma(u, s, P::set1(0.0416664853692054748535156f));
    u = vexa_fma(u, s, P::set1(0.166666671633720397949219f));
    u = vexa_fma(u, s, P::set1(0.5f));
    u = vexa_fma(s * s, u, s) + P::set1(1.0f);
    u = vexa_scale_pow2f(u, q);
    /* The range blends come last since they also replace lanes where q was too large for the
       scaling. A NaN fails both comparisons and passes through. */
    u = vexa_blend(M::gt(x, P::set1(88.72283172607422f)), P::seti1(0x7F800000), u);
    return vexa_blend(M::lt(x, P::set1(-104.0f)), P::set1(0.0f), u);
}

template <class P>
VEXA_AINLINE void vexa_log_splitf(P x, P& m, P& ed) {
    typedef typename VexaF32MaskFor<P>::type M;
    /* Subnormals have no usable exponent field, so they are scaled by 2^64 first and 64 is taken
       off e later. */
    M den = M::lt(x, P::set1(1.1754943508222875e-38f));
    P d = vexa_blend(den, x * P::set1(18446744073709551616.0f), x);
    /* Taking the exponent from 4/3 of d puts m in [0.75, 1.5), centred near 1. For d = 1.75, dq =
       2.33, so e = 1 and m = 0.875. If dq overflows to infinity, its exponent field still gives
       the correct e = 128. */
    P dq = d * P::set1(1.3333333333333333f);
    P e = vexa_isub(vexa_iand(vexa_ishr(dq, 23), P::seti1(0xff)), P::seti1(127));
    m = vexa_isub(d, vexa_ishl(e, 23));
    e = vexa_blend(den, vexa_isub(e, P::seti1(64)), e);
    ed = vexa_exp_to_f(e);
}

/* Natural logarithm (SLEEF xlogf_u1). */
template <class P>
VEXA_AINLINE P vexa_log_implf(P x) {
    typedef typename VexaF32MaskFor<P>::type M;
    P m, ed;
    vexa_log_splitf(x, m, ed);
    /* With u = (m - 1) / (m + 1), log m = 2u + u^3 * t. For x = 8, m = 1 and u = 0, leaving
       exactly the 3 * ln 2 term. */
    VexaDD<P> u = vexa_dd_div(vexa_dd_add2_ss(P::set1(-1.0f), m), vexa_dd_add2_ss(P::set1(1.0f), m));
    P ux = u.x;
    P u2 = ux * ux;
    P t = P::set1(0.3027294874f);
    t = vexa_fma(t, u2, P::set1(0.3996108174f));
    t = vexa_fma(t, u2, P::set1(0.6666694880f));
    VexaDD<P> s = vexa_dd_mul_ds(vexa_dd(P::set1(0.69314718246459960938f), P::set1(-1.904654323148236017e-09f)), ed);
    s = vexa_dd_add_dd(s, vexa_dd_scale(u, P::set1(2.0f)));
    s = vexa_dd_add_ds(s, (u2 * ux) * t);
    P r = s.x + s.y;
    const P INF = P::seti1(0x7F800000);
    r = vexa_blend(M::eq(x, INF), INF, r);
    /* The bit-level split yields meaningless values for negative input, so these lanes are
       replaced. Zero of either sign becomes -infinity on the next line. */
    r = vexa_blend(vexa_or(M::lt(x, P::set1(0.0f)), M::is_nan(x)), P::seti1(0x7FC00000), r);
    return vexa_blend(M::eq(x, P::set1(0.0f)), P::seti1((int)0xFF800000u), r);
}

/* log of a positive finite x as a float-float (SLEEF logkf). */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_logkf(P x) {
    P m, ed;
    vexa_log_splitf(x, m, ed);
    VexaDD<P> u = vexa_dd_div(vexa_dd_add2_ss(P::set1(-1.0f), m), vexa_dd_add2_ss(P::set1(1.0f), m));
    /* The square and the 2/3 coefficient stay in pairs, unlike in vexa_log_implf, because pow
       multiplies this logarithm, and with it any error, by y. */
    VexaDD<P> u2 = vexa_dd_squ(u);
    P t = P::set1(0.240320354700088500976562f);
    t = vexa_fma(t, u2.x, P::set1(0.285112679004669189453125f));
    t = vexa_fma(t, u2.x, P::set1(0.400007992982864379882812f));
    VexaDD<P> c = vexa_dd(P::set1(0.66666662693023681640625f), P::set1(3.69183861259614332084311e-09f));
    VexaDD<P> s = vexa_dd_mul_ds(vexa_dd(P::set1(0.69314718246459960938f), P::set1(-1.904654323148236017e-09f)), ed);
    s = vexa_dd_add_dd(s, vexa_dd_scale(u, P::set1(2.0f)));
    return vexa_dd_add_dd(s, vexa_dd_mul_dd(vexa_dd_mul_dd(u2, u), vexa_dd_add2_dd(vexa_dd_mul_ds(u2, t), c)));
}

template <class P>
VEXA_AINLINE VexaDD<P> vexa_expk_reducef(VexaDD<P> d, P& q) {
    const P Mg = P::set1(12582912.0f);
    q = vexa_fma(d.x + d.y, P::set1(1.442695040888963407359924681001892137426645954152985934135449406931f), Mg) - Mg;
    /* This constant has 15 significant bits, so its product with q is exact for |q| up to 738; the
       second constant supplies the rest of ln 2. */
    VexaDD<P> s = vexa_dd_add2_ds(d, q * P::set1(-0.693145751953125f));
    return vexa_dd_add2_ds(s, q * P::set1(-1.428606765330187045e-06f));
}

/* e^d for a float-float d, plain result (SLEEF expkf). */
template <class P>
VEXA_AINLINE P vexa_expkf(VexaDD<P> d) {
    typedef typename VexaF32MaskFor<P>::type M;
    P q;
    VexaDD<P> s = vexa_dd_normalize(vexa_expk_reducef(d, q));
    P u = P::set1(0.00136324646882712841033936f);
    u = vexa_fma(u, s.x, P::set1(0.00836596917361021041870117f));
    u = vexa_fma(u, s.x, P::set1(0.0416710823774337768554688f));
    u = vexa_fma(u, s.x, P::set1(0.166665524244308471679688f));
    u = vexa_fma(u, s.x, P::set1(0.499999850988388061523438f));
    VexaDD<P> t = vexa_dd_add_dd(s, vexa_dd_mul_ds(vexa_dd_squ(s), u));
    t = vexa_dd_add_sd(P::set1(1.0f), t);
    P r = vexa_scale_pow2f(t.x + t.y, q);
    /* Only the low end is handled here. Overflow is left to the caller, as vexa_pow_implf does
       with its test on d.x. */
    return vexa_blend(M::lt(d.x, P::set1(-104.0f)), P::set1(0.0f), r);
}

/* e^d for a float-float d, float-float result (SLEEF expk2f). */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_expk2f(VexaDD<P> d) {
    typedef typename VexaF32MaskFor<P>::type M;
    P q;
    VexaDD<P> s = vexa_expk_reducef(d, q);
    P u = P::set1(0.000198096022417396306991577f);
    u = vexa_fma(u, s.x, P::set1(0.00139425648376345634460449f));
    u = vexa_fma(u, s.x, P::set1(0.00833345670253038406372070f));
    u = vexa_fma(u, s.x, P::set1(0.0416663736104965209960938f));
    VexaDD<P> t = vexa_dd_add2_ds(vexa_dd_mul_ds(s, u), P::set1(0.166666659414234244790680580464f));
    t = vexa_dd_add2_ds(vexa_dd_mul_dd(s, t), P::set1(0.5f));
    t = vexa_dd_add2_dd(s, vexa_dd_mul_dd(vexa_dd_squ(s), t));
    t = vexa_dd_add_sd(P::set1(1.0f), t);
    /* Both halves take the same power of two, so the pair keeps its relative precision. There is
       no upper limit here; the hyperbolic functions blend over large arguments themselves. */
    t.x = vexa_scale_pow2f(t.x, q);
    t.y = vexa_scale_pow2f(t.y, q);
    M under = M::lt(d.x, P::set1(-104.0f));
    t.x = vexa_blend(under, P::set1(0.0f), t.x);
    t.y = vexa_blend(under, P::set1(0.0f), t.y);
    return t;
}

/* log of a float-float with a positive normal d.x (SLEEF logk2f). */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_logk2f(VexaDD<P> d) {
    const P Mg = P::set1(12582912.0f);
    /* Same 4/3 reduction as vexa_log_splitf but without subnormal scaling, hence the need for a
       normal d.x. */
    P w = d.x * P::set1(1.3333333333333333f);
    P e = vexa_isub(vexa_iand(vexa_ishr(w, 23), P::seti1(0xff)), P::seti1(127));
    P ed = vexa_exp_to_f(e);
    P qi = vexa_isub(P::seti1(0), e);
    /* The scale 2^-e is split in two as in vexa_scale_pow2f. It is multiplied in rather than
       subtracted from the exponent bits because d.y has its own exponent and may be zero. For d =
       3: e = 2 and m = 0.75. */
    P q1 = vexa_fnma(ed, P::set1(0.5f), Mg) - Mg;
    P q1i = vexa_int_of_integral(q1);
    P q2i = vexa_isub(qi, q1i);
    P p1 = vexa_ishl(vexa_iadd(q1i, P::seti1(127)), 23);
    P p2 = vexa_ishl(vexa_iadd(q2i, P::seti1(127)), 23);
    VexaDD<P> m = vexa_dd((d.x * p1) * p2, (d.y * p1) * p2);
    VexaDD<P> x = vexa_dd_div(vexa_dd_add2_ds(m, P::set1(-1.0f)), vexa_dd_add2_ds(m, P::set1(1.0f)));
    VexaDD<P> x2 = vexa_dd_squ(x);
    P t = P::set1(0.2392828464508056640625f);
    t = vexa_fma(t, x2.x, P::set1(0.28518211841583251953125f));
    t = vexa_fma(t, x2.x, P::set1(0.400005877017974853515625f));
    t = vexa_fma(t, x2.x, P::set1(0.666666686534881591796875f));
    VexaDD<P> s = vexa_dd_mul_ds(vexa_dd(P::set1(0.69314718246459960938f), P::set1(-1.904654323148236017e-09f)), ed);
    s = vexa_dd_add_dd(s, vexa_dd_scale(x, P::set1(2.0f)));
    return vexa_dd_add_dd(s, vexa_dd_mul_ds(vexa_dd_mul_dd(x2, x), t));
}

/* x^y (SLEEF xpowf). */
template <class P>
VEXA_AINLINE P vexa_pow_implf(P x, P y) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P INF = P::seti1(0x7F800000);
    const P SIGN = P::seti1(-2147483647 - 1);
    const P one = P::set1(1.0f);
    const P zero = P::set1(0.0f);
    /* y is odd when it is an integer and y / 2 is not. Infinite y counts as an even integer, since
       halving it leaves it unchanged by rounding. */
    M yisint = M::eq(vexa_rint2f(y), y);
    P yh = y * P::set1(0.5f);
    M yisodd = vexa_and(M::ne(vexa_rint2f(yh), yh), yisint);

    VexaDD<P> d = vexa_dd_mul_ds(vexa_logkf(vexa_fabs(x)), y);
    P r = vexa_expkf(d);
    r = vexa_blend(M::gt(d.x, P::set1(88.72283935546875f)), INF, r);

    /* The magnitude came from |x|, so the sign is restored here. A negative x gives -1 for odd y,
       1 for even y and NaN for a fractional y: (-2)^3 becomes 8 * -1. */
    P fac = vexa_blend(yisint, vexa_blend(yisodd, P::set1(-1.0f), one), P::seti1(0x7FC00000));
    fac = vexa_blend(M::gt(x, zero), one, fac);
    r = r * fac;

    /* For infinite y only the side of 1 on which |x| lies matters, and a negative y swaps the
       sides. With x = 0.5 and y = -inf, -0.5 flips to 0.5 and selects infinity. */
    P efx = vexa_ixor(vexa_fabs(x) - one, vexa_iand(y, SIGN));
    P yr = vexa_blend(M::eq(efx, zero), one, INF);
    yr = vexa_blend(M::lt(efx, zero), zero, yr);
    r = vexa_blend(M::eq(vexa_fabs(y), INF), yr, r);

    M x0 = M::eq(x, zero);
    M sy = M::ilt(y, P::seti1(0));
    /* Zero results when exactly one of "y negative" and "x is zero" holds: 0^2 and inf^-2 give 0,
       0^-2 and inf^2 give infinity. The sign of x carries over only for odd y. */
    P mag = vexa_blend(vexa_xor(sy, x0), zero, INF);
    mag = vexa_ixor(mag, vexa_iand(vexa_blend(yisodd, x, one), SIGN));
    r = vexa_blend(vexa_or(M::eq(vexa_fabs(x), INF), x0), mag, r);

    r = vexa_blend(vexa_or(M::is_nan(x), M::is_nan(y)), P::seti1(-1), r);
    /* This must stay last: y = 0 or x = 1 gives 1 even when the other operand is NaN. */
    return vexa_blend(vexa_or(M::eq(y, zero), M::eq(x, one)), one, r);
}

template <class P>
VEXA_AINLINE P vexa_sinh_implf(P x) {
    typedef typename VexaF32MaskFor<P>::type M;
    P y = vexa_fabs(x);
    VexaDD<P> E = vexa_expk2f(vexa_dd(y, P::set1(0.0f)));
    /* The pair arithmetic matters for small x. At 0.001 the terms are about 1.001 and 0.999, and
       their difference would cost a plain float about nine bits. */
    VexaDD<P> d = vexa_dd_sub_dd(E, vexa_dd_rec(E));
    P r = (d.x + d.y) * P::set1(0.5f);
    /* The NaN test on r also catches a NaN input and turns it into infinity, so the NaN blend on x
       has to come afterwards. */
    r = vexa_blend(vexa_or(M::gt(y, P::set1(89.0f)), M::is_nan(r)), P::seti1(0x7F800000), r);
    r = vexa_mulsignf(r, x);
    return vexa_blend(M::is_nan(x), P::seti1(-1), r);
}

template <class P>
VEXA_AINLINE P vexa_cosh_implf(P x) {
    typedef typename VexaF32MaskFor<P>::type M;
    P y = vexa_fabs(x);
    VexaDD<P> E = vexa_expk2f(vexa_dd(y, P::set1(0.0f)));
    VexaDD<P> d = vexa_dd_add_dd(E, vexa_dd_rec(E));
    P r = (d.x + d.y) * P::set1(0.5f);
    r = vexa_blend(vexa_or(M::gt(y, P::set1(89.0f)), M::is_nan(r)), P::seti1(0x7F800000), r);
    return vexa_blend(M::is_nan(x), P::seti1(-1), r);
}

template <class P>
VEXA_AINLINE P vexa_tanh_implf(P x) {
    typedef typename VexaF32MaskFor<P>::type M;
    P y = vexa_fabs(x);
    VexaDD<P> E = vexa_expk2f(vexa_dd(y, P::set1(0.0f)));
    VexaDD<P> e = vexa_dd_rec(E);
    VexaDD<P> d = vexa_dd_div(vexa_dd_add_dd(E, vexa_dd_neg(e)), vexa_dd_add_dd(E, e));
    P r = d.x + d.y;
    /* At this bound 1 - tanh(y) has shrunk to about 2^-24, so 1 is returned. It also covers lanes
       where the exponential overflowed and left a NaN. */
    r = vexa_blend(vexa_or(M::gt(y, P::set1(8.664339742f)), M::is_nan(r)), P::set1(1.0f), r);
    r = vexa_mulsignf(r, x);
    return vexa_blend(M::is_nan(x), P::seti1(-1), r);
}

template <class P>
VEXA_AINLINE P vexa_asinh_implf(P x) {
    typedef typename VexaF32MaskFor<P>::type M;
    P y = vexa_fabs(x);
    M o = M::gt(y, P::set1(1.0f));
    /* Above 1 the root is built from 1/x, so no large square is formed. For x = 2: sqrt(0.25 + 1)
       * 2 = 2.2361, and log(2.2361 + 2) = 1.4436. */
    VexaDD<P> d = vexa_dd_blend(o, vexa_dd_rec_s(x), vexa_dd(y, P::set1(0.0f)));
    d = vexa_dd_sqrt(vexa_dd_add2_ds(vexa_dd_squ(d), P::set1(1.0f)));
    d = vexa_dd_blend(o, vexa_dd_mul_ds(d, y), d);
    d = vexa_logk2f(vexa_dd_normalize(vexa_dd_add2_ds(d, x)));
    P r = d.x + d.y;
    r = vexa_blend(vexa_or(M::gt(y, P::set1(1.8446742974197924e+19f)), M::is_nan(r)),
                   vexa_mulsignf(P::seti1(0x7F800000), x), r);
    r = vexa_blend(M::is_nan(x), P::seti1(-1), r);
    /* Compared as integers because -0.0 equals +0.0 as a float; the logarithm of 1 would otherwise
       lose the sign. */
    return vexa_blend(M::ieq(x, P::seti1(-2147483647 - 1)), P::set1(-0.0f), r);
}

template <class P>
VEXA_AINLINE P vexa_acosh_implf(P x) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P one = P::set1(1.0f);
    /* sqrt(x + 1) * sqrt(x - 1) replaces sqrt(x^2 - 1), avoiding the square. For x = 2 the
       logarithm is of 1.7321 + 2, about 1.3170. */
    VexaDD<P> d = vexa_logk2f(vexa_dd_add2_ds(vexa_dd_mul_dd(vexa_dd_sqrt(vexa_dd_add2_ss(x, one)), vexa_dd_sqrt(vexa_dd_add2_ss(x, P::set1(-1.0f)))), x));
    P r = d.x + d.y;
    r = vexa_blend(vexa_or(M::gt(vexa_fabs(x), P::set1(1.8446742974197924e+19f)), M::is_nan(r)), P::seti1(0x7F800000), r);
    r = vexa_blend(M::eq(x, one), P::set1(0.0f), r);
    /* Below 1 a root of a negative number may already have been turned into infinity by the blend
       above, so this has to follow it. */
    r = vexa_blend(M::lt(x, one), P::seti1(-1), r);
    return vexa_blend(M::is_nan(x), P::seti1(-1), r);
}

template <class P>
VEXA_AINLINE P vexa_atanh_implf(P x) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P one = P::set1(1.0f);
    P y = vexa_fabs(x);
    /* atanh(y) is half of log((1 + y) / (1 - y)). For y = 0.5 the ratio is 3 and the result
       0.5493. */
    VexaDD<P> d = vexa_logk2f(vexa_dd_div(vexa_dd_add2_ss(one, y), vexa_dd_add2_ss(one, -y)));
    P r = vexa_blend(M::eq(y, one), P::seti1(0x7F800000), (d.x + d.y) * P::set1(0.5f));
    r = vexa_blend(M::gt(y, one), P::seti1(-1), r);
    r = vexa_mulsignf(r, x);
    /* The sign flip above changes the all-ones NaN pattern when x is negative, so it is written
       again here. */
    r = vexa_blend(vexa_or(M::eq(y, P::seti1(0x7F800000)), M::is_nan(r)), P::seti1(-1), r);
    return vexa_blend(M::is_nan(x), P::seti1(-1), r);
}

/* ---- entry functions of the float packs ---- */
#define VEXA_ENTRY_F32(name, body)                                                          \
    template <int N> static VEXA_NOINLINE VexaLanes<float, N> name(VexaLanes<float, N> a) { return body(a); }
VEXA_ENTRY_F32(vexa_exp, vexa_exp_implf)
VEXA_ENTRY_F32(vexa_log, vexa_log_implf)
VEXA_ENTRY_F32(vexa_sinh, vexa_sinh_implf)
VEXA_ENTRY_F32(vexa_cosh, vexa_cosh_implf)
VEXA_ENTRY_F32(vexa_tanh, vexa_tanh_implf)
VEXA_ENTRY_F32(vexa_asinh, vexa_asinh_implf)
VEXA_ENTRY_F32(vexa_acosh, vexa_acosh_implf)
VEXA_ENTRY_F32(vexa_atanh, vexa_atanh_implf)
#undef VEXA_ENTRY_F32
template <int N> static VEXA_NOINLINE VexaLanes<float, N> vexa_pow(VexaLanes<float, N> a, VexaLanes<float, N> b) {
    /* Written out separately because the macro above generates one-argument entries. */
    return vexa_pow_implf(a, b);
}
