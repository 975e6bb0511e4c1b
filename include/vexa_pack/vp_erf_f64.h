/* vexa_pack: double-precision error function and complementary error function.
   (Part of vexa_pack.h; included only through it.)

   SLEEF xerf_u1 (1-ulp class) and xerfc_u15 (1.5-ulp class). Every regime is computed on every
   lane with per-lane blended coefficients, and the results are chosen by blend; a regime a lane
   does not use may compute infinities or NaNs that the blends discard. */

/* A coefficient chosen four ways: a where o0, else b where o1, else c where o2, else d. */
template <class P, class M>
VEXA_AINLINE P vexa_pick4(M o0, M o1, M o2, P a, P b, P c, P d) {
    /* The first true mask wins, so the masks may overlap: with limits 1, 2.2 and 4.2, x = 1.5 has
       o0 false and o1 and o2 true, and gets b. The float bodies use this function too, which is
       why this header has to come before theirs. */
    return vexa_blend(o0, a, vexa_blend(o1, b, vexa_blend(o2, c, d)));
}

/* Error function (SLEEF xerf_u1): below 2.5 one over the 16th power of 1 + x P(x), above it
   1 - e^(x Q(x)). */
template <class P>
VEXA_AINLINE P vexa_erf_impl(P a) {
    typedef typename VexaF64MaskFor<P>::type M;
    P x = vexa_fabs(a);
    P x2 = x * x;
    P x4 = x2 * x2;
    P x8 = x4 * x4;
    P x16 = x8 * x8;
    /* Selects the coefficient set for each lane; NaN compares false and uses the upper set, whose
       result the last blend replaces. */
    M o25 = M::le(x, P::set1(2.5));
    /* The 21 tail coefficients are evaluated in blocks: H holds powers 16 to 20 of x, Mid 8 to 15
       and Lo 0 to 7, joined below as x16*H + x8*Mid + Lo. Regrouping the terms changes the
       rounding and so the result bits. */
    P H = vexa_fma(x4, vexa_blend(o25, P::set1(-0.2083271002525222097e-14), P::set1(-0.4024015130752621932e-18)),
                   vexa_fma(x2, vexa_fma(x, vexa_blend(o25, P::set1(+0.7151909970790897009e-13), P::set1(+0.3847193332817048172e-16)), vexa_blend(o25, P::set1(-0.1162238220110999364e-11), P::set1(-0.1749316241455644088e-14))),
                            vexa_fma(x, vexa_blend(o25, P::set1(+0.1186474230821585259e-10), P::set1(+0.5029618322872872715e-13)), vexa_blend(o25, P::set1(-0.8499973178354613440e-10), P::set1(-0.1025221466851463164e-11)))));
    P Mid = vexa_fma(x4, vexa_fma(x2, vexa_fma(x, vexa_blend(o25, P::set1(+0.4507647462598841629e-9), P::set1(+0.1573695559331945583e-10)), vexa_blend(o25, P::set1(-0.1808044474288848915e-8), P::set1(-0.1884658558040203709e-9))),
                                     vexa_fma(x, vexa_blend(o25, P::set1(+0.5435081826716212389e-8), P::set1(+0.1798167853032159309e-8)), vexa_blend(o25, P::set1(-0.1143939895758628484e-7), P::set1(-0.1380745342355033142e-7)))),
                        vexa_fma(x2, vexa_fma(x, vexa_blend(o25, P::set1(+0.1215442362680889243e-7), P::set1(+0.8525705726469103499e-7)), vexa_blend(o25, P::set1(+0.1669878756181250355e-7), P::set1(-0.4160448058101303405e-6))),
                                     vexa_fma(x, vexa_blend(o25, P::set1(-0.9808074602255194288e-7), P::set1(+0.1517272660008588485e-5)), vexa_blend(o25, P::set1(+0.1389000557865837204e-6), P::set1(-0.3341634127317201697e-5)))));
    P Lo = vexa_fma(x4, vexa_fma(x2, vexa_fma(x, vexa_blend(o25, P::set1(+0.2945514529987331866e-6), P::set1(-0.2515023395879724513e-5)), vexa_blend(o25, P::set1(-0.1842918273003998283e-5), P::set1(+0.6539731269664907554e-4))),
                                     vexa_fma(x, vexa_blend(o25, P::set1(+0.3417987836115362136e-5), P::set1(-0.3551065097428388658e-3)), vexa_blend(o25, P::set1(+0.3860236356493129101e-5), P::set1(+0.1210736097958368864e-2)))),
                        vexa_fma(x2, vexa_fma(x, vexa_blend(o25, P::set1(-0.3309403072749947546e-4), P::set1(-0.2605566912579998680e-2)), vexa_blend(o25, P::set1(+0.1060862922597579532e-3), P::set1(+0.1252823202436093193e-2))),
                                     vexa_fma(x, vexa_blend(o25, P::set1(+0.2323253155213076174e-3), P::set1(+0.1820191395263313222e-1)), vexa_blend(o25, P::set1(+0.1490149719145544729e-3), P::set1(-0.1021557155453465954e+0)))));
    P t = vexa_fma(x16, H, vexa_fma(x8, Mid, Lo));
    /* The three lowest coefficients are pairs because they carry the largest share of the sum up
       to 2.5, where a rounding error would show in the result. */
    VexaDD<P> c2 = vexa_dd_blend(o25, vexa_dd(P::set1(0.0092877958392275604405), P::set1(7.9287559463961107493e-19)), vexa_dd(P::set1(-0.63691044383641748361), P::set1(-2.4249477526539431839e-17)));
    VexaDD<P> c1 = vexa_dd_blend(o25, vexa_dd(P::set1(0.042275531758784692937), P::set1(1.3785226620501016138e-19)), vexa_dd(P::set1(-1.1282926061803961737), P::set1(-6.2970338860410996505e-17)));
    VexaDD<P> c0 = vexa_dd_blend(o25, vexa_dd(P::set1(0.07052369794346953491), P::set1(9.5846628070792092842e-19)), vexa_dd(P::set1(-1.2261313785184804967e-05), P::set1(-5.5329707514490107044e-22)));
    /* c0 + c1*x + (c2 + t*x)*x^2 in pairs. Unlike the float body, t2 is not multiplied by x for
       both regimes: the factor x enters in s2 alone, and vexa_expk below receives t2 as it stands. */
    VexaDD<P> t2 = vexa_dd_add_dd(vexa_dd_add_dd(c0, vexa_dd_mul_ds(c1, x)), vexa_dd_mul_ds(vexa_dd_add_dd(c2, vexa_dd_mul_ss(t, x)), x2));
    /* The fast sum is enough because 1 exceeds the polynomial term for x up to 2.5. Four squarings
       then give the powers 2, 4, 8 and 16, and the reciprocal turns the result into an estimate of
       1 - erf(x). */
    VexaDD<P> s2 = vexa_dd_add_sd(P::set1(1.0), vexa_dd_mul_ds(t2, x));
    s2 = vexa_dd_squ(s2);
    s2 = vexa_dd_squ(s2);
    s2 = vexa_dd_squ(s2);
    s2 = vexa_dd_squ(s2);
    s2 = vexa_dd_rec(s2);
    /* Both regimes now hold 1 - erf(x): the reciprocal power up to 2.5, the exponential above. The
       exponential comes back as one double, so its low part is set to zero. */
    t2 = vexa_dd_blend(o25, s2, vexa_dd(vexa_expk(t2), P::set1(0.0)));
    /* The full two-sum is needed because the value lies below 1 in magnitude, so the -1 added
       second is the larger operand. Negating the pair afterwards gives erf(x). */
    t2 = vexa_dd_add2_ds(t2, P::set1(-1.0));
    P z = -(t2.x + t2.y);
    /* For small x the subtraction from 1 cancels the leading digits, so the linear term of the
       series is used. The next term is smaller by the factor x*x/3, below 3.4e-17 here, which is
       under half an ulp. */
    z = vexa_blend(M::lt(x, P::set1(1e-8)), x * P::set1(1.12837916709551262756245475959), z);
    /* 1 - erf(6) is about 2.2e-17, less than half the gap between 1 and the double below it, so 1
       is the rounded result from here on. */
    z = vexa_blend(M::ge(x, P::set1(6.0)), P::set1(1.0), z);
    z = vexa_blend(M::is_inf(x), P::set1(1.0), z);
    /* Gives a clean zero before vexa_mulsign copies the sign of a, so erf(-0) is -0 and every
       other result is odd in a. */
    z = vexa_blend(M::eq(a, P::set1(0.0)), P::set1(0.0), z);
    z = vexa_mulsign(z, a);
    /* A NaN input returns the pattern with all 64 bits set, not the 0x7FF8000000000000 that
       vexa_erfc_impl returns. */
    return vexa_blend(M::is_nan(a), P::seti1(-1), z);
}

/* Complementary error function (SLEEF xerfc_u15), four regimes split at 1, 2.2 and 4.2; +0 from
   27.3 on, and 2 - erfc(|a|) for a negative a. */
template <class P>
VEXA_AINLINE P vexa_erfc_impl(P a) {
    typedef typename VexaF64MaskFor<P>::type M;
    const P zero = P::set1(0.0);
    P x = vexa_fabs(a);
    /* The masks are nested, each true wherever the one before it is. o0 to o2 pick the
       coefficients, o1 also switches the formula, and o3 marks the lanes whose result is not
       flushed to zero. */
    M o0 = M::lt(x, P::set1(1.0)), o1 = M::lt(x, P::set1(2.2)), o2 = M::lt(x, P::set1(4.2)), o3 = M::lt(x, P::set1(27.3));
    /* The polynomial variable depends on the regime: x*x below 1, x up to 2.2 and 1/x beyond. So x
       = 0.5 gives 0.25, x = 2 gives 2 and x = 4 gives 0.25 again, and the coefficients of one
       regime mean nothing in another. */
    VexaDD<P> u = vexa_dd_blend(o0, vexa_dd_mul_ss(x, x),
                                vexa_dd_blend(o1, vexa_dd(x, zero), vexa_dd_div(vexa_dd(P::set1(1.0), zero), vexa_dd(x, zero))));
    /* Horner's scheme over 18 coefficients, using just the leading part u.x. The low part of u
       joins from the pair steps after it, where the precision starts to matter. */
    P t = vexa_pick4(o0, o1, o2, P::set1(+0.6801072401395386139e-20), P::set1(+0.3438010341362585303e-12), P::set1(-0.5757819536420710449e+2), P::set1(+0.2334249729638701319e+5));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(-0.2161766247570055669e-18), P::set1(-0.1237021188160598264e-10), P::set1(+0.4669289654498104483e+3), P::set1(-0.4695661044933107769e+5)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.4695919173301595670e-17), P::set1(+0.2117985839877627852e-09), P::set1(-0.1796329879461355858e+4), P::set1(+0.3173403108748643353e+5)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(-0.9049140419888007122e-16), P::set1(-0.2290560929177369506e-08), P::set1(+0.4355892193699575728e+4), P::set1(+0.3242982786959573787e+4)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.1634018903557410728e-14), P::set1(+0.1748931621698149538e-07), P::set1(-0.7456258884965764992e+4), P::set1(-0.2014717999760347811e+5)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(-0.2783485786333451745e-13), P::set1(-0.9956602606623249195e-07), P::set1(+0.9553977358167021521e+4), P::set1(+0.1554006970967118286e+5)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.4463221276786415752e-12), P::set1(+0.4330010240640327080e-06), P::set1(-0.9470019905444229153e+4), P::set1(-0.6150874190563554293e+4)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(-0.6711366622850136563e-11), P::set1(-0.1435050600991763331e-05), P::set1(+0.7387344321849855078e+4), P::set1(+0.1240047765634815732e+4)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.9422759050232662223e-10), P::set1(+0.3460139479650695662e-05), P::set1(-0.4557713054166382790e+4), P::set1(-0.8210325475752699731e+2)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(-0.1229055530100229098e-08), P::set1(-0.4988908180632898173e-05), P::set1(+0.2207866967354055305e+4), P::set1(+0.3242443880839930870e+2)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.1480719281585086512e-07), P::set1(-0.1308775976326352012e-05), P::set1(-0.8217975658621754746e+3), P::set1(-0.2923418863833160586e+2)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(-0.1636584469123399803e-06), P::set1(+0.2825086540850310103e-04), P::set1(+0.2268659483507917400e+3), P::set1(+0.3457461732814383071e+0)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.1646211436588923575e-05), P::set1(-0.6393913713069986071e-04), P::set1(-0.4633361260318560682e+2), P::set1(+0.5489730155952392998e+1)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(-0.1492565035840623511e-04), P::set1(-0.2566436514695078926e-04), P::set1(+0.9557380123733945965e+1), P::set1(+0.1559934132251294134e-2)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.1205533298178967851e-03), P::set1(+0.5895792375659440364e-03), P::set1(-0.2958429331939661289e+1), P::set1(-0.1541741566831520638e+1)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(-0.8548327023450850081e-03), P::set1(-0.1695715579163588598e-02), P::set1(+0.1670329508092765480e+0), P::set1(+0.2823152230558364186e-5)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(+0.5223977625442187932e-02), P::set1(+0.2089116434918055149e-03), P::set1(+0.6096615680115419211e+0), P::set1(+0.6249999184195342838e+0)));
    t = vexa_fma(t, u.x, vexa_pick4(o0, o1, o2, P::set1(-0.2686617064513125222e-01), P::set1(+0.1912855949584917753e-01), P::set1(+0.1059212443193543585e-2), P::set1(+0.1741749416408701288e-8)));
    /* The three lowest coefficients are added in pairs, with a multiplication by u between them.
       vexa_dd_add2_dd is used because the coefficient can be larger or smaller than the running
       value, depending on the regime. */
    VexaDD<P> d = vexa_dd_mul_ds(u, t);
    d = vexa_dd_add2_dd(d, vexa_dd(vexa_pick4(o0, o1, o2, P::set1(0.11283791670955126141), P::set1(-0.10277263343147646779), P::set1(-0.50005180473999022439), P::set1(-0.5000000000258444377)),
                                     vexa_pick4(o0, o1, o2, P::set1(-4.0175691625932118483e-18), P::set1(-6.2338714083404900225e-18), P::set1(2.6362140569041995803e-17), P::set1(-4.0074044712386992281e-17))));
    d = vexa_dd_mul_dd(d, u);
    d = vexa_dd_add2_dd(d, vexa_dd(vexa_pick4(o0, o1, o2, P::set1(-0.37612638903183753802), P::set1(-0.63661976742916359662), P::set1(1.601106273924963368e-06), P::set1(2.3761973137523364792e-13)),
                                     vexa_pick4(o0, o1, o2, P::set1(1.3391897206042552387e-17), P::set1(7.6321019159085724662e-18), P::set1(1.1974001857764476775e-23), P::set1(-1.1670076950531026582e-29))));
    d = vexa_dd_mul_dd(d, u);
    d = vexa_dd_add2_dd(d, vexa_dd(vexa_pick4(o0, o1, o2, P::set1(1.1283791670955125586), P::set1(-1.1283791674717296161), P::set1(-0.57236496645145429341), P::set1(-0.57236494292470108114)),
                                     vexa_pick4(o0, o1, o2, P::set1(1.5335459613165822674e-17), P::set1(8.0896847755965377194e-17), P::set1(3.0704553245872027258e-17), P::set1(-2.3984352208056898003e-17))));
    /* Below 2.2, w is x*d. From there on it starts as -x*x with the rounding error of the square
       kept in the low part: the exponential turns an absolute error into a relative one, and near
       x = 20 a square rounded to one double can be off by 2.8e-14, over a hundred ulps in the
       result. */
    VexaDD<P> w = vexa_dd_mul_ds(vexa_dd_blend(o1, d, vexa_dd(-x, zero)), x);
    /* Completes the exponent -x*x + d for lanes from 2.2 on and leaves the others alone. */
    w = vexa_dd_blend(o1, w, vexa_dd_add2_dd(w, d));
    /* Below 1, w is already erf(x) and the result is 1 - w, without an exponential; w stays below
       1, as the fast subtraction requires. The other lanes take e^w. */
    w = vexa_dd_blend(o0, vexa_dd_sub_dd(vexa_dd(P::set1(1.0), zero), w), vexa_expk2(w));
    /* From 2.2 on the exponential still lacks its factor 1/x, which is what u holds in those
       lanes. */
    w = vexa_dd_blend(o1, w, vexa_dd_mul_dd(w, u));
    /* At 27.3, x*x is 745.29 and e^-745.29 is already less than half the smallest subnormal, so
       zero is the rounded result. NaN lanes also become zero here, until the last line. */
    P r = vexa_blend(o3, w.x + w.y, zero);
    /* Tests the sign bit through the integer view. For a = -30, r is 0 and the result 2; for -0 it
       is 2 - 1 = 1, the same as for +0. */
    r = vexa_blend(M::ilt(a, P::seti1(0)), P::set1(2.0) - r, r);
    /* Has to come last, since a NaN lane fails the o3 test and a NaN with its sign bit set also
       passes through the reflection above. */
    return vexa_blend(M::is_nan(a), P::seti1(0x7FF8000000000000LL), r);
}

/* ---- entry functions of the double packs ---- */
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_erf(VexaLanes<double, N> a) { return vexa_erf_impl(a); }
template <int N> static VEXA_NOINLINE VexaLanes<double, N> vexa_erfc(VexaLanes<double, N> a) { return vexa_erfc_impl(a); }
