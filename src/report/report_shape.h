// The shape form of the tape report: a table of contents of a whole tape (functions by share,
// at most 64 equal buckets with their dominant function, and the runs of consecutive entries
// recorded by one function), built in one decode pass without a per-entry table.
#pragma once

#include "recording/tape.h"
#include "report/report_text.h"

namespace vexang {

// One key of a bucket: a function name or "(unattributed)", and its entry count.
struct ShapeKey {
    const char* key;
    u64 count;
};
using ShapeBucket = GrowArray<ShapeKey>;

// One distinct (function, file base name) pair.
struct ShapeFunction {
    const char* function;
    const char* file;  // base name; "" when the call site has no file
    u64 entries;
    u64 runs;
    u64 first_entry;
    u64 last_entry;
    u32 lowest_line;   // lowest non-zero line, 0 when none
    u32 highest_line;
};

// A maximal stretch [begin, end) of consecutive entries recorded by one function.
struct ShapeRun {
    u64 begin;
    u64 end;
    const char* function;  // null when unattributed
    const char* file;      // base name, null when absent
    u32 first_line;
    u32 last_line;
    i64 function_row;      // index of its ShapeFunction, -1 without a function
};

struct ShapeState {
    const Tape* tape;
    const char* title;
    ReportText text;
    u8 failed;
    GrowArray<ShapeBucket> buckets;
    GrowArray<ShapeFunction> functions;
    GrowArray<ShapeRun> runs;
    u8 run_open;
    ShapeRun open_run;
    u64 entry_count;
    u64 attributed;
    u64 run_count;
};

// Builds the whole shape text into s->text; sets s->failed on failure.
void tape_report_shape(ShapeState* s);
// Closes the open run, if any: counts it and appends it to the run list.
void shape_close_run(ShapeState* s);
void shape_state_free(ShapeState* s);

}  // namespace vexang
