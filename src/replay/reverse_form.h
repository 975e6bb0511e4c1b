// The reverse form of a sealed tape: one 12-byte entry per op record, in the records' order, that
// names the one-lane reverse walk's rule for the record with its operand classes resolved, so
// that the walk neither takes the record apart nor tests banks on its common records.
//
// Entry: word 0 = result slot << 8 | rule, words 1 and 2 = operands 1 and 2: the slot of a
// home-bank variable, the code of any other (below 2^32). Rule 0 (kFormGeneral) sends the walk
// to the record itself: any op without a common rule, a result outside the home bank, a
// differentiable operand outside it, or a code too wide for the entry.
//
// The form is built by the second one-lane reverse walk over a tape (a tape walked once never
// pays for it), without a lock, and published with one compare-and-swap on the tape's pointer; a
// thread that loses the race frees its copy. It is freed with the tape. It covers the chunks as
// they were when it was built: a chunk whose data or size has changed since is walked from its
// records.
#pragma once

#include "recording/tape.h"

namespace vexang {

// The bank the form's rules address in line: per-lane random differentiable doubles, where a
// client's active variables live.
inline constexpr u64 kFormHomeBank = 7;

// The rules. An operand class is H (a differentiable variable of the home bank) or N (a double
// that is not differentiable: its value only).
enum FormRule : u8 {
    kFormGeneral = 0,
    kFormAddHH, kFormAddHN, kFormAddNH, kFormAddNN,
    kFormSubHH, kFormSubHN, kFormSubNH, kFormSubNN,
    kFormMulHH, kFormMulHN, kFormMulNH, kFormMulNN,
    kFormDivHH, kFormDivHN, kFormDivNH, kFormDivNN,
    kFormNegH, kFormNegN,
    kFormCopyH, kFormCopyN,
    kFormExpH, kFormExpN,
    kFormLogH, kFormLogN,
    kFormDealloc,
    kFormRuleCount
};
static_assert(kFormRuleCount <= 32, "the walk dispatches on the low five bits");

struct ReverseForm {
    u64 chunk_count;       // chunks covered
    const u8** chunk_data; // each chunk's record bytes when built
    u64* chunk_size;       // each chunk's size in bytes when built
    u64* chunk_begin;      // each chunk's first entry
    u32* entries;          // 3 words per record
};

// The tape's form, or null: on the first call for a tape, when memory runs short (nothing is
// reported: the walk then takes every record from the tape), or for an empty tape.
const ReverseForm* reverse_form_get(const Tape* tape);

// Whether the form covers chunk c of the tape as it stands.
inline bool reverse_form_covers(const ReverseForm* f, const Tape* tape, u64 c) {
    const TapeChunk* chunk = tape->chunks.data[c];
    return c < f->chunk_count && chunk && f->chunk_data[c] == chunk->data && f->chunk_size[c] == chunk->size;
}

void reverse_form_free(ReverseForm* f);

}  // namespace vexang
