// Handles of the current session that name no variable (a slot never handed out, a bank without
// variables) read as stale handles: a passive operand with a kind-6 warning. No plane grows for
// them and a replay of the tape stays inside its planes. Also: copying the op bytes of a tape
// without ops copies nothing.
#include <vector>

#include "record_fixture.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using vexang::testing_support::RecorderTest;
using vexang::testing_support::Workspace;

namespace {

int g_reports = 0;
void count_stale(uint32_t kind, void*) { g_reports += kind == 6; }

class HandleValidation : public RecorderTest {
protected:
    // Forged codes of the current session: a slot beyond bank 3's counter, a frozen-bank slot
    // far beyond anything allocated, a bank-0 code, a bool slot never handed out and slot 0.
    std::vector<GHandle> forged() {
        const u64 gen = VEXAPI_Ctl_Test_GetSessionGen() << 40;
        return {make_code(100000, 3) | gen, make_code(u64{1} << 24, 2) | gen, make_code(7, 0) | gen,
                make_code(tape()->next_fresh[9], 9) | gen, u64{3} | gen};
    }
};

TEST_F(HandleValidation, ForgedHandlesOfEachFamilyReadAsStale) {
    start();
    VEXAPI_Ctl_SetCustomA2PHandler(count_stale, nullptr);
    double x = 1.5;
    const u64 xc = VEXAPI_MarkAsInput(&x);
    GHandle hx = VEXAPI_G_FromVar(&x);
    bool flag = true;
    VEXAPI_BoolMarkAsInput(&flag);
    GHandle hb = VEXAPI_G_BoolFromVar(&flag);
    u64 counts[16];
    for (int b = 0; b < 16; ++b) counts[b] = tape()->next_fresh[b];
    for (GHandle h : forged()) {
        SCOPED_TRACE(h);
        g_reports = 0;
        const u64 before = op_count(tape());
        EXPECT_EQ(VEXAPI_G_Eg(h, 0.5), 0u);  // one operand: passive
        EXPECT_EQ(op_count(tape()), before);
        GHandle sum = VEXAPI_G_Agg(hx, 1.5, h, 2.0);  // two operands: the forged one is a constant
        EXPECT_NE(sum, 0u);
        EXPECT_EQ(last_entry().operand2, pooled(2.0));
        VEXAPI_VarGDestructor(sum);
        GHandle both = VEXAPI_G_BoolAndgg(h, 1, hb, 1);  // bool: and with a passive true gives hb
        EXPECT_EQ(both, hb);
        EXPECT_EQ(var_ref_count(tape(), hb & 0xFFFFFFFFFFull), 3u);
        VEXAPI_VarGDestructor(both);
        EXPECT_EQ(g_reports, 3);  // once per export that took the forged handle
    }
    // No bank counter moved and no frozen plane grew for the forged codes.
    for (int b = 0; b < 16; ++b)
        if (b != 7) {
            EXPECT_EQ(tape()->next_fresh[b], counts[b]) << b;
        }
    for (int b = 0; b < 16; ++b) EXPECT_LE(tape()->frozen_planes[b].size, 16u) << b;
    VEXAPI_VarGDestructor(hx);
    VEXAPI_VarGDestructor(hb);
    double y = x * 2.0;
    VEXAPI_Mtc(&x, 2.0, &y);
    VEXAPI_MarkAsOutput(&y);
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    // A replay over planes of exactly the sizes the tape reports stays inside them.
    Workspace<KindScalarF64> ws(t);
    ws.set_value(xc, 0, 1.5);
    ReplayStats stats{};
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, &stats);
    EXPECT_EQ(ws.value(VEXAPI_Ctl_TapeOutputAt(t, 0)), 3.0);
}

TEST_F(HandleValidation, MaskAssignmentsAndMarkingRefuseForgedHandles) {
    start();
    VEXAPI_Ctl_SetCustomA2PHandler(count_stale, nullptr);
    bool dst = true;
    VEXAPI_BoolMarkAsInput(&dst);
    const u64 dc = code_of(&dst);
    for (GHandle h : forged()) {
        g_reports = 0;
        VEXAPI_BoolMaskAssignG(h, 0, &dst, 1, 1);  // no mask: a stale source unbinds dst
        EXPECT_EQ(code_of(&dst), 0u);
        GHandle out = h;
        EXPECT_EQ(VEXAPI_G_BoolMarkAsOutput(&out, 1) & 15, 0u);  // the constant 1.0
        EXPECT_EQ(g_reports, 2);
    }
    EXPECT_EQ(var_ref_count(tape(), dc), 0u);
}

TEST_F(HandleValidation, TapeCopyOfATapeWithoutOpsCopiesNothing) {
    start();
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    u8 buffer[32] = {0xAB};
    EXPECT_EQ(VEXAPI_Ctl_TapeCopyBytes(t, buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(buffer[0], 0xAB);
}

}  // namespace
