/* vexa_pack: double-double arithmetic (float-float over the float packs) and the soft divide.
   (Part of vexa_pack.h; included only through it.)

   VexaDD<P> {x, y} stands for x + y. Each operation is the fused-multiply-add form of the SLEEF
   dd.h operation of the same shape, step for step; "add" is the fast two-sum (|first| >= |second|),
   "add2" the full two-sum. The error terms are exact only because contraction is off. */

template <class P>
struct VexaDD {
    /* x holds the leading part and y a small correction. The sums below store y as it comes out
       and do not renormalize, so y can grow along a chain of operations until vexa_dd_normalize
       folds it back into x. */
    P x, y;
};

template <class P> VEXA_AINLINE VexaDD<P> vexa_dd(P x, P y) {
    VexaDD<P> r;
    r.x = x;
    r.y = y;
    return r;
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_neg(VexaDD<P> a) { return vexa_dd(-a.x, -a.y); }
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_scale(VexaDD<P> a, P s) { return vexa_dd(a.x * s, a.y * s); }
/* Precondition |a| >= |b|: a - x must be exact, or the error is lost. With a = 1 and b = 2^-60, x
   is 1 and y keeps 2^-60; with the two swapped, a - x rounds to -1 and y comes out 0. */
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_add_ss(P a, P b) {
    P x = a + b;
    return vexa_dd(x, (a - x) + b);
}
/* v is the share of b that reached x and x - v the share of a, so each operand's loss is measured
   on its own and the order of magnitudes does not matter. With a = 2^-60 and b = 1, v is 1 and y
   still keeps 2^-60. */
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_add2_ss(P a, P b) {
    P x = a + b;
    P v = x - a;
    return vexa_dd(x, (a - (x - v)) + (b - v));
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_add2_ds(VexaDD<P> a, P b) {
    P x = a.x + b;
    P v = x - a.x;
    return vexa_dd(x, ((a.x - (x - v)) + (b - v)) + a.y);
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_add2_dd(VexaDD<P> a, VexaDD<P> b) {
    P x = a.x + b.x;
    P v = x - a.x;
    return vexa_dd(x, ((a.x - (x - v)) + (b.x - v)) + (a.y + b.y));
}
/* The scalar comes first and must dominate b.x, as 1.0 does in the error functions, where it is
   added to a smaller polynomial value. */
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_add_sd(P a, VexaDD<P> b) {
    P x = a + b.x;
    return vexa_dd(x, ((a - x) + b.x) + b.y);
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_add_ds(VexaDD<P> a, P b) {
    P x = a.x + b;
    return vexa_dd(x, ((a.x - x) + b) + a.y);
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_add_dd(VexaDD<P> a, VexaDD<P> b) {
    P x = a.x + b.x;
    return vexa_dd(x, (((a.x - x) + b.x) + a.y) + b.y);
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_sub_dd(VexaDD<P> a, VexaDD<P> b) {
    P x = a.x - b.x;
    return vexa_dd(x, (((a.x - x) - b.x) + a.y) - b.y);
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_sub_ds(VexaDD<P> a, P b) {
    P x = a.x - b;
    return vexa_dd(x, ((a.x - x) - b) + a.y);
}
/* Moves as much of y into x as x can hold and leaves the rounding error in y. It is a fast
   two-sum, so |t.x| >= |t.y| must already hold. */
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_normalize(VexaDD<P> t) {
    P x = t.x + t.y;
    return vexa_dd(x, (t.x - x) + t.y);
}
/* The inner vexa_fms yields the exact rounding error of x*x; the outer one adds the cross term
   2*x*y. The y*y term is dropped because it lies below the precision of the pair. */
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_squ(VexaDD<P> a) {
    P x = a.x * a.x;
    return vexa_dd(x, vexa_fma(a.x + a.x, a.y, vexa_fms(a.x, a.x, x)));
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_mul_ss(P a, P b) {
    P x = a * b;
    return vexa_dd(x, vexa_fms(a, b, x));
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_mul_ds(VexaDD<P> a, P b) {
    P x = a.x * b;
    return vexa_dd(x, vexa_fma(a.y, b, vexa_fms(a.x, b, x)));
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_mul_dd(VexaDD<P> a, VexaDD<P> b) {
    P x = a.x * b.x;
    return vexa_dd(x, vexa_fma(a.x, b.y, vexa_fma(a.y, b.x, vexa_fms(a.x, b.x, x))));
}
/* Collapses the product into one pack: the cross terms are summed first and the leading product is
   fused in last, so its full width takes part in the final rounding. Use it where no further pair
   arithmetic follows. */
template <class P> VEXA_AINLINE P vexa_dd_mul_dd_c(VexaDD<P> a, VexaDD<P> b) {
    return vexa_fma(a.x, b.x, vexa_fma(a.y, b.x, a.x * b.y));
}
template <class P, class M> VEXA_AINLINE VexaDD<P> vexa_dd_blend(M m, VexaDD<P> a, VexaDD<P> b) {
    return vexa_dd(vexa_blend(m, a.x, b.x), vexa_blend(m, a.y, b.y));
}
/* With x as the rounded reciprocal, 1 - d.x*x - d.y*x is its residual, and x times that residual
   is the Newton correction kept in y. The first fused step is what makes the residual of the
   leading part meaningful: a rounded d.x*x would leave mostly noise. */
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_rec(VexaDD<P> d) {
    const P one = P::set1(1);
    P x = one / d.x;
    return vexa_dd(x, x * vexa_fnma(d.y, x, vexa_fnma(d.x, x, one)));
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_rec_s(P d) {
    const P one = P::set1(1);
    P x = one / d;
    return vexa_dd(x, x * vexa_fnma(d, x, one));
}
/* u is the rounding error of n.x*t and v the relative error of the reciprocal t, including the
   effect of d.y. The low part sums u, n.y*t and s*v, so one division serves the whole pair
   quotient. */
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_div(VexaDD<P> n, VexaDD<P> d) {
    const P one = P::set1(1);
    P t = one / d.x;
    P s = n.x * t;
    P u = vexa_fms(t, n.x, s);
    P v = vexa_fnma(d.x, t, one);
    v = vexa_fnma(d.y, t, v);
    return vexa_dd(s, vexa_fma(s, v, vexa_fma(n.y, t, u)));
}
/* One Newton step in pair arithmetic, (t*t + d) * (1/t) * 0.5, starting from the rounded root t.
   For d = 0 the reciprocal is infinite and 0 * infinity gives NaN, so a caller has to handle zero
   itself. */
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_sqrt_s(P d) {
    P t = vexa_sqrt(d);
    return vexa_dd_scale(vexa_dd_mul_dd(vexa_dd_add2_ds(vexa_dd_mul_ss(t, t), d), vexa_dd_rec_s(t)), P::set1(0.5));
}
template <class P> VEXA_AINLINE VexaDD<P> vexa_dd_sqrt(VexaDD<P> d) {
    P t = vexa_sqrt(d.x + d.y);
    return vexa_dd_scale(vexa_dd_mul_dd(vexa_dd_add2_dd(d, vexa_dd_mul_ss(t, t)), vexa_dd_rec_s(t)), P::set1(0.5));
}

/* ---- soft divide: the correctly rounded quotient from multiplies, adds and fused operations ---- */

/* Double packs. */
template <class P>
VEXA_AINLINE P vexa_div_impl(P a, P b) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P SIGN = P::seti1(-9223372036854775807LL - 1);
    const P ABS = P::seti1(9223372036854775807LL);
    const P ONEB = P::seti1(0x3FF0000000000000LL);
    const P R = P::set1(6755399441055744.0);
    const P EXPC = P::seti1(0x4330000000000800LL);
    const P EXPS = P::set1(4503599627372544.0);
    const P INF = P::seti1(0x7FF0000000000000LL);
    const P one = P::set1(1.0);
    const P zero = P::set1(0.0);

    /* The sign bit of a xor b placed on the bits of 1.0 gives +1 or -1. The quotient is computed
       on magnitudes and multiplied by sgn at the end, which also signs zeros and infinities. */
    P sgn = vexa_ior(vexa_iand(vexa_ixor(a, b), SIGN), ONEB);
    P aa = vexa_iand(a, ABS);
    P bb = vexa_iand(b, ABS);
    /* Inputs below the smallest normal double have no usable exponent field, so they are scaled by
       2^54 into the normal range; ea and eb take the 54 off again. Zeros go this way too and are
       overridden at the end. */
    M adn = M::lt(aa, P::set1(2.2250738585072014e-308));
    M bdn = M::lt(bb, P::set1(2.2250738585072014e-308));
    P as = vexa_blend(adn, aa * P::set1(18014398509481984.0), aa);
    P bs = vexa_blend(bdn, bb * P::set1(18014398509481984.0), bb);
    /* Keeps the mantissa bits and forces the exponent of 1.0, so am and bm lie in [1, 2) and the
       iteration below cannot overflow or underflow. */
    P am = vexa_ior(vexa_iand(as, P::seti1(0x000FFFFFFFFFFFFFLL)), ONEB);
    P bm = vexa_ior(vexa_iand(bs, P::seti1(0x000FFFFFFFFFFFFFLL)), ONEB);

    /* Integer subtraction of the bits of bm gives a rough 1/bm, and each pass y += y*(1 - bm*y)
       about squares the relative error. For bm = 1 the start is about 0.9495 and the first pass
       gives about 0.997. */
    P y = vexa_isub(P::seti1(0x7FDE623822FC16E6LL), bm);
    P nbs = zero - bm;
    for (int i = 0; i < 4; ++i) y = vexa_fma(vexa_fma(nbs, y, one), y, y);

    /* The residual am - bm*q0 is formed with one fused operation and folded back, so qhi is a
       refined am/bm between 0.5 and 2. */
    P q0 = am * y;
    P rr = vexa_fma(nbs, q0, am);
    P qhi = vexa_fma(rr, y, q0);

    P ea = vexa_isub(vexa_iand(vexa_ishr(as, 52), P::seti1(0x7ff)), P::seti1(1023));
    ea = vexa_blend(adn, vexa_isub(ea, P::seti1(54)), ea);
    P eb = vexa_isub(vexa_iand(vexa_ishr(bs, 52), P::seti1(0x7ff)), P::seti1(1023));
    eb = vexa_blend(bdn, vexa_isub(eb, P::seti1(54)), eb);
    /* Turns the integer exponents into doubles. EXPC is the bit pattern of EXPS = 2^52 + 2048,
       where one ulp is 1, so adding ea to the bits adds ea to the value: ea = -3 gives 2^52 +
       2045, minus EXPS is -3. The 2048 keeps negative exponents above 2^52, where that spacing
       holds. */
    P E = (vexa_iadd(ea, EXPC) - EXPS) - (vexa_iadd(eb, EXPC) - EXPS);

    /* 2^E may not fit one normal double, so E is split into three integers of similar size; adding
       and subtracting R rounds to an integer. E = 100 splits into 33, 34 and 33. */
    P E1 = vexa_fma(E, P::set1(0.3333333333333333148), R) - R;
    P t = E - E1;
    P E2 = vexa_fma(t, P::set1(0.5), R) - R;
    P E3 = t - E2;
    const P BIAS = P::seti1(1023);
    P p1 = vexa_ishl(vexa_iadd(vexa_int_of_integral(E1), BIAS), 52);
    P p2 = vexa_ishl(vexa_iadd(vexa_int_of_integral(E2), BIAS), 52);
    P p3 = vexa_ishl(vexa_iadd(vexa_int_of_integral(E3), BIAS), 52);
    P ip1 = vexa_ishl(vexa_iadd(vexa_int_of_integral(zero - E1), BIAS), 52);
    P ip2 = vexa_ishl(vexa_iadd(vexa_int_of_integral(zero - E2), BIAS), 52);
    P ip3 = vexa_ishl(vexa_iadd(vexa_int_of_integral(zero - E3), BIAS), 52);

    P Q = ((qhi * p1) * p2) * p3;
    /* Q is scaled back by the inverse powers to the range of am, so its residual d can be measured
       there even if Q itself was rounded to a subnormal. */
    P Qm = ((Q * ip1) * ip2) * ip3;
    P d = vexa_fma(nbs, Qm, am);
    /* The neighbour of Q on the side the residual points to, reached by stepping the bits by one.
       Q is a magnitude here, so +1 means the next larger value, also from zero to the smallest
       subnormal. */
    P cand = vexa_blend(M::gt(d, zero), vexa_iadd(Q, P::seti1(1)), vexa_isub(Q, P::seti1(1)));
    P candm = ((cand * ip1) * ip2) * ip3;
    P dc = vexa_fma(nbs, candm, am);
    /* Takes the neighbour if its residual is smaller, or on a tie if Q is odd, which is round half
       to even. par is 1.0 for an even Q and the next double above 1.0 for an odd one. */
    P diff = vexa_fabs(d) - vexa_fabs(dc);
    P par = vexa_iadd(vexa_iand(Q, P::seti1(1)), ONEB);
    M take = vexa_or(M::gt(diff, zero), vexa_and(M::eq(diff, zero), M::gt(par, one)));
    P res = vexa_blend(take, cand, Q);
    /* An overflowed Q must stay infinite: its residual is infinite too, so the test above would
       otherwise step down to the largest finite value. */
    res = vexa_blend(M::eq(vexa_fabs(Q), INF), Q, res);
    res = res * sgn;

    /* The order of these blends matters. 0/0 and inf/inf match both the zero and the infinity
       rule, and the NaN blend after them has the last word. */
    res = vexa_blend(vexa_or(M::eq(aa, zero), M::eq(bb, INF)), sgn * zero, res);
    res = vexa_blend(vexa_or(M::eq(bb, zero), M::eq(aa, INF)), sgn * INF, res);
    M bad = vexa_or(vexa_or(M::is_nan(a), M::is_nan(b)),
                    vexa_or(vexa_and(M::eq(aa, INF), M::eq(bb, INF)), vexa_and(M::eq(aa, zero), M::eq(bb, zero))));
    return vexa_blend(bad, P::seti1(0x7FF8000000000000LL), res);
}

/* Float packs: the same steps at float geometry; the last-ulp choice compares the residuals. */
template <class P>
VEXA_AINLINE P vexa_div_implf(P a, P b) {
    typedef typename VexaF32MaskFor<P>::type M;
    const P SIGN = P::seti1(-2147483647 - 1);
    const P ABS = P::seti1(0x7FFFFFFF);
    const P ONEB = P::seti1(0x3F800000);
    const P R = P::set1(12582912.0f);
    const P EXPC = P::seti1(0x4B000100);
    const P EXPS = P::set1(8388864.0f);
    const P INF = P::seti1(0x7F800000);
    const P one = P::set1(1.0f);
    const P zero = P::set1(0.0f);

    P sgn = vexa_ior(vexa_iand(vexa_ixor(a, b), SIGN), ONEB);
    P aa = vexa_iand(a, ABS);
    P bb = vexa_iand(b, ABS);
    M adn = M::lt(aa, P::set1(1.1754943508222875e-38f));
    /* Here the subnormal scale is 2^25, and 25 is taken off the exponent below. */
    M bdn = M::lt(bb, P::set1(1.1754943508222875e-38f));
    P as = vexa_blend(adn, aa * P::set1(33554432.0f), aa);
    P bs = vexa_blend(bdn, bb * P::set1(33554432.0f), bb);
    P am = vexa_ior(vexa_iand(as, P::seti1(0x007FFFFF)), ONEB);
    P bm = vexa_ior(vexa_iand(bs, P::seti1(0x007FFFFF)), ONEB);

    P y = vexa_isub(P::seti1(0x7EF311C2), bm);
    P nbs = zero - bm;
    for (int i = 0; i < 4; ++i) y = vexa_fma(vexa_fma(nbs, y, one), y, y);

    P q0 = am * y;
    P rr = vexa_fma(nbs, q0, am);
    P qhi = vexa_fma(rr, y, q0);

    P ea = vexa_isub(vexa_iand(vexa_ishr(as, 23), P::seti1(0xff)), P::seti1(127));
    ea = vexa_blend(adn, vexa_isub(ea, P::seti1(25)), ea);
    P eb = vexa_isub(vexa_iand(vexa_ishr(bs, 23), P::seti1(0xff)), P::seti1(127));
    eb = vexa_blend(bdn, vexa_isub(eb, P::seti1(25)), eb);
    /* The same bit trick with EXPS = 2^23 + 256, where one float ulp is 1; the 256 covers the
       negative exponents. */
    P E = (vexa_iadd(ea, EXPC) - EXPS) - (vexa_iadd(eb, EXPC) - EXPS);

    P E1 = vexa_fma(E, P::set1(0.3333333432674408f), R) - R;
    P t = E - E1;
    P E2 = vexa_fma(t, P::set1(0.5f), R) - R;
    P E3 = t - E2;
    const P BIAS = P::seti1(127);
    P p1 = vexa_ishl(vexa_iadd(vexa_int_of_integral(E1), BIAS), 23);
    P p2 = vexa_ishl(vexa_iadd(vexa_int_of_integral(E2), BIAS), 23);
    P p3 = vexa_ishl(vexa_iadd(vexa_int_of_integral(E3), BIAS), 23);
    P ip1 = vexa_ishl(vexa_iadd(vexa_int_of_integral(zero - E1), BIAS), 23);
    P ip2 = vexa_ishl(vexa_iadd(vexa_int_of_integral(zero - E2), BIAS), 23);
    P ip3 = vexa_ishl(vexa_iadd(vexa_int_of_integral(zero - E3), BIAS), 23);

    P Q = ((qhi * p1) * p2) * p3;
    P Qm = ((Q * ip1) * ip2) * ip3;
    P d = vexa_fma(nbs, Qm, am);
    P cand = vexa_blend(M::gt(d, zero), vexa_iadd(Q, P::seti1(1)), vexa_isub(Q, P::seti1(1)));
    P candm = ((cand * ip1) * ip2) * ip3;
    P dc = vexa_fma(nbs, candm, am);
    P ad = vexa_fabs(d);
    P adc = vexa_fabs(dc);
    /* The neighbour wins if its residual is strictly smaller, or on a tie if the lowest bit of Q
       is set, so ties go to the even result. */
    M take = vexa_or(M::lt(adc, ad), vexa_and(M::eq(adc, ad), M::ieq(vexa_iand(Q, P::seti1(1)), P::seti1(1))));
    P res = vexa_blend(take, cand, Q);
    res = vexa_blend(M::eq(vexa_fabs(Q), INF), Q, res);
    res = res * sgn;

    res = vexa_blend(vexa_or(M::eq(aa, zero), M::eq(bb, INF)), sgn * zero, res);
    res = vexa_blend(vexa_or(M::eq(bb, zero), M::eq(aa, INF)), sgn * INF, res);
    M bad = vexa_or(vexa_or(M::is_nan(a), M::is_nan(b)),
                    vexa_or(vexa_and(M::eq(aa, INF), M::eq(bb, INF)), vexa_and(M::eq(aa, zero), M::eq(bb, zero))));
    return vexa_blend(bad, P::seti1(0x7FC00000), res);
}

/* The soft divide for every pack. */
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_div(VexaLanes<double, N> a, VexaLanes<double, N> b) {
    return vexa_div_impl(a, b);
}
template <int N> static VEXA_NOINLINE VexaLanes<float, N> vexa_div(VexaLanes<float, N> a, VexaLanes<float, N> b) {
    return vexa_div_implf(a, b);
}
