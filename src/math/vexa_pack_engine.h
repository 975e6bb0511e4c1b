// The engine's view of the vexa_pack prelude: every pack type enabled (the packs are portable
// C++, so they need no instruction-set flags).
#pragma once

#ifndef VEXA_HAVE_AVX2
#define VEXA_HAVE_AVX2 1
#endif
#ifndef VEXA_HAVE_AVX512
#define VEXA_HAVE_AVX512 1
#endif
#ifndef VEXA_HAVE_AVX512VL
#define VEXA_HAVE_AVX512VL 1
#endif
#include "vexa_pack/vexa_pack.h"
