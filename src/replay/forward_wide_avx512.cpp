// The wide forward of the AVX-512 kinds (compiled with -mavx512f -mavx512dq -mavx512vl -mfma).
#define VEXA_WIDE_SUFFIX avx512
#define VEXA_WIDE_KIND_F64 KindAvx512F64
#define VEXA_WIDE_KIND_F32 KindAvx512F32
#define VEXA_WIDE_HOST_OK pack_math_avx512_ok && pack_math_avx2_ok
#include "replay/forward_wide.inc"
