// The body of the full and range report: title, range banner, summary with the operation census,
// variables (or what the trace pins), hardcoded parameters, the input-to-output dependency table,
// the folded output formulas, the operations in order, the call structure, the cited source and
// the limits of the report, in this order.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "report/report_format.h"
#include "report/report_full.h"
#include "report/report_index.h"
#include "report/report_texts.h"

namespace vexang {

namespace {

namespace T = report_texts;
using ull = unsigned long long;

constexpr const char* kDefaultTitle = "VEXA tape";
constexpr u64 kFormulaRefWidth = 16;
constexpr u64 kOperationRefWidth = 18;
constexpr u32 kMaxViaNames = 6;

ull U(u64 x) { return static_cast<ull>(x); }
const char* or_question(const char* s) { return s ? s : "?"; }
// Clamped to two, so that loops over operand and producer stay within the pair of operands the
// renderers use, whatever the arity says.
u64 operand_count(const ReportEntry& e) { return e.arity < 2 ? e.arity : 2; }

// "%s:%u" (base name, line) of a call site with a file, "-" otherwise.
void write_location(ReportText* t, const CallSiteRecord* q) {
    if (q && q->file)
        text_printf(t, "%s:%u", path_base_name(q->file), q->line);
    else
        text_puts(t, "-");
}

// Pads what was written since `start` with spaces to `width` bytes.
void pad_from(ReportText* t, u64 start, u64 width) {
    // The length test comes before the subtraction in the count, which is unsigned and would wrap
    // for text already wider than the column. Such text gets no padding.
    if (!t->failed && t->length - start < width) text_repeat(t, ' ', width - (t->length - start));
}

// "   = value" of entry i when the walk evaluated it.
void write_value(ReportState* s, u64 i) {
    // The evaluated and values arrays are indexed from the start of the range, not of the tape,
    // hence the offset by begin. An entry that was not evaluated prints nothing, so its line
    // simply ends after the formula.
    if (!s->values_given || !s->evaluated.data[i - s->begin]) return;
    char buf[64];
    format_number(s->values.data[i - s->begin], buf, sizeof buf);
    text_printf(&s->text, "   = %s", buf);
}

// The last producer of v within the range, or -1.
i64 range_producer(const ReportState* s, u64 v) {
    // The tables are kept per bank and indexed by slot. A slot past the table's end and a producer
    // outside the range both give -1, so callers treat either one as a variable that the range
    // does not compute.
    const GrowArray<i64>& table = s->last_producer[code_bank(v)];
    if (code_slot(v) >= table.size) return -1;
    i64 p = table.data[code_slot(v)];
    return report_in_range(s, p) ? p : -1;
}

// One row of section 2.2: a source line that recorded, keyed by (base name, line).
struct SourceLineRow {
    // Points into path. Because rows are keyed by base name, files of the same name in different
    // directories share rows, and path is then that of the entry that created the row.
    const char* base;
    const char* path;
    const char* function;
    u32 line;
    u64 count;
};

// One row of the call structure, keyed by (function, base name).
struct CallRow {
    const char* function;
    const char* base;
    u64 entries;
    // Distinct helper names in the order they were met. Once the array is full, a further name
    // only sets via_overflow, which prints as a trailing "...".
    const char* via[kMaxViaNames];
    u32 via_count;
    u8 via_overflow;
};

// Pairs an input's variable code with its row in the options, so that the codes can be sorted for
// binary search while results are still recorded per row. Several rows may carry the same code.
struct InputKey {
    u64 var;
    u64 row;
};

// Working data of the body that outlives one step.
struct FullWork {
    u64 census[256];
    // One byte per slot and bank, set once a result was written there. This is the only heap
    // memory in the struct, so free_work has nothing else to release.
    GrowArray<u8> slot_use[16];
    u64 distinct_slots;
    u64 reused_slots;
};

void free_work(FullWork* w) {
    for (auto& plane : w->slot_use) vec_free(plane);
}

// Step 2: the range banner.
void write_range_banner(ReportState* s) {
    ReportText* t = &s->text;
    u64 inbound = 0;
    for (u64 i = s->begin; i < s->end; ++i) {
        const ReportEntry& e = report_entry(s, i);
        for (u64 j = 0; j < operand_count(e); ++j) {
            u64 v = e.operand[j];
            // Constants and operands produced inside the range are not inbound. The count is one
            // of reads, not of variables: a flagged variable read by three entries adds 3.
            if (code_bank(v) == 0 || report_in_range(s, e.producer[j])) continue;
            const GrowArray<u8>& plane = s->inbound[code_bank(v)];
            if (code_slot(v) < plane.size && plane.data[code_slot(v)]) ++inbound;
        }
    }
    u64 n = s->end - s->begin;
    double share = s->entry_count ? static_cast<double>(n) * 100.0 / static_cast<double>(s->entry_count) : 0.0;
    text_printf(t, T::kRangeBanner, U(s->begin), U(s->end), U(s->entry_count), U(n), share);
    if (inbound)
        text_printf(t, T::kRangeInbound, U(inbound));
    else
        text_puts(t, T::kRangeSelfContained);
}

// Step 3, census pass: opcode counters and the cited files with their lines.
bool census_pass(ReportState* s, FullWork* w) {
    // Rows of s->cited are found through a hash index that is needed only during this pass. The
    // pass must come before write_summary, which takes its file and line counts from these lists.
    RowIndex index{};
    const char* last_path = nullptr;
    u64 last_file = 0;
    bool ok = true;
    for (u64 i = s->begin; ok && i < s->end; ++i) {
        const ReportEntry& e = report_entry(s, i);
        ++w->census[e.opcode];
        const CallSiteRecord* q = e.site;
        if (!q || !q->file) continue;
        // Compares pointers, not text, to skip the lookup for runs of entries from one file. An
        // equal path at another address merely takes the slow way, where strcmp leads it to the
        // same row.
        if (q->file != last_path) {
            i64 row = row_index_get(
                index, s->cited, hash_text(0, q->file),
                [&](i64 r) { return std::strcmp(s->cited.data[r].path, q->file) == 0; }, CitedFile{q->file, {}});
            if (row < 0) {
                ok = false;
                break;
            }
            last_path = q->file;
            last_file = static_cast<u64>(row);
        }
        GrowArray<u32>& lines = s->cited.data[last_file].lines;
        if (lines.size == 0 || lines.data[lines.size - 1] != q->line) ok = rarr_push(lines, q->line);
    }
    row_index_free(index);
    for (u64 f = 0; ok && f < s->cited.size; ++f) {
        GrowArray<u32>& lines = s->cited.data[f].lines;
        std::sort(lines.data, lines.data + lines.size);
        lines.size = static_cast<u64>(std::unique(lines.data, lines.data + lines.size) - lines.data);
    }
    return ok;
}

// Slot recycling over the results of the range (entries without a pair link).
bool slot_statistics(ReportState* s, FullWork* w) {
    // The bank count leaves out slot 0, so one more byte is needed for the highest slot to be a
    // valid index.
    for (u32 b = 0; b < 16; ++b)
        if (!rarr_resize_zero(w->slot_use[b], VEXAPI_Ctl_TapeBankCount(s->tape, b) + 1)) return false;
    for (u64 i = s->begin; i < s->end; ++i) {
        const ReportEntry& e = report_entry(s, i);
        // Entries skipped here add to neither counter, so distinct plus reused slots can be less
        // than the number of entries in the range.
        if (e.arity < 1 || e.pair >= 0) continue;
        GrowArray<u8>& plane = w->slot_use[code_bank(e.result)];
        u64 slot = code_slot(e.result);
        // The first result in a slot counts as distinct and each later one as reuse: three results
        // in slot 4 add 1 and 2. A slot beyond the plane cannot be remembered and counts as
        // distinct each time.
        if (slot >= plane.size || !plane.data[slot]) {
            ++w->distinct_slots;
            if (slot < plane.size) plane.data[slot] = 1;
        } else {
            ++w->reused_slots;
        }
    }
    return true;
}

void write_summary(ReportState* s, const FullWork* w) {
    ReportText* t = &s->text;
    const VEXAPI_ReportOptions& o = s->options;
    u64 n = s->end - s->begin;
    text_puts(t, T::kSummaryHead);
    if (s->range)
        text_printf(t, T::kSummaryEntriesRange, U(n), U(s->entry_count), U(s->begin), U(s->end));
    else
        text_printf(t, T::kSummaryEntries, U(s->entry_count));
    text_printf(t, T::kSummaryAttributed, U(s->attributed), U(n));
    // Integer division rounds down, so 199 of 200 entries show as 99% and 100% appears only when
    // all are attributed. The test on n avoids dividing by zero for an empty range.
    if (n) text_printf(t, "  (%llu%%)", U(s->attributed * 100 / n));
    text_puts(t, " |\n");
    text_printf(t, T::kSummaryInputs, U(o.input_count));
    text_printf(t, T::kSummaryOutputs, U(o.output_count));
    u64 lines = 0;
    for (u64 f = 0; f < s->cited.size; ++f) lines += s->cited.data[f].lines.size;
    text_printf(t, T::kSummaryFiles, U(s->cited.size));
    text_printf(t, T::kSummaryLines, U(lines));
    text_printf(t, T::kSummaryPool, U(VEXAPI_Ctl_TapeConstantsCount(s->tape)));
    u64 sites = VEXAPI_Ctl_GetTapePassiveWarningsCount(s->tape);
    u64 conversions = 0;
    for (u64 k = 0; k < sites; ++k) {
        PassiveWarning pw{};
        // Sites counts the places and conversions sums how often they were hit. A record that
        // cannot be read adds nothing to the sum but is still part of the site count.
        if (VEXAPI_Ctl_GetTapePassiveWarning(s->tape, k, &pw)) conversions += pw.count;
    }
    text_printf(t, T::kSummaryPassiveSites, U(sites), sites ? T::kSummaryPassiveNonZero : "");
    text_printf(t, T::kSummaryConversions, U(conversions));
    text_puts(t, T::kCensusLead);
    bool first = true;
    // Opcodes are listed in numeric order, not by frequency, so equal tapes give equal text.
    for (u32 op = 0; op < 256; ++op) {
        if (!w->census[op]) continue;
        text_printf(t, "%s%s x%llu", first ? "" : ", ", op_notation(static_cast<u8>(op)).mnemonic, U(w->census[op]));
        first = false;
    }
    text_puts(t, "\n\n");
}

// Step 4, default layout.
void write_variables(ReportState* s, const FullWork* w) {
    ReportText* t = &s->text;
    const VEXAPI_ReportOptions& o = s->options;
    u64 n = s->end - s->begin;
    text_puts(t, T::kVariablesHeading);
    if (w->reused_slots)
        text_printf(t, T::kRecyclingActive, U(w->distinct_slots), U(n), U(w->reused_slots));
    else
        text_printf(t, T::kRecyclingNone, U(w->distinct_slots), U(n));
    text_printf(t, T::kNameCorroboration, U(s->names_kept), U(s->names_dropped), U(s->names_unchecked));
    text_puts(t, T::kTemporaryNames);

    text_puts(t, s->values_given ? T::kInputsHeadValues : T::kInputsHead);
    char buf[64];
    for (u64 r = 0; r < o.input_count; ++r) {
        // The temporary VarText lives until the end of this full expression, so its text can be
        // passed straight to the print call but must not be kept.
        text_printf(t, T::kMarkRow, or_question(o.inputs[r].name), VarText(o.inputs[r].var_idx).text);
        if (s->values_given) {
            // The caller may supply fewer values than inputs; the rows beyond them still need
            // their cell, or the table would lose a column.
            if (r < s->input_value_count) {
                format_number(s->input_values[r], buf, sizeof buf);
                text_printf(t, "`%s` | ", buf);
            } else {
                text_puts(t, T::kNotSupplied);
            }
        }
        text_puts(t, T::kInputRole);
    }

    text_puts(t, T::kOutputsHead);
    for (u64 r = 0; r < o.output_count; ++r) {
        text_printf(t, T::kMarkRow, or_question(o.outputs[r].name), VarText(o.outputs[r].var_idx).text);
        i64 p = range_producer(s, o.outputs[r].var_idx);
        if (p >= 0) {
            text_printf(t, "entry %llu, ", U(static_cast<u64>(p)));
            write_location(t, report_entry(s, static_cast<u64>(p)).site);
        } else {
            text_puts(t, T::kLeafOrConstant);
        }
        text_puts(t, " |\n");
    }

    text_puts(t, T::kNamedHeading);
    text_puts(t, T::kNamedHead);
    bool any = false;
    for (u64 i = s->begin; i < s->end; ++i) {
        const ReportEntry& e = report_entry(s, i);
        // Named outputs already have a row in the table above.
        if (!e.name || e.output) continue;
        text_puts(t, "| `");
        text_puts(t, e.name);
        // A name shared by several entries is told apart by its entry number: an ambiguous "x" at
        // entry 12 is written as x@t12.
        if (e.ambiguous) text_printf(t, "@t%llu", U(i));
        text_printf(t, "` | t%llu | ", U(i));
        write_location(t, e.site);
        text_puts(t, " |\n");
        any = true;
    }
    if (!any) text_puts(t, T::kNamedNone);
}

// The code cell of section 2.2: the line with its white space runs folded, "|" escaped.
void write_code_cell(ReportText* t, const char* line, u64 n) {
    // Works on a pointer and a length, so the line needs no terminator. For example, "  a  =  b|c"
    // loses its indentation, has each inner run of blanks cut to one space and becomes `a = b\|c`.
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    u64 k = 0;
    while (k < n && blank(line[k])) ++k;
    // An empty or blank line gets a dash, since a pair of backticks with nothing between them
    // would not form a code span.
    if (k == n) {
        text_puts(t, "-");
        return;
    }
    text_puts(t, "`");
    while (k < n) {
        u64 run = k;
        while (run < n && !blank(line[run]) && line[run] != '|') ++run;
        text_append(t, line + k, run - k);
        k = run;
        if (k == n) break;
        // An unescaped bar would end the table cell in Markdown, even within a code span.
        if (line[k] == '|') {
            text_puts(t, "\\|");
            ++k;
        } else {
            while (k < n && blank(line[k])) ++k;
            text_puts(t, " ");
        }
    }
    text_puts(t, "`");
}

// Step 4, source-model layout: the constants and the source lines this run pinned.
bool write_pins(ReportState* s) {
    ReportText* t = &s->text;
    text_puts(t, T::kPinsHeading);
    text_puts(t, T::kPinsIntro);
    text_puts(t, T::kConstantsHeading);
    text_puts(t, T::kConstantsIntro);
    // The pool may be null, in which case the constants block stays empty but is still closed
    // below.
    if (s->pool) {
        GrowArray<u8> used{};
        if (!rarr_resize_zero(used, s->pool_count)) return false;
        for (u64 i = s->begin; i < s->end; ++i) {
            const ReportEntry& e = report_entry(s, i);
            // For a code of bank 0 the slot is the index of the pool cell. Marking first and
            // printing afterwards lists each used constant once and in pool order, however often
            // it is read.
            for (u64 j = 0; j < operand_count(e); ++j)
                if (code_bank(e.operand[j]) == 0 && code_slot(e.operand[j]) < s->pool_count)
                    used.data[code_slot(e.operand[j])] = 1;
        }
        char buf[64];
        u64 written = 0;
        for (u64 k = 0; k < s->pool_count; ++k) {
            if (!used.data[k]) continue;
            double x;
            // Pool cells are raw 64-bit words; copying the bytes reads one as a double without
            // breaking the aliasing rules.
            std::memcpy(&x, &s->pool[k], sizeof x);
            format_number(x, buf, sizeof buf);
            text_printf(t, "%s  ", buf);
            if (++written % 8 == 0) text_puts(t, "\n");
        }
        vec_free(used);
    }
    text_puts(t, "\n```\n\n");

    text_puts(t, T::kSourceLinesHeading);
    text_puts(t, T::kSourceLinesIntro);
    text_puts(t, T::kSourceLinesHead);
    GrowArray<SourceLineRow> rows{};
    RowIndex index{};
    bool ok = true;
    for (u64 i = s->begin; ok && i < s->end; ++i) {
        const CallSiteRecord* q = report_entry(s, i).site;
        if (!q || !q->file) continue;
        const char* base = path_base_name(q->file);
        // The hash mixes name and line, and the comparison settles collisions. A new row starts
        // with a count of 0, as the increment below applies to new and found rows alike.
        i64 row = row_index_get(
            index, rows, hash_mix(hash_text(0, base), q->line),
            [&](i64 r) { return rows.data[r].line == q->line && std::strcmp(rows.data[r].base, base) == 0; },
            SourceLineRow{base, q->file, q->function, q->line, 0});
        if (row < 0) {
            ok = false;
            break;
        }
        SourceLineRow& r = rows.data[row];
        ++r.count;
        // An entry recorded without a function name may have created the row, so the first name
        // that turns up later fills the gap.
        if (!r.function) r.function = q->function;
    }
    row_index_free(index);
    if (ok) {
        // Sorting moves the rows, so any row number held by the index would be wrong from here on;
        // the index has to be released before this point.
        std::sort(rows.data, rows.data + rows.size, [](const SourceLineRow& a, const SourceLineRow& b) {
            int c = std::strcmp(a.base, b.base);
            return c != 0 ? c < 0 : a.line < b.line;
        });
        for (u64 k = 0; k < rows.size; ++k) {
            const SourceLineRow& r = rows.data[k];
            text_printf(t, "| `%s` | ", r.function ? r.function : "-");
            // The file is looked up by full path, as the base name alone would not locate it. A
            // file that is not available, or a line number outside it, gives a dash instead of
            // code.
            const SourceFile* f = s->source ? source_file_get(&s->sources, r.path) : nullptr;
            if (f && r.line >= 1 && r.line <= source_line_count(f))
                write_code_cell(t, source_line_text(f, r.line), source_line_length(f, r.line));
            else
                text_puts(t, "-");
            text_printf(t, T::kSourceLinesTail, r.base, r.line, U(r.count));
        }
    }
    vec_free(rows);
    return ok && !s->sources.failed;
}

// Step 6: which marked inputs each output reaches through the producer graph of the range.
bool write_dependency(ReportState* s) {
    // Runs one graph walk per output over the producer links and prints one row each. The visited
    // and reached arrays are shared by all walks and tell them apart by stamp, so they need no
    // clearing between outputs.
    ReportText* t = &s->text;
    const VEXAPI_ReportOptions& o = s->options;
    text_puts(t, T::kDependencyHeading);
    text_puts(t, T::kDependencyIntro);
    text_puts(t, T::kDependencyHead);
    GrowArray<InputKey> keys{};
    GrowArray<u64> reached{};   // per input row: the stamp of the output that reached it
    GrowArray<u64> visited{};   // per range entry: the stamp of the output whose walk visited it
    GrowArray<u64> stack{};
    bool ok = rarr_resize_zero(keys, o.input_count) && rarr_resize_zero(reached, o.input_count) &&
              rarr_resize_zero(visited, s->end - s->begin);
    if (ok) {
        for (u64 r = 0; r < o.input_count; ++r) keys.data[r] = InputKey{o.inputs[r].var_idx, r};
        std::sort(keys.data, keys.data + keys.size,
                  [](const InputKey& a, const InputKey& b) { return a.var != b.var ? a.var < b.var : a.row < b.row; });
    }
    for (u64 r = 0; ok && r < o.output_count; ++r) {
        // Starts at 1, because 0 is what the zeroed arrays hold and must mean "not yet seen by any
        // output".
        u64 stamp = r + 1;
        u64 ops = 0;
        i64 p = range_producer(s, o.outputs[r].var_idx);
        if (p >= 0) {
            visited.data[static_cast<u64>(p) - s->begin] = stamp;
            ok = rarr_push(stack, static_cast<u64>(p));
        }
        while (ok && stack.size) {
            const ReportEntry& e = report_entry(s, stack.data[--stack.size]);
            // Counts each entry once per output, since an entry is stamped before it is pushed and
            // a stamped one is not pushed again.
            ++ops;
            auto walk = [&](i64 q) {
                u64& seen = visited.data[static_cast<u64>(q) - s->begin];
                if (seen == stamp) return;
                // Stamping on push rather than on pop matters for shared operands: when both
                // operands of an entry come from entry 7, the second finds the stamp and entry 7
                // is neither pushed nor counted twice.
                seen = stamp;
                ok = ok && rarr_push(stack, static_cast<u64>(q));
            };
            for (u64 j = 0; j < operand_count(e); ++j) {
                u64 v = e.operand[j];
                if (code_bank(v) == 0) continue;
                if (report_in_range(s, e.producer[j])) {
                    walk(e.producer[j]);
                    continue;
                }
                // An operand without a producer in the range may be a marked input. The search
                // lands on the first key with this code, and the loop then covers all rows that
                // name the same variable.
                const InputKey* at = std::lower_bound(keys.data, keys.data + keys.size, v,
                                                      [](const InputKey& k, u64 x) { return k.var < x; });
                for (; at != keys.data + keys.size && at->var == v; ++at) reached.data[at->row] = stamp;
            }
            // The partner of a select is not among the operands, so without this step the inputs
            // behind its value would be reported as not reached.
            if (report_in_range(s, e.pair)) walk(e.pair);
        }
        if (!ok) break;
        text_printf(t, T::kDependencyRow, or_question(o.outputs[r].name), U(ops));
        // Two passes over the inputs fill two cells: first those this output reaches, then those
        // it does not. The bar that follows closes the first cell or ends the row.
        for (int want = 1; want >= 0; --want) {
            bool first = true;
            for (u64 k = 0; k < o.input_count; ++k) {
                if ((reached.data[k] == stamp) != (want == 1)) continue;
                text_printf(t, "%s`%s`", first ? "" : ", ", or_question(o.inputs[k].name));
                first = false;
            }
            if (first) text_puts(t, "_none_");
            text_puts(t, want ? " | " : " |\n");
        }
    }
    vec_free(keys);
    vec_free(reached);
    vec_free(visited);
    vec_free(stack);
    return ok;
}

// One formula line: reference (or output name) padded to 16, the folded entry, its value.
void write_formula_line(ReportState* s, u64 i, const char* output_name, bool output) {
    ReportText* t = &s->text;
    u64 start = t->length;
    if (output)
        text_puts(t, or_question(output_name));
    else
        format_entry_ref(s, i, t);
    pad_from(t, start, kFormulaRefWidth);
    text_puts(t, " = ");
    // The budget is used up by inlining while a formula is rendered. Resetting it per line gives
    // every formula the same allowance, so its text does not depend on the lines before it.
    s->inline_budget = 0;
    render_entry_folded(s, i, 0, t);
    write_value(s, i);
    text_puts(t, output ? T::kFormulaOutputTail : "\n");
}

// Step 7: every output's algebra, folded.
bool write_formulas(ReportState* s) {
    ReportText* t = &s->text;
    const VEXAPI_ReportOptions& o = s->options;
    text_puts(t, "\n");
    text_puts(t, T::kComputationHeading);
    text_puts(t, T::kFormulasIntro);
    if (s->values_given) {
        u64 evaluated = 0, computing = 0;
        for (u64 i = s->begin; i < s->end; ++i) {
            evaluated += s->evaluated.data[i - s->begin];
            // Deallocation entries compute no value, so they are left out of the total that the
            // evaluated count is compared with.
            computing += report_entry(s, i).opcode != DeallocVar;
        }
        text_printf(t, T::kFormulasValues, U(evaluated), U(computing));
    }
    GrowArray<u64> refs{};
    for (u64 r = 0; r < o.output_count && !s->failed; ++r) {
        // No closing fence is written in this loop, so ending the block falls to the text of the
        // branch taken: kFormulaLeaf or, after the output's own line, kFormulaOutputTail.
        text_puts(t, "```\n");
        i64 p = range_producer(s, o.outputs[r].var_idx);
        if (p < 0) {
            text_printf(t, T::kFormulaLeaf, or_question(o.outputs[r].name));
            continue;
        }
        // collect_formula_refs appends, so the list is emptied first; its buffer is kept for the
        // next output.
        refs.size = 0;
        collect_formula_refs(s, static_cast<u64>(p), &refs);
        // The references come sorted by entry number, which puts them in recording order, and the
        // output's own line closes the block.
        for (u64 k = 0; k < refs.size && !s->failed; ++k) write_formula_line(s, refs.data[k], nullptr, false);
        write_formula_line(s, static_cast<u64>(p), o.outputs[r].name, true);
    }
    vec_free(refs);
    return !s->failed;
}

// Step 8: every entry of the range by reference, grouped under its source location.
void write_operations(ReportState* s) {
    ReportText* t = &s->text;
    text_puts(t, T::kOperationsHeading);
    text_puts(t, T::kOperationsIntro);
    bool first = true;
    const char* last_base = nullptr;  // null: the last location was "-"
    u32 last_line = 0;
    for (u64 i = s->begin; i < s->end && !t->failed; ++i) {
        const ReportEntry& e = report_entry(s, i);
        const CallSiteRecord* q = e.site;
        const char* base = q && q->file ? path_base_name(q->file) : nullptr;
        u32 line = base ? q->line : 0;
        // A heading is written only when the location changes, so entries from A, A, B, A give
        // three headings. The null comparison comes first because strcmp must not see a null name;
        // the first flag forces a heading at the start, even for "-".
        bool differs = first || (base == nullptr) != (last_base == nullptr) ||
                       (base && (line != last_line || std::strcmp(base, last_base) != 0));
        if (differs) {
            text_puts(t, "\n  # ");
            write_location(t, q);
            if (q && q->function)
                text_printf(t, "  in %s", q->function);
            else if (!q)
                text_puts(t, T::kNoDebugInfo);
            text_puts(t, "\n");
        }
        first = false;
        last_base = base;
        last_line = line;
        u64 start = t->length;
        format_entry_ref(s, i, t);
        pad_from(t, start, kOperationRefWidth);
        text_puts(t, " = ");
        render_entry_flat(s, i, t);
        write_value(s, i);
        if (e.output) text_puts(t, T::kOutputMark);
        text_puts(t, "\n");
    }
    text_puts(t, "```\n\n");
}

// Step 9: which function recorded how many entries, with the recording helpers it went through.
bool write_call_structure(ReportState* s) {
    ReportText* t = &s->text;
    text_puts(t, T::kCallStructureHeading);
    text_puts(t, T::kCallStructureIntro);
    text_puts(t, T::kCallStructureHead);
    GrowArray<CallRow> rows{};
    RowIndex index{};
    bool ok = true;
    for (u64 i = s->begin; ok && i < s->end; ++i) {
        const CallSiteRecord* q = report_entry(s, i).site;
        // Placeholders stand in for an absent function or file, so that such entries gather in
        // rows of their own and strcmp gets valid strings.
        const char* function = q && q->function ? q->function : T::kUnattributed;
        const char* base = q && q->file ? path_base_name(q->file) : "-";
        CallRow fresh{};
        fresh.function = function;
        fresh.base = base;
        // Function and base name form the key together, so functions of the same name in different
        // files keep separate rows.
        i64 row = row_index_get(
            index, rows, hash_text(hash_text(0, function), base),
            [&](i64 r) {
                return std::strcmp(rows.data[r].function, function) == 0 && std::strcmp(rows.data[r].base, base) == 0;
            },
            fresh);
        if (row < 0) {
            ok = false;
            break;
        }
        CallRow& r = rows.data[row];
        ++r.entries;
        const char* via = q ? q->via : nullptr;
        if (!via) continue;
        bool held = false;
        // Names are compared as text, because one helper name may be stored at several addresses.
        for (u32 k = 0; k < r.via_count && !held; ++k) held = std::strcmp(r.via[k], via) == 0;
        if (held) continue;
        if (r.via_count < kMaxViaNames)
            r.via[r.via_count++] = via;
        else
            r.via_overflow = 1;
    }
    row_index_free(index);
    for (u64 k = 0; ok && k < rows.size; ++k) {
        const CallRow& r = rows.data[k];
        text_printf(t, T::kCallStructureRow, r.function, U(r.entries), r.base);
        if (r.via_count == 0) text_puts(t, "-");
        for (u32 v = 0; v < r.via_count; ++v) text_printf(t, "%s`%s`", v ? ", " : "", r.via[v]);
        if (r.via_overflow) text_puts(t, ", ...");
        text_puts(t, " |\n");
    }
    text_puts(t, "\n");
    vec_free(rows);
    return ok;
}

// Step 11: what a tape cannot say.
void write_limits(ReportState* s) {
    ReportText* t = &s->text;
    u64 n = s->end - s->begin;
    text_puts(t, s->source_model ? T::kLimitsHeadingSourceModel : T::kLimitsHeadingDefault);
    // Both counts are taken over the range, so a range report speaks only of its own entries,
    // while the passive warnings below are those of the whole tape.
    if (s->attributed != n)
        text_printf(t, T::kLimitsUnattributed, U(n - s->attributed), U(n));
    else
        text_puts(t, T::kLimitsAllAttributed);
    u64 sites = VEXAPI_Ctl_GetTapePassiveWarningsCount(s->tape);
    if (sites) {
        u64 conversions = 0;
        for (u64 k = 0; k < sites; ++k) {
            PassiveWarning pw{};
            if (VEXAPI_Ctl_GetTapePassiveWarning(s->tape, k, &pw)) conversions += pw.count;
        }
        text_printf(t, T::kLimitsPassive, U(conversions), U(sites));
        for (u64 k = 0; k < sites; ++k) {
            PassiveWarning pw{};
            if (!VEXAPI_Ctl_GetTapePassiveWarning(s->tape, k, &pw)) continue;
            text_printf(t, T::kLimitsPassiveRow, pw.site ? pw.site : "<unknown>", U(pw.line),
                        static_cast<int>(pw.kind), U(pw.count));
        }
    } else {
        text_puts(t, T::kLimitsNoPassive);
    }
    text_puts(t, T::kLimitsClosing);
}

}  // namespace

// Writes the sections in a fixed order and records any failure in s->failed, which makes the later
// sections drop out. There is no early return, so free_work is reached on every path; on failure
// the caller discards the text written so far.
void tape_report_full(ReportState* s) {
    ReportText* t = &s->text;
    FullWork w{};
    const char* title = s->options.title ? s->options.title : kDefaultTitle;
    text_printf(t, "# %s\n\n", title);
    text_puts(t, T::kOpening);
    if (s->range) write_range_banner(s);

    // Both passes must finish before anything is printed from them: the summary uses the census
    // and the cited files, and the variables section uses the slot counters.
    if (!census_pass(s, &w) || !slot_statistics(s, &w)) s->failed = 1;
    if (!s->failed) write_summary(s, &w);

    if (!s->failed) {
        if (s->source_model) {
            if (!write_pins(s)) s->failed = 1;
        } else {
            write_variables(s, &w);
        }
    }
    if (!s->failed) {
        text_puts(t, "\n");
        write_hardcoded_params(s);
        if (!write_dependency(s)) s->failed = 1;
    }
    // The formulas belong to both layouts, so write_formulas has to stand before the layout test
    // in this condition; behind it, short-circuiting would drop them from the source-model report.
    if (!s->failed && write_formulas(s) && !s->source_model) {
        write_operations(s);
        if (!write_call_structure(s)) s->failed = 1;
    }
    if (!s->failed && s->source) {
        text_puts(t, s->source_model ? T::kSourceHeadingSourceModel : T::kSourceHeadingDefault);
        if (s->source_model) text_puts(t, T::kSourceModelListingIntro);
        text_printf(t, T::kListingIntro, 3u, 6u);
        write_source_listing(s);
    }
    if (!s->failed) write_limits(s);
    // Picks up failures that were only noted in the entry and source stores, so that a report
    // built on incomplete data is not handed out.
    if (s->entries.failed || s->sources.failed) s->failed = 1;
    free_work(&w);
}

}  // namespace vexang
