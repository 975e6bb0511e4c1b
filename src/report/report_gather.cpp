// Data gathering of the full and range reports: the entry table and its links, names and their
// corroboration against the source, and the recording-time values of the forward walk.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "recording/call_sites.h"
#include "report/report_format.h"
#include "report/report_state.h"

namespace vexang {

namespace {

// The slot of v lies within a per-bank table.
template <class T>
bool slot_within(const GrowArray<T>& table, u64 v) {
    // The bound is strict, so a true result means code_slot(v) can index the table. The gathering
    // code tests this before it touches a per-bank table with a slot taken from the tape.
    return code_slot(v) < table.size;
}

// An entry stores two operands, so loops over them stop at 2 even when the recorded arity is
// larger: arity 1 gives 1, arity 3 gives 2.
u64 min_arity2(const ReportEntry& e) { return e.arity < 2 ? e.arity : 2; }

// The cast matters because std::isalnum is undefined for negative values, which a plain char can
// hold for non-ASCII source bytes.
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Names taken from consuming operations are checked against the line that produced the value.
void corroborate_names(ReportState* s) {
    for (u64 i = s->begin; i < s->end; ++i) {
        ReportEntry& e = report_entry(s, i);
        if (!e.name) continue;
        const CallSiteRecord* q = e.site;
        const SourceFile* f = nullptr;
        // f stays null when source reading is off, the entry has no site, file or line, or the
        // name is empty. Such names are counted as unchecked and kept.
        if (s->source && q && q->file && q->line != 0 && e.name[0] != 0) f = source_file_get(&s->sources, q->file);
        // A cited line past the end of the file proves nothing either way, so the name is kept as
        // unchecked instead of being dropped.
        if (!f || q->line > source_line_count(f)) {
            ++s->names_unchecked;
            continue;
        }
        if (line_has_identifier(source_line_text(f, q->line), source_line_length(f, q->line), e.name)) {
            ++s->names_kept;
        } else {
            // Without a name the entry is later printed by its index, as format_entry_ref does for
            // unnamed entries.
            e.name = nullptr;
            ++s->names_dropped;
        }
    }
}

// Sets the ambiguous flag on every entry whose name another entry of the range bears too.
bool mark_ambiguous(ReportState* s) {
    GrowArray<NamedIndex> named{};
    for (u64 i = s->begin; i < s->end; ++i) {
        const ReportEntry& e = report_entry(s, i);
        // A failed push ends the loop, and the array's failed flag carries the failure to the
        // result below. The flag is read before the array is freed.
        if (e.name && !rarr_push(named, NamedIndex{e.name, i})) break;
    }
    bool ok = !named.failed;
    if (ok) mark_name_runs(named.data, named.size, [s](u64 i) { report_entry(s, i).ambiguous = 1; });
    vec_free(named);
    return ok;
}

// Nonzero values count as true, NaN included; both 0.0 and -0.0 are false.
bool truth(double x) { return x != 0.0 || std::isnan(x); }

// The value of entry e from its operand values; false when the walk does not evaluate it.
bool evaluate_entry(const ReportState* s, const ReportEntry& e, double a, double b, double* out) {
    // The caller passes 0 for an operand the entry lacks, so unary cases simply ignore b. Opcodes
    // not listed return false, which leaves the entry unevaluated and so withholds its value from
    // its consumers too.
    switch (e.opcode) {
        case AddTT: *out = a + b; return true;
        case SubTT: *out = a - b; return true;
        case MulTT: *out = a * b; return true;
        case DivTT: *out = a / b; return true;
        case NegT: *out = -a; return true;
        case ExpT: *out = std::exp(a); return true;
        case LogT: *out = std::log(a); return true;
        case SqrtT: *out = std::sqrt(a); return true;
        case PowTT: *out = std::pow(a, b); return true;
        case SinT: *out = std::sin(a); return true;
        case CosT: *out = std::cos(a); return true;
        case TanT: *out = std::tan(a); return true;
        case AsinT: *out = std::asin(a); return true;
        case AcosT: *out = std::acos(a); return true;
        case AtanT: *out = std::atan(a); return true;
        case SinhT: *out = std::sinh(a); return true;
        case CoshT: *out = std::cosh(a); return true;
        case TanhT: *out = std::tanh(a); return true;
        case AsinhT: *out = std::asinh(a); return true;
        case AcoshT: *out = std::acosh(a); return true;
        case AtanhT: *out = std::atanh(a); return true;
        case ErfT: *out = std::erf(a); return true;
        case ErfcT: *out = std::erfc(a); return true;
        case CopyT: *out = a; return true;
        // Only a zero in a settles the result alone. A NaN in a is true, so a = NaN and b = 2
        // gives 1, while a = NaN and b = 0 gives 0.
        case BoolAnd: *out = (a == 0.0) ? 0.0 : (truth(b) ? 1.0 : 0.0); return true;
        case BoolOr: *out = (truth(a) || truth(b)) ? 1.0 : 0.0; return true;
        case BoolXor: *out = (truth(a) != truth(b)) ? 1.0 : 0.0; return true;
        case BoolNot: *out = (a == 0.0) ? 1.0 : 0.0; return true;
        case CmpLT: *out = a < b ? 1.0 : 0.0; return true;
        case CmpLE: *out = a <= b ? 1.0 : 0.0; return true;
        case CmpGT: *out = a > b ? 1.0 : 0.0; return true;
        case CmpGE: *out = a >= b ? 1.0 : 0.0; return true;
        case CmpEQ: *out = a == b ? 1.0 : 0.0; return true;
        case CmpNE: *out = (a != b || std::isnan(a) || std::isnan(b)) ? 1.0 : 0.0; return true;
        case IsNan: *out = std::isnan(a) ? 1.0 : 0.0; return true;
        case IsFinite: *out = std::isfinite(a) ? 1.0 : 0.0; return true;
        case IsInf: *out = std::isinf(a) ? 1.0 : 0.0; return true;
        // Operand a is the condition and b the value for the true branch. The value is passed on
        // whatever the condition says; the paired IfFalse makes the choice.
        case IfTrue: *out = b; return true;
        // Selects between the paired IfTrue's value and its own operand b. If the IfTrue carried 3
        // and b is 5, a condition of 1 yields 3 and a condition of 0 yields 5.
        case IfFalse: {
            if (!report_in_range(s, e.pair)) return false;
            u64 k = static_cast<u64>(e.pair) - s->begin;
            // The pair must have been evaluated even when the condition would pick b, otherwise
            // this entry has no value either.
            if (!s->evaluated.data[k]) return false;
            *out = truth(a) ? s->values.data[k] : b;
            return true;
        }
        case Atan2TT: *out = std::atan2(a, b); return true;
        case CbrtT: *out = std::cbrt(a); return true;
        case Expm1T: *out = std::expm1(a); return true;
        case Log1pT: *out = std::log1p(a); return true;
        case FloorT: *out = std::floor(a); return true;
        case CeilT: *out = std::ceil(a); return true;
        case TruncT: *out = std::trunc(a); return true;
        case AbsT: *out = std::fabs(a); return true;
        // Ties and comparisons with NaN are false, so both this and MinTT then return the first
        // operand: a = 1 with b = NaN gives 1, but a = NaN with b = 1 gives NaN.
        case MaxTT: *out = a < b ? b : a; return true;
        case MinTT: *out = a > b ? b : a; return true;
        default: return false;
    }
}

}  // namespace

OpName op_notation(u8 opcode) { return op_name(opcode); }

// Finds name as a whole identifier, not as part of a longer one. For the name x in "max = x", the
// hit at offset 2 is rejected because a precedes it, and the one at offset 6 is accepted.
bool line_has_identifier(const char* line, u64 n, const char* name) {
    u64 m = std::strlen(name);
    if (m == 0 || m > n) return false;
    for (u64 at = 0; at + m <= n; ++at) {
        if (std::memcmp(line + at, name, m) != 0) continue;
        // The tests for the line's start and end come first, so neither neighbour is read outside
        // the n characters of the line.
        bool before_ok = at == 0 || !is_ident_char(line[at - 1]);
        bool after_ok = at + m == n || !is_ident_char(line[at + m]);
        if (before_ok && after_ok) return true;
    }
    return false;
}

void report_state_init(ReportState* s, const Tape* tape, const VEXAPI_ReportOptions* options) {
    *s = ReportState{};
    s->tape = tape;
    // Copies the whole struct only when the caller declares the larger size; any other size copies
    // the shorter form, and the remaining fields keep what the reset above gave them. The reset
    // must therefore come first.
    std::memcpy(&s->options, options, options->size == VEXAPI_ReportOptions_SizeWithValues
                                          ? sizeof(VEXAPI_ReportOptions)
                                          : static_cast<size_t>(VEXAPI_ReportOptions_Size));
    s->source_model = (s->options.flags & VEXAPI_ReportFlag_SourceModel) ? 1 : 0;
    // The call sites of a loaded tape name the paths its stream carries: those files are read only
    // on the caller's explicit request.
    const bool allowed = !tape->loaded || (s->options.flags & VEXAPI_ReportFlag_LoadedSource);
    // The NoSource flag wins even if LoadedSource is also set.
    s->source = (s->options.flags & VEXAPI_ReportFlag_NoSource) || !allowed ? 0 : 1;
    s->sources.enabled = s->source;
    s->input_values = s->options.input_values;
    s->input_value_count = s->options.input_value_count;
    // Needs both a pointer and a nonzero count. When this is 0, report_forward_values leaves its
    // tables empty and no recording-time values are computed.
    s->values_given = s->input_values && s->input_value_count ? 1 : 0;
}

void report_state_free(ReportState* s) {
    text_free(&s->text);
    source_cache_free(&s->sources);
    vec_free(s->entries);
    for (int b = 0; b < 16; ++b) {
        vec_free(s->last_producer[b]);
        vec_free(s->inbound[b]);
        vec_free(s->hardcoded_rows[b]);
    }
    vec_free(s->values);
    vec_free(s->evaluated);
    vec_free(s->hardcoded);
    // Each cited file owns its own array of lines, which has to be freed before the array holding
    // the files.
    for (u64 i = 0; i < s->cited.size; ++i) vec_free(s->cited.data[i].lines);
    vec_free(s->cited);
    vec_free(s->formula_visited);
}

// Fills the state in an order the steps depend on: producers must be known before names can be
// assigned, names are checked before the caller's output names replace them, and ambiguity is
// judged on the final names. Returns false as soon as a step fails.
bool report_gather(ReportState* s) {
    const Tape* t = s->tape;
    const VEXAPI_ReportOptions& o = s->options;

    // 1. Size, pool and range.
    u64 n = VEXAPI_Ctl_TapeSize(t);
    s->entry_count = n;
    s->pool = VEXAPI_Ctl_TapeConstantsData(t);
    s->pool_count = VEXAPI_Ctl_TapeConstantsCount(t);
    if (o.kind == VEXAPI_Report_Range) {
        // Clamps the range to the tape and never lets it run backwards. With n = 10, a request of
        // begin 20 and end 5 becomes the empty range [10, 10).
        s->begin = std::min(o.range_begin, n);
        s->end = std::min(std::max(o.range_end, s->begin), n);
        // A requested range that covers the whole tape is handled like a full report, so no
        // inbound planes are allocated for it.
        s->range = s->begin > 0 || s->end < n;
    } else {
        s->begin = 0;
        s->end = n;
        s->range = 0;
    }

    // 2. Per-bank tables.
    for (u32 b = 0; b < 16; ++b) {
        // One slot more than the bank's count, so that a slot number equal to the count still
        // fits.
        u64 slots = VEXAPI_Ctl_TapeBankCount(t, b) + 1;
        if (!rarr_assign(s->last_producer[b], slots, i64{-1})) return false;
        if (s->range && !rarr_resize_zero(s->inbound[b], slots)) return false;
    }

    // 3. Results made before the range are inbound values.
    if (s->range) {
        for (u64 i = 0; i < s->begin; ++i) {
            DecodedEntry d;
            // An unreadable entry before the range is merely skipped, whereas one inside the range
            // makes the gathering fail in step 5.
            if (!VEXAPI_Ctl_TapeGetEntry(t, i, &d)) continue;
            if (d.opcode == DeallocVar || d.arity < 1) continue;
            GrowArray<u8>& plane = s->inbound[code_bank(d.result)];
            if (slot_within(plane, d.result)) plane.data[code_slot(d.result)] = 1;
        }
    }

    // 4. The entry table.
    if (!rarr_resize_zero(s->entries, s->end - s->begin)) return false;

    // 5. Producers, consumers, pair links, names.
    for (u64 i = s->begin; i < s->end; ++i) {
        ReportEntry& e = report_entry(s, i);
        // The table was zeroed, and 0 is a valid entry index, so the links must be set to -1 to
        // mean that there is none.
        e.producer[0] = e.producer[1] = e.pair = -1;
        DecodedEntry d;
        if (!VEXAPI_Ctl_TapeGetEntry(t, i, &d)) return false;
        e.opcode = d.opcode;
        e.arity = d.arity;
        e.result = d.result;
        e.operand[0] = d.operand1;
        e.operand[1] = d.operand2;
        e.site = d.site;
        if (e.site) ++s->attributed;

        // Operands are resolved before this entry's own result is recorded. If entry 3 wrote a
        // slot that entry 7 both reads and overwrites, entry 7 links to 3, and only later readers
        // link to 7.
        u64 k = min_arity2(e);
        for (u64 j = 0; j < k; ++j) {
            u64 v = e.operand[j];
            const GrowArray<i64>& table = s->last_producer[code_bank(v)];
            // Bank 0 holds constants, which no entry produces.
            if (code_bank(v) == 0 || !slot_within(table, v)) continue;
            i64 p = table.data[code_slot(v)];
            if (report_in_range(s, p)) {
                e.producer[j] = p;
                // Counts uses, not distinct users: an entry that reads the same value twice adds
                // two.
                ++report_entry(s, static_cast<u64>(p)).consumers;
            }
        }
        // A false branch is paired only with a true branch directly before it that writes the same
        // result. The i > begin test keeps i - 1 inside the entry table.
        if ((e.opcode == IfFalse || e.opcode == BoolIfFalse || e.opcode == iIntIfFalse) && i > s->begin) {
            ReportEntry& prev = report_entry(s, i - 1);
            if ((prev.opcode == IfTrue || prev.opcode == BoolIfTrue || prev.opcode == iIntIfTrue) &&
                prev.result == e.result) {
                e.pair = static_cast<i64>(i - 1);
                // The false branch draws on the true branch's value without naming it as an
                // operand, so the use is counted here.
                ++prev.consumers;
            }
        }
        if (e.opcode != DeallocVar && e.arity >= 1) {
            GrowArray<i64>& table = s->last_producer[code_bank(e.result)];
            // The latest writer replaces the earlier one. Deallocations do not clear the slot, so
            // after the loop the table still gives the last producer, which step 7 relies on.
            if (slot_within(table, e.result)) table.data[code_slot(e.result)] = static_cast<i64>(i);
        }

        // Names: a consumer whose call site names its operands names their producers, unless one
        // of its operands is a constant.
        if (e.site && e.arity >= 1) {
            bool constant_operand = false;
            for (u64 j = 0; j < k; ++j) constant_operand |= code_bank(e.operand[j]) == 0;
            if (!constant_operand) {
                for (u64 j = 0; j < k; ++j) {
                    const char* field = j == 0 ? e.site->text1 : e.site->text2;
                    if (e.producer[j] < 0 || !field) continue;
                    ReportEntry& p = report_entry(s, static_cast<u64>(e.producer[j]));
                    // The first consumer to supply a name wins; later ones do not replace it.
                    if (!p.name) p.name = field;
                }
            }
        }
    }

    // 6. Names against the source.
    corroborate_names(s);
    if (s->sources.failed) return false;

    // 7. Caller-named outputs (never corroborated; a later row naming the same entry wins).
    for (u64 r = 0; r < o.output_count; ++r) {
        u64 v = o.outputs[r].var_idx;
        const GrowArray<i64>& table = s->last_producer[code_bank(v)];
        if (!slot_within(table, v)) continue;
        i64 p = table.data[code_slot(v)];
        if (!report_in_range(s, p)) continue;
        ReportEntry& e = report_entry(s, static_cast<u64>(p));
        // Replaces whatever name the entry had, and a null name from the caller clears it.
        e.name = o.outputs[r].name;
        e.output = 1;
    }

    // 8. Names borne by several entries.
    if (!mark_ambiguous(s)) return false;

    // 9. Hardcoded parameters.
    return report_find_hardcoded(s);
}

// Looks up a value no entry in the range produced: first the value stored with an input mark, then
// the bank's frozen plane. Returns false and leaves *out alone when neither covers the slot.
bool report_leaf_value(const ReportState* s, u64 v, double* out) {
    const Tape* t = s->tape;
    u8 bank = code_bank(v);
    u64 slot = code_slot(v);
    const GrowArray<i32>& sites = t->input_mark_sites[bank];
    // A site of -1 means the slot has no mark. The value table is bounds-checked separately from
    // the site table.
    if (slot < sites.size && sites.data[slot] != -1 &&
        call_site_record_at(t, static_cast<u32>(sites.data[slot])) && slot < t->input_mark_values[bank].size) {
        *out = t->input_mark_values[bank].data[slot];
        return true;
    }
    const double* frozen = VEXAPI_Ctl_TapeFrozenValuePlane(t, bank);
    if (frozen && slot < VEXAPI_Ctl_TapeFrozenValueCount(t, bank)) {
        *out = frozen[slot];
        return true;
    }
    return false;
}

bool report_operand_value(const ReportState* s, u64 v, i64 p, double* out) {
    if (report_in_range(s, p)) {
        u64 k = static_cast<u64>(p) - s->begin;
        // The table is empty when no input values were given, so its size is tested before it is
        // indexed.
        if (!s->evaluated.size || !s->evaluated.data[k]) return false;
        *out = s->values.data[k];
        return true;
    }
    u8 bank = code_bank(v);
    if (s->range) {
        const GrowArray<u8>& plane = s->inbound[bank];
        // The value was computed before the range began, so it is reported as unknown and not
        // mistaken for an input.
        if (slot_within(plane, v) && plane.data[code_slot(v)]) return false;
    }
    if (bank != 0) {
        const VEXAPI_ReportOptions& o = s->options;
        // Uses the smaller count, so that a value array shorter than the input list is not read
        // past its end: 5 inputs with 3 values search 3 rows.
        u64 rows = std::min(o.input_count, s->input_value_count);
        if (s->values_given)
            for (u64 r = 0; r < rows; ++r)
                if (o.inputs[r].var_idx == v) {
                    *out = s->input_values[r];
                    return true;
                }
        return report_leaf_value(s, v, out);
    }
    if (!s->pool || code_slot(v) >= s->pool_count) return false;
    // Copies the bits of the pool element into the double without converting them.
    std::memcpy(out, &s->pool[code_slot(v)], sizeof(double));
    return true;
}

// Walks the range in tape order, so an operand's producer has been tried before its consumers.
// Returns false only on allocation failure; entries that could not be evaluated are just left
// unmarked.
bool report_forward_values(ReportState* s) {
    if (!s->values_given) return true;
    u64 n = s->end - s->begin;
    if (!rarr_resize_zero(s->values, n) || !rarr_resize_zero(s->evaluated, n)) return false;
    for (u64 i = s->begin; i < s->end; ++i) {
        const ReportEntry& e = report_entry(s, i);
        double a = 0, b = 0;
        bool have_a = e.arity >= 1 && report_operand_value(s, e.operand[0], e.producer[0], &a);
        bool have_b = e.arity >= 2 && report_operand_value(s, e.operand[1], e.producer[1], &b);
        // IfTrue passes b through without using its condition, so b alone is enough. Other entries
        // need each operand their arity calls for, and an arity of 0 needs none.
        bool ready = e.opcode == IfTrue ? have_b : (e.arity == 0 || have_a) && (e.arity < 2 || have_b);
        double value = 0;
        if (ready && evaluate_entry(s, e, a, b, &value)) {
            s->values.data[i - s->begin] = value;
            s->evaluated.data[i - s->begin] = 1;
        }
    }
    return true;
}

// Tries the sources of a name in order: a constant's number, the caller's input name, the declared
// name of a hardcoded parameter, and finally the plain variable text.
void format_operand(const ReportState* s, u64 v, ReportText* t) {
    u8 bank = code_bank(v);
    u64 slot = code_slot(v);
    if (bank == 0) {
        if (s->pool && slot < s->pool_count) {
            double x;
            std::memcpy(&x, &s->pool[slot], sizeof x);
            char buf[64];
            format_number(x, buf, sizeof buf);
            text_puts(t, buf);
        } else {
            text_printf(t, "const[%llu]", static_cast<unsigned long long>(slot));
        }
        return;
    }
    const VEXAPI_ReportOptions& o = s->options;
    for (u64 r = 0; r < o.input_count; ++r) {
        if (o.inputs[r].var_idx != v) continue;
        if (o.inputs[r].name) {
            text_puts(t, o.inputs[r].name);
            return;
        }
        // The first row for this variable decides; if it has no name, the search stops and the
        // later fallbacks apply.
        break;
    }
    const GrowArray<i64>& rows = s->hardcoded_rows[bank];
    if (slot < rows.size && rows.data[slot] >= 0 && static_cast<u64>(rows.data[slot]) < s->hardcoded.size) {
        const HardcodedParam& h = s->hardcoded.data[rows.data[slot]];
        const char* declared = h.mark_site ? h.mark_site->text5 : nullptr;
        // The declared name is used only when the parameter's names agree. One that is not unique
        // gets the variable text appended after an @ to tell it apart.
        if (!h.names_differ && declared && declared[0]) {
            text_puts(t, declared);
            if (h.name_not_unique) text_printf(t, "@%s", VarText(v).text);
            return;
        }
    }
    text_puts(t, VarText(v).text);
}

// Entry 12 prints as t12 when unnamed, as rate when it alone bears that name, and as rate@t12 when
// the name is ambiguous.
void format_entry_ref(const ReportState* s, u64 i, ReportText* t) {
    const ReportEntry& e = report_entry(s, i);
    if (e.name) {
        text_puts(t, e.name);
        if (e.ambiguous) text_printf(t, "@t%llu", static_cast<unsigned long long>(i));
    } else {
        text_printf(t, "t%llu", static_cast<unsigned long long>(i));
    }
}

}  // namespace vexang
