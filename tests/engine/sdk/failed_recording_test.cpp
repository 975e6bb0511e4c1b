// A recording in which a failure dropped an operation stays failed: its stop makes no tape and
// leaves the error of that first failure set, whether or not the error was cleared and the
// recording resumed in between; a recording that never failed is unchanged by pauses, resumes and
// clears. The program, recorded at x = 2 through the C interface and through a session:
//   t = x * x; [an integer's address given to VEXAPI_Et as a double's: error 8, the recording
//   fails and pauses]; u = t * x; [ClearError]; [ResumeRecording]; y = u + x.
// Before the failure was kept, a clear made the stop return a tape that replayed (11, 1) at x = 3,
// u entering as the constant 8, where the program gives (30, 28).
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "recording/runtime.h"
#include "vexaNG/VEXAFunctions.h"

using vexaNG::NgInt;
using vexaNG::NgReal;

namespace {

enum class Through { CInterface, Session };
enum class Failure { Operand, None };

struct FailedCase {
    std::string name;
    Through through;
    Failure failure;
    bool clear;   // VEXAPI_Ctl_ClearError after the failure
    bool resume;  // then VEXAPI_Ctl_ResumeRecording
};

void PrintTo(const FailedCase& c, std::ostream* os) { *os << c.name; }

struct Recorded {
    std::shared_ptr<vexaNG::VEXAFunctions> session;  // the session's tape, or null
    Tape* tape = nullptr;                            // the C interface's tape, or null
    int error = 0;                                   // VEXAPI_Ctl_GetLastError after the stop
    uint64_t x = 0, y = 0;
    double recorded = 0.0;
};

// The program between start and stop. A row without a failure pauses, clears and resumes where
// the others fail, so that it records the whole program: y = x^3 + x.
void program(const FailedCase& c, Recorded& r) {
    NgReal x{2.0};
    r.x = VEXAPI_MarkAsInput(&x.value);
    NgReal t{x.value * x.value};  VEXAPI_Mtt(&x.value, &x.value, &t.value);
    NgInt k{0};
    VEXAPI_iIntRoundFromDouble(&t.value, &k.value);  // a random integer: its address is not a double's
    k.value = 4;
    if (c.failure == Failure::Operand) {
        NgReal e{vexaNG::kResultCell};
        VEXAPI_Et(reinterpret_cast<const double*>(&k.value), &e.value);
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 8);
        EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    } else {
        VEXAPI_Ctl_PauseRecording();
        VEXAPI_Ctl_ClearError();
        VEXAPI_Ctl_ResumeRecording();
        VEXAPI_Ctl_PauseRecording();
        VEXAPI_Ctl_ResumeRecording();
    }
    NgReal u{t.value * x.value};  VEXAPI_Mtt(&t.value, &x.value, &u.value);
    if (c.clear) VEXAPI_Ctl_ClearError();
    if (c.resume) VEXAPI_Ctl_ResumeRecording();
    NgReal y{u.value + x.value};  VEXAPI_Att(&u.value, &x.value, &y.value);
    r.y = VEXAPI_MarkAsOutput(&y.value);
    r.recorded = y.value;
}

Recorded record(const FailedCase& c) {
    Recorded r;
    VEXAPI_Ctl_ClearError();
    if (c.through == Through::Session) {
        r.session = vexaNG::VEXAFunctions::create();
        r.session->startRecording();
        program(c, r);
        r.session->stopRecording();  // no exception for a failure other than an allocation's
    } else {
        VEXAPI_Ctl_StartRecording();
        program(c, r);
        r.tape = VEXAPI_Ctl_StopRecording();
    }
    r.error = VEXAPI_Ctl_GetLastError();
    VEXAPI_Ctl_ClearError();
    return r;
}

// The model without a recording.
double model(double x) { return x * x * x + x; }

class FailedRecording : public ::testing::TestWithParam<FailedCase> {};

TEST_P(FailedRecording, StaysFailedAndSaysWhy) {
    const FailedCase& c = GetParam();
    Recorded r = record(c);
    EXPECT_FALSE(VEXAPI_Ctl_IsRecordingOpen());
    const Tape* tape = c.through == Through::Session ? r.session->tape() : r.tape;
    if (c.failure == Failure::Operand) {
        EXPECT_EQ(tape, nullptr);
        EXPECT_EQ(r.error, 8);  // the first failure's code, also after a clear
        if (r.tape) VEXAPI_Ctl_FreeTape(r.tape);
        return;
    }
    ASSERT_NE(tape, nullptr);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.recorded, model(2.0));
    std::shared_ptr<vexaNG::VEXAFunctions> s = r.session;
    if (!s) {  // the C interface's tape replayed through a session of its own
        const uint64_t n = VEXAPI_Ctl_TapeSaveBytes(r.tape, 0, nullptr, 0);
        std::vector<uint8_t> bytes(n);
        ASSERT_EQ(VEXAPI_Ctl_TapeSaveBytes(r.tape, 0, bytes.data(), n), n);
        VEXAPI_Ctl_FreeTape(r.tape);
        s = vexaNG::VEXAFunctions::create();
        s->loadTape(bytes.data(), bytes.size());
    }
    for (double x : {2.0, 3.0}) {
        auto ws = s->createWorkSpace<vexaNG::VEXAScalarF64>();
        ws->setVal(r.x, 0, x);
        s->forward(*ws);
        ws->setDiffAllLanes(r.y, 1.0);
        s->reverse(*ws);
        const double h = 1e-6, fd = (model(x + h) - model(x - h)) / (2 * h);
        EXPECT_EQ(ws->val(r.y), model(x)) << "x = " << x;  // 30 at x = 3
        EXPECT_NEAR(ws->diff(r.x), fd, 1e-6 * (fd + 1.0)) << "x = " << x;  // 28 at x = 3
    }
}

std::vector<FailedCase> failedCases() {
    std::vector<FailedCase> v;
    for (Through t : {Through::CInterface, Through::Session}) {
        const std::string via = t == Through::Session ? "ThroughASession" : "ThroughTheCInterface";
        v.push_back({"ClearedAndResumed" + via, t, Failure::Operand, true, true});
        v.push_back({"ClearedNotResumed" + via, t, Failure::Operand, true, false});
        v.push_back({"NotCleared" + via, t, Failure::Operand, false, true});
        v.push_back({"NeverFailedPausedClearedResumed" + via, t, Failure::None, true, true});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedRecording, ::testing::ValuesIn(failedCases()),
                         [](const ::testing::TestParamInfo<FailedCase>& i) { return i.param.name; });

// The stretch before the failures: a chain of products and sums long enough to grow the tape's
// chunks, the slot tables and the constant index, so that each of its allocations can be made to fail.
void longProgram() {
    NgReal x{1.5};
    VEXAPI_MarkAsInput(&x.value);
    NgReal acc{x.value};
    VEXAPI_Assign(&x.value, &acc.value, 0);
    for (int i = 0; i < 400; ++i) {
        NgReal c{0.001 * i};  // a new constant each time
        NgReal p{acc.value * c.value};  VEXAPI_Mtt(&acc.value, &c.value, &p.value);
        NgReal q{p.value + x.value};  VEXAPI_Att(&p.value, &x.value, &q.value);
        acc.value = q.value;
        VEXAPI_Assign(&q.value, &acc.value, 0);
    }
    VEXAPI_MarkAsOutput(&acc.value);
}

// An allocation failure, a clear and a resume, then an operand-class failure: the stop leaves the
// code of the first failure (1), not the later one's (8), at every allocation the recording makes.
TEST(FailedRecordingFirstFailure, TheStopLeavesTheFirstFailuresCodeAfterALaterFailure) {
    VEXAPI_Ctl_ClearError();
    vexang::test_fail_nth_allocation(0);
    VEXAPI_Ctl_StartRecording();
    longProgram();
    const uint64_t total = vexang::test_fail_nth_allocation(0);
    VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
    ASSERT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    ASSERT_GT(total, 10u);
    uint64_t rows = 0;
    for (uint64_t n = 1; n <= total; ++n) {
        VEXAPI_Ctl_ClearError();
        vexang::test_fail_nth_allocation(n);
        VEXAPI_Ctl_StartRecording();
        longProgram();
        vexang::test_fail_nth_allocation(0);
        if (!VEXAPI_Ctl_IsRecordingOpen()) {  // the start itself could not open one
            EXPECT_NE(VEXAPI_Ctl_GetLastError(), 0) << "allocation " << n;
            continue;
        }
        if (VEXAPI_Ctl_GetLastError() == 0) {  // fewer allocations than the first run (reused memory)
            VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
            continue;
        }
        ++rows;
        ASSERT_EQ(VEXAPI_Ctl_GetLastError(), 1) << "allocation " << n;
        ASSERT_FALSE(VEXAPI_Ctl_IsRecording()) << "allocation " << n;
        VEXAPI_Ctl_ClearError();
        VEXAPI_Ctl_ResumeRecording();
        NgReal x{2.0};
        VEXAPI_MarkAsInput(&x.value);
        NgReal t{x.value * x.value};  VEXAPI_Mtt(&x.value, &x.value, &t.value);
        NgInt k{0};
        VEXAPI_iIntRoundFromDouble(&t.value, &k.value);
        NgReal e{vexaNG::kResultCell};
        VEXAPI_Et(reinterpret_cast<const double*>(&k.value), &e.value);  // an integer's address as a double's
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 8) << "allocation " << n;
        Tape* tape = VEXAPI_Ctl_StopRecording();
        EXPECT_EQ(tape, nullptr) << "allocation " << n;
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1) << "allocation " << n << ": the first failure's code";
        EXPECT_FALSE(VEXAPI_Ctl_IsRecordingOpen());
        if (tape) VEXAPI_Ctl_FreeTape(tape);
    }
    EXPECT_GT(rows, total / 2);
    VEXAPI_Ctl_ClearError();
}

}  // namespace

namespace {

// A session's stop after an allocation failure, at every allocation the recording makes: it throws
// std::bad_alloc, holds no tape, leaves the engine's error 1 set for its caller to read (it used to
// clear it, so that the caller read 0), and the session records again afterwards.
TEST(FailedRecordingSession, AStopAfterAnAllocationFailureThrowsAndLeavesError1) {
    VEXAPI_Ctl_ClearError();
    auto s = vexaNG::VEXAFunctions::create();
    vexang::test_fail_nth_allocation(0);
    s->startRecording();
    longProgram();
    const uint64_t total = vexang::test_fail_nth_allocation(0);
    s->stopRecording();
    ASSERT_NE(s->tape(), nullptr);
    ASSERT_GT(total, 10u);
    uint64_t rows = 0;
    for (uint64_t n = 1; n <= total; ++n) {
        VEXAPI_Ctl_ClearError();
        vexang::test_fail_nth_allocation(n);
        bool started = true;
        try {
            s->startRecording();
        } catch (const std::exception&) {
            started = false;
        }
        if (started) longProgram();
        vexang::test_fail_nth_allocation(0);
        if (!started || !s->ownsRecording()) {  // the start itself could not open one
            VEXAPI_Ctl_ClearError();
            continue;
        }
        const bool failed = VEXAPI_Ctl_GetLastError() == 1;
        bool threw = false;
        try {
            s->stopRecording();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        EXPECT_EQ(threw, failed) << "allocation " << n;
        if (!failed) continue;
        ++rows;
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1) << "allocation " << n;
        EXPECT_EQ(s->tape(), nullptr) << "allocation " << n;
        EXPECT_FALSE(VEXAPI_Ctl_IsRecordingOpen()) << "allocation " << n;
        VEXAPI_Ctl_ClearError();
        s->startRecording();  // nothing stranded: the session records again
        longProgram();
        s->stopRecording();
        EXPECT_NE(s->tape(), nullptr) << "allocation " << n;
    }
    EXPECT_GT(rows, total / 2);
    VEXAPI_Ctl_ClearError();
}

}  // namespace
