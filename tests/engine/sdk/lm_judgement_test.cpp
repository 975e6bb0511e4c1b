// A client of the C++ SDK that records a Levenberg-Marquardt block around its own solve, as
// least_squares does: the tape-free solve from the client's start on plain doubles, then the block
// recorded on the SDK's cells with the solve's solution (or the client's start) as its start. The
// solve's info and the replay at the recording's own data read alike: flagged for a fit whose unknown died on the data it
// was recorded on and for a stop short of the minimum at large residuals, good for an exact fit whose
// column shrank with another unknown on the way from a far start.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vexaNG/VEXAFunctions.h"

using namespace vexaNG;

namespace {

enum class Model { ExpCurve, Line, Decay };

struct SdkFit {
    std::string name;
    Model model;
    std::vector<double> t, q, w, start;
    bool flagged;     // what both the solve and the replay must say
    bool from_solve;  // the block starts at the solve's solution (else at the client's start)
};

double plain_model(Model m, const double* x, double t) {
    switch (m) {
        case Model::ExpCurve: return x[0] + x[1] * std::exp(-x[2] * t);
        case Model::Line: return x[0];
        case Model::Decay: return x[0] * std::exp(-x[1] * t);
    }
    return 0.0;
}

int fit_residuals(void* user, int m, int, const double* x, double* f) {
    const SdkFit& c = *static_cast<const SdkFit*>(user);
    for (int k = 0; k < m; ++k) {
        const size_t i = static_cast<size_t>(k);
        f[k] = (c.w.empty() ? 1.0 : c.w[i]) * (plain_model(c.model, x, c.t[i]) - c.q[i]);
    }
    return 0;
}

// The model on cells, each result a new cell of `cells` (addresses stay put in a deque).
struct CellOps {
    std::deque<NgReal>& cells;
    NgReal* make(double v) { return &cells.emplace_back(v); }
    NgReal* add(NgReal* a, NgReal* b) { NgReal* r = make(a->value + b->value); VEXAPI_Att(&a->value, &b->value, &r->value); return r; }
    NgReal* sub(NgReal* a, NgReal* b) { NgReal* r = make(a->value - b->value); VEXAPI_Stt(&a->value, &b->value, &r->value); return r; }
    NgReal* mul(NgReal* a, NgReal* b) { NgReal* r = make(a->value * b->value); VEXAPI_Mtt(&a->value, &b->value, &r->value); return r; }
    NgReal* scale(NgReal* a, double c) { NgReal* r = make(a->value * c); VEXAPI_Mtc(&a->value, c, &r->value); return r; }
    NgReal* exp(NgReal* a) { NgReal* r = make(std::exp(a->value)); VEXAPI_Et(&a->value, &r->value); return r; }
    NgReal* model(Model m, const std::vector<NgReal*>& x, double t) {
        switch (m) {
            case Model::ExpCurve: return add(x[0], mul(x[1], exp(scale(x[2], -t))));
            case Model::Line: return x[0];
            case Model::Decay: return mul(x[0], exp(scale(x[1], -t)));
        }
        return x[0];
    }
};

std::vector<SdkFit> sdk_fits() {
    const std::vector<double> years = {0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0};
    std::vector<SdkFit> out;
    for (double level : {0.01, 0.03})
        out.push_back({"flat_" + std::to_string(static_cast<int>(level * 100)), Model::ExpCurve, years,
                       std::vector<double>(years.size(), level), {}, {0.03, 0.01, 0.5}, true, true});
    out.push_back({"line_c1e4_L1e7", Model::Line, {0, 1, 2, 3}, {1e4 + 1e7, 1e4 - 1e7, 1e4 + 2e7, 1e4 - 2e7}, {}, {0.0},
                   true, false});
    std::vector<double> t, q, w;
    for (int k = 0; k < 6; ++k) {
        t.push_back(1e5 * k);
        q.push_back(1e8 * std::exp(-1e-6 * 1e5 * k));
        w.push_back(std::pow(10.0, 2.0 * (k - 2.5)));
    }
    out.push_back({"weighted_decay_far_start", Model::Decay, t, q, w, {2e20, 1.1e-6}, false, false});
    return out;
}

class SdkLMJudgement : public ::testing::TestWithParam<SdkFit> {};

template <class K>
void replay(const SdkFit& c, const std::shared_ptr<VEXAFunctions>& session, const std::vector<uint64_t>& inputs,
            uint64_t out) {
    auto ws = session->createWorkSpace<K>();
    for (size_t k = 0; k < inputs.size(); ++k) ws->setVal(inputs[k], c.q[k]);
    session->forward(*ws);
    for (int32_t l = 0; l < static_cast<int32_t>(K::lanes); ++l)
        EXPECT_EQ((VEXAWorkSpace<K, 0>::isAnyError(*session, *ws, l)), c.flagged) << "lane " << l;
    ws->setDiffAllLanes(out, 1.0);
    session->reverse(*ws);
    EXPECT_EQ((VEXAWorkSpace<K, 0>::isAnyError(*session, *ws, -1)), c.flagged);
}

TEST_P(SdkLMJudgement, TheClientsSolveAndTheReplayReadAlike) {
    const SdkFit& c = GetParam();
    const int n = static_cast<int>(c.start.size()), m = static_cast<int>(c.q.size());
    std::vector<double> x = c.start;
    int info = -1;
    ASSERT_EQ(VEXAPI_Ctl_LMSolveD(fit_residuals, const_cast<SdkFit*>(&c), m, n, x.data(), 1e-8, 1e-8, 1e-8, 100 * n,
                                  nullptr, nullptr, nullptr, &info),
              1);
    const bool converged = info >= 1 && info <= 8 && info != 5;
    EXPECT_EQ(!converged, c.flagged) << "info " << info;
    if (!c.from_solve) x = c.start;

    auto session = VEXAFunctions::create();
    session->startRecording();
    std::deque<NgReal> cells;
    CellOps ops{cells};
    std::vector<uint64_t> inputs;
    std::vector<NgReal*> q;
    for (double v : c.q) {
        q.push_back(ops.make(v));
        inputs.push_back(VEXAPI_MarkAsInput(&q.back()->value));
    }
    const int64_t block = VEXAPI_Ctl_CBOpenLM("fit");
    ASSERT_GE(block, 0);
    std::vector<NgReal*> unknowns;
    std::vector<uint64_t> codes, residuals;
    for (double v : x) {
        unknowns.push_back(ops.make(v));
        codes.push_back(VEXAPI_MarkAsInput(&unknowns.back()->value));
    }
    for (size_t k = 0; k < c.q.size(); ++k) {
        NgReal* r = ops.sub(ops.model(c.model, unknowns, c.t[k]), q[k]);
        if (!c.w.empty()) r = ops.scale(r, c.w[k]);
        residuals.push_back(VEXAPI_Ctl_GetVarIdx(&r->value));
    }
    VEXAPI_Ctl_CBClose(static_cast<uint64_t>(block));
    const LMConfig config{codes.data(), residuals.data(), x.data(), n, m, 1e-8, 1e-8, 1e-8, 100 * n, 0};
    ASSERT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<uint64_t>(block), &config), 1);
    NgReal* z = ops.scale(unknowns[0], 1.0);
    const uint64_t out = VEXAPI_MarkAsOutput(&z->value);
    session->stopRecording();

    replay<VEXAScalarF64>(c, session, inputs, out);
    replay<VEXAAvx2F64>(c, session, inputs, out);
}

INSTANTIATE_TEST_SUITE_P(Fits, SdkLMJudgement, ::testing::ValuesIn(sdk_fits()),
                         [](const ::testing::TestParamInfo<SdkFit>& i) { return i.param.name; });

}  // namespace
