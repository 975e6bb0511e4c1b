/* vexa-ng: the tape report (a Markdown document about a sealed tape).
 *
 * Included by apiNG.h; may also be included on its own.
 */
#ifndef VEXANG_APING_REPORT_H
#define VEXANG_APING_REPORT_H

#include "vexaNG/apiNG.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Report forms (VEXAPI_ReportOptions.kind). */
enum {
    VEXAPI_Report_Full = 0,  /* the whole tape */
    VEXAPI_Report_Shape = 1, /* a compact table of contents: functions, buckets, runs */
    VEXAPI_Report_Range = 2  /* the full report restricted to entries [range_begin, range_end) */
};

/* Report flags (VEXAPI_ReportOptions.flags); any other bit makes the call return 0. */
enum {
    VEXAPI_ReportFlag_SourceModel = 1, /* the source-model layout of the full and range forms */
    VEXAPI_ReportFlag_NoSource = 2,    /* read no source file and write no source section */
    VEXAPI_ReportFlag_LoadedSource = 4 /* a loaded tape: read the files its call sites name too */
};
/* Source files. A tape recorded in this process names the files of its own call sites: the full
 * and range forms read them unless VEXAPI_ReportFlag_NoSource is set. The paths of a loaded tape
 * (VEXAPI_Ctl_TapeLoadBytes) come from the stream, which may name any file the process can read:
 * its report reads no file and writes no source section unless the caller sets
 * VEXAPI_ReportFlag_LoadedSource (and not VEXAPI_ReportFlag_NoSource). The flag changes nothing
 * for a recorded tape. */

/* Sizes a caller puts into VEXAPI_ReportOptions.size. */
enum {
    VEXAPI_ReportOptions_Size = 72,            /* without the input values */
    VEXAPI_ReportOptions_SizeWithValues = 88   /* with input_values and input_value_count */
};

/* One marked variable the caller names: the varIdx its mark returned and a name (may be null). */
typedef struct VEXAPI_ReportMark {
    uint64_t var_idx;
    const char* name;
} VEXAPI_ReportMark;
VEXA_STATIC_ASSERT(sizeof(VEXAPI_ReportMark) == 16, "VEXAPI_ReportMark is 16 bytes");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportMark, name) == 8, "VEXAPI_ReportMark.name at 8");

/* The request of one report, read only during the call. size tells the layout: 72 bytes end after
 * output_count, 88 bytes carry the input values too; the engine reads no byte beyond size.
 * Arrays may be null only when their count is 0. The shape form reads only title; the full form
 * ignores the range. A range is clamped to the tape: [min(begin, N), min(max(end, begin), N)). */
typedef struct VEXAPI_ReportOptions {
    uint64_t size;
    uint32_t kind;
    uint32_t flags;
    uint64_t range_begin;
    uint64_t range_end;
    const char* title;                 /* null: "VEXA tape" (full, range) or "Tape contents" (shape) */
    const VEXAPI_ReportMark* inputs;   /* matched by exact varIdx, used in the caller's order */
    const VEXAPI_ReportMark* outputs;
    uint64_t input_count;
    uint64_t output_count;
    const double* input_values;        /* 88-byte form: the recording-time value of inputs[i] */
    uint64_t input_value_count;
} VEXAPI_ReportOptions;
VEXA_STATIC_ASSERT(sizeof(VEXAPI_ReportOptions) == 88, "VEXAPI_ReportOptions is 88 bytes");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, kind) == 8, "VEXAPI_ReportOptions.kind at 8");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, flags) == 12, "VEXAPI_ReportOptions.flags at 12");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, range_begin) == 16, "VEXAPI_ReportOptions.range_begin at 16");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, range_end) == 24, "VEXAPI_ReportOptions.range_end at 24");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, title) == 32, "VEXAPI_ReportOptions.title at 32");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, inputs) == 40, "VEXAPI_ReportOptions.inputs at 40");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, outputs) == 48, "VEXAPI_ReportOptions.outputs at 48");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, input_count) == 56, "VEXAPI_ReportOptions.input_count at 56");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, output_count) == 64, "VEXAPI_ReportOptions.output_count at 64");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, input_values) == 72, "VEXAPI_ReportOptions.input_values at 72");
VEXA_STATIC_ASSERT(offsetof(VEXAPI_ReportOptions, input_value_count) == 80,
                   "VEXAPI_ReportOptions.input_value_count at 80");

/* Builds the whole report and returns its length in bytes (no NUL counted). When dst is non-null
 * and capacity non-zero, copies the first min(capacity, length) bytes into dst; never writes a NUL
 * and never more than capacity bytes. 0 (nothing copied) for a null tape or options, options that
 * fail validation, or a report that failed (allocation failure, an undecodable entry). Ask once
 * with a null dst for the length, then with a buffer of that length. */
VEXAPI uint64_t VEXAPI_Ctl_TapeReport(const Tape* tape, const VEXAPI_ReportOptions* options, char* dst,
                                      uint64_t capacity);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXANG_APING_REPORT_H */
