/* vexa_pack: double-precision transcendental bodies, exponential and logarithmic family.
   (Part of vexa_pack.h; included only through it.)

   Each body is the published SLEEF algorithm named with it (fused-multiply-add variants, 1-ulp
   class) with every regime computed on every lane and chosen by blend, rounding to an integer by
   the magic constant 1.5 * 2^52, and 2^q built in two factors from the integer view. NaN results
   are fixed patterns, never the argument's payload, except where a body lets the NaN flow. */

/* Powers of two from an integral q, applied as (u * 2^q1) * 2^q2 with q1 = rint(q / 2): each
   factor is normal, so only the last multiply rounds (once, also into the subnormal range). */
template <class P>
VEXA_AINLINE P vexa_scale_pow2(P u, P q) {
    const P M = P::set1(6755399441055744.0);
    P qi = vexa_int_of_integral(q);
    /* q1 is q / 2 rounded to nearest even: q = 5 gives 2.5, so q1 = 2, and q = -1443 gives -721.5,
       so q1 = -722. */
    P q1 = vexa_fma(q, P::set1(0.5), M) - M;
    P q1i = vexa_int_of_integral(q1);
    /* The second half is what is left of q, so q1 + q2 = q also for odd q (5 splits into 2 and 3). */
    P q2i = vexa_isub(qi, q1i);
    /* Writes 1023 + q1 straight into the exponent field, valid only while each half stays within
       -1022..1023. Lanes with a larger q hold junk that the callers' clamps must replace. */
    P p1 = vexa_ishl(vexa_iadd(q1i, P::seti1(1023)), 52);
    P p2 = vexa_ishl(vexa_iadd(q2i, P::seti1(1023)), 52);
    return (u * p1) * p2;
}

/* Integer exponent (in the integer view) to an exact double. */
template <class P>
VEXA_AINLINE P vexa_exp_to_d(P e) {
    /* The constant is the bit pattern of 2^52 + 2048, where neighbouring doubles differ by 1, so
       adding e to the bits adds e to the value. The extra 2048 keeps a negative e from borrowing
       out of the mantissa: e = -1 gives 2^52 + 2047, and the subtraction leaves -1. Valid for e >=
       -2048. */
    return vexa_iadd(e, P::seti1(0x4330000000000800LL)) - P::set1(4503599627372544.0);
}

/* bits(x) XOR (bits(y) AND sign): flips x where y carries a sign bit, NaN and -0 included. */
template <class P>
VEXA_AINLINE P vexa_mulsign(P x, P y) {
    return vexa_ixor(x, vexa_iand(y, P::seti1(-9223372036854775807LL - 1)));
}

/* Round to nearest even over the whole double range, without a hardware rounding instruction. */
template <class P>
VEXA_AINLINE P vexa_rint2(P d) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P SIGN = P::seti1(-9223372036854775807LL - 1);
    P ds = vexa_iand(d, SIGN);
    P c = vexa_ior(P::set1(4503599627370496.0), ds);
    /* At 2^52 the spacing of doubles is 1, so the addition drops the fraction and the subtraction
       is exact: 2.5 gives 2. The order must survive compilation; folding (d + c) - c to d would
       remove the rounding. */
    P r = (d + c) - c;
    /* An input such as -0.3 leaves +0 after the subtraction; the OR restores its sign, giving -0. */
    r = vexa_ior(r, ds);
    /* Above 2^52 every double is already integral, and adding c there could round an odd value to
       an even one, so d is returned unchanged. Infinities take this path too; NaN fails the
       compare and keeps the NaN of the sum. */
    return vexa_blend(M::gt(vexa_fabs(d), P::set1(4503599627370496.0)), d, r);
}

/* e^x (SLEEF xexp). A NaN argument flows through; infinities hit the clamps. */
template <class P>
VEXA_AINLINE P vexa_exp_impl(P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P Mg = P::set1(6755399441055744.0);
    P t = vexa_fma(x, P::set1(1.442695040888963407359924681001892137426645954152985934135449406931), Mg);
    P q = t - Mg;
    /* Subtracts q ln 2 in two parts: the first cancels the bulk of x, the second supplies the
       digits missing from it. For x = 1, q = 1 and s is about 0.3069; |s| stays near or below ln 2
       / 2 = 0.3466 for lanes that are not clamped. */
    P s = vexa_fma(q, P::set1(-0.69314718055966295651160180568695068359375), x);
    s = vexa_fma(q, P::set1(-0.28235290563031577122588448175013436025525412068e-12), s);
    P s2 = s * s;
    P s4 = s2 * s2;
    P s8 = s4 * s4;
    P A = vexa_fma(s, P::set1(0.2081276378237164457e-8), P::set1(0.2511210703042288022e-7));
    P B = vexa_fma(s, P::set1(0.2755762628169491192e-6), P::set1(0.2755723402025388239e-5));
    P C = vexa_fma(s, P::set1(0.2480158687479686264e-4), P::set1(0.1984126989855865850e-3));
    P D = vexa_fma(s, P::set1(0.1388888888914497797e-2), P::set1(0.8333333333314938210e-2));
    P E = vexa_fma(s, P::set1(0.4166666666666602598e-1), P::set1(0.1666666666666669072e+0));
    /* The coefficient pairs are joined by powers of s, which keeps the dependency chain short. The
       three largest terms follow one by one, so the final addition of 1 dominates the rounding and
       s = 0 gives exactly 1. */
    P u = vexa_fma(s8, A, vexa_fma(s4, vexa_fma(s2, B, C), vexa_fma(s2, D, E)));
    u = vexa_fma(u, s, P::set1(0.5));
    u = vexa_fma(u, s, P::set1(1.0));
    u = vexa_fma(u, s, P::set1(1.0));
    /* Just below the upper limit q is 1024, and 2^1024 is not a finite double; two factors of
       2^512 still reach the result. */
    u = vexa_scale_pow2(u, q);
    u = vexa_blend(M::gt(x, P::set1(709.782712893384)), P::seti1(0x7FF0000000000000LL), u);
    /* Real underflow starts near -745, but down to -1000 the scaling reaches 0 by itself, since q
       = -1443 still splits into normal factors. The clamp covers arguments where the exponent
       arithmetic would wrap, -infinity included. */
    return vexa_blend(M::lt(x, P::set1(-1000.0)), P::set1(0.0), u);
}

/* Exponent and mantissa of a positive x: m in [0.75, 1.5), e as an exact double. Values below
   DBL_MIN (zeros and negatives included) are pre-scaled by 2^64 first. */
template <class P>
VEXA_AINLINE void vexa_log_split(P x, P& m, P& ed) {
    typedef typename VexaF64MaskFor<P>::type M;
    M den = M::lt(x, P::set1(2.2250738585072014e-308));
    P d = vexa_blend(den, x * P::set1(18446744073709551616.0), x);
    /* Dividing by 0.75 moves the exponent step from 1 to 0.75: x = 1.2 gives e = 0, m = 1.2, and x
       = 1.6 gives e = 1, m = 0.8. Values just below 1 thus keep e = 0, and their small logarithm
       is not the difference of two large terms. If dq overflows to infinity, its exponent field
       still yields the right e = 1024. */
    P dq = d * P::set1(1.0 / 0.75);
    P e = vexa_isub(vexa_iand(vexa_ishr(dq, 52), P::seti1(0x7ff)), P::seti1(1023));
    /* Lowers the exponent field by e, an exact division by 2^e. It needs a normal d, hence the
       pre-scaling. */
    m = vexa_isub(d, vexa_ishl(e, 52));
    /* Takes the 2^64 back out: x = 2^-1070 is scaled to 2^-1006, so e = -1006 becomes -1070. */
    e = vexa_blend(den, vexa_isub(e, P::seti1(64)), e);
    ed = vexa_exp_to_d(e);
}

/* Natural logarithm (SLEEF xlog_u1). */
template <class P>
VEXA_AINLINE P vexa_log_impl(P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    P m, ed;
    vexa_log_split(x, m, ed);
    /* With u = (m - 1) / (m + 1), log m = 2u + u^3 t. u runs from -1/7 at m = 0.75 to 1/5 at m =
       1.5, so a short polynomial in u^2 is enough. */
    VexaDD<P> u = vexa_dd_div(vexa_dd_add2_ss(P::set1(-1.0), m), vexa_dd_add2_ss(P::set1(1.0), m));
    P ux = u.x;
    P u2 = ux * ux;
    P u4 = u2 * u2;
    P u8 = u4 * u4;
    P t = vexa_fma(u8, vexa_fma(u4, P::set1(0.1532076988502701353), vexa_fma(u2, P::set1(0.1525629051003428716), P::set1(0.1818605932937785996))),
                   vexa_fma(u4, vexa_fma(u2, P::set1(0.2222214519839380009), P::set1(0.2857142932794299317)),
                            vexa_fma(u2, P::set1(0.3999999999635251990), P::set1(0.6666666666667333541))));
    VexaDD<P> s = vexa_dd_mul_ds(vexa_dd(P::set1(0.693147180559945286226764), P::set1(2.319046813846299558417771e-17)), ed);
    s = vexa_dd_add_dd(s, vexa_dd_scale(u, P::set1(2.0)));
    P w = (u2 * ux) * t;
    s = vexa_dd_add_ds(s, w);
    P r = s.x + s.y;
    const P INF = P::seti1(0x7FF0000000000000LL);
    /* Infinity splits into m = 1 and e = 1024, which would give the finite value 709.78 without
       this blend. */
    r = vexa_blend(M::eq(x, INF), INF, r);
    /* A NaN argument also splits into a finite m, so it must be caught from x and not from r. */
    r = vexa_blend(vexa_or(M::lt(x, P::set1(0.0)), M::is_nan(x)), P::seti1(0x7FF8000000000000LL), r);
    /* The compare also holds for -0, so both zeros give -infinity. */
    return vexa_blend(M::eq(x, P::set1(0.0)), P::seti1((long long)0xFFF0000000000000ull), r);
}

/* log of a positive finite x as a double-double (SLEEF logk); no special cases. */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_logk(P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    (void)sizeof(M);
    P m, ed;
    vexa_log_split(x, m, ed);
    VexaDD<P> u = vexa_dd_div(vexa_dd_add2_ss(P::set1(-1.0), m), vexa_dd_add2_ss(P::set1(1.0), m));
    /* Unlike vexa_log_impl, the square and cube of u keep their low parts: vexa_pow_impl
       multiplies this logarithm by y, which multiplies its absolute error too. */
    VexaDD<P> u2 = vexa_dd_squ(u);
    P x2 = u2.x;
    P x4 = x2 * x2;
    P x8 = x4 * x4;
    P x16 = x8 * x8;
    P t = vexa_fma(x16, P::set1(0.116255524079935043668677),
                   vexa_fma(x8, vexa_fma(x4, vexa_fma(x2, P::set1(0.103239680901072952701192), P::set1(0.117754809412463995466069)),
                                         vexa_fma(x2, P::set1(0.13332981086846273921509), P::set1(0.153846227114512262845736))),
                            vexa_fma(x4, vexa_fma(x2, P::set1(0.181818180850050775676507), P::set1(0.222222222230083560345903)),
                                     vexa_fma(x2, P::set1(0.285714285714249172087875), P::set1(0.400000000000000077715612)))));
    VexaDD<P> s = vexa_dd_mul_ds(vexa_dd(P::set1(0.693147180559945286226764), P::set1(2.319046813846299558417771e-17)), ed);
    s = vexa_dd_add_dd(s, vexa_dd_scale(u, P::set1(2.0)));
    VexaDD<P> u3 = vexa_dd_mul_dd(u2, u);
    /* The u^3 coefficient, 2/3, is a double-double as well; only the terms from u^5 on use the
       plain polynomial t. */
    s = vexa_dd_add_dd(s, vexa_dd_mul_dd(u3, vexa_dd(P::set1(0.666666666666666629659233), P::set1(3.80554962542412056336616e-17))));
    VexaDD<P> u5 = vexa_dd_mul_dd(u2, u3);
    return vexa_dd_add_dd(s, vexa_dd_mul_ds(u5, t));
}

/* Reduction shared by expk and expk2: q = rint((d.x + d.y) / ln 2), s = d - q ln 2. */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_expk_reduce(VexaDD<P> d, P& q) {
    const P Mg = P::set1(6755399441055744.0);
    q = vexa_fma(d.x + d.y, P::set1(1.442695040888963407359924681001892137426645954152985934135449406931), Mg) - Mg;
    /* This part of ln 2 has 41 significant bits, so its product with q is exact for |q| up to
       4096. That matters because the product is formed without a fused operation. q goes back to
       the caller, which must scale its result by 2^q. */
    VexaDD<P> s = vexa_dd_add2_ds(d, q * P::set1(-0.69314718055966295651160180568695068359375));
    return vexa_dd_add2_ds(s, q * P::set1(-0.28235290563031577122588448175013436025525412068e-12));
}

/* e^d for a double-double d, plain result (SLEEF expk); underflow clamp only. */
template <class P>
VEXA_AINLINE P vexa_expk(VexaDD<P> d) {
    typedef typename VexaF64MaskFor<P>::type M;
    P q;
    /* The polynomial sees only s.x, so the pair is normalized first to put the leading digits
       there. */
    VexaDD<P> s = vexa_dd_normalize(vexa_expk_reduce(d, q));
    P s1 = s.x;
    P s2 = s1 * s1;
    P s4 = s2 * s2;
    P s8 = s4 * s4;
    P u = vexa_fma(s8, vexa_fma(s1, P::set1(2.51069683420950419527139e-08), P::set1(2.76286166770270649116855e-07)),
                   vexa_fma(s4, vexa_fma(s2, vexa_fma(s1, P::set1(2.75572496725023574143864e-06), P::set1(2.48014973989819794114153e-05)),
                                         vexa_fma(s1, P::set1(0.000198412698809069797676111), P::set1(0.0013888888939977128960529))),
                            vexa_fma(s2, vexa_fma(s1, P::set1(0.00833333333332371417601081), P::set1(0.0416666666665409524128449)),
                                     vexa_fma(s1, P::set1(0.166666666666666740681535), P::set1(0.500000000000000999200722)))));
    VexaDD<P> t = vexa_dd_add_sd(P::set1(1.0), s);
    /* Builds e^s as (1 + s) + s^2 u, with only u in plain precision. */
    t = vexa_dd_add_dd(t, vexa_dd_mul_ds(vexa_dd_squ(s), u));
    P r = vexa_scale_pow2(t.x + t.y, q);
    /* Large positive d gets no clamp here; the caller must replace those lanes, as vexa_pow_impl
       does above 709.78. */
    return vexa_blend(M::lt(d.x, P::set1(-1000.0)), P::set1(0.0), r);
}

/* e^d for a double-double d, double-double result (SLEEF expk2). */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_expk2(VexaDD<P> d) {
    typedef typename VexaF64MaskFor<P>::type M;
    P q;
    VexaDD<P> s = vexa_expk_reduce(d, q);
    VexaDD<P> s2 = vexa_dd_squ(s);
    VexaDD<P> s4 = vexa_dd_squ(s2);
    P s8 = s4.x * s4.x;
    P x = s.x;
    P u = vexa_fma(s8, vexa_fma(x, P::set1(0.1602472219709932072e-9), P::set1(0.2092255183563157007e-8)),
                   vexa_fma(s4.x, vexa_fma(s2.x, vexa_fma(x, P::set1(0.2505230023782644465e-7), P::set1(0.2755724800902135303e-6)),
                                           vexa_fma(x, P::set1(0.2755731892386044373e-5), P::set1(0.2480158735605815065e-4))),
                            vexa_fma(s2.x, vexa_fma(x, P::set1(0.1984126984148071858e-3), P::set1(0.1388888888886763255e-2)),
                                     vexa_fma(x, P::set1(0.8333333333333347095e-2), P::set1(0.4166666666666669905e-1)))));
    /* The terms up to s^3 are summed in double-double as 1 + s (1 + s (1/2 + s/6)); u covers s^4
       and above. */
    VexaDD<P> t = vexa_dd_add_sd(P::set1(0.5), vexa_dd_mul_ds(s, P::set1(0.1666666666666666574)));
    t = vexa_dd_add_sd(P::set1(1.0), vexa_dd_mul_dd(t, s));
    t = vexa_dd_add_sd(P::set1(1.0), vexa_dd_mul_dd(t, s));
    t = vexa_dd_add_dd(t, vexa_dd_mul_ds(s4, u));
    /* Both parts take the same power of two, so the pair still represents one sum. An overflow is
       left for the caller to handle. */
    t.x = vexa_scale_pow2(t.x, q);
    t.y = vexa_scale_pow2(t.y, q);
    M under = M::lt(d.x, P::set1(-1000.0));
    t.x = vexa_blend(under, P::set1(0.0), t.x);
    t.y = vexa_blend(under, P::set1(0.0), t.y);
    return t;
}

/* log of a double-double with a positive normal d.x, double-double result (SLEEF logk2). */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_logk2(VexaDD<P> d) {
    typedef typename VexaF64MaskFor<P>::type M;
    (void)sizeof(M);
    const P Mg = P::set1(6755399441055744.0);
    P w = d.x * P::set1(1.0 / 0.75);
    P e = vexa_isub(vexa_iand(vexa_ishr(w, 52), P::seti1(0x7ff)), P::seti1(1023));
    P ed = vexa_exp_to_d(e);
    P qi = vexa_isub(P::seti1(0), e);
    /* Here m is d times 2^-e by multiplication, not by exponent subtraction as in vexa_log_split,
       because d.y may be zero or tiny and its exponent field could wrap. Two factors are needed
       since e can be 1024 and 2^-1024 is not normal. This is rint(-e / 2). */
    P q1 = vexa_fnma(ed, P::set1(0.5), Mg) - Mg;
    P q1i = vexa_int_of_integral(q1);
    P q2i = vexa_isub(qi, q1i);
    P p1 = vexa_ishl(vexa_iadd(q1i, P::seti1(1023)), 52);
    P p2 = vexa_ishl(vexa_iadd(q2i, P::seti1(1023)), 52);
    VexaDD<P> m = vexa_dd((d.x * p1) * p2, (d.y * p1) * p2);
    /* The same (m - 1) / (m + 1) reduction as in vexa_logk, but keeping the low part of the
       argument. */
    VexaDD<P> x = vexa_dd_div(vexa_dd_add2_ds(m, P::set1(-1.0)), vexa_dd_add2_ds(m, P::set1(1.0)));
    VexaDD<P> x2 = vexa_dd_squ(x);
    P x4 = x2.x * x2.x;
    P x8 = x4 * x4;
    P t = vexa_fma(x8, vexa_fma(x4, P::set1(0.13860436390467167910856), vexa_fma(x2.x, P::set1(0.131699838841615374240845), P::set1(0.153914168346271945653214))),
                   vexa_fma(x4, vexa_fma(x2.x, P::set1(0.181816523941564611721589), P::set1(0.22222224632662035403996)),
                            vexa_fma(x2.x, P::set1(0.285714285511134091777308), P::set1(0.400000000000914013309483))));
    t = vexa_fma(t, x2.x, P::set1(0.666666666666664853302393));
    VexaDD<P> s = vexa_dd_mul_ds(vexa_dd(P::set1(0.693147180559945286226764), P::set1(2.319046813846299558417771e-17)), ed);
    s = vexa_dd_add_dd(s, vexa_dd_scale(x, P::set1(2.0)));
    return vexa_dd_add_dd(s, vexa_dd_mul_ds(vexa_dd_mul_dd(x2, x), t));
}

/* x^y (SLEEF xpow): expk(logk(|x|) * y), then the special-case ladder, a later step winning. */
template <class P>
VEXA_AINLINE P vexa_pow_impl(P x, P y) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P INF = P::seti1(0x7FF0000000000000LL);
    const P SIGN = P::seti1(-9223372036854775807LL - 1);
    const P one = P::set1(1.0);
    const P zero = P::set1(0.0);
    M yisint = M::eq(vexa_rint2(y), y);
    P yh = y * P::set1(0.5);
    /* y is odd when it is integral and its half is not: 3 gives 1.5, 4 gives 2. Infinite y counts
       as an even integer. */
    M yisodd = vexa_and(M::ne(vexa_rint2(yh), yh), yisint);

    VexaDD<P> d = vexa_dd_mul_ds(vexa_logk(vexa_fabs(x)), y);
    P r = vexa_expk(d);
    /* vexa_expk has no overflow clamp, so it is applied here on the exponent y log|x|. */
    r = vexa_blend(M::gt(d.x, P::set1(709.782712893384)), INF, r);

    /* The magnitude was computed from |x|; this factor restores the sign. For negative x, odd y
       gives -1, even y 1 and a fractional y NaN: (-2)^3 becomes 8 * -1. Zero lanes get their sign
       further down. */
    P fac = vexa_blend(yisint, vexa_blend(yisodd, P::set1(-1.0), one), P::seti1(0x7FF8000000000000LL));
    fac = vexa_blend(M::gt(x, zero), one, fac);
    r = r * fac;

    /* For infinite y only the side of 1 on which |x| lies matters, and a negative y swaps the
       sides: x = 0.5 with y = -infinity gives +0.5, hence infinity. |x| = 1 gives 1. */
    P efx = vexa_ixor(vexa_fabs(x) - one, vexa_iand(y, SIGN));
    P yr = vexa_blend(M::eq(efx, zero), one, INF);
    yr = vexa_blend(M::lt(efx, zero), zero, yr);
    r = vexa_blend(M::eq(vexa_fabs(y), INF), yr, r);

    M x0 = M::eq(x, zero);
    M sy = M::ilt(y, P::seti1(0));
    /* For x zero or infinite, the result is 0 when exactly one of "y negative" and "x zero" holds,
       otherwise infinity: 0^-2 is infinity, infinity^-2 is 0. */
    P mag = vexa_blend(vexa_xor(sy, x0), zero, INF);
    /* Only an odd y passes on the sign of x, so (-0)^-3 is -infinity while (-0)^-2 is +infinity. */
    mag = vexa_ixor(mag, vexa_iand(vexa_blend(yisodd, x, one), SIGN));
    r = vexa_blend(vexa_or(M::eq(vexa_fabs(x), INF), x0), mag, r);

    r = vexa_blend(vexa_or(M::is_nan(x), M::is_nan(y)), P::seti1(-1), r);
    /* Must stay last: x^0 and 1^y are 1 even when the other operand is NaN, overriding the step
       before. */
    return vexa_blend(vexa_or(M::eq(y, zero), M::eq(x, one)), one, r);
}

/* Hyperbolic functions over E = expk2(|x|). Above 710 (and where e^|x| itself overflows) sinh
   and cosh give infinity; tanh saturates to 1 above 18.714973875; NaN gives all bits set. */
template <class P>
VEXA_AINLINE P vexa_sinh_impl(P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    P y = vexa_fabs(x);
    VexaDD<P> E = vexa_expk2(vexa_dd(y, P::set1(0.0)));
    /* sinh is (E - 1/E) / 2. Near x = 0 both terms are close to 1 and nearly cancel, which is why
       E carries its low part. */
    VexaDD<P> d = vexa_dd_sub_dd(E, vexa_dd_rec(E));
    P r = (d.x + d.y) * P::set1(0.5);
    /* An overflowed E can turn into NaN in the pair arithmetic, so a NaN here is read as infinity.
       A NaN argument is caught as well, which is why its own blend comes last. */
    r = vexa_blend(vexa_or(M::gt(y, P::set1(710.0)), M::is_nan(r)), P::seti1(0x7FF0000000000000LL), r);
    r = vexa_mulsign(r, x);
    return vexa_blend(M::is_nan(x), P::seti1(-1), r);
}

/* cosh is even, so (E + 1/E) / 2 over |x| needs no sign step; x = 0 gives (1 + 1) / 2 = 1. */
template <class P>
VEXA_AINLINE P vexa_cosh_impl(P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    P y = vexa_fabs(x);
    VexaDD<P> E = vexa_expk2(vexa_dd(y, P::set1(0.0)));
    VexaDD<P> d = vexa_dd_add_dd(E, vexa_dd_rec(E));
    P r = (d.x + d.y) * P::set1(0.5);
    r = vexa_blend(vexa_or(M::gt(y, P::set1(710.0)), M::is_nan(r)), P::seti1(0x7FF0000000000000LL), r);
    return vexa_blend(M::is_nan(x), P::seti1(-1), r);
}

template <class P>
VEXA_AINLINE P vexa_tanh_impl(P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    P y = vexa_fabs(x);
    VexaDD<P> E = vexa_expk2(vexa_dd(y, P::set1(0.0)));
    VexaDD<P> e = vexa_dd_rec(E);
    /* tanh as (E - 1/E) / (E + 1/E), with the division done on pairs so that small arguments keep
       their digits. */
    VexaDD<P> d = vexa_dd_div(vexa_dd_add2_dd(E, vexa_dd_neg(e)), vexa_dd_add2_dd(E, e));
    P r = d.x + d.y;
    /* At this limit 1 - tanh is about 2 e^(-2y), roughly 1.1e-16, which is the spacing of doubles
       just below 1. NaN lanes from an overflowed E belong to the same regime. */
    r = vexa_blend(vexa_or(M::gt(y, P::set1(18.714973875)), M::is_nan(r)), P::set1(1.0), r);
    r = vexa_mulsign(r, x);
    return vexa_blend(M::is_nan(x), P::seti1(-1), r);
}

/* Inverse hyperbolic functions over logk2. */
template <class P>
VEXA_AINLINE P vexa_asinh_impl(P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    P y = vexa_fabs(x);
    M o = M::gt(y, P::set1(1.0));
    /* For |x| > 1 the root is taken as |x| sqrt(1 + 1/x^2), so x is not squared directly. The
       reciprocal is computed for x = 0 too, but the blend discards it. */
    VexaDD<P> d = vexa_dd_blend(o, vexa_dd_rec_s(x), vexa_dd(y, P::set1(0.0)));
    d = vexa_dd_sqrt(vexa_dd_add2_ds(vexa_dd_squ(d), P::set1(1.0)));
    d = vexa_dd_blend(o, vexa_dd_mul_ds(d, y), d);
    d = vexa_logk2(vexa_dd_normalize(vexa_dd_add2_ds(d, x)));
    P r = d.x + d.y;
    r = vexa_blend(vexa_or(M::gt(y, P::set1(1.3407807929942596355e+154)), M::is_nan(r)),
                   vexa_mulsign(P::seti1(0x7FF0000000000000LL), x), r);
    r = vexa_blend(M::is_nan(x), P::seti1(-1), r);
    /* Compares bits because a floating compare would also match +0; the logarithm of 1 alone would
       lose the sign of -0. */
    return vexa_blend(M::ieq(x, P::seti1(-9223372036854775807LL - 1)), P::set1(-0.0), r);
}

/* acosh is log(x + sqrt(x + 1) sqrt(x - 1)); two roots avoid forming x^2 - 1, which would lose
   digits near 1. The blends rely on their order: x below 1 may first be set to infinity through a
   NaN root, then becomes the NaN pattern. */
template <class P>
VEXA_AINLINE P vexa_acosh_impl(P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P one = P::set1(1.0);
    VexaDD<P> d = vexa_logk2(vexa_dd_add2_ds(vexa_dd_mul_dd(vexa_dd_sqrt(vexa_dd_add2_ss(x, one)), vexa_dd_sqrt(vexa_dd_add2_ss(x, P::set1(-1.0)))), x));
    P r = d.x + d.y;
    r = vexa_blend(vexa_or(M::gt(vexa_fabs(x), P::set1(1.3407807929942596355e+154)), M::is_nan(r)), P::seti1(0x7FF0000000000000LL), r);
    r = vexa_blend(M::eq(x, one), P::set1(0.0), r);
    r = vexa_blend(M::lt(x, one), P::seti1(-1), r);
    return vexa_blend(M::is_nan(x), P::seti1(-1), r);
}

template <class P>
VEXA_AINLINE P vexa_atanh_impl(P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P one = P::set1(1.0);
    P y = vexa_fabs(x);
    /* atanh is log((1 + y) / (1 - y)) / 2: y = 0.5 gives log(3) / 2, about 0.5493. At y = 1 the
       divisor is zero, so the next step supplies infinity. */
    VexaDD<P> d = vexa_logk2(vexa_dd_div(vexa_dd_add2_ss(one, y), vexa_dd_add2_ss(one, -y)));
    P r = vexa_blend(M::eq(y, one), P::seti1(0x7FF0000000000000LL), (d.x + d.y) * P::set1(0.5));
    r = vexa_blend(M::gt(y, one), P::seti1(-1), r);
    r = vexa_mulsign(r, x);
    /* For x = -2 the sign step has just cleared the top bit of the all-ones NaN; this blend
       restores the fixed pattern. */
    r = vexa_blend(vexa_or(M::eq(y, P::seti1(0x7FF0000000000000LL)), M::is_nan(r)), P::seti1(-1), r);
    return vexa_blend(M::is_nan(x), P::seti1(-1), r);
}

/* ---- entry functions of the double packs ---- */
#define VEXA_ENTRY_F64(name, body)                                                          \
    template <int N> static VEXA_NOINLINE VexaLanes<double, N> name(VexaLanes<double, N> a) { return body(a); }
/* Each entry is a non-inlined wrapper, so a body is expanded once per lane count and not at every
   call. */
VEXA_ENTRY_F64(vexa_exp, vexa_exp_impl)
VEXA_ENTRY_F64(vexa_log, vexa_log_impl)
VEXA_ENTRY_F64(vexa_sinh, vexa_sinh_impl)
VEXA_ENTRY_F64(vexa_cosh, vexa_cosh_impl)
VEXA_ENTRY_F64(vexa_tanh, vexa_tanh_impl)
VEXA_ENTRY_F64(vexa_asinh, vexa_asinh_impl)
VEXA_ENTRY_F64(vexa_acosh, vexa_acosh_impl)
VEXA_ENTRY_F64(vexa_atanh, vexa_atanh_impl)
#undef VEXA_ENTRY_F64
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_pow(VexaLanes<double, N> a, VexaLanes<double, N> b) {
    return vexa_pow_impl(a, b);
}
/* expm1 and log1p have no own body: the C library's result, lane by lane, on every path. */
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_expm1(VexaLanes<double, N> a) {
    /* The pack is passed by value, so overwriting its lanes leaves the caller's copy unchanged. */
    for (int l = 0; l < N; ++l) a.v[l] = expm1(a.v[l]);
    return a;
}
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_log1p(VexaLanes<double, N> a) {
    for (int l = 0; l < N; ++l) a.v[l] = log1p(a.v[l]);
    return a;
}

