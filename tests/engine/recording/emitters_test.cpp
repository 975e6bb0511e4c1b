// Op emitters on variable codes: kinds, slots, captures, records, call-site entries, failures.
#include <cstring>

#include "recording/slots.h"
#include "recording_fixture.h"

using namespace vexang;
using vexang::testing_support::RecordingTest;

namespace {

TEST(EmitRows, MatchTheOpcodeTable) {
    for (int op = 0; op <= kOpcodeCount + 10; ++op) {
        const OpDescriptor& d = op_descriptor(static_cast<u8>(op));
        EmitRow r = emit_row(static_cast<u8>(op));
        EXPECT_EQ(std::memcmp(&d, &r, sizeof(r)), 0) << op;
    }
    for (int op = 0; op < 256; ++op) {
        EXPECT_EQ(emit_uses_div(static_cast<u8>(op)), opcode_uses_div(static_cast<u8>(op))) << op;
        EXPECT_EQ(emit_uses_transc(static_cast<u8>(op)), opcode_uses_transc(static_cast<u8>(op))) << op;
    }
}

DecodedEntry last_entry(const Tape* t) {
    DecodedEntry e{};
    decode_entry_at(t, &e, t->byte_pos - 16);
    return e;
}

class Emitters : public RecordingTest {
protected:
    void SetUp() override {
        RecordingTest::SetUp();
        VEXAPI_Ctl_StartRecording();
        ASSERT_NE(ctx(), nullptr);
    }
    // A fresh variable of the kind, as an input would be (value needed) or not.
    u64 var(u8 kind) { return make_code(slot_alloc_fresh(tape(), kind), kind); }
    u64 constant(double v) { return constant_code(tape(), v); }
};

TEST_F(Emitters, OpcodesWithoutATwoOperandEmitterRecordNothing) {
    u64 a = var(7), b = var(7);
    u64 before_pos = tape()->byte_pos;
    u64 fresh[16];
    std::memcpy(fresh, tape()->next_fresh, sizeof(fresh));
    for (int op : {4, 5, 9, 16, 35, 42, 61, 62, 72, 73, 200, 201, 255}) {
        EXPECT_EQ(record_g_op(tape(), static_cast<u8>(op), a, b, 1, 2, 3, nullptr, 0), 0u) << op;
    }
    EXPECT_EQ(tape()->byte_pos, before_pos);
    EXPECT_EQ(std::memcmp(fresh, tape()->next_fresh, sizeof(fresh)), 0);
    EXPECT_EQ(tape()->uses_transc, 0);
}

// Result kinds of every two-operand opcode for random and non-random operand kinds of the classes
// it reads, checked against the opcode table, and the record they leave. (Operands of other
// classes fail the recording: the operand class tests.)
TEST_F(Emitters, EveryTwoOperandOpcodeRecordsItsKind) {
    const u8 kinds[] = {1, 2, 3, 5, 6, 7, 9, 11, 13, 15};
    for (int op = 0; op < kOpcodeCount; ++op) {
        if (op_descriptor(static_cast<u8>(op)).arity != 2) continue;
        for (u8 ka : kinds) {
            for (u8 kb : {u8{0}, u8{1}, u8{2}}) {
                u64 a = var(ka);
                u64 b = kb ? var(kb) : constant(0.5);
                if (!op_operands_admitted(static_cast<u8>(op), a, b)) continue;
                u64 pos = tape()->byte_pos;
                u64 r = record_g_op(tape(), static_cast<u8>(op), a, b, 1.0, 0.5, 2.0, nullptr, 0);
                u8 k = static_cast<u8>(((ka | kb) & op_descriptor(static_cast<u8>(op)).kind_mask) |
                                       op_descriptor(static_cast<u8>(op)).kind_bits);
                if ((k & 9) == 8) {
                    EXPECT_EQ(r, 0u) << op;
                    EXPECT_EQ(tape()->byte_pos, pos) << op;
                    continue;
                }
                ASSERT_NE(r, 0u) << op;
                EXPECT_EQ(r & 15, k) << op << " " << int(ka) << " " << int(kb);
                ASSERT_EQ(tape()->byte_pos, pos + 16) << op;
                DecodedEntry e = last_entry(tape());
                EXPECT_EQ(e.opcode, op);
                EXPECT_EQ(e.result, r);
                EXPECT_EQ(e.operand1, a);
                EXPECT_EQ(e.operand2, b);
                EXPECT_EQ(var_ref_count(tape(), r), 1u);
            }
        }
    }
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
}

TEST_F(Emitters, NeededValuesAndCaptures) {
    Tape* t = tape();
    // MulTT of a random differentiable variable and a constant: nothing marked.
    u64 x = var(7);
    u64 r = record_g_op(t, MulTT, x, constant(3.0), 2.0, 3.0, 6.0, nullptr, 0);
    EXPECT_EQ(r & 15, 7u);
    EXPECT_FALSE(var_is_needed(t, x));
    // MulTT of two random differentiable variables: each needs the other.
    u64 y = var(3);
    record_g_op(t, MulTT, x, y, 2.0, 4.0, 8.0, nullptr, 0);
    EXPECT_TRUE(var_is_needed(t, x));
    EXPECT_TRUE(var_is_needed(t, y));
    EXPECT_EQ(t->slot_flags[7].size, 0u);  // the form that leaves the slot flags alone
    // AddTT of a random scalar (1) and a non-random differentiable (2): kind 3; the kind-2
    // operand's record-time value is captured.
    u64 s = var(1), d = var(2);
    r = record_g_op(t, AddTT, s, d, 1.0, 0.75, 1.75, nullptr, 0);
    EXPECT_EQ(r & 15, 3u);
    EXPECT_TRUE(var_is_needed(t, d));
    ASSERT_GT(t->frozen_planes[2].size, code_slot(d));
    double v;
    std::memcpy(&v, &t->frozen_planes[2].data[code_slot(d)], 8);
    EXPECT_EQ(v, 0.75);
    // PowTT of a non-random differentiable base and a constant: result not random, its value
    // frozen; the base needed and captured.
    u64 base = var(2);
    r = record_g_op(t, PowTT, base, constant(2.0), 3.0, 2.0, 9.0, nullptr, 0);
    EXPECT_EQ(r & 15, 2u);
    EXPECT_TRUE(var_is_needed(t, r));
    std::memcpy(&v, &t->frozen_planes[2].data[code_slot(r)], 8);
    EXPECT_EQ(v, 9.0);
    EXPECT_EQ(t->uses_transc, 1);
    // A random result with a random differentiable base: the result is needed, nothing frozen.
    u64 rb = var(3);
    r = record_g_op(t, PowTT, rb, constant(2.0), 3.0, 2.0, 9.0, nullptr, 0);
    EXPECT_TRUE(var_is_needed(t, r));
    EXPECT_TRUE(var_is_needed(t, rb));
    EXPECT_LE(t->frozen_planes[3].size, code_slot(r));
}

TEST_F(Emitters, DiscreteResultsOnlyWhenRandom) {
    Tape* t = tape();
    u64 a = var(2), b = var(6);
    u64 fresh8 = t->next_fresh[8];
    EXPECT_EQ(record_g_op(t, CmpLT, a, b, 1, 2, 0, nullptr, 0), 0u);
    EXPECT_EQ(t->next_fresh[8], fresh8);
    EXPECT_EQ(record_g_op(t, CmpLT, var(1), b, 1, 2, 0, nullptr, 0) & 15, 13u);
    EXPECT_EQ(record_g_op(t, CmpLT, var(1), a, 1, 2, 0, nullptr, 0) & 15, 9u);
    // ArrayGet of a random integer index: the caller's kind bits reach the result.
    u64 idx = var(11);
    EXPECT_EQ(record_g_op(t, ArrayGetD1, idx, constant(0.0), 1, 0, 0, nullptr, 2) & 15, 3u);
    EXPECT_EQ(record_g_op(t, ArrayGetD1, idx, constant(0.0), 1, 0, 0, nullptr, 0) & 15, 1u);
    EXPECT_EQ(record_g_op(t, ArrayGetI1, idx, constant(0.0), 1, 0, 0, nullptr, 0) & 15, 11u);
}

TEST_F(Emitters, SlotReuseAndFreshCopies) {
    Tape* t = tape();
    u64 a = var(7), b = var(7);
    u64 r1 = record_g_op(t, AddTT, a, b, 1, 2, 3, nullptr, 0);
    u64 r2 = record_g_op(t, AddTT, a, b, 1, 2, 3, nullptr, 0);
    var_release(t, r1);
    var_release(t, r2);
    u64 r3 = record_g_op(t, AddTT, a, b, 1, 2, 3, nullptr, 0);
    EXPECT_EQ(r3, r2);  // last freed, first reused
    EXPECT_TRUE(slot_is_reused(t, r3));
    // Copies always take a fresh slot.
    u64 d = var(6);
    u64 dd = var(6);
    var_release(t, dd);
    ASSERT_EQ(t->free_lists[6].size, 1u);
    u64 c = emit_copy(t, d);
    EXPECT_EQ(c & 15, 6u);
    EXPECT_NE(c, dd);
    EXPECT_FALSE(slot_is_reused(t, c));
    DecodedEntry e = last_entry(t);
    EXPECT_EQ(e.opcode, CopyT);
    EXPECT_EQ(e.operand1, d);
    // emit_copy drops the discrete bit; emit_copy_of_kind captures a non-random source of a
    // random copy.
    EXPECT_EQ(emit_copy(t, var(15)) & 15, 7u);
    u64 leaf = var(2);
    u64 tap = emit_copy_of_kind(t, leaf, 3, 4.5);
    EXPECT_EQ(tap & 15, 3u);
    double v;
    std::memcpy(&v, &t->frozen_planes[2].data[code_slot(leaf)], 8);
    EXPECT_EQ(v, 4.5);
    // With slot reuse off results never come from the free list.
    t->opt_slot_reuse = 0;
    var_release(t, r3);
    u64 r4 = record_g_op(t, AddTT, a, b, 1, 2, 3, nullptr, 0);
    EXPECT_NE(r4, r3);
    EXPECT_FALSE(slot_is_reused(t, r4));
}

TEST_F(Emitters, CodeOverflowDropsTheRecordButKeepsTheCode) {
    Tape* t = tape();
    u64 a = var(7);
    u64 wide = (u64{1} << 40) | 7;  // an operand code that does not fit 40 bits
    u64 pos = t->byte_pos;
    u64 r = record_g_op(t, DivTT, a, wide, 1, 2, 0.5, nullptr, 0);
    EXPECT_NE(r, 0u);
    EXPECT_EQ(t->uses_div, 1);
    EXPECT_EQ(t->byte_pos, pos);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 2);
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
}

TEST_F(Emitters, ResultSlotBeyondFortyBitsIsACodeOverflow) {
    Tape* t = tape();
    u64 a = var(7);
    t->next_fresh[7] = kMaxSlot;
    u64 pos = t->byte_pos;
    u64 r = record_g_op(t, AddTT, a, a, 1, 1, 2, nullptr, 0);
    EXPECT_EQ(r, make_code(kMaxSlot, 7));
    EXPECT_EQ(t->byte_pos, pos);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 2);
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
}

TEST_F(Emitters, CallSiteListStartsWithTheFirstTrackedSite) {
    Tape* t = tape();
    static CallSiteRecord site{};  // read again when the recording stops
    site.file = "f.cpp";
    u64 a = var(7), b = var(7);
    // Tracking off: sites are ignored and the list stays empty.
    for (int i = 0; i < 3; ++i) record_g_op(t, AddTT, a, b, 0, 0, 0, &site, 0);
    EXPECT_EQ(t->per_op_sites.size, 0u);
    t->opt_call_sites = 1;
    record_g_op(t, AddTT, a, b, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(t->per_op_sites.size, 0u);
    record_g_op(t, AddTT, a, b, 0, 0, 0, &site, 0);  // op 4
    ASSERT_EQ(t->per_op_sites.size, 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t->per_op_sites.data[i], nullptr);
    EXPECT_EQ(t->per_op_sites.data[4], &site);
    record_g_op(t, AddTT, a, b, 0, 0, 0, nullptr, 0);
    emit_copy(t, a);
    ASSERT_EQ(t->per_op_sites.size, 7u);
    EXPECT_EQ(t->per_op_sites.data[5], nullptr);
    EXPECT_EQ(t->per_op_sites.data[6], nullptr);
    DecodedEntry e{};
    decode_entry_at(t, &e, 4 * 16);
    EXPECT_EQ(e.site, &site);
}

TEST_F(Emitters, RecordsSpanChunksAndCheckpoints) {
    ASSERT_NE(stop(), nullptr);  // reopen with small chunks
    VEXAPI_Ctl_ClearError();
    RecordingOption o{1, 32};
    VEXAPI_Ctl_StartRecordingWithOptions(&o, 1);
    Tape* t = tape();
    u64 a = var(7);
    std::vector<u64> results;
    for (int i = 0; i < 7; ++i) {
        if (i == 3) record_checkpoint(t);
        results.push_back(record_g_op(t, AddTT, a, a, 0, 0, 0, nullptr, 0));
    }
    EXPECT_EQ(t->byte_pos, 7u * 16);
    ASSERT_EQ(t->chunks.size, 4u);
    for (int i = 0; i < 7; ++i) {
        DecodedEntry e{};
        decode_entry_at(t, &e, i * 16);
        EXPECT_EQ(e.result, results[i]);
    }
}

}  // namespace
