// Opcode table rows, names, result kinds and needed values.
#include <gtest/gtest.h>

#include "record/double/opcodes.h"

using namespace vexang;

TEST(Opcodes, SelectedRowsAndDefault) {
    struct Row {
        uint8_t op, arity, need_a, need_b, need_r, mask, bits;
    };
    const Row rows[] = {
        {AddTT, 2, 0, 0, 0, 7, 0},   {MulTT, 2, 2, 1, 0, 7, 0},     {DivTT, 2, 2, 3, 0, 7, 0},
        {ExpT, 1, 0, 0, 1, 7, 0},    {BoolNot, 1, 0, 0, 0, 5, 8},   {LogT, 1, 1, 0, 0, 7, 0},
        {PowTT, 2, 3, 1, 3, 7, 0},   {TanT, 1, 0, 0, 1, 7, 0},      {iIntAdd, 2, 0, 0, 0, 7, 10},
        {iIntRound, 1, 0, 0, 0, 5, 10}, {ArrayGetD4, 2, 0, 0, 0, 5, 0}, {ArrayGetI4, 2, 0, 0, 0, 5, 10},
        {IfTrue, 2, 2, 0, 0, 7, 0},  {iIntIfFalse, 2, 0, 0, 0, 7, 10}, {Atan2TT, 2, 3, 3, 0, 7, 0},
        {CbrtT, 1, 1, 0, 1, 7, 0},   {FloorT, 1, 0, 0, 0, 5, 0},    {AbsT, 1, 1, 0, 0, 7, 0},
        {73, 255, 0, 0, 0, 0, 0},    {200, 255, 0, 0, 0, 0, 0},     {255, 255, 0, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        const OpDescriptor& d = op_descriptor(r.op);
        EXPECT_EQ(d.arity, r.arity) << int(r.op);
        EXPECT_EQ(d.need_a, r.need_a) << int(r.op);
        EXPECT_EQ(d.need_b, r.need_b) << int(r.op);
        EXPECT_EQ(d.need_r, r.need_r) << int(r.op);
        EXPECT_EQ(d.kind_mask, r.mask) << int(r.op);
        EXPECT_EQ(d.kind_bits, r.bits) << int(r.op);
    }
    // Kind rows: bools are 5/8, integers x/10, doubles 7/0 or 5/0.
    for (int op = 0; op < kOpcodeCount; ++op) {
        const OpDescriptor& d = op_descriptor(static_cast<uint8_t>(op));
        EXPECT_TRUE(d.arity == 1 || d.arity == 2) << op;
        EXPECT_TRUE(d.kind_mask == 5 || d.kind_mask == 7) << op;
        EXPECT_TRUE(d.kind_bits == 0 || d.kind_bits == 8 || d.kind_bits == 10) << op;
    }
}

TEST(Opcodes, NameRecords) {
    for (int op = 0; op < kOpcodeCount; ++op) {
        OpName n = op_name(static_cast<uint8_t>(op));
        EXPECT_NE(n.mnemonic, nullptr);
        EXPECT_TRUE((n.op == nullptr) != (n.function == nullptr)) << "exactly one of operator/function: " << op;
    }
    EXPECT_EQ(op_name(NegT).op, nullptr);
    EXPECT_STREQ(op_name(NegT).function, "-");
    EXPECT_STREQ(op_name(BoolNot).function, "!");
    EXPECT_STREQ(op_name(BoolOr).op, "||");
    EXPECT_STREQ(op_name(CmpNE).op, "!=");
    EXPECT_STREQ(op_name(LowerBound).function, "lower_bound");
    EXPECT_STREQ(op_name(ArrayGetI4).mnemonic, "ArrayGet");
    EXPECT_STREQ(op_name(iIntToDouble).function, "todouble");
    OpName dealloc = op_name(DeallocVar);
    EXPECT_STREQ(dealloc.mnemonic, "DeallocVar");
    EXPECT_EQ(dealloc.op, nullptr);
    EXPECT_EQ(dealloc.function, nullptr);
    for (int op : {73, 100, 200, 202, 255}) {
        OpName n = op_name(static_cast<uint8_t>(op));
        EXPECT_STREQ(n.mnemonic, "op?");
        EXPECT_EQ(n.op, nullptr);
        EXPECT_STREQ(n.function, "op?");
    }
}

TEST(Opcodes, ResultKindsAndNeededValues) {
    EXPECT_EQ(op_result_kind(IsNan, 5, 0), 13);
    EXPECT_EQ(op_result_kind(IsNan, 2, 0), 8);       // not random: bit 2 cleared, not recorded
    EXPECT_EQ(op_result_kind(MulTT, 3, 4), 7);
    EXPECT_EQ(op_result_kind(iIntAdd, 15, 10), 15);  // per-lane random integer stays per lane
    EXPECT_EQ(op_result_kind(iIntAdd, 14, 0), 10);   // non-random discrete drops the lane bit
    EXPECT_EQ(op_result_kind(FloorT, 7, 0), 5);
    // MulTT with a differentiable operand 1 and a constant operand 2.
    uint8_t live = op_live_mask(3, 0);
    EXPECT_EQ(live, 1);
    EXPECT_NE(op_descriptor(MulTT).need_b & live, 0) << "operand 2's value is needed";
    EXPECT_EQ(op_descriptor(MulTT).need_a & live, 0) << "operand 1's value is not";
    EXPECT_EQ(op_live_mask(10, 11), 0) << "integers are not differentiable";
    EXPECT_EQ(op_live_mask(1, 7), 2);
}

TEST(Opcodes, UsageFlags) {
    int transc = 0, div = 0;
    for (int op = 0; op < 256; ++op) {
        transc += opcode_uses_transc(static_cast<uint8_t>(op));
        div += opcode_uses_div(static_cast<uint8_t>(op));
    }
    EXPECT_EQ(transc, 2 + 15 + 3);  // 5, 18, 20-34, 60, 61, 63
    EXPECT_EQ(div, 3);
    EXPECT_TRUE(opcode_uses_div(Log1pT));
    EXPECT_FALSE(opcode_uses_transc(AbsT));
    EXPECT_FALSE(opcode_uses_transc(NegT));
    EXPECT_TRUE(opcode_uses_transc(Expm1T));
}
