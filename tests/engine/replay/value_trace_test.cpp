// The value trace: which forward ops of marked variables reach the handler and with what, the
// adjoint hook, the switch and handler exports, the mark queries and the default handler's lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "replay/model_recorder.h"
#include "replay/value_trace.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

struct Seen {
    u32 kind;
    u64 slot;
    std::string label;
    double value;
    double increment;
    const CallSiteRecord* site;
    u64 dbg;
    u64 position;
};
std::vector<Seen> g_seen;

void capture(const PrintRecord* r) {
    g_seen.push_back({r->kind, r->slot, r->label ? r->label : "(null)", r->value, r->increment, r->call_site, r->dbg,
                      r->position});
}

class ValueTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        ASSERT_EQ(VEXAPI_Ctl_SetPrintHandler(capture), &capture);
        VEXAPI_Ctl_SetPrintEnabled(1);
    }
    void TearDown() override {
        VEXAPI_Ctl_SetPrintHandler(nullptr);
        VEXAPI_Ctl_SetPrintEnabled(1);
    }
};

TEST_F(ValueTraceTest, ForwardRecordsOfMarkedVariables) {
    static const CallSiteRecord site{"model.cpp", 42, 7, "f", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                     nullptr};
    ModelRecorder m(256, true);
    Rec x = m.input(1.0);
    Rec a = m.op(MulTT, x, ModelRecorder::passive(3.0), 3.0, &site);   // op 0
    m.print(a, "a", 11);                                                // a mark after the op still covers it
    m.print(a, "a-again", 12);                                          // only the first mark reports
    m.print(x, "x");                                                    // an input: no forward record
    Rec c = m.op(CmpGT, a, ModelRecorder::passive(2.0), 1.0);           // op 1
    m.print(c, nullptr);
    Rec s = m.select(c, a, x);                                          // ops 2, 3
    m.print(s, "s");
    m.release(a);                                                       // op 4: DeallocVar of a
    Rec reuse = m.op(AddTT, x, ModelRecorder::passive(1.0), 2.0);       // may take a's slot again
    Tape* t = m.stop();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetPrintMarkCount(t), 5u);
    PrintMarkInfo info;
    ASSERT_TRUE(VEXAPI_Ctl_GetPrintMark(t, 1, &info));
    EXPECT_EQ(info.slot, a.code >> 4);
    EXPECT_STREQ(info.label, "a-again");
    EXPECT_EQ(info.dbg, 12u);
    EXPECT_EQ(info.first, 0u);
    EXPECT_EQ(info.end, 4u * 16);  // closed at the release's position
    EXPECT_FALSE(VEXAPI_Ctl_GetPrintMark(t, 5, &info));
    EXPECT_FALSE(VEXAPI_Ctl_GetPrintMark(t, 0, nullptr));
    EXPECT_FALSE(VEXAPI_Ctl_GetPrintMark(nullptr, 0, &info));
    EXPECT_EQ(VEXAPI_Ctl_GetPrintMarkCount(nullptr), 0u);

    Workspace<KindScalarF64> ws(t);
    ws.set_value(x.code, 0, 2.0);
    VEXAPI_Ctl_Forward(t, ws.v, ws.d, &ws.flags, nullptr);
    ASSERT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(g_seen[0].kind, 0u);
    EXPECT_EQ(g_seen[0].label, "a");
    EXPECT_EQ(g_seen[0].slot, a.code >> 4);
    EXPECT_EQ(g_seen[0].value, 6.0);
    EXPECT_EQ(g_seen[0].dbg, 11u);
    EXPECT_EQ(g_seen[0].position, 0u);
    ASSERT_NE(g_seen[0].site, nullptr);
    EXPECT_STREQ(g_seen[0].site->file, "model.cpp");
    EXPECT_EQ(g_seen[0].site->line, 42u);
    EXPECT_EQ(g_seen[1].label, "(null)");
    EXPECT_EQ(g_seen[1].value, 1.0);  // a bool result reports 1.0 / 0.0
    EXPECT_EQ(g_seen[1].position, 16u);
    EXPECT_EQ(g_seen[1].site, nullptr);
    EXPECT_EQ(g_seen[2].label, "s");  // the IfTrue record: the true branch's value
    EXPECT_EQ(g_seen[2].value, 6.0);
    EXPECT_EQ(g_seen[2].position, 32u);
    EXPECT_EQ(g_seen[3].label, "s");  // the IfFalse record: the selected value
    EXPECT_EQ(g_seen[3].value, 6.0);
    EXPECT_EQ(g_seen[3].position, 48u);
    EXPECT_EQ(reuse.code, a.code);  // the reused slot after the release carries no old mark

    // The bump shows in the trace.
    g_seen.clear();
    VEXAPI_Ctl_ForwardWithIntermediateBump(t, ws.v, ws.d, &ws.flags, a.code, -5.0, nullptr);
    ASSERT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(g_seen[0].value, -5.0);
    EXPECT_EQ(g_seen[1].value, 0.0);
    EXPECT_EQ(g_seen[3].value, 2.0);

    // The switch off silences, on restores the installed handler.
    g_seen.clear();
    VEXAPI_Ctl_SetPrintEnabled(0);
    VEXAPI_Ctl_Forward(t, ws.v, ws.d, &ws.flags, nullptr);
    EXPECT_TRUE(g_seen.empty());
    VEXAPI_Ctl_SetPrintEnabled(2);
    VEXAPI_Ctl_Forward(t, ws.v, ws.d, &ws.flags, nullptr);
    EXPECT_EQ(g_seen.size(), 4u);

    // Other kinds deliver nothing.
    g_seen.clear();
    Workspace<KindAvx2F64> wide(t);
    VEXAPI_Ctl_ForwardWS(t, wide.v, wide.d, &wide.flags, VEXAPI_WS_Avx2F64, nullptr);
    Workspace<KindScalarF32> narrow(t);
    VEXAPI_Ctl_ForwardWS(t, narrow.v, narrow.d, &narrow.flags, VEXAPI_WS_ScalarF32, nullptr);
    EXPECT_TRUE(g_seen.empty());
    VEXAPI_Ctl_FreeTape(t);
}

TEST_F(ValueTraceTest, ReusedSlotIsNotTracedUnderTheOldMark) {
    ModelRecorder m(256);
    Rec x = m.input(1.0);
    Rec a = m.op(MulTT, x, x, 1.0);
    m.print(a, "a");
    m.release(a);
    Rec b = m.op(AddTT, x, x, 2.0);
    Tape* t = m.stop();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(b.code, a.code);  // the slot was handed out again
    Workspace<KindScalarF64> ws(t);
    VEXAPI_Ctl_Forward(t, ws.v, ws.d, &ws.flags, nullptr);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].position, 0u);
    VEXAPI_Ctl_FreeTape(t);
}

// Integer cells report their integer's value (not the cell's bits read as a double); the adjoint
// hook reports only through an active context.
TEST_F(ValueTraceTest, IntegerCellsAndTheAdjointHook) {
    Tape* t = tape_new();
    ASSERT_NE(t, nullptr);
    const u64 i_code = make_code(1, 15), d_code = make_code(2, 7);
    ASSERT_TRUE(vec_push(t->print_marks, PrintMark{i_code, 0, 64, "n", 3}));
    ASSERT_TRUE(vec_push(t->print_marks, PrintMark{d_code, 16, ~u64{0}, "d", 4}));
    int64_t ints[2] = {0, 3};
    double doubles[3] = {0, 0, 0.5};
    void* v[16] = {};
    v[15] = ints;
    v[7] = doubles;
    trace_forward_value(t, v, i_code, 48);
    trace_forward_value(t, v, i_code, 64);   // past the mark's end
    trace_forward_value(t, v, d_code, 0);    // before the mark's birth
    trace_forward_value(t, v, make_code(1, 7), 32);  // same slot, other bank
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].value, 3.0);
    EXPECT_EQ(g_seen[0].label, "n");

    g_seen.clear();
    AdjTraceContext ctx{t, 32, nullptr, 1};
    trace_adjoint_increment(&ctx, d_code, 1.5, 0.0);
    trace_adjoint_increment(nullptr, d_code, 1.5, 0.0);
    AdjTraceContext off{t, 32, nullptr, 0};
    trace_adjoint_increment(&off, d_code, 1.5, 0.0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].kind, 1u);
    EXPECT_EQ(g_seen[0].value, 1.5);
    EXPECT_EQ(g_seen[0].increment, 0.0);
    EXPECT_EQ(g_seen[0].position, 32u);
    EXPECT_EQ(g_seen[0].dbg, 4u);
    EXPECT_EQ(g_seen[0].slot, 2u);
    VEXAPI_Ctl_FreeTape(t);
}

TEST(ValueTrace, DefaultHandlerLines) {
    EXPECT_EQ(VEXAPI_Ctl_SetPrintHandler(nullptr), &print_value_default);
    static const CallSiteRecord site{"m.cpp", 9, 1, "g", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                     nullptr};
    static const CallSiteRecord bare{nullptr, 5, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                     nullptr};
    ::testing::internal::CaptureStderr();
    PrintRecord r{0, 1, nullptr, 0.1, 0.0, nullptr, 0, 32};
    print_value_default(&r);
    r = PrintRecord{0, 1, "x", 2.5, 0.0, &site, 0, 48};
    print_value_default(&r);
    r = PrintRecord{1, 1, "x", 3.25, -1.0 / 3, &site, 0, 64};
    print_value_default(&r);
    r = PrintRecord{1, 1, nullptr, 1.0, 1.0, &bare, 0, 80};
    print_value_default(&r);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[fwd] v[?] = 0.1  at ?:0 ?  op@32\n"
              "[fwd] x = 2.5  at m.cpp:9 g  op@48\n"
              "[adj] adj[x] += -0.333333333 -> 3.25  (op at m.cpp:9  op@64)\n"
              "[adj] adj[v[?]] += 1 -> 1  (op at ?:5  op@80)\n");
}

}  // namespace
