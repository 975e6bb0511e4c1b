/*
 * Turns an opcode byte into display names by indexing a constant table whose row number is the
 * opcode, with separate answers for the one opcode numbered outside the table and for bytes that
 * are no opcode.
 */
#include "record/double/opcodes.h"

namespace vexang {


namespace {

struct NameRow {
    const char* mnemonic;
    // Set for the ops written between two operands; every row fills exactly one of this and the
    // function name, leaving the other null.
    const char* op;
    // Prefix operators count as functions here, so NegT has "-" and BoolNot has "!" in this field.
    const char* function;
};

// Rows must stay in opcode order, since nothing but position ties them to the enum: row 51 is
// LowerBound, which splits the ArrayGet rows into 43-50 and 52-53. A surplus row fails to compile,
// but a missing one would leave null pointers at the end. Names are not unique (ten rows read
// ArrayGet, and "+" serves both 0 and 36), so they cannot be mapped back to an opcode.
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

// Accepts any byte; the returned pointers refer to string literals, so they stay valid and are not
// freed.
OpName op_name(uint8_t opcode) {
    if (opcode < kOpcodeCount) return {kNames[opcode].mnemonic, kNames[opcode].op, kNames[opcode].function};
    // DeallocVar is 201, past the last row (72), so it needs its own test; both its symbol and
    // function are null.
    if (opcode == DeallocVar) return {"DeallocVar", nullptr, nullptr};
    // Reached for 73 to 200 and 202 to 255.
    return {"op?", nullptr, "op?"};
}

}  // namespace vexang
