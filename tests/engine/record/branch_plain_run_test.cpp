// One client function with an if / elif / else chain and an early return, written once against the
// branch scopes of the C interface, run three ways: with no recording, inside a paused recording
// and recorded then replayed on lanes that take other arms. Each run is checked against the same
// function written with plain doubles and C++ control flow; the replayed lanes (values, and
// derivatives by central differences) also against the client code run without a recording, the
// reference of a self-check. The run and return-now bytes are preset by the client to 0 or to 1:
// the answers must not depend on that.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>

#include "vexaNG/VEXAFunctions.h"
#include "vexaNG/VEXAWorkSpace.h"

using vexaNG::NgBool;
using vexaNG::NgReal;

namespace {

// The plain model: y = x / 2 * x above 1, x * x in (-1, 1] (returned early), sin(x) * x else.
double plainModel(double x) {
    if (x > 1.0) return 0.5 * x * x;
    if (x > -1.0) return x * x;
    return std::sin(x) * x;
}

template <class F>
double centralDifference(F model, double x) {
    const double h = 1e-6 * std::fmax(1.0, std::fabs(x));
    return (model(x + h) - model(x - h)) / (2 * h);
}

// The client's scopes, each export's answer byte preset to `preset` before the call.
class FunctionScope {
public:
    explicit FunctionScope(uint8_t preset) : preset_(preset) { VEXAPI_iVarBranchFunctionBegin(&f_); }
    ~FunctionScope() { VEXAPI_iVarBranchFunctionEnd(&f_); }
    FunctionScope(const FunctionScope&) = delete;
    FunctionScope& operator=(const FunctionScope&) = delete;
    bool returnNow() {
        uint8_t now = preset_;
        VEXAPI_iVarBranchFunctionReturn(&f_, &now);
        return now != 0;
    }
    BranchScope* scope() { return &f_; }
    uint8_t preset() const { return preset_; }

private:
    BranchScope f_{};
    uint8_t preset_;
};

class IfChain {
public:
    explicit IfChain(FunctionScope& fn) : fn_(fn) { VEXAPI_iVarBranchIfBegin(&s_, fn_.scope()); }
    ~IfChain() { VEXAPI_iVarBranchIfEnd(fn_.scope(), &s_); }
    IfChain(const IfChain&) = delete;
    IfChain& operator=(const IfChain&) = delete;
    bool first(const NgBool& c) {
        uint8_t run = fn_.preset();
        VEXAPI_iVarBranchIf(c.asBool(), fn_.scope(), &s_, &run);
        return run != 0;
    }
    bool next(const NgBool& c) {
        uint8_t run = fn_.preset();
        VEXAPI_iVarBranchIfElse(c.asBool(), fn_.scope(), &s_, &run);
        return run != 0;
    }
    bool otherwise() {
        uint8_t run = fn_.preset();
        VEXAPI_iVarBranchElse(fn_.scope(), &s_, &run);
        return run != 0;
    }

private:
    FunctionScope& fn_;
    IfScope s_{};
};

// The client function: every arm is asked for in turn (a recording runs them all, masked), and
// each assignment to y is a masked one. `armsRun` counts the arm bodies entered.
void clientModel(const NgReal& x, NgReal& y, uint8_t preset, int& armsRun) {
    FunctionScope fn(preset);
    const NgReal one{1.0}, minusOne{-1.0};
    NgBool above{x.value > one.value};
    VEXAPI_CmpGT(&x.value, &one.value, above.asBool());
    NgBool inside{x.value > minusOne.value};
    VEXAPI_CmpGT(&x.value, &minusOne.value, inside.asBool());
    {
        IfChain chain(fn);
        if (chain.first(above)) {
            ++armsRun;
            NgReal half{0.5 * x.value};
            VEXAPI_Mtc(&x.value, 0.5, &half.value);
            y.maskAssign(half);
        }
        if (chain.next(inside)) {
            ++armsRun;
            NgReal square{x.value * x.value};
            VEXAPI_Mtt(&x.value, &x.value, &square.value);
            y.maskAssign(square);
            if (fn.returnNow()) return;
        }
        if (chain.otherwise()) {
            ++armsRun;
            NgReal s{std::sin(x.value)};
            VEXAPI_Sint(&x.value, &s.value);
            y.maskAssign(s);
        }
    }
    NgReal product{y.value * x.value};
    VEXAPI_Mtt(&y.value, &x.value, &product.value);
    y.maskAssign(product);
}

// The client function run on plain cells (the reference of a self-check: no recording is open).
double clientRun(double xv, uint8_t preset) {
    const NgReal x{xv};
    NgReal y{0.0};
    int armsRun = 0;
    clientModel(x, y, preset, armsRun);
    return y.value;
}

// ---- runs without a recording ----

enum class Around { NoRecording, PausedRecording };

struct PlainCase {
    double x;
    const char* arm;
};
const PlainCase kPlainCases[] = {
    {3.0, "if"}, {1.5, "if"}, {0.5, "elif"}, {-0.75, "elif"}, {1.0, "elif"}, {-2.0, "else"}, {-1.0, "else"},
};

std::string plainCaseName(const ::testing::TestParamInfo<std::tuple<Around, PlainCase, uint8_t>>& info) {
    const Around around = std::get<0>(info.param);
    const PlainCase& c = std::get<1>(info.param);
    std::string name = around == Around::NoRecording ? "none_" : "paused_";
    name += std::string(c.arm) + "_at_" + std::to_string(static_cast<int>(c.x * 100 + 1000));
    return name + "_preset" + std::to_string(std::get<2>(info.param));
}

class BranchPlainRun : public ::testing::TestWithParam<std::tuple<Around, PlainCase, uint8_t>> {};

TEST_P(BranchPlainRun, RunsOneArmAndReturnsWhereThePlainModelDoes) {
    const auto [around, c, preset] = GetParam();
    auto session = vexaNG::VEXAFunctions::create();
    NgReal x{c.x};
    if (around == Around::PausedRecording) {  // x an input of the paused recording
        session->startRecording();
        VEXAPI_MarkAsInput(&x.value);
        VEXAPI_Ctl_PauseRecording();
        ASSERT_EQ(VEXAPI_Ctl_IsRecording(), 0);
        ASSERT_NE(VEXAPI_Ctl_IsRecordingOpen(), 0);
    }
    {
        NgReal y{0.0};
        int armsRun = 0;
        clientModel(x, y, preset, armsRun);
        EXPECT_EQ(armsRun, 1) << c.arm;
        EXPECT_EQ(y.value, plainModel(c.x)) << c.arm;
    }
    if (around == Around::PausedRecording) {
        VEXAPI_Ctl_ResumeRecording();
        session->stopRecording();
    }
}

INSTANTIATE_TEST_SUITE_P(Arms, BranchPlainRun,
                         ::testing::Combine(::testing::Values(Around::NoRecording, Around::PausedRecording),
                                            ::testing::ValuesIn(kPlainCases),
                                            ::testing::Values(uint8_t{0}, uint8_t{1})),
                         plainCaseName);

// ---- recorded, replayed on four lanes ----

struct RecordCase {
    double x;
    const char* arm;
};
const RecordCase kRecordCases[] = {{3.0, "if"}, {0.5, "elif"}, {-2.0, "else"}};

std::string recordCaseName(const ::testing::TestParamInfo<std::tuple<RecordCase, uint8_t>>& info) {
    return std::string("recorded_in_") + std::get<0>(info.param).arm + "_preset" +
           std::to_string(std::get<1>(info.param));
}

class BranchRecordedRun : public ::testing::TestWithParam<std::tuple<RecordCase, uint8_t>> {};

TEST_P(BranchRecordedRun, ReplayedLanesFollowThePlainModel) {
    const auto [c, preset] = GetParam();
    auto session = vexaNG::VEXAFunctions::create();
    const NgReal x{c.x};
    uint64_t ax = 0, ay = 0;
    int armsRun = 0;
    session->startRecording();
    {
        ax = VEXAPI_MarkAsInput(const_cast<double*>(&x.value));
        NgReal y{0.0};
        clientModel(x, y, preset, armsRun);
        EXPECT_EQ(y.value, plainModel(c.x)) << "record-time value";
        ay = VEXAPI_MarkAsOutput(&y.value);
    }
    session->stopRecording();
    EXPECT_EQ(armsRun, 3) << "every arm runs, masked";

    auto ws = session->createWorkSpace<vexaNG::VEXAAvx2F64>();
    const double xs[4] = {-2.5, -0.4, 0.6, 2.2};  // else, elif, elif, if
    for (unsigned lane = 0; lane < 4; ++lane) ws->setVal(ax, lane, xs[lane]);
    session->forward(*ws);
    ws->setDiffAllLanes(ay, 1.0);
    session->reverse(*ws);
    const auto v = ws->val(ay), d = ws->diff(ax);
    // Each lane against the plain model and against the same client code run without a recording
    // (a self-check), values and central differences.
    const auto client = [preset](double xv) { return clientRun(xv, preset); };
    for (unsigned lane = 0; lane < 4; ++lane) {
        const double xl = xs[lane];
        for (const auto& [what, want, slope] :
             {std::tuple{"plain model", plainModel(xl), centralDifference(plainModel, xl)},
              std::tuple{"client code without a recording", client(xl), centralDifference(client, xl)}}) {
            EXPECT_NEAR(v[lane], want, 1e-14 * (1 + std::fabs(want))) << what << ", lane " << lane << " x " << xl;
            EXPECT_NEAR(d[lane], slope, 1e-7 * (1 + std::fabs(slope))) << what << ", lane " << lane << " x " << xl;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Arms, BranchRecordedRun,
                         ::testing::Combine(::testing::ValuesIn(kRecordCases),
                                            ::testing::Values(uint8_t{0}, uint8_t{1})),
                         recordCaseName);

}  // namespace
