// The state of one full or range report and the operations that gather its data before the
// first line is written: the entry table with producers, consumers, pair links and names, the
// recording-time values of a forward walk, and the formatting helpers the writers share.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "recording/tape.h"
#include "report/report_text.h"
#include "report/source_cache.h"
#include "vexaNG/apiNG_report.h"

namespace vexang {

// One entry of the report's range: the decoded entry extended by the report.
struct ReportEntry {
    u8 opcode;
    u8 arity;
    u8 output;     // produces a caller-named output
    u8 ambiguous;  // another entry of the range bears the same name
    u32 consumers; // uses as a producer or pair link by later entries of the range
    u64 result;
    u64 operand[2];
    const CallSiteRecord* site;
    i64 producer[2];  // entry index of the in-range producer of each operand, or -1
    i64 pair;         // IfFalse-family entry: the entry index of its IfTrue-family partner, or -1
    const char* name; // the name shown for the value this entry produced; null for a temporary
};

// One hardcoded parameter: the leaves marked at one source site that the caller did not name.
struct HardcodedParam {
    const CallSiteRecord* mark_site;
    u64 first_var;
    u64 times;
    u64 read_back;
    u64 nan_count;
    double first_value;
    double minimum;
    double maximum;
    u8 all_equal;
    u8 names_differ;
    u8 name_not_unique;
};

// One distinct call-site file path the range cites, in order of first citation.
struct CitedFile {
    const char* path;      // as recorded
    GrowArray<u32> lines;  // cited line numbers; sorted and distinct once the census pass is over
};

struct ReportState {
    const Tape* tape;
    VEXAPI_ReportOptions options;  // the caller's options; the 72-byte form with the values zeroed
    ReportText text;
    SourceFileCache sources;
    u8 source_model;  // flags bit 0
    u8 source;        // flags bit 1 clear
    u8 failed;

    u64 entry_count;  // entries of the tape
    u64 begin, end;   // the clamped range
    u8 range;         // the range is not the whole tape

    const u64* pool;  // constant pool (double bit patterns)
    u64 pool_count;

    GrowArray<ReportEntry> entries;     // one per entry of [begin, end)
    GrowArray<i64> last_producer[16];   // per bank, bank count + 1 slots
    GrowArray<u8> inbound[16];          // range reports: slots produced before the range

    u64 attributed;
    u64 names_kept, names_dropped, names_unchecked;
    u64 inline_budget;

    const double* input_values;
    u64 input_value_count;
    u8 values_given;
    GrowArray<double> values;  // per range entry, when values are given
    GrowArray<u8> evaluated;

    GrowArray<HardcodedParam> hardcoded;
    GrowArray<i64> hardcoded_rows[16];  // per bank slot: -1 unseen, -2 not a parameter, else the row

    GrowArray<CitedFile> cited;      // the full report's census of cited files
    GrowArray<u8> formula_visited;   // per range entry: listed by the current formula reference walk
};

// Sets up the state of one full or range report over validated options (size 72 or 88).
void report_state_init(ReportState* s, const Tape* tape, const VEXAPI_ReportOptions* options);
// Frees every working array, the text and the source cache.
void report_state_free(ReportState* s);

// Range clamp, entry table, producers, consumers, pair links, names, hardcoded parameters;
// false when the report fails.
bool report_gather(ReportState* s);
// The forward walk over the caller's values; true without work when no values are given.
bool report_forward_values(ReportState* s);
// The recording-time value of operand v whose producer index is p.
bool report_operand_value(const ReportState* s, u64 v, i64 p, double* out);
// The recording-time value of a leaf: its input-mark value, else its frozen value.
bool report_leaf_value(const ReportState* s, u64 v, double* out);

// Finds the hardcoded parameters of the range (rows and per-bank slot tables); false on failure.
bool report_find_hardcoded(ReportState* s);

// Writes the whole full or range body; sets the failed byte on failure.
void tape_report_full(ReportState* s);

// Operand v as the reports write it: a constant's value, the caller's input name, a hardcoded
// parameter's declared name, or "bank#slot".
void format_operand(const ReportState* s, u64 v, ReportText* t);
// Entry i as a reference: its name (with "@t<i>" when ambiguous), or "t<i>".
void format_entry_ref(const ReportState* s, u64 i, ReportText* t);

// How an opcode is written: mnemonic, infix operator or null, function name or null.
OpName op_notation(u8 opcode);

// The row of entry i (i in [begin, end)).
inline ReportEntry& report_entry(ReportState* s, u64 i) { return s->entries.data[i - s->begin]; }
inline const ReportEntry& report_entry(const ReportState* s, u64 i) { return s->entries.data[i - s->begin]; }
inline bool report_in_range(const ReportState* s, i64 p) {
    return p >= 0 && static_cast<u64>(p) >= s->begin && static_cast<u64>(p) < s->end;
}

// "bank#slot" of a varIdx, as the reports print variables.
struct VarText {
    char text[48];
    explicit VarText(u64 v) {
        std::snprintf(text, sizeof text, "%s#%llu", kBankNames[code_bank(v)], static_cast<unsigned long long>(code_slot(v)));
    }
};

// A name with the index of what bears it (an entry, a hardcoded-parameter row).
struct NamedIndex {
    const char* name;
    u64 index;
};

// Sorts the names (byte comparison, then index) and calls mark(index) on every member of a run
// of two or more equal names.
template <class Mark>
void mark_name_runs(NamedIndex* named, u64 n, Mark mark) {
    std::sort(named, named + n, [](const NamedIndex& a, const NamedIndex& b) {
        int c = std::strcmp(a.name, b.name);
        return c != 0 ? c < 0 : a.index < b.index;
    });
    for (u64 k = 0; k < n;) {
        u64 j = k + 1;
        while (j < n && std::strcmp(named[j].name, named[k].name) == 0) ++j;
        if (j - k >= 2)
            for (u64 m = k; m < j; ++m) mark(named[m].index);
        k = j;
    }
}

// Whether name occurs in the n bytes at line as a whole identifier (no letter, digit or "_"
// directly before or after it).
bool line_has_identifier(const char* line, u64 n, const char* name);

}  // namespace vexang
