// The AVX2+FMA unit of the pack math (compiled with -mavx2 -mfma).
#define VEXA_ISA_SUFFIX avx2_f64
#define VEXA_ISA_W 4
#include "lane_pack/pack_math_isa.inc"
