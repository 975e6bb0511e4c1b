// A Newton step under tol is no root by itself: f / f' is small also where the slope blew up over the
// step (sqrt's infinite slope at 0), where the step left f's domain (log10 below 0) or where the
// slope fell off (a start far below a root of log, or of 1/x - p). Each case records one Newton
// block over a parameter p and replays it per kind at lanes of (p, start); on every lane, one that
// reads converged holds x at the exact root (within a few ulps times the root's condition, or within
// tol where that is larger), dy/dx at the x it hands out, and its reverse gives dx/dp there; one that
// does not is flagged (its check byte 0 and an error row on its lane). Roots that plain Newton
// reaches converge where they did.
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/cb_solver_fixture.h"
#include "blocks/cb_solver_node.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kLn10 = 2.302585092994045684;
constexpr double kFallback = 0.375;

// The residuals, each with its exact root, slope and condition (the size of f's terms over |x f'|).
enum class Body { SqrtMinusP, Log10PlusP, LogPlusP, InverseMinusP, SquareMinusP, ExpMinusP, DoubleRoot };

double f_of(Body b, double x, double p) {
    switch (b) {
        case Body::SqrtMinusP: return std::sqrt(x) - p;
        case Body::Log10PlusP: return std::log10(x) + p;
        case Body::LogPlusP: return std::log(x) + p;
        case Body::InverseMinusP: return 1.0 / x - p;
        case Body::SquareMinusP: return x * x - p;
        case Body::ExpMinusP: return std::exp(x) - p;
        case Body::DoubleRoot: return (x - p) * (x - p);
    }
    return NAN;
}
double dfdx(Body b, double x, double p) {
    switch (b) {
        case Body::SqrtMinusP: return 0.5 / std::sqrt(x);
        case Body::Log10PlusP: return 1.0 / (x * kLn10);
        case Body::LogPlusP: return 1.0 / x;
        case Body::InverseMinusP: return -1.0 / (x * x);
        case Body::SquareMinusP: return 2.0 * x;
        case Body::ExpMinusP: return std::exp(x);
        case Body::DoubleRoot: return 2.0 * (x - p);
    }
    return NAN;
}
// dx/dp = -(df/dp) / (df/dx), at x.
double dxdp(Body b, double x) {
    switch (b) {
        case Body::SqrtMinusP: return 2.0 * std::sqrt(x);
        case Body::Log10PlusP: return -x * kLn10;
        case Body::LogPlusP: return -x;
        case Body::InverseMinusP: return -x * x;
        case Body::SquareMinusP: return 0.5 / x;
        case Body::ExpMinusP: return std::exp(-x);
        case Body::DoubleRoot: return 1.0;
    }
    return NAN;
}
double root_of(Body b, double p) {
    switch (b) {
        case Body::SqrtMinusP: return p * p;
        case Body::Log10PlusP: return std::pow(10.0, -p);
        case Body::LogPlusP: return std::exp(-p);
        case Body::InverseMinusP: return 1.0 / p;
        case Body::SquareMinusP: return std::sqrt(p);
        case Body::ExpMinusP: return std::log(p);
        case Body::DoubleRoot: return p;
    }
    return NAN;
}
double condition(Body b, double p) {
    const double r = root_of(b, p);
    switch (b) {
        case Body::Log10PlusP:
        case Body::LogPlusP: return 2.0 * std::fabs(p) / std::fabs(r * dfdx(b, r, p));
        case Body::ExpMinusP: return 1.0 / std::fabs(r);
        default: return 2.0;
    }
}

// Records f(x, p) over the recorder's x and p.
Rec record_body(ModelRecorder& m, Body b, Rec x, Rec p) {
    switch (b) {
        case Body::SqrtMinusP: return sub(m, m.op(SqrtT, x, std::sqrt(x.value)), p);
        case Body::Log10PlusP: {
            const Rec lg = m.op(LogT, x, std::log(x.value));
            return add(m, m.op(DivTT, lg, ModelRecorder::passive(kLn10), lg.value / kLn10), p);
        }
        case Body::LogPlusP: return add(m, m.op(LogT, x, std::log(x.value)), p);
        case Body::InverseMinusP: return sub(m, m.op(DivTT, ModelRecorder::passive(1.0), x, 1.0 / x.value), p);
        case Body::SquareMinusP: return sub(m, mul(m, x, x), p);
        case Body::ExpMinusP: return sub(m, m.op(ExpT, x, std::exp(x.value)), p);
        case Body::DoubleRoot: {
            const Rec e = sub(m, x, p);
            return mul(m, e, e);
        }
    }
    return Rec{};
}

struct Lane {
    double p, start;
};
struct JudgedCase {
    const char* name;
    Body body;
    double tol;
    int max_iter;
    std::vector<Lane> lanes;
    double reach;        // how far from the root a converged lane may be beside the ulps: tol, or 2 tol
    bool must_converge;  // every lane converges (else a lane may also end flagged)
};

const std::vector<JudgedCase>& cases() {
    static const std::vector<JudgedCase> table = {
        // From 4 p^2 the first step lands to rounding on sqrt's infinite-slope edge at 0 (p 1e-6, 3e-5,
        // 1e-4), where it is halved, or just inside it (7e-6: at 2.6e-26), where the slope blew up.
        {"sqrt_onto_the_edge", Body::SqrtMinusP, 1e-15, 100,
         {{7e-6, 4 * 7e-6 * 7e-6}, {1e-6, 4 * 1e-6 * 1e-6}, {3e-5, 4 * 3e-5 * 3e-5}, {1e-4, 4 * 1e-4 * 1e-4}}, 1e-15,
         true},
        // ... or just outside it (2.9e-5, 5.7e-5: at -4.1e-25 and -1.7e-24): a step that is not short
        // and meets a NaN ends the lane there, flagged.
        {"sqrt_past_the_edge", Body::SqrtMinusP, 1e-15, 100,
         {{2.9e-5, 4 * 2.9e-5 * 2.9e-5}, {5.7e-5, 4 * 5.7e-5 * 5.7e-5}}, 1e-15, false},
        // A step under tol leaves the domain of log10 (x < 0), or falls short of its root from below.
        {"log10_out_of_its_domain", Body::Log10PlusP, 1e-15, 100, {{20, 1e-19}, {20, 1e-21}, {18, 1e-17},
          {20, 5e-20}}, 1e-15, false},
        // Far below a root of log the slope falls off with x at every step.
        {"log_from_far_below", Body::LogPlusP, 1e-15, 200, {{30, 1e-300}, {30, 1e-200}, {20, 1e-300},
          {30, 1e-14}}, 1e-15, true},
        // Newton doubles x from far below the root of 1/x - p: about 70 steps from 1e-20.
        {"inverse_from_far_below", Body::InverseMinusP, 1e-15, 100, {{2, 1e-20}, {3, 1e-10}, {0.5, 1e-25},
          {2, 0.1}}, 1e-15, true},
        // Simple roots plain Newton converges on, and a double root at tol 1e-6.
        {"square", Body::SquareMinusP, 1e-15, 100, {{2, 1}, {3, 1}, {50, 1}, {2, 100}}, 1e-15, true},
        {"exp", Body::ExpMinusP, 1e-15, 100, {{2, 0}, {1e3, 6}, {1e-3, 0}, {5, 3}}, 1e-15, true},
        {"double_root", Body::DoubleRoot, 1e-6, 100, {{1, 2}, {3, 4}, {-2, -1}, {10, 11}}, 2e-6, true},
    };
    return table;
}

struct CaseTape {
    Tape* tape = nullptr;
    int64_t block = -1;
    u64 p = 0, guess = 0, x = 0;
};

// Inputs p and the guess; the Newton block solves f(x, p) = 0 from the guess; its x is the output.
CaseTape record_case(const JudgedCase& c) {
    CaseTape ct;
    ModelRecorder m;
    const Lane& at = c.lanes.front();
    const Rec p = m.input(at.p), guess = m.input(at.start);
    ct.block = VEXAPI_Ctl_CBOpenNewton("newton");
    const Rec x = m.input(root_of(c.body, at.p));
    const Rec y = record_body(m, c.body, x, p);
    VEXAPI_Ctl_CBClose(static_cast<u64>(ct.block));
    const NewtonConfig cfg{x.code, y.code, guess.code, kFallback, c.tol, c.max_iter, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(ct.block), &cfg), 1);
    mark_output(x);
    ct.p = p.code;
    ct.guess = guess.code;
    ct.x = x.code;
    ct.tape = m.stop();
    return ct;
}

template <class K>
class NewtonJudgedRoot : public ::testing::Test {};
using NewtonJudgedRootKinds = ::testing::Types<KindScalarF64, KindAvx2F64, KindArm64F64>;
TYPED_TEST_SUITE(NewtonJudgedRoot, NewtonJudgedRootKinds);

TYPED_TEST(NewtonJudgedRoot, ALaneReadsConvergedOnlyAtTheRootWithTheSlopeAndDerivativeThere) {
    using K = TypeParam;
    for (const JudgedCase& c : cases()) {
        CaseTape ct = record_case(c);
        ScopedTape t(ct.tape);
        ScopedExec e(t);
        const u64 check = cb_node_at(t, static_cast<u64>(ct.block))->check_code;
        // The case's lanes, K::W at a time.
        for (size_t first = 0; first < c.lanes.size(); first += K::W) {
            std::vector<double> ps, starts;
            for (int l = 0; l < K::W; ++l) {
                const Lane& lane = c.lanes[(first + static_cast<size_t>(l)) % c.lanes.size()];
                ps.push_back(lane.p);
                starts.push_back(lane.start);
            }
            TablesWorkspace<K> ws(t);
            set_lanes(ws, ct.p, ps);
            set_lanes(ws, ct.guess, starts);
            forward(e.e, ws);
            const NewtonState* s =
                static_cast<const NewtonState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(ct.block)));
            ASSERT_NE(s, nullptr) << c.name;
            std::map<int, std::string> flagged;  // lane: its error text
            for (u64 i = 0; i < VEXAPI_Ctl_CBExecErrorCount(e); ++i) {
                EXPECT_EQ(VEXAPI_Ctl_CBExecErrorAtBlock(e, i), ct.block) << c.name;
                flagged[VEXAPI_Ctl_CBExecErrorAtLane(e, i)] = VEXAPI_Ctl_CBExecErrorAtMessage(e, i);
            }
            const std::vector<ErrorRow> rows = errors(e);
            reverse(e.e, ws, ct.x);
            EXPECT_EQ(errors(e), rows) << c.name << ": the reverse reports the forward's lanes again";
            for (int l = 0; l < K::W; ++l) {
                const double p = ps[static_cast<size_t>(l)], x = s->solution[l], root = root_of(c.body, p);
                std::ostringstream label;
                label << c.name << " lane " << l << " (p " << p << ", start " << starts[l] << ")";
                const std::string lane = label.str();
                if (s->converged[l] != 1.0) {
                    EXPECT_EQ(ws.bool_byte(check, l), 0) << lane;
                    EXPECT_EQ(flagged.count(l), 1u) << lane << ": an error row on its lane";
                    EXPECT_FALSE(c.must_converge) << lane << ": ended at " << x << ": " << flagged[l];
                    continue;
                }
                EXPECT_EQ(ws.bool_byte(check, l), 1) << lane;
                EXPECT_EQ(flagged.count(l), 0u) << lane;
                EXPECT_EQ(ws.value(ct.x, l), x) << lane;
                ASSERT_TRUE(std::isfinite(f_of(c.body, x, p))) << lane << ": converged out of f's domain, at " << x;
                const double near = std::fmax(c.reach, 4.0 * condition(c.body, p) * kEps * std::fabs(root));
                EXPECT_LE(std::fabs(x - root), near) << lane << ": converged at " << x << ", the root is " << root;
                const double slope = dfdx(c.body, x, p);
                EXPECT_NEAR(s->dy_dx_at_solution[l], slope, 1e-12 * std::fabs(slope)) << lane << ": at " << x;
                const double dx = dxdp(c.body, x);
                EXPECT_NEAR(ws.adjoint(ct.p, l), dx, 1e-12 * std::fabs(dx)) << lane << ": at " << x;
            }
        }
    }
}

}  // namespace
