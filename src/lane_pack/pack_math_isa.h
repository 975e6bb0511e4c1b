// exp and log of whole f64 packs, built for the host's vector instruction set: the vexa_pack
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
void exp_pack_avx512_f64(double* out, const double* in);  // 8 lanes
void log_pack_avx512_f64(double* out, const double* in);
#endif

}  // namespace vexang
