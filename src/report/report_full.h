// The pieces of the full and range report body: the hardcoded-parameter table, the formula
// renderers, and the source listing.
#pragma once

#include "report/report_state.h"

namespace vexang {

// Inlined temporaries per formula line, folding depth, and frames of the formula reference walk.
inline constexpr u64 kInlineBudget = 40;
inline constexpr u32 kFoldDepth = 512;
inline constexpr u64 kRefFrames = 512;

// Writes the hardcoded-parameters section (nothing when there is no row).
void write_hardcoded_params(ReportState* s);

// The entries the formula of output entry `entry` references on lines of their own (named or
// shared entries reachable through at most 512 levels), ascending, appended to list. Sets the
// report-failed byte on allocation failure.
void collect_formula_refs(ReportState* s, u64 entry, GrowArray<u64>* list);

// Entry i as folded algebra at depth d: single-use unnamed temporaries are inlined while the
// state's inline budget lasts.
void render_entry_folded(ReportState* s, u64 i, u32 depth, ReportText* t);
// Operand v whose producer is p as folded algebra at depth d.
void render_operand_folded(ReportState* s, u64 v, i64 p, u32 depth, ReportText* t);
// Entry i with every operand by reference.
void render_entry_flat(const ReportState* s, u64 i, ReportText* t);

// Lines [first, last] (1-based) of the function around line `line`: an opening brace above it
// whose line looks like a function header, and the line its braces close on; false when none is
// found or the function spans more than `limit` lines.
bool find_enclosing_function(const SourceFile* f, u64 line, u64 limit, u64* first, u64* last);

// The per-file listing of the source section: every cited file whole (1500 lines at most) or as
// merged ranges, until the listing budget is spent.
void write_source_listing(ReportState* s);

}  // namespace vexang
