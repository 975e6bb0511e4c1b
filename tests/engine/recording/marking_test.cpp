// Marking: inputs of every kind, diff leaves and their warnings, adjoint taps, outputs and print
// marks.
#include <cstring>
#include <string>

#include "recording/slots.h"
#include "recording_fixture.h"

using namespace vexang;
using vexang::testing_support::RecordingTest;

namespace {

// Runs the marking exports against a live recording and checks both what they return and what they
// leave on the tape. A mark binds an address or a handle to a variable code whose low four bits
// are the kind and whose higher bits are the slot, and that slot indexes the per-kind arrays the
// tests read directly. Marks, recorded operations and rebinding all change the same tape, so the
// order of calls inside a test decides slots, reference counts and list positions. The fixture
// starts the recording; some tests then stop it to look at the sealed tape.
class Marking : public RecordingTest {
protected:
    void SetUp() override {
        // The base set-up comes first, then the recording starts. A null context is a fatal
        // failure here, so googletest skips the test body instead of running it on a null tape.
        RecordingTest::SetUp();
        VEXAPI_Ctl_StartRecording();
        ASSERT_NE(ctx(), nullptr);
    }
};

// Uses plain TEST, not the fixture, so no recording is started. Each call must return 0, and a
// handle passed in keeps its old value of 5.
TEST(MarkingIdle, EveryExportIsANoOpWithoutARecording) {
    double x = 1;
    GHandle h = 5;
    EXPECT_EQ(VEXAPI_MarkAsInput(&x), 0u);
    EXPECT_EQ(VEXAPI_MarkAsInputWithFlags(&x, 3), 0u);
    EXPECT_EQ(VEXAPI_G_MarkAsInput(&h), 0u);
    EXPECT_EQ(h, 5u);
    EXPECT_EQ(VEXAPI_MarkAsDiff(&x), 0u);
    EXPECT_EQ(VEXAPI_MarkAdjointTapScalar(&x), 0u);
    EXPECT_EQ(VEXAPI_MarkAsOutput(&x), 0u);
    EXPECT_EQ(VEXAPI_G_MarkAsOutput(&h, 1.0), 0u);
    EXPECT_EQ(VEXAPI_MarkAsPrint(&x, "x"), 0u);
    EXPECT_EQ(VEXAPI_Ctl_GetVarIdx(&x), 0u);
}

// One row of the input table: the name is printed on failure, and kind is the expected low nibble
// of the returned code. Handle exports have another signature, so small adapters give them this
// one.
struct InputCase {
    const char* name;
    u64 (*mark)(double*);
    u8 kind;
};
u64 with_flags_1(double* x) { return VEXAPI_MarkAsInputWithFlags(x, 1); }
// 0x17 is 16 + 7; masking to four bits leaves 7, so the extra high bit must not cause a refusal.
u64 with_flags_7(double* x) { return VEXAPI_MarkAsInputWithFlags(x, 0x17); }  // low four bits
// The handle starts at 0 and receives the new variable; its low 40 bits must equal the returned
// code. The double address is ignored, so nothing gets bound to it.
u64 g_input(double* x) {
    GHandle h = 0;
    u64 c = VEXAPI_G_MarkAsInputNoDiff(&h);
    EXPECT_EQ(h & kCodeMask40, c);
    (void)x;
    return c;
}
u64 g_flags_3(double*) {
    GHandle h = 0;
    return VEXAPI_G_MarkAsInputWithFlags(&h, 3);
}

TEST_F(Marking, InputsOfEveryKind) {
    const InputCase cases[] = {
        {"MarkAsInput", &VEXAPI_MarkAsInput, 7},
        {"NoDiff", &VEXAPI_MarkAsInputNoDiff, 5},
        {"Scalar", &VEXAPI_MarkAsInputScalar, 3},
        {"ScalarNoDiff", &VEXAPI_MarkAsInputScalarNoDiff, 1},
        {"WithFlags 1", &with_flags_1, 1},
        {"WithFlags 0x17", &with_flags_7, 7},
        {"G NoDiff", &g_input, 5},
        {"G WithFlags 3", &g_flags_3, 3},
    };
    Tape* t = tape();
    for (const auto& c : cases) {
        double x = 2.0;
        // Each kind has its own counter, read before the mark because marking advances it. The
        // code must be built from that value: counter 2 with kind 7 gives 2 * 16 + 7 = 39. Inputs
        // must therefore take a fresh slot, not a freed one, even where a kind appears twice in
        // the table.
        u64 fresh = t->next_fresh[c.kind];
        u64 code = c.mark(&x);
        EXPECT_EQ(code, make_code(fresh, c.kind)) << c.name;
        EXPECT_TRUE(var_is_needed(t, code)) << c.name;
        EXPECT_FALSE(slot_is_reused(t, code)) << c.name;
        EXPECT_EQ(t->slot_flags[c.kind].data[code_slot(code)] & kSlotFlagValueRead, kSlotFlagValueRead) << c.name;
    }
    // Marking an address twice releases its first code and binds a new one.
    double y = 1.0;
    u64 first = VEXAPI_MarkAsInput(&y);
    u64 second = VEXAPI_MarkAsInput(&y);
    EXPECT_NE(first, second);
    EXPECT_EQ(VEXAPI_Ctl_GetVarIdx(&y), second);
    EXPECT_EQ(var_ref_count(t, first), 0u);
    EXPECT_EQ(VEXAPI_Ctl_GetVarInfo(second), 3u);  // one reference, value needed
    EXPECT_EQ(VEXAPI_Ctl_GetVarInfo(5), 0u);
}

// Only the double input kinds may be asked for by number: another nibble would give the client a
// variable in the constant bank, the shared table planes or a discrete bank.
TEST_F(Marking, InputWithFlagsRefusesOtherKinds) {
    double x = 1.0;
    u64 bound = VEXAPI_MarkAsInput(&x);
    // A copy of all sixteen slot counters. Comparing it after the loop proves that a refused call
    // did not use up a slot, which the return value of 0 alone would not show.
    u64 fresh[16];
    std::memcpy(fresh, tape()->next_fresh, sizeof(fresh));
    // The handle is built from the code without adding a reference, so the count must still be 1
    // at the end, with neither a release nor an extra reference from the refused calls.
    GHandle h = g_handle_make(bound);
    // Just 1, 3, 5 and 7 are left out. 0x10 has low nibble 0 and -1 has low nibble 15, so both are
    // refused after masking as well.
    for (int k : {0, 2, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15, 0x10, -1}) {
        EXPECT_EQ(VEXAPI_MarkAsInputWithFlags(&x, k), 0u) << k;
        EXPECT_EQ(VEXAPI_MarkAsInputWithFlags_DBG(&x, k, nullptr), 0u) << k;
        EXPECT_EQ(VEXAPI_G_MarkAsInputWithFlags(&h, k), 0u) << k;
    }
    EXPECT_EQ(std::memcmp(fresh, tape()->next_fresh, sizeof(fresh)), 0);
    EXPECT_EQ(VEXAPI_Ctl_GetVarIdx(&x), bound);
    EXPECT_EQ(h, g_handle_make(bound));
    EXPECT_EQ(var_ref_count(tape(), bound), 1u);
}

TEST_F(Marking, DiffLeavesWarnOnLiveVariablesWithTheExactTexts) {
    // The texts stand in the order in which the loop below first triggers them, since warning i is
    // compared with text i. The escaped bytes are the UTF-8 form of a long dash and must match
    // exactly.
    const char* const texts[4] = {
        "markAsDiff on a LIVE variable freezes it at its record-time value, dropping whatever fed it (a producer "
        "edge, or an input binding on a leaf) \xE2\x80\x94 use markAdjointTap() to keep the chain",
        "markAsDiffScalar on a LIVE variable freezes it at its record-time value, dropping whatever fed it (a "
        "producer edge, or an input binding on a leaf) \xE2\x80\x94 use markAdjointTapScalar() to keep the chain",
        "idoubleNGG::markAsDiff on a LIVE variable freezes it at its record-time value, dropping whatever fed it (a "
        "producer edge, or an input binding on a leaf) \xE2\x80\x94 use markAdjointTap() to keep the chain",
        "idoubleNGG::markAsDiffScalar on a LIVE variable freezes it at its record-time value, dropping whatever fed "
        "it (a producer edge, or an input binding on a leaf) \xE2\x80\x94 use markAdjointTapScalar() to keep the "
        "chain",
    };
    double passive = 1.0;
    EXPECT_EQ(VEXAPI_MarkAsDiff(&passive) & 15, 6u);  // no warning on a passive address
    EXPECT_EQ(VEXAPI_MarkAsDiff(&passive) & 15, 6u);  // nor on a frozen leaf
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 0u);
    double x = 1.0, y = 2.0;
    GHandle g = 0, gs = 0;
    // The second round marks the frozen variables as inputs again, which makes them live, so each
    // site warns once more. Repeats are merged: eight warnings give four entries, each with a
    // count of 2.
    for (int round = 0; round < 2; ++round) {
        VEXAPI_MarkAsInput(&x);
        VEXAPI_MarkAsInputScalar(&y);
        VEXAPI_G_MarkAsInput(&g);
        VEXAPI_G_MarkAsInputScalar(&gs);
        EXPECT_EQ(VEXAPI_MarkAsDiff(&x) & 15, 6u);
        EXPECT_EQ(VEXAPI_MarkAsDiffScalar(&y) & 15, 2u);
        EXPECT_EQ(VEXAPI_G_MarkAsDiff(&g) & 15, 6u);
        EXPECT_EQ(VEXAPI_G_MarkAsDiffScalar(&gs) & 15, 2u);
    }
    ASSERT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 4u);
    for (u64 i = 0; i < 4; ++i) {
        PassiveWarning w{};
        ASSERT_TRUE(VEXAPI_Ctl_GetPassiveWarning(i, &w));
        EXPECT_EQ(std::string(w.site), texts[i]);
        EXPECT_EQ(w.kind, 7u);
        EXPECT_EQ(w.count, 2u);
        EXPECT_EQ(w.line, 0u);
    }
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCountAtLeast(4), 0u);
    EXPECT_EQ(VEXAPI_Ctl_GetVarIdx(&x) & 15, 6u);
    EXPECT_EQ(g & 15, 6u);
}

TEST_F(Marking, AdjointTaps) {
    Tape* t = tape();
    // A random scalar input becomes a random differentiable copy; the address holds the copy.
    double x = 3.0;
    u64 in = VEXAPI_MarkAsInputScalarNoDiff(&x);
    u64 tap = VEXAPI_MarkAdjointTap(&x);
    EXPECT_EQ(tap & 15, 3u);
    EXPECT_EQ(VEXAPI_Ctl_GetVarIdx(&x), tap);
    DecodedEntry e{};
    // The copy is the last entry written and takes 16 bytes, so it starts 16 bytes before the
    // current end of the tape.
    decode_entry_at(t, &e, t->byte_pos - 16);
    EXPECT_EQ(e.opcode, CopyT);
    EXPECT_EQ(e.result, tap);
    EXPECT_EQ(e.operand1, in);
    EXPECT_EQ(var_ref_count(t, in), 0u);  // lives on only as the copy's operand
    EXPECT_TRUE(var_is_needed(t, in));
    ASSERT_EQ(t->adjoint_taps.size, 1u);
    EXPECT_EQ(t->adjoint_taps.data[0], tap);
    EXPECT_EQ(t->slot_flags[3].data[code_slot(tap)] & kSlotFlagAdjointTap, kSlotFlagAdjointTap);
    // Per-lane random input: RD copy.
    double p = 1.0;
    VEXAPI_MarkAsInputNoDiff(&p);
    EXPECT_EQ(VEXAPI_MarkAdjointTap(&p) & 15, 7u);
    // A passive address becomes a diff leaf, without a warning.
    double q = 1.0;
    EXPECT_EQ(VEXAPI_MarkAdjointTap(&q) & 15, 6u);
    double q2 = 1.0;
    EXPECT_EQ(VEXAPI_MarkAdjointTapScalar(&q2) & 15, 2u);
    EXPECT_EQ(VEXAPI_MarkAdjointTapScalar(&q2) & 15, 2u);  // a frozen scalar leaf is not random
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 0u);
    // Two entries, the copies made for x and p. The diff leaves made from q and q2 are not added
    // to the list.
    EXPECT_EQ(t->adjoint_taps.size, 2u);
    // The scalar tap on a per-lane variable: error 6, nothing changed, still recording.
    double lane = 1.0;
    u64 lv = VEXAPI_MarkAsInput(&lane);
    // The tape position is kept to show that the refused tap wrote no copy entry.
    u64 pos = t->byte_pos;
    EXPECT_EQ(VEXAPI_MarkAdjointTapScalar(&lane), 0u);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 6);
    EXPECT_TRUE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(VEXAPI_Ctl_GetVarIdx(&lane), lv);
    EXPECT_EQ(t->byte_pos, pos);
    // After the refusal, a scalar input can still be tapped and the recording can still be stopped
    // with a valid tape.
    double s = 1.0;
    VEXAPI_MarkAsInputScalar(&s);
    EXPECT_EQ(VEXAPI_MarkAdjointTapScalar(&s) & 15, 3u);
    ASSERT_NE(stop(), nullptr);
}

TEST_F(Marking, TapRegistrationFailureFailsTheRecording) {
    double x = 1.0;
    VEXAPI_MarkAsInputScalar(&x);
    double warm[4] = {1, 2, 3, 4};
    // Four taps fill the list to its capacity, so that the next one has to grow it. With spare
    // room the failed flag set below might not be reached, hence the check that size equals
    // capacity.
    for (double& w : warm) {
        VEXAPI_MarkAsInputScalar(&w);
        VEXAPI_MarkAdjointTap(&w);
    }
    ASSERT_EQ(tape()->adjoint_taps.size, tape()->adjoint_taps.capacity);
    tape()->adjoint_taps.failed = 1;  // the taps list cannot grow any more
    u64 before = VEXAPI_Ctl_GetVarIdx(&x);
    EXPECT_EQ(VEXAPI_MarkAdjointTap(&x), 0u);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    // The binding is read straight from the shadow map, because the recording has ended and the
    // index export returns 0 without one. The address must still hold its old code, not that of
    // the unregistered copy.
    EXPECT_EQ(shadow_lookup(ctx(), &x), before);
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
}

TEST_F(Marking, Outputs) {
    Tape* t = tape();
    // A passive address gives a constant output, listed once.
    double c = 2.5;
    u64 oc = VEXAPI_MarkAsOutput(&c);
    EXPECT_EQ(oc & 15, 0u);
    EXPECT_EQ(oc >> 4, constant_lookup(t, 2.5));
    EXPECT_EQ(VEXAPI_MarkAsOutput(&c), oc);
    // A random output: listed, value needed, no output value.
    double x = 1.5, y = 0;
    VEXAPI_MarkAsInput(&x);
    // Depends on a random input, so the result is random too and is listed under its own code,
    // without a copy.
    u64 ry = record2<MulTT>(&x, &x, &y);
    EXPECT_EQ(VEXAPI_MarkAsOutput(&y), ry);
    EXPECT_TRUE(var_is_needed(t, ry));
    // A non-random output in a reused slot is copied first.
    double d = 4.0, z = 0, w = 0;
    VEXAPI_MarkAsDiff(&d);
    u64 first = record2<AddTT>(&d, &d, &z);
    // The new result gets its slot before z lets go of the old one, so it cannot take the first
    // slot. That slot is free only for the next addition, which is why w ends up with the same
    // code as first.
    record2<AddTT>(&d, &d, &z);  // z rebinds: the first result's slot is freed
    u64 reused = record2<AddTT>(&d, &d, &w);
    EXPECT_EQ(reused, first);
    ASSERT_TRUE(slot_is_reused(t, reused));
    u64 before = VEXAPI_Ctl_GetVarIdx(&w);
    // Marking reads the double at the address, so the value 4 + 4 is stored by hand before the
    // call.
    w = 8.0;
    u64 out = VEXAPI_MarkAsOutput(&w);
    EXPECT_NE(out, before);
    EXPECT_EQ(VEXAPI_Ctl_GetVarIdx(&w), out);
    // One reference more than the binding of the address alone, so the output does not depend on w
    // staying bound.
    EXPECT_EQ(var_ref_count(t, out), 2u);
    EXPECT_EQ(var_ref_count(t, before), 0u);
    // Its value is frozen and listed with the output values.
    ASSERT_GT(t->frozen_planes[6].size, code_slot(out));
    double v;
    std::memcpy(&v, &t->frozen_planes[6].data[code_slot(out)], 8);
    EXPECT_EQ(v, 8.0);
    // One value for three outputs: the constant and the random result are listed as outputs but
    // have no entry here.
    ASSERT_EQ(t->output_values.size, 1u);
    EXPECT_EQ(t->output_values.data[0].var, out);
    EXPECT_EQ(t->output_values.data[0].value, 8.0);
    ASSERT_EQ(t->outputs.size, 3u);
    EXPECT_EQ(t->outputs.data[0], oc);
    EXPECT_EQ(t->outputs.data[1], ry);
    EXPECT_EQ(t->outputs.data[2], out);
    // Handle outputs: a reused slot moves the handle to the copy.
    GHandle h = g_handle_make(reused);
    // The count of this variable fell to 0 when w moved to its copy, so the handle needs a
    // reference of its own before it is marked.
    var_add_ref(t, reused);
    u64 hout = VEXAPI_G_MarkAsOutput(&h, 8.0);
    EXPECT_EQ(h, g_handle_make(hout));
    EXPECT_NE(hout, reused);
    // Bool and integer outputs through the handle worker: no copy, no output value.
    GHandle hb = 0;
    // A zero handle is passive, so the given value 1.0 becomes a constant of kind 0. It is the
    // fifth output, after the three above and the copy made for h.
    EXPECT_EQ(g_handle_mark_output(ctx(), &hb, 1.0) & 15, 0u);
    EXPECT_EQ(t->outputs.size, 5u);
}

TEST_F(Marking, PrintMarksCloseAtReleaseAndAtStop) {
    Tape* t = tape();
    double passive = 1.0;
    EXPECT_EQ(VEXAPI_MarkAsPrint(&passive, "p"), 0u);
    GHandle none = 0;
    EXPECT_EQ(VEXAPI_G_MarkAsPrint(&none, "p"), 0u);
    EXPECT_EQ(t->print_marks.size, 0u);
    double x = 1.0, y = 0.0;
    VEXAPI_MarkAsInput(&x);
    record2<AddTT>(&x, &x, &y);
    u64 vy = VEXAPI_Ctl_GetVarIdx(&y);
    // A print mark covers a range of tape positions that starts at the birth of the variable, not
    // at the moment of marking.
    u64 birth = slot_record(t, vy)->birth;
    EXPECT_EQ(VEXAPI_MarkAsPrintWithDbg(&y, "y", 42), vy);
    GHandle gx = g_handle_make(VEXAPI_Ctl_GetVarIdx(&x));
    EXPECT_EQ(VEXAPI_G_MarkAsPrint(&gx, nullptr), VEXAPI_Ctl_GetVarIdx(&x));
    ASSERT_EQ(t->print_marks.size, 2u);
    EXPECT_EQ(t->print_marks.data[0].first, birth);
    // All bits set means the mark is still open.
    EXPECT_EQ(t->print_marks.data[0].end, ~u64{0});
    EXPECT_EQ(t->print_marks.data[0].user, 42u);
    record2<AddTT>(&x, &x, &y);  // y's old variable dies: its mark closes now
    // Taken after the addition, because the old variable is released once the new entry is
    // written. The next addition moves the tape on, which shows that the closed end stays put.
    u64 at_release = t->byte_pos;
    record2<AddTT>(&x, &x, &y);
    EXPECT_EQ(t->print_marks.data[0].end, at_release);
    Tape* sealed = stop();
    ASSERT_NE(sealed, nullptr);
    EXPECT_EQ(sealed->print_marks.data[0].end, at_release);
    // x is still bound at the stop, so its mark is closed at the final tape position.
    EXPECT_EQ(sealed->print_marks.data[1].end, sealed->byte_pos);
}

TEST_F(Marking, DbgTwinsCaptureOnlyWhileTracking) {
    static CallSiteRecord site{};
    site.file = "m.cpp";
    double x = 1.25;
    u64 a = VEXAPI_MarkAsInput_DBG(&x, &site);
    EXPECT_NE(a, 0u);
    // The debug twin gives a variable as usual, but without the option it stores no input value.
    EXPECT_EQ(tape()->input_mark_values[7].size, 0u);
    ASSERT_NE(stop(), nullptr);
    // The second recording is started with an option, and now the debug twins store the value
    // found at the address, indexed by kind and slot.
    RecordingOption o{3, 1};
    VEXAPI_Ctl_StartRecordingWithOptions(&o, 1);
    u64 b = VEXAPI_MarkAsInputScalar_DBG(&x, &site);
    ASSERT_GT(tape()->input_mark_values[3].size, code_slot(b));
    EXPECT_EQ(tape()->input_mark_values[3].data[code_slot(b)], 1.25);
    double d = 0.5;
    u64 leaf = VEXAPI_MarkAsDiff_DBG(&d, &site);
    ASSERT_GT(tape()->frozen_planes[6].size, code_slot(leaf));
    double v;
    std::memcpy(&v, &tape()->frozen_planes[6].data[code_slot(leaf)], 8);
    EXPECT_EQ(v, 0.5);
    // A null call site is accepted even while values are captured, and the address is rebound from
    // kind 3 to kind 7.
    EXPECT_EQ(VEXAPI_MarkAsInput_DBG(&x, nullptr) & 15, 7u);
}

}  // namespace
