#include "replay/reverse_form.h"

#include <atomic>
#include <cstring>

namespace vexang {

namespace {

// The pointer a tape holds after its first one-lane reverse: reversed once, no form yet.
ReverseForm g_reversed_once;

// Per opcode: the rule of its HH form (two operands) or H form (one), 0 for an op without a
// common rule; kUnary marks the one-operand ones.
constexpr u8 kUnary = 0x80;
struct OpRules {
    u8 first[256];
    constexpr OpRules() : first{} {
        first[AddTT] = kFormAddHH;
        first[SubTT] = kFormSubHH;
        first[MulTT] = kFormMulHH;
        first[DivTT] = kFormDivHH;
        first[NegT] = kFormNegH | kUnary;
        first[CopyT] = kFormCopyH | kUnary;
        first[ExpT] = kFormExpH | kUnary;
        first[LogT] = kFormLogH | kUnary;
    }
};
constexpr OpRules kOpRules;

// An operand's class: 1 H (a differentiable variable of the home bank), 2 N (a double that is
// not differentiable), 0 otherwise (a differentiable variable of another bank, or a code too wide
// for an entry word).
[[gnu::always_inline]] inline unsigned operand_class(u64 code) {
    if (code >> 32) return 0;
    if ((code & 15) == kFormHomeBank) return 1;
    return (code & 2) ? 0 : 2;
}

// An operand's entry word: the slot of a home-bank variable, the code of any other.
[[gnu::always_inline]] inline u32 operand_word(u64 code) {
    return static_cast<u32>(operand_class(code) == 1 ? code >> 4 : code);
}

[[gnu::always_inline]] inline u32 word0_of(u8 opcode, u64 result, u64 a, u64 b) {
    const u64 slot = result >> 4;
    if ((result & 15) != kFormHomeBank || (slot >> 24)) return kFormGeneral;
    if (opcode == DeallocVar) return static_cast<u32>(slot << 8 | kFormDealloc);
    const u8 first = kOpRules.first[opcode];
    // The common rules take doubles only; every other record goes the general way.
    if (!first || ((result | a | b) & 8) != 0) return kFormGeneral;
    const unsigned ca = operand_class(a);
    if (!ca) return kFormGeneral;
    unsigned rule;
    if (first & kUnary) {
        rule = (first & ~kUnary) + (ca == 2 ? 1 : 0);
    } else {
        const unsigned cb = operand_class(b);
        if (!cb) return kFormGeneral;
        rule = first + (ca == 2 ? 2 : 0) + (cb == 2 ? 1 : 0);
    }
    return static_cast<u32>(slot << 8 | rule);
}

}  // namespace

void reverse_form_free(ReverseForm* f) {
    if (!f || f == &g_reversed_once) return;
    engine_free(f->chunk_data);
    engine_free(f->chunk_size);
    engine_free(f->chunk_begin);
    engine_free(f->entries);
    engine_free(f->plan_before);
    engine_free(f->plan_after);
    engine_free(f);
}

namespace {

// The plan of a built form from the walk's home-bank flags (see reverse_form.h): the walk's course
// of the flags, record by record from the last, with the bits of each entry set on the way. No
// plan where a record takes no common rule or memory runs short.
void plan(ReverseForm* f, const u8* home_flags) {
    u32* const entries = f->entries;
    u64 slots = 0, slow = 0;
    for (u64 i = 0; i < f->records; ++i) {
        const u32* e = entries + 3 * i;
        const unsigned rule = e[0] & 31;
        if (rule == kFormGeneral) return;
        slow += (rule >= kFormDivHH && rule <= kFormDivNN) || (rule >= kFormExpH && rule <= kFormLogN);
        u64 top = e[0] >> 8;
        if (rule < kFormNegH) {
            const unsigned classes = (rule - kFormAddHH) & 3;  // HH, HN, NH, NN
            if (classes == 0 || classes == 1) top = top > e[1] ? top : e[1];
            if (classes == 0 || classes == 2) top = top > e[2] ? top : e[2];
        } else if (rule < kFormDealloc && ((rule - kFormNegH) & 1) == 0) {
            top = top > e[1] ? top : e[1];
        }
        if (top + 1 > slots) slots = top + 1;
    }
    u8* before = static_cast<u8*>(engine_malloc(slots));
    u8* fl = static_cast<u8*>(engine_malloc(slots));
    if (!before || !fl) {
        engine_free(before);
        engine_free(fl);
        return;
    }
    std::memcpy(before, home_flags, slots);
    std::memcpy(fl, home_flags, slots);
    // A contribution to slot x: whether it is x's first, and x flagged from then on.
    auto first = [fl](u64 x) {
        const bool was = fl[x] == 0;
        fl[x] = 1;
        return was;
    };
    for (u64 i = f->records; i-- > 0;) {
        u32* e = entries + 3 * i;
        const unsigned rule = e[0] & 31;
        const u64 s = e[0] >> 8;
        if (!fl[s]) continue;
        u32 bits = 0;
        if (rule < kFormNegH) {
            const unsigned classes = (rule - kFormAddHH) & 3;
            if (classes == 0 || classes == 1) bits |= kFormPlanRuns | (first(e[1]) ? kFormPlanFirstA : 0);
            if (classes == 0 || classes == 2) bits |= kFormPlanRuns | (first(e[2]) ? kFormPlanFirstB : 0);
        } else if (rule < kFormDealloc && ((rule - kFormNegH) & 1) == 0) {
            bits = kFormPlanRuns | (first(e[1]) ? kFormPlanFirstA : 0);
        }
        e[0] |= bits;
        fl[s] = 0;  // a common rule is never the false half of a select, and the tape has no taps
    }
    f->plan_before = before;
    f->plan_after = fl;
    f->plan_slots = slots;
    f->plan_slow_rules = slow * 4 >= f->records;
}

ReverseForm* build(const Tape* tape, const u8* home_flags) {
    const u64 n = tape->chunks.size;
    // A record cut to a block's chunks holds none before them: the form starts at the first it holds,
    // so that it costs what the block's chunks do.
    // Such a record's chunks are null up to the block's and held from there on: the first one held
    // is found by halving.
    u64 first = 0;
    if (n && !tape->chunks.data[0]) {
        u64 lo = 1, hi = n;
        while (lo < hi) {
            const u64 mid = lo + (hi - lo) / 2;
            if (tape->chunks.data[mid]) hi = mid;
            else lo = mid + 1;
        }
        first = lo;
    }
    u64 records = 0;
    for (u64 c = first; c < n; ++c)
        if (const TapeChunk* chunk = tape->chunks.data[c]) records += chunk->size / 16;
    if (n == 0 || records == 0) return nullptr;
    auto* f = static_cast<ReverseForm*>(engine_calloc(1, sizeof(ReverseForm)));
    if (!f) return nullptr;
    const u64 held = n - first;
    f->chunk_data = static_cast<const u8**>(engine_malloc(held * sizeof(const u8*)));
    f->chunk_size = static_cast<u64*>(engine_malloc(held * sizeof(u64)));
    f->chunk_begin = static_cast<u64*>(engine_malloc(held * sizeof(u64)));
    f->entries = static_cast<u32*>(engine_malloc(records * 3 * sizeof(u32)));
    if (!f->chunk_data || !f->chunk_size || !f->chunk_begin || !f->entries) {
        reverse_form_free(f);
        return nullptr;
    }
    f->chunk_first = first;
    u64 at = 0;
    for (u64 c = first; c < n; ++c) {
        const TapeChunk* chunk = tape->chunks.data[c];
        f->chunk_data[c - first] = chunk ? chunk->data : nullptr;
        f->chunk_size[c - first] = chunk ? chunk->size : 0;
        f->chunk_begin[c - first] = at;
        if (!chunk) continue;
        u32* e = f->entries + at * 3;
        for (u64 off = 0; off + 16 <= chunk->size; off += 16, e += 3) {
            u64 w0, w1;
            std::memcpy(&w0, chunk->data + off, 8);
            std::memcpy(&w1, chunk->data + off + 8, 8);
            const u64 a = (w0 >> 48) | ((w1 << 40) >> 24);
            const u64 b = w1 >> 24;
            e[0] = word0_of(static_cast<u8>(w0), (w0 << 16) >> 24, a, b);
            e[1] = operand_word(a);
            e[2] = operand_word(b);
        }
        at += chunk->size / 16;
    }
    f->chunk_count = n;
    f->records = records;
    // A plan serves a walk of the whole tape; a record with chunks left out (the block's own range,
    // at record time) is never walked whole, and its plan would cost the flags of every slot.
    bool whole = first == 0;
    for (u64 c = first; c < n && whole; ++c) whole = tape->chunks.data[c] != nullptr;
    if (home_flags && tape->adjoint_taps.size == 0 && whole) plan(f, home_flags);
    return f;
}

}  // namespace

const ReverseForm* reverse_form_peek(const Tape* tape) {
    std::atomic_ref<ReverseForm*> ref(*const_cast<ReverseForm**>(&tape->reverse_form));
    ReverseForm* seen = ref.load(std::memory_order_acquire);
    return seen == &g_reversed_once ? nullptr : seen;
}

bool reverse_form_plan_fits(const ReverseForm* f, const Tape* tape, const u8* home_flags, u64 first_chunk,
                            u64 end_chunk) {
    if (f->plan_slots == 0 || first_chunk != 0 || end_chunk != tape->chunks.size || f->chunk_count != end_chunk ||
        tape->adjoint_taps.size != 0 || !home_flags)
        return false;
    for (u64 c = 0; c < end_chunk; ++c)
        if (!reverse_form_covers(f, tape, c)) return false;
    return std::memcmp(home_flags, f->plan_before, f->plan_slots) == 0;
}

const ReverseForm* reverse_form_get(const Tape* tape, const u8* home_flags) {
    // The form is the only member this builds; it is written here with compare-and-swap alone.
    std::atomic_ref<ReverseForm*> ref(*const_cast<ReverseForm**>(&tape->reverse_form));
    ReverseForm* seen = ref.load(std::memory_order_acquire);
    if (seen == nullptr) {
        ref.compare_exchange_strong(seen, &g_reversed_once, std::memory_order_acq_rel, std::memory_order_acquire);
        return nullptr;
    }
    if (seen != &g_reversed_once) return seen;
    ReverseForm* fresh = build(tape, home_flags);
    if (!fresh) return nullptr;
    if (ref.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return fresh;
    reverse_form_free(fresh);
    return seen == &g_reversed_once ? nullptr : seen;
}

}  // namespace vexang
