/* vexa_pack: single-precision sine, cosine and tangent.
   (Part of vexa_pack.h; included only through it, after the table vexa_rempitabf.)

   SLEEF xsinf_u1, xcosf_u1 and xtanf_u1: two regimes, Cody-Waite with a three-part float pi
   below 125 and the Payne-Hanek reduction above, both computed on every lane and blended. */

/* One step of the float Payne-Hanek reduction (SLEEF rempisubf). */
template <class P>
VEXA_AINLINE VexaDI<P> vexa_rempisubf(P x) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P SIGN = P::seti1(-2147483647 - 1);
    const P two23 = P::set1(8388608.0f);
    P xs = vexa_iand(x, SIGN);
    /* c is 2^23 with the sign of x. Adding it to 4x pushes the fraction bits out, so subtracting
       it again leaves 4x rounded to an integer. OR-ing xs back in keeps the sign when that result
       is zero. */
    P c = vexa_ior(two23, xs);
    P x4 = P::set1(4.0f) * x;
    P r4 = vexa_ior(vexa_fma(P::set1(4.0f), x, c) - c, xs);
    /* Above 2^23 a float has no fraction bits, so 4x is already integral and the rounding trick
       must be bypassed. */
    r4 = vexa_blend(M::gt(vexa_fabs(x4), two23), x4, r4);
    P rx = vexa_rint2f(x);
    VexaDI<P> r;
    /* d is what remains of x after removing the nearest quarter, and q counts quarters relative to
       the nearest whole number. For x = 0.8, r4 = 3 and rx = 1, giving d = 0.05 and q = -1. Since
       q can be negative, callers mask it before use. */
    r.d = vexa_fma(P::set1(-0.25f), r4, x);
    r.q = vexa_int_of_integral(vexa_fma(P::set1(-4.0f), rx, r4));
    return r;
}

/* Payne-Hanek reduction modulo pi/2 for float lanes (SLEEF rempif). */
template <class P>
VEXA_AINLINE VexaDDI<P> vexa_rempif(P a) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P zero = P::seti1(0);
    /* ex is the unbiased exponent minus 25. It selects a group of four table entries, and negative
       values share group 0. */
    P ex = vexa_isub(vexa_iand(vexa_ishr(a, 23), P::seti1(0xff)), P::seti1(127 + 25));
    /* Exponents above 90 are scaled by 2^-64, but ex keeps its value from before the scaling. For
       a = 2^100, ex is 75, a becomes 2^36 and the row starts at 300. Inf and NaN lanes still index
       the table, at elements 412 to 415. */
    a = vexa_blend(M::igt(ex, P::seti1(90 - 25)), vexa_iadd(a, P::seti1((int)((unsigned int)-64 << 23))), a);
    P row = vexa_ishl(vexa_blend(M::ilt(ex, zero), zero, ex), 2);
    typename P::IElem idx[P::W];
    float g[4][P::W];
    P::store_ilanes(idx, row);
    for (int l = 0; l < P::W; ++l)
        for (int k = 0; k < 4; ++k) g[k][l] = vexa_rempitabf[idx[l] + k];
    const P g0 = P::load_dlanes(g[0]), g1 = P::load_dlanes(g[1]), g2 = P::load_dlanes(g[2]), g3 = P::load_dlanes(g[3]);

    VexaDD<P> x = vexa_dd_mul_ss(a, g0);
    /* Quarter turns are taken out of the leading product before the next, smaller one is added, so
       the low bits survive. q sums the quarters from both steps. */
    VexaDI<P> di = vexa_rempisubf(x.x);
    P q = di.q;
    x.x = di.d;
    x = vexa_dd_normalize(x);
    x = vexa_dd_add2_dd(x, vexa_dd_mul_ss(a, g1));
    di = vexa_rempisubf(x.x);
    q = vexa_iadd(q, di.q);
    x.x = di.d;
    x = vexa_dd_normalize(x);
    x = vexa_dd_add2_dd(x, vexa_dd_mul_ds(vexa_dd(g2, g3), a));
    x = vexa_dd_normalize(x);
    /* Up to here x is a fraction of a turn; multiplying by 2*pi as a float pair turns it into
       radians. */
    x = vexa_dd_mul_dd(x, vexa_dd(P::set1(6.2831854820251465f), P::set1(-1.7484555314695172e-07f)));
    /* Below 0.7 the argument is under an eighth of a turn, so q is 0 and a itself is the exact
       remainder. */
    x = vexa_dd_blend(M::lt(vexa_fabs(a), P::set1(0.7f)), vexa_dd(a, P::set1(0.0f)), x);
    VexaDDI<P> r;
    r.dd = x;
    r.q = q;
    return r;
}

/* The float sine polynomial on a reduced x: sin(x) before the quadrant's sign. */
template <class P>
VEXA_AINLINE P vexa_sincos_tailf(VexaDD<P> x) {
    VexaDD<P> t = x;
    VexaDD<P> sq = vexa_dd_squ(x);
    P u = P::set1(2.6083159809786593541503e-06f);
    u = vexa_fma(u, sq.x, P::set1(-0.0001981069071916863322258f));
    u = vexa_fma(u, sq.x, P::set1(0.00833307858556509017944336f));
    /* Only the last terms are carried as float pairs, where rounding would show in the result; the
       higher ones use sq.x alone. */
    VexaDD<P> w = vexa_dd_add_sd(P::set1(1.0f), vexa_dd_mul_dd(vexa_dd_add_ss(P::set1(-0.166666597127914428710938f), u * sq.x), sq));
    return vexa_dd_mul_dd_c(t, w);
}

/* Sine (SLEEF xsinf_u1). */
template <class P>
VEXA_AINLINE P vexa_sin_implf(P d) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P one_i = P::seti1(1);
    /* NaN compares false, so NaN lanes take the Payne-Hanek side, as infinities do. */
    const M g1 = M::lt(vexa_fabs(d), P::set1(125.0f));

    P dq = vexa_rint2f(d * P::set1(0.31830987334251404f));
    P ql = vexa_int_of_integral(dq);
    /* Subtracts dq*pi in three parts, largest first. For d = 4, dq is 1 and x about 0.8584; the
       odd ql then flips the sign, giving -0.7568. */
    P u = vexa_fma(dq, P::set1(-3.1414794921875f), d);
    VexaDD<P> x = vexa_dd_add2_ss(u, dq * P::set1(-0.00011315941810607910156f));
    x = vexa_dd_add_ds(x, dq * P::set1(-1.9841872589410058936e-09f));

    VexaDDI<P> ddi = vexa_rempif(d);
    VexaDD<P> p = ddi.dd;
    /* Converts quarter turns to the nearest multiple of pi. With q = 1, a positive p gives 4 >> 2
       = 1 and a negative one 3 >> 2 = 0; h below moves p by pi/2 to match. */
    P ql2 = vexa_iadd(vexa_ishl(vexa_iand(ddi.q, P::seti1(3)), 1), vexa_blend(M::gt(p.x, P::set1(0.0f)), P::seti1(2), one_i));
    ql2 = vexa_ishr(ql2, 2);
    M qodd = M::ieq(vexa_iand(ddi.q, one_i), one_i);
    VexaDD<P> h = vexa_dd(vexa_mulsignf(P::set1(-1.5707963705062866f), p.x), vexa_mulsignf(P::set1(4.371138828673793e-08f), p.x));
    p = vexa_dd_blend(qodd, vexa_dd_add2_dd(p, h), p);
    p = vexa_dd_normalize(p);
    /* An all-ones pattern is a NaN, which then passes through the polynomial. */
    p.x = vexa_blend(vexa_or(M::is_inf(d), M::is_nan(d)), P::seti1(-1), p.x);
    ql = vexa_blend(g1, ql, ql2);
    x = vexa_dd_blend(g1, x, p);

    P r = vexa_sincos_tailf(x);
    r = vexa_ixor(r, vexa_blend(M::ieq(vexa_iand(ql, one_i), one_i), P::seti1(-2147483647 - 1), P::seti1(0)));
    /* Returns d itself for zero so that -0 keeps its sign. */
    return vexa_blend(M::eq(d, P::set1(0.0f)), d, r);
}

/* Cosine (SLEEF xcosf_u1). */
template <class P>
VEXA_AINLINE P vexa_cos_implf(P d) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P one_i = P::seti1(1);
    const M g1 = M::lt(vexa_fabs(d), P::set1(125.0f));

    /* dq becomes an odd count of pi/2, making the cosine a signed sine. For d = 1, dq is 1 and x
       about -0.5708; bit 1 of ql is clear, so the sign flips to give 0.5403. */
    P dq = vexa_rint2f(vexa_fma(d, P::set1(0.31830987334251404f), P::set1(-0.5f)));
    dq = vexa_fma(P::set1(2.0f), dq, P::set1(1.0f));
    P ql = vexa_int_of_integral(dq);
    VexaDD<P> x = vexa_dd_add2_ss(d, dq * P::set1(-1.57073974609375f));
    x = vexa_dd_add2_ds(x, dq * P::set1(-5.657970905303955e-05f));
    x = vexa_dd_add2_ds(x, dq * P::set1(-9.92093629470503e-10f));

    VexaDDI<P> ddi = vexa_rempif(d);
    VexaDD<P> p = ddi.dd;
    M pos = M::gt(p.x, P::set1(0.0f));
    /* Yields the same odd-multiple numbering where bit 1 decides the sign: q = 0 gives 4 (flip)
       for positive p and 3 (no flip) otherwise. */
    P ql2 = vexa_iadd(vexa_ishl(vexa_iand(ddi.q, P::seti1(3)), 1), vexa_blend(pos, P::seti1(8), P::seti1(7)));
    ql2 = vexa_ishr(ql2, 1);
    M qeven = M::ieq(vexa_iand(ddi.q, one_i), P::seti1(0));
    /* ysgn is derived from pos, so p.x = 0 shifts in the direction that ql2 assumed. */
    P ysgn = vexa_blend(pos, P::set1(0.0f), P::set1(-1.0f));
    VexaDD<P> h = vexa_dd(vexa_mulsignf(P::set1(-1.5707963705062866f), ysgn), vexa_mulsignf(P::set1(4.371138828673793e-08f), ysgn));
    p = vexa_dd_blend(qeven, vexa_dd_add2_dd(p, h), p);
    p = vexa_dd_normalize(p);
    p.x = vexa_blend(vexa_or(M::is_inf(d), M::is_nan(d)), P::seti1(-1), p.x);
    ql = vexa_blend(g1, ql, ql2);
    x = vexa_dd_blend(g1, x, p);

    P r = vexa_sincos_tailf(x);
    return vexa_ixor(r, vexa_blend(M::ieq(vexa_iand(ql, P::seti1(2)), P::seti1(0)), P::seti1(-2147483647 - 1), P::seti1(0)));
}

/* Tangent (SLEEF xtanf_u1): an odd quadrant takes the reciprocal of the negated reduction. */
template <class P>
VEXA_AINLINE P vexa_tan_implf(P d) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P one_i = P::seti1(1);
    const M g1 = M::lt(vexa_fabs(d), P::set1(125.0f));

    /* Tangent counts in units of pi/2, so the q of vexa_rempif serves directly, without the shift
       sine and cosine need. */
    P dq = vexa_rint2f(d * P::set1(0.6366197466850281f));
    P ql = vexa_int_of_integral(dq);
    P u = vexa_fma(dq, P::set1(-1.57073974609375f), d);
    VexaDD<P> s = vexa_dd_add2_ss(u, dq * P::set1(-5.657970905303955e-05f));
    s = vexa_dd_add_ds(s, dq * P::set1(-9.92093629470503e-10f));

    VexaDDI<P> ddi = vexa_rempif(d);
    VexaDD<P> p = ddi.dd;
    p = vexa_dd_blend(vexa_or(M::is_inf(d), M::is_nan(d)), vexa_dd(P::seti1(-1), P::seti1(-1)), p);
    ql = vexa_blend(g1, ql, ddi.q);
    s = vexa_dd_blend(g1, s, p);

    /* Uses tan(pi/2 + s) = 1/tan(-s). For d = 1, s is about -0.5708, negated to 0.5708; its
       tangent 0.6421 has the reciprocal 1.5574. */
    M o = M::ieq(vexa_iand(ql, one_i), one_i);
    P flip = vexa_blend(o, P::seti1(-2147483647 - 1), P::seti1(0));
    s = vexa_dd(vexa_ixor(s.x, flip), vexa_ixor(s.y, flip));

    VexaDD<P> t = s;
    VexaDD<P> sq = vexa_dd_normalize(vexa_dd_squ(s));
    u = P::set1(0.00446636462584137916564941f);
    u = vexa_fma(u, sq.x, P::set1(-8.3920182078145444393158e-05f));
    u = vexa_fma(u, sq.x, P::set1(0.0109639242291450500488281f));
    u = vexa_fma(u, sq.x, P::set1(0.0212360303848981857299805f));
    u = vexa_fma(u, sq.x, P::set1(0.0540687143802642822265625f));
    VexaDD<P> xx = vexa_dd_add_ss(P::set1(0.133325666189193725585938f), u * sq.x);
    xx = vexa_dd_add_sd(P::set1(1.0f), vexa_dd_mul_dd(vexa_dd_add_sd(P::set1(0.33333361148834228515625f), vexa_dd_mul_dd(sq, xx)), sq));
    xx = vexa_dd_mul_dd(t, xx);
    /* The reciprocal is computed on every lane, even where xx is zero; the blend keeps it only for
       odd quadrants. */
    xx = vexa_dd_blend(o, vexa_dd_rec(xx), xx);
    P r = xx.x + xx.y;
    return vexa_blend(M::eq(d, P::set1(0.0f)), d, r);
}

/* ---- entry functions of the float packs ---- */
template <int N> static VEXA_NOINLINE VexaLanes<float, N> vexa_sin(VexaLanes<float, N> a) { return vexa_sin_implf(a); }
template <int N> static VEXA_NOINLINE VexaLanes<float, N> vexa_cos(VexaLanes<float, N> a) { return vexa_cos_implf(a); }
template <int N> static VEXA_NOINLINE VexaLanes<float, N> vexa_tan(VexaLanes<float, N> a) { return vexa_tan_implf(a); }
