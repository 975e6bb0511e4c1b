// Coefficient runs of the published SLEEF routines carried by the transcendental constant table
// (bit patterns; see transc_sleef_data.cpp for their provenance and licence).
#pragma once

#include <cstdint>

namespace vexang {

extern const uint64_t kSleefExpk2[10];   // expk2 head coefficients, highest degree first
extern const uint64_t kSleefLogk2[8];    // logk2 coefficients, highest first, then the Horner tail
extern const uint64_t kSleefAtan2k[20];  // atan2k_u1 coefficients
extern const uint64_t kSleefAsin[12];    // xasin_u1 series, lowest degree first
extern const uint64_t kSleefErf[54];     // xerf_u1: two 21-term sets and six double-double pairs
extern const uint64_t kSleefErfc[96];    // xerfc_u15: 18 Horner steps x 4 regimes, then 3 pairs

}  // namespace vexang
