/* vexa_pack: single-precision error function and complementary error function.
   (Part of vexa_pack.h; included only through it, after the double bodies.)

   SLEEF xerff_u1 and xerfcf_u15 with their own float coefficients and float-float pairs. */

/* Error function (SLEEF xerff_u1). */
template <class P>
VEXA_AINLINE P vexa_erf_implf(P a) {
    typedef typename VexaF32MaskFor<P>::type M;
    P x = vexa_fabs(a);
    P x2 = x * x;
    P x4 = x2 * x2;
    /* Picks one of two coefficient sets per lane. A NaN lane compares false and runs through the
       upper set until the last blend replaces it. */
    M o25 = M::le(x, P::set1(2.5f));
    P t = vexa_fma(x4, vexa_fma(x, vexa_blend(o25, P::set1(-0.4360447008e-6f), P::set1(-0.1130012848e-6f)), vexa_blend(o25, P::set1(+0.6867515367e-5f), P::set1(+0.4115272986e-5f))),
                   vexa_fma(x2, vexa_fma(x, vexa_blend(o25, P::set1(-0.3045156700e-4f), P::set1(-0.6928304356e-4f)), vexa_blend(o25, P::set1(+0.9808536561e-4f), P::set1(+0.7172692567e-3f))),
                            vexa_fma(x, vexa_blend(o25, P::set1(+0.2395523916e-3f), P::set1(-0.5131045356e-2f)), vexa_blend(o25, P::set1(+0.1459901541e-3f), P::set1(+0.2708637156e-1f)))));
    VexaDD<P> c2 = vexa_dd_blend(o25, vexa_dd(P::set1(0.0092883445322513580322f), P::set1(-2.7863745897025330755e-11f)), vexa_dd(P::set1(-0.11064319312572479248f), P::set1(3.7050452777225283007e-09f)));
    VexaDD<P> c1 = vexa_dd_blend(o25, vexa_dd(P::set1(0.042275499552488327026f), P::set1(1.3461399289988106057e-09f)), vexa_dd(P::set1(-0.63192230463027954102f), P::set1(-2.0200432585073177859e-08f)));
    VexaDD<P> c0 = vexa_dd_blend(o25, vexa_dd(P::set1(0.070523701608180999756f), P::set1(-3.6616309318707365163e-09f)), vexa_dd(P::set1(-1.1296638250350952148f), P::set1(2.5515120196453259252e-08f)));
    /* Evaluates c0 + c1*x + (c2 + t*x)*x^2 in pairs; t, the higher-order tail, is precise enough
       as a single float. The next line multiplies by x for both regimes. */
    VexaDD<P> t2 = vexa_dd_add_dd(vexa_dd_add_dd(c0, vexa_dd_mul_ds(c1, x)), vexa_dd_mul_ds(vexa_dd_add_dd(c2, vexa_dd_mul_ss(t, x)), x2));
    t2 = vexa_dd_mul_ds(t2, x);
    /* Four squarings raise 1 + t2 to the 16th power and the reciprocal follows, which is the
       estimate of 1 - erf(x) for x up to 2.5. Lanes above take e^t2 instead. */
    VexaDD<P> s2 = vexa_dd_add_sd(P::set1(1.0f), t2);
    s2 = vexa_dd_squ(s2);
    s2 = vexa_dd_squ(s2);
    s2 = vexa_dd_squ(s2);
    s2 = vexa_dd_squ(s2);
    s2 = vexa_dd_rec(s2);
    t2 = vexa_dd_blend(o25, s2, vexa_dd(vexa_expkf(t2), P::set1(0.0f)));
    t2 = vexa_dd_add2_ds(t2, P::set1(-1.0f));
    /* For tiny x the subtraction of 1 would cancel the leading digits, so a linear term replaces
       it. The factor is negative because z negates the pair: x = 1e-5 gives -1.12838e-5 here and
       +1.12838e-5 in z. */
    t2 = vexa_dd_blend(M::lt(x, P::set1(1e-4f)), vexa_dd_mul_ds(vexa_dd(P::set1(-1.1283792257308959961f), P::set1(5.8635383422197591097e-08f)), x), t2);
    P z = -(t2.x + t2.y);
    z = vexa_blend(M::ge(x, P::set1(6.0f)), P::set1(1.0f), z);
    z = vexa_blend(M::is_inf(x), P::set1(1.0f), z);
    /* Sets an exact zero before the sign is applied, so that -0 returns -0 and +0 returns +0. */
    z = vexa_blend(M::eq(a, P::set1(0.0f)), P::set1(0.0f), z);
    z = vexa_mulsignf(z, a);
    /* A NaN input gives a NaN with all 32 bits set, unlike the 0x7FC00000 of vexa_erfc_implf. Code
       that compares results bit for bit sees the difference. */
    return vexa_blend(M::is_nan(a), P::seti1(-1), z);
}

/* Complementary error function (SLEEF xerfcf_u15), regimes split at 1, 2.2 and 4.3; +0 from 10.1
   on, and 2 - erfc(|a|) for a negative a. */
template <class P>
VEXA_AINLINE P vexa_erfc_implf(P a) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P zero = P::set1(0.0f);
    P x = vexa_fabs(a);
    /* The masks are nested: a lane with x = 0.5 is true in all four. vexa_pick4 tests them in
       order, so their order in each call selects the regime. */
    M o0 = M::lt(x, P::set1(1.0f)), o1 = M::lt(x, P::set1(2.2f)), o2 = M::lt(x, P::set1(4.3f)), o3 = M::lt(x, P::set1(10.1f));
    /* The polynomial variable is x below 2.2 and 1/x from there on. A lane with x = 0 still
       computes 1/0, and the blend drops it. */
    VexaDD<P> u = vexa_dd_blend(o1, vexa_dd(x, zero), vexa_dd_div(vexa_dd(P::set1(1.0f), zero), vexa_dd(x, zero)));
    P t = vexa_pick4(o0, o1, o2, P::set1(-0.8638041618e-4f), P::set1(-0.6236977242e-5f), P::set1(-0.3869504035e+0f), P::set1(+0.1115344167e+1f));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.6000166177e-3f), P::set1(+0.5749821503e-4f), P::set1(+0.1288077235e+1f), P::set1(-0.9454904199e+0f)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(-0.1665703603e-2f), P::set1(+0.6002851478e-5f), P::set1(-0.1816803217e+1f), P::set1(-0.3667259514e+0f)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.1795156277e-3f), P::set1(-0.2851036377e-2f), P::set1(+0.1249150872e+1f), P::set1(+0.7155663371e+0f)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.1914106123e-1f), P::set1(+0.2260518074e-1f), P::set1(-0.1328857988e+0f), P::set1(-0.1262947265e-1f)));
    /* The last three coefficients are applied in pairs, since errors made here reach the exponent
       w directly. The steps before need one float each. */
    VexaDD<P> d = vexa_dd_mul_ds(u, t);
    d = vexa_dd_add2_dd(d, vexa_dd(vexa_pick4(o0, o1, o2, P::set1(-0.102775358f), P::set1(-0.105247587f), P::set1(-0.48236531f), P::set1(-0.498961538f)),
                                     vexa_pick4(o0, o1, o2, P::set1(-1.68029879e-09f), P::set1(3.5062222e-09f), P::set1(-1.40937151e-10f), P::set1(-8.17813728e-09f))));
    d = vexa_dd_mul_dd(d, u);
    d = vexa_dd_add2_dd(d, vexa_dd(vexa_pick4(o0, o1, o2, P::set1(-0.636619508f), P::set1(-0.635609448f), P::set1(-0.00134450209f), P::set1(-4.71199528e-05f)),
                                     vexa_pick4(o0, o1, o2, P::set1(2.50579664e-08f), P::set1(-1.56185038e-08f), P::set1(5.63684689e-11f), P::set1(-1.54579214e-12f))));
    d = vexa_dd_mul_dd(d, u);
    d = vexa_dd_add2_dd(d, vexa_dd(vexa_pick4(o0, o1, o2, P::set1(-1.12837923f), P::set1(-1.12855983f), P::set1(-0.572319806f), P::set1(-0.572364032f)),
                                     vexa_pick4(o0, o1, o2, P::set1(4.78255231e-08f), P::set1(-4.59621212e-08f), P::set1(2.44716283e-08f), P::set1(1.94055816e-09f))));
    /* Below 2.2 the exponent is x*d. From 2.2 on it is -x*x + d, with the rounding error of the
       square kept in the pair, and the exponential is multiplied by u = 1/x two lines later. */
    VexaDD<P> w = vexa_dd_mul_ds(vexa_dd_blend(o1, d, vexa_dd(-x, zero)), x);
    w = vexa_dd_blend(o1, w, vexa_dd_add2_dd(w, d));
    w = vexa_expk2f(w);
    w = vexa_dd_blend(o1, w, vexa_dd_mul_dd(w, u));
    /* o3 is also false for NaN, so such a lane becomes zero here and gets its NaN back in the last
       blend. */
    P r = vexa_blend(o3, w.x + w.y, zero);
    /* The integer comparison tests the sign bit, so -0 takes this branch as well: 2 - 1 is still
       1. For a = -11, r is 0 and the result is 2. */
    r = vexa_blend(M::ilt(a, P::seti1(0)), P::set1(2.0f) - r, r);
    return vexa_blend(M::is_nan(a), P::seti1(0x7FC00000), r);
}

/* ---- entry functions of the float packs ---- */
template <int N> static VEXA_NOINLINE VexaLanes<float, N> vexa_erf(VexaLanes<float, N> a) { return vexa_erf_implf(a); }
template <int N> static VEXA_NOINLINE VexaLanes<float, N> vexa_erfc(VexaLanes<float, N> a) { return vexa_erfc_implf(a); }
