/*
 * Scans a segment once to collect which opcodes have live results, then picks a register variant
 * from those facts. Higher variants start the value pool at a higher register, leaving more low
 * registers as scratch but fewer for values, so each choice tests the most demanding ops first.
 */
#include "codegen/lowering_variant.h"

#include "codegen/segment_lowering_core.h"
#include "record/double/opcodes.h"

namespace vexang {

namespace {

// Ops that call a math routine in the x86 generators (expm1 is refused there, log1p likewise).
bool is_transcendental(u8 op) {
    return op == ExpT || op == LogT || (op >= PowTT && op <= ErfcT) || op == Atan2TT || op == CbrtT ||
           op == Expm1T;
}

bool holds(const SegmentVariantFacts& f, bool (*pred)(u8)) {
    for (u8 op = 0; op < kOpcodeCount; ++op)
        if (f.has(op) && pred(op)) return true;
    return false;
}

bool is_array(u8 op) { return op >= ArrayGetD0 && op <= ArrayGetI4; }

}  // namespace

bool segment_variant_facts(const Tape* tape, u64 start, u64 end, SegmentVariantFacts* out) {
    *out = SegmentVariantFacts{};
    if (!tape) return false;
    if (end == ~u64{0}) end = VEXAPI_Ctl_TapeBytes(tape);
    const LoweringBounds bounds(tape);
    TapeCursor cur = tape_cursor_at(tape, start);
    DecodedEntry e;
    while (cur.position() < end) {
        if (!cur.read(&e)) break;
        // Bit 0 of a result code marks a live variable, as odd banks are the random ones.
        if (e.opcode == DeallocVar || !(e.result & 1)) continue;
        if (e.opcode >= kOpcodeCount) return false;
        out->add(e.opcode);
        if (e.opcode == LowerBound) {
            ArrayDescriptor d;
            if (!bounds.descriptor(e.operand2, &d)) return false;
            // Kept apart from the opcode bits because a lower bound over an all-passive array does
            // not force the larger scratch area.
            if (d.kind != 0) out->live_lower_bound = true;
        }
    }
    return true;
}

u8 choose_avx2_variant(const SegmentVariantFacts& f, bool single, bool divless) {
    // Variant 4 starts the pool at register 6, keeping 0-5 free. It must win over the array test
    // below: a double segment with both exp and an array read needs 4, not 3.
    if (holds(f, is_transcendental)) return 4;
    if (!single && divless && f.has(DivTT)) return 4;
    if (!single && f.live_lower_bound) return 4;
    if (!single) return holds(f, is_array) ? 3 : 1;
    return f.has(iIntRound) ? 2 : 1;
}

u8 choose_avx512_variant(const SegmentVariantFacts& f, bool single, bool divless) {
    if (single) return f.has(iIntRound) ? 3 : 2;
    // Variants 4 and 5 also start the mask pool at k4 instead of k1.
    if (holds(f, is_transcendental) || f.live_lower_bound || (divless && f.has(DivTT))) return 5;
    if (holds(f, is_array)) return 4;
    if (f.has(iIntRound) || f.has(IsFinite) || f.has(IsInf)) return 2;
    return 1;
}

}  // namespace vexang
