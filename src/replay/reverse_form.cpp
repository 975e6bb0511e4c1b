#include "replay/reverse_form.h"

#include <atomic>
#include <cstring>

namespace vexang {

namespace {

// The pointer a tape holds after its first one-lane reverse: reversed once, no form yet.
ReverseForm g_reversed_once;

// H, N, or neither (0 when the operand is a differentiable variable outside the home bank or its
// code does not fit an entry word).
enum OperandClass { kClassOther = 0, kClassH = 1, kClassN = 2 };

OperandClass operand_class(u64 code) {
    if (code >> 32) return kClassOther;
    if ((code & 15) == kFormHomeBank) return kClassH;
    if (!(code & 2)) return kClassN;
    return kClassOther;
}

// An operand's entry word: the slot of a home-bank variable, the code of any other.
u32 operand_word(u64 code) {
    return static_cast<u32>(operand_class(code) == kClassH ? code >> 4 : code);
}

// The rule of a two-operand op from its first rule (HH) and the operands' classes.
u8 binary_rule(u8 hh, OperandClass a, OperandClass b) {
    return static_cast<u8>(hh + (a == kClassN ? 2 : 0) + (b == kClassN ? 1 : 0));
}

}  // namespace

u32 reverse_form_word0(u8 opcode, u64 result, u64 a, u64 b) {
    if ((result & 15) != kFormHomeBank) return kFormGeneral;
    const u64 slot = result >> 4;
    if (slot >> 24) return kFormGeneral;
    const auto word = [slot](u8 rule) { return static_cast<u32>(slot << 8 | rule); };
    if (opcode == DeallocVar) return word(kFormDealloc);
    // The common rules take doubles only; every other record goes the general way.
    if (((result | a | b) & 8) != 0) return kFormGeneral;
    const OperandClass ca = operand_class(a);
    const OperandClass cb = operand_class(b);
    if (ca == kClassOther) return kFormGeneral;
    const u8 unary_n = ca == kClassN ? 1 : 0;
    switch (opcode) {
        case AddTT:
        case SubTT:
        case MulTT:
        case DivTT: {
            if (cb == kClassOther) return kFormGeneral;
            const u8 hh = opcode == AddTT ? kFormAddHH : opcode == SubTT ? kFormSubHH : opcode == MulTT ? kFormMulHH
                                                                                                  : kFormDivHH;
            return word(binary_rule(hh, ca, cb));
        }
        case NegT: return word(static_cast<u8>(kFormNegH + unary_n));
        case CopyT: return word(static_cast<u8>(kFormCopyH + unary_n));
        case ExpT: return word(static_cast<u8>(kFormExpH + unary_n));
        case LogT: return word(static_cast<u8>(kFormLogH + unary_n));
        default: return kFormGeneral;
    }
}

void reverse_form_free(ReverseForm* f) {
    if (!f || f == &g_reversed_once) return;
    engine_free(f->chunk_data);
    engine_free(f->chunk_size);
    engine_free(f->chunk_begin);
    engine_free(f->entries);
    engine_free(f);
}

namespace {

ReverseForm* build(const Tape* tape) {
    const u64 n = tape->chunks.size;
    u64 records = 0;
    for (u64 c = 0; c < n; ++c)
        if (const TapeChunk* chunk = tape->chunks.data[c]) records += chunk->size / 16;
    if (n == 0 || records == 0) return nullptr;
    auto* f = static_cast<ReverseForm*>(engine_calloc(1, sizeof(ReverseForm)));
    if (!f) return nullptr;
    f->chunk_data = static_cast<const u8**>(engine_malloc(n * sizeof(const u8*)));
    f->chunk_size = static_cast<u64*>(engine_malloc(n * sizeof(u64)));
    f->chunk_begin = static_cast<u64*>(engine_malloc(n * sizeof(u64)));
    f->entries = static_cast<u32*>(engine_malloc(records * 3 * sizeof(u32)));
    if (!f->chunk_data || !f->chunk_size || !f->chunk_begin || !f->entries) {
        reverse_form_free(f);
        return nullptr;
    }
    u64 at = 0;
    for (u64 c = 0; c < n; ++c) {
        const TapeChunk* chunk = tape->chunks.data[c];
        f->chunk_data[c] = chunk ? chunk->data : nullptr;
        f->chunk_size[c] = chunk ? chunk->size : 0;
        f->chunk_begin[c] = at;
        if (!chunk) continue;
        u32* e = f->entries + at * 3;
        for (u64 off = 0; off + 16 <= chunk->size; off += 16, e += 3) {
            const OpFields r = op_record_unpack(chunk->data + off);
            e[0] = reverse_form_word0(r.opcode, r.result, r.a, r.b);
            e[1] = operand_word(r.a);
            e[2] = operand_word(r.b);
        }
        at += chunk->size / 16;
    }
    f->chunk_count = n;
    return f;
}

}  // namespace

const ReverseForm* reverse_form_get(const Tape* tape) {
    // The form is the only member this builds; it is written here with compare-and-swap alone.
    std::atomic_ref<ReverseForm*> ref(*const_cast<ReverseForm**>(&tape->reverse_form));
    ReverseForm* seen = ref.load(std::memory_order_acquire);
    if (seen == nullptr) {
        ref.compare_exchange_strong(seen, &g_reversed_once, std::memory_order_acq_rel, std::memory_order_acquire);
        return nullptr;
    }
    if (seen != &g_reversed_once) return seen;
    ReverseForm* fresh = build(tape);
    if (!fresh) return nullptr;
    if (ref.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return fresh;
    reverse_form_free(fresh);
    return seen == &g_reversed_once ? nullptr : seen;
}

}  // namespace vexang
