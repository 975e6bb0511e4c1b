// The wide forward of the AVX2 kinds (compiled with -mavx2 -mfma).
#define VEXA_WIDE_SUFFIX avx2
#define VEXA_WIDE_KIND_F64 KindAvx2F64
#define VEXA_WIDE_KIND_F32 KindAvx2F32
#define VEXA_WIDE_HOST_OK pack_math_avx2_ok
#include "replay/forward_wide.inc"
