#include "record/double/opcodes.h"

namespace vexang {

// arity, need_a, need_b, need_r, kind_mask, kind_bits
const OpDescriptor kOpDescriptorTable[kOpcodeCount + 1] = {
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

namespace {

struct NameRow {
    const char* mnemonic;
    const char* op;
    const char* function;
};

constexpr NameRow kNames[kOpcodeCount] = {
    {"AddTT", "+", nullptr},
    {"SubTT", "-", nullptr},
    {"MulTT", "*", nullptr},
    {"DivTT", "/", nullptr},
    {"NegT", nullptr, "-"},
    {"ExpT", nullptr, "exp"},
    {"BoolAnd", "&&", nullptr},
    {"BoolOr", "||", nullptr},
    {"BoolXor", "^", nullptr},
    {"BoolNot", nullptr, "!"},
    {"CmpLT", "<", nullptr},
    {"CmpLE", "<=", nullptr},
    {"CmpGT", ">", nullptr},
    {"CmpGE", ">=", nullptr},
    {"CmpEQ", "==", nullptr},
    {"CmpNE", "!=", nullptr},
    {"IsNan", nullptr, "isnan"},
    {"IsFinite", nullptr, "isfinite"},
    {"LogT", nullptr, "log"},
    {"SqrtT", nullptr, "sqrt"},
    {"PowTT", nullptr, "pow"},
    {"SinT", nullptr, "sin"},
    {"CosT", nullptr, "cos"},
    {"TanT", nullptr, "tan"},
    {"AsinT", nullptr, "asin"},
    {"AcosT", nullptr, "acos"},
    {"AtanT", nullptr, "atan"},
    {"SinhT", nullptr, "sinh"},
    {"CoshT", nullptr, "cosh"},
    {"TanhT", nullptr, "tanh"},
    {"AsinhT", nullptr, "asinh"},
    {"AcoshT", nullptr, "acosh"},
    {"AtanhT", nullptr, "atanh"},
    {"ErfT", nullptr, "erf"},
    {"ErfcT", nullptr, "erfc"},
    {"CopyT", nullptr, "copy"},
    {"iIntAdd", "+", nullptr},
    {"iIntSub", "-", nullptr},
    {"iIntMul", "*", nullptr},
    {"iIntCmpLT", "<", nullptr},
    {"iIntCmpGT", ">", nullptr},
    {"iIntCmpEQ", "==", nullptr},
    {"iIntRound", nullptr, "iround"},
    {"ArrayGet", nullptr, "array_get"},
    {"ArrayGet", nullptr, "array_get"},
    {"ArrayGet", nullptr, "array_get"},
    {"ArrayGet", nullptr, "array_get"},
    {"ArrayGet", nullptr, "array_get"},
    {"ArrayGet", nullptr, "array_get"},
    {"ArrayGet", nullptr, "array_get"},
    {"ArrayGet", nullptr, "array_get"},
    {"LowerBound", nullptr, "lower_bound"},
    {"ArrayGet", nullptr, "array_get"},
    {"ArrayGet", nullptr, "array_get"},
    {"IfTrue", nullptr, "if_true"},
    {"IfFalse", nullptr, "if_false"},
    {"BoolIfTrue", nullptr, "bif_true"},
    {"BoolIfFalse", nullptr, "bif_false"},
    {"iIntIfTrue", nullptr, "iif_true"},
    {"iIntIfFalse", nullptr, "iif_false"},
    {"Atan2TT", nullptr, "atan2"},
    {"CbrtT", nullptr, "cbrt"},
    {"IsInf", nullptr, "isinf"},
    {"Expm1T", nullptr, "expm1"},
    {"Log1pT", nullptr, "log1p"},
    {"iIntToDouble", nullptr, "todouble"},
    {"iIntTrunc", nullptr, "itrunc"},
    {"FloorT", nullptr, "floor"},
    {"CeilT", nullptr, "ceil"},
    {"TruncT", nullptr, "trunc"},
    {"MaxTT", nullptr, "max"},
    {"MinTT", nullptr, "min"},
    {"AbsT", nullptr, "abs"},
};

}  // namespace

OpName op_name(uint8_t opcode) {
    if (opcode < kOpcodeCount) return {kNames[opcode].mnemonic, kNames[opcode].op, kNames[opcode].function};
    if (opcode == DeallocVar) return {"DeallocVar", nullptr, nullptr};
    return {"op?", nullptr, "op?"};
}

}  // namespace vexang
