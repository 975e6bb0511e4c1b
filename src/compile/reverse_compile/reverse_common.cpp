// The generator-independent pieces of the reverse kernel compilers: the backward cursor, the
// adjoint cache's replacement rule and the routine each adjoint rule may call.
#include "compile/reverse_compile/reverse_emit.h"

#include "record/double/opcodes.h"

namespace vexang {

// Binary search over the chunk starts for a cursor that reads backwards. With no chunks it yields
// position 0, whatever p is.
ReverseTapeCursor* reverse_tape_cursor(ReverseTapeCursor* cursor, const Tape* tape, u64 p) {
    const u64 n = tape->chunk_starts.size;
    u64 low = 0;
    if (n >= 2) {
        // Searching for p - 1 puts a boundary position at the end of the earlier chunk, where the
        // record before p lies: with starts 0 and 160, p = 160 gives chunk 0, offset 160.
        const u64 target = p == 0 ? 0 : p - 1;
        u64 high = n;
        while (low + 1 < high) {
            const u64 mid = (low + high) / 2;
            if (tape->chunk_starts.data[mid] <= target)
                low = mid;
            else
                high = mid;
        }
    }
    cursor->tape = tape;
    cursor->chunk = low;
    cursor->chunk_start = n ? tape->chunk_starts.data[low] : 0;
    cursor->offset = n ? p - cursor->chunk_start : 0;
    return cursor;
}

// Call only after cache_find misses, or a code could occupy two entries. The caller must store the
// evicted register before reusing it, since its cell is stale.
i32 adjoint_cache_acquire(AdjointRegisterCache* cache, u64 code, u64* evicted) {
    *evicted = kFreeAdjointEntry;
    i32 free_entry = -1, oldest = -1;
    for (i32 i = 0; i < cache->count; ++i) {
        if (cache->codes[i] == kFreeAdjointEntry) {
            if (free_entry < 0) free_entry = i;
        } else if (oldest < 0 || cache->stamps[i] < cache->stamps[oldest]) {
            oldest = i;
        }
    }
    const i32 e = free_entry >= 0 ? free_entry : oldest;
    // Must precede the overwrite below, which loses the old code.
    if (free_entry < 0) *evicted = cache->codes[e];
    cache->codes[e] = code;
    cache->stamps[e] = ++cache->clock;
    return e;
}

// Keyed by the function the derivative needs: the SinT rule calls cos_, and the ErfT, ErfcT and
// Expm1T rules share exp_.
i32 adjoint_routine_for(u32 opcode) {
    switch (opcode & 0xFF) {
        case PowTT: return 1;
        case SinT: return 9;
        case CosT: return 8;
        case SinhT: return 4;
        case CoshT: return 3;
        case ErfT:
        case ErfcT:
        case Expm1T: return 0;
        // Includes ExpT, whose rule reuses the op's result.
        default: return -1;
    }
}

}  // namespace vexang
