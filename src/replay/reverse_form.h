// The reverse form of a sealed tape: one 12-byte entry per op record, in the records' order, that
// names the one-lane reverse walk's rule for the record with its operand classes resolved, so
// that the walk neither takes the record apart nor tests banks on its common records.
//
// Entry: word 0 = result slot << 8 | rule, words 1 and 2 = operands 1 and 2: the slot of a
// home-bank variable, the code of any other (below 2^32). Rule 0 (kFormGeneral) sends the walk
// to the record itself: any op without a common rule, a result outside the home bank, a
// differentiable operand outside it, or a code too wide for the entry.
//
// The form is built by the second one-lane reverse walk over a tape (a tape walked once never
// pays for it), without a lock, and published with one compare-and-swap on the tape's pointer; a
// thread that loses the race frees its copy. It is freed with the tape. It covers the chunks as
// they were when it was built: a chunk whose data or size has changed since is walked from its
// records.
//
// The plan: a form whose every record takes a common rule of the home bank, built on a tape without
// adjoint taps from a walk's flag plane of the home bank, also holds the flags' whole course. The
// common rules pass on every reached result whatever its adjoint's value, so that the flags at each
// record follow from the flags at the start alone: the form keeps those (`plan_before`), those at the
// end (`plan_after`), and in the spare bits of each entry's rule byte whether the record is reached
// and which of its contributions come first. A later walk of the whole tape that starts from the
// same flags then runs the rules without testing or writing a flag, and writes the end's flags once.
#pragma once

#include "recording/tape.h"

namespace vexang {

// The bank the form's rules address in line: per-lane random differentiable doubles, where a
// client's active variables live.
inline constexpr u64 kFormHomeBank = 7;

// The rules. An operand class is H (a differentiable variable of the home bank) or N (a double
// that is not differentiable: its value only).
enum FormRule : u8 {
    kFormGeneral = 0,
    kFormAddHH, kFormAddHN, kFormAddNH, kFormAddNN,
    kFormSubHH, kFormSubHN, kFormSubNH, kFormSubNN,
    kFormMulHH, kFormMulHN, kFormMulNH, kFormMulNN,
    kFormDivHH, kFormDivHN, kFormDivNH, kFormDivNN,
    kFormNegH, kFormNegN,
    kFormCopyH, kFormCopyN,
    kFormExpH, kFormExpN,
    kFormLogH, kFormLogN,
    kFormDealloc,
    kFormRuleCount
};
static_assert(kFormRuleCount <= 32, "the walk dispatches on the low five bits");

// The cases of a form walk's switch on an entry's rule for the common rules: each calls
// `rule<K, Isa, op, a is home, b is home>(h, values, s, a, b, g)` from the walk's own names; a
// rule with no home operand passes nothing on. The walk adds the cases of kFormDealloc and
// kFormGeneral.
#define VEXA_FORM_RULE_CASES(rule)                                                        \
    VEXA_FORM_RULE_BINARY(rule, Add, AddTT)                                               \
    VEXA_FORM_RULE_BINARY(rule, Sub, SubTT)                                               \
    VEXA_FORM_RULE_BINARY(rule, Mul, MulTT)                                               \
    VEXA_FORM_RULE_BINARY(rule, Div, DivTT)                                               \
    VEXA_FORM_RULE_UNARY(rule, Neg, NegT)                                                 \
    VEXA_FORM_RULE_UNARY(rule, Copy, CopyT)                                               \
    VEXA_FORM_RULE_UNARY(rule, Exp, ExpT)                                                 \
    VEXA_FORM_RULE_UNARY(rule, Log, LogT)
#define VEXA_FORM_RULE_BINARY(rule, name, op)                                             \
    case kForm##name##HH: rule<K, Isa, op, true, true>(h, values, s, a, b, g); break;     \
    case kForm##name##HN: rule<K, Isa, op, true, false>(h, values, s, a, b, g); break;    \
    case kForm##name##NH: rule<K, Isa, op, false, true>(h, values, s, a, b, g); break;    \
    case kForm##name##NN: break;
#define VEXA_FORM_RULE_UNARY(rule, name, op)                                              \
    case kForm##name##H: rule<K, Isa, op, true, false>(h, values, s, a, b, g); break;     \
    case kForm##name##N: break;

// The plan's bits of an entry's rule byte: the rule runs (its result's flag is set when the walk
// meets it, and it has a contribution to pass on), and its contribution to operand 1 (of a
// one-operand rule: its only one) or to operand 2 is the operand's first, which assigns.
inline constexpr u8 kFormPlanRuns = 0x20;
inline constexpr u8 kFormPlanFirstA = 0x40;
inline constexpr u8 kFormPlanFirstB = 0x80;

struct ReverseForm {
    u64 chunk_count;       // chunks covered: chunk_first .. chunk_count - 1
    u64 chunk_first;       // the first chunk the tape held (a record cut to a block's chunks holds
                           // none before them); the arrays below start there
    const u8** chunk_data; // each chunk's record bytes when built
    u64* chunk_size;       // each chunk's size in bytes when built
    u64* chunk_begin;      // each chunk's first entry
    u32* entries;          // 3 words per record
    u64 records;           // entries in all
    u64 plan_slots;        // home-bank flags the plan covers (slots 0 ..); 0: no plan
    u8* plan_before;       // the flags a planned walk starts from
    u8* plan_after;        // the flags it leaves
    bool plan_slow_rules;  // divide, exp and log rules make a quarter of the entries or more
};

// The tape's form, or null: on the first call for a tape, when memory runs short (nothing is
// reported: the walk then takes every record from the tape), or for an empty tape. The call that
// builds it plans it from `home_flags` (the walk's flag plane of the home bank) where it can.
const ReverseForm* reverse_form_get(const Tape* tape, const u8* home_flags = nullptr);

// The tape's form where one is built, else null; never builds one.
const ReverseForm* reverse_form_peek(const Tape* tape);

// Whether a walk over chunks [first_chunk, end_chunk) whose home-bank flags are `home_flags` can
// follow the form's plan: a plan, the whole tape, every chunk covered, no adjoint taps, and the
// flags the plan starts from.
bool reverse_form_plan_fits(const ReverseForm* f, const Tape* tape, const u8* home_flags, u64 first_chunk,
                            u64 end_chunk);

// Whether the form covers chunk c of the tape as it stands.
inline bool reverse_form_covers(const ReverseForm* f, const Tape* tape, u64 c) {
    const TapeChunk* chunk = tape->chunks.data[c];
    return c >= f->chunk_first && c < f->chunk_count && chunk && f->chunk_data[c - f->chunk_first] == chunk->data &&
           f->chunk_size[c - f->chunk_first] == chunk->size;
}

// The first entry of chunk c, which the form covers.
inline u64 reverse_form_chunk_begin(const ReverseForm* f, u64 c) { return f->chunk_begin[c - f->chunk_first]; }

void reverse_form_free(ReverseForm* f);

}  // namespace vexang
