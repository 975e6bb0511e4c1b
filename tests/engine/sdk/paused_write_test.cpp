// A value written while its thread's recording is paused is a constant of the tape: the address
// holds the number written, whatever variable it named before. Each row is one write form in a
// program of one input x, recorded at x = 1:
//   t = x - 3 (recorded), [pause], the write, [resume], y = (what the write left) + x.
// Paused rows write over a cell bound to a variable of x (t itself, or a bool or an integer made
// from t); the controls write while recording, or into a fresh cell. The tape is replayed on four
// lanes, the first at the recording's input. A row's reference is the same program run without a
// recording: while recording the tape is that program at every x; a paused write leaves the
// number it wrote at the recording's input, so after it the tape is y = w + x with w that number,
// the program's plain value at x = 1 plus (x - 1). Derivatives are checked against central
// differences of the reference. Before paused writes cleared their address, each paused row
// replayed the variable the cell held before the pause (t = x - 3: (-1, 2) at x = 1).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "vexaNG/VEXAFunctions.h"

using vexaNG::idoubleNGG;
using vexaNG::NgBool;
using vexaNG::NgInt;
using vexaNG::NgReal;

namespace {

enum class Where { Paused, Recording };

// The write's stretch: paused for a paused row (with no recording open both calls do nothing).
void stretchBegins(Where w) {
    if (w == Where::Paused) VEXAPI_Ctl_PauseRecording();
}
void stretchEnds(Where w) {
    if (w == Where::Paused) VEXAPI_Ctl_ResumeRecording();
}

NgReal add(const NgReal& a, const NgReal& b) {
    NgReal r{a.value + b.value};  VEXAPI_Att(&a.value, &b.value, &r.value);
    return r;
}
NgReal minus3(const NgReal& x) {
    NgReal t{x.value - 3.0};  VEXAPI_Stc(&x.value, 3.0, &t.value);
    return t;
}

// --- Writes of a double cell dst; t is the cell x - 3, twice its double 2 t, handle a handle of t.

struct Operands {
    const NgReal& seven;
    const NgBool& yes;
    const NgReal& twice;
    idoubleNGG& handle;
};
using DoubleWrite = void (*)(NgReal& dst, const NgReal& t, Operands& k);

void fabsWrite(NgReal& dst, const NgReal& t, Operands&) { vexaNG::recordFabs(t, dst); }
void selectWrite(NgReal& dst, const NgReal& t, Operands& k) { NgReal::select(k.yes, k.seven, t, dst); }
void maskAssignWrite(NgReal& dst, const NgReal&, Operands& k) { dst.maskAssign(k.seven); }
void recorderWrite(NgReal& dst, const NgReal& t, Operands&) {
    const double p = t.value * t.value;
    VEXAPI_Mtt(&t.value, &t.value, &dst.value);
    dst.value = p;
}
void literalWrite(NgReal& dst, const NgReal&, Operands&) {
    const double old = dst.value;
    dst.value = 7.0;
    VEXAPI_VarAssignLiteral(7.0, &dst.value, old);
}
void assignWrite(NgReal& dst, const NgReal&, Operands& k) {
    dst.value = k.twice.value;
    VEXAPI_Assign(&k.twice.value, &dst.value, 0);
}
// A copy constructed in dst's memory (a cell made there while the old one's binding stands).
void copyWrite(NgReal& dst, const NgReal&, Operands& k) { new (&dst) NgReal(k.twice); }
void handleSelectWrite(NgReal& dst, const NgReal&, Operands& k) {
    idoubleNGG::select(k.yes, k.seven, k.handle, k.handle);
    dst.assignG(k.handle);
}

// v = v < 0 ? -v : 2 v, written for the recording: an if/else chain of branch scopes updating the
// cell it is given.
void foldOrDouble(NgReal& v) {
    BranchScope f{};
    VEXAPI_iVarBranchFunctionBegin(&f);
    const NgReal zero{0.0};
    NgBool negative{v.value < 0.0};  VEXAPI_CmpLT(&v.value, &zero.value, negative.asBool());
    IfScope s{};
    VEXAPI_iVarBranchIfBegin(&s, &f);
    uint8_t run = 0;
    VEXAPI_iVarBranchIf(negative.asBool(), &f, &s, &run);
    if (run) {
        NgReal m{-v.value};  VEXAPI_Sct(0.0, &v.value, &m.value);
        v.maskAssign(m);
    }
    VEXAPI_iVarBranchElse(&f, &s, &run);
    if (run) {
        NgReal d{2.0 * v.value};  VEXAPI_Mtc(&v.value, 2.0, &d.value);
        v.maskAssign(d);
    }
    VEXAPI_iVarBranchIfEnd(&f, &s);
    VEXAPI_iVarBranchFunctionEnd(&f);
}
void branchWrite(NgReal& dst, const NgReal& t, Operands&) {
    if (&dst != &t) dst.maskAssign(t);
    foldOrDouble(dst);
}

// y = dst + x, dst the cell t itself (in place) or a fresh result cell.
template <DoubleWrite Write, bool kFresh>
NgReal doubleProgram(const NgReal& x, Where w) {
    NgReal t = minus3(x);
    NgReal twice{2.0 * t.value};  VEXAPI_Mtc(&t.value, 2.0, &twice.value);
    idoubleNGG handle(t.value, VEXAPI_G_FromVar(&t.value));
    NgReal fresh{vexaNG::kResultCell};
    NgReal& dst = kFresh ? fresh : t;
    stretchBegins(w);
    {
        const NgReal seven{7.0};
        const NgBool yes{true};
        Operands k{seven, yes, twice, handle};
        Write(dst, t, k);
    }
    stretchEnds(w);
    return add(dst, x);
}

// --- Writes of a bool cell c = t < 0: each leaves c false; y = (c ? t : 7) + x.

using BoolWrite = void (*)(NgBool& c, const NgReal& t);

void boolAssignWrite(NgBool& c, const NgReal&) { c.assign(NgBool{false}); }
void boolNotWrite(NgBool& c, const NgReal&) {
    const uint8_t v = c.value ? 0 : 1;
    VEXAPI_BoolNot(c.asBool(), c.asBool());
    c.value = v;
}
void isNanWrite(NgBool& c, const NgReal& t) { vexaNG::recordIsNan(t, c); }

template <BoolWrite Write>
NgReal boolProgram(const NgReal& x, Where w) {
    NgReal t = minus3(x);
    const NgReal zero{0.0}, seven{7.0};
    NgBool c{t.value < 0.0};  VEXAPI_CmpLT(&t.value, &zero.value, c.asBool());
    stretchBegins(w);
    Write(c, t);
    stretchEnds(w);
    NgReal s{vexaNG::kResultCell};
    NgReal::select(c, t, seven, s);
    return add(s, x);
}

// --- Writes of an integer cell k = round(t); y = k + x.

using IntWrite = void (*)(NgInt& k);

void intLiteralWrite(NgInt& k) {
    const int64_t old = k.value;
    k.value = 5;
    VEXAPI_iIntAssignLiteral(5, &k.value, old);
}
void intCopyWrite(NgInt& k) {
    const NgInt five{5};
    new (&k) NgInt(five);
}
void intRecorderWrite(NgInt& k) {
    const int64_t v = 2 * k.value;
    VEXAPI_iIntAtt(&k.value, &k.value, &k.value);
    k.value = v;
}

template <IntWrite Write>
NgReal intProgram(const NgReal& x, Where w) {
    NgReal t = minus3(x);
    NgInt k{0};
    VEXAPI_iIntRoundFromDouble(&t.value, &k.value);
    k.value = std::llround(t.value);
    stretchBegins(w);
    Write(k);
    stretchEnds(w);
    NgReal kd{vexaNG::kResultCell};
    kd.fromInt(k);
    return add(kd, x);
}

// --- The table. -----------------------------------------------------------------------------------

using Program = NgReal (*)(const NgReal&, Where);

struct WriteCase {
    std::string name;
    Program program;
    Where where;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

constexpr double kRecordedAt = 1.0;
// Away from the kinks and jumps of the programs (t = 0 at x = 3; t a half-integer).
constexpr double kLanes[4] = {kRecordedAt, 0.25, 2.2, 4.6};

std::vector<WriteCase> cases() {
    std::vector<WriteCase> v;
    auto both = [&](const std::string& name, Program program) {
        v.push_back({name + "InAPause", program, Where::Paused});
        v.push_back({name + "WhileRecording", program, Where::Recording});
    };
    auto doubleForm = [&]<DoubleWrite W>(const std::string& name) {
        both(name + "InPlace", doubleProgram<W, false>);
        both(name + "IntoAFreshCell", doubleProgram<W, true>);
    };
    doubleForm.operator()<fabsWrite>("RecordFabs");
    doubleForm.operator()<selectWrite>("Select");
    doubleForm.operator()<maskAssignWrite>("MaskAssign");
    doubleForm.operator()<recorderWrite>("Recorder");
    doubleForm.operator()<literalWrite>("AssignLiteral");
    doubleForm.operator()<assignWrite>("Assign");
    doubleForm.operator()<copyWrite>("Copy");
    doubleForm.operator()<handleSelectWrite>("HandleSelectThenAssignG");
    both("BranchScopeFunctionInPlace", doubleProgram<branchWrite, false>);
    both("BoolAssign", boolProgram<boolAssignWrite>);
    both("BoolRecorderInPlace", boolProgram<boolNotWrite>);
    both("RecordIsNanInPlace", boolProgram<isNanWrite>);
    both("IntAssignLiteral", intProgram<intLiteralWrite>);
    both("IntCopy", intProgram<intCopyWrite>);
    both("IntRecorderInPlace", intProgram<intRecorderWrite>);
    return v;
}

class PausedWrite : public ::testing::TestWithParam<WriteCase> {};

double plain(const WriteCase& c, double x) { return c.program(NgReal{x}, c.where).value; }

// What the tape must compute at x: the program itself while recording; after a paused write the
// number written (the program's plain value at the recording's input, less that input) plus x.
double reference(const WriteCase& c, double x) {
    if (c.where == Where::Recording) return plain(c, x);
    return plain(c, kRecordedAt) + (x - kRecordedAt);
}

TEST_P(PausedWrite, TapeHoldsTheNumberWritten) {
    const WriteCase& c = GetParam();
    auto f = vexaNG::VEXAFunctions::create();
    double recorded = 0.0;
    uint64_t ax = 0, ry = 0;
    {
        NgReal x{kRecordedAt};
        f->startRecording();
        ax = VEXAPI_MarkAsInput(&x.value);
        NgReal y = c.program(x, c.where);
        ry = VEXAPI_MarkAsOutput(&y.value);
        recorded = y.value;
        f->stopRecording();
    }
    ASSERT_NE(f->tape(), nullptr);
    EXPECT_EQ(recorded, plain(c, kRecordedAt));

    auto ws = f->createWorkSpace<vexaNG::VEXAAvx2F64>();
    for (unsigned j = 0; j < 4; ++j) ws->setVal(ax, j, kLanes[j]);
    f->forward(*ws);
    ws->setDiffAllLanes(ry, 1.0);
    f->reverse(*ws);
    const auto v = ws->val(ry), d = ws->diff(ax);
    for (unsigned j = 0; j < 4; ++j) {
        const double xj = kLanes[j], h = 1e-6;
        const double ref = reference(c, xj);
        const double fd = (reference(c, xj + h) - reference(c, xj - h)) / (2 * h);
        EXPECT_NEAR(v[j], ref, 1e-12 * (std::fabs(ref) + 1.0)) << "x = " << xj;
        EXPECT_NEAR(d[j], fd, 1e-6 * (std::fabs(fd) + 1.0)) << "x = " << xj;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PausedWrite, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<WriteCase>& i) { return i.param.name; });

}  // namespace
