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
    "LM solve failed on this lane: it stopped short of a stationary point (the Gauss-Newton step from its solution "
    "is long next to it and would still lower the cost) - start from a point of the solution's scale, or lower "
    "ftol.";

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
    const std::string text = want == Want::Singular ? kSingular : kShort;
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

INSTANTIATE_TEST_SUITE_P(Cases, LMJudgement, ::testing::ValuesIn(judge_cases()),
                         [](const ::testing::TestParamInfo<JudgeCase>& i) {
                             std::string s;
                             for (char ch : i.param.name) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return s;
                         });

}  // namespace
