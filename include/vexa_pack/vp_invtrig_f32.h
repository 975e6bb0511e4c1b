/* vexa_pack: single-precision inverse trigonometric functions.
   (Part of vexa_pack.h; included only through it.)

   SLEEF xasinf_u1, xacosf_u1 and xatanf_u1 with their own float series; there is no float atan2
   or cube root body (the single-precision kinds use the C library's atan2f and cbrtf). */

/* atan(a) for a >= 0 as a float-float: SLEEF atan2kf_u1 with the denominator 1. */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_atan2kf_u1_unit(P a) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P one = P::set1(1.0f);
    const P zero = P::set1(0.0f);
    M big = M::gt(a, one);
    VexaDD<P> s = vexa_dd_div(vexa_dd(vexa_blend(big, P::set1(-1.0f), a), zero), vexa_dd(vexa_blend(big, a, one), zero));
    P q = vexa_blend(big, one, zero);
    VexaDD<P> t = vexa_dd_normalize(vexa_dd_squ(s));
    P u = P::set1(-0.00176397908944636583328247f);
    u = vexa_fma(u, t.x, P::set1(0.0107900900766253471374512f));
    u = vexa_fma(u, t.x, P::set1(-0.0309564601629972457885742f));
    u = vexa_fma(u, t.x, P::set1(0.0577365085482597351074219f));
    u = vexa_fma(u, t.x, P::set1(-0.0838950723409652709960938f));
    u = vexa_fma(u, t.x, P::set1(0.109463557600975036621094f));
    u = vexa_fma(u, t.x, P::set1(-0.142626821994781494140625f));
    u = vexa_fma(u, t.x, P::set1(0.199983194470405578613281f));
    t = vexa_dd_mul_dd(t, vexa_dd_add_ss(P::set1(-0.333332866430282592773438f), u * t.x));
    t = vexa_dd_mul_dd(s, vexa_dd_add_sd(one, t));
    return vexa_dd_add_dd(vexa_dd_mul_ds(vexa_dd(P::set1(1.5707963705062866211f), P::set1(-4.3711388286737928865e-08f)), q), t);
}

/* The float arcsine series and reduced argument shared by asin and acos. */
template <class P>
VEXA_AINLINE P vexa_asin_headf(P d, typename VexaF32MaskFor<P>::type o, VexaDD<P>& x) {
    typedef typename VexaF32MaskFor<P>::type M;
    P ad = vexa_fabs(d);
    P x2 = vexa_blend(o, d * d, (P::set1(1.0f) - ad) * P::set1(0.5f));
    x = vexa_dd_blend(o, vexa_dd(ad, P::set1(0.0f)), vexa_dd_sqrt_s(x2));
    x = vexa_dd_blend(M::eq(ad, P::set1(1.0f)), vexa_dd(P::set1(0.0f), P::set1(0.0f)), x);
    P u = P::set1(0.4197454825e-1f);
    u = vexa_fma(u, x2, P::set1(0.2424046025e-1f));
    u = vexa_fma(u, x2, P::set1(0.4547423869e-1f));
    u = vexa_fma(u, x2, P::set1(0.7495029271e-1f));
    u = vexa_fma(u, x2, P::set1(0.1666677296e+0f));
    return u * (x2 * x.x);
}

/* Arcsine (SLEEF xasinf_u1). */
template <class P>
VEXA_AINLINE P vexa_asin_implf(P d) {
    typedef typename VexaF32MaskFor<P>::type M;
    M o = M::lt(vexa_fabs(d), P::set1(0.5f));
    VexaDD<P> x;
    P u = vexa_asin_headf(d, o, x);
    VexaDD<P> y = vexa_dd_sub_ds(vexa_dd_sub_dd(vexa_dd(P::set1(0.78539818525314331055f), P::set1(-2.1855694143368964433e-08f)), x), u);
    P r = vexa_blend(o, u + x.x, (y.x + y.y) * P::set1(2.0f));
    return vexa_mulsignf(r, d);
}

/* Arccosine (SLEEF xacosf_u1). */
template <class P>
VEXA_AINLINE P vexa_acos_implf(P d) {
    typedef typename VexaF32MaskFor<P>::type M;
    M o = M::lt(vexa_fabs(d), P::set1(0.5f));
    VexaDD<P> x;
    P u = vexa_asin_headf(d, o, x);
    VexaDD<P> y = vexa_dd_sub_dd(vexa_dd(P::set1(1.5707963705062866211f), P::set1(-4.3711388286737928865e-08f)),
                                 vexa_dd_add_ss(vexa_mulsignf(x.x, d), vexa_mulsignf(u, d)));
    x = vexa_dd_add_ds(x, u);
    y = vexa_dd_blend(o, y, vexa_dd_scale(x, P::set1(2.0f)));
    y = vexa_dd_blend(vexa_and(vexa_not(o), M::lt(d, P::set1(0.0f))),
                      vexa_dd_sub_dd(vexa_dd(P::set1(3.1415927410125732422f), P::set1(-8.7422776573475857731e-08f)), y), y);
    return y.x + y.y;
}

/* Arctangent (SLEEF xatanf_u1). */
template <class P>
VEXA_AINLINE P vexa_atan_implf(P d) {
    typedef typename VexaF32MaskFor<P>::type M;
    VexaDD<P> t = vexa_atan2kf_u1_unit(vexa_fabs(d));
    P r = t.x + t.y;
    r = vexa_blend(M::is_inf(d), P::set1(1.5707963705062866f), r);
    return vexa_mulsignf(r, d);
}

/* ---- entry functions of the float packs ---- */
template <int N> static VEXA_NOINLINE VexaLanes<float, N> vexa_asin(VexaLanes<float, N> a) { return vexa_asin_implf(a); }
template <int N> static VEXA_NOINLINE VexaLanes<float, N> vexa_acos(VexaLanes<float, N> a) { return vexa_acos_implf(a); }
template <int N> static VEXA_NOINLINE VexaLanes<float, N> vexa_atan(VexaLanes<float, N> a) { return vexa_atan_implf(a); }
