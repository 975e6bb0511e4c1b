/*
 * Maps tape opcodes to the operations the allocation-free lowering can emit, and checks the codes
 * those operations touch. The lowering template asks for the operation first, then checks the
 * result and the operands it reads, and only then emits loads, so one refused op ends the whole
 * segment.
 */
#include "codegen/fallback_lowering.h"

#include "record/double/opcodes.h"

namespace vexang {

FallbackOp fallback_op(u8 opcode) {
    switch (opcode) {
        case AddTT: return FallbackOp::Add;
        case SubTT: return FallbackOp::Sub;
        case MulTT: return FallbackOp::Mul;
        case DivTT: return FallbackOp::Div;
        case NegT: return FallbackOp::Neg;
        case ExpT: return FallbackOp::Exp;
        case LogT: return FallbackOp::Log;
        case SqrtT: return FallbackOp::Sqrt;
        case PowTT: return FallbackOp::Pow;
        case SinT: return FallbackOp::Sin;
        case CosT: return FallbackOp::Cos;
        case CopyT: return FallbackOp::Copy;
        case Atan2TT: return FallbackOp::Atan2;
        case CbrtT: return FallbackOp::Cbrt;
        case Expm1T: return FallbackOp::Expm1;
        case Log1pT: return FallbackOp::Log1p;
        case FloorT: return FallbackOp::Floor;
        case CeilT: return FallbackOp::Ceil;
        case TruncT: return FallbackOp::Trunc;
        case MaxTT: return FallbackOp::Max;
        case MinTT: return FallbackOp::Min;
        case AbsT: return FallbackOp::Abs;
        default: return FallbackOp::Refused;
    }
}

// Must agree with the fallback_emit cases that pass register 2: a binary op missing here would
// compute with whatever that register last held.
bool fallback_op_binary(FallbackOp op) {
    switch (op) {
        case FallbackOp::Add: case FallbackOp::Sub: case FallbackOp::Mul: case FallbackOp::Div:
        case FallbackOp::Pow: case FallbackOp::Atan2: case FallbackOp::Max: case FallbackOp::Min:
            return true;
        default:
            return false;
    }
}

bool fallback_code_ok(const Tape* tape, u64 code, bool result) {
    // The low four bits are the bank: 0x23 names slot 2 of bank 3.
    const u32 bank = static_cast<u32>(code & 15);
    const u64 slot = code >> 4;
    if (bank == 0) return !result && slot < VEXAPI_Ctl_TapeConstantsCount(tape);
    const bool random_double = bank == 1 || bank == 3 || bank == 5 || bank == 7;
    const bool frozen_double = bank == 2 || bank == 6;
    if (!random_double && !(frozen_double && !result)) return false;
    // The count itself is a valid slot here, matching the count + 1 indexes the register allocator
    // reserves per bank.
    return slot <= VEXAPI_Ctl_TapeBankCount(tape, bank);
}

}  // namespace vexang
