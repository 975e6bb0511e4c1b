// The view operations on exact-size planes (the sanitizer pass sees any cell outside them): cells
// read by class and width, constants and frozen values, refused writes, the seeding step of
// CBSetDiff, and codes and lanes out of range in every operation.
#include "blocks/cb_fixture.h"
#include "recording/slots.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// A tape with a per-lane and a scalar double, a frozen double, a constant, and random bools and
// integers (slots handed out while recording).
struct ViewTape {
    Tape* tape;
    u64 x, s, y, frozen, constant, boolean, integer, int_scalar;
    ViewTape() {
        ModelRecorder m;
        Rec x_ = m.input(1.0, 7);
        Rec s_ = m.input(2.0, 3);
        Rec y_ = m.op(MulTT, x_, s_, 2.0);
        Rec k = m.op(AddTT, ModelRecorder::passive(2.5), y_, 4.5);  // a constant operand
        (void)k;
        Tape* t = m.tape();
        frozen = make_code(slot_alloc_fresh(t, 2), 2);
        frozen_store(t, frozen, 6.5);
        boolean = make_code(slot_alloc_fresh(t, 13), 13);
        integer = make_code(slot_alloc_fresh(t, 15), 15);
        int_scalar = make_code(slot_alloc_fresh(t, 11), 11);
        mark_output(y_);
        x = x_.code, s = s_.code, y = y_.code;
        tape = m.stop();
        constant = 0;
        for (u64 i = 1; i < tape->constants.size; ++i) {
            double d;
            std::memcpy(&d, &tape->constants.data[i], 8);
            if (d == 2.5) constant = i << 4;
        }
    }
};

template <class K>
CBView view_of(Workspace<K>& ws, Tape* t) {
    return CBView{ws.v, ws.d, &ws.flags, static_cast<u32>(K::kind), static_cast<u32>(K::W), t, 0, 1, nullptr, 0};
}

TEST(ViewOps, CellsAreReadByClassAndWidth) {
    ViewTape vt;
    ScopedTape t(vt.tape);
    {
        Workspace<KindAvx2F64> ws(t);
        CBView v = view_of(ws, t);
        ws.set_value(vt.x, 2, 1.25);
        ws.set_value(vt.s, 0, -3.0);
        ws.value_store[13][(vt.boolean >> 4) * 4 + 1] = 1;
        int64_t n = -5;
        std::memcpy(ws.value_store[15].data() + 8 * ((vt.integer >> 4) * 4 + 3), &n, 8);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, vt.x, 2), 1.25);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, vt.s, 3), -3.0);  // scalar bank: the one cell
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, vt.boolean, 1), 1.0);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, vt.boolean, 0), 0.0);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, vt.integer, 3), -5.0);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, vt.frozen, 0), 6.5);
        ASSERT_NE(vt.constant, 0u);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, vt.constant, 0), 2.5);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, 0, 0), 0.0);

        // Writes land in double cells only.
        const auto before = ws.value_store;
        VEXAPI_Ctl_CBSetVal(&v, vt.boolean, 0, 1.0);
        VEXAPI_Ctl_CBSetVal(&v, vt.integer, 0, 7.0);
        VEXAPI_Ctl_CBSetVal(&v, vt.frozen, 0, 1.0);
        VEXAPI_Ctl_CBSetVal(&v, vt.constant, 0, 1.0);
        VEXAPI_Ctl_CBSetVal(&v, 0, 0, 1.0);
        EXPECT_EQ(ws.value_store, before);
        VEXAPI_Ctl_CBSetVal(&v, vt.x, 3, 4.5);
        EXPECT_EQ(ws.value(vt.x, 3), 4.5);
    }
    {
        Workspace<KindAvx2F32> ws(t);
        CBView v = view_of(ws, t);
        VEXAPI_Ctl_CBSetVal(&v, vt.x, 7, 2.25);
        EXPECT_EQ(ws.value(vt.x, 7), 2.25f);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, vt.x, 7), 2.25);
        int32_t n = -9;
        std::memcpy(ws.value_store[11].data() + 4 * (vt.int_scalar >> 4), &n, 4);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, vt.int_scalar, 5), -9.0);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, vt.frozen, 0), 6.5);  // frozen planes stay 8-byte
        ws.flag_store[7][vt.x >> 4] = 1;
        VEXAPI_Ctl_CBSetDiff(&v, vt.x, 6, 0.75);
        EXPECT_EQ(ws.adj_cell(vt.x, 6), 0.75f);
        EXPECT_EQ(VEXAPI_Ctl_CBDiff(&v, vt.x, 6), 0.75);
    }
}

TEST(ViewOps, SetDiffSeedsOnceAndOnlyFlaggedAdjointsRead) {
    ViewTape vt;
    ScopedTape t(vt.tape);
    Workspace<KindScalarF64> ws(t);
    CBView v = view_of(ws, t);
    ws.adj_cell(vt.y) = 8.0;
    EXPECT_EQ(VEXAPI_Ctl_CBDiff(&v, vt.y, 0), 0.0);  // unflagged: whatever the plane holds
    // A stale workspace: the first seed clears the flags once, then every plane reads seeded.
    ws.flag_store[3][vt.s >> 4] = 1;
    for (int b = 0; b < 16; ++b)
        if (ws.flags.planes[b]) ws.flags.planes[b][0] = VEXAPI_ADJ_STALE;
    VEXAPI_Ctl_CBSetDiff(&v, vt.y, 0, 2.0);
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_SEEDED);
    EXPECT_FALSE(ws.flagged(vt.s));
    EXPECT_EQ(VEXAPI_Ctl_CBDiff(&v, vt.y, 0), 2.0);
    VEXAPI_Ctl_CBSetDiff(&v, vt.s, 0, 3.0);
    EXPECT_EQ(VEXAPI_Ctl_CBDiff(&v, vt.y, 0), 2.0);
    EXPECT_EQ(VEXAPI_Ctl_CBDiff(&v, vt.s, 0), 3.0);
    // Bool, integer and constant codes carry no adjoints.
    VEXAPI_Ctl_CBSetDiff(&v, vt.boolean, 0, 1.0);
    VEXAPI_Ctl_CBSetDiff(&v, vt.constant, 0, 1.0);
    EXPECT_EQ(VEXAPI_Ctl_CBDiff(&v, vt.boolean, 0), 0.0);
    // The segment reset clears the flags of the slots born in the range.
    VEXAPI_Ctl_CBResetDiffSegmentRange(&v, 0, 1);
    EXPECT_FALSE(ws.flagged(vt.y));
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_CLEAN);
}

TEST(ViewOps, OutOfRangeCodesAndLanesReadZeroAndWriteNothing) {
    ViewTape vt;
    ScopedTape t(vt.tape);
    Workspace<KindAvx2F64> ws(t);
    CBView v = view_of(ws, t);
    for (auto& p : ws.value_store) std::fill(p.begin(), p.end(), u8{0x3F});
    for (auto& p : ws.adj_store) std::fill(p.begin(), p.end(), u8{0x3F});
    for (auto& p : ws.flag_store) std::fill(p.begin(), p.end(), u8{1});
    const auto values = ws.value_store, adjoints = ws.adj_store, flags = ws.flag_store;

    std::vector<std::pair<u64, u32>> refused;  // (code, lane)
    for (u8 bank = 0; bank < 16; ++bank) {
        const u64 beyond = t->next_fresh[bank] > t->constants.size ? t->next_fresh[bank] : t->constants.size;
        refused.push_back({make_code(beyond + 4, bank), 0});
        refused.push_back({make_code(u64{1} << 35, bank), 0});
    }
    for (u64 code : {vt.x, vt.s, vt.y, vt.boolean, vt.integer, vt.frozen, vt.constant})
        for (u32 lane : {4u, 5u, 1000u, ~0u}) refused.push_back({code, lane});
    // A frozen slot beyond the frozen count, and a view claiming more lanes than its kind has.
    refused.push_back({make_code(t->frozen_planes[2].size + 1, 2), 0});
    for (auto [code, lane] : refused) {
        SCOPED_TRACE(::testing::Message() << "code " << code << " lane " << lane);
        EXPECT_EQ(VEXAPI_Ctl_CBVal(&v, code, lane), 0.0);
        EXPECT_EQ(VEXAPI_Ctl_CBDiff(&v, code, lane), 0.0);
        VEXAPI_Ctl_CBSetVal(&v, code, lane, 1.0);
        VEXAPI_Ctl_CBSetDiff(&v, code, lane, 1.0);
    }
    CBView wide = v;
    wide.lanes = 64;
    EXPECT_EQ(VEXAPI_Ctl_CBVal(&wide, vt.x, 4), 0.0);
    VEXAPI_Ctl_CBSetVal(&wide, vt.x, 63, 1.0);
    VEXAPI_Ctl_CBSetDiff(&wide, vt.x, 63, 1.0);
    CBView bad_kind = v;
    bad_kind.kind = 9;
    EXPECT_EQ(VEXAPI_Ctl_CBVal(&bad_kind, vt.x, 0), 0.0);
    VEXAPI_Ctl_CBSetVal(&bad_kind, vt.x, 0, 1.0);
    EXPECT_EQ(ws.value_store, values);
    EXPECT_EQ(ws.adj_store, adjoints);
    EXPECT_EQ(ws.flag_store, flags);

    // Null views and tables.
    EXPECT_EQ(VEXAPI_Ctl_CBVal(nullptr, vt.x, 0), 0.0);
    EXPECT_EQ(VEXAPI_Ctl_CBDiff(nullptr, vt.x, 0), 0.0);
    VEXAPI_Ctl_CBSetVal(nullptr, vt.x, 0, 1.0);
    VEXAPI_Ctl_CBSetDiff(nullptr, vt.x, 0, 1.0);
    VEXAPI_Ctl_CBReplaySelfForward(nullptr);
    VEXAPI_Ctl_CBReplaySelfReverse(&v, 0);  // no record: nothing
    VEXAPI_Ctl_CBSetError(&v, 1001, "no record");
    CBView empty{};
    EXPECT_EQ(VEXAPI_Ctl_CBVal(&empty, vt.x, 0), 0.0);
    VEXAPI_Ctl_CBSetDiff(&empty, vt.x, 0, 1.0);
    VEXAPI_Ctl_CBResetDiffSegmentRange(&empty, 0, 1);
    EXPECT_EQ(ws.value_store, values);
}

}  // namespace
