/* vexa_pack: double-precision inverse trigonometric functions, atan2 and cube root.
   (Part of vexa_pack.h; included only through it.)

   SLEEF xasin_u1, xacos_u1, xatan_u1, xatan2_u1 and xcbrt_u1 (fused-multiply-add variants,
   1-ulp class), every regime computed on every lane and chosen by blend. */

/* The arctangent series on the squared ratio (SLEEF atan2k_u1's polynomial), shared by atan and
   atan2: a sixteen-term Estrin tree and four Horner steps. */
template <class P>
VEXA_AINLINE P vexa_atan2k_poly(P tx) {
    /* The squared powers let the top eight and next eight coefficients be evaluated as independent
       halves, joined by t8. The result is the series without its leading 1, so callers form s + s
       * tx * u. */
    P t2 = tx * tx;
    P t4 = t2 * t2;
    P t8 = t4 * t4;
    P u = vexa_fma(t8,
                   vexa_fma(t4, vexa_fma(t2, vexa_fma(tx, P::set1(1.06298484191448746607415e-05), P::set1(-0.000125620649967286867384336)),
                                         vexa_fma(tx, P::set1(0.00070557664296393412389774), P::set1(-0.00251865614498713360352999))),
                            vexa_fma(t2, vexa_fma(tx, P::set1(0.00646262899036991172313504), P::set1(-0.0128281333663399031014274)),
                                     vexa_fma(tx, P::set1(0.0208024799924145797902497), P::set1(-0.0289002344784740315686289)))),
                   vexa_fma(t4, vexa_fma(t2, vexa_fma(tx, P::set1(0.0359785005035104590853656), P::set1(-0.041848579703592507506027)),
                                         vexa_fma(tx, P::set1(0.0470843011653283988193763), P::set1(-0.0524914210588448421068719))),
                            vexa_fma(t2, vexa_fma(tx, P::set1(0.0587946590969581003860434), P::set1(-0.0666620884778795497194182)),
                                     vexa_fma(tx, P::set1(0.0769225330296203768654095), P::set1(-0.0909090442773387574781907)))));
    u = vexa_fma(u, tx, P::set1(0.111111108376896236538123));
    u = vexa_fma(u, tx, P::set1(-0.142857142756268568062339));
    u = vexa_fma(u, tx, P::set1(0.199999999997977351284817));
    return vexa_fma(u, tx, P::set1(-0.333333333333317605173818));
}

/* atan(a) for a >= 0 as a double-double: SLEEF atan2k_u1 with the denominator 1. */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_atan2k_u1_unit(P a) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P one = P::set1(1.0);
    const P zero = P::set1(0.0);
    /* Above 1 the ratio becomes -1/a with one quarter turn added, so |s| never exceeds 1. For a =
       2, s = -0.5 and q = 1, giving 1.5708 - 0.4636 = 1.1071. */
    M big = M::gt(a, one);
    VexaDD<P> s = vexa_dd_div(vexa_dd(vexa_blend(big, P::set1(-1.0), a), zero), vexa_dd(vexa_blend(big, a, one), zero));
    P q = vexa_blend(big, one, zero);
    VexaDD<P> t = vexa_dd_normalize(vexa_dd_squ(s));
    P u = vexa_atan2k_poly(t.x);
    t = vexa_dd_add_dd(s, vexa_dd_mul_ds(vexa_dd_mul_dd(s, t), u));
    return vexa_dd_add_dd(vexa_dd_mul_ds(vexa_dd(P::set1(3.141592653589793116 * 0.5), P::set1(1.2246467991473532072e-16 * 0.5)), q), t);
}

/* atan2 of ay >= 0 over a signed x as a double-double: SLEEF atan2k_u1, general form. */
template <class P>
VEXA_AINLINE VexaDD<P> vexa_atan2k_u1_gen(P ay, P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P zero = P::set1(0.0);
    M xneg = M::lt(x, zero);
    /* f is a bare sign bit where x < 0. XOR with it gives |x| in xx, and the same f negates the
       low half of the pairs below. */
    P f = vexa_blend(xneg, P::set1(-0.0), zero);
    P xx = vexa_ixor(x, f);
    /* q counts quarter turns. A negative x starts at -2, so the result is the negated angle and
       the caller must flip it by the sign of x. For ay = 1, x = -1: s = 1, q = -2, giving -pi +
       pi/4, which flips to 3pi/4. */
    P q0 = vexa_blend(xneg, P::set1(-2.0), zero);
    /* Swapping when |x| < ay keeps the ratio within 1 in magnitude; the minus on xx and the extra
       quarter turn make up for it. */
    M sw = M::lt(xx, ay);
    VexaDD<P> num = vexa_dd_blend(sw, vexa_dd(-xx, -f), vexa_dd(ay, zero));
    VexaDD<P> den = vexa_dd_blend(sw, vexa_dd(ay, zero), vexa_dd(xx, f));
    P q = vexa_blend(sw, q0 + P::set1(1.0), q0);
    VexaDD<P> s = vexa_dd_div(num, den);
    VexaDD<P> t = vexa_dd_normalize(vexa_dd_squ(s));
    P u = vexa_atan2k_poly(t.x);
    t = vexa_dd_mul_ds(t, u);
    t = vexa_dd_mul_dd(s, vexa_dd_add_sd(P::set1(1.0), t));
    /* The square of so small a ratio underflows, and atan(s) equals s to full precision there, so
       s is taken directly. */
    t = vexa_dd_blend(M::lt(vexa_fabs(s.x), P::set1(1e-200)), s, t);
    return vexa_dd_add2_dd(vexa_dd_mul_ds(vexa_dd(P::set1(3.141592653589793116 * 0.5), P::set1(1.2246467991473532072e-16 * 0.5)), q), t);
}

/* The arcsine series and the reduced argument shared by asin and acos: below 0.5 the argument
   itself, above it sqrt((1 - |d|) / 2) in double-double (pinned to zero at |d| = 1). */
template <class P>
VEXA_AINLINE P vexa_asin_head(P d, typename VexaF64MaskFor<P>::type o, VexaDD<P>& x) {
    typedef typename VexaF64MaskFor<P>::type M;
    P ad = vexa_fabs(d);
    /* Both arms keep x2 at or below 0.25 for |d| <= 1, the range the series has to cover. */
    P x2 = vexa_blend(o, d * d, (P::set1(1.0) - ad) * P::set1(0.5));
    x = vexa_dd_blend(o, vexa_dd(ad, P::set1(0.0)), vexa_dd_sqrt_s(x2));
    x = vexa_dd_blend(M::eq(ad, P::set1(1.0)), vexa_dd(P::set1(0.0), P::set1(0.0)), x);
    P x4 = x2 * x2;
    P x8 = x4 * x4;
    P x16 = x8 * x8;
    P u = vexa_fma(x16, vexa_fma(x4, vexa_fma(x2, P::set1(+0.3161587650653934628e-1), P::set1(-0.1581918243329996643e-1)),
                                 vexa_fma(x2, P::set1(+0.1929045477267910674e-1), P::set1(+0.6606077476277170610e-2))),
                   vexa_fma(x8, vexa_fma(x4, vexa_fma(x2, P::set1(+0.1215360525577377331e-1), P::set1(+0.1388715184501609218e-1)),
                                         vexa_fma(x2, P::set1(+0.1735956991223614604e-1), P::set1(+0.2237176181932048341e-1))),
                            vexa_fma(x4, vexa_fma(x2, P::set1(+0.3038195928038132237e-1), P::set1(+0.4464285681377102438e-1)),
                                     vexa_fma(x2, P::set1(+0.7500000000378581611e-1), P::set1(+0.1666666666666497543e+0)))));
    /* This is only the correction beyond the reduced argument: asin(x) is x plus this value.
       Callers add x themselves, which lets them keep its low half. */
    return u * (x2 * x.x);
}

/* Arcsine (SLEEF xasin_u1). A NaN, or |d| > 1, gives a NaN by propagation. */
template <class P>
VEXA_AINLINE P vexa_asin_impl(P d) {
    typedef typename VexaF64MaskFor<P>::type M;
    M o = M::lt(vexa_fabs(d), P::set1(0.5));
    VexaDD<P> x;
    P u = vexa_asin_head(d, o, x);
    /* From 0.5 up, asin|d| = 2 * (pi/4 - asin(x)), with the doubling left to the blend below. For
       d = 0.5, x = sqrt(0.25) = 0.5 and 2 * (0.7854 - 0.5236) = 0.5236. */
    VexaDD<P> y = vexa_dd_sub_ds(vexa_dd_sub_dd(vexa_dd(P::set1(3.141592653589793116 / 4), P::set1(1.2246467991473532072e-16 / 4)), x), u);
    P r = vexa_blend(o, u + x.x, (y.x + y.y) * P::set1(2.0));
    return vexa_mulsign(r, d);
}

/* Arccosine (SLEEF xacos_u1). */
template <class P>
VEXA_AINLINE P vexa_acos_impl(P d) {
    typedef typename VexaF64MaskFor<P>::type M;
    M o = M::lt(vexa_fabs(d), P::set1(0.5));
    VexaDD<P> x;
    P u = vexa_asin_head(d, o, x);
    /* The small-argument result must be formed before x is overwritten below; afterwards x already
       contains u, and the series would be counted twice. */
    VexaDD<P> y = vexa_dd_sub_dd(vexa_dd(P::set1(3.141592653589793116 * 0.5), P::set1(1.2246467991473532072e-16 * 0.5)),
                                 vexa_dd_add_ss(vexa_mulsign(x.x, d), vexa_mulsign(u, d)));
    x = vexa_dd_add_ds(x, u);
    y = vexa_dd_blend(o, y, vexa_dd_scale(x, P::set1(2.0)));
    /* 2 * (x + u) is acos|d|, so a negative d at or beyond -0.5 needs pi minus it. For d = -0.75
       that is 3.1416 - 0.7227 = 2.4189. */
    y = vexa_dd_blend(vexa_and(vexa_not(o), M::lt(d, P::set1(0.0))),
                      vexa_dd_sub_dd(vexa_dd(P::set1(3.141592653589793116), P::set1(1.2246467991473532072e-16)), y), y);
    return y.x + y.y;
}

/* Arctangent (SLEEF xatan_u1). */
template <class P>
VEXA_AINLINE P vexa_atan_impl(P d) {
    typedef typename VexaF64MaskFor<P>::type M;
    VexaDD<P> t = vexa_atan2k_u1_unit(vexa_fabs(d));
    P r = t.x + t.y;
    /* An infinite input is set to pi/2 outright instead of relying on the pair division by
       infinity. The sign is applied afterwards, so it covers this case and signed zeros too. */
    r = vexa_blend(M::is_inf(d), P::set1(1.570796326794896557998982), r);
    return vexa_mulsign(r, d);
}

/* atan2(y, x), the ordinate first (SLEEF xatan2_u1). Signed zeros and infinities give the C
   library's angles; a NaN operand gives all bits set. */
template <class P>
VEXA_AINLINE P vexa_atan2_impl(P y, P x) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P zero = P::set1(0.0);
    const P pio2 = P::set1(1.570796326794896557998982);
    /* Scaling both operands by 2^53 leaves the ratio unchanged while lifting a subnormal x. If a
       huge y overflows to infinity here, the infinite-y blend below still yields the right pi/2. */
    M tiny = M::lt(vexa_fabs(x), P::set1(5.5626846462680083984e-309));
    x = vexa_blend(tiny, x * P::set1(9007199254740992.0), x);
    y = vexa_blend(tiny, y * P::set1(9007199254740992.0), y);
    VexaDD<P> d = vexa_atan2k_u1_gen(vexa_fabs(y), x);
    P r = vexa_mulsign(d.x + d.y, x);
    M xinf = M::is_inf(x);
    /* The special cases are layered, later blends overriding earlier ones. Here x = 0 gives pi/2,
       x = +inf gives 0 and x = -inf gives pi. */
    r = vexa_blend(vexa_or(xinf, M::eq(x, zero)), pio2 - vexa_blend(xinf, vexa_mulsign(pio2, x), zero), r);
    /* An infinite y gives pi/2 for finite x, pi/4 for x = +inf and 3pi/4 for x = -inf. */
    r = vexa_blend(M::is_inf(y), pio2 - vexa_blend(xinf, vexa_mulsign(P::set1(3.141592653589793116 / 4), x), zero), r);
    /* The integer comparison reads the sign bit, so x = -0.0 counts as negative and yields pi.
       This has to follow the x = 0 blend, which would otherwise leave pi/2 for two zeros. */
    r = vexa_blend(M::eq(y, zero), vexa_blend(M::ilt(x, P::seti1(0)), P::set1(3.141592653589793116), zero), r);
    r = vexa_mulsign(r, y);
    return vexa_blend(vexa_or(M::is_nan(x), M::is_nan(y)), P::seti1(-1), r);
}

/* Cube root (SLEEF xcbrt_u1): a polynomial start, one Newton step and a double-double
   refinement on the mantissa, scaled by 2^(e/3) with the remainder's cube root of 2 or 4. */
template <class P>
VEXA_AINLINE P vexa_cbrt_impl(P d) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P SIGN = P::seti1(-9223372036854775807LL - 1);
    /* 1.5 * 2^52: adding it pushes the fraction bits out, so subtracting it again leaves a rounded
       integer. */
    const P Mg = P::set1(6755399441055744.0);
    const P one = P::set1(1.0);
    P ad = vexa_fabs(d);
    M den = M::lt(ad, P::set1(2.2250738585072014e-308));
    P d1 = vexa_blend(den, d * P::set1(18446744073709551616.0), d);
    /* Subtracting 1022 rather than the bias 1023 puts |m| in [0.5, 1). The mask drops the sign
       bit, which stays in m. */
    P e = vexa_isub(vexa_iand(vexa_ishr(d1, 52), P::seti1(0x7ff)), P::seti1(1022));
    P m = vexa_isub(d1, vexa_ishl(e, 52));
    e = vexa_blend(den, vexa_isub(e, P::seti1(64)), e);
    P ed = vexa_exp_to_d(e);
    /* The offset 6144 = 3 * 2048 keeps the dividend positive without changing its remainder.
       Rounding (t - 1) / 3 to nearest gives the floor of t / 3, so re is 0, 1 or 2. For d = 8: e =
       4, t = 6148, qu = 2049, re = 1. */
    P t = ed + P::set1(6144.0);
    P qu = vexa_fma(ed + P::set1(6143.0), P::set1(1.0 / 3.0), Mg) - Mg;
    P re = vexa_fnma(qu, P::set1(3.0), t);
    VexaDD<P> q2 = vexa_dd_blend(M::eq(re, one), vexa_dd(P::set1(1.2599210498948731907), P::set1(-2.5899333753005069177e-17)),
                                 vexa_dd_blend(M::eq(re, P::set1(2.0)), vexa_dd(P::set1(1.5874010519681995834), P::set1(-1.0869008194197822986e-16)),
                                               vexa_dd(one, P::set1(0.0))));
    P ds = vexa_iand(d, SIGN);
    /* Negating a pair means flipping both halves. The sign enters here because the mantissa work
       below uses |m|. */
    q2 = vexa_dd(vexa_ixor(q2.x, ds), vexa_ixor(q2.y, ds));
    P d3 = vexa_fabs(m);
    /* The polynomial approximates the inverse cube root of d3, not the cube root: about 1.26 at
       0.5 and 1 at 1. */
    P x = P::set1(-0.640245898480692909870982);
    x = vexa_fma(x, d3, P::set1(2.96155103020039511818595));
    x = vexa_fma(x, d3, P::set1(-5.73353060922947843636166));
    x = vexa_fma(x, d3, P::set1(6.03990368989458747961407));
    x = vexa_fma(x, d3, P::set1(-3.85841935510444988821632));
    x = vexa_fma(x, d3, P::set1(2.2307275302496609725722));
    P y = x * x;
    y = y * y;
    /* Newton step for x^-3 = d3, using the residual d3 * x^4 - x and no division by a variable. */
    x = x - vexa_fms(d3, y, x) * P::set1(1.0 / 3.0);
    P z = x;
    /* The same residual is recomputed in double-double, because its terms nearly cancel. Its
       correction goes into z^2, and multiplying by d3 turns the squared inverse root into the cube
       root. */
    VexaDD<P> u = vexa_dd_mul_ss(x, x);
    u = vexa_dd_mul_dd(u, u);
    u = vexa_dd_mul_ds(u, d3);
    u = vexa_dd_add2_ds(u, -x);
    P w = ((u.x + u.y) * z) * P::set1(-2.0 / 3.0);
    VexaDD<P> v = vexa_dd_add2_ds(vexa_dd_mul_ss(z, z), w);
    v = vexa_dd_mul_ds(v, d3);
    v = vexa_dd_mul_dd(v, q2);
    P qi = vexa_int_of_integral(qu);
    /* 1025 is the offset 2048 less the exponent bias 1023. For d = 8, 2049 - 1025 = 1024 encodes
       2^1, and 0.7937 * 1.2599 * 2 = 2. */
    P p = vexa_ishl(vexa_isub(qi, P::seti1(1025)), 52);
    P r = (v.x + v.y) * p;
    r = vexa_blend(M::is_inf(d), vexa_mulsign(P::seti1(0x7FF0000000000000LL), d), r);
    /* ds is a zero carrying the sign of d, so -0.0 comes back as -0.0. */
    r = vexa_blend(M::eq(d, P::set1(0.0)), ds, r);
    return vexa_blend(M::is_nan(d), P::seti1(-1), r);
}

/* ---- entry functions of the double packs ---- */
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_asin(VexaLanes<double, N> a) { return vexa_asin_impl(a); }
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_acos(VexaLanes<double, N> a) { return vexa_acos_impl(a); }
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_atan(VexaLanes<double, N> a) { return vexa_atan_impl(a); }
/* Argument order matters: y decides the sign of the result, x which half-plane it lies in. */
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_atan2(VexaLanes<double, N> y, VexaLanes<double, N> x) {
    return vexa_atan2_impl(y, x);
}
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_cbrt(VexaLanes<double, N> a) { return vexa_cbrt_impl(a); }
