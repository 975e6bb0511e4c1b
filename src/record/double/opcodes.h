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

// The value classes an op reads its operands as (the table's "operands" column), one mask over
// the 16 banks per operand: bit n admits a code of bank n, bit 0 a constant (or the code 0 of an
// absent operand). A double is a variable of a bank without the discrete bit that holds variables
// (bank 4 is the engine's constant table), a bool one of banks 8, 9 and 13, an integer one of
// banks 10, 11 and 15; so "is this code of the class the op reads" is a shift and a bit test.
// Readers, recorders and code generators all take the operand classes from here.
inline constexpr uint16_t kClassConstant = 0x0001;
inline constexpr uint16_t kClassDouble = 0x00EE;   // banks 1, 2, 3, 5, 6, 7
inline constexpr uint16_t kClassBool = 0x2300;     // banks 8, 9, 13
inline constexpr uint16_t kClassInteger = 0x8C00;  // banks 10, 11, 15

struct OpOperandClasses {
    uint16_t a;  // operand 1
    uint16_t b;  // operand 2; an absent operand (arity 1) admits only the code 0
};

namespace op_classes {
inline constexpr uint16_t D = kClassConstant | kClassDouble;   // a double: variable or constant
inline constexpr uint16_t I = kClassConstant | kClassInteger;  // an integer: variable or constant
inline constexpr uint16_t C = kClassBool;                      // a condition: a bool variable
inline constexpr uint16_t B = kClassConstant | kClassBool;     // a select's bool branch
// A logical operand: a bool variable, or a double variable read as true where it is not 0 (the
// combined error check starts as a double and its first fold reads it so).
inline constexpr uint16_t L = kClassBool | kClassDouble;
inline constexpr uint16_t A = kClassConstant;                  // the array's descriptor constant
inline constexpr uint16_t N = kClassConstant;                  // absent
}  // namespace op_classes

// One row per opcode 0 .. 72, then the default row (admits nothing).
inline constexpr OpOperandClasses kOpOperandClassTable[kOpcodeCount + 1] = {
#define VEXA_CLASSES_(a, b) {op_classes::a, op_classes::b}
    VEXA_CLASSES_(D, D), VEXA_CLASSES_(D, D), VEXA_CLASSES_(D, D), VEXA_CLASSES_(D, D),  // 0-3 AddTT .. DivTT
    VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N),                                            // 4 NegT, 5 ExpT
    VEXA_CLASSES_(L, L), VEXA_CLASSES_(L, L), VEXA_CLASSES_(L, L), VEXA_CLASSES_(L, N),  // 6-9 BoolAnd .. BoolNot
    VEXA_CLASSES_(D, D), VEXA_CLASSES_(D, D), VEXA_CLASSES_(D, D),                       // 10-12 CmpLT .. CmpGT
    VEXA_CLASSES_(D, D), VEXA_CLASSES_(D, D), VEXA_CLASSES_(D, D),                       // 13-15 CmpGE .. CmpNE
    VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N),                                            // 16 IsNan, 17 IsFinite
    VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, D),                       // 18 LogT, 19 SqrtT, 20 PowTT
    VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N),  // 21-24 SinT .. AsinT
    VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N),  // 25-28 AcosT .. CoshT
    VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N),  // 29-32 TanhT .. AtanhT
    VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N),                       // 33 ErfT, 34 ErfcT, 35 CopyT
    VEXA_CLASSES_(I, I), VEXA_CLASSES_(I, I), VEXA_CLASSES_(I, I),                       // 36-38 iIntAdd .. iIntMul
    VEXA_CLASSES_(I, I), VEXA_CLASSES_(I, I), VEXA_CLASSES_(I, I),                       // 39-41 iIntCmpLT .. iIntCmpEQ
    VEXA_CLASSES_(D, N),                                                                 // 42 iIntRound
    VEXA_CLASSES_(I, A), VEXA_CLASSES_(I, A), VEXA_CLASSES_(I, A), VEXA_CLASSES_(I, A),  // 43-46 ArrayGet double
    VEXA_CLASSES_(I, A), VEXA_CLASSES_(I, A), VEXA_CLASSES_(I, A), VEXA_CLASSES_(I, A),  // 47-50 ArrayGet integer
    VEXA_CLASSES_(D, A),                                                                 // 51 LowerBound
    VEXA_CLASSES_(I, A), VEXA_CLASSES_(I, A),                                            // 52, 53 ArrayGet class 4
    VEXA_CLASSES_(C, D), VEXA_CLASSES_(C, D),                                            // 54 IfTrue, 55 IfFalse
    VEXA_CLASSES_(C, B), VEXA_CLASSES_(C, B),                                            // 56, 57 BoolIfTrue/False
    VEXA_CLASSES_(C, I), VEXA_CLASSES_(C, I),                                            // 58, 59 iIntIfTrue/False
    VEXA_CLASSES_(D, D), VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N),                       // 60 Atan2TT, 61 CbrtT, 62 IsInf
    VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N),                                            // 63 Expm1T, 64 Log1pT
    VEXA_CLASSES_(I, N), VEXA_CLASSES_(D, N),                                            // 65 iIntToDouble, 66 iIntTrunc
    VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N), VEXA_CLASSES_(D, N),                       // 67-69 FloorT .. TruncT
    VEXA_CLASSES_(D, D), VEXA_CLASSES_(D, D), VEXA_CLASSES_(D, N),                       // 70 MaxTT, 71 MinTT, 72 AbsT
    {0, 0},                                                                              // default row
#undef VEXA_CLASSES_
};

// Every opcode reads its first operand, and exactly the ops of arity 2 a second one.
constexpr bool operand_class_rows_complete() {
    for (int op = 0; op < kOpcodeCount; ++op) {
        const OpOperandClasses& c = kOpOperandClassTable[op];
        if (c.a == 0 || c.b == 0) return false;
        if (kOpDescriptorTable[op].arity == 1 && c.b != op_classes::N) return false;
    }
    return kOpOperandClassTable[kOpcodeCount].a == 0;
}
static_assert(operand_class_rows_complete());

constexpr const OpOperandClasses& op_operand_classes(uint8_t opcode) {
    return kOpOperandClassTable[opcode < kOpcodeCount ? opcode : kOpcodeCount];
}

// Whether a code is of a class the mask admits (code 0 counts as a constant).
constexpr bool class_admits(uint16_t mask, uint64_t code) { return (mask >> (code & 15)) & 1; }

// The class of an op's result, from its descriptor: a double, a bool or an integer variable.
constexpr uint16_t op_result_class(uint8_t opcode) {
    const uint8_t bits = op_descriptor(opcode).kind_bits;
    return !(bits & 8) ? kClassDouble : (bits & 2) ? kClassInteger : kClassBool;
}

// Whether an op's operands are of the classes it reads (operand 2 only for ops of arity 2).
constexpr bool op_operands_admitted(uint8_t opcode, uint64_t a, uint64_t b) {
    const OpOperandClasses& c = op_operand_classes(opcode);
    return class_admits(c.a, a) && (op_descriptor(opcode).arity != 2 || class_admits(c.b, b));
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
