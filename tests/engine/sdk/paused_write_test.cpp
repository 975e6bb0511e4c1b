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
//
// The second table writes inside an arm the recording opened on a random condition (x < 2.5): a
// masked write in a paused stretch there keeps the arm's mask. On the lanes that take the arm the
// destination holds the number written, as a constant; on the others it keeps its variable. Each
// row runs recorded at x = 2 (the arm taken) and at x = 3 (not taken), on lanes on both sides of
// 2.5, interpreted and compiled. Before paused masked writes kept the mask, the number written
// reached every lane (the row: 15 and d/dx 5 at x = 3 where 27 and 27 are right).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "host_isa.h"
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

// --- Masked writes in an arm the recording opened. ---------------------------------------------
//
// out = (x < 2.5 ? w : d) * x or its bool and integer forms, the arm's write of w over the cell d
// made in the row's stretch. The source of a written number that is not a literal is computed from
// xs, which the recording passes as x itself and the reference of a paused row as the recording's
// input (the number the pause wrote there).

constexpr double kCut = 2.5;

// Runs the arm body when the recording (or the plain run) takes it: an if scope on x < kCut.
template <class Body>
void inArm(const NgReal& x, Where w, Body body) {
    const NgReal cut{kCut};
    NgBool inside{x.value < kCut};  VEXAPI_CmpLT(&x.value, &cut.value, inside.asBool());
    BranchScope f{};
    VEXAPI_iVarBranchFunctionBegin(&f);
    IfScope s{};
    VEXAPI_iVarBranchIfBegin(&s, &f);
    uint8_t run = 0;
    VEXAPI_iVarBranchIf(inside.asBool(), &f, &s, &run);
    if (run) {
        stretchBegins(w);
        body();
        stretchEnds(w);
    }
    VEXAPI_iVarBranchIfEnd(&f, &s);
    VEXAPI_iVarBranchFunctionEnd(&f);
}

NgReal mul(const NgReal& a, const NgReal& b) {
    NgReal r{a.value * b.value};  VEXAPI_Mtt(&a.value, &b.value, &r.value);
    return r;
}

// A handle-held destination's masked write stores the value itself in a recording, active or
// paused; with none open the client does.
bool recordingOpen() { return VEXAPI_Ctl_IsRecordingOpen() != 0; }

// Doubles: d = x * x, the source s = xs + 1 or the number 5.
enum class DoubleForm { CellOfFive, MaskAssign, Literal, MaskAssignG, HandleDestination };

template <DoubleForm F>
NgReal armDoubleProgram(const NgReal& x, const NgReal& xs, Where w) {
    NgReal d = mul(x, x);
    NgReal s{xs.value + 1.0};  VEXAPI_Atc(&xs.value, 1.0, &s.value);
    GHandle hs = VEXAPI_G_FromVar(&s.value);
    idoubleNGG hd(d.value, VEXAPI_G_FromVar(&d.value));
    inArm(x, w, [&] {
        const double old = d.value;
        if constexpr (F == DoubleForm::CellOfFive) {
            d.maskAssign(NgReal{5.0});
        } else if constexpr (F == DoubleForm::MaskAssign) {
            d.maskAssign(s);
        } else if constexpr (F == DoubleForm::Literal) {
            d.value = 5.0;
            VEXAPI_VarAssignLiteral(5.0, &d.value, old);
        } else if constexpr (F == DoubleForm::MaskAssignG) {
            d.value = s.value;
            uint64_t bits;
            std::memcpy(&bits, &old, 8);
            VEXAPI_VarMaskAssignG(hs, s.value, &d.value, 1, bits);  // consumes hs
            hs = 0;
        } else {
            if (recordingOpen()) VEXAPI_G_MaskAssign(hs, s.value, &hd.handle, &hd.value, 0);
            else hd.value = s.value;
        }
    });
    if (hs) VEXAPI_VarGDestructor(hs);
    if constexpr (F == DoubleForm::HandleDestination) d.assignG(hd);
    return mul(d, x);
}

// Bools: c = x < 10 (true), the source b = xs > 10 (false) or the literal false;
// out = (c ? x * x : 7) * x.
enum class BoolForm { Literal, MaskAssign, MaskAssignG, HandleDestination };

template <BoolForm F>
NgReal armBoolProgram(const NgReal& x, const NgReal& xs, Where w) {
    const NgReal ten{10.0}, seven{7.0};
    NgBool c{x.value < 10.0};  VEXAPI_CmpLT(&x.value, &ten.value, c.asBool());
    NgBool b{xs.value > 10.0};  VEXAPI_CmpGT(&xs.value, &ten.value, b.asBool());
    GHandle hb = VEXAPI_G_BoolFromVar(&b.value);
    GHandle hc = VEXAPI_G_BoolFromVar(&c.value);
    inArm(x, w, [&] {
        const uint8_t old = c.value;
        if constexpr (F == BoolForm::Literal) {
            c.value = 0;
            VEXAPI_BoolAssignLiteral(0, c.asBool(), old);
        } else if constexpr (F == BoolForm::MaskAssign) {
            c.value = b.value;
            VEXAPI_BoolMaskAssign(b.asBool(), c.asBool(), old);
        } else if constexpr (F == BoolForm::MaskAssignG) {
            c.value = b.value;
            VEXAPI_BoolMaskAssignG(hb, b.value, c.asBool(), 1, old);  // consumes hb
            hb = 0;
        } else {
            if (recordingOpen()) VEXAPI_G_BoolMaskAssign(hb, b.value, &hc, c.asBool(), 0);
            else c.value = b.value;
        }
    });
    if (hb) VEXAPI_VarGDestructor(hb);
    if constexpr (F == BoolForm::HandleDestination) {
        if (recordingOpen()) VEXAPI_BoolAssignG(hc, c.asBool(), 1);  // the cell takes the handle's variable
    } else if (hc) {
        VEXAPI_VarGDestructor(hc);
    }
    NgReal sq = mul(x, x), s{vexaNG::kResultCell};
    NgReal::select(c, sq, seven, s);
    return mul(s, x);
}

// Integers: k = round(x * x), the source j = round(xs + 1) or the literal 5; out = k * x.
enum class IntForm { Literal, MaskAssign, MaskAssignG, HandleDestination };

template <IntForm F>
NgReal armIntProgram(const NgReal& x, const NgReal& xs, Where w) {
    NgReal sq = mul(x, x);
    NgReal s{xs.value + 1.0};  VEXAPI_Atc(&xs.value, 1.0, &s.value);
    NgInt k{0}, j{0};
    VEXAPI_iIntRoundFromDouble(&sq.value, &k.value);
    k.value = std::llround(sq.value);
    VEXAPI_iIntRoundFromDouble(&s.value, &j.value);
    j.value = std::llround(s.value);
    GHandle hj = VEXAPI_G_iIntFromVar(&j.value);
    GHandle hk = VEXAPI_G_iIntFromVar(&k.value);
    inArm(x, w, [&] {
        const int64_t old = k.value;
        if constexpr (F == IntForm::Literal) {
            k.value = 5;
            VEXAPI_iIntAssignLiteral(5, &k.value, old);
        } else if constexpr (F == IntForm::MaskAssign) {
            k.value = j.value;
            VEXAPI_iIntMaskAssign(&j.value, &k.value, false, old);
        } else if constexpr (F == IntForm::MaskAssignG) {
            k.value = j.value;
            VEXAPI_iIntMaskAssignG(hj, j.value, &k.value, true, old);  // consumes hj
            hj = 0;
        } else {
            if (recordingOpen()) VEXAPI_G_iIntMaskAssign(hj, j.value, &hk, &k.value, false);
            else k.value = j.value;
        }
    });
    if (hj) VEXAPI_VarGDestructor(hj);
    if constexpr (F == IntForm::HandleDestination) {
        if (recordingOpen()) VEXAPI_iIntAssignG(hk, &k.value, 1);
    } else if (hk) {
        VEXAPI_VarGDestructor(hk);
    }
    NgReal kd{vexaNG::kResultCell};
    kd.fromInt(k);
    return mul(kd, x);
}

using ArmProgram = NgReal (*)(const NgReal& x, const NgReal& xs, Where w);

struct ArmCase {
    std::string name;
    ArmProgram program;
    Where where;
    double recordedAt;  // 2: the arm taken at record time; 3: not taken
};

void PrintTo(const ArmCase& c, std::ostream* os) { *os << c.name; }

std::vector<ArmCase> armCases() {
    std::vector<ArmCase> v;
    auto add = [&](const std::string& name, ArmProgram p) {
        for (Where w : {Where::Paused, Where::Recording})
            for (double at : {2.0, 3.0})
                v.push_back({name + (w == Where::Paused ? "InAPause" : "WhileRecording") +
                                 (at < kCut ? "ArmTaken" : "ArmNotTaken"),
                             p, w, at});
    };
    add("MaskAssignOfACellOfFive", armDoubleProgram<DoubleForm::CellOfFive>);
    add("MaskAssign", armDoubleProgram<DoubleForm::MaskAssign>);
    add("AssignLiteral", armDoubleProgram<DoubleForm::Literal>);
    add("MaskAssignG", armDoubleProgram<DoubleForm::MaskAssignG>);
    add("GMaskAssign", armDoubleProgram<DoubleForm::HandleDestination>);
    add("BoolAssignLiteral", armBoolProgram<BoolForm::Literal>);
    add("BoolMaskAssign", armBoolProgram<BoolForm::MaskAssign>);
    add("BoolMaskAssignG", armBoolProgram<BoolForm::MaskAssignG>);
    add("GBoolMaskAssign", armBoolProgram<BoolForm::HandleDestination>);
    add("IntAssignLiteral", armIntProgram<IntForm::Literal>);
    add("IntMaskAssign", armIntProgram<IntForm::MaskAssign>);
    add("IntMaskAssignG", armIntProgram<IntForm::MaskAssignG>);
    add("GIntMaskAssign", armIntProgram<IntForm::HandleDestination>);
    return v;
}

class PausedWriteInArm : public ::testing::TestWithParam<ArmCase> {};

// The program run without a recording, its written source taken at xs.
double armPlain(const ArmCase& c, double x, double xs) { return c.program(NgReal{x}, NgReal{xs}, Where::Recording).value; }

// What the tape must compute at x: the program itself while recording; after a paused write, the
// program whose written number is the one the pause wrote (its source at the recording's input).
double armReference(const ArmCase& c, double x) { return armPlain(c, x, c.where == Where::Paused ? c.recordedAt : x); }

// The lanes of a kind: the recording's input first, then both sides of the cut.
template <class K>
void checkArmReplay(const ArmCase& c, const std::shared_ptr<vexaNG::VEXAFunctions>& f, uint64_t ax, uint64_t ry,
                    bool compiled) {
    const double xs[8] = {c.recordedAt, 5.0 - c.recordedAt, 1.25, 2.75, 1.875, 2.375, 0.625, 4.25};
    const char* how = compiled ? "compiled" : "interpreted";
    auto ws = f->createWorkSpace<K>();
    for (unsigned j = 0; j < K::lanes; ++j) ws->setVal(ax, j, xs[j]);
    f->forward(*ws);
    ws->setDiffAllLanes(ry, 1.0);
    f->reverse(*ws);
    EXPECT_EQ(ws->stats().reverse_used_compiled != 0, compiled) << how;
    const auto v = ws->val(ry), d = ws->diff(ax);
    for (unsigned j = 0; j < K::lanes; ++j) {
        const double xj = xs[j], h = 1e-6;
        const double ref = armReference(c, xj);
        const double fd = (armReference(c, xj + h) - armReference(c, xj - h)) / (2 * h);
        EXPECT_NEAR(v[j], ref, 1e-12 * (std::fabs(ref) + 1.0)) << how << ", x = " << xj;
        EXPECT_NEAR(d[j], fd, 1e-6 * (std::fabs(fd) + 1.0)) << how << ", x = " << xj;
    }
}

TEST_P(PausedWriteInArm, KeepsTheArmsMask) {
    const ArmCase& c = GetParam();
    uint64_t ax = 0, ry = 0;
    double recorded = 0.0;
    auto record = [&] {
        auto f = vexaNG::VEXAFunctions::create();
        NgReal x{c.recordedAt};
        f->startRecording();
        ax = VEXAPI_MarkAsInput(&x.value);
        NgReal y = c.program(x, x, c.where);
        ry = VEXAPI_MarkAsOutput(&y.value);
        recorded = y.value;
        f->stopRecording();
        return f;
    };
    auto f = record();
    ASSERT_NE(f->tape(), nullptr);
    EXPECT_EQ(recorded, armPlain(c, c.recordedAt, c.recordedAt));
    checkArmReplay<vexaNG::VEXAAvx2F64>(c, f, ax, ry, false);
    for (uint32_t id : {13u, 14u}) {
        if (!vexa_test::host_runs_backend(id)) continue;
        auto g = record();
        EXPECT_GE(g->compile(id).first, 1u) << id;
        if (id == 13) checkArmReplay<vexaNG::VEXAAvx2F64>(c, g, ax, ry, true);
        else checkArmReplay<vexaNG::VEXAAvx512F64>(c, g, ax, ry, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PausedWriteInArm, ::testing::ValuesIn(armCases()),
                         [](const ::testing::TestParamInfo<ArmCase>& i) { return i.param.name; });

}  // namespace
