// A Newton lane whose step falls under tol at a pole of f is no root: the inverse of a binding curve,
// y = x / (x + K) - p, from x0 = 3 with K = 2, p = 0.2 and tol 3e-14 steps onto the pole x = -K to
// rounding, where f is about -5.6e14 and f / f' about 4e-15. On every kind, lanes at the pole fail
// with their own text and hold the fallback (with dy/dx there), lanes beside them that start at 1
// converge at the root 0.5 as before, with dx/dp = (x + K)^2 / K = 3.125; every reverse reports the
// pole lanes again and passes the root lanes' adjoints. Starts a few ulps beside a pole, at every scale,
// converge only at a root or are flagged: a weak pole between two roots, where the first step reaches x's
// neighbour on the same rounded x / s, a double pole stepped away from an ulp at a time, and poles of order
// 4 to 8; roots of order 1 to 6 closed in on by Newton still converge where its steps bring them within tol.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/cb_solver_fixture.h"
#include "blocks/cb_solver_node.h"
#include "module_api/vexaNG_module.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr double kK = 2.0, kP = 0.2, kTol = 3e-14, kFallback = 0.25;
constexpr double kPoleStart = 3.0, kRootStart = 1.0, kRoot = 0.5;

struct PoleTape {
    Tape* tape = nullptr;
    int64_t block = -1;
    u64 p = 0, guess = 0, k = 0, x = 0;
};

// Inputs p, guess, K; the Newton block solves x / (x + K) - p = 0 from the guess; its x is the output.
PoleTape record_binding_inverse() {
    PoleTape st;
    ModelRecorder m;
    const Rec p = m.input(kP), guess = m.input(kRootStart), k = m.input(kK);
    st.block = VEXAPI_Ctl_CBOpenNewton("newton");
    const Rec x = m.input(kRoot);
    const Rec b = add(m, x, k);
    const Rec y = sub(m, m.op(DivTT, x, b, x.value / b.value), p);
    VEXAPI_Ctl_CBClose(static_cast<u64>(st.block));
    const NewtonConfig cfg{x.code, y.code, guess.code, kFallback, kTol, 100, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(st.block), &cfg), 1);
    mark_output(x);
    st.p = p.code;
    st.guess = guess.code;
    st.k = k.code;
    st.x = x.code;
    st.tape = m.stop();
    return st;
}

const NewtonState* newton_state(CBExec* e, int64_t block) {
    return static_cast<const NewtonState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)));
}

template <class K>
class NewtonPole : public ::testing::Test {};
using NewtonPoleKinds = ::testing::Types<KindScalarF64, KindAvx2F64, KindArm64F64>;
TYPED_TEST_SUITE(NewtonPole, NewtonPoleKinds);

TYPED_TEST(NewtonPole, APoleLaneFailsWithItsOwnTextAndTheRootLanesBesideItConverge) {
    using K = TypeParam;
    PoleTape st = record_binding_inverse();
    ScopedTape t(st.tape);
    ScopedExec e(t);
    // Even lanes start where the first step lands on the pole, odd lanes at 1 (a lane of one: the pole).
    std::vector<double> starts;
    for (int l = 0; l < K::W; ++l) starts.push_back(l % 2 ? kRootStart : kPoleStart);
    const u64 check = cb_node_at(t, static_cast<u64>(st.block))->check_code;
    for (int pass = 0; pass < 2; ++pass) {  // a second forward over the same workspace reads the same
        TablesWorkspace<K> ws(t);
        set_lanes(ws, st.p, {kP});
        set_lanes(ws, st.k, {kK});
        set_lanes(ws, st.guess, starts);
        forward(e.e, ws);
        const NewtonState* s = newton_state(e, st.block);
        ASSERT_NE(s, nullptr);
        const std::vector<ErrorRow> rows = errors(e);
        ASSERT_EQ(rows.size(), static_cast<size_t>((K::W + 1) / 2)) << "one row per pole lane";
        size_t row = 0;
        for (int l = 0; l < K::W; ++l) {
            const std::string lane = "lane " + std::to_string(l);
            if (l % 2) {
                EXPECT_EQ(s->converged[l], 1.0) << lane;
                EXPECT_LE(std::fabs(s->solution[l] - kRoot), 1e-15) << lane;
                EXPECT_EQ(ws.bool_byte(check, l), 1) << lane;
                continue;
            }
            // At the pole: not converged, the fallback with dy/dx there (K / (x + K)^2), its own text.
            EXPECT_EQ(s->converged[l], 0.0) << lane;
            EXPECT_EQ(s->solution[l], kFallback) << lane;
            EXPECT_EQ(ws.value(st.x, l), kFallback) << lane;
            EXPECT_NEAR(s->dy_dx_at_solution[l], kK / ((kFallback + kK) * (kFallback + kK)), 1e-15) << lane;
            EXPECT_EQ(s->iters_per_lane[l], 1.0) << lane << ": the first step landed on the pole";
            EXPECT_LT(s->accuracy[l], kTol) << lane;
            EXPECT_EQ(ws.bool_byte(check, l), 0) << lane;
            ASSERT_LT(row, rows.size());
            EXPECT_EQ(rows[row].code, -13);
            EXPECT_EQ(rows[row].block, st.block);
            const std::string& text = rows[row].message;
            const std::string head = "core Newton: a pole of f, not a root: at iteration 1 the step fell under tol "
                                     "where |f| (";
            const std::string tail = ") and |df/dx| had both more than doubled over the step before. Its value is the "
                                     "NewtonConfig fallback, not a root.";
            ASSERT_EQ(text.substr(0, head.size()), head) << text;
            ASSERT_GT(text.size(), head.size() + tail.size());
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
            EXPECT_GT(std::stod(text.substr(head.size())), 1e14) << text << ": |f| at the pole";
            ++row;
        }
        // The reverse passes the root lanes' adjoints through the root and reports the pole lanes again.
        reverse(e.e, ws, st.x);
        EXPECT_EQ(errors(e), rows);
        for (int l = 1; l < K::W; l += 2) EXPECT_NEAR(ws.adjoint(st.p, l), 3.125, 1e-12) << "lane " << l;
    }
}

// No pole, but a tol far above the roots' scale: ((x - a) / a) ((x - b) / b) with a = 3e-20, b = 1e-20 from
// 2.1e-20 at tol 1e-15. Every step is under tol; the first lands at 7.05e-20, where |f| and |df/dx| both
// grew over the step (by 25 and 51 times: df/dx by the power 1.22 of f's growth, under the 1.3 that poles of
// order 1 to 3 reach, where it grows as f^2, f^1.5 or f^(4/3)), so the lane
// fails with the text that says no root was reached, never "a pole of f".
TYPED_TEST(NewtonPole, AStopAwayFromTheRootsWithNoPoleSaysNoRootWasReached) {
    using K = TypeParam;
    constexpr double a = 3e-20, b = 1e-20, start = 2.1e-20;
    ModelRecorder m;
    const Rec ra = m.input(a), rb = m.input(b), guess = m.input(start);
    const int64_t block = VEXAPI_Ctl_CBOpenNewton("newton");
    const Rec x = m.input(a);
    const Rec u = m.op(DivTT, sub(m, x, ra), ra, (x.value - a) / a);
    const Rec v = m.op(DivTT, sub(m, x, rb), rb, (x.value - b) / b);
    const Rec y = mul(m, u, v);
    VEXAPI_Ctl_CBClose(static_cast<u64>(block));
    const NewtonConfig cfg{x.code, y.code, guess.code, kFallback, 1e-15, 100, 0};
    ASSERT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(block), &cfg), 1);
    mark_output(x);
    ScopedTape t(m.stop());
    ScopedExec e(t);
    TablesWorkspace<K> ws(t);
    set_lanes(ws, ra.code, {a});
    set_lanes(ws, rb.code, {b});
    set_lanes(ws, guess.code, {start});
    forward(e.e, ws);
    const std::vector<ErrorRow> rows = errors(e);
    ASSERT_EQ(rows.size(), static_cast<size_t>(K::W));
    for (int l = 0; l < K::W; ++l) {
        EXPECT_EQ(rows[l].code, -13);
        const std::string head = "core Newton: no root reached: at iteration ";
        EXPECT_EQ(rows[l].message.substr(0, head.size()), head) << rows[l].message;
        EXPECT_EQ(rows[l].message.find("pole of f"), std::string::npos) << rows[l].message;
        EXPECT_EQ(ws.value(x.code, l), kFallback);
    }
}

// Residuals in u = x / s with a pole at u = p beside roots near it, with their roots in u (computed from the
// closed form in doubles, within a few ulps) and f in doubles by the body's own operations.
enum class PoleShape { Weak, Double, Power };
struct PoleCase {
    const char* name;
    PoleShape shape;
    double a, b;  // Weak: p, w in (u - 1) + w / (u - p); Double: A, c in A / (u - 1)^2 + c (the pole at 1);
                  // Power: p, c in 1 / (u - p)^m - c
    bool must_converge;  // every lane whose start f is finite converges (else a lane may end flagged)
    int order = 0;       // Power: m
};
double pole_of(const PoleCase& c) { return c.shape == PoleShape::Double ? 1.0 : c.a; }
// e^m as the body computes it: e times itself, m - 1 products.
double power_of(double e, int m) {
    double p = e;
    for (int i = 1; i < m; ++i) p *= e;
    return p;
}
double f_in_u(const PoleCase& c, double x, double s) {
    const double u = x / s;
    if (c.shape == PoleShape::Weak) return (u - 1.0) + c.b / (u - c.a);
    if (c.shape == PoleShape::Power) return 1.0 / power_of(u - c.a, c.order) - c.b;
    const double e = u - 1.0;
    return c.a / (e * e) + c.b;
}
std::vector<double> roots_in_u(const PoleCase& c) {
    if (c.shape == PoleShape::Weak) {
        const double h = std::sqrt((c.a - 1.0) * (c.a - 1.0) - 4.0 * c.b);
        return {0.5 * ((1.0 + c.a) - h), 0.5 * ((1.0 + c.a) + h)};
    }
    if (c.shape == PoleShape::Power) {
        const double h = std::pow(c.b, -1.0 / c.order);
        if (c.order % 2) return {c.a + h};
        return {c.a - h, c.a + h};
    }
    const double h = std::sqrt(-c.a / c.b);
    return {1.0 - h, 1.0 + h};
}

struct ScaledPoleTape {
    Tape* tape = nullptr;
    int64_t block = -1;
    u64 s = 0, a = 0, b = 0, guess = 0, x = 0;
};

// Inputs s, a, b and the guess; the Newton block solves f(x / s) = 0 from the guess at tol 1e-14 |s|.
ScaledPoleTape record_pole_case(const PoleCase& c, double s) {
    ScaledPoleTape st;
    ModelRecorder m;
    const Rec rs = m.input(s), ra = m.input(c.a), rb = m.input(c.b), guess = m.input(pole_of(c) * s);
    st.block = VEXAPI_Ctl_CBOpenNewton("newton");
    const Rec x = m.input(roots_in_u(c)[0] * s);
    const Rec u = m.op(DivTT, x, rs, x.value / s);
    Rec y;
    if (c.shape == PoleShape::Weak) {
        const Rec near = sub(m, u, ra);
        y = add(m, sub(m, u, ModelRecorder::passive(1.0)), m.op(DivTT, rb, near, c.b / near.value));
    } else if (c.shape == PoleShape::Power) {
        const Rec e = sub(m, u, ra);
        Rec em = e;
        for (int i = 1; i < c.order; ++i) em = mul(m, em, e);
        const Rec one = ModelRecorder::passive(1.0);
        y = sub(m, m.op(DivTT, one, em, 1.0 / em.value), rb);
    } else {
        const Rec e = sub(m, u, ModelRecorder::passive(1.0));
        const Rec e2 = mul(m, e, e);
        y = add(m, m.op(DivTT, ra, e2, c.a / e2.value), rb);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(st.block));
    const NewtonConfig cfg{x.code, y.code, guess.code, 0.0, 1e-14 * std::fabs(s), 100, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(st.block), &cfg), 1);
    mark_output(x);
    st.s = rs.code;
    st.a = ra.code;
    st.b = rb.code;
    st.guess = guess.code;
    st.x = x.code;
    st.tape = m.stop();
    return st;
}

// A start one ulp beside the weak pole at p = 1 + 5.4e-10 (w = 3.07e-20, roots 2.05e-10 either side of
// 1 + 2.7e-10) has f / f' of an ulp: the first step reaches x's neighbour, where x / s rounds as at the start,
// and f and f' there are the start's to the bit; judged as two points, the slope "held" and the pole read as a
// root (152 of 1984 such starts across scales); every such start converges at a root. The double pole
// A / (u - 1)^2 + c (roots at u = 1 -+ 2.9e4), stepped away from an ulp at a time, keeps f' within the factor 2
// the judgement allows between iterates a few ulps out, where f / f' is under tol: its lanes are flagged. So are
// those beside 1 / (u - 1.3)^m - 32 for m = 4, 5, 6, 8: leaving it, f falls by the power m / (m + 1) of its
// slope's fall, and f / f' = (u - 1.3) / m, under an ulp from a start an ulp or two out, moves x by an ulp or
// not at all; once a few ulps out the slope holds within the factor 2 over such a step, while f's own step grows
// with the distance to the pole.
TYPED_TEST(NewtonPole, AStartAFewUlpsBesideAPoleConvergesOnlyAtARootAtEveryScale) {
    using K = TypeParam;
    const PoleCase cases[] = {
        {"weak pole between two roots", PoleShape::Weak, 1.000000000539389, 3.07e-20, true},
        {"double pole", PoleShape::Double, 9173386.056873167, -0.011074384268231843, false},
        {"pole of order 4", PoleShape::Power, 1.3, 32.0, false, 4},
        {"pole of order 5", PoleShape::Power, 1.3, 32.0, false, 5},
        {"pole of order 6", PoleShape::Power, 1.3, 32.0, false, 6},
        {"pole of order 8", PoleShape::Power, 1.3, 32.0, false, 8},
    };
    for (const PoleCase& c : cases) {
        int finite_starts = 0;
        for (int q = -800; q <= 800; q += 7) {
            for (const double sign : {1.0, -1.0}) {
                const double s = sign * std::pow(10.0, q / 4.0), pole = pole_of(c) * s, tol = 1e-14 * std::fabs(s);
                std::vector<double> starts;
                for (const double side : {-INFINITY, INFINITY}) {
                    double x0 = pole;
                    for (int k = 0; k < 3; ++k) starts.push_back(x0 = std::nextafter(x0, side));
                }
                ScaledPoleTape st = record_pole_case(c, s);
                ScopedTape t(st.tape);
                ScopedExec e(t);
                for (size_t first = 0; first < starts.size(); first += K::W) {
                    std::vector<double> lane_starts;
                    for (int l = 0; l < K::W; ++l) lane_starts.push_back(starts[(first + l) % starts.size()]);
                    TablesWorkspace<K> ws(t);
                    set_lanes(ws, st.s, {s});
                    set_lanes(ws, st.a, {c.a});
                    set_lanes(ws, st.b, {c.b});
                    set_lanes(ws, st.guess, lane_starts);
                    forward(e.e, ws);
                    const NewtonState* state = newton_state(e, st.block);
                    ASSERT_NE(state, nullptr);
                    for (int l = 0; l < K::W; ++l) {
                        const double x0 = lane_starts[static_cast<size_t>(l)], x = state->solution[l];
                        std::ostringstream label;
                        label.precision(17);
                        label << c.name << ": s " << s << ", x0 " << x0 << ", lane " << l;
                        if (!std::isfinite(f_in_u(c, x0, s))) {
                            // a start on the pole to rounding: f is not finite there
                            EXPECT_EQ(state->converged[l], 0.0) << label.str();
                            continue;
                        }
                        ++finite_starts;
                        if (state->converged[l] != 1.0) {
                            EXPECT_FALSE(c.must_converge) << label.str() << ": flagged";
                            continue;
                        }
                        double off = INFINITY;
                        for (const double r : roots_in_u(c)) off = std::fmin(off, std::fabs(x - r * s));
                        EXPECT_LE(off, 8.0 * tol + 8.0 * std::numeric_limits<double>::epsilon() * std::fabs(x))
                            << label.str() << ": converged at " << x << ", " << (x / s - pole_of(c)) / 1e-14
                            << " tol/|s| from the pole, where f = " << f_in_u(c, x, s);
                    }
                }
            }
        }
        EXPECT_GT(finite_starts, 1000) << c.name;
    }
}

// The neighbour of a pole stepped away from: a root of order k, (u - r)^k (u + 1) in u = x / s, closed in on by
// Newton from either side (by a factor near (k - 1) / k a step: |f| falls by that power k, its slope by the power
// k - 1, and each step is shorter than the one before), at every scale, at a tol of about 90 and of about 9 ulps
// of u at the root. Every lane converges, within 8 tol of it, no later than Newton's steps in u bring it there.
struct MultipleRootTape {
    Tape* tape = nullptr;
    int64_t block = -1;
    u64 s = 0, guess = 0, x = 0;
};

MultipleRootTape record_multiple_root(int k, double r, double s, double tol) {
    MultipleRootTape st;
    ModelRecorder m;
    const Rec rs = m.input(s), guess = m.input(2.0 * s);
    st.block = VEXAPI_Ctl_CBOpenNewton("newton");
    const Rec x = m.input(r * s);
    const Rec u = m.op(DivTT, x, rs, x.value / s);
    const Rec e = sub(m, u, ModelRecorder::passive(r));
    Rec ek = e;
    for (int i = 1; i < k; ++i) ek = mul(m, ek, e);
    const Rec y = mul(m, ek, add(m, u, ModelRecorder::passive(1.0)));
    VEXAPI_Ctl_CBClose(static_cast<u64>(st.block));
    const NewtonConfig cfg{x.code, y.code, guess.code, 0.0, tol, 400, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(st.block), &cfg), 1);
    mark_output(x);
    st.s = rs.code;
    st.guess = guess.code;
    st.x = x.code;
    st.tape = m.stop();
    return st;
}

// The iteration at which plain Newton on (u - r)^k (u + 1) in u, from u0, takes a step under tol_in_u / k: the
// point it is taken at is then within tol_in_u of the root.
int newton_within_tol_at(int k, double r, double u0, double tol_in_u) {
    double u = u0;
    for (int i = 0; i < 1000; ++i) {
        const double e = u - r, ek1 = std::pow(e, k - 1), y = ek1 * e * (u + 1.0), d = k * ek1 * (u + 1.0) + ek1 * e;
        if (y == 0.0 || std::fabs(y / d) < tol_in_u / k) return i;
        u -= y / d;
    }
    return 1000;
}

TYPED_TEST(NewtonPole, ARootOfOrderOneToSixClosedInOnByNewtonConvergesAtEveryScale) {
    using K = TypeParam;
    constexpr double r = 0.7;
    const double starts_in_u[] = {2.0, 0.3, 1.5, 0.55};
    for (int k = 1; k <= 6; ++k) {
        for (const double tol_in_u : {1e-14, 1e-15}) {
            for (int q = -800; q <= 800; q += 29) {
                for (const double sign : {1.0, -1.0}) {
                    const double s = sign * std::pow(10.0, q / 4.0), tol = tol_in_u * std::fabs(s);
                    MultipleRootTape st = record_multiple_root(k, r, s, tol);
                    ScopedTape t(st.tape);
                    ScopedExec e(t);
                    for (size_t first = 0; first < std::size(starts_in_u); first += K::W) {
                        std::vector<double> lane_starts;
                        for (int l = 0; l < K::W; ++l)
                            lane_starts.push_back(starts_in_u[(first + l) % std::size(starts_in_u)] * s);
                        TablesWorkspace<K> ws(t);
                        set_lanes(ws, st.s, {s});
                        set_lanes(ws, st.guess, lane_starts);
                        forward(e.e, ws);
                        const NewtonState* state = newton_state(e, st.block);
                        ASSERT_NE(state, nullptr);
                        for (int l = 0; l < K::W; ++l) {
                            std::ostringstream label;
                            label.precision(17);
                            label << "order " << k << ", tol " << tol << ", s " << s << ", x0 "
                                  << lane_starts[static_cast<size_t>(l)] << ", lane " << l;
                            EXPECT_EQ(state->converged[l], 1.0) << label.str();
                            EXPECT_LE(std::fabs(state->solution[l] - r * s), 8.0 * tol) << label.str();
                            // at the step that brings it within tol, not iterations later at rounding
                            const double u0 = starts_in_u[(first + l) % std::size(starts_in_u)];
                            EXPECT_LE(state->iters_per_lane[l], newton_within_tol_at(k, r, u0, tol_in_u) + 1)
                                << label.str();
                        }
                    }
                }
            }
        }
    }
}

// The judgement of a short step on its own, from closed forms (f = u^p, f' = p u^(p - 1) with u the distance to
// a pole or root), at a tol of 64 steps. Leaving a pole of order m by one unit from n = 2 (m + 1) units out (a
// Newton step of n / m units cut short by x's rounding), the slope holds within the factor 2 and t is under tol,
// but f's own step grew: no root, at every order. A Newton step toward a root of order k: a root. A step across
// a root of odd order to its mirror a few ulps the other side, with f's curvature beside it: the step is longer
// there by about an ulp of itself, and it is a root.
TEST(NewtonJudgedStep, APointReachedLeavingAPoleOfAnyOrderIsNoRootAndOneNearARootOfAnyOrderIsOne) {
    struct Case {
        std::string name;
        double y0, d0, y1, d1;
        int verdict;
    };
    auto power = [](double u, double p) { return std::pair{std::pow(u, p), p * std::pow(u, p - 1.0)}; };
    std::vector<Case> cases;
    for (const int m : {1, 2, 3, 4, 5, 6, 8, 16, 1000}) {
        const double n = 2.0 * (m + 1);
        const auto [y0, d0] = power(1.0, -m);
        const auto [y1, d1] = power(1.0 + 1.0 / n, -m);
        cases.push_back({"leaving a pole of order " + std::to_string(m), y0, d0, y1, d1, VEXA_NEWTON_STEP_GOES_ON});
    }
    for (const int k : {1, 2, 3, 4, 5, 6, 8, 16}) {
        const double e0 = 1e-6;
        const auto [y0, d0] = power(e0, k);
        const auto [y1, d1] = power(e0 * (k - 1) / k + (k == 1 ? 1e-13 : 0.0), k);  // a simple root's rounding
        cases.push_back({"toward a root of order " + std::to_string(k), y0, d0, y1, d1, VEXA_NEWTON_STEP_ROOT});
    }
    for (const int k : {1, 3, 5}) {
        // (u - r)^k (u + 1) at r + h and its mirror r - h, h = 4 ulps of r = 0.7
        const double r = 0.7, h = 4.0 * (std::nextafter(r, 1.0) - r);
        auto f = [&](double u) {
            const double e = u - r;
            return std::pair{std::pow(e, k) * (u + 1.0), k * std::pow(e, k - 1) * (u + 1.0) + std::pow(e, k)};
        };
        const auto [y0, d0] = f(r + h);
        const auto [y1, d1] = f(r - h);
        cases.push_back({"across a root of order " + std::to_string(k) + " to its mirror", y0, d0, y1, d1,
                         VEXA_NEWTON_STEP_ROOT});
    }
    for (const Case& c : cases) {
        const double tol = 64.0 * std::fabs(c.y0 / c.d0);
        EXPECT_EQ(vexa_newton_judge_step(c.y0, c.d0, c.y0 / c.d0, c.y1, c.d1, tol, 0.0, 0), c.verdict) << c.name;
    }
}

}  // namespace
