// Every recorder family refuses an operand of another value class than its operation reads: a
// bool's or an integer's address (or handle) given as a double's, a double as a select's
// condition or an integer's, an integer as a logical operand. The operation is dropped and the
// recording fails visibly: error 8, the recording paused, the stop gives no tape, so no tape that
// the kernels would read at another width ever exists. Only through the public interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "vexaNG/apiNG.h"

namespace {

// A recording's variables: x, y per-lane double inputs, b = x < y a random bool in an 8-byte cell
// (so that a recorder that reads it as a double stays inside the client's object), i an integer
// input; hx, hy, hb, hi their handles.
struct Vars {
    double x = 0.75, y = 1.5, out = 0;
    alignas(8) unsigned char bcell[8] = {};
    bool* b = reinterpret_cast<bool*>(bcell);
    bool bout = false;
    int64_t i = 3, iout = 0;
    GHandle hx = 0, hy = 0, hb = 0, hi = 0;
    const double* b_as_double() const { return reinterpret_cast<const double*>(bcell); }
    const double* i_as_double() const { return reinterpret_cast<const double*>(&i); }
    const int64_t* x_as_int() const { return reinterpret_cast<const int64_t*>(&x); }
};

GHandle handle_of(uint64_t code) { return code | VEXAPI_Ctl_Test_GetSessionGen() << 40; }

void start(Vars& v) {
    VEXAPI_Ctl_StartRecording();
    v.hx = handle_of(VEXAPI_MarkAsInput(&v.x));
    v.hy = handle_of(VEXAPI_MarkAsInput(&v.y));
    *v.b = v.x < v.y;
    VEXAPI_CmpLT(&v.x, &v.y, v.b);
    v.hb = handle_of(VEXAPI_Ctl_GetVarIdx(v.b));
    v.hi = handle_of(VEXAPI_iIntMarkAsInput(&v.i));
}

const double kGrid[4] = {0.5, 1.25, 2.0, 3.5};

struct Alias {
    const char* name;
    std::function<void(Vars&)> call;
};

const Alias kAliases[] = {
    // The double recorders on addresses: the common path, the call-site path, the value forms.
    {"Mtt bool factor", [](Vars& v) { VEXAPI_Mtt(v.b_as_double(), &v.y, &v.out); }},
    {"Mtt_DBG bool factor", [](Vars& v) { VEXAPI_Mtt_DBG(&v.y, v.b_as_double(), &v.out, nullptr); }},
    {"Att integer term", [](Vars& v) { VEXAPI_Att(&v.x, v.i_as_double(), &v.out); }},
    {"Mtc bool factor", [](Vars& v) { VEXAPI_Mtc(v.b_as_double(), 2.0, &v.out); }},
    {"Dtc bool dividend", [](Vars& v) { VEXAPI_Dtc(v.b_as_double(), 4.0, &v.out); }},
    {"Sct bool", [](Vars& v) { VEXAPI_Sct(2.0, v.b_as_double(), &v.out); }},
    {"Sint bool", [](Vars& v) { VEXAPI_Sint(v.b_as_double(), &v.out); }},
    {"Et integer", [](Vars& v) { VEXAPI_Et(v.i_as_double(), &v.out); }},
    {"Floort integer", [](Vars& v) { VEXAPI_Floort(v.i_as_double(), &v.out); }},
    {"CmpLT bool", [](Vars& v) { VEXAPI_CmpLT(v.b_as_double(), &v.y, &v.bout); }},
    {"Maxtt bool", [](Vars& v) { VEXAPI_Maxtt(&v.x, v.b_as_double(), &v.out); }},
    {"If double condition", [](Vars& v) { VEXAPI_If(reinterpret_cast<const bool*>(&v.x), &v.x, &v.y, &v.out); }},
    {"If bool branch", [](Vars& v) { VEXAPI_If(v.b, v.b_as_double(), &v.y, &v.out); }},
    // The handle family.
    {"G_Mgg bool factor", [](Vars& v) { VEXAPI_G_Mgg(v.hb, 1.0, v.hy, v.y); }},
    {"G_Agt integer term", [](Vars& v) { VEXAPI_G_Agt(v.hi, 3.0, &v.y); }},
    {"G_Sing bool", [](Vars& v) { VEXAPI_G_Sing(v.hb, 1.0); }},
    {"G_Ifg double condition", [](Vars& v) { VEXAPI_G_Ifg(v.hx, true, v.hx, v.x, v.hy, v.y); }},
    // Integers, array reads and bools.
    {"iIntAtt double term", [](Vars& v) { VEXAPI_iIntAtt(v.x_as_int(), &v.i, &v.iout); }},
    {"G_iIntAgg double term", [](Vars& v) { VEXAPI_G_iIntAgg(v.hx, 0, v.hi, 3); }},
    {"iIntToDouble of a double", [](Vars& v) { VEXAPI_iIntToDouble(v.x_as_int(), &v.out); }},
    {"iIntRoundFromDouble of an integer",
     [](Vars& v) { VEXAPI_iIntRoundFromDouble(v.i_as_double(), &v.iout); }},
    {"iIntIf double branch", [](Vars& v) { VEXAPI_iIntIf(v.b, v.x_as_int(), &v.i, &v.iout); }},
    {"iIntArrayGetD double index", [](Vars& v) { VEXAPI_iIntArrayGetD(kGrid, 1, 4, v.x_as_int(), &v.out); }},
    {"iIntLowerBound bool key", [](Vars& v) { VEXAPI_iIntLowerBound(kGrid, 1, 4, v.b_as_double(), &v.iout); }},
    {"BoolAnd integer", [](Vars& v) { VEXAPI_BoolAnd(v.b, reinterpret_cast<const bool*>(&v.i), &v.bout); }},
    {"G_BoolNotg integer", [](Vars& v) { VEXAPI_G_BoolNotg(v.hi, 1); }},
};

TEST(OperandClassRecorders, AnOperandOfAnotherClassFailsTheRecording) {
    for (const Alias& a : kAliases) {
        SCOPED_TRACE(a.name);
        Vars v;
        start(v);
        ASSERT_EQ(VEXAPI_Ctl_GetLastError(), 0);
        a.call(v);
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 8);
        EXPECT_EQ(VEXAPI_Ctl_IsRecording(), 0) << "the recording pauses";
        // Nothing more is recorded, and the stop gives no tape.
        VEXAPI_Mtt(&v.x, &v.y, &v.out);
        Tape* t = VEXAPI_Ctl_StopRecording();
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 8);
        VEXAPI_Ctl_FreeTape(t);
        VEXAPI_Ctl_ClearError();
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    }
}

// The operations that read a class keep recording it: the same variables in their own roles, and
// a double as a logical operand, which the logic reads as true where it is not 0 (as the combined
// error check's first fold does).
TEST(OperandClassRecorders, OperandsOfTheClassesReadStillRecord) {
    Vars v;
    start(v);
    VEXAPI_Mtt(&v.x, &v.y, &v.out);
    VEXAPI_If(v.b, &v.x, &v.y, &v.out);
    VEXAPI_iIntAtt(&v.i, &v.i, &v.iout);
    VEXAPI_iIntArrayGetD(kGrid, 1, 4, &v.i, &v.out);
    VEXAPI_iIntLowerBound(kGrid, 1, 4, &v.x, &v.iout);
    VEXAPI_G_Mgg(v.hx, v.x, v.hy, v.y);
    VEXAPI_BoolAnd(v.b, reinterpret_cast<const bool*>(&v.x), &v.bout);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    VEXAPI_MarkAsOutput(&v.out);
    Tape* t = VEXAPI_Ctl_StopRecording();
    ASSERT_NE(t, nullptr);
    // The tape loads back: its records passed the reader's class rules too.
    const uint64_t n = VEXAPI_Ctl_TapeSaveBytes(t, 0, nullptr, 0);
    std::string bytes(n, '\0');
    ASSERT_EQ(VEXAPI_Ctl_TapeSaveBytes(t, 0, bytes.data(), n), n);
    Tape* again = VEXAPI_Ctl_TapeLoadBytes(bytes.data(), n);
    EXPECT_NE(again, nullptr) << "error " << VEXAPI_Ctl_GetLastError();
    VEXAPI_Ctl_FreeTape(again);
    VEXAPI_Ctl_FreeTape(t);
    VEXAPI_Ctl_ClearError();
}

}  // namespace
