#include "compile/analyses/block_reads.h"

#include <algorithm>
#include <initializer_list>

#include "blocks/cb_client_node.h"
#include "blocks/cb_solver_node.h"
#include "compile/analyses/segment_walk.h"

namespace vexang {
namespace {

using namespace analyses;

// The segments a block covers for its reads; false for a block that reads nothing of the tape.
bool block_segments(const CBNode* node, u64 n, u64* first, u64* last) {
    // One without segments of its own reads at the end of the segment before it.
    if (node->seg_end > node->seg_begin) {
        *first = node->seg_begin;
        *last = node->seg_end - 1;
    } else if (node->seg_begin > 0) {
        *first = *last = node->seg_begin - 1;
    } else {
        return false;
    }
    return *last < n;
}

}  // namespace

bool index_by_segment(const GrowArray<u64>& seg, u64 n, GrowArray<u64>* order, GrowArray<u64>* begin) {
    if (!vec_resize_zero(*begin, n + 1) || !vec_resize_zero(*order, seg.size)) return false;
    for (u64 i = 0; i < seg.size; ++i) begin->data[seg.data[i] + 1] += 1;
    for (u64 s = 0; s < n; ++s) begin->data[s + 1] += begin->data[s];
    for (u64 i = 0; i < seg.size; ++i) order->data[begin->data[seg.data[i]]++] = i;
    // The fill advanced each start to the next segment's: shift them back.
    for (u64 s = n; s > 0; --s) begin->data[s] = begin->data[s - 1];
    begin->data[0] = 0;
    return true;
}

void client_spans_free(ClientSpans* s) {
    if (!s) return;
    vec_free(s->start);
    vec_free(s->end_max);
    vec_free(s->end_seg);
}

bool collect_client_spans(const Tape* t, ClientSpans* out) {
    *out = ClientSpans{};
    struct Span {
        u64 start, end, last;
    };
    GrowArray<Span> spans{};
    const u64 n = segment_count(t);
    bool ok = true;
    for (u64 i = 0; i < cb_node_count(t) && ok; ++i) {
        CBNode* node = cb_node_at(t, i);
        u64 first, last;
        if (!node || !node->as_client() || !block_segments(node, n, &first, &last)) continue;
        // An empty block starts where it runs, at the end of the segment before it: a variable
        // released earlier in that segment is gone by then.
        const u64 start = node->seg_end > node->seg_begin ? segment_start(t, first) : segment_end(t, last);
        ok = vec_push(spans, Span{start, segment_end(t, last), last});
    }
    if (ok && spans.size) {
        std::sort(spans.data, spans.data + spans.size, [](const Span& a, const Span& b) { return a.start < b.start; });
        ok = vec_resize_zero(out->start, spans.size) && vec_resize_zero(out->end_max, spans.size) &&
             vec_resize_zero(out->end_seg, spans.size);
        for (u64 i = 0; ok && i < spans.size; ++i) {
            out->start.data[i] = spans.data[i].start;
            const bool later = i == 0 || spans.data[i].end > out->end_max.data[i - 1];
            out->end_max.data[i] = later ? spans.data[i].end : out->end_max.data[i - 1];
            out->end_seg.data[i] = later ? spans.data[i].last : out->end_seg.data[i - 1];
        }
    }
    vec_free(spans);
    if (!ok) client_spans_free(out);
    return ok;
}

u64 client_read_end(const ClientSpans& s, u64 birth, u64 last_alive, u64* seg) {
    // The blocks that start while the variable lives, or before its birth: one of the latter
    // that ends after the birth holds the variable inside its range, which it reads as well. A
    // block that starts at the release's own position (no record between them) runs before the
    // release and reads the variable too.
    const u64 released_at = last_alive == ~u64{0} ? last_alive : last_alive + 1;
    const u64* end = std::upper_bound(s.start.data, s.start.data + s.start.size, released_at);
    if (end == s.start.data) return 0;
    const u64 k = static_cast<u64>(end - s.start.data) - 1;
    if (s.end_max.data[k] <= birth) return 0;
    *seg = s.end_seg.data[k];
    return s.end_max.data[k];
}

void block_reads_free(BlockReads* r) {
    if (!r) return;
    vec_free(r->codes);
    vec_free(r->codes_end);
    vec_free(r->first_seg);
    vec_free(r->last_seg);
    vec_free(r->by_first);
    vec_free(r->first_begin);
    vec_free(r->by_last);
    vec_free(r->last_begin);
}

bool collect_block_reads(const Tape* t, BlockReads* out) {
    *out = BlockReads{};
    const u64 n = segment_count(t);
    bool ok = true;
    auto take = [&](u64 c) {
        if (ok && c != 0 && code_bank(c) != 0) ok = vec_push(out->codes, c);
    };
    for (u64 i = 0; i < cb_node_count(t) && ok; ++i) {
        CBNode* node = cb_node_at(t, i);
        if (!node || node->is_sequential()) continue;
        u64 first, last;
        if (!block_segments(node, n, &first, &last)) continue;
        const u64 before = out->codes.size;
        if (const CBNewtonNode* nn = node->as_newton()) {
            for (u64 c : {nn->config.x, nn->config.residual, nn->config.initial_guess}) take(c);
        } else if (const CBBrentNode* bn = node->as_brent()) {
            for (u64 c : {bn->config.x, bn->config.residual, bn->config.lo, bn->config.hi}) take(c);
        } else if (const CBLMNode* lm = node->as_lm()) {
            for (u64 j = 0; j < lm->unknowns.size; ++j) take(lm->unknowns.data[j]);
            for (u64 j = 0; j < lm->residuals.size; ++j) take(lm->residuals.data[j]);
        } else if (node->as_client() && node->seg_end > node->seg_begin) {
            ForwardCursor cur(t, segment_start(t, first), segment_end(t, last));
            DecodedEntry e;
            while (ok && cur.next(&e)) {
                take(e.result);
                if (e.opcode == DeallocVar) continue;
                take(e.operand1);
                if (e.arity >= 2) take(e.operand2);
                for_each_array_element_code(t, e, take);
            }
        }
        if (!ok) break;
        if (out->codes.size == before) continue;
        ok = vec_push(out->codes_end, out->codes.size) && vec_push(out->first_seg, first) &&
             vec_push(out->last_seg, last);
    }
    ok = ok && index_by_segment(out->first_seg, n, &out->by_first, &out->first_begin) &&
         index_by_segment(out->last_seg, n, &out->by_last, &out->last_begin);
    if (!ok) block_reads_free(out);
    return ok;
}

}  // namespace vexang
