// Variable codes (varIdx): slot index << 4 | kind nibble, 40 bits used, 0 = passive.
// Nibble bits: 0 random, 1 differentiable (discrete: integer), 2 one value per lane, 3 discrete.
#pragma once

#include "recording/runtime.h"

namespace vexang {

inline constexpr u64 kCodeMask40 = (u64{1} << 40) - 1;
inline constexpr u64 kMaxSlot = u64{1} << 36;  // slots from here on do not fit a 40-bit code

inline constexpr u8 code_bank(u64 code) { return static_cast<u8>(code & 15); }
inline constexpr u64 code_slot(u64 code) { return code >> 4; }
inline constexpr u64 make_code(u64 slot, u8 bank) { return slot << 4 | bank; }
inline constexpr bool code_fits(u64 code) { return code <= kCodeMask40; }

inline constexpr bool kind_random(u8 k) { return k & 1; }
inline constexpr bool kind_per_lane(u8 k) { return k & 4; }
inline constexpr bool kind_discrete(u8 k) { return k & 8; }
inline constexpr bool kind_differentiable(u8 k) { return (k & 0xA) == 2; }

// Banks whose slots keep a record-time value in the tape: 2 "d", 6 "D", 8 "b", 10 "i".
inline constexpr bool bank_is_frozen(u8 bank) {
    return (bank & 8) ? (bank & 5) == 0 : (bank & 3) == 2;
}

extern const char* const kBankNames[16];

}  // namespace vexang
