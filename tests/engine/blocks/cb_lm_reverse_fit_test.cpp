// The LM block's reverse against the fit's own derivative: noisy everyday models whose data,
// abscissae and weights are inputs of the tape, against central differences of re-fits (the
// tape-free solve at tolerances of 1e-15, polished by Newton); exact fits, whose adjoints are the
// Gauss-Newton form's, unchanged bit for bit on their own and in value beside noisy lanes; a second
// reverse of one forward the same as the first; a square-root onset fitted beside its domain edge,
// with analytic S and T; a stationary point that is no minimum, flagged.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/cb_solver_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// The model's arithmetic on doubles and on recorded values alike.
struct DOps {
    double c(double v) const { return v; }
    double add(double a, double b) const { return a + b; }
    double sub(double a, double b) const { return a - b; }
    double mul(double a, double b) const { return a * b; }
    double div(double a, double b) const { return a / b; }
    double exp(double a) const { return std::exp(a); }
    double sqrt(double a) const { return std::sqrt(a); }
};
struct ROps {
    ModelRecorder& m;
    Rec c(double v) const { return ModelRecorder::passive(v); }
    Rec add(Rec a, Rec b) const { return vexang::testing_support::add(m, a, b); }
    Rec sub(Rec a, Rec b) const { return vexang::testing_support::sub(m, a, b); }
    Rec mul(Rec a, Rec b) const { return vexang::testing_support::mul(m, a, b); }
    Rec div(Rec a, Rec b) const { return m.op(DivTT, a, b, a.value / b.value); }
    Rec exp(Rec a) const { return m.op(ExpT, a, std::exp(a.value)); }
    Rec sqrt(Rec a) const { return m.op(SqrtT, a, std::sqrt(a.value)); }
};

// Forward-mode numbers with two tangents, for the models' exact Jacobians.
struct Dual {
    double v, d[2];
};
struct DualOps {
    Dual c(double v) const { return {v, {0.0, 0.0}}; }
    Dual add(Dual a, Dual b) const { return {a.v + b.v, {a.d[0] + b.d[0], a.d[1] + b.d[1]}}; }
    Dual sub(Dual a, Dual b) const { return {a.v - b.v, {a.d[0] - b.d[0], a.d[1] - b.d[1]}}; }
    Dual mul(Dual a, Dual b) const {
        return {a.v * b.v, {a.d[0] * b.v + a.v * b.d[0], a.d[1] * b.v + a.v * b.d[1]}};
    }
    Dual div(Dual a, Dual b) const {
        const double q = a.v / b.v;
        return {q, {(a.d[0] - q * b.d[0]) / b.v, (a.d[1] - q * b.d[1]) / b.v}};
    }
    Dual exp(Dual a) const {
        const double e = std::exp(a.v);
        return {e, {e * a.d[0], e * a.d[1]}};
    }
    Dual sqrt(Dual a) const {
        const double r = std::sqrt(a.v);
        return {r, {a.d[0] / (2.0 * r), a.d[1] / (2.0 * r)}};
    }
};

enum Model { kMichaelisMenten, kArrhenius, kWeightedLine, kDecay };

// The model at abscissa t for unknowns x.
template <class O, class V>
V model(Model k, const O& o, const V* x, V t) {
    switch (k) {
        case kMichaelisMenten: return o.div(o.mul(x[0], t), o.add(x[1], t));           // Vmax t / (Km + t)
        case kArrhenius: return o.exp(o.sub(x[0], o.div(x[1], t)));                     // exp(ln A - Ea/R / T)
        case kWeightedLine: return o.add(x[0], o.mul(x[1], t));                         // a + b t
        case kDecay: return o.mul(x[0], o.exp(o.mul(o.c(-1.0), o.mul(x[1], t))));       // a exp(-k t)
    }
    return t;
}

// Residual k: w_k (model(t_k) - y_k).
template <class O, class V>
V residual(Model k, const O& o, const V* x, V t, V y, V w) {
    return o.mul(w, o.sub(model(k, o, x, t), y));
}

struct FitCase {
    const char* name;
    Model model;
    std::vector<double> t;
    double truth[2];
    double noise;  // relative
    double start[2];
};

// Deterministic noise of unit size.
double wobble(size_t k) { return std::sin(12.9898 * static_cast<double>(k + 1) + 0.7) * 1.6; }

struct Data {
    std::vector<double> t, y, w;
};
Data make_data(const FitCase& c, double noise) {
    Data d;
    d.t = c.t;
    const DOps o;
    for (size_t k = 0; k < c.t.size(); ++k) {
        const double clean = model(c.model, o, c.truth, c.t[k]);
        d.y.push_back(clean * (1.0 + noise * wobble(k)));
        d.w.push_back(c.model == kWeightedLine ? 0.5 + 0.25 * static_cast<double>(k % 4) : 1.0);
    }
    return d;
}

struct RefitUser {
    Model model;
    const Data* d;
};
int refit_residuals(void* user, int m, int, const double* x, double* f) {
    const auto* u = static_cast<const RefitUser*>(user);
    const DOps o;
    for (int k = 0; k < m; ++k) {
        const size_t i = static_cast<size_t>(k);
        f[k] = residual(u->model, o, x, u->d->t[i], u->d->y[i], u->d->w[i]);
    }
    return 0;
}

// The gradient of the cost, g = J^T r, with the exact Jacobian.
void cost_gradient(Model k, const Data& d, const double* x, double* g) {
    const DualOps o;
    const Dual xd[2] = {{x[0], {1.0, 0.0}}, {x[1], {0.0, 1.0}}};
    g[0] = g[1] = 0.0;
    for (size_t i = 0; i < d.t.size(); ++i) {
        const Dual r = residual(k, o, xd, o.c(d.t[i]), o.c(d.y[i]), o.c(d.w[i]));
        g[0] += r.d[0] * r.v;
        g[1] += r.d[1] * r.v;
    }
}

// x of a re-fit of d from x0: the tape-free solve at tolerances of 1e-15, then Newton on g = 0 (its
// Hessian from central differences of g) until the step stops falling, to the rounding of g.
void refit(Model k, const Data& d, const double* x0, double* x) {
    RefitUser u{k, &d};
    x[0] = x0[0];
    x[1] = x0[1];
    int info = 0;
    VEXAPI_Ctl_LMSolveD(refit_residuals, &u, static_cast<int>(d.t.size()), 2, x, 1e-15, 1e-15, 0.0, 20000, nullptr,
                        nullptr, nullptr, &info);
    double last = INFINITY;
    for (int it = 0; it < 20; ++it) {
        double g[2], h[2][2];
        cost_gradient(k, d, x, g);
        for (int i = 0; i < 2; ++i) {
            const double s = 1e-6 * std::fmax(std::fabs(x[i]), 1e-3);
            double xp[2] = {x[0], x[1]}, xm[2] = {x[0], x[1]}, gp[2], gm[2];
            xp[i] += s;
            xm[i] -= s;
            cost_gradient(k, d, xp, gp);
            cost_gradient(k, d, xm, gm);
            for (int j = 0; j < 2; ++j) h[j][i] = (gp[j] - gm[j]) / (2.0 * s);
        }
        const double det = h[0][0] * h[1][1] - h[0][1] * h[1][0];
        const double dx0 = -(h[1][1] * g[0] - h[0][1] * g[1]) / det, dx1 = -(h[0][0] * g[1] - h[1][0] * g[0]) / det;
        const double size =
            std::fabs(dx0) / std::fmax(std::fabs(x[0]), 1e-3) + std::fabs(dx1) / std::fmax(std::fabs(x[1]), 1e-3);
        if (!(size < last)) break;
        x[0] += dx0;
        x[1] += dx1;
        last = size;
    }
}

// The tape: t, y and w inputs before the block, which fits x; x[1] the output.
struct FitTape {
    Tape* tape = nullptr;
    std::vector<u64> t, y, w;
    u64 out = 0;
    int64_t block = -1;
};
FitTape fit_tape(const FitCase& c, const Data& d, double ftol) {
    FitTape f;
    ModelRecorder m;
    const ROps o{m};
    std::vector<Rec> t, y, w;
    for (size_t k = 0; k < d.t.size(); ++k) {
        t.push_back(m.input(d.t[k]));
        y.push_back(m.input(d.y[k]));
        w.push_back(m.input(d.w[k]));
        f.t.push_back(t.back().code), f.y.push_back(y.back().code), f.w.push_back(w.back().code);
    }
    f.block = VEXAPI_Ctl_CBOpenLM(c.name);
    const Rec x[2] = {m.input(c.start[0]), m.input(c.start[1])};
    std::vector<u64> r;
    for (size_t k = 0; k < d.t.size(); ++k) r.push_back(residual(c.model, o, x, t[k], y[k], w[k]).code);
    VEXAPI_Ctl_CBClose(static_cast<u64>(f.block));
    const u64 xc[2] = {x[0].code, x[1].code};
    const LMConfig cfg{xc, r.data(), c.start, 2, static_cast<int32_t>(r.size()), ftol, ftol, 0.0, 4000, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(f.block), &cfg), 1);
    mark_output(x[1]);
    f.out = x[1].code;
    f.tape = m.stop();
    return f;
}

const std::vector<FitCase>& fit_cases() {
    using V = std::vector<double>;
    static const std::vector<FitCase> cases = {
        {"michaelis_menten", kMichaelisMenten, V{0.1, 0.2, 0.3, 0.5, 0.7, 1, 1.5, 2, 3, 4, 5, 7, 10, 15, 20, 30},
         {2.5, 1.8}, 0.05, {2.0, 1.0}},
        {"arrhenius", kArrhenius, V{280, 290, 300, 310, 320, 330, 340, 350, 360, 370, 380, 390}, {20.0, 6000.0}, 0.05,
         {18.0, 5500.0}},
        {"weighted_line", kWeightedLine, V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1.0, 0.5}, 0.03, {0.0, 0.0}},
        {"decay", kDecay, V{0, 0.5, 1, 1.5, 2, 3, 4, 5, 6, 8}, {3.0, 0.4}, 0.02, {2.0, 0.3}},
    };
    return cases;
}

class LMReverseFit : public ::testing::TestWithParam<FitCase> {};

// d x1 / d (t, y, w) from the block's reverse against central differences of re-fits, within 1e-6
// of the largest entry of each.
TEST_P(LMReverseFit, AdjointsOfDataAbscissaeAndWeightsAreTheRefitsDerivative) {
    const FitCase& c = GetParam();
    const Data d = make_data(c, c.noise);
    FitTape f = fit_tape(c, d, 1e-14);
    ScopedTape t(f.tape);
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);
    for (size_t k = 0; k < d.t.size(); ++k) {
        ws.set_value(f.t[k], 0, d.t[k]);
        ws.set_value(f.y[k], 0, d.y[k]);
        ws.set_value(f.w[k], 0, d.w[k]);
    }
    forward(e.e, ws);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    const auto* st = static_cast<const LMState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(f.block)));
    const double sol[2] = {st->solution[0], st->solution[1]};
    reverse(e.e, ws, f.out);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    std::vector<double> Data::*const fields[3] = {&Data::t, &Data::y, &Data::w};
    std::vector<u64> FitTape::*const codes[3] = {&FitTape::t, &FitTape::y, &FitTape::w};
    const char* names[3] = {"abscissa", "datum", "weight"};
    for (int g = 0; g < 3; ++g) {
        std::vector<double> want, got;
        double top = 0.0;
        for (size_t k = 0; k < d.t.size(); ++k) {
            const double v = (d.*fields[g])[k], h = 1e-5 * std::fmax(std::fabs(v), 1.0);
            double xs[2][2];
            for (int s = 0; s < 2; ++s) {
                Data ds = d;
                (ds.*fields[g])[k] = v + (s == 0 ? h : -h);
                refit(c.model, ds, sol, xs[s]);
            }
            want.push_back((xs[0][1] - xs[1][1]) / (2.0 * h));
            got.push_back(ws.adjoint((f.*codes[g])[k], 0));
            top = std::fmax(top, std::fabs(want.back()));
        }
        for (size_t k = 0; k < want.size(); ++k)
            EXPECT_NEAR(got[k], want[k], 1e-6 * top) << c.name << " " << names[g] << " " << k;
    }
    // A second reverse of the same forward (S kept from the first) hands out the same adjoints.
    std::vector<double> first;
    for (size_t k = 0; k < d.t.size(); ++k) first.push_back(ws.adjoint(f.t[k], 0));
    reverse(e.e, ws, f.out);
    for (size_t k = 0; k < d.t.size(); ++k) EXPECT_TRUE(same_bits(ws.adjoint(f.t[k], 0), first[k])) << k;
}

INSTANTIATE_TEST_SUITE_P(Models, LMReverseFit, ::testing::ValuesIn(fit_cases()),
                         [](const ::testing::TestParamInfo<FitCase>& i) { return std::string(i.param.name); });

// Exact data: the adjoints are the Gauss-Newton form's, to the bit as the reverse gave them before
// it measured anything (the numbers it gave then); on lanes beside noisy ones (4 lanes: exact, noisy,
// exact, noisy) the same numbers (the noisy lanes' sweeps add zeros to them: a -0 may read +0).
TEST(LMReverseExact, ExactFitsKeepTheirAdjointsToTheBit) {
    const FitCase& c = fit_cases()[0];
    const Data exact = make_data(c, 0.0), noisy = make_data(c, c.noise);
    // d Km / d t_3, d Km / d y_3, d Km / d w_3 on the exact fit, from the reverse as it was.
    const double before[3] = {0x1.acc86cc1c8ca8p-2, -0x1.f80ee1b2e13b6p-2, 0x0p+0};
    FitTape f = fit_tape(c, exact, 1e-14);
    ScopedTape t(f.tape);
    std::vector<double> lane_bits[2];
    for (const bool mixed : {false, true}) {
        ScopedExec e(t);
        Workspace<KindAvx2F64> ws(t);
        for (int l = 0; l < 4; ++l) {
            const Data& d = mixed && l % 2 ? noisy : exact;
            for (size_t k = 0; k < d.t.size(); ++k) {
                ws.set_value(f.t[k], l, d.t[k]);
                ws.set_value(f.y[k], l, d.y[k]);
                ws.set_value(f.w[k], l, d.w[k]);
            }
        }
        forward(e.e, ws);
        ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
        reverse(e.e, ws, f.out);
        ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
        for (int l = 0; l < 4; l += 2)
            for (size_t k = 0; k < exact.t.size(); ++k)
                for (const u64 code : {f.t[k], f.y[k], f.w[k]}) lane_bits[mixed].push_back(ws.adjoint(code, l));
        const double got[3] = {ws.adjoint(f.t[3], 0), ws.adjoint(f.y[3], 0), ws.adjoint(f.w[3], 0)};
        if (!mixed) {
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(got[i], before[i])) << i << ": " << got[i];
        }
    }
    ASSERT_EQ(lane_bits[0].size(), lane_bits[1].size());
    for (size_t i = 0; i < lane_bits[0].size(); ++i)
        EXPECT_EQ(lane_bits[0][i], lane_bits[1][i]) << i;
}

// a sqrt(t_k - t0) fitted to data made so that x* = (a, t0) = (1.7, 2) is the fit exactly with
// residuals left (r orthogonal to J's columns, the nearest datum's residual -0.3 of its model value),
// the nearest datum n check steps (sqrt(eps) t0) from the edge t0, n from 0.3 to 1,000: d t0 / d t_k
// and d t0 / d y_k within 1e-4 of the analytic derivative -(J^T J + S)^-1 (J^T dr/dp + T), unflagged.
TEST(LMReverseEdge, ASquareRootOnsetBesideItsEdgeGivesItsAnalyticDerivative) {
    const double a = 1.7, t0 = 2.0, step = std::sqrt(2.220446049250313e-16) * t0;
    for (const double n : {0.3, 1.0, 3.0, 10.0, 100.0, 1000.0}) {
        std::vector<double> d = {n * step, 0.05, 0.2, 0.5, 1.0, 1.5, 2.0, 3.0};
        const size_t m = d.size();
        std::vector<double> t(m), y(m), r(m);
        for (size_t k = 0; k < m; ++k) {
            t[k] = t0 + d[k];
            d[k] = t[k] - t0;  // exact: what the tape computes
        }
        // r: a pattern less its projection on J's columns (sqrt(d), -a / (2 sqrt(d))), scaled.
        long double ja[8], jt[8], v[8];
        for (size_t k = 0; k < m; ++k) {
            ja[k] = std::sqrt(static_cast<long double>(d[k]));
            jt[k] = -a / (2.0L * ja[k]);
            v[k] = (k == 0 ? 1.0L : 0.0L) + (k % 2 ? 0.3L : -0.2L);
        }
        long double g[2][2] = {}, b[2] = {};
        for (size_t k = 0; k < m; ++k) {
            g[0][0] += ja[k] * ja[k], g[0][1] += ja[k] * jt[k], g[1][1] += jt[k] * jt[k];
            b[0] += ja[k] * v[k], b[1] += jt[k] * v[k];
        }
        g[1][0] = g[0][1];
        const long double det = g[0][0] * g[1][1] - g[0][1] * g[1][0];
        const long double c0 = (g[1][1] * b[0] - g[0][1] * b[1]) / det, c1 = (g[0][0] * b[1] - g[1][0] * b[0]) / det;
        long double rl[8];
        for (size_t k = 0; k < m; ++k) rl[k] = v[k] - ja[k] * c0 - jt[k] * c1;
        const long double scale = -0.3L * a * ja[0] / rl[0];
        for (size_t k = 0; k < m; ++k) {
            rl[k] *= scale;
            y[k] = static_cast<double>(a * ja[k] - rl[k]);
            rl[k] = a * ja[k] - y[k];  // the residual the data leave
        }
        // The analytic derivative of t0: lambda = H^-1 e_t0, H = J^T J + S.
        long double h[2][2] = {{g[0][0], g[0][1]}, {g[1][0], g[1][1]}};
        for (size_t k = 0; k < m; ++k) {
            h[0][1] += rl[k] * (-1.0L / (2.0L * ja[k]));
            h[1][1] += rl[k] * (-a / (4.0L * ja[k] * ja[k] * ja[k]));
        }
        h[1][0] = h[0][1];
        const long double hd = h[0][0] * h[1][1] - h[0][1] * h[1][0];
        const long double la = -h[0][1] / hd, lt = h[0][0] / hd;
        std::vector<double> want_t(m), want_y(m);
        double top_t = 0.0, top_y = 0.0;
        for (size_t k = 0; k < m; ++k) {
            const long double jl = ja[k] * la + jt[k] * lt;
            want_y[k] = static_cast<double>(jl);
            want_t[k] = static_cast<double>(-(a / (2.0L * ja[k])) * jl -
                                            rl[k] * (la / (2.0L * ja[k]) + lt * a / (4.0L * ja[k] * ja[k] * ja[k])));
            top_t = std::fmax(top_t, std::fabs(want_t[k]));
            top_y = std::fmax(top_y, std::fabs(want_y[k]));
        }

        ModelRecorder rec;
        const ROps o{rec};
        std::vector<Rec> tr, yr;
        for (size_t k = 0; k < m; ++k) tr.push_back(rec.input(t[k])), yr.push_back(rec.input(y[k]));
        const int64_t block = VEXAPI_Ctl_CBOpenLM("onset");
        const double start[2] = {a, t0};
        const Rec xa = rec.input(a), xt = rec.input(t0);
        std::vector<u64> res;
        for (size_t k = 0; k < m; ++k) res.push_back(o.sub(o.mul(xa, o.sqrt(o.sub(tr[k], xt))), yr[k]).code);
        VEXAPI_Ctl_CBClose(static_cast<u64>(block));
        const u64 xc[2] = {xa.code, xt.code};
        const LMConfig cfg{xc, res.data(), start, 2, static_cast<int32_t>(m), 1e-15, 1e-15, 0.0, 400, 0};
        ASSERT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(block), &cfg), 1);
        mark_output(xt);
        ScopedTape tape(rec.stop());
        ScopedExec e(tape);
        Workspace<KindScalarF64> ws(tape);
        for (size_t k = 0; k < m; ++k) ws.set_value(tr[k].code, 0, t[k]), ws.set_value(yr[k].code, 0, y[k]);
        forward(e.e, ws);
        ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << n << ": " << VEXAPI_Ctl_CBExecErrorMessage(e);
        const auto* st = static_cast<const LMState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)));
        EXPECT_EQ(st->solution[0], a) << n;
        EXPECT_EQ(st->solution[1], t0) << n;
        reverse(e.e, ws, xt.code);
        // (A lane would be let off only where no step measures S; none is here.)
        ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << n << ": " << VEXAPI_Ctl_CBExecErrorMessage(e);
        for (size_t k = 0; k < m; ++k) {
            EXPECT_NEAR(ws.adjoint(tr[k].code, 0), want_t[k], 1e-4 * top_t) << n << " steps: t " << k;
            EXPECT_NEAR(ws.adjoint(yr[k].code, 0), want_y[k], 1e-4 * top_y) << n << " steps: y " << k;
        }
    }
}

// r = (x - y1, x^2 - y2) with y = (0, 1): x = 0 is stationary with residuals left, a maximum of the
// cost (J^T J + S = 1 - 2): flagged, naming unknown 0.
TEST(LMReverseEdge, AStationaryPointThatIsNoMinimumIsFlagged) {
    ModelRecorder rec;
    const Rec y1 = rec.input(0.0), y2 = rec.input(1.0);
    const int64_t block = VEXAPI_Ctl_CBOpenLM("saddle");
    const double start = 0.0;
    const Rec x = rec.input(start);
    const u64 res[2] = {sub(rec, x, y1).code, sub(rec, mul(rec, x, x), y2).code};
    VEXAPI_Ctl_CBClose(static_cast<u64>(block));
    const LMConfig cfg{&x.code, res, &start, 1, 2, 1e-12, 1e-12, 0.0, 100, 0};
    ASSERT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(block), &cfg), 1);
    mark_output(x);
    ScopedTape tape(rec.stop());
    ScopedExec e(tape);
    Workspace<KindScalarF64> ws(tape);
    ws.set_value(y1.code, 0, 0.0);
    ws.set_value(y2.code, 0, 1.0);
    forward(e.e, ws);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u) << VEXAPI_Ctl_CBExecErrorMessage(e);
    reverse(e.e, ws, x.code);
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 1u);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorAtCode(e, 0), -12);
    const std::string text = VEXAPI_Ctl_CBExecErrorMessage(e);
    EXPECT_NE(text.find("no strict minimum"), std::string::npos) << text;
    EXPECT_NE(text.find("along unknown 0"), std::string::npos) << text;
}

}  // namespace
