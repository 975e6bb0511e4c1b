// Hardcoded parameters: leaves the model consumed that the caller did not name as inputs but that
// were marked at a source location (literals written into the client's source). They are grouped
// by source site, read back from the tape, and lend their declared names to every use.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "report/report_format.h"
#include "report/report_full.h"
#include "report/report_texts.h"

namespace vexang {

namespace {

// A slot of a hardcoded_rows table holds a row index when it is zero or above, otherwise one of
// these negative states. collect_leaves looks further only at kUnseen, so a variable used many
// times is decided once.
constexpr i64 kUnseen = -1;
constexpr i64 kNotParameter = -2;
// A passing state: report_find_hardcoded replaces it with the row index once the groups are built.
constexpr i64 kCollected = -3;

struct Leaf {
    u64 var;
    const CallSiteRecord* site;
    // Position in order of first use, which keeps that order recoverable after the leaves are
    // sorted by site.
    u64 sequence;
};

struct LeafGroup {
    u64 first;  // index of its first leaf in the sorted leaves
    u64 count;
    // Sequence of its first leaf, the smallest in the group because leaves of one site are sorted
    // by sequence.
    u64 sequence;
};

const char* or_empty(const char* s) { return s ? s : ""; }

bool present(const char* name) { return name && name[0]; }

// Sites are ordered by file, line, column and function; same_site is the grouping test.
int compare_sites(const CallSiteRecord* a, const CallSiteRecord* b) {
    // Both files must be non-null, which collect_leaves ensures by admitting only sites with a
    // file. The function may be null and then compares like "".
    if (int c = std::strcmp(a->file, b->file)) return c;
    if (a->line != b->line) return a->line < b->line ? -1 : 1;
    if (a->column != b->column) return a->column < b->column ? -1 : 1;
    return std::strcmp(or_empty(a->function), or_empty(b->function));
}

// The caller names v as an input: 1 named, 0 a matching row without a name, -1 no row.
int caller_named(const ReportState* s, u64 v) {
    const VEXAPI_ReportOptions& o = s->options;
    // The first row with this variable decides. Only a null name gives 0; an empty text still
    // counts as named.
    for (u64 r = 0; r < o.input_count; ++r)
        if (o.inputs[r].var_idx == v) return o.inputs[r].name ? 1 : 0;
    return -1;
}

void set_slot(GrowArray<i64>& table, u64 v, i64 value) {
    if (code_slot(v) < table.size) table.data[code_slot(v)] = value;
}

// Collects the unnamed marked leaves of the range in order of first use.
bool collect_leaves(ReportState* s, GrowArray<Leaf>* leaves) {
    for (u64 i = s->begin; i < s->end; ++i) {
        const ReportEntry& e = report_entry(s, i);
        // Only the first two operands are looked at, whatever the arity.
        u64 k = e.arity < 2 ? e.arity : 2;
        for (u64 j = 0; j < k; ++j) {
            u64 v = e.operand[j];
            u8 bank = code_bank(v);
            // A producer other than -1 means the operand is not a leaf.
            if (bank == 0 || e.producer[j] != -1) continue;
            GrowArray<i64>& table = s->hardcoded_rows[bank];
            bool within = code_slot(v) < table.size;
            if (within && table.data[code_slot(v)] != kUnseen) continue;
            // A result of 0 falls through, so an input passed without a name can still become a
            // hardcoded parameter.
            if (caller_named(s, v) == 1) {
                set_slot(table, v, kNotParameter);
                continue;
            }
            const CallSiteRecord* site = VEXAPI_Ctl_TapeMarkDbg(s->tape, v);
            if (site && site->file) {
                if (!rarr_push(*leaves, Leaf{v, site, leaves->size})) return false;
                set_slot(table, v, kCollected);
            } else {
                // Remembered as well, so that later uses of an unmarked leaf skip the input scan
                // and the mark lookup.
                set_slot(table, v, kNotParameter);
            }
        }
    }
    return true;
}

// One row from the leaves [first, first + count) of a group.
HardcodedParam make_row(const ReportState* s, const Leaf* leaf, u64 count) {
    // Needs count of at least 1, since leaf[0] supplies the site, the first variable and the
    // reference name. For values 1.0, 2.0 and NaN the row ends with read_back 3, all_equal 0,
    // minimum 1.0, maximum 2.0 and nan_count 1.
    HardcodedParam h{};
    h.mark_site = leaf[0].site;
    h.first_var = leaf[0].var;
    h.times = count;
    const char* first_name = leaf[0].site->text5;
    bool have_extremes = false;
    u64 first_bits = 0;
    h.all_equal = 1;
    for (u64 k = 0; k < count; ++k) {
        const char* name = leaf[k].site->text5;
        // Null and empty names count as the same absent name; a present name next to an absent one
        // is a difference.
        if (present(name) != present(first_name) ||
            (present(name) && present(first_name) && std::strcmp(name, first_name) != 0))
            h.names_differ = 1;
        double x;
        // A leaf that cannot be read still counts in times, so read_back can be smaller than
        // times.
        if (!report_leaf_value(s, leaf[k].var, &x)) continue;
        u64 bits;
        // Equality is judged on the bits: NaNs with the same bits are equal, which == would deny,
        // while 0.0 and -0.0 differ.
        std::memcpy(&bits, &x, sizeof bits);
        if (h.read_back++ == 0) {
            h.first_value = x;
            first_bits = bits;
        } else if (bits != first_bits) {
            h.all_equal = 0;
        }
        // NaN stays out of the extremes: as the first minimum it would stick, because no later x
        // compares less than it.
        if (std::isnan(x)) {
            ++h.nan_count;
            continue;
        }
        if (!have_extremes || x < h.minimum) h.minimum = x;
        if (!have_extremes || x > h.maximum) h.maximum = x;
        have_extremes = true;
    }
    // all_equal starts at 1, so without any value read it has to be withdrawn here.
    if (h.read_back == 0) h.all_equal = 0;
    return h;
}

// Rows sharing one declared name with another row are told apart by bank and slot.
bool mark_shared_names(ReportState* s) {
    GrowArray<NamedIndex> named{};
    for (u64 r = 0; r < s->hardcoded.size; ++r) {
        HardcodedParam& h = s->hardcoded.data[r];
        // Several leaves can share one name only if each was read back and all agree. With times 3
        // and read_back 2 the name is already not unique.
        if (h.times > 1 && (h.read_back != h.times || !h.all_equal)) h.name_not_unique = 1;
        const char* name = h.mark_site->text5;
        // Such a row is settled here and stays out of the comparison with the other rows' names.
        if (h.names_differ || !present(name)) {
            h.name_not_unique = 1;
            continue;
        }
        if (!rarr_push(named, NamedIndex{name, r})) break;
    }
    bool ok = !named.failed;
    if (ok) mark_name_runs(named.data, named.size, [s](u64 r) { s->hardcoded.data[r].name_not_unique = 1; });
    vec_free(named);
    return ok;
}

}  // namespace

bool report_find_hardcoded(ReportState* s) {
    // The tables must be filled with kUnseen before collect_leaves runs, because it tests and
    // updates them.
    for (u32 b = 0; b < 16; ++b)
        if (!rarr_assign(s->hardcoded_rows[b], VEXAPI_Ctl_TapeBankCount(s->tape, b) + 1, kUnseen)) return false;

    GrowArray<Leaf> leaves{};
    GrowArray<LeafGroup> groups{};
    bool ok = collect_leaves(s, &leaves);
    if (ok) {
        // std::sort is not stable, so the sequence breaks ties and puts the earliest use first in
        // each site.
        std::sort(leaves.data, leaves.data + leaves.size, [](const Leaf& a, const Leaf& b) {
            int c = compare_sites(a.site, b.site);
            return c != 0 ? c < 0 : a.sequence < b.sequence;
        });
        // Cuts the sorted leaves into runs of equal sites. Sites A, A, B give the groups {first 0,
        // count 2} and {first 2, count 1}.
        for (u64 k = 0; ok && k < leaves.size;) {
            u64 j = k + 1;
            while (j < leaves.size && compare_sites(leaves.data[j].site, leaves.data[k].site) == 0) ++j;
            ok = rarr_push(groups, LeafGroup{k, j - k, leaves.data[k].sequence});
            k = j;
        }
    }
    if (ok) {
        // Brings the groups back to order of first use. The leaves must stay where they are, since
        // each group refers to them by index.
        std::sort(groups.data, groups.data + groups.size,
                  [](const LeafGroup& a, const LeafGroup& b) { return a.sequence < b.sequence; });
        for (u64 g = 0; ok && g < groups.size; ++g) {
            const Leaf* first = leaves.data + groups.data[g].first;
            ok = rarr_push(s->hardcoded, make_row(s, first, groups.data[g].count));
            // Points every leaf of the group at its row. The index g is the row number only if
            // s->hardcoded was empty on entry.
            for (u64 k = 0; ok && k < groups.data[g].count; ++k)
                set_slot(s->hardcoded_rows[code_bank(first[k].var)], first[k].var, static_cast<i64>(g));
        }
    }
    // Runs last because it compares names across the finished rows.
    ok = ok && mark_shared_names(s);
    vec_free(leaves);
    vec_free(groups);
    return ok;
}

void write_hardcoded_params(ReportState* s) {
    if (s->hardcoded.size == 0) return;
    ReportText* t = &s->text;
    text_puts(t, report_texts::kHardcodedIntro);
    text_puts(t, s->source_model ? report_texts::kHardcodedHeadSourceModel : report_texts::kHardcodedHeadDefault);
    // Two buffers, because the minimum and maximum are passed to the same text_printf call.
    char a[64], b[64];
    for (u64 r = 0; r < s->hardcoded.size; ++r) {
        const HardcodedParam& h = s->hardcoded.data[r];
        const CallSiteRecord* site = h.mark_site;
        const VarText var(h.first_var);
        // When the leaves disagree about the name, the row is written as unnamed rather than under
        // the first leaf's name.
        if (!h.names_differ && present(site->text5)) {
            text_printf(t, "| `%s` | ", site->text5);
        } else if (s->source_model) {
            text_printf(t, report_texts::kHardcodedUnnamedSourceModel, var.text);
        } else {
            text_puts(t, report_texts::kHardcodedUnnamedDefault);
        }
        // With a source model an unnamed row already carries the variable in its first cell, and
        // this separate cell is left out.
        if (!s->source_model) text_printf(t, "%s | ", var.text);
        if (h.read_back > 0) {
            // Also covers a single leaf, and leaves that are all the same NaN.
            if (h.all_equal) {
                format_number(h.first_value, a, sizeof a);
                text_printf(t, "`%s`", a);
            } else if (h.nan_count == 0) {
                // The range is shown only without NaN, since the extremes would not tell that some
                // values lie outside them.
                format_number(h.minimum, a, sizeof a);
                format_number(h.maximum, b, sizeof b);
                text_printf(t, "`%s .. %s`", a, b);
            } else {
                text_puts(t, "_(varies)_");
            }
            if (h.read_back != h.times)
                text_printf(t, report_texts::kHardcodedPartlyReadBack, static_cast<unsigned long long>(h.read_back),
                            static_cast<unsigned long long>(h.times));
            text_puts(t, " | ");
        } else {
            text_puts(t, report_texts::kHardcodedNotReadBack);
        }
        text_printf(t, "%llu | ", static_cast<unsigned long long>(h.times));
        const char* base = path_base_name(site->file);
        text_printf(t, report_texts::kHardcodedDeclared, site->function ? site->function : "?", base ? base : "?",
                    site->line);
    }
    text_puts(t, "\n");
}

}  // namespace vexang
