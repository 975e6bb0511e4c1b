// The judgement of a least-squares solution, one rule for the tape-free solve's info and for every
// lane of a block replay: fits whose unknown died on the data they were solved on, stops short of the
// minimum at any residual size, fits within rounding of a singular point, and the fits that must stay
// good (reference regressions at their certified values, near-flat decays, a far-start exact fit
// whose column shrank with another unknown). Each case is solved by the tape-free solve from its
// start, and replayed as a block that starts either there or, as least_squares records it, at the
// tape-free solve's solution.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "blocks/cb_solver_fixture.h"
#include "blocks/cb_solver_node.h"
#include "host_isa.h"
#include "lane_pack/workspace_kinds.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

enum class Model { ExpCurve, NelsonSiegel, Decay, Line, Saturation, Kowalik };

// The arithmetic of the models on doubles and on recorded values.
struct DoubleOps {
    using V = double;
    V c(double v) const { return v; }
    V add(V a, V b) const { return a + b; }
    V sub(V a, V b) const { return a - b; }
    V mul(V a, V b) const { return a * b; }
    V div(V a, V b) const { return a / b; }
    V exp(V a) const { return std::exp(a); }
};
struct RecOps {
    ModelRecorder& m;
    using V = Rec;
    V c(double v) const { return ModelRecorder::passive(v); }
    V add(V a, V b) const { return testing_support::add(m, a, b); }
    V sub(V a, V b) const { return testing_support::sub(m, a, b); }
    V mul(V a, V b) const { return testing_support::mul(m, a, b); }
    V div(V a, V b) const { return m.op(DivTT, a, b, a.value / b.value); }
    V exp(V a) const { return m.op(ExpT, a, std::exp(a.value)); }
};

// f(x, t) of each model:
//   ExpCurve      x0 + x1 exp(-x2 t)
//   NelsonSiegel  x0 + x1 g + x2 (g - e), e = exp(-t / x3), g = x3 (1 - e) / t
//   Decay         x0 exp(-x1 t)
//   Line          x0 (the data are c + L s_k)
//   Saturation    x0 (1 - exp(-x1 t))                 (NIST Misra1a, BoxBOD)
//   Kowalik       x0 (t^2 + t x1) / (t^2 + t x2 + x3)  (NIST MGH09)
template <class A>
typename A::V model(const A& a, Model k, const std::vector<typename A::V>& x, double t) {
    switch (k) {
        case Model::ExpCurve: return a.add(x[0], a.mul(x[1], a.exp(a.mul(x[2], a.c(-t)))));
        case Model::NelsonSiegel: {
            const auto e = a.exp(a.div(a.c(-t), x[3]));
            const auto g = a.mul(a.mul(x[3], a.sub(a.c(1.0), e)), a.c(1.0 / t));
            return a.add(a.add(x[0], a.mul(x[1], g)), a.mul(x[2], a.sub(g, e)));
        }
        case Model::Decay: return a.mul(x[0], a.exp(a.mul(x[1], a.c(-t))));
        case Model::Line: return x[0];
        case Model::Saturation: return a.mul(x[0], a.sub(a.c(1.0), a.exp(a.mul(x[1], a.c(-t)))));
        case Model::Kowalik:
            return a.div(a.mul(x[0], a.add(a.c(t * t), a.mul(x[1], a.c(t)))),
                         a.add(a.add(a.c(t * t), a.mul(x[2], a.c(t))), x[3]));
    }
    return x[0];
}

// What a solution must read: good (and, for the block, equal to `solution` where given), singular
// (-2), stopped short (-3), stopped short unless it reached `solution`, flagged for either cause, or
// so unless it reached `solution`.
enum class Want { Good, Singular, Short, ShortOrSolved, Flagged, FlaggedOrSolved };

struct JudgeCase {
    std::string name;
    Model model;
    std::vector<double> t, q, w;  // abscissae, data (the tape's inputs), weights (empty: all 1)
    std::vector<double> start;
    Want solve, block;            // the tape-free solve's verdict from start; the block's
    bool block_from_solve;        // the block starts at the tape-free solution (as least_squares records)
    std::vector<double> solution; // the minimiser where known
    bool adjoint = false;         // check d x / d q against re-fit differences (exact fits: the form is exact)
    double ftol = 1e-8, xtol = 1e-8, gtol = 1e-8;
    double bump = 0.0;            // the re-fits' bump of the data (0: 1e-6 of each datum)
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

std::string num(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%g", v);
    return s;
}
std::vector<double> line(size_t n, double from, double step) {
    std::vector<double> t;
    for (size_t k = 0; k < n; ++k) t.push_back(from + step * static_cast<double>(k));
    return t;
}
std::vector<double> values(Model m, const std::vector<double>& x, const std::vector<double>& t) {
    std::vector<double> q;
    for (double tk : t) q.push_back(model(DoubleOps{}, m, x, tk));
    return q;
}

const std::vector<double> kMaturities = {0.25, 0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0, 15.0, 20.0, 30.0};
const std::vector<double> kQuoteYears = {0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0};

std::vector<JudgeCase> judge_cases() {
    std::vector<JudgeCase> out;
    // A yield curve fitted to the flat quotes it is recorded on: b ends at rounding and c moves no
    // residual there. The tape-free solve stops with b near 1e-11, within its own tolerances of
    // that point; a block started there (as least_squares records it) goes on to it.
    for (double level : {0.01, 0.03}) {
        out.push_back({"flat " + num(level), Model::ExpCurve, kQuoteYears,
                       std::vector<double>(kQuoteYears.size(), level), {}, {0.03, 0.01, 0.5}, Want::Singular,
                       Want::Singular, true, {}});
    }
    // A exp(-k t) to 2 exp(-0.3 t) from 1e3, 1e6 and 1e12 times the solution: exp(-k t) is below the
    // data's rounding there, so a difference column of k reads 0 upwards.
    for (double f : {1e3, 1e6, 1e12}) {
        const std::vector<double> t = line(10, 0.0, 1.0);
        out.push_back({"decay from " + num(f) + " times", Model::Decay, t, values(Model::Decay, {2.0, 0.3}, t),
                       {}, {2.0 * f, 0.3 * f}, Want::FlaggedOrSolved, Want::FlaggedOrSolved, false, {2.0, 0.3}});
    }
    // r_k = u - (c + L s_k), s = (1, -1, 2, -2), from u = 0: the minimiser is u = c. MINPACK's ftol
    // test is met by a step the trust region bounded (at u = 50 from c = 1e4), with residuals 300 to
    // 3,000 times the distance to the minimiser.
    struct LineRow {
        double c, l;
        Want block;
    };
    for (const LineRow& row : std::vector<LineRow>{{1e4, 1e7, Want::Short}, {1e6, 1e8, Want::Short},
                                                   {1e6, 1e9, Want::Short}, {1e5, 1e7, Want::ShortOrSolved}}) {
        std::vector<double> q;
        for (double s : {1.0, -1.0, 2.0, -2.0}) q.push_back(row.c + row.l * s);
        out.push_back({"line c " + num(row.c) + " L " + num(row.l), Model::Line, {0, 1, 2, 3}, q, {}, {0.0},
                       Want::ShortOrSolved, row.block, false, {row.c}});
    }
    // Nelson-Siegel on yields with no hump (b2 = 0: at the fit d y / d tau = (b1 / tau) d y / d b2):
    // the block, started where the tape-free solve stopped (short of that point, or on it), ends
    // within rounding of it: singular. With a hump: good, with adjoints equal to re-fit differences.
    for (const auto& [b1, tau] : std::vector<std::pair<double, double>>{{-0.02, 2.0}, {0.015, 1.5}}) {
        const std::vector<double> p = {0.045, b1, 0.0, tau};
        out.push_back({"nelson-siegel without hump, b1 " + num(b1), Model::NelsonSiegel, kMaturities,
                       values(Model::NelsonSiegel, p, kMaturities), {}, {0.04, -0.01, 0.01, 1.0}, Want::Flagged,
                       Want::Singular, true, {}});
    }
    {
        const std::vector<double> p = {0.045, -0.02, 0.03, 2.0};
        out.push_back({"nelson-siegel with hump", Model::NelsonSiegel, kMaturities,
                       values(Model::NelsonSiegel, p, kMaturities), {}, {0.04, -0.01, 0.01, 1.0}, Want::Good,
                       Want::Good, true, p, true, 1e-12, 1e-12, 1e-12});
    }
    // Nelson-Siegel on exact yields at a loose xtol of 0.1, from a unit tau: the solve stops within its
    // xtol of x + p, where the Jacobian's columns differ from x's, but the unit-column Jacobian at x is
    // of full rank by a wide margin (condition below 1e4): stopped short, never singular (which would
    // ask the user to remove a parameter). The block from the same start reads the same.
    {
        const std::vector<double> p = {0.042332597383258119, -0.0014056665438950712, 0.0219536631064048,
                                       1.9607192454457172};
        JudgeCase c{"nelson-siegel at xtol 0.1", Model::NelsonSiegel, kMaturities,
                    values(Model::NelsonSiegel, p, kMaturities), {}, {0.03, 0.0, 0.0, 1.0}, Want::Short,
                    Want::Short, false, p};
        c.xtol = 0.1;
        out.push_back(c);
    }
    // A weighted decay w_k (u0 exp(-u1 t) - N0 exp(-lambda t)), w_k = 10^(2 (k - 2.5)), N0 = 1e8,
    // lambda = 1e-6, six points t_k = k dt, started at u0 = 2e12 N0: the exact fit, whose u1 column
    // (u0 t exp(-u1 t)) shrank with u0 by the start's ratio on the way.
    for (const auto& [dt, u1] : std::vector<std::pair<double, double>>{{1e4, 2e-6}, {1e5, 1.1e-6}, {1e5, 5e-7},
                                                                       {2e5, 1.1e-6}}) {
        const std::vector<double> t = line(6, 0.0, dt);
        std::vector<double> w;
        for (int k = 0; k < 6; ++k) w.push_back(std::pow(10.0, 2.0 * (k - 2.5)));
        out.push_back({"weighted decay dt " + num(dt) + " from u1 " + num(u1), Model::Decay, t,
                       values(Model::Decay, {1e8, 1e-6}, t), w, {2e20, u1}, Want::Good, Want::Good, false,
                       {1e8, 1e-6}, false, 1e-12, 1e-12, 0.0});
    }
    // BoxBOD's data from b2 = 100: the fit settles at b1 = 172.5 (the mean) and b2 = 100, where b2's column
    // is 6e-42: a stationary point with a dead column, singular (not stopped short).
    const std::vector<double> box_t = {1, 2, 3, 5, 7, 10}, box_y = {109, 149, 149, 191, 213, 224};
    out.push_back({"boxbod from b2 100", Model::Saturation, box_t, box_y, {}, {100.0, 100.0}, Want::Singular,
                   Want::Singular, false, {}});
    // From NIST's first start, (1, 1), the fit runs to the same kind of point, b2 = 110.9.
    out.push_back({"boxbod from nist start 1", Model::Saturation, box_t, box_y, {}, {1.0, 1.0}, Want::Singular,
                   Want::Singular, false, {}});
    // NIST StRD reference regressions at their certified values: good. (Their adjoints are the
    // Gauss-Newton form's, which leaves out the residuals' curvature: against full re-fits it is off
    // by 0.2 % on Misra1a, 21 % on BoxBOD and 69 % on MGH09.)
    out.push_back({"boxbod certified", Model::Saturation, box_t, box_y, {}, {2.1380940889e+02, 5.4723748542e-01},
                   Want::Good, Want::Good, false, {2.1380940889e+02, 5.4723748542e-01}});
    out.push_back({"misra1a certified", Model::Saturation,
                   {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0},
                   {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78},
                   {}, {2.3894212918e+02, 5.5015643181e-04}, Want::Good, Want::Good, false,
                   {2.3894212918e+02, 5.5015643181e-04}});
    out.push_back({"mgh09 certified", Model::Kowalik,
                   {4.0, 2.0, 1.0, 0.5, 0.25, 0.167, 0.125, 0.1, 0.0833, 0.0714, 0.0625},
                   {0.1957, 0.1947, 0.1735, 0.1600, 0.0844, 0.0627, 0.0456, 0.0342, 0.0323, 0.0235, 0.0246}, {},
                   {1.9280693458e-01, 1.9128232873e-01, 1.2305650693e-01, 1.3606233068e-01}, Want::Good, Want::Good,
                   false, {1.9280693458e-01, 1.9128232873e-01, 1.2305650693e-01, 1.3606233068e-01}});
    // Near-flat curves 0.03 + b exp(-0.5 t), fitted from their parameters: d c / d q is large (about
    // 1 / b) and exact.
    for (double b : {1e-6, 1e-10, 1e-14}) {
        const std::vector<double> p = {0.03, b, 0.5};
        out.push_back({"near-flat b " + num(b), Model::ExpCurve, kQuoteYears,
                       values(Model::ExpCurve, p, kQuoteYears), {}, p, Want::Good, Want::Good, false, p, b > 1e-12,
                       1e-12, 1e-12, 0.0, 1e-3 * b});
    }
    return out;
}

// ---- the tape-free solve ----------------------------------------------------------------------

struct Problem {
    const JudgeCase* c;
};
int case_residuals(void* user, int m, int n, const double* x, double* f) {
    const JudgeCase& c = *static_cast<Problem*>(user)->c;
    const std::vector<double> xs(x, x + n);
    for (int k = 0; k < m; ++k) {
        const double w = c.w.empty() ? 1.0 : c.w[static_cast<size_t>(k)];
        f[k] = w * (model(DoubleOps{}, c.model, xs, c.t[static_cast<size_t>(k)]) - c.q[static_cast<size_t>(k)]);
    }
    return 0;
}

struct Solved {
    std::vector<double> x;
    int info = -1;
};
Solved solve(const JudgeCase& c) {
    Problem p{&c};
    Solved s{c.start, -1};
    const int n = static_cast<int>(c.start.size()), m = static_cast<int>(c.q.size());
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(case_residuals, &p, m, n, s.x.data(), c.ftol, c.xtol, c.gtol, 100 * n, nullptr,
                                  nullptr, nullptr, &s.info),
              1);
    return s;
}

bool reached(const JudgeCase& c, const std::vector<double>& x) {
    for (size_t i = 0; i < c.solution.size(); ++i)
        if (!(std::fabs(x[i] - c.solution[i]) <= 1e-6 * std::fabs(c.solution[i]))) return false;
    return !c.solution.empty();
}

class LMJudgement : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(LMJudgement, TheTapeFreeSolveReadsAsTheCaseSays) {
    const JudgeCase& c = GetParam();
    const Solved s = solve(c);
    const bool converged = s.info >= 1 && s.info <= 8 && s.info != 5;
    switch (c.solve) {
        case Want::Good: EXPECT_TRUE(converged) << "info " << s.info; break;
        case Want::Singular: EXPECT_EQ(s.info, VEXAPI_LM_INFO_SINGULAR); break;
        case Want::Short: EXPECT_EQ(s.info, VEXAPI_LM_INFO_STOPPED_SHORT); break;
        case Want::ShortOrSolved:
            if (reached(c, s.x)) {
                EXPECT_TRUE(converged) << "info " << s.info;
            } else {
                EXPECT_EQ(s.info, VEXAPI_LM_INFO_STOPPED_SHORT) << "stopped at " << s.x[0];
            }
            break;
        case Want::Flagged:
        case Want::FlaggedOrSolved:
            if (c.solve == Want::FlaggedOrSolved && reached(c, s.x)) {
                EXPECT_TRUE(converged) << "info " << s.info;
            } else {
                EXPECT_TRUE(s.info == VEXAPI_LM_INFO_STOPPED_SHORT || s.info == VEXAPI_LM_INFO_SINGULAR)
                    << "info " << s.info << " stopped at " << s.x[0];
            }
            break;
    }
}

// ---- the block ----------------------------------------------------------------------------------

const std::string kSingular =
    "LM solve failed on this lane: its Jacobian at the solution is singular or within rounding of singular (an "
    "unknown moves no residual, or unknowns move them together), so no derivative passes through it. Its values "
    "are kept.";
const std::string kShort =
    "LM solve failed on this lane: it stopped short of a stationary point (its Gauss-Newton step is long, or xtol "
    "stopped it where its Jacobian still changes) - start nearer the solution, or lower ftol and xtol.";
// The same causes where the lane never left its start: the start is named.
const std::string kStalledShort =
    "LM solve failed on this lane: it never left its start, where the cost falls along an unknown: no step it "
    "tried lowered it (past the model's domain, or too small to move it). Start nearer the fit, on the data's "
    "scale.";
const std::string kStalledSingular =
    "LM solve failed on this lane: it never left its start, where its Jacobian is of full rank but lost in the "
    "residuals' rounding: the start is far below the data's scale (or 0, with no scale). Start on the data's scale.";

struct CaseTape {
    Tape* tape = nullptr;
    int64_t block = -1;
    std::vector<u64> q, x;
};
CaseTape case_tape(const JudgeCase& c, const std::vector<double>& start) {
    CaseTape ct;
    ModelRecorder m;
    std::vector<Rec> q;
    for (double v : c.q) q.push_back(m.input(v));
    ct.block = VEXAPI_Ctl_CBOpenLM("fit");
    std::vector<Rec> x;
    for (double s : start) x.push_back(m.input(s));
    const RecOps ops{m};
    std::vector<u64> r;
    for (size_t k = 0; k < c.q.size(); ++k) {
        const Rec d = sub(m, model(ops, c.model, x, c.t[k]), q[k]);
        r.push_back(c.w.empty() ? d.code : mul(m, d, ModelRecorder::passive(c.w[k])).code);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(ct.block));
    for (const Rec& v : x) ct.x.push_back(v.code);
    const i32 n = static_cast<i32>(x.size());
    const LMConfig cfg{ct.x.data(), r.data(), start.data(), n, static_cast<i32>(r.size()), c.ftol, c.xtol, c.gtol,
                       100 * n, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(ct.block), &cfg), 1);
    for (const Rec& v : x) mark_output(v);
    for (const Rec& v : q) ct.q.push_back(v.code);
    ct.tape = m.stop();
    return ct;
}

// The block's lanes on the case's data: the verdict, then for a good lane with `adjoint` the reverse
// of every unknown against central differences of re-fits (the block replayed at bumped data).
template <class K>
void check_block(const JudgeCase& c, const CaseTape& ct, Tape* t) {
    SCOPED_TRACE("workspace kind " + std::to_string(K::kind));
    ScopedExec e(t);
    Workspace<K> ws(t);
    for (size_t k = 0; k < c.q.size(); ++k) set_lanes(ws, ct.q[k], {c.q[k]});
    forward(e.e, ws);
    const std::vector<ErrorRow> got = errors(e);
    const auto* st = static_cast<const LMState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(ct.block)));
    ASSERT_NE(st, nullptr);
    std::vector<double> x;
    for (u64 code : ct.x) x.push_back(ws.value(code, 0));
    Want want = c.block;
    if (want == Want::ShortOrSolved) want = reached(c, x) ? Want::Good : Want::Short;
    if (want == Want::FlaggedOrSolved || want == Want::Flagged)
        want = want == Want::FlaggedOrSolved && reached(c, x) ? Want::Good
               : st->status_per_lane[0] == -3.0                ? Want::Short
                                                               : Want::Singular;
    // A lane that never left its start (the block starts where the solve on plain values stopped)
    // names the start as the cause instead.
    std::string text = want == Want::Singular ? kSingular : kShort;
    const std::string stalled = want == Want::Singular ? kStalledSingular : kStalledShort;
    if (!got.empty() && got[0].message == stalled) text = stalled;
    const std::vector<ErrorRow> flagged(K::W, ErrorRow{-12, ct.block, text});
    if (want == Want::Good) {
        ASSERT_EQ(got, std::vector<ErrorRow>{}) << "x0 " << x[0];
        for (int l = 0; l < K::W; ++l) EXPECT_GT(st->status_per_lane[l], 0.0) << "lane " << l;
        if (!c.solution.empty()) {
            EXPECT_TRUE(reached(c, x)) << "x0 " << x[0];
        }
    } else {
        EXPECT_EQ(got, flagged) << "x0 " << x[0];
        for (int l = 0; l < K::W; ++l)
            EXPECT_EQ(st->status_per_lane[l], want == Want::Singular ? -2.0 : -3.0) << "lane " << l;
        reverse(e.e, ws, ct.x[0]);
        EXPECT_EQ(errors(e), flagged);
        return;
    }
    if (!c.adjoint) return;
    const size_t n = ct.x.size(), m = c.q.size();
    for (size_t i = 0; i < n; ++i) {
        reverse(e.e, ws, ct.x[i]);
        ASSERT_EQ(errors(e), std::vector<ErrorRow>{});
        std::vector<double> adjoint(m);
        for (size_t k = 0; k < m; ++k) adjoint[k] = ws.adjoint(ct.q[k], 0);
        const double most = std::fabs(*std::max_element(adjoint.begin(), adjoint.end(),
                                                         [](double a, double b) { return std::fabs(a) < std::fabs(b); }));
        for (size_t k = 0; k < m; ++k) {
            // Re-fits at q_k +- h.
            const double h = c.bump > 0.0 ? c.bump : 1e-6 * std::fabs(c.q[k]);
            double fit[2];
            for (int side = 0; side < 2; ++side) {
                ScopedExec e2(t);
                Workspace<K> w2(t);
                for (size_t j = 0; j < m; ++j) set_lanes(w2, ct.q[j], {c.q[j] + (j == k ? (side ? -h : h) : 0.0)});
                forward(e2.e, w2);
                EXPECT_EQ(errors(e2), std::vector<ErrorRow>{});
                fit[side] = w2.value(ct.x[i], 0);
            }
            const double fd = (fit[0] - fit[1]) / (2.0 * h);
            EXPECT_NEAR(adjoint[k], fd, 1e-3 * most) << "d x" << i << " / d q" << k;
        }
    }
}

TEST_P(LMJudgement, TheBlockReadsAsTheCaseSaysOnEveryKind) {
    const JudgeCase& c = GetParam();
    const std::vector<double> start = c.block_from_solve ? solve(c).x : c.start;
    CaseTape ct = case_tape(c, start);
    ScopedTape t(ct.tape);
    check_block<KindScalarF64>(c, ct, t);
    check_block<KindAvx2F64>(c, ct, t);
    check_block<KindArm64F64>(c, ct, t);
}

// The same verdicts on tapes compiled by each backend family (the judgement reads the body's values
// and adjoints, which the kernels give as the interpreter does): a dead unknown, a short stop, the
// far-start exact fit and a reference regression.
class LMJudgementCompiled : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(LMJudgementCompiled, TheVerdictHoldsOnCompiledTapes) {
    const auto& [name, id] = GetParam();
    VEXA_REQUIRE_BACKEND(static_cast<u32>(id));
    for (const JudgeCase& c : judge_cases()) {
        if (c.name != name) continue;
        const std::vector<double> start = c.block_from_solve ? solve(c).x : c.start;
        CaseTape ct = case_tape(c, start);
        ScopedTape t(ct.tape);
        compile_for(t, id);
        with_workspace_kind(workspace_kind_of_id(id), [&](auto k) { check_block<decltype(k)>(c, ct, t); });
        return;
    }
    FAIL() << "no case " << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LMJudgementCompiled,
                         ::testing::Combine(::testing::Values("flat 0.03", "line c 10000 L 1e+07",
                                                              "weighted decay dt 100000 from u1 1.1e-06",
                                                              "mgh09 certified"),
                                            ::testing::Values(16, 13, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, int>>& i) {
                             std::string s;
                             for (char ch : std::get<0>(i.param)) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return s + "_id" + std::to_string(std::get<1>(i.param));
                         });

// The reference data typed in above are NIST's: at the certified values the gradient of the cost is
// zero to the certificate's digits (a mistyped point shows as a gradient far from zero).
TEST(LMJudgementData, TheReferenceRegressionsAreStationaryAtTheirCertifiedValues) {
    for (const JudgeCase& c : judge_cases()) {
        if (c.name.find("certified") == std::string::npos) continue;
        SCOPED_TRACE(c.name);
        const size_t n = c.start.size(), m = c.q.size();
        std::vector<double> r(m), rp(m), rm(m), x = c.start;
        Problem p{&c};
        case_residuals(&p, static_cast<int>(m), static_cast<int>(n), x.data(), r.data());
        double rnorm = 0.0;
        for (double v : r) rnorm += v * v;
        for (size_t i = 0; i < n; ++i) {
            const double h = 1e-7 * std::fabs(x[i]);
            std::vector<double> xp = x, xm = x;
            xp[i] += h, xm[i] -= h;
            case_residuals(&p, static_cast<int>(m), static_cast<int>(n), xp.data(), rp.data());
            case_residuals(&p, static_cast<int>(m), static_cast<int>(n), xm.data(), rm.data());
            double g = 0.0, col = 0.0;
            for (size_t k = 0; k < m; ++k) {
                const double j = (rp[k] - rm[k]) / (2.0 * h);
                g += j * r[k];
                col += j * j;
            }
            EXPECT_LT(std::fabs(g) / std::sqrt(col * rnorm), 1e-6) << "x" << i;
        }
    }
}

// ---- the tape-free verdict where the differences resolve the Jacobian --------------------------
//
// Fits that are linear in their unknowns (and exp(u) fitted to zeros), r_k = w (sum_i a_ki s_i v_i -
// q_k), v the unknowns in units s_i: the tape-free solve's info against the block's verdict at the
// same data, for a line in small units that the differences once took as solved, levels near 0 that
// they once flagged, nearly parallel columns, a sound fit at tolerances of 1e-15 and exp(u) on zeros.

enum class Form { Linear, ExpLevel };

struct Fit {
    std::string name;
    Form form;
    std::vector<std::vector<double>> a;  // Linear: row k's coefficients
    std::vector<double> q;               // the data (the tape's inputs)
    double w;                            // the residuals' scale
    std::vector<double> start;
    Want solve, block;                   // the tape-free verdict from start; the block's from its solution
    std::vector<double> solution;        // the minimiser where the verdict may be "or solved"
    double ftol = 1e-8, xtol = 1e-8, gtol = 1e-8;
    std::vector<double> unit = {};       // s_i (empty: all 1)
    int max_fev = 0;                     // 0: 200 n
};
void PrintTo(const Fit& f, std::ostream* os) { *os << f.name; }

template <class A>
typename A::V fit_residual(const A& o, const Fit& f, const std::vector<typename A::V>& v, size_t k) {
    std::vector<typename A::V> x;
    for (size_t i = 0; i < v.size(); ++i) x.push_back(f.unit.empty() ? v[i] : o.mul(v[i], o.c(f.unit[i])));
    typename A::V sum = o.c(0.0);
    if (f.form == Form::ExpLevel) {  // exp(a_k0 u), a_k0 = 1 where no row is given
        sum = o.exp(f.a.empty() ? x[0] : o.mul(o.c(f.a[k][0]), x[0]));
    } else {
        for (size_t i = 0; i < x.size(); ++i) {
            const auto t = o.mul(o.c(f.a[k][i]), x[i]);
            sum = i == 0 ? t : o.add(sum, t);
        }
    }
    return o.mul(o.sub(sum, o.c(f.q[k])), o.c(f.w));
}

int fit_residuals(void* user, int m, int n, const double* x, double* r) {
    const Fit& f = *static_cast<const Fit*>(user);
    const std::vector<double> v(x, x + n);
    for (int k = 0; k < m; ++k) r[k] = fit_residual(DoubleOps{}, f, v, static_cast<size_t>(k));
    return 0;
}

Solved solve_fit(const Fit& f, std::vector<double> start) {
    Solved s{std::move(start), -1};
    const int n = static_cast<int>(s.x.size()), m = static_cast<int>(f.q.size());
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(fit_residuals, const_cast<Fit*>(&f), m, n, s.x.data(), f.ftol, f.xtol, f.gtol,
                                  f.max_fev ? f.max_fev : 200 * n, nullptr, nullptr, nullptr, &s.info),
              1);
    return s;
}

bool fit_reached(const Fit& f, const std::vector<double>& x) {
    if (f.solution.empty()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (!(std::fabs(x[i] - f.solution[i]) <= 1e-6 * std::fabs(f.solution[i]))) return false;
    return true;
}

// A verdict read as good, singular, stopped short or out of evaluations (or no run).
enum class Read { Good, Singular, Short, Other };
const char* read_name(Read r) {
    return r == Read::Good ? "good" : r == Read::Singular ? "singular" : r == Read::Short ? "stopped short" : "other";
}
Read read_info(int info) {
    if (info >= 1 && info <= 8 && info != 5) return Read::Good;
    return info == VEXAPI_LM_INFO_SINGULAR ? Read::Singular : info == VEXAPI_LM_INFO_STOPPED_SHORT ? Read::Short
                                                                                                 : Read::Other;
}
Read read_status(double status) {
    return status > 0.0 ? Read::Good : status == -2.0 ? Read::Singular : status == -3.0 ? Read::Short : Read::Other;
}

// Whether a verdict is what `want` allows (Flagged: singular or stopped short; a fit that reached its
// minimiser may read good where the case allows "or solved").
bool allowed(Want want, Read got, bool reached) {
    switch (want) {
        case Want::Good: return got == Read::Good;
        case Want::Singular: return got == Read::Singular;
        case Want::Short: return got == Read::Short;
        case Want::ShortOrSolved: return reached ? got == Read::Good : got == Read::Short;
        case Want::Flagged: return got == Read::Singular || got == Read::Short;
        case Want::FlaggedOrSolved: return reached ? got == Read::Good : got == Read::Singular || got == Read::Short;
    }
    return false;
}

CaseTape fit_tape(const Fit& f, const std::vector<double>& start) {
    CaseTape ct;
    ModelRecorder m;
    std::vector<Rec> q;
    for (double v : f.q) q.push_back(m.input(v));
    ct.block = VEXAPI_Ctl_CBOpenLM("fit");
    std::vector<Rec> x;
    for (double s : start) x.push_back(m.input(s));
    const RecOps ops{m};
    std::vector<u64> r;
    for (size_t k = 0; k < f.q.size(); ++k) {
        // The datum as the tape's input: q_k enters as the recorded value, not as a constant.
        Fit g = f;
        g.q.assign(f.q.size(), 0.0);
        const Rec model = fit_residual(ops, g, x, k);  // w (sum - 0)
        r.push_back(sub(m, model, mul(m, q[k], ModelRecorder::passive(f.w))).code);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(ct.block));
    for (const Rec& v : x) ct.x.push_back(v.code);
    const i32 n = static_cast<i32>(x.size());
    const LMConfig cfg{ct.x.data(), r.data(), start.data(), n, static_cast<i32>(r.size()), f.ftol, f.xtol, f.gtol,
                       f.max_fev ? f.max_fev : 200 * n, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(ct.block), &cfg), 1);
    for (const Rec& v : x) mark_output(v);
    for (const Rec& v : q) ct.q.push_back(v.code);
    ct.tape = m.stop();
    return ct;
}

// The block's verdict on lane 0 of a scalar replay at the fit's data, started at `start`; with
// `reverse_too`, the reverse's errors and whether every unknown's data adjoint is finite.
struct BlockRead {
    Read read = Read::Other;
    std::vector<double> x;
    size_t forward_errors = 0, reverse_errors = 0;
    bool adjoints_finite = true;
};
BlockRead block_read(const Fit& f, const std::vector<double>& start, bool reverse_too = false) {
    BlockRead b;
    CaseTape ct = fit_tape(f, start);
    ScopedTape t(ct.tape);
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);
    for (size_t k = 0; k < f.q.size(); ++k) set_lanes(ws, ct.q[k], {f.q[k]});
    forward(e.e, ws);
    b.forward_errors = errors(e).size();
    const auto* st = static_cast<const LMState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(ct.block)));
    if (!st) return b;
    b.read = read_status(st->status_per_lane[0]);
    for (u64 code : ct.x) b.x.push_back(ws.value(code, 0));
    if (reverse_too) {
        reverse(e.e, ws, ct.x[0]);
        b.reverse_errors = errors(e).size();
        for (u64 code : ct.q) b.adjoints_finite = b.adjoints_finite && std::isfinite(ws.adjoint(code, 0));
    }
    return b;
}

std::vector<std::vector<double>> column(const std::vector<double>& c) {
    std::vector<std::vector<double>> a;
    for (double v : c) a.push_back({v});
    return a;
}

std::vector<Fit> verdict_fits() {
    std::vector<Fit> out;
    // 1000 (1e-8 v0 + 1e-8 v1 (1 + 1e-3 t_k) - 4 (1 + t_k)), t = 1, 2, 3, from (1e8, 0): the exact
    // solution (-3.996e11, 4e11) has zero residual. The solve once read good at (1.2e9, 0) with
    // ||r|| = 5657: its difference steps at v1 = 0 were below the residuals' rounding.
    {
        Fit f{"small-unit line", Form::Linear, {}, {}, 1000.0, {1e8, 0.0}, Want::FlaggedOrSolved,
              Want::FlaggedOrSolved, {-3.996e11, 4e11}, 1e-12, 1e-12, 1e-12};
        for (double t : {1.0, 2.0, 3.0}) {
            f.a.push_back({1e-8, 1e-8 * (1.0 + 1e-3 * t)});
            f.q.push_back(4.0 * (1.0 + t));
        }
        out.push_back(f);
    }
    // The level r = [u - 1, u + 1] (minimiser 0): from 1e-6 and 0.05 the solve stops within 3e-9 of
    // 0, where steps relative to |u| are below the residuals' rounding.
    for (double u0 : {1e-6, 0.05, -0.3, 2.0, 1e-300}) {
        out.push_back({"level from " + num(u0), Form::Linear, column({1.0, 1.0}), {1.0, -1.0}, 1.0, {u0}, Want::Good,
                       Want::Good, {}});
    }
    // A level under a scatter, c + L s_k, s = (1, -1, 2, -2), started at its minimiser c, with
    // residuals scaled by 1e-7 and by 1 and ftol 1e-14: the scale of the residuals changes nothing.
    for (double w : {1.0, 1e-7})
        for (double c : {1.0, 1e3})
            for (double l : {1e-2, 1.0, 1e3}) {
                std::vector<double> q;
                for (double sk : {1.0, -1.0, 2.0, -2.0}) q.push_back(c + l * sk);
                out.push_back({"scattered level c " + num(c) + " L " + num(l) + " w " + num(w), Form::Linear,
                               column({1.0, 1.0, 1.0, 1.0}), q, w, {c}, Want::Good, Want::Good, {}, 1e-14, 1e-8,
                               1e-8});
            }
    // Nearly parallel columns, (1, 1 + d s_k) with unit-column condition 1.8e9 (above the 1e-8 line),
    // fitted to data scattered by 1e6 and 1e9 about a level: within rounding of singular wherever the
    // solve stops, and the block says so.
    {
        const std::vector<double> s = {1.0, -1.0, 2.0, -2.0, 0.5, -0.5};
        const std::vector<double> scatter = {0.3, -0.7, 0.2, 0.9, -0.4, -0.3};
        // The unit-column condition of (1, 1 + d s_k): about 2 sqrt(sum 1) / (d |s - mean(s)|) / ...:
        // d chosen so that it is 1.8e9 (checked below).
        const double d = 7.0e-10;
        for (double l : {1e6, 1e9})
            for (const std::vector<double>& x0 : {std::vector<double>{1.0, 1.0}, std::vector<double>{-3e5, 2e4},
                                                  std::vector<double>{1e9, -1e9}}) {
                Fit f{"parallel columns scatter " + num(l) + " from " + num(x0[0]) + ", " + num(x0[1]), Form::Linear,
                      {}, {}, 1.0, x0, Want::Flagged, Want::Singular, {}};
                for (size_t k = 0; k < s.size(); ++k) {
                    f.a.push_back({1.0, 1.0 + d * s[k]});
                    f.q.push_back(5.0 + l * scatter[k]);
                }
                out.push_back(f);
            }
    }
    // Sound 9 x 4 linear fits (cubics in moderate units, noise about 0.01) at ftol = xtol = gtol =
    // 1e-15: the best one-column reduction left is a few ulps of the cost, which no step can take.
    // (Two of 400 seeded fits that read stopped short before the cost's rounding was a bar.)
    struct Cubic {
        std::vector<double> p, noise;
    };
    const std::vector<Cubic> cubics = {
        {{-0.013302525254366149, -0.28498675993140976, 0.84575606543273385, 0.03285103136752307},
         {-0.0036, 0.0075, 0.0046, -0.0086, 0.0014, -0.0029, -0.0052, 0.0102, 0.0078}},
        {{1.6762530186196622, -1.6195059624224379, -0.046278765775265462, 0.17406139776182572},
         {-0.0042, 0.0066, -0.012, 0.0023, 0.0118, 0.0001, -0.0018, 0.0035, 0.0087}}};
    for (size_t c = 0; c < cubics.size(); ++c) {
        const Cubic& cu = cubics[c];
        Fit f{"9x4 linear fit " + std::to_string(c) + " at 1e-15", Form::Linear, {}, {}, 1.0, {1.0, 1.0, 1.0, 1.0},
              Want::Good, Want::Good, {}, 1e-15, 1e-15, 1e-15};
        f.max_fev = 800;
        for (int k = 0; k < 9; ++k) {
            const double t = 0.5 * k - 2.0;
            f.a.push_back({1.0, t, t * t, t * t * t});
            f.q.push_back(cu.p[0] + cu.p[1] * t + cu.p[2] * t * t + cu.p[3] * t * t * t +
                          cu.noise[static_cast<size_t>(k)]);
        }
        out.push_back(f);
    }
    return out;
}

class LMVerdict : public ::testing::TestWithParam<Fit> {};

TEST_P(LMVerdict, TheTapeFreeSolveReadsAsTheBlockAtItsSolution) {
    const Fit& f = GetParam();
    const Solved s = solve_fit(f, f.start);
    const Read got = read_info(s.info);
    EXPECT_TRUE(allowed(f.solve, got, fit_reached(f, s.x)))
        << "info " << s.info << " (" << read_name(got) << ") at " << s.x[0];
    // The block started where the solve stopped (as least_squares records it).
    const BlockRead b = block_read(f, s.x);
    EXPECT_TRUE(allowed(f.block, b.read, fit_reached(f, b.x))) << read_name(b.read) << " at " << b.x[0];
    // The solve never reads good where the block, at the point it stopped, flags the fit.
    if (got == Read::Good) {
        EXPECT_EQ(b.read, Read::Good) << "the block at the solve's solution";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LMVerdict, ::testing::ValuesIn(verdict_fits()),
                         [](const ::testing::TestParamInfo<Fit>& i) {
                             std::string s;
                             for (char ch : i.param.name) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return s;
                         });

// The parallel columns' unit-column condition is what the rows say (above the 1e-8 line).
TEST(LMVerdictData, TheParallelColumnsAreAboveTheConditionLine) {
    for (const Fit& f : verdict_fits()) {
        if (f.name.find("parallel") == std::string::npos) continue;
        // The unit columns u0, u1 of a 2-column A: sigma^2 = 1 +- c, c = u0 . u1, and 1 - c =
        // ||u0 - u1||^2 / 2 without the cancellation.
        double a0 = 0.0, a1 = 0.0;
        for (const auto& row : f.a) a0 += row[0] * row[0], a1 += row[1] * row[1];
        double gap = 0.0;
        for (const auto& row : f.a) gap += std::pow(row[0] / std::sqrt(a0) - row[1] / std::sqrt(a1), 2.0);
        const double kappa = std::sqrt((2.0 - 0.5 * gap) / (0.5 * gap));
        EXPECT_GT(kappa, 1e8) << f.name;
        EXPECT_LT(kappa, 1e10) << f.name;
        RecordProperty("kappa", std::to_string(kappa));
        std::printf("parallel columns: unit-column condition %.3g\n", kappa);
        return;
    }
}

// exp(u) fitted to data that are all 0 has no minimiser: from u = -20 the block's lane runs until
// exp(u) is subnormal. It must not read good there, and a reverse that gives it a NaN or infinite
// adjoint reports it; the tape-free solve does not read good either.
TEST(LMVerdictEdge, ExpFittedToZerosNeverReadsGood) {
    // exp(u) on one to eight zeros, and exp(t_k u) on t = (1, 2, 3) and (0.5, 1, 1.5).
    std::vector<std::vector<std::vector<double>>> forms;
    for (size_t m : {1, 2, 3, 8}) forms.push_back(std::vector<std::vector<double>>(m, {1.0}));
    forms.push_back(column({1.0, 2.0, 3.0}));
    forms.push_back(column({0.5, 1.0, 1.5}));
    for (const auto& a : forms) {
        Fit f{"exp on zeros", Form::ExpLevel, a, std::vector<double>(a.size(), 0.0), 1.0, {-20.0}, Want::Flagged,
              Want::Flagged, {}};
        f.max_fev = 5000;  // enough to run until exp(u) is subnormal
        const Solved s = solve_fit(f, f.start);
        EXPECT_NE(read_info(s.info), Read::Good) << "info " << s.info << " at " << s.x[0];
        for (double u0 : {-20.0, -700.0, -740.0}) {
            SCOPED_TRACE("m " + std::to_string(a.size()) + " t0 " + num(a[0][0]) + " from " + num(u0));
            const BlockRead b = block_read(f, {u0}, true);
            std::printf("exp on %zu zeros (t0 %g) from %g: the block reads %s at u = %.6g\n", a.size(), a[0][0], u0,
                        read_name(b.read), b.x[0]);
            EXPECT_NE(b.read, Read::Good) << "at " << b.x[0];
            EXPECT_GT(b.forward_errors, 0u);
            EXPECT_GT(b.reverse_errors, 0u);
        }
    }
}

// The reverse of a lane judged good whose seeds overflow is reported: the lane's adjoints are not
// finite. r = [s (u - a), s (u - a)] with s = 1e-300: the lane solves u = a and is good, and a seed
// of 1e300 on u overflows -(J^T)^+ xbar.
TEST(LMVerdictEdge, AReverseWhoseSeedsOverflowReportsTheLane) {
    ModelRecorder m;
    Rec a = m.input(1.0);
    const int64_t block = VEXAPI_Ctl_CBOpenLM("tiny");
    Rec u = m.input(1.0);
    const Rec d = sub(m, u, a);
    const u64 r[2] = {mul(m, d, ModelRecorder::passive(1e-300)).code, mul(m, d, ModelRecorder::passive(2e-300)).code};
    VEXAPI_Ctl_CBClose(static_cast<u64>(block));
    const u64 uc = u.code;
    const double start = 1.0;
    const LMConfig cfg{&uc, r, &start, 1, 2, 1e-8, 1e-8, 1e-8, 100, 0};
    ASSERT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(block), &cfg), 1);
    mark_output(u);
    ScopedTape t(m.stop());
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);
    set_lanes(ws, a.code, {1.0});
    forward(e.e, ws);
    ASSERT_EQ(errors(e), std::vector<ErrorRow>{});
    ws.begin_seeds();
    ws.seed(u.code, 0, 1.0);
    VEXAPI_Ctl_CBReverseBlock(e.e, ws.v, ws.d, &ws.flags, KindScalarF64::kind, 0);
    EXPECT_EQ(errors(e), std::vector<ErrorRow>{});
    EXPECT_NEAR(ws.adjoint(a.code, 0), 1.0, 1e-12);
    ws.begin_seeds();
    ws.seed(u.code, 0, 1e300);
    VEXAPI_Ctl_CBReverseBlock(e.e, ws.v, ws.d, &ws.flags, KindScalarF64::kind, 0);
    const std::vector<ErrorRow> got = errors(e);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, -12);
    EXPECT_NE(got[0].message.find("is not finite"), std::string::npos) << got[0].message;
}

// sqrt(u t_k) - sqrt(a t_k) with a datum t_0 = 0: at t_0 the root's infinite slope meets d(u t)/du
// = 0, so the tape's Jacobian holds a NaN whatever u is. The lane fails as not finite, and its text
// names that cause beside inputs that are not finite.
TEST(LMVerdictEdge, ARootOfAParameterTimesAZeroDatumReadsNotFiniteWithItsCause) {
    ModelRecorder m;
    Rec a = m.input(0.7);
    const int64_t block = VEXAPI_Ctl_CBOpenLM("root");
    Rec u = m.input(0.5);
    std::vector<u64> r;
    for (double t : {0.0, 1.0, 2.0, 3.0}) {
        const Rec ut = mul(m, u, ModelRecorder::passive(t)), at = mul(m, a, ModelRecorder::passive(t));
        r.push_back(sub(m, m.op(SqrtT, ut, std::sqrt(ut.value)), m.op(SqrtT, at, std::sqrt(at.value))).code);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(block));
    const u64 uc = u.code;
    const double start = 0.5;
    const LMConfig cfg{&uc, r.data(), &start, 1, static_cast<i32>(r.size()), 1e-8, 1e-8, 1e-8, 100, 0};
    ASSERT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(block), &cfg), 1);
    mark_output(u);
    ScopedTape t(m.stop());
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);
    set_lanes(ws, a.code, {0.7});
    forward(e.e, ws);
    const auto* st = static_cast<const LMState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)));
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->status_per_lane[0], -2.0);
    const std::vector<ErrorRow> got = errors(e);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, -12);
    EXPECT_EQ(got[0].message.rfind("LM solve failed on this lane: a residual or Jacobian entry is not finite", 0), 0u);
    EXPECT_NE(got[0].message.find("a root or power below 1 of a value 0 there"), std::string::npos) << got[0].message;
    EXPECT_EQ(got[0].message.back(), '.') << "the text is latched whole";
}

// ---- a seeded fuzz table ----------------------------------------------------------------------
//
// Random small fits (linear ones with columns of mixed units, nearly parallel or not, and noisy
// levels), each solved as it is and with its unknowns' units and its residuals scaled by powers of
// 2: the solve is the same problem in binary, so it must take the same path (the same x to the bit,
// unscaled) and read the same verdict. Where it reads good, the block started at its solution reads
// good too.
struct Lcg {
    u64 s;
    double next() {  // uniform in [0, 1)
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(s >> 11) * 0x1.0p-53;
    }
    double range(double lo, double hi) { return lo + (hi - lo) * next(); }
};

std::vector<Fit> fuzz_fits() {
    std::vector<Fit> out;
    Lcg g{20240917};
    for (int c = 0; c < 24; ++c) {
        const size_t n = 1 + static_cast<size_t>(c % 3), m = n + 2 + static_cast<size_t>(c % 4);
        Fit f{"fuzz " + std::to_string(c), Form::Linear, {}, {}, std::pow(10.0, g.range(-3.0, 3.0)), {},
              Want::Good, Want::Good, {}};
        const double tilt = c % 4 == 0 ? std::pow(10.0, g.range(-12.0, -3.0)) : 1.0;  // nearly parallel columns
        std::vector<double> scale(n);
        for (double& v : scale) v = std::pow(10.0, g.range(-3.0, 3.0));
        for (size_t k = 0; k < m; ++k) {
            std::vector<double> row(n);
            const double base = g.range(-1.0, 1.0);
            for (size_t i = 0; i < n; ++i) row[i] = scale[i] * (c % 4 == 0 ? 1.0 + tilt * base * (i + 1.0) : g.range(-1.0, 1.0));
            f.a.push_back(row);
            f.q.push_back(g.range(-1.0, 1.0) * std::pow(10.0, g.range(-2.0, 2.0)) + (c % 2 ? 0.0 : 100.0));
        }
        for (size_t i = 0; i < n; ++i) f.start.push_back(g.range(0.5, 2.0) * (g.next() < 0.5 ? -1.0 : 1.0) / scale[i]);
        f.ftol = c % 3 == 0 ? 1e-14 : 1e-8;
        f.xtol = f.ftol;
        f.gtol = c % 5 == 0 ? 0.0 : 1e-8;
        out.push_back(f);
    }
    return out;
}

TEST(LMVerdictFuzz, PowersOfTwoInUnitsAndResidualsNeverChangeAVerdict) {
    Lcg g{77};
    int reads[4] = {};
    for (const Fit& f : fuzz_fits()) {
        SCOPED_TRACE(f.name);
        const Solved base = solve_fit(f, f.start);
        ++reads[static_cast<int>(read_info(base.info))];
        // Variants 0 and 1 scale the residuals and every unit alike: the solve's arithmetic is the
        // same in binary (the pivots of its factorisations included), and so is its x, to the bit.
        // Variants 2 and 3 scale each unit by its own power, which reorders the solve's pivots: its
        // path rounds differently, and only the verdict must hold.
        for (int variant = 0; variant < 4; ++variant) {
            Fit h = f;
            h.w = std::ldexp(f.w, static_cast<int>(g.range(-12.0, 12.0)));
            h.unit.assign(f.start.size(), 1.0);
            std::vector<double> start = f.start;
            const int common = variant == 0 ? 0 : static_cast<int>(g.range(-12.0, 12.0));
            for (size_t i = 0; i < start.size(); ++i) {
                const int e_i = variant < 2 ? common : static_cast<int>(g.range(-12.0, 12.0));
                h.unit[i] = std::ldexp(1.0, -e_i);
                start[i] = std::ldexp(start[i], e_i);
            }
            const Solved s = solve_fit(h, start);
            EXPECT_EQ(read_info(s.info), read_info(base.info)) << "variant " << variant << ": info " << s.info
                                                               << " against " << base.info;
            if (variant >= 2) continue;
            EXPECT_EQ(s.info, base.info) << "variant " << variant;
            for (size_t i = 0; i < s.x.size(); ++i)
                EXPECT_EQ(s.x[i] * h.unit[i], base.x[i]) << "variant " << variant << " x" << i;
        }
        if (read_info(base.info) == Read::Good) {
            const BlockRead b = block_read(f, base.x);
            EXPECT_EQ(b.read, Read::Good) << "the block at the solve's solution " << base.x[0];
        }
    }
    std::printf("fuzz verdicts: %d good, %d singular, %d stopped short, %d other\n", reads[0], reads[1], reads[2],
                reads[3]);
    EXPECT_GT(reads[0], 0);
    EXPECT_GT(reads[1] + reads[2], 0);
}

// A level far below its data's scatter, r_k = 1e-7 (1e-8 p - d_k), d_k = +-1e15 (minimiser p = 0,
// column 1e-15 next to residuals of 1e8), with p in units 2^e and the residuals scaled by 2^f.
// lmdif's first difference at p = 0 (an absolute step 2^-26) or at p = 1 (a step relative to it)
// reads the column as 0, so the solve stays where it started and its column scale is MINPACK's
// fallback 1, whatever the units: the judgement must find the column's own scale and read the fit
// good (full column rank, within rounding of its minimiser) in every unit. From p = 1e20 the solve
// moves to within 1e15 of 0 and reads good too.
TEST(LMVerdictEdge, ALevelAtAnUnknownOfZeroReadsTheSameInPowerOf2Units) {
    for (double p0 : {0.0, 1.0, 1e20}) {
        for (int e : {0, 8, -8, 20, -20, 40, -40})
            for (int f : {0, 8, -8, 20, -20}) {
                SCOPED_TRACE("p0 " + num(p0) + " units 2^" + std::to_string(e) + " residuals 2^" + std::to_string(f));
                Fit h{"level", Form::Linear, column(std::vector<double>(6, 1e-8)), {}, std::ldexp(1e-7, f),
                      {std::ldexp(p0, -e)}, Want::Good, Want::Good, {}};
                for (int k = 0; k < 6; ++k) h.q.push_back(k % 2 ? -1e15 : 1e15);
                h.unit = {std::ldexp(1.0, e)};
                const Solved s = solve_fit(h, h.start);
                EXPECT_EQ(read_info(s.info), Read::Good) << "info " << s.info << " at p = " << std::ldexp(s.x[0], e);
                if (e == 0 && f == 0) {
                    const BlockRead b = block_read(h, s.x);
                    EXPECT_EQ(b.read, Read::Good) << "the block at the solve's solution";
                }
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LMJudgement, ::testing::ValuesIn(judge_cases()),
                         [](const ::testing::TestParamInfo<JudgeCase>& i) {
                             std::string s;
                             for (char ch : i.param.name) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return s;
                         });

}  // namespace
