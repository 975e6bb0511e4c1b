// Flag-plane state and the tape queries through which a client sizes and fills its planes.
#include "replay/workspace_tables.h"

#include "recording/slots.h"

namespace vexang {

// Only byte 0 changes here; the flags behind it keep their values. The mark goes to all planes,
// because adj_flags_state reads just the first non-null one and any bank may be without a plane.
void mark_adj_flags_stale(AdjFlagPlanes* flags) {
    if (!flags) return;
    for (u8* plane : flags->planes)
        if (plane) plane[0] = VEXAPI_ADJ_STALE;
}

void clear_adj_flags(const Tape* tape, AdjFlagPlanes* flags) {
    for (int b = 0; b < 16; ++b) {
        u8* plane = flags->planes[b];
        if (!plane) continue;
        u64 n = tape->next_fresh[b];
        // A bank without variables has a counter of 0 or 1, yet its state byte must still be
        // reset, so at least one byte is written. With a counter of 5, bytes 0 to 4 are zeroed,
        // and the plane must be at least that large.
        std::memset(plane, 0, n > 1 ? n : 1);
    }
}

u8 adj_flags_state(const AdjFlagPlanes* flags) {
    if (!flags) return VEXAPI_ADJ_CLEAN;
    for (const u8* plane : flags->planes)
        if (plane) return plane[0];
    return VEXAPI_ADJ_CLEAN;
}

namespace {

// Walks the tape's integer-constant reads of random integer operations until one does not fit.
class Int32ConstCheck {
public:
    explicit Int32ConstCheck(const Tape* t) : t_(t) {}

    // Goes through the chunks in order, 16 bytes per record, and stops at the first failing
    // operation. The offender is the pool index of the constant, not a tape position, and stays
    // unwritten on success.
    bool run(u64* offender) {
        for (u64 c = 0; c < t_->chunks.size; ++c) {
            const TapeChunk* chunk = t_->chunks.data[c];
            if (!chunk) continue;
            for (u64 off = 0; off + 16 <= chunk->size; off += 16) {
                DecodedEntry e;
                decode_record(&e, chunk, off);
                if (!check_op(e)) {
                    if (offender) *offender = offender_;
                    return false;
                }
            }
        }
        return true;
    }

private:
    i64 pool_int(u64 index) const {
        return index < t_->constants.size ? static_cast<i64>(t_->constants.data[index]) : 0;
    }

    bool fits_at(u64 index) {
        u64 v = static_cast<u64>(pool_int(index));
        // Adding 2^31 with unsigned wrap maps the int32 range onto 0 to 2^32 - 1, so one compare
        // tests both ends: -1 becomes 0x7FFFFFFF and passes, while 2^31 becomes 0x100000000 and
        // fails.
        if (v + (u64{1} << 31) <= 0xFFFFFFFFull) return true;
        offender_ = index;
        return false;
    }

    // A constant operand (non-zero code of bank 0) must fit; any other operand passes.
    bool operand_fits(u64 code) { return code == 0 || (code & 15) != 0 || fits_at(code >> 4); }

    // The table of an integer array read: its descriptor sits behind the constant operand 2.
    bool table_fits(u8 opcode, u64 table_code) {
        if ((table_code & 15) != 0) return true;
        u64 at = table_code >> 4;
        if (at >= t_->constants.size) return true;
        // The pool cell holds a descriptor number, not table data, hence a second bounds check
        // before the descriptor is read.
        u64 n = t_->constants.data[at];
        if (n >= t_->array_descriptors.size) return true;
        const ArrayDescriptor& d = t_->array_descriptors.data[n];
        const u64 pool = t_->constants.size;
        // Pool cells beyond the pool read as 0 and pass, so the walk stops at the pool's end.
        for (u64 k = 0; k < d.length; ++k) {
            // ArrayGetI0 tables take one pool cell per element, the others two, with the integer
            // in the second. An offset of 10 and k = 3 gives cell 13 in the first case and cells
            // 16 and 17 in the second.
            if (opcode == ArrayGetI0) {
                u64 i = d.pool_offset + k;
                if (i < d.pool_offset || i >= pool) break;
                if (!fits_at(i)) return false;
            } else {
                // Bounding k by the pool size first keeps 2 * k from wrapping for a huge length;
                // the test after it catches a wrap of the sum.
                if (k >= pool) break;
                u64 first = d.pool_offset + 2 * k;
                if (first < d.pool_offset || first >= pool) break;
                if (opcode == ArrayGetI4) {
                    u64 word = t_->constants.data[first];
                    if (word != 0 && (word & 1)) continue;  // a random variable's code
                }
                if (!fits_at(first + 1)) return false;
            }
        }
        return true;
    }

    bool check_op(const DecodedEntry& e) {
        // An operation with an even result code is outside this check, so its constants may have
        // any size.
        if (e.opcode == DeallocVar || !(e.result & 1)) return true;
        switch (e.opcode) {
            case iIntAdd: case iIntSub: case iIntMul:
            case iIntCmpLT: case iIntCmpGT: case iIntCmpEQ:
                return operand_fits(e.operand1) && operand_fits(e.operand2);
            case ArrayGetD0: case ArrayGetD1: case ArrayGetD2: case ArrayGetD3:
            case ArrayGetI1: case ArrayGetI3: case ArrayGetD4: case iIntToDouble:
                return operand_fits(e.operand1);
            case iIntIfTrue: case iIntIfFalse:
                return operand_fits(e.operand2);
            case ArrayGetI0: case ArrayGetI2: case ArrayGetI4:
                return operand_fits(e.operand1) && table_fits(e.opcode, e.operand2);
            default:
                return true;
        }
    }

    const Tape* t_;
    u64 offender_ = 0;
};

}  // namespace
}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI uint64_t VEXAPI_Ctl_TapeBankCount(const Tape* tape, uint32_t bank) {
    if (!tape) return 0;
    u64 n = tape->next_fresh[bank & 15];
    // Slot 0 is not counted: a counter of 5 stands for slots 1 to 4 and gives 4.
    return n > 1 ? n - 1 : 0;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeNumVars(const Tape* tape) {
    if (!tape) return 0;
    // Bank 0 enters with its full counter, at least 1, and the other banks without their slot 0:
    // counters of 3 in bank 0 and 5 in bank 1, with the rest unused, give 3 + 4 = 7.
    u64 total = tape->next_fresh[0] > 1 ? tape->next_fresh[0] : 1;
    for (int b = 1; b < 16; ++b)
        if (tape->next_fresh[b] > 1) total += tape->next_fresh[b] - 1;
    return total;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeOutputCount(const Tape* tape) { return tape ? tape->outputs.size : 0; }

VEXAPI uint64_t VEXAPI_Ctl_TapeOutputAt(const Tape* tape, uint64_t i) {
    return tape && i < tape->outputs.size ? tape->outputs.data[i] : 0;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeDiffTapCount(const Tape* tape) { return tape ? tape->adjoint_taps.size : 0; }

VEXAPI uint64_t VEXAPI_Ctl_TapeDiffTapAt(const Tape* tape, uint64_t i) {
    return tape && i < tape->adjoint_taps.size ? tape->adjoint_taps.data[i] : 0;
}

VEXAPI bool VEXAPI_Ctl_TapeIsReserved(const Tape* tape, uint64_t code) {
    return tape && var_is_needed(tape, code);
}

VEXAPI bool VEXAPI_Ctl_TapeIntConstsFitInt32(const Tape* tape, uint64_t* first_offender) {
    if (!tape) return true;
    return Int32ConstCheck(tape).run(first_offender);
}

}  // extern "C"
