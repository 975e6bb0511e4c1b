// The LM reverse's measurement of the residuals' curvature: Nelson-Siegel curves fitted to 17 zero
// rates on four lanes (two without a hump plus 1 bp of noise, a humped one with noise, an exact
// humped one), at the default tolerances: every lane is flagged or its d tau / d q the derivative of
// re-fits (central differences; the tape-free solve at tolerances of 1e-15, polished by Newton), the
// humped and exact lanes unflagged and within 1e-6. (A hump-less curve's solve stops at 1e-8 short of
// its minimiser by 1e-4 of the derivative there: within 1e-3.) The
// measurement leaves the workspace's values and adjoints as they were, bit for bit, and skips exact
// fits; NIST Misra1a and BoxBOD give the re-fits' derivatives; a fit beside its domain edge its
// closed form.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/cb_lm_curvature.h"
#include "blocks/cb_solver_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

Rec expo(ModelRecorder& m, Rec a) { return m.op(ExpT, a, std::exp(a.value)); }
Rec divi(ModelRecorder& m, Rec a, Rec b) { return m.op(DivTT, a, b, a.value / b.value); }
Rec pas(double x) { return ModelRecorder::passive(x); }

constexpr int kM = 17;
const double kMat[kM] = {0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 20, 30};

double ns_rate(const double* b, double t) {
    const double u = t / b[3], e = std::exp(-u), f1 = (1.0 - e) / u;
    return b[0] + b[1] * f1 + b[2] * (f1 - e);
}

// 1 bp of noise (numpy default_rng(seed).standard_normal(17) * 1e-4, seeds 1, 2 and 5).
const double kNoise[3][kM] = {
    {3.455842e-05, 8.216181e-05, 3.304371e-05, -1.303157e-04, 9.053559e-05, 4.463746e-05, -5.369532e-05,
     5.811181e-05, 3.645724e-05, 2.941325e-05, 2.842224e-06, 5.467130e-05, -7.364541e-05, -1.629099e-05,
     -4.821193e-05, 5.988462e-05, 3.972211e-06},
    {1.890534e-05, -5.227484e-05, -4.130635e-05, -2.441467e-04, 1.799707e-04, 1.144166e-04, -3.254228e-05,
     7.738066e-05, 2.812107e-05, -5.538228e-05, 9.775675e-05, -3.105565e-05, -3.288239e-05, -7.921468e-05,
     4.549581e-05, -9.919805e-06, 5.452887e-05},
    {-8.019314e-05, -1.324359e-04, -2.483616e-05, 4.204452e-05, 1.136047e-04, 1.097064e-05, -5.526473e-05,
     -7.847804e-05, 7.487458e-05, 1.634783e-04, 2.727688e-05, -1.233329e-04, -9.582652e-05, 1.600019e-04,
     2.028824e-05, -1.732135e-04, -8.369619e-06},
};
const double kFlat[4] = {0.04, -0.02, 0.0, 2.0}, kHump[4] = {0.04, -0.02, 0.03, 2.0};
const double kStart[4] = {0.03, -0.01, 0.01, 1.0};

// The 17 quotes are inputs before the block; the block fits b0, b1, b2, tau to them at the default
// tolerances (1e-8); tau is the output.
struct NSTape {
    Tape* tape = nullptr;
    std::vector<u64> q;
    u64 tau = 0;
    int64_t block = -1;
};
NSTape ns_tape() {
    NSTape ns;
    ModelRecorder m;
    std::vector<Rec> q;
    for (int k = 0; k < kM; ++k) q.push_back(m.input(0.03)), ns.q.push_back(q.back().code);
    ns.block = VEXAPI_Ctl_CBOpenLM("ns");
    const Rec b0 = m.input(kStart[0]), b1 = m.input(kStart[1]), b2 = m.input(kStart[2]), tau = m.input(kStart[3]);
    std::vector<u64> r;
    for (int k = 0; k < kM; ++k) {
        const double t = kMat[k];
        const Rec e = expo(m, divi(m, pas(-t), tau));
        const Rec f1 = divi(m, sub(m, pas(1.0), e), divi(m, pas(t), tau));
        r.push_back(sub(m, add(m, add(m, b0, mul(m, b1, f1)), mul(m, b2, sub(m, f1, e))), q[k]).code);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(ns.block));
    const u64 x[4] = {b0.code, b1.code, b2.code, tau.code};
    const LMConfig cfg{x, r.data(), kStart, 4, kM, 1e-8, 1e-8, 1e-8, 2000, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(ns.block), &cfg), 1);
    mark_output(tau);
    ns.tau = tau.code;
    ns.tape = m.stop();
    return ns;
}

// Lane l's quotes: flat + noise 0, flat + noise 1, hump + noise 2, hump exact.
std::vector<double> quotes(int lane) {
    std::vector<double> q(kM);
    for (int k = 0; k < kM; ++k)
        q[static_cast<size_t>(k)] = ns_rate(lane < 2 ? kFlat : kHump, kMat[k]) + (lane < 3 ? kNoise[lane][k] : 0.0);
    return q;
}

int ns_residuals(void* user, int m, int, const double* b, double* f) {
    const auto* q = static_cast<const double*>(user);
    for (int k = 0; k < m; ++k) f[k] = ns_rate(b, kMat[k]) - q[k];
    return 0;
}

// Newton on the cost's gradient g(x) = 0 from x (n unknowns, g exact, its Jacobian from central
// differences of g) until the step stops falling: a re-fit to the rounding of g.
template <class G>
void polish(int n, G gradient, double* x) {
    double last = INFINITY;
    for (int it = 0; it < 30; ++it) {
        double g[4], h[4][5], gp[4], gm[4];
        gradient(x, g);
        for (int i = 0; i < n; ++i) {
            const double s = 1e-6 * std::fmax(std::fabs(x[i]), 1e-6);
            const double keep = x[i];
            x[i] = keep + s;
            gradient(x, gp);
            x[i] = keep - s;
            gradient(x, gm);
            x[i] = keep;
            for (int j = 0; j < n; ++j) h[j][i] = (gp[j] - gm[j]) / (2.0 * s);
        }
        for (int j = 0; j < n; ++j) h[j][n] = -g[j];
        for (int c = 0; c < n; ++c) {  // Gaussian elimination with partial pivoting
            int p = c;
            for (int r = c + 1; r < n; ++r)
                if (std::fabs(h[r][c]) > std::fabs(h[p][c])) p = r;
            for (int k = 0; k <= n; ++k) std::swap(h[c][k], h[p][k]);
            for (int r = c + 1; r < n; ++r) {
                const double f = h[r][c] / h[c][c];
                for (int k = c; k <= n; ++k) h[r][k] -= f * h[c][k];
            }
        }
        double dx[4], size = 0.0;
        for (int c = n - 1; c >= 0; --c) {
            double t = h[c][n];
            for (int k = c + 1; k < n; ++k) t -= h[c][k] * dx[k];
            dx[c] = t / h[c][c];
            size += std::fabs(dx[c]) / std::fmax(std::fabs(x[c]), 1e-6);
        }
        if (!(size < last)) break;
        for (int c = 0; c < n; ++c) x[c] += dx[c];
        last = size;
    }
}

// The Nelson-Siegel cost's gradient with the exact Jacobian.
void ns_gradient(const std::vector<double>& q, const double* b, double* g) {
    for (int i = 0; i < 4; ++i) g[i] = 0.0;
    for (int k = 0; k < kM; ++k) {
        const double t = kMat[k], e = std::exp(-t / b[3]), f1 = (1.0 - e) * b[3] / t;
        const double de = e * t / (b[3] * b[3]), df1 = (1.0 - e) / t - b[3] / t * de;
        const double r = ns_rate(b, t) - q[static_cast<size_t>(k)];
        const double j[4] = {1.0, f1, f1 - e, b[1] * df1 + b[2] * (df1 - de)};
        for (int i = 0; i < 4; ++i) g[i] += j[i] * r;
    }
}

// d tau / d q_k from central differences of re-fits (the tape-free solve at tolerances of 1e-15,
// polished by Newton), from x.
double refit_dtau_dq(std::vector<double> q, const double* x, int k, double h) {
    double tau[2];
    for (int s = 0; s < 2; ++s) {
        std::vector<double> qs = q;
        qs[static_cast<size_t>(k)] += s == 0 ? h : -h;
        double b[4] = {x[0], x[1], x[2], x[3]};
        int info = 0;
        VEXAPI_Ctl_LMSolveD(ns_residuals, qs.data(), kM, 4, b, 1e-15, 1e-15, 0.0, 20000, nullptr, nullptr, nullptr,
                            &info);
        polish(4, [&](const double* x, double* g) { ns_gradient(qs, x, g); }, b);
        tau[s] = b[3];
    }
    return (tau[0] - tau[1]) / (2.0 * h);
}

const char kCurvaturePrefix[] = "LM reverse flagged this lane: ";

TEST(LMCurvature, NelsonSiegelLanesFlaggedOrTheirRefitsDerivative) {
    NSTape ns = ns_tape();
    ScopedTape t(ns.tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    for (int l = 0; l < 4; ++l) {
        const std::vector<double> q = quotes(l);
        for (int k = 0; k < kM; ++k) ws.set_value(ns.q[static_cast<size_t>(k)], l, q[static_cast<size_t>(k)]);
    }
    forward(e.e, ws);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    const LMState* st = static_cast<const LMState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(ns.block)));
    ASSERT_NE(st, nullptr);
    std::vector<double> sol(st->solution, st->solution + 16);
    reverse(e.e, ws, ns.tau);
    bool flagged[4] = {};
    for (const ErrorRow& row : errors(e)) {
        ASSERT_EQ(row.block, ns.block);
        ASSERT_EQ(row.message.rfind(kCurvaturePrefix, 0), 0u) << row.message;
    }
    for (u64 i = 0; i < VEXAPI_Ctl_CBExecErrorCount(e); ++i) {
        const int32_t lane = VEXAPI_Ctl_CBExecErrorAtLane(e, i);
        ASSERT_GE(lane, 0);
        flagged[lane] = true;
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorAtCode(e, i), -12);
    }
    EXPECT_FALSE(flagged[2]) << "a humped curve with noise";
    EXPECT_FALSE(flagged[3]) << "an exact fit";
    for (int l = 0; l < 4; ++l) {
        if (flagged[l]) continue;
        const double got = ws.adjoint(ns.q[8], l);
        const double want = refit_dtau_dq(quotes(l), sol.data() + 4 * l, 8, 1e-6);
        EXPECT_NEAR(got, want, (l < 2 ? 1e-3 : 1e-6) * std::fabs(want)) << "lane " << l;
    }
}

// The measurement on its own, called as the reverse calls it: the workspace's planes bit for bit as
// they were; an exact fit is not measured.
TEST(LMCurvature, CheckLeavesTheWorkspaceAsItWasAndSkipsExactFits) {
    NSTape ns = ns_tape();
    ScopedTape t(ns.tape);
    for (const bool noisy : {true, false}) {
        ScopedExec e(t);
        Workspace<KindAvx2F64> ws(t);
        for (int l = 0; l < 4; ++l) {
            const std::vector<double> q = quotes(noisy ? l : 3);
            for (int k = 0; k < kM; ++k) ws.set_value(ns.q[static_cast<size_t>(k)], l, q[static_cast<size_t>(k)]);
        }
        forward(e.e, ws);
        ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u);
        ws.begin_seeds();
        for (int l = 0; l < 4; ++l) ws.seed(ns.tau, l, 1.0 + l);
        const auto values = ws.value_store;
        const auto adjoints = ws.adj_store;
        const auto flags = ws.flag_store;
        const CBDrive drive{e.e, ws.v, ws.d, &ws.flags, KindAvx2F64::kind, 4, 0};
        const CBNode* node = cb_node_at(t, static_cast<u64>(ns.block));
        const CBView view = cb_make_view(node, &drive);
        const auto* st = static_cast<const LMState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(ns.block)));
        LMCurvature out[32];
        std::vector<double> room(lm_curvature_doubles(4, 4), 0.0);
        ASSERT_TRUE(lm_curvature_measure(const_cast<CBNode*>(node)->as_lm(), view, st, room.data(), 0xF, out));
        EXPECT_TRUE(values == ws.value_store) << "values at the solution";
        EXPECT_TRUE(adjoints == ws.adj_store);
        EXPECT_TRUE(flags == ws.flag_store);
        for (int l = 0; l < 4; ++l) EXPECT_EQ(out[l].form != kLMFormGaussNewton, noisy && l < 3) << l;
        if (noisy) {
            EXPECT_EQ(out[2].form, kLMFormFull) << "the humped curve";
        }
    }
}

// NIST StRD saturation fits b1 (1 - exp(-b2 t)), the data inputs: d b2 / d y_k from the reverse
// against central differences of re-fits (Misra1a's Gauss-Newton derivative
// is 0.3 % off the fit's, BoxBOD's about 21 %).
struct NistCase {
    const char* name;
    std::vector<double> t, y;
    double b[2];
};

int saturation(void* user, int m, int, const double* b, double* f) {
    const auto* c = static_cast<const NistCase*>(user);
    for (int k = 0; k < m; ++k) {
        const size_t i = static_cast<size_t>(k);
        f[k] = b[0] * (1.0 - std::exp(-b[1] * c->t[i])) - c->y[i];
    }
    return 0;
}

TEST(LMCurvature, NistMisra1aAndBoxBODGiveTheRefitsDerivative) {
    const std::vector<NistCase> cases = {
        {"Misra1a",
         {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0},
         {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78},
         {2.3894212918e+02, 5.5015643181e-04}},
        {"BoxBOD", {1, 2, 3, 5, 7, 10}, {109, 149, 149, 191, 213, 224}, {2.1380940889e+02, 5.4723748542e-01}},
    };
    for (const NistCase& c : cases) {
        ModelRecorder m;
        std::vector<Rec> y;
        for (double v : c.y) y.push_back(m.input(v));
        const int64_t block = VEXAPI_Ctl_CBOpenLM(c.name);
        const Rec b1 = m.input(c.b[0]), b2 = m.input(c.b[1]);
        std::vector<u64> r;
        for (size_t k = 0; k < c.t.size(); ++k) {
            const Rec e = expo(m, mul(m, b2, pas(-c.t[k])));
            r.push_back(sub(m, mul(m, b1, sub(m, pas(1.0), e)), y[k]).code);
        }
        VEXAPI_Ctl_CBClose(static_cast<u64>(block));
        const u64 x[2] = {b1.code, b2.code};
        const LMConfig cfg{x, r.data(), c.b, 2, static_cast<int32_t>(r.size()), 1e-12, 1e-12, 0.0, 400, 0};
        EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(block), &cfg), 1);
        mark_output(b2);
        ScopedTape t(m.stop());
        ScopedExec e(t);
        Workspace<KindScalarF64> ws(t);
        for (size_t k = 0; k < c.y.size(); ++k) ws.set_value(y[k].code, 0, c.y[k]);
        forward(e.e, ws);
        ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << c.name;
        reverse(e.e, ws, b2.code);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << c.name << VEXAPI_Ctl_CBExecErrorMessage(e);
        std::vector<double> want;
        double top = 0.0;
        for (size_t k = 0; k < c.y.size(); ++k) {
            const double h = 1e-5 * c.y[k];
            double b[2][2];
            for (int s = 0; s < 2; ++s) {
                NistCase cs = c;
                cs.y[k] += s == 0 ? h : -h;
                b[s][0] = c.b[0], b[s][1] = c.b[1];
                int info = 0;
                VEXAPI_Ctl_LMSolveD(saturation, &cs, static_cast<int>(c.t.size()), 2, b[s], 1e-15, 1e-15, 0.0, 20000,
                                    nullptr, nullptr, nullptr, &info);
                polish(2, [&](const double* x, double* g) {
                    g[0] = g[1] = 0.0;
                    for (size_t i = 0; i < cs.t.size(); ++i) {
                        const double e = std::exp(-x[1] * cs.t[i]), r = x[0] * (1.0 - e) - cs.y[i];
                        g[0] += (1.0 - e) * r;
                        g[1] += x[0] * cs.t[i] * e * r;
                    }
                }, b[s]);
            }
            want.push_back((b[0][1] - b[1][1]) / (2.0 * h));
            top = std::fmax(top, std::fabs(want.back()));
        }
        for (size_t k = 0; k < c.y.size(); ++k)
            EXPECT_NEAR(ws.adjoint(y[k].code, 0), want[k], 1e-6 * top) << c.name << " " << k;
    }
}

// sqrt(1 - u) fitted to data whose mean is 1e-6: the fit lies 1e-12 below the edge of the model's
// domain, and every step of the measurement's first size along u crosses it. At the solution found,
// s = sqrt(1 - u) (within the rounding of u of mean(y), about 1e-3 of it), J^T J + S = mean / s^3 and
// J_k = -1 / (2 s), so d u / d y_k = -s^2 / (2 mean) (the Gauss-Newton form's -s / 2 is as far off
// as s is from the mean).
TEST(LMCurvature, AFitBesideItsDomainEdgeGivesItsClosedForm) {
    const double y[4] = {0.5 + 1e-6, -0.5 + 1e-6, 0.25 + 1e-6, -0.25 + 1e-6};
    ModelRecorder m;
    std::vector<Rec> d;
    for (double v : y) d.push_back(m.input(v));
    const int64_t block = VEXAPI_Ctl_CBOpenLM("edge");
    const Rec u = m.input(0.5);
    std::vector<u64> r;
    for (const Rec& dk : d) {
        const Rec w = sub(m, pas(1.0), u);
        const Rec root = m.op(SqrtT, w, std::sqrt(w.value));
        r.push_back(sub(m, root, dk).code);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(block));
    const double start = 0.5;
    const LMConfig cfg{&u.code, r.data(), &start, 1, 4, 1e-15, 1e-15, 0.0, 2000, 0};
    ASSERT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(block), &cfg), 1);
    mark_output(u);
    ScopedTape t(m.stop());
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);
    for (int k = 0; k < 4; ++k) ws.set_value(d[static_cast<size_t>(k)].code, 0, y[k]);
    forward(e.e, ws);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    const auto* st = static_cast<const LMState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)));
    ASSERT_GT(st->solution[0] + std::cbrt(2.220446049250313e-16) * st->solution[0], 1.0) << "the step crosses";
    const double sol = st->solution[0];
    reverse(e.e, ws, u.code);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    const double mean = (y[0] + y[1] + y[2] + y[3]) / 4.0, root = std::sqrt(1.0 - sol);
    const double want = -root * root / (2.0 * mean);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(ws.adjoint(d[static_cast<size_t>(k)].code, 0), want, 1e-4 * -want) << k;
}

}  // namespace
