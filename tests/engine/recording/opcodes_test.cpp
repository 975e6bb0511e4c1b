// Opcode table rows, names, result kinds and needed values.
#include <gtest/gtest.h>

#include <iterator>

#include "record/double/opcodes.h"

using namespace vexang;

// Every row written out from the IR's opcode table, independently of the engine's own table: name
// record, operand count, values kept for the adjoint, result kind rule and usage flag.
TEST(Opcodes, EveryRowAndTheDefault) {
    constexpr int kT = 1, kD = 2;  // usage flags: transcendental, divide
    // Kinds are bit sets: an expected result kind is (operand 1's kind | operand 2's kind) & mask
    // | bits, with one more rule for the lane bit, tested in ResultKindsAndNeededValues.
    struct Row {
        uint8_t op;
        const char* mnemonic;
        bool is_operator;
        const char* symbol;
        // In the need masks bit 0 stands for the adjoint of operand 1 and bit 1 for that of
        // operand 2. MulTT has need_a 2 and need_b 1 because the derivative by one factor is the
        // other factor; ExpT has only need_r 1 because its derivative is its own result.
        uint8_t arity, need_a, need_b, need_r, mask, bits;
        // Holds one value, so a row can claim transcendental or divide but not both; 0 requires
        // both queries to answer false.
        int flag;
    };
    const Row rows[] = {
        {0, "AddTT", true, "+", 2, 0, 0, 0, 7, 0, 0},
        {1, "SubTT", true, "-", 2, 0, 0, 0, 7, 0, 0},
        {2, "MulTT", true, "*", 2, 2, 1, 0, 7, 0, 0},
        {3, "DivTT", true, "/", 2, 2, 3, 0, 7, 0, kD},
        {4, "NegT", false, "-", 1, 0, 0, 0, 7, 0, 0},
        {5, "ExpT", false, "exp", 1, 0, 0, 1, 7, 0, kT},
        {6, "BoolAnd", true, "&&", 2, 0, 0, 0, 5, 8, 0},
        {7, "BoolOr", true, "||", 2, 0, 0, 0, 5, 8, 0},
        {8, "BoolXor", true, "^", 2, 0, 0, 0, 5, 8, 0},
        {9, "BoolNot", false, "!", 1, 0, 0, 0, 5, 8, 0},
        {10, "CmpLT", true, "<", 2, 0, 0, 0, 5, 8, 0},
        {11, "CmpLE", true, "<=", 2, 0, 0, 0, 5, 8, 0},
        {12, "CmpGT", true, ">", 2, 0, 0, 0, 5, 8, 0},
        {13, "CmpGE", true, ">=", 2, 0, 0, 0, 5, 8, 0},
        {14, "CmpEQ", true, "==", 2, 0, 0, 0, 5, 8, 0},
        {15, "CmpNE", true, "!=", 2, 0, 0, 0, 5, 8, 0},
        {16, "IsNan", false, "isnan", 1, 0, 0, 0, 5, 8, 0},
        {17, "IsFinite", false, "isfinite", 1, 0, 0, 0, 5, 8, 0},
        {18, "LogT", false, "log", 1, 1, 0, 0, 7, 0, kT},
        {19, "SqrtT", false, "sqrt", 1, 0, 0, 1, 7, 0, kD},
        {20, "PowTT", false, "pow", 2, 3, 1, 3, 7, 0, kT},
        {21, "SinT", false, "sin", 1, 1, 0, 0, 7, 0, kT},
        {22, "CosT", false, "cos", 1, 1, 0, 0, 7, 0, kT},
        {23, "TanT", false, "tan", 1, 0, 0, 1, 7, 0, kT},
        {24, "AsinT", false, "asin", 1, 1, 0, 0, 7, 0, kT},
        {25, "AcosT", false, "acos", 1, 1, 0, 0, 7, 0, kT},
        {26, "AtanT", false, "atan", 1, 1, 0, 0, 7, 0, kT},
        {27, "SinhT", false, "sinh", 1, 1, 0, 0, 7, 0, kT},
        {28, "CoshT", false, "cosh", 1, 1, 0, 0, 7, 0, kT},
        {29, "TanhT", false, "tanh", 1, 0, 0, 1, 7, 0, kT},
        {30, "AsinhT", false, "asinh", 1, 1, 0, 0, 7, 0, kT},
        {31, "AcoshT", false, "acosh", 1, 1, 0, 0, 7, 0, kT},
        {32, "AtanhT", false, "atanh", 1, 1, 0, 0, 7, 0, kT},
        {33, "ErfT", false, "erf", 1, 1, 0, 0, 7, 0, kT},
        {34, "ErfcT", false, "erfc", 1, 1, 0, 0, 7, 0, kT},
        {35, "CopyT", false, "copy", 1, 0, 0, 0, 7, 0, 0},
        {36, "iIntAdd", true, "+", 2, 0, 0, 0, 7, 10, 0},
        {37, "iIntSub", true, "-", 2, 0, 0, 0, 7, 10, 0},
        {38, "iIntMul", true, "*", 2, 0, 0, 0, 7, 10, 0},
        {39, "iIntCmpLT", true, "<", 2, 0, 0, 0, 5, 8, 0},
        {40, "iIntCmpGT", true, ">", 2, 0, 0, 0, 5, 8, 0},
        {41, "iIntCmpEQ", true, "==", 2, 0, 0, 0, 5, 8, 0},
        {42, "iIntRound", false, "iround", 1, 0, 0, 0, 5, 10, 0},
        {43, "ArrayGet", false, "array_get", 2, 0, 0, 0, 5, 0, 0},
        {44, "ArrayGet", false, "array_get", 2, 0, 0, 0, 5, 0, 0},
        {45, "ArrayGet", false, "array_get", 2, 0, 0, 0, 5, 0, 0},
        {46, "ArrayGet", false, "array_get", 2, 0, 0, 0, 5, 0, 0},
        {47, "ArrayGet", false, "array_get", 2, 0, 0, 0, 5, 10, 0},
        {48, "ArrayGet", false, "array_get", 2, 0, 0, 0, 5, 10, 0},
        {49, "ArrayGet", false, "array_get", 2, 0, 0, 0, 5, 10, 0},
        {50, "ArrayGet", false, "array_get", 2, 0, 0, 0, 5, 10, 0},
        {51, "LowerBound", false, "lower_bound", 2, 0, 0, 0, 5, 10, 0},
        {52, "ArrayGet", false, "array_get", 2, 0, 0, 0, 5, 0, 0},
        {53, "ArrayGet", false, "array_get", 2, 0, 0, 0, 5, 10, 0},
        {54, "IfTrue", false, "if_true", 2, 2, 0, 0, 7, 0, 0},
        {55, "IfFalse", false, "if_false", 2, 2, 0, 0, 7, 0, 0},
        {56, "BoolIfTrue", false, "bif_true", 2, 0, 0, 0, 5, 8, 0},
        {57, "BoolIfFalse", false, "bif_false", 2, 0, 0, 0, 5, 8, 0},
        {58, "iIntIfTrue", false, "iif_true", 2, 0, 0, 0, 7, 10, 0},
        {59, "iIntIfFalse", false, "iif_false", 2, 0, 0, 0, 7, 10, 0},
        {60, "Atan2TT", false, "atan2", 2, 3, 3, 0, 7, 0, kT},
        {61, "CbrtT", false, "cbrt", 1, 1, 0, 1, 7, 0, kT},
        {62, "IsInf", false, "isinf", 1, 0, 0, 0, 5, 8, 0},
        {63, "Expm1T", false, "expm1", 1, 1, 0, 0, 7, 0, kT},
        {64, "Log1pT", false, "log1p", 1, 1, 0, 0, 7, 0, kD},
        {65, "iIntToDouble", false, "todouble", 1, 0, 0, 0, 5, 0, 0},
        {66, "iIntTrunc", false, "itrunc", 1, 0, 0, 0, 5, 10, 0},
        {67, "FloorT", false, "floor", 1, 0, 0, 0, 5, 0, 0},
        {68, "CeilT", false, "ceil", 1, 0, 0, 0, 5, 0, 0},
        {69, "TruncT", false, "trunc", 1, 0, 0, 0, 5, 0, 0},
        {70, "MaxTT", false, "max", 2, 3, 3, 0, 7, 0, 0},
        {71, "MinTT", false, "min", 2, 3, 3, 0, 7, 0, 0},
        {72, "AbsT", false, "abs", 1, 1, 0, 0, 7, 0, 0},
    };
    ASSERT_EQ(std::size(rows), size_t(kOpcodeCount));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // The position must equal the opcode, which rules out gaps, duplicates and swapped rows.
        ASSERT_EQ(r.op, i);
        const OpDescriptor& d = op_descriptor(r.op);
        EXPECT_EQ(d.arity, r.arity) << int(r.op);
        EXPECT_EQ(d.need_a, r.need_a) << int(r.op);
        EXPECT_EQ(d.need_b, r.need_b) << int(r.op);
        EXPECT_EQ(d.need_r, r.need_r) << int(r.op);
        EXPECT_EQ(d.kind_mask, r.mask) << int(r.op);
        EXPECT_EQ(d.kind_bits, r.bits) << int(r.op);
        EXPECT_EQ(opcode_uses_transc(r.op), r.flag == kT) << int(r.op);
        EXPECT_EQ(opcode_uses_div(r.op), r.flag == kD) << int(r.op);
        const OpName n = op_name(r.op);
        EXPECT_STREQ(n.mnemonic, r.mnemonic) << int(r.op);
        // A symbol sits in one of two fields: infix operators fill op, the rest fill function. The
        // field that is not used must be null.
        EXPECT_STREQ(r.is_operator ? n.op : n.function, r.symbol) << int(r.op);
        EXPECT_EQ(r.is_operator ? n.function : n.op, nullptr) << int(r.op);
    }
    // Bytes past the table, from the first one, 73, up to 255, must still yield a descriptor. Its
    // arity of 255 cannot be mistaken for a real row, where the arity is 1 or 2.
    for (int op : {73, 200, 202, 255}) {
        const OpDescriptor& d = op_descriptor(static_cast<uint8_t>(op));
        EXPECT_EQ(d.arity, 255) << op;
        // The OR is zero only if all five masks are zero, so an unknown opcode asks for no values
        // and adds no kind bits.
        EXPECT_EQ(d.need_a | d.need_b | d.need_r | d.kind_mask | d.kind_bits, 0) << op;
    }
}

TEST(Opcodes, NameRecords) {
    for (int op = 0; op < kOpcodeCount; ++op) {
        OpName n = op_name(static_cast<uint8_t>(op));
        EXPECT_NE(n.mnemonic, nullptr);
        // Comparing the two null tests with != is an exclusive or: it fails when both fields are
        // set and also when both are null.
        EXPECT_TRUE((n.op == nullptr) != (n.function == nullptr)) << "exactly one of operator/function: " << op;
    }
    // Unary minus has the same symbol as SubTT yet sits in function, because op is filled only for
    // ops with two operands.
    EXPECT_EQ(op_name(NegT).op, nullptr);
    EXPECT_STREQ(op_name(NegT).function, "-");
    EXPECT_STREQ(op_name(BoolNot).function, "!");
    EXPECT_STREQ(op_name(BoolOr).op, "||");
    EXPECT_STREQ(op_name(CmpNE).op, "!=");
    EXPECT_STREQ(op_name(LowerBound).function, "lower_bound");
    // Ten opcodes share this mnemonic (43 to 50, 52 and 53), so a mnemonic cannot be mapped back
    // to one opcode.
    EXPECT_STREQ(op_name(ArrayGetI4).mnemonic, "ArrayGet");
    EXPECT_STREQ(op_name(iIntToDouble).function, "todouble");
    // DeallocVar lies outside the table's rows and breaks the one-of-two rule: it has a mnemonic
    // but no symbol in either field, so code that prints names has to allow for both being null.
    OpName dealloc = op_name(DeallocVar);
    EXPECT_STREQ(dealloc.mnemonic, "DeallocVar");
    EXPECT_EQ(dealloc.op, nullptr);
    EXPECT_EQ(dealloc.function, nullptr);
    // Unknown codes get a placeholder instead of null. It fills function but not op, so the
    // one-of-two rule still holds for them.
    for (int op : {73, 100, 200, 202, 255}) {
        OpName n = op_name(static_cast<uint8_t>(op));
        EXPECT_STREQ(n.mnemonic, "op?");
        EXPECT_EQ(n.op, nullptr);
        EXPECT_STREQ(n.function, "op?");
    }
}

TEST(Opcodes, ResultKindsAndNeededValues) {
    // 5 | 0 is 5, mask 5 keeps all of it, and the row's bits add 8: 5 | 8 = 13.
    EXPECT_EQ(op_result_kind(IsNan, 5, 0), 13);
    EXPECT_EQ(op_result_kind(IsNan, 2, 0), 8);       // not random: bit 2 cleared, not recorded
    EXPECT_EQ(op_result_kind(MulTT, 3, 4), 7);
    EXPECT_EQ(op_result_kind(iIntAdd, 15, 10), 15);  // per-lane random integer stays per lane
    EXPECT_EQ(op_result_kind(iIntAdd, 14, 0), 10);   // non-random discrete drops the lane bit
    // Mask 5 removes the differentiable bit 2, so the floor of a differentiable value is not
    // differentiable: 7 & 5 = 5.
    EXPECT_EQ(op_result_kind(FloorT, 7, 0), 5);
    // MulTT with a differentiable operand 1 and a constant operand 2.
    uint8_t live = op_live_mask(3, 0);
    // Kind 3 contains the differentiable bit 2 and kind 0 does not, so only operand 1's bit is set
    // in the live mask.
    EXPECT_EQ(live, 1);
    EXPECT_NE(op_descriptor(MulTT).need_b & live, 0) << "operand 2's value is needed";
    EXPECT_EQ(op_descriptor(MulTT).need_a & live, 0) << "operand 1's value is not";
    // Kinds 10 and 11 do contain 2, but the discrete bit 8 overrules it.
    EXPECT_EQ(op_live_mask(10, 11), 0) << "integers are not differentiable";
    EXPECT_EQ(op_live_mask(1, 7), 2);
}

TEST(Opcodes, UsageFlags) {
    int transc = 0, div = 0;
    // Running over every byte value, not just the table's rows, makes the totals fail too if an
    // unknown opcode answers true.
    for (int op = 0; op < 256; ++op) {
        transc += opcode_uses_transc(static_cast<uint8_t>(op));
        div += opcode_uses_div(static_cast<uint8_t>(op));
    }
    EXPECT_EQ(transc, 2 + 15 + 3);  // 5, 18, 20-34, 60, 61, 63
    // DivTT, SqrtT and Log1pT (3, 19, 64).
    EXPECT_EQ(div, 3);
    // Log1pT counts as a divide although LogT counts as transcendental, so the flag cannot be told
    // from the function's name.
    EXPECT_TRUE(opcode_uses_div(Log1pT));
    EXPECT_FALSE(opcode_uses_transc(AbsT));
    EXPECT_FALSE(opcode_uses_transc(NegT));
    EXPECT_TRUE(opcode_uses_transc(Expm1T));
}
