/*
 * vexa_pack: the lane-math prelude.
 *
 * Vocabulary. A pack is W lanes of one element type (double or float) with an integer view of
 * the same bits (64-bit or 32-bit signed): ScalarPack, Avx2Pack, Avx512Pack hold 1, 4, 8 doubles;
 * ScalarF32Pack, Avx2F32Pack, Avx512F32Pack hold 1, 8, 16 floats. Each pack pairs with a mask
 * type (a lane is all ones for true, all zeros for false; the k-mask types hold one bit a lane).
 * Every operation acts on each lane alone and is one correctly rounded IEEE operation, or an
 * exact bit operation on the integer view. The transcendental bodies are templates over a pack,
 * written only in this vocabulary, so every lane of every pack width runs the same sequence of
 * IEEE operations and the results agree bit for bit with the one-lane instance.
 *
 * Memory model. A vector bank holds one pack per variable, lane-blocked: lane l of variable idx is
 * element idx*W + l. A scalar bank holds one cell per variable at element idx; a value read from it
 * is broadcast, a scalar derivative cell is read into lane 0 alone. Bool banks hold one byte per
 * lane (W bytes per variable), a scalar bool bank one byte per variable.
 *
 * Compile contract. Every translation unit that includes this header is compiled with
 * floating-point contraction off (-ffp-contract=off, /fp:strict): a*b + c stays two rounded
 * operations, and fused operations exist only where the text spells vexa_fma, vexa_fms or
 * vexa_fnma. Never compile it with -ffast-math.
 *
 * The packs are portable C++ (fixed arrays of lanes, one library fma per lane), so every pack
 * compiles and runs on any host; the macros VEXA_HAVE_AVX2, VEXA_HAVE_AVX512 and
 * VEXA_HAVE_AVX512VL select which pack and mask types exist in a unit. A unit that defines
 * VEXA_HAVE_AVX2 and is compiled with -mavx2 -mfma gets Avx2Pack and Avx2Mask on the vector
 * registers (__m256d), with the same results.
 *
 * The transcendental algorithms, their coefficients and the Payne-Hanek table follow the SLEEF
 * vectorized math library (https://github.com/shibatch/sleef): Copyright Naoki Shibata and
 * contributors 2010 - 2024, distributed under the Boost Software License, Version 1.0 (see
 * http://www.boost.org/LICENSE_1_0.txt).
 */
#ifndef VEXANG_VEXA_PACK_H
#define VEXANG_VEXA_PACK_H

#include "vp_base.h"
#include "vp_packs.h"
#include "vp_packs_x86.h"
#include "vp_dd.h"
#include "vp_math_f64.h"
#include "vp_math_f32.h"
#include "vp_rempitab_f64.h"
#include "vp_trig_f64.h"
#include "vp_invtrig_f64.h"
#include "vp_erf_f64.h"
#include "vp_rempitab_f32.h"
#include "vp_trig_f32.h"
#include "vp_invtrig_f32.h"
#include "vp_erf_f32.h"

#endif /* VEXANG_VEXA_PACK_H */
