// The choice of a lowering variant for the AVX2 and AVX-512 generators: which registers below the
// pools a segment's operations need as scratch. Pure functions over what the segment holds, its
// precision and the divide switch; the compile drivers call them per segment.
#pragma once

#include "recording/tape.h"

namespace vexang {

// What a segment holds that the variant choice looks at.
struct SegmentVariantFacts {
    u64 opcodes[2] = {0, 0};          // bit n: opcode n (0-72) occurs with a live result
    bool live_lower_bound = false;    // a lower bound over an array that is not all passive (kind != 0)
    bool has(u8 op) const { return op < 128 && (opcodes[op >> 6] >> (op & 63) & 1); }
    void add(u8 op) {
        if (op < 128) opcodes[op >> 6] |= u64{1} << (op & 63);
    }
};

// The facts of the ops at tape positions [start, end) (end all ones: to the end). Ops whose result
// is not live lower to nothing and count for nothing. False when a record cannot be read.
bool segment_variant_facts(const Tape* tape, u64 start, u64 end, SegmentVariantFacts* out);

// The AVX2 variant (1-4) of a segment; single: an f32 kernel; divless: VEXANG_DIVLESS is on.
u8 choose_avx2_variant(const SegmentVariantFacts& f, bool single, bool divless);
// The AVX-512 variant (1-5) of a segment.
u8 choose_avx512_variant(const SegmentVariantFacts& f, bool single, bool divless);

}  // namespace vexang
