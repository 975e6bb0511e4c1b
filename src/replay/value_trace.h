// Value trace: print marks of a tape turned into PrintRecords for the process-wide handler, by
// the scalar-f64 interpreter forward (new values of marked variables) and in reverse (increments
// of their adjoints).
#pragma once

#include "recording/tape.h"

namespace vexang {

// What a reverse walker passes, per op it reverses, through the adjoint rules to the
// accumulation: the tape, the op's byte position and call site, and whether the tape has marks.
struct AdjTraceContext {
    const Tape* tape;
    u64 position;
    const CallSiteRecord* call_site;
    u8 active;
};

// The first mark, in recording order, of exactly this code whose range [first, end) holds the
// position; null when none does.
const PrintMark* find_print_mark(const Tape* tape, u64 code, u64 position);

// The call site of the op at a tape byte position, or null.
const CallSiteRecord* op_call_site_at(const Tape* tape, u64 position);

// Forward hook: after the op at `position` stored (and, when bumped, overwrote) result `code`.
void trace_forward_value(const Tape* tape, void* const* values, u64 code, u64 position);

// Adjoint hook: after an accumulation into the adjoint of `code`; context may be null.
void trace_adjoint_increment(const AdjTraceContext* context, u64 code, double cell_after, double increment);

// The default handler.
void print_value_default(const PrintRecord* record);

}  // namespace vexang
