// exp, log and pow of whole f64 packs (and the fused multiply-add of the reverse), built for the host's vector instruction set: the vexa_pack
// bodies at the kind's width, in translation units compiled with AVX2+FMA or AVX-512 flags and
// chosen at run time. Every lane gets the bits of the one-lane routine (the bodies are the same
// and an FMA instruction rounds as the library fma does). x86-64 only.
#pragma once

namespace vexang {

#if defined(__x86_64__)
#define VEXA_PACK_MATH_ISA 1
// Whether the AVX2 (AVX-512) units below may run here: the host probes, taken once at load.
extern const bool pack_math_avx2_ok;
extern const bool pack_math_avx512_ok;

void exp_pack_avx2_f64(double* out, const double* in);    // 4 lanes
void log_pack_avx2_f64(double* out, const double* in);
// pow: lane i of out = the one-lane pow of x[i], y[i].
void pow_pack_avx2_f64(double* out, const double* x, const double* y);
// cell[i] = fma(a[i], b[i], cell[i]) for every lane, one instruction each.
void fma_pack_avx2_f64(double* cell, const double* a, const double* b);
void exp_pack_avx512_f64(double* out, const double* in);  // 8 lanes
void log_pack_avx512_f64(double* out, const double* in);
void pow_pack_avx512_f64(double* out, const double* x, const double* y);
void fma_pack_avx512_f64(double* cell, const double* a, const double* b);
#endif

}  // namespace vexang
