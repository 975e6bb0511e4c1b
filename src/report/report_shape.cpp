/*
 * Turns a tape into a Markdown table of contents after a single decode pass. tape_report_shape
 * fixes the bucket layout and lets collect feed the decoded entries to the bucket counts, the
 * function rows and the open run; the section writers then render these lists without decoding
 * again. ShapeState carries all counters and lists between the steps, and collect adds to them, so
 * the state has to start out zeroed. Function names are held as pointers, so the call site records
 * behind them must live until the text is written. shape_state_free releases the lists and the
 * text afterwards.
 */
#include "report/report_shape.h"

#include <algorithm>
#include <cstring>

#include "report/report_format.h"

namespace vexang {

namespace {

constexpr const char* kUnattributed = "(unattributed)";
constexpr u64 kMaxBuckets = 64;
constexpr u64 kMaxListedRuns = 400;
constexpr int kBarWidth = 12;

// Names are equal by pointer or, when both are present, by text.
bool same_name(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

const char* or_empty(const char* s) { return s ? s : ""; }

// Used as a temporary inside text_printf arguments: it lives until the full call ends, and each
// use has its own buffer, so several numbers can be formatted in one call.
struct Grouped {
    char text[32];
    explicit Grouped(u64 v) { format_grouped(v, text, sizeof text); }
};

void bucket_count(ShapeBucket& bucket, const char* key) {
    // Starts at the newest key, which is the likely match while one function keeps recording.
    for (u64 i = bucket.size; i-- > 0;) {
        if (same_name(bucket.data[i].key, key)) {
            ++bucket.data[i].count;
            return;
        }
    }
    // The result is not tested here; tape_report_shape checks the failed flag of each bucket at
    // the end.
    rarr_push(bucket, ShapeKey{key, 1});
}

// The row of (function, file), appended when new; -1 when the list cannot grow.
i64 function_row(ShapeState* s, const char* function, const char* file, u64 n, u32 line, i64 hint) {
    GrowArray<ShapeFunction>& rows = s->functions;
    // An absent file is stored as "", so a null file matches such a row.
    auto matches = [&](const ShapeFunction& r) {
        return same_name(r.function, function) && std::strcmp(r.file, or_empty(file)) == 0;
    };
    // The hint is the row of the last entry with a function, which spares the linear scan while a
    // run goes on.
    if (hint >= 0 && static_cast<u64>(hint) < rows.size && matches(rows.data[hint])) return hint;
    for (u64 i = 0; i < rows.size; ++i)
        if (matches(rows.data[i])) return static_cast<i64>(i);
    // entries and runs start at 0 because collect counts them, the first entry included.
    if (!rarr_push(rows, ShapeFunction{function, or_empty(file), 0, 0, n, n, line, line})) return -1;
    return static_cast<i64>(rows.size - 1);
}

void collect(ShapeState* s, u64 bucket_count_total, u64 width) {
    i64 last_row = -1;
    for (u64 n = 0; n < s->entry_count; ++n) {
        DecodedEntry d;
        // A skipped entry still counts in entry_count, but it adds to no bucket or function.
        if (!VEXAPI_Ctl_TapeGetEntry(s->tape, n, &d)) continue;
        const CallSiteRecord* q = d.site;
        if (q) ++s->attributed;
        const char* function = q && q->function ? q->function : nullptr;
        const char* file = q && q->file ? path_base_name(q->file) : nullptr;
        u32 line = q ? q->line : 0;

        // Entries without a function are counted under one common key, so they can dominate a
        // bucket like any function.
        bucket_count(s->buckets.data[std::min(n / width, bucket_count_total - 1)], function ? function : kUnattributed);

        i64 row = -1;
        if (function) {
            row = function_row(s, function, file, n, line, last_row);
            if (row < 0) {
                s->failed = 1;
                return;
            }
            last_row = row;
            // Taken only after function_row returns, since an append there may move the rows.
            ShapeFunction& f = s->functions.data[row];
            ++f.entries;
            f.last_entry = n;
            if (line != 0) {
                if (f.lowest_line == 0 || line < f.lowest_line) f.lowest_line = line;
                if (line > f.highest_line) f.highest_line = line;
            }
        }

        ShapeRun& r = s->open_run;
        // Two null names are equal by pointer, so neighbouring unattributed entries also form one
        // run.
        if (s->run_open && same_name(r.function, function) && same_name(r.file, file)) {
            r.end = n + 1;
            if (line != 0) r.last_line = line;
        } else {
            // Must come before the assignment below, which overwrites the open run. At the first
            // entry nothing is open and the call does nothing.
            shape_close_run(s);
            s->open_run = ShapeRun{n, n + 1, function, file, line, line, row};
            s->run_open = 1;
        }
    }
    // The last run has no successor to close it.
    shape_close_run(s);
    // Must be done before the sort below: function_row is an index into the unsorted rows and no
    // longer fits afterwards.
    for (u64 i = 0; i < s->runs.size; ++i) {
        const ShapeRun& r = s->runs.data[i];
        if (r.function && r.function_row >= 0) ++s->functions.data[r.function_row].runs;
    }
    std::sort(s->functions.data, s->functions.data + s->functions.size,
              [](const ShapeFunction& a, const ShapeFunction& b) {
                  // No two rows share a first entry, so the tie-break makes the order fully
                  // determined.
                  return a.entries != b.entries ? a.entries > b.entries : a.first_entry < b.first_entry;
              });
}

void write_functions(ShapeState* s) {
    ReportText* t = &s->text;
    text_puts(t, "## 1. Functions, by share of the tape\n\n");
    text_puts(t, "| function | file | entries | share | runs | first entry | last entry | lines |\n"
                 "|---|---|---:|---:|---:|---:|---:|---|\n");
    for (u64 i = 0; i < s->functions.size; ++i) {
        const ShapeFunction& f = s->functions.data[i];
        // The share is taken of all entries, unattributed ones included, so the column can add up
        // to less than 100%. A row exists only if there was an entry, which rules out division by
        // zero.
        text_printf(t, "| `%s` | `%s` | %s | %.1f%% | %s | %s | %s | %u-%u |\n", f.function, f.file,
                    Grouped(f.entries).text, f.entries * 100.0 / static_cast<double>(s->entry_count),
                    Grouped(f.runs).text, Grouped(f.first_entry).text, Grouped(f.last_entry).text, f.lowest_line,
                    f.highest_line);
    }
    text_puts(t, "\n");
}

void write_buckets(ShapeState* s, u64 width) {
    ReportText* t = &s->text;
    text_puts(t, "## 2. Shape of the tape\n\n");
    text_puts(t, "The entry range cut into equal buckets; each names the function that\n"
                 "owns the most entries in it. Constant size however long the tape is \xE2\x80\x94\n"
                 "read it for structure (phases, loops, where a function's work sits),\n"
                 "not for exact counts.\n\n");
    text_puts(t, "| range | dominant function | share | distinct |\n|---|---|---|---:|\n");
    u64 n = s->entry_count;
    // Rounding the width up can leave buckets at the end without a range; k * width < n drops
    // them.
    for (u64 k = 0; n > 0 && k < s->buckets.size && k * width < n; ++k) {
        const ShapeBucket& b = s->buckets.data[k];
        const char* dominant = "";
        u64 best = 0, total = 0;
        for (u64 i = 0; i < b.size; ++i) {
            total += b.data[i].count;
            // The strict comparison gives a tie to the key that appeared first in the bucket.
            if (b.data[i].count > best) {
                best = b.data[i].count;
                dominant = b.data[i].key;
            }
        }
        // Relative to the entries counted in this bucket, not to its width; a bucket where nothing
        // was decoded gets 0.
        double share = total ? static_cast<double>(best) / static_cast<double>(total) : 0.0;
        // Rounds to the nearest cell: a share of 0.40 gives 4.8 + 0.5, cut to 5 of the 12 cells.
        int filled = static_cast<int>(share * kBarWidth + 0.5);
        if (filled > kBarWidth) filled = kBarWidth;
        char bar[kBarWidth + 1];
        for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kBarWidth] = 0;
        // The last bucket may be shorter than the others and ends at the tape's end.
        u64 end = std::min((k + 1) * width, n);
        text_printf(t, "| `[%s, %s)` | `%s` | `%s` %3.0f%% | %llu |\n", Grouped(k * width).text, Grouped(end).text,
                    dominant, bar, share * 100.0, static_cast<unsigned long long>(b.size));
    }
    text_puts(t, "\n");
}

bool run_listed(const ShapeRun& r, u64 listed_before) {
    // Every run spans at least one entry, so in effect the cap alone decides.
    return listed_before < kMaxListedRuns && r.end - r.begin >= 1;
}

void write_runs(ShapeState* s) {
    ReportText* t = &s->text;
    text_puts(t, "## 3. Sections\n\n");
    u64 listed = 0, hidden = 0, hidden_entries = 0;
    // A first pass only counts, because the note about hidden runs stands above the table. Both
    // passes must call run_listed with the same running count to agree on the rows.
    for (u64 i = 0; i < s->runs.size; ++i) {
        const ShapeRun& r = s->runs.data[i];
        if (run_listed(r, listed)) {
            ++listed;
        } else {
            ++hidden;
            hidden_entries += r.end - r.begin;
        }
    }
    if (hidden)
        text_printf(t,
                    "**%s run(s) holding %s entries are not listed** (below the size threshold, or past the "
                    "listing cap). They are still in the tape and still inside the ranges above \xE2\x80\x94 this "
                    "table is a drill-down menu, not an inventory.\n\n",
                    Grouped(hidden).text, Grouped(hidden_entries).text);
    text_puts(t, "| # | range | entries | function | file | lines |\n|---:|---|---:|---|---|---|\n");
    listed = 0;
    for (u64 i = 0; i < s->runs.size; ++i) {
        const ShapeRun& r = s->runs.data[i];
        if (!run_listed(r, listed)) continue;
        // listed doubles as the row number, which therefore starts at 0.
        text_printf(t, "| %llu | `[%s, %s)` | %s | `%s` | `%s` | %u-%u |\n", static_cast<unsigned long long>(listed),
                    Grouped(r.begin).text, Grouped(r.end).text, Grouped(r.end - r.begin).text,
                    r.function ? r.function : kUnattributed, or_empty(r.file), r.first_line, r.last_line);
        ++listed;
    }
}

void write_howto(ReportText* t) {
    text_puts(t, "\n## How to look at one of these\n\n");
    text_puts(t, "Ask for a report on the range, in the same `[begin, end)` coordinates:\n"
                 "set `kind = VEXAPI_Report_Range` with `range_begin`/`range_end` in\n"
                 "VEXAPI_ReportOptions (C++: `vexaNG::tapeReport` with a ReportSpec), and\n"
                 "pass the same marks.\n\n");
    text_puts(t, "The range report is the ordinary report restricted to those entries:\n"
                 "same constants, same per-line trip counts, same source extracts, same\n"
                 "folded algebra \xE2\x80\x94 over that slice alone. Operands produced OUTSIDE the\n"
                 "range are reported as inbound values rather than followed.\n\n");
    text_puts(t, "Its MEMORY is proportional to the range, which is what makes it possible\n"
                 "on a tape too large to report whole. Its TIME is not: classifying those\n"
                 "inbound values needs one decode pass over the entries before the range.\n"
                 "So a range at the end of a very long tape is cheap in memory and not in\n"
                 "time \xE2\x80\x94 worth knowing before asking for a hundred of them in a loop.\n");
}

}  // namespace

void shape_close_run(ShapeState* s) {
    // Lets collect call this without checking whether a run is open, also on an empty tape.
    if (!s->run_open) return;
    s->run_open = 0;
    ++s->run_count;
    rarr_push(s->runs, s->open_run);
}

void tape_report_shape(ShapeState* s) {
    u64 n = VEXAPI_Ctl_TapeSize(s->tape);
    s->entry_count = n;
    // An empty tape still gets one bucket of width 1, which avoids a division by zero in the
    // width.
    u64 buckets = n == 0 ? 1 : std::min(n, kMaxBuckets);
    // Rounded up so that the buckets cover the whole tape. With 130 entries and 64 buckets the
    // width is 193 / 64 = 3, and the last entry, 129, falls into bucket 43.
    u64 width = n == 0 ? 1 : (n + buckets - 1) / buckets;
    // Each bucket is itself a list, and zeroed memory makes it an empty one.
    if (!rarr_resize_zero(s->buckets, buckets)) {
        s->failed = 1;
        return;
    }
    collect(s, buckets, width);
    // collect fails when a function row cannot be added; no text has been written by then.
    if (s->failed) return;

    ReportText* t = &s->text;
    text_puts(t, "# ");
    text_puts(t, s->title ? s->title : "Tape contents");
    text_puts(t, "\n\n");
    text_printf(t, "%s tape entries, %s attributed to a source location (%.1f%%), in %s run(s) over %llu function(s).\n\n",
                Grouped(n).text, Grouped(s->attributed).text,
                n ? s->attributed * 100.0 / static_cast<double>(n) : 0.0, Grouped(s->run_count).text,
                static_cast<unsigned long long>(s->functions.size));
    text_puts(t, "A *run* is a maximal stretch of consecutive entries recorded by one\n"
                 "function. Ranges below are half-open `[begin, end)` in entry index \xE2\x80\x94\n"
                 "the same coordinates the range report (VEXAPI_Report_Range) takes.\n\n");
    write_functions(s);
    write_buckets(s, width);
    write_runs(s);
    write_howto(t);

    // Failed appends to the text, the runs and the buckets were not tested where they happened, so
    // their flags are gathered here.
    bool failed = t->failed || s->runs.failed || s->buckets.failed;
    for (u64 k = 0; k < s->buckets.size; ++k) failed |= s->buckets.data[k].failed != 0;
    if (failed) s->failed = 1;
}

void shape_state_free(ShapeState* s) {
    text_free(&s->text);
    // Each bucket owns its key list, so these go before the array that holds them.
    for (u64 k = 0; k < s->buckets.size; ++k) vec_free(s->buckets.data[k]);
    vec_free(s->buckets);
    vec_free(s->functions);
    vec_free(s->runs);
}

}  // namespace vexang
