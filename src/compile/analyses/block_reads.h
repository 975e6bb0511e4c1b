// The variables the blocks of a sealed tape read outside the op records: a solver block's x,
// residual, initial guess or bracket, an LM block's unknowns and residuals, and for a client block,
// whose callbacks may read any value of its range, every variable a record of its segments reads
// or writes. The block drives read them between the block's own replays, so every analysis that
// decides whether a value or an adjoint is still wanted counts them as uses at both ends of the
// block's segments.
#pragma once

#include "recording/tape.h"

namespace vexang {

struct BlockReads {
    GrowArray<u64> codes;      // the codes of every block, block after block (repeats allowed)
    GrowArray<u64> codes_end;  // per block: the end of its run in codes
    GrowArray<u64> first_seg;  // per block: the segment it starts in
    GrowArray<u64> last_seg;   // per block: its last segment
    GrowArray<u64> by_first;   // block indices by first segment: segment s's run starts at first_begin[s]
    GrowArray<u64> first_begin;  // one per segment, and one more
    GrowArray<u64> by_last;
    GrowArray<u64> last_begin;

    u64 block_count() const { return codes_end.size; }
    u64 run_begin(u64 i) const { return i == 0 ? 0 : codes_end.data[i - 1]; }
};

// Indices i of seg (each below n) sorted by seg[i], a counting sort: order holds them, segment s's
// run starts at begin[s], begin[n] is the end. False when an array cannot grow.
bool index_by_segment(const GrowArray<u64>& seg, u64 n, GrowArray<u64>* order, GrowArray<u64>* begin);

// Lists the reads of every solver and client block whose segments lie inside the tape (a block
// without segments of its own reads at the end of the segment before it). Codes 0 and constants
// are left out; nothing else is checked against the banks. False (the thread's failure error set)
// when an array cannot grow; the record is then freed.
bool collect_block_reads(const Tape* tape, BlockReads* out);

void block_reads_free(BlockReads* r);

// The client blocks of a tape by start: a client's callbacks may also read any variable alive when
// the block starts (the values flowing into it), which no record of its segments need touch.
struct ClientSpans {
    GrowArray<u64> start;     // ascending tape positions at which the client blocks start
    GrowArray<u64> end_max;   // per entry: the latest end position among the blocks up to it
    GrowArray<u64> end_seg;   // the last segment of the block that ends there
};

// False (the thread's failure error set, the record freed) when an array cannot grow.
bool collect_client_spans(const Tape* tape, ClientSpans* out);
void client_spans_free(ClientSpans* s);

// The end position of the latest client block that may read a variable born at `birth` and alive
// through `last_alive` (all ones: alive at stop), with its last segment in *seg; 0 when none does.
// A block that starts right at the release (last_alive + 1) counts: it runs before the release.
u64 client_read_end(const ClientSpans& s, u64 birth, u64 last_alive, u64* seg);

// Calls f(code) for each read of the blocks that start (by_first) or end (by_last) in segment s.
template <class F>
void for_each_block_read_at(const BlockReads& r, bool at_first, u64 s, F&& f) {
    const GrowArray<u64>& order = at_first ? r.by_first : r.by_last;
    const GrowArray<u64>& begin = at_first ? r.first_begin : r.last_begin;
    if (s + 1 >= begin.size) return;
    for (u64 k = begin.data[s]; k < begin.data[s + 1]; ++k) {
        const u64 i = order.data[k];
        for (u64 j = r.run_begin(i); j < r.codes_end.data[i]; ++j) f(r.codes.data[j]);
    }
}

}  // namespace vexang
