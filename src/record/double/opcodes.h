// Opcodes of tape IR version 20 and their descriptor rows. The numbering is stored in saved tapes:
// it is a file format and never changes meaning.
#pragma once

#include <cstdint>

namespace vexang {

inline constexpr int kIRVersion = 20;

enum Opcode : uint8_t {
    AddTT = 0, SubTT = 1, MulTT = 2, DivTT = 3, NegT = 4, ExpT = 5,
    BoolAnd = 6, BoolOr = 7, BoolXor = 8, BoolNot = 9,
    CmpLT = 10, CmpLE = 11, CmpGT = 12, CmpGE = 13, CmpEQ = 14, CmpNE = 15,
    IsNan = 16, IsFinite = 17, LogT = 18, SqrtT = 19, PowTT = 20,
    SinT = 21, CosT = 22, TanT = 23, AsinT = 24, AcosT = 25, AtanT = 26,
    SinhT = 27, CoshT = 28, TanhT = 29, AsinhT = 30, AcoshT = 31, AtanhT = 32,
    ErfT = 33, ErfcT = 34, CopyT = 35,
    iIntAdd = 36, iIntSub = 37, iIntMul = 38, iIntCmpLT = 39, iIntCmpGT = 40, iIntCmpEQ = 41,
    iIntRound = 42,
    ArrayGetD0 = 43, ArrayGetD1 = 44, ArrayGetD2 = 45, ArrayGetD3 = 46,
    ArrayGetI0 = 47, ArrayGetI1 = 48, ArrayGetI2 = 49, ArrayGetI3 = 50,
    LowerBound = 51, ArrayGetD4 = 52, ArrayGetI4 = 53,
    IfTrue = 54, IfFalse = 55, BoolIfTrue = 56, BoolIfFalse = 57, iIntIfTrue = 58, iIntIfFalse = 59,
    Atan2TT = 60, CbrtT = 61, IsInf = 62, Expm1T = 63, Log1pT = 64,
    iIntToDouble = 65, iIntTrunc = 66, FloorT = 67, CeilT = 68, TruncT = 69,
    MaxTT = 70, MinTT = 71, AbsT = 72,
    DeallocVar = 201,
};

inline constexpr int kOpcodeCount = 73;  // rows 0 .. 72; 201 has no row

struct OpDescriptor {
    uint8_t arity;      // 1 or 2; 255 in the default row
    uint8_t need_a;     // operand 1's value needed by the adjoint of: bit 0 operand 1, bit 1 operand 2
    uint8_t need_b;     // operand 2's value needed by ...
    uint8_t need_r;     // the result's value needed by ...
    uint8_t kind_mask;  // applied to the OR of the operands' kind nibbles
    uint8_t kind_bits;  // OR-ed into the masked value
};
static_assert(sizeof(OpDescriptor) == 6);

struct OpName {
    const char* mnemonic;
    const char* op;        // operator symbol, or null
    const char* function;  // function name, or null
};

// One row per opcode 0 .. 72, then the default row. Compile-time data: every emitter carries its
// own row as constants.
// arity, need_a, need_b, need_r, kind_mask, kind_bits
inline constexpr OpDescriptor kOpDescriptorTable[kOpcodeCount + 1] = {
    {2, 0, 0, 0, 7, 0},   // 0 AddTT
    {2, 0, 0, 0, 7, 0},   // 1 SubTT
    {2, 2, 1, 0, 7, 0},   // 2 MulTT
    {2, 2, 3, 0, 7, 0},   // 3 DivTT
    {1, 0, 0, 0, 7, 0},   // 4 NegT
    {1, 0, 0, 1, 7, 0},   // 5 ExpT
    {2, 0, 0, 0, 5, 8},   // 6 BoolAnd
    {2, 0, 0, 0, 5, 8},   // 7 BoolOr
    {2, 0, 0, 0, 5, 8},   // 8 BoolXor
    {1, 0, 0, 0, 5, 8},   // 9 BoolNot
    {2, 0, 0, 0, 5, 8},   // 10 CmpLT
    {2, 0, 0, 0, 5, 8},   // 11 CmpLE
    {2, 0, 0, 0, 5, 8},   // 12 CmpGT
    {2, 0, 0, 0, 5, 8},   // 13 CmpGE
    {2, 0, 0, 0, 5, 8},   // 14 CmpEQ
    {2, 0, 0, 0, 5, 8},   // 15 CmpNE
    {1, 0, 0, 0, 5, 8},   // 16 IsNan
    {1, 0, 0, 0, 5, 8},   // 17 IsFinite
    {1, 1, 0, 0, 7, 0},   // 18 LogT
    {1, 0, 0, 1, 7, 0},   // 19 SqrtT
    {2, 3, 1, 3, 7, 0},   // 20 PowTT
    {1, 1, 0, 0, 7, 0},   // 21 SinT
    {1, 1, 0, 0, 7, 0},   // 22 CosT
    {1, 0, 0, 1, 7, 0},   // 23 TanT
    {1, 1, 0, 0, 7, 0},   // 24 AsinT
    {1, 1, 0, 0, 7, 0},   // 25 AcosT
    {1, 1, 0, 0, 7, 0},   // 26 AtanT
    {1, 1, 0, 0, 7, 0},   // 27 SinhT
    {1, 1, 0, 0, 7, 0},   // 28 CoshT
    {1, 0, 0, 1, 7, 0},   // 29 TanhT
    {1, 1, 0, 0, 7, 0},   // 30 AsinhT
    {1, 1, 0, 0, 7, 0},   // 31 AcoshT
    {1, 1, 0, 0, 7, 0},   // 32 AtanhT
    {1, 1, 0, 0, 7, 0},   // 33 ErfT
    {1, 1, 0, 0, 7, 0},   // 34 ErfcT
    {1, 0, 0, 0, 7, 0},   // 35 CopyT
    {2, 0, 0, 0, 7, 10},  // 36 iIntAdd
    {2, 0, 0, 0, 7, 10},  // 37 iIntSub
    {2, 0, 0, 0, 7, 10},  // 38 iIntMul
    {2, 0, 0, 0, 5, 8},   // 39 iIntCmpLT
    {2, 0, 0, 0, 5, 8},   // 40 iIntCmpGT
    {2, 0, 0, 0, 5, 8},   // 41 iIntCmpEQ
    {1, 0, 0, 0, 5, 10},  // 42 iIntRound
    {2, 0, 0, 0, 5, 0},   // 43 ArrayGet double, class 0
    {2, 0, 0, 0, 5, 0},   // 44 ArrayGet double, class 1
    {2, 0, 0, 0, 5, 0},   // 45 ArrayGet double, class 2
    {2, 0, 0, 0, 5, 0},   // 46 ArrayGet double, class 3
    {2, 0, 0, 0, 5, 10},  // 47 ArrayGet integer, class 0
    {2, 0, 0, 0, 5, 10},  // 48 ArrayGet integer, class 1
    {2, 0, 0, 0, 5, 10},  // 49 ArrayGet integer, class 2
    {2, 0, 0, 0, 5, 10},  // 50 ArrayGet integer, class 3
    {2, 0, 0, 0, 5, 10},  // 51 LowerBound
    {2, 0, 0, 0, 5, 0},   // 52 ArrayGet double, class 4
    {2, 0, 0, 0, 5, 10},  // 53 ArrayGet integer, class 4
    {2, 2, 0, 0, 7, 0},   // 54 IfTrue
    {2, 2, 0, 0, 7, 0},   // 55 IfFalse
    {2, 0, 0, 0, 5, 8},   // 56 BoolIfTrue
    {2, 0, 0, 0, 5, 8},   // 57 BoolIfFalse
    {2, 0, 0, 0, 7, 10},  // 58 iIntIfTrue
    {2, 0, 0, 0, 7, 10},  // 59 iIntIfFalse
    {2, 3, 3, 0, 7, 0},   // 60 Atan2TT
    {1, 1, 0, 1, 7, 0},   // 61 CbrtT
    {1, 0, 0, 0, 5, 8},   // 62 IsInf
    {1, 1, 0, 0, 7, 0},   // 63 Expm1T
    {1, 1, 0, 0, 7, 0},   // 64 Log1pT
    {1, 0, 0, 0, 5, 0},   // 65 iIntToDouble
    {1, 0, 0, 0, 5, 10},  // 66 iIntTrunc
    {1, 0, 0, 0, 5, 0},   // 67 FloorT
    {1, 0, 0, 0, 5, 0},   // 68 CeilT
    {1, 0, 0, 0, 5, 0},   // 69 TruncT
    {2, 3, 3, 0, 7, 0},   // 70 MaxTT
    {2, 3, 3, 0, 7, 0},   // 71 MinTT
    {1, 1, 0, 0, 7, 0},   // 72 AbsT
    {255, 0, 0, 0, 0, 0}, // default row
};

constexpr const OpDescriptor& op_descriptor(uint8_t opcode) {
    return kOpDescriptorTable[opcode < kOpcodeCount ? opcode : kOpcodeCount];
}

OpName op_name(uint8_t opcode);

inline bool is_opcode(uint8_t opcode) { return opcode < kOpcodeCount || opcode == DeallocVar; }

// Usage flags: transcendental (5, 18, 20-34, 60, 61, 63) and division-like (3, 19, 64) opcodes.
constexpr bool opcode_uses_transc(uint8_t op) {
    return op == ExpT || op == LogT || (op >= PowTT && op <= ErfcT) || op == Atan2TT || op == CbrtT ||
           op == Expm1T;
}
constexpr bool opcode_uses_div(uint8_t op) { return op == DivTT || op == SqrtT || op == Log1pT; }

// Result kind nibble of an op from its operands' kind nibbles (a constant or absent operand is 0).
inline uint8_t op_result_kind(uint8_t opcode, uint8_t ka, uint8_t kb) {
    const OpDescriptor& d = op_descriptor(opcode);
    uint8_t k = static_cast<uint8_t>(((ka | kb) & d.kind_mask) | d.kind_bits);
    if ((k & 8) && !(k & 1)) k = static_cast<uint8_t>(k & ~4u);
    return k;
}

// 1 when operand 1 is differentiable, plus 2 when operand 2 is (bit 1 set, bit 3 clear).
inline uint8_t op_live_mask(uint8_t ka, uint8_t kb) {
    return static_cast<uint8_t>(((ka & 0xA) == 2 ? 1 : 0) | ((kb & 0xA) == 2 ? 2 : 0));
}

}  // namespace vexang
