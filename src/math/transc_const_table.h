// The process-wide transcendental constant table that generated math routines read through
// plane 4 of the value table: 6,029 doubles, built once on first request, never changed.
// Constant k of a group with base b is a row of four equal 64-bit values at b + 4k .. b + 4k + 3.
#pragma once

#include <cstdint>

namespace vexang {

inline constexpr uint64_t kTranscTableSize = 6029;

// Group bases (index of constant 0) and constant counts.
inline constexpr uint64_t kTranscBaseExp = 1, kTranscCountExp = 20;
inline constexpr uint64_t kTranscBaseLog = 81, kTranscCountLog = 25;
inline constexpr uint64_t kTranscBasePow = 181, kTranscCountPow = 48;
inline constexpr uint64_t kTranscBaseHyperbolic = 373, kTranscCountHyperbolic = 25;
inline constexpr uint64_t kTranscBaseErf = 473, kTranscCountErf = 194;
inline constexpr uint64_t kTranscBaseTrig = 1249, kTranscCountTrig = 71;
inline constexpr uint64_t kTranscBasePayneHanek = 1533, kTranscCountPayneHanek = 3880;  // raw doubles
inline constexpr uint64_t kTranscBaseInverseTrig = 5413, kTranscCountInverseTrig = 49;
inline constexpr uint64_t kTranscBaseInverseHyperbolic = 5609, kTranscCountInverseHyperbolic = 26;
inline constexpr uint64_t kTranscBaseAtan2Cbrt = 5713, kTranscCountAtan2Cbrt = 60;
inline constexpr uint64_t kTranscBaseDivide = 5953, kTranscCountDivide = 19;

// Idempotent, thread-safe build; the getters call it first.
void build_transc_const_table();
// Address of the first double; valid and unchanged for the life of the process.
const double* transc_const_table();
// FNV-1a 64 over the table's 48,232 bytes in memory order.
uint64_t transc_table_fingerprint();

// One group initialiser: writes its constants, in group order, as 64-bit patterns into out
// (room for 256) and returns how many it wrote.
using TranscGroupInit = int (*)(uint64_t* out);
int transc_group_exp(uint64_t* out);
int transc_group_log(uint64_t* out);
int transc_group_pow(uint64_t* out);
int transc_group_hyperbolic(uint64_t* out);
int transc_group_erf(uint64_t* out);
int transc_group_trig(uint64_t* out);
int transc_group_inverse_trig(uint64_t* out);
int transc_group_inverse_hyperbolic(uint64_t* out);
int transc_group_atan2_cbrt(uint64_t* out);
int transc_group_divide(uint64_t* out);
// Runs one initialiser and spreads its count constants into rows of four from base.
void transc_fill_group(uint64_t count, TranscGroupInit init, uint64_t base);

}  // namespace vexang
