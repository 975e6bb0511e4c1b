// Entries as algebra: the referenced entries of an output formula, the folded rendering that
// inlines single-use unnamed temporaries within fixed limits, and the flat rendering of one entry.
#include <algorithm>
#include <cstring>

#include "report/report_full.h"

namespace vexang {

namespace {

struct RefFrame {
    u64 entry;
    u8 next;  // next candidate: 0, 1 producers, 2 pair link
};

// The k-th candidate of the formula walk from entry e: producer 1, producer 2, pair link; -2 when
// exhausted.
i64 ref_candidate(const ReportEntry& e, u8 k) {
    u8 operands = e.arity < 2 ? e.arity : 2;
    if (k < operands) return e.producer[k];
    if (k == operands) return e.pair;
    return -2;
}

bool inlinable(const ReportState* s, const ReportEntry& e, u32 depth) {
    return !e.name && e.consumers == 1 && s->inline_budget < kInlineBudget && depth < kFoldDepth;
}

// Appends sub to t (wrapped in parentheses when it holds a space) and frees sub; a failed sub fails t.
void take_operand(ReportText* t, ReportText* sub) {
    if (sub->failed) {
        t->failed = 1;
    } else {
        bool spaced = sub->length && std::memchr(sub->data, ' ', sub->length);
        if (spaced) text_puts(t, "(");
        text_append(t, sub->data, sub->length);
        if (spaced) text_puts(t, ")");
    }
    text_free(sub);
}

const char* function_or_mnemonic(const OpName& n) { return n.function ? n.function : n.mnemonic; }

// Negation is written as a prefix "-" without parentheses.
bool is_negation(const OpName& n) { return n.function && std::strcmp(n.function, "-") == 0; }

// The if_else true value of entry i by reference: its partner, or i's own result when the
// partner lies outside the range.
void pair_true_ref(const ReportState* s, u64 i, ReportText* t) {
    const ReportEntry& e = report_entry(s, i);
    if (report_in_range(s, e.pair))
        format_entry_ref(s, static_cast<u64>(e.pair), t);
    else
        format_operand(s, e.result, t);
}

}  // namespace

void collect_formula_refs(ReportState* s, u64 entry, GrowArray<u64>* list) {
    u64 n = s->end - s->begin;
    if (s->formula_visited.size != n && !rarr_resize_zero(s->formula_visited, n)) {
        s->failed = 1;
        return;
    }
    u64 first = list->size;
    GrowArray<RefFrame> stack{};
    if (!rarr_push(stack, RefFrame{entry, 0})) s->failed = 1;
    while (!s->failed && stack.size) {
        RefFrame& top = stack.data[stack.size - 1];
        i64 p = stack.size > kRefFrames ? -2 : ref_candidate(report_entry(s, top.entry), top.next);
        if (p == -2) {
            --stack.size;
            continue;
        }
        ++top.next;
        if (!report_in_range(s, p)) continue;
        u64 q = static_cast<u64>(p);
        const ReportEntry& e = report_entry(s, q);
        if (e.name || e.consumers != 1) {
            u8& seen = s->formula_visited.data[q - s->begin];
            if (seen) continue;
            seen = 1;
            if (!rarr_push(*list, q)) {
                s->failed = 1;
                break;
            }
        }
        if (!rarr_push(stack, RefFrame{q, 0})) s->failed = 1;
    }
    vec_free(stack);
    // The visited bytes are only set on listed entries: clear them for the next formula.
    for (u64 k = first; k < list->size; ++k) s->formula_visited.data[list->data[k] - s->begin] = 0;
    if (!s->failed) std::sort(list->data + first, list->data + list->size);
}

void render_operand_folded(ReportState* s, u64 v, i64 p, u32 depth, ReportText* t) {
    if (!report_in_range(s, p)) {
        format_operand(s, v, t);
        return;
    }
    u64 q = static_cast<u64>(p);
    if (!inlinable(s, report_entry(s, q), depth)) {
        format_entry_ref(s, q, t);
        return;
    }
    ++s->inline_budget;
    ReportText sub{};
    render_entry_folded(s, q, depth + 1, &sub);
    take_operand(t, &sub);
}

void render_entry_folded(ReportState* s, u64 i, u32 depth, ReportText* t) {
    const ReportEntry& e = report_entry(s, i);
    OpName n = op_notation(e.opcode);
    if (e.arity == 1) {
        bool negation = is_negation(n);
        text_puts(t, negation ? "-" : function_or_mnemonic(n));
        if (!negation) text_puts(t, "(");
        render_operand_folded(s, e.operand[0], e.producer[0], depth, t);
        if (!negation) text_puts(t, ")");
        return;
    }
    if (n.op) {
        render_operand_folded(s, e.operand[0], e.producer[0], depth, t);
        text_printf(t, " %s ", n.op);
        render_operand_folded(s, e.operand[1], e.producer[1], depth, t);
        return;
    }
    if (e.pair < 0) {
        text_puts(t, function_or_mnemonic(n));
        text_puts(t, "(");
        render_operand_folded(s, e.operand[0], e.producer[0], depth, t);
        text_puts(t, ", ");
        render_operand_folded(s, e.operand[1], e.producer[1], depth, t);
        text_puts(t, ")");
        return;
    }
    // A select pair: the condition and the false value come first, then the partner's true value.
    text_puts(t, "if_else(");
    render_operand_folded(s, e.operand[0], e.producer[0], depth, t);
    text_puts(t, ", ");
    ReportText b{};
    render_operand_folded(s, e.operand[1], e.producer[1], depth, &b);
    if (report_in_range(s, e.pair) && inlinable(s, report_entry(s, static_cast<u64>(e.pair)), depth)) {
        const ReportEntry& q = report_entry(s, static_cast<u64>(e.pair));
        ++s->inline_budget;
        render_operand_folded(s, q.operand[1], q.producer[1], depth + 1, t);
    } else {
        pair_true_ref(s, i, t);
    }
    text_puts(t, ", ");
    if (b.failed) t->failed = 1;
    text_append(t, b.data, b.length);
    text_free(&b);
    text_puts(t, ")");
}

void render_entry_flat(const ReportState* s, u64 i, ReportText* t) {
    const ReportEntry& e = report_entry(s, i);
    OpName n = op_notation(e.opcode);
    auto operand = [&](int j) {
        if (report_in_range(s, e.producer[j]))
            format_entry_ref(s, static_cast<u64>(e.producer[j]), t);
        else
            format_operand(s, e.operand[j], t);
    };
    if (e.arity == 1) {
        bool negation = is_negation(n);
        text_puts(t, negation ? "-" : function_or_mnemonic(n));
        if (!negation) text_puts(t, "(");
        operand(0);
        if (!negation) text_puts(t, ")");
        return;
    }
    if (n.op) {
        operand(0);
        text_printf(t, " %s ", n.op);
        operand(1);
        return;
    }
    text_puts(t, e.pair < 0 ? function_or_mnemonic(n) : "if_else");
    text_puts(t, "(");
    operand(0);
    text_puts(t, ", ");
    if (e.pair >= 0) {
        pair_true_ref(s, i, t);
        text_puts(t, ", ");
    }
    operand(1);
    text_puts(t, ")");
}

}  // namespace vexang
