// The AVX-512 unit of the pack math (compiled with -mavx512f -mavx512dq -mavx512vl -mfma).
#define VEXA_ISA_SUFFIX avx512_f64
#define VEXA_ISA_W 8
#include "lane_pack/pack_math_isa.inc"
