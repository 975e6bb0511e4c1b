/* vexa_pack: double-precision sine, cosine and tangent with their argument reductions.
   (Part of vexa_pack.h; included only through it, after the table vexa_rempitab.)

   SLEEF xsin_u1, xcos_u1 and xtan_u1 (fused-multiply-add variants, 1-ulp class). Three
   reductions run on every lane: Cody-Waite with a two-part pi below 15, Cody-Waite with a
   four-part pi below 1e14, and the Payne-Hanek reduction against the bits of 2/pi above; the
   results are chosen by blend. Infinite and NaN arguments drive the tail to NaN through an
   all-ones reduced argument. */

/* A reduced value and the next quadrant bits (an exact small integer in the integer view). */
template <class P>
struct VexaDI {
    P d, q;
};
/* A double-double reduced argument and its quadrant count (integer view). */
template <class P>
struct VexaDDI {
    VexaDD<P> dd;
    P q;
};

/* One step of the Payne-Hanek reduction: x minus the nearest multiple of 1/4, and four times
   that multiple modulo 4 (SLEEF rempisub, without a hardware rounding instruction). */
template <class P>
VEXA_AINLINE VexaDI<P> vexa_rempisub(P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P SIGN = P::seti1(-9223372036854775807LL - 1);
    const P two52 = P::set1(4503599627370496.0);
    P xs = vexa_iand(x, SIGN);
    P c = vexa_ior(two52, xs);
    P x4 = P::set1(4.0) * x;
    P r4 = vexa_ior(vexa_fma(P::set1(4.0), x, c) - c, xs);
    r4 = vexa_blend(M::gt(vexa_fabs(x4), two52), x4, r4);
    P rx = vexa_rint2(x);
    VexaDI<P> r;
    r.d = vexa_fma(P::set1(-0.25), r4, x);
    r.q = vexa_int_of_integral(vexa_fma(P::set1(-4.0), rx, r4));
    return r;
}

/* Payne-Hanek reduction modulo pi/2 (SLEEF rempi): the argument times successive chunks of 2/pi
   from the row of its exponent, the integral quarter turns taken off at each step. Every
   argument (zeros, subnormals, infinities, NaN) indexes a row inside the table; the four
   entries of a lane's row are fetched lane by lane. */
template <class P>
VEXA_AINLINE VexaDDI<P> vexa_rempi(P a) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P zero = P::seti1(0);
    P ex = vexa_isub(vexa_iand(vexa_ishr(a, 52), P::seti1(0x7ff)), P::seti1(1023 + 55));
    a = vexa_blend(M::igt(ex, P::seti1(700 - 55)), vexa_iadd(a, P::seti1((long long)((unsigned long long)-64LL << 52))), a);
    P row = vexa_ishl(vexa_blend(M::ilt(ex, zero), zero, ex), 2);
    typename P::IElem idx[P::W];
    double g[4][P::W];
    P::store_ilanes(idx, row);
    for (int l = 0; l < P::W; ++l)
        for (int k = 0; k < 4; ++k) g[k][l] = vexa_rempitab[idx[l] + k];
    const P g0 = P::load_dlanes(g[0]), g1 = P::load_dlanes(g[1]), g2 = P::load_dlanes(g[2]), g3 = P::load_dlanes(g[3]);

    VexaDD<P> x = vexa_dd_mul_ss(a, g0);
    VexaDI<P> di = vexa_rempisub(x.x);
    P q = di.q;
    x.x = di.d;
    x = vexa_dd_normalize(x);
    x = vexa_dd_add2_dd(x, vexa_dd_mul_ss(a, g1));
    di = vexa_rempisub(x.x);
    q = vexa_iadd(q, di.q);
    x.x = di.d;
    x = vexa_dd_normalize(x);
    x = vexa_dd_add2_dd(x, vexa_dd_mul_ds(vexa_dd(g2, g3), a));
    x = vexa_dd_normalize(x);
    x = vexa_dd_mul_dd(x, vexa_dd(P::set1(3.141592653589793116 * 2), P::set1(1.2246467991473532072e-16 * 2)));
    x = vexa_dd_blend(M::lt(vexa_fabs(a), P::set1(0.7)), vexa_dd(a, P::set1(0.0)), x);
    VexaDDI<P> r;
    r.dd = x;
    r.q = q;
    return r;
}

/* The medium reduction's tail shared by the three functions: s minus (qh + ql) times the last
   three parts of the four-part pi (scaled by h: 1 for sin, 1/2 for cos and tan). */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_trig_medium_tail(VexaDD<P> s, P dqh, P dql, double h) {
    s = vexa_dd_add2_ds(s, dqh * P::set1(-3.1786509424591713469e-08 * h));
    s = vexa_dd_add2_ds(s, dql * P::set1(-3.1786509424591713469e-08 * h));
    s = vexa_dd_add2_ds(s, dqh * P::set1(-1.2246467864107188502e-16 * h));
    s = vexa_dd_add2_ds(s, dql * P::set1(-1.2246467864107188502e-16 * h));
    return vexa_dd_add_ds(s, (dqh + dql) * P::set1(-1.2736634327021899816e-24 * h));
}

/* The sine polynomial on a reduced x in (-pi/2, pi/2]: sin(x) before the quadrant's sign. */
template <class P>
VEXA_AINLINE P vexa_sincos_tail(VexaDD<P> x) {
    VexaDD<P> t = x;
    VexaDD<P> sq = vexa_dd_squ(x);
    P s1 = sq.x;
    P s2 = s1 * s1;
    P s4 = s2 * s2;
    P u = vexa_fma(s4, vexa_fma(s1, P::set1(2.72052416138529567917983e-15), P::set1(-7.6429259411395447190023e-13)),
                   vexa_fma(s2, vexa_fma(s1, P::set1(1.60589370117277896211623e-10), P::set1(-2.5052106814843123359368e-08)),
                            vexa_fma(s1, P::set1(2.75573192104428224777379e-06), P::set1(-0.000198412698412046454654947))));
    u = vexa_fma(u, s1, P::set1(0.00833333333333318056201922));
    VexaDD<P> w = vexa_dd_add_sd(P::set1(1.0), vexa_dd_mul_dd(vexa_dd_add_ss(P::set1(-0.166666666666666657414808), u * s1), sq));
    return vexa_dd_mul_dd_c(t, w);
}

/* Sine (SLEEF xsin_u1). */
template <class P>
VEXA_AINLINE P vexa_sin_impl(P d) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P one_i = P::seti1(1);
    const P ad = vexa_fabs(d);
    const M g1 = M::lt(ad, P::set1(15.0));
    const M g2 = M::lt(ad, P::set1(1e14));

    P dq = vexa_rint2(d * P::set1(0.318309886183790671537767526745028724));
    P ql = vexa_int_of_integral(dq);
    P u = vexa_fma(dq, P::set1(-3.141592653589793116), d);
    VexaDD<P> x = vexa_dd_add_ss(u, dq * P::set1(-1.2246467991473532072e-16));

    P dqh = vexa_trunc(d * P::set1(0.318309886183790671537767526745028724 / 16777216.0)) * P::set1(16777216.0);
    P dql = vexa_rint2(vexa_fms(d, P::set1(0.318309886183790671537767526745028724), dqh));
    u = vexa_fma(dqh, P::set1(-3.1415926218032836914), d);
    VexaDD<P> s = vexa_dd_add_ss(u, dql * P::set1(-3.1415926218032836914));
    s = vexa_trig_medium_tail(s, dqh, dql, 1.0);
    ql = vexa_blend(g1, ql, vexa_int_of_integral(dql));
    x = vexa_dd_blend(g1, x, s);

    VexaDDI<P> ddi = vexa_rempi(d);
    VexaDD<P> p = ddi.dd;
    P ql2 = vexa_iadd(vexa_ishl(vexa_iand(ddi.q, P::seti1(3)), 1), vexa_blend(M::gt(p.x, P::set1(0.0)), P::seti1(2), one_i));
    ql2 = vexa_ishr(ql2, 2);
    M qodd = M::ieq(vexa_iand(ddi.q, one_i), one_i);
    VexaDD<P> h = vexa_dd(vexa_mulsign(P::set1(-3.141592653589793116 * 0.5), p.x), vexa_mulsign(P::set1(-1.2246467991473532072e-16 * 0.5), p.x));
    p = vexa_dd_blend(qodd, vexa_dd_add2_dd(p, h), p);
    p = vexa_dd_normalize(p);
    ql = vexa_blend(g2, ql, ql2);
    x = vexa_dd_blend(g2, x, p);
    x.x = vexa_blend(vexa_or(M::is_inf(d), M::is_nan(d)), P::seti1(-1), x.x);

    P r = vexa_sincos_tail(x);
    r = vexa_ixor(r, vexa_blend(M::ieq(vexa_iand(ql, one_i), one_i), P::seti1(-9223372036854775807LL - 1), P::seti1(0)));
    return vexa_blend(M::eq(d, P::set1(0.0)), d, r);
}

/* Cosine (SLEEF xcos_u1): the quadrant count is odd, and the reduction takes off q * pi/2. */
template <class P>
VEXA_AINLINE P vexa_cos_impl(P d) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P one_i = P::seti1(1);
    const P ad = vexa_fabs(d);
    const M g1 = M::lt(ad, P::set1(15.0));
    const M g2 = M::lt(ad, P::set1(1e14));
    const P inv_pi = P::set1(0.318309886183790671537767526745028724);

    P dq = vexa_rint2(vexa_fma(d, inv_pi, P::set1(-0.5)));
    dq = vexa_fma(P::set1(2.0), dq, P::set1(1.0));
    P ql = vexa_int_of_integral(dq);
    VexaDD<P> x = vexa_dd_add2_ss(d, dq * P::set1(-3.141592653589793116 * 0.5));
    x = vexa_dd_add_ds(x, dq * P::set1(-1.2246467991473532072e-16 * 0.5));

    P dqh = vexa_trunc(vexa_fma(d, P::set1(0.318309886183790671537767526745028724 / 8388608.0),
                                P::set1(-0.318309886183790671537767526745028724 / 16777216.0)));
    P q2 = vexa_rint2(d * inv_pi + vexa_fma(dqh, P::set1(-8388608.0), P::set1(-0.5)));
    dqh = dqh * P::set1(16777216.0);
    P dql = vexa_fma(P::set1(2.0), q2, P::set1(1.0));
    P u = vexa_fma(dqh, P::set1(-3.1415926218032836914 * 0.5), d);
    VexaDD<P> s = vexa_dd_add2_ss(u, dql * P::set1(-3.1415926218032836914 * 0.5));
    s = vexa_trig_medium_tail(s, dqh, dql, 0.5);
    ql = vexa_blend(g1, ql, vexa_int_of_integral(dql));
    x = vexa_dd_blend(g1, x, s);

    VexaDDI<P> ddi = vexa_rempi(d);
    VexaDD<P> p = ddi.dd;
    M pos = M::gt(p.x, P::set1(0.0));
    P ql2 = vexa_iadd(vexa_ishl(vexa_iand(ddi.q, P::seti1(3)), 1), vexa_blend(pos, P::seti1(8), P::seti1(7)));
    ql2 = vexa_ishr(ql2, 1);
    M qeven = M::ieq(vexa_iand(ddi.q, one_i), P::seti1(0));
    P ysgn = vexa_blend(pos, P::set1(0.0), P::set1(-1.0));
    VexaDD<P> h = vexa_dd(vexa_mulsign(P::set1(-3.141592653589793116 * 0.5), ysgn), vexa_mulsign(P::set1(-1.2246467991473532072e-16 * 0.5), ysgn));
    p = vexa_dd_blend(qeven, vexa_dd_add2_dd(p, h), p);
    p = vexa_dd_normalize(p);
    ql = vexa_blend(g2, ql, ql2);
    x = vexa_dd_blend(g2, x, p);
    x.x = vexa_blend(vexa_or(M::is_inf(d), M::is_nan(d)), P::seti1(-1), x.x);

    P r = vexa_sincos_tail(x);
    return vexa_ixor(r, vexa_blend(M::ieq(vexa_iand(ql, P::seti1(2)), P::seti1(0)), P::seti1(-9223372036854775807LL - 1), P::seti1(0)));
}

/* Tangent (SLEEF xtan_u1): reduction modulo pi/2, then tan of the half angle. */
template <class P>
VEXA_AINLINE P vexa_tan_impl(P d) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P one_i = P::seti1(1);
    const P ad = vexa_fabs(d);
    const M g1 = M::lt(ad, P::set1(15.0));
    const M g2 = M::lt(ad, P::set1(1e14));

    P dq = vexa_rint2(d * P::set1(2 * 0.318309886183790671537767526745028724));
    P ql = vexa_int_of_integral(dq);
    P u = vexa_fma(dq, P::set1(-3.141592653589793116 * 0.5), d);
    VexaDD<P> s = vexa_dd_add_ss(u, dq * P::set1(-1.2246467991473532072e-16 * 0.5));

    P dqh = vexa_trunc(d * P::set1(2 * 0.318309886183790671537767526745028724 / 16777216.0)) * P::set1(16777216.0);
    VexaDD<P> xm = vexa_dd_add2_ds(vexa_dd_mul_ds(vexa_dd(P::set1(0.63661977236758138243), P::set1(-3.9357353350364971764e-17)), d),
                                   vexa_blend(M::lt(d, P::set1(0.0)), P::set1(-0.5), P::set1(0.5)) - dqh);
    P dql = vexa_trunc(xm.x + xm.y);
    u = vexa_fma(dqh, P::set1(-3.1415926218032836914 * 0.5), d);
    xm = vexa_dd_add_ss(u, dql * P::set1(-3.1415926218032836914 * 0.5));
    xm = vexa_trig_medium_tail(xm, dqh, dql, 0.5);
    ql = vexa_blend(g1, ql, vexa_int_of_integral(dql));
    s = vexa_dd_blend(g1, s, xm);

    VexaDDI<P> ddi = vexa_rempi(d);
    VexaDD<P> p = ddi.dd;
    M bad = vexa_or(M::is_inf(d), M::is_nan(d));
    p = vexa_dd_blend(bad, vexa_dd(P::seti1(-1), P::seti1(-1)), p);
    ql = vexa_blend(g2, ql, ddi.q);
    s = vexa_dd_blend(g2, s, p);

    VexaDD<P> t = vexa_dd_scale(s, P::set1(0.5));
    VexaDD<P> sq = vexa_dd_squ(t);
    P s1 = sq.x;
    P s2 = s1 * s1;
    P s4 = s2 * s2;
    u = vexa_fma(s4, vexa_fma(s2, vexa_fma(s1, P::set1(0.3245098826639276316e-3), P::set1(0.5619219738114323735e-3)),
                              vexa_fma(s1, P::set1(0.1460781502402784494e-2), P::set1(0.3591611540792499519e-2))),
                 vexa_fma(s2, vexa_fma(s1, P::set1(0.8863268409563113126e-2), P::set1(0.2186948728185535498e-1)),
                          vexa_fma(s1, P::set1(0.5396825399517272970e-1), P::set1(0.1333333333330500581e+0))));
    u = vexa_fma(u, s1, P::set1(0.3333333333333343695e+0));
    VexaDD<P> xx = vexa_dd_add_dd(t, vexa_dd_mul_ds(vexa_dd_mul_dd(sq, t), u));
    VexaDD<P> y = vexa_dd_add_sd(P::set1(-1.0), vexa_dd_squ(xx));
    xx = vexa_dd_scale(xx, P::set1(-2.0));
    M o = M::ieq(vexa_iand(ql, one_i), one_i);
    VexaDD<P> rr = vexa_dd_div(vexa_dd_blend(o, vexa_dd_neg(y), xx), vexa_dd_blend(o, xx, y));
    P r = rr.x + rr.y;
    return vexa_blend(M::eq(d, P::set1(0.0)), d, r);
}

/* ---- entry functions of the double packs ---- */
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_sin(VexaLanes<double, N> a) { return vexa_sin_impl(a); }
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_cos(VexaLanes<double, N> a) { return vexa_cos_impl(a); }
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_tan(VexaLanes<double, N> a) { return vexa_tan_impl(a); }
