// The straight-line lowering a segment falls back to when the register-allocating lowering cannot
// allocate its working arrays: no allocation at all, operands loaded into registers 1 and 2, the
// result computed into register 0 and stored at once. It covers the plain double arithmetic,
// copies, rounding, max, min, absolute value and the math functions of FallbackOp; a segment with
// any other op whose result must be computed is refused and stays on the interpreter.
#pragma once

#include "codegen/segment_emitter.h"
#include "record/double/opcodes.h"
#include "vexaNG/apiNG.h"

namespace vexang {

// How the fallback lowers one opcode.
enum class FallbackOp : u8 {
    Refused,  // the segment cannot be lowered by the fallback
    Add, Sub, Mul, Div, Neg, Exp, Log, Sqrt, Pow, Sin, Cos, Copy, Atan2, Cbrt, Expm1, Log1p,
    Floor, Ceil, Trunc, Max, Min, Abs,
};

// The fallback's operation for an opcode: one of the 22 it covers, else Refused.
FallbackOp fallback_op(u8 opcode);

// Whether the fallback's operation reads operand 2.
bool fallback_op_binary(FallbackOp op);

// Whether a code of an op the fallback lowers names storage a double kernel may touch: a constant
// inside the pool, or a slot inside a double bank (random 1, 3, 5, 7 or frozen 2, 6) of the tape;
// a result must lie in a random bank. Tapes rebuilt from outside bytes can hold anything else,
// and a kernel must never address outside the planes the tape sizes.
bool fallback_code_ok(const Tape* tape, u64 code, bool result);

// Loads one operand into register reg: a constant (bank 0) with load_const, a non-random variable
// with load_scalar, a random one with load_v.
template <SegmentEmitter G>
inline void fallback_load_operand(G& g, u16 reg, u64 code) {
    const u32 bank = static_cast<u32>(code & 15);
    if (bank == 0) g.load_const(reg, code >> 4);
    else if (!(bank & 1)) g.load_scalar(reg, code >> 4, bank);
    else g.load_v(reg, code >> 4, bank);
}

template <SegmentEmitter G>
inline void fallback_emit(G& g, FallbackOp op) {
    switch (op) {
        case FallbackOp::Add: g.add(0, 1, 2); break;
        case FallbackOp::Sub: g.sub(0, 1, 2); break;
        case FallbackOp::Mul: g.mul(0, 1, 2); break;
        case FallbackOp::Div: g.div(0, 1, 2); break;
        case FallbackOp::Neg: g.neg(0, 1); break;
        case FallbackOp::Exp: g.exp_(0, 1); break;
        case FallbackOp::Log: g.log_(0, 1); break;
        case FallbackOp::Sqrt: g.sqrt_(0, 1); break;
        case FallbackOp::Pow: g.pow_(0, 1, 2); break;
        case FallbackOp::Sin: g.sin_(0, 1); break;
        case FallbackOp::Cos: g.cos_(0, 1); break;
        case FallbackOp::Copy: g.mov(0, 1); break;
        case FallbackOp::Atan2: g.atan2_(0, 1, 2); break;
        case FallbackOp::Cbrt: g.cbrt_(0, 1); break;
        case FallbackOp::Expm1: g.expm1_(0, 1); break;  // set_unsupported on all but the C++ generator
        case FallbackOp::Log1p: g.log1p_(0, 1); break;
        case FallbackOp::Floor: g.floor_(0, 1); break;
        case FallbackOp::Ceil: g.ceil_(0, 1); break;
        case FallbackOp::Trunc: g.trunc_(0, 1); break;
        case FallbackOp::Max: g.max_(0, 1, 2); break;
        case FallbackOp::Min: g.min_(0, 1, 2); break;
        case FallbackOp::Abs: g.fabs_(0, 1); break;
        case FallbackOp::Refused: break;
    }
}

// Lowers the ops at tape byte positions [first, end) (end all ones: the end of the op stream) into
// g. True when the body was produced and finished with end_kernel; false, without end_kernel, when
// the segment holds an op with a random result that the fallback does not cover, or one whose codes
// lie outside the tape's banks or pool. The caller still
// reads the generator's failed flag after a true result (expm1 and log1p mark it on every generator
// but the C++ source generator).
template <SegmentEmitter G>
bool lower_segment_fallback(G& g, const char* name, const Tape* tape, u64 first, u64 end) {
    if (end == ~u64{0}) end = VEXAPI_Ctl_TapeBytes(tape);
    g.begin_kernel(name, 5, 0, 0);
    u64 at = first;
    while (at < end) {
        DecodedEntry e;
        u64 next = 0;
        if (!VEXAPI_Ctl_TapeDecodeAt(tape, at, &e, &next)) break;  // only past the end of the op stream
        at = next;
        if (e.opcode == DeallocVar || !(e.result & 1)) continue;  // nothing a kernel computes
        const FallbackOp op = fallback_op(e.opcode);
        if (op == FallbackOp::Refused) return false;
        if (!fallback_code_ok(tape, e.result, true) || !fallback_code_ok(tape, e.operand1, false) ||
            (fallback_op_binary(op) && !fallback_code_ok(tape, e.operand2, false)))
            return false;
        fallback_load_operand(g, 1, e.operand1);
        if (fallback_op_binary(op)) fallback_load_operand(g, 2, e.operand2);
        fallback_emit(g, op);
        g.store_v(0, e.result >> 4, static_cast<u32>(e.result & 15));
    }
    g.end_kernel();
    return true;
}

}  // namespace vexang
