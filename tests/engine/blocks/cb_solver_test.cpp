// The Newton and Brent blocks driven through the block drives: roots and parameter gradients
// against mpmath (scripts/gen_solver_root_ref.py), the per-lane stop rules and their states, the
// lane errors and their texts, the kinds the blocks accept, and a Newton nested in a Newton whose
// inner solve fails on one lane.
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "blocks/cb_solver_fixture.h"
#include "blocks/cb_solver_node.h"
#include "host_isa.h"
#include "lane_pack/workspace_kinds.h"
#include "recording/slots.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// ---- reference data ---------------------------------------------------------------------------

struct CubicRef {
    double P, Q, root, dP, dQ;  // x^3 + P x - Q = 0
    // Brent on [-3, 3] with tol 1e-14, from a second transcription of zeroin over the same
    // double operations: its evaluations and the point where it stops.
    int brent_steps;
    double brent_root;
};
struct CosineRef {
    double p, root, dp;  // cos(x) - p x = 0 on [0, 2]
};
struct Refs {
    std::vector<CubicRef> cubic;
    std::vector<CosineRef> cosine;
};

const Refs& refs() {
    static const Refs r = [] {
        Refs out;
        std::ifstream in(VEXA_TEST_DATA_DIR "/solver_root_ref.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            std::string tag;
            s >> tag;
            if (tag == "cubic") {
                CubicRef c;
                s >> c.P >> c.Q >> c.root >> c.dP >> c.dQ >> c.brent_steps >> c.brent_root;
                out.cubic.push_back(c);
            } else if (tag == "cosine") {
                CosineRef c;
                s >> c.p >> c.root >> c.dp;
                out.cosine.push_back(c);
            }
        }
        return out;
    }();
    return r;
}

void expect_rel(double got, double want, double tol, const std::string& what) {
    EXPECT_LE(std::fabs(got - want), tol * std::max(1.0, std::fabs(want))) << what << ": " << got << " vs " << want;
}

// ---- recording --------------------------------------------------------------------------------


struct SolverTape {
    Tape* tape = nullptr;
    std::vector<u64> in;  // the inputs, marked before the block
    int64_t block = -1;
    u64 x = 0, y = 0, z = 0;
    u64 g = 0;  // the input x is computed from, when it is
};

using Body = std::function<Rec(ModelRecorder&, const std::vector<Rec>&, Rec x)>;
using Configure = std::function<void(const SolverTape&)>;

// Where the block's x is made (XMade): computed before it as x = 0.5 g from an input g that nothing
// else reads.

// n inputs; a solver block whose body computes y = body(inputs, x) from x; the block configured;
// then the output z = x * 1, or without the tail z = x itself (the block is the tape's last step).
SolverTape record_solver(int n, int64_t (*open)(const char*), const Body& body, const Configure& configure,
                         bool tail = true, XMade made = XMade::Inside) {
    SolverTape st;
    ModelRecorder m;
    std::vector<Rec> in;
    for (int i = 0; i < n; ++i) in.push_back(m.input(1.0 + i));
    Rec x{0, 0.5};
    if (made == XMade::BeforeInput) x = m.input(0.5);
    if (made == XMade::BeforeComputed) {
        const Rec g = m.input(1.0);
        st.g = g.code;
        x = m.op(MulTT, g, ModelRecorder::passive(0.5), 0.5);
    }
    st.block = open("solver");
    if (made == XMade::Inside) x = m.input(0.5);
    Rec y = body(m, in, x);
    VEXAPI_Ctl_CBClose(static_cast<u64>(st.block));
    for (const Rec& r : in) st.in.push_back(r.code);
    st.x = x.code;
    st.y = y.code;
    configure(st);
    Rec z = tail ? m.op(MulTT, x, ModelRecorder::passive(1.0), x.value) : x;
    mark_output(z);
    st.z = z.code;
    st.tape = m.stop();
    return st;
}

SolverTape newton_tape(int n, int guess, double fallback, double tol, int32_t max_iter, const Body& body,
                       bool tail = true, XMade made = XMade::Inside) {
    return record_solver(
        n, VEXAPI_Ctl_CBOpenNewton, body,
        [&](const SolverTape& st) {
            const NewtonConfig cfg{st.x, st.y, st.in[guess], fallback, tol, max_iter, 0};
            ASSERT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(st.block), &cfg), 1);
        },
        tail, made);
}

SolverTape brent_tape(int n, int lo, int hi, double fallback, double tol, int32_t max_iter, const Body& body,
                      bool tail = true, XMade made = XMade::Inside) {
    return record_solver(
        n, VEXAPI_Ctl_CBOpenBrent, body,
        [&](const SolverTape& st) {
            const BrentConfig cfg{st.x, st.y, st.in[lo], st.in[hi], fallback, tol, max_iter, 0};
            ASSERT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(st.block), &cfg), 1);
        },
        tail, made);
}

// Inputs P, Q, guess: y = x^3 + P x - Q.
Rec cubic_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) {
    Rec x3 = mul(m, mul(m, x, x), x);
    return sub(m, add(m, x3, mul(m, in[0], x)), in[1]);
}
// Inputs p, guess: y = x^2 - p.
Rec square_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) { return sub(m, mul(m, x, x), in[0]); }
// Inputs p, lo, hi: y = cos(x) - p x.
Rec cosine_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) {
    return sub(m, m.op(CosT, x, std::cos(x.value)), mul(m, in[0], x));
}
// Inputs p, lo, hi: y = x - p.
Rec linear_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) { return sub(m, x, in[0]); }
// Inputs a, guess: y = (x - a)^2, a double root at a.
Rec double_root_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) {
    Rec s = sub(m, x, in[0]);
    return mul(m, s, s);
}
// Inputs p, ...: y = p (x - 1), of slope p at its root 1.
Rec sloped_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) {
    return mul(m, in[0], sub(m, x, ModelRecorder::passive(1.0)));
}
// Inputs c, guess, a (Brent: c, lo, hi, a): y = c (x - a), of slope c and root a, dx/da = 1.
Rec shift_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) { return mul(m, in[0], sub(m, x, in.back())); }
// Inputs p, guess: y = p - 2, x unread (as a residual computed through plain numbers records it).
Rec unread_x_body(ModelRecorder& m, const std::vector<Rec>& in, Rec) {
    return sub(m, in[0], ModelRecorder::passive(2.0));
}

// ---- driving ----------------------------------------------------------------------------------

Rows describe(CBExec* e, int64_t block) {
    Rows rows;
    VEXAPI_Ctl_CBDescribeState(e, static_cast<u64>(block), &rows, collect_row);
    return rows;
}
std::vector<std::string> row_names(const Rows& rows) {
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.first);
    return names;
}

const NewtonState* newton_state(CBExec* e, int64_t block) {
    return static_cast<const NewtonState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)));
}
const BrentState* brent_state(CBExec* e, int64_t block) {
    return static_cast<const BrentState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)));
}

const std::string kFlat =
    "core Newton: lane bailed on df/dx == 0 (flat objective) without converging. Its value is the frozen iterate, "
    "not a root, and the residual may be large. Improve the initial guess.";
const std::string kFlatRoot =
    "core Newton: df/dx at this lane's root is 0, not finite or below 2^-1024 (a flat root, or a residual that "
    "does not read x): a root no derivative passes through; a reverse seeds an infinite, NaN or zero adjoint. "
    "Value kept.";
// The text of a Newton lane that met a NaN at iteration `at`.
std::string newton_not_a_number(int at) {
    return "core Newton: a NaN appeared on this lane at iteration " + std::to_string(at) +
           " (a NaN residual, df/dx or step: a NaN input, or x outside f's domain). Its value is the NewtonConfig "
           "fallback (root_scalar's record-time root), not a root.";
}
const std::string kMaxIter0 = newton_ran_out(0, "1e-12");
const std::string kMaxIter20 = newton_ran_out(20, "1e-12");
const std::string kAdjointOverflow =
    "core Newton: the adjoint this reverse carries through the lane's root, -(adjoint of x) / (df/dx), is not "
    "finite (df/dx is too small for it): the lane's parameter adjoints hold inf (NaN where df/dp = 0). Value kept.";
const std::string kBrentAdjointOverflow =
    "core Brent: the adjoint this reverse carries through the lane's root, -(adjoint of x) / (df/dx), is not "
    "finite (df/dx is too small for it): the lane's parameter adjoints hold inf (NaN where df/dp = 0). Value kept.";
const std::string kNoBracket =
    "core Brent: bracket [lo, hi] does not straddle a sign change (f(lo)*f(hi) > 0) on this lane";
const std::string kBrentFlat =
    "core Brent: df/dx at this lane's root is 0, not finite or below 2^-1024 (a flat root, or a residual that "
    "does not read x): no derivative passes through it; a reverse seeds an infinite, NaN or zero adjoint. Value kept.";
const std::string kBrentRanOut =
    "core Brent: lane ran out of iterations (max_iter) before its bracket closed to tol and took the fallback: its "
    "value is its BrentConfig's fallback, not a solution of this replay. tol is ABSOLUTE. Raise tol or max_iter.";
const std::string kBrentNotFinite =
    "core Brent: a NaN met this lane (a NaN residual at an end of the bracket or inside it, a residual at the root "
    "that is not finite, a NaN bracket end or fallback): no root was found. Value kept; check the lane's inputs.";

// ---- Newton on the cubic, every kind it serves --------------------------------------------------

// Solves every reference cubic in batches of the kind's lanes (one state replacing the other) and
// checks roots, gradients and the state of each batch.
template <class K>
void newton_cubic_batches(const SolverTape& st, CBExec* e) {
    const auto& cubic = refs().cubic;
    ASSERT_GE(cubic.size(), 8u);
    for (size_t first = 0; first < 8; first += K::W) {
        Workspace<K> ws(st.tape);
        std::vector<double> P, Q;
        for (int l = 0; l < K::W; ++l) {
            P.push_back(cubic[first + l].P);
            Q.push_back(cubic[first + l].Q);
        }
        set_lanes(ws, st.in[0], P);
        set_lanes(ws, st.in[1], Q);
        set_lanes(ws, st.in[2], {1.0});
        forward(e, ws);
        ASSERT_EQ(VEXAPI_Ctl_CBExecError(e), 0) << VEXAPI_Ctl_CBExecErrorMessage(e);
        const NewtonState* s = newton_state(e, st.block);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->lanes, K::W);
        for (int l = 0; l < K::W; ++l) {
            const CubicRef& r = cubic[first + l];
            const std::string what = "case " + std::to_string(first + l);
            expect_rel(ws.value(st.x, l), r.root, 1e-14, what + " root");
            EXPECT_EQ(ws.value(st.z, l), ws.value(st.x, l)) << what;  // the rest of the tape ran at the root
            EXPECT_EQ(s->solution[l], ws.value(st.x, l)) << what;
            EXPECT_EQ(s->converged[l], 1.0) << what;
            expect_rel(s->dy_dx_at_solution[l], 3 * r.root * r.root + r.P, 1e-12, what + " dy/dx");
        }
        for (int l = K::W; l < 8; ++l) EXPECT_EQ(s->solution[l], 0.0);
        reverse(e, ws, st.z);
        ASSERT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
        for (int l = 0; l < K::W; ++l) {
            const CubicRef& r = cubic[first + l];
            expect_rel(ws.adjoint(st.in[0], l), r.dP, 1e-12, "dx/dP case " + std::to_string(first + l));
            expect_rel(ws.adjoint(st.in[1], l), r.dQ, 1e-12, "dx/dQ case " + std::to_string(first + l));
            EXPECT_EQ(ws.adjoint(st.in[2], l), 0.0);  // the guess does not move the root
        }
    }
}

template <class K>
class NewtonKinds : public ::testing::Test {};
using NewtonKindList = ::testing::Types<KindScalarF64, KindAvx2F64, KindArm64F64>;
TYPED_TEST_SUITE(NewtonKinds, NewtonKindList);

TYPED_TEST(NewtonKinds, CubicRootsAndGradientsAgreeWithMpmath) {
    SolverTape st = newton_tape(3, 2, 0.0, 1e-12, 100, cubic_body);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    newton_cubic_batches<TypeParam>(st, e);
}

TEST(NewtonState, AGuessAtTheRootStopsAtOnceAndDescribesItsRowsInOrder) {
    SolverTape st = newton_tape(3, 2, 0.0, 1e-12, 100, cubic_body);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    EXPECT_TRUE(describe(e, st.block).empty());  // no state yet
    Workspace<KindScalarF64> ws(t);
    set_lanes(ws, st.in[0], {1.0});  // x^3 + x - 2 has the root 1
    set_lanes(ws, st.in[1], {2.0});
    set_lanes(ws, st.in[2], {1.0});
    forward(e.e, ws);
    ASSERT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
    const Rows rows = describe(e, st.block);
    EXPECT_EQ(rows, (Rows{{"iterations", {0.0}},
                          {"solution", {1.0}},
                          {"dy_dx_at_solution", {4.0}},
                          {"accuracy", {INFINITY}},
                          {"iters_per_lane", {0.0}},
                          {"converged", {1.0}}}));
}

// ---- Newton's stop rules, per lane ----------------------------------------------------------------

const double kInf = INFINITY;
const double kNaN = NAN;

struct NewtonLaneCase {
    const char* name;
    double tol;
    int32_t max_iter;
    double fallback;
    std::vector<double> p, guess;  // y = body(p, x) from the guess, lanes 0-3
    // Expected per lane; NaN: not checked. Compared exactly when `exact`, else to 1e-12.
    std::vector<double> solution, dy_dx, accuracy, iters, converged;
    int32_t iterations;                    // -1: not checked
    std::vector<std::string> lane_errors;  // "" none, else the -13 text of that lane
    bool exact = true;
    Body body = square_body;  // y = x^2 - p
    std::vector<double> a = {0.0};  // the third input, read by shift_body
    // The reverse seeds z with these per lane; after it each lane has the -13 text of the
    // forward's failure or, for a lane its forward solved, reverse_errors' text ("" none); the
    // adjoint of a, where dx_da is not NaN, is the seed times dx_da (to 1e-15).
    std::vector<double> seed = {1.0};
    std::vector<std::string> reverse_errors = {"", "", "", ""};
    std::vector<double> dx_da = {kNaN, kNaN, kNaN, kNaN};
};
void PrintTo(const NewtonLaneCase& c, std::ostream* os) { *os << c.name; }

void expect_lane(double got, double want, bool exact, const std::string& what) {
    if (std::isnan(want)) return;
    if (exact || std::isinf(want) || want == 0.0) {
        EXPECT_EQ(got, want) << what;
    } else {
        expect_rel(got, want, 1e-12, what);
    }
}

// (case, backend id the tape is compiled with or -1 for none): the body's replays run the kernels.
class NewtonLanes : public ::testing::TestWithParam<std::tuple<NewtonLaneCase, int>> {};

TEST_P(NewtonLanes, StateAndErrorsPerLane) {
    using K = KindAvx2F64;
    const NewtonLaneCase& c = std::get<0>(GetParam());
    const int id = std::get<1>(GetParam());
    if (id >= 0) VEXA_REQUIRE_BACKEND(static_cast<u32>(id));
    SolverTape st = newton_tape(3, 1, c.fallback, c.tol, c.max_iter, c.body);
    ScopedTape t(st.tape);
    compile_for(t, id);
    ScopedExec e(t);
    ReplayStats stats{};
    VEXAPI_Ctl_CBExecSetObservables(e, &stats);
    TablesWorkspace<K> ws(t);
    set_lanes(ws, st.in[0], c.p);
    set_lanes(ws, st.in[1], c.guess);
    set_lanes(ws, st.in[2], c.a);
    forward(e.e, ws);
    EXPECT_EQ(VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats) != 0, id >= 0);
    const NewtonState* s = newton_state(e, st.block);
    ASSERT_NE(s, nullptr) << "a Newton run always keeps its state";
    if (c.iterations >= 0) {
        EXPECT_EQ(s->iterations, c.iterations);
    }
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    const u64 check = cb_node_at(t, static_cast<u64>(st.block))->check_code;
    std::vector<ErrorRow> want;
    int first_failed = -1;
    for (int l = 0; l < 4; ++l)
        if (first_failed < 0 && !c.lane_errors[l].empty()) first_failed = l;
    for (int l = 0; l < 4; ++l) {
        const std::string lane = "lane " + std::to_string(l);
        expect_lane(s->solution[l], c.solution[l], c.exact, lane + " solution");
        EXPECT_EQ(ws.value(st.x, l), s->solution[l]) << lane;
        expect_lane(s->dy_dx_at_solution[l], c.dy_dx[l], c.exact, lane + " dy/dx");
        expect_lane(s->accuracy[l], c.accuracy[l], c.exact, lane + " accuracy");
        expect_lane(s->iters_per_lane[l], c.iters[l], true, lane + " iters");
        expect_lane(s->converged[l], c.converged[l], true, lane + " converged");
        const bool failed = !c.lane_errors[l].empty();
        if (failed) want.push_back({-13, st.block, c.lane_errors[l]});
        // The first failed lane ends the drive before z = x * 1: no lane's z is this forward's.
        EXPECT_EQ(ws.bool_byte(all_ok, l), first_failed >= 0 ? 0 : 1) << "lane " << l;
        EXPECT_EQ(ws.bool_byte(check, l), failed ? 0 : 1) << "lane " << l;
    }
    if (first_failed >= 0) want.push_back({-13, st.block, forward_ended(st.block, "solver", first_failed)});
    EXPECT_EQ(errors(e), want);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), want.empty() ? 0 : -13);
    // Every reverse over that forward reports it again, with the same lanes of the same bools; a
    // lane it solved whose adjoint through the root is not finite is flagged too.
    ws.begin_seeds();
    for (int l = 0; l < 4; ++l) ws.seed(st.z, l, c.seed[static_cast<size_t>(l) % c.seed.size()]);
    VEXAPI_Ctl_CBReverseBlock(e.e, ws.v, ws.d, &ws.flags, K::kind, 0);
    for (int l = 0; l < 4; ++l)
        if (!c.reverse_errors[l].empty()) want.push_back({-13, st.block, c.reverse_errors[l]});
    EXPECT_EQ(errors(e), want);
    for (int l = 0; l < 4; ++l) {
        const std::string lane = "lane " + std::to_string(l);
        const bool failed = !c.lane_errors[l].empty() || !c.reverse_errors[l].empty();
        EXPECT_EQ(ws.bool_byte(all_ok, l), first_failed >= 0 || failed ? 0 : 1) << lane;
        EXPECT_EQ(ws.bool_byte(check, l), failed ? 0 : 1) << lane;
        EXPECT_EQ(ws.value(st.x, l), s->solution[l]) << lane << ": the value is kept";
        if (!std::isnan(c.dx_da[l])) {
            expect_rel(ws.adjoint(st.in[2], l), c.seed[static_cast<size_t>(l) % c.seed.size()] * c.dx_da[l], 1e-15,
                       lane + " dx/da");
        }
        // A lane flagged for its adjoint's overflow: its parameters' adjoints hold what its text says,
        // an infinity (a), and NaN where the residual's partial is 0 (c, at the root x = a).
        if (c.reverse_errors[l] == kAdjointOverflow) {
            EXPECT_TRUE(std::isinf(ws.adjoint(st.in[2], l))) << lane;
            EXPECT_TRUE(std::isnan(ws.adjoint(st.in[0], l))) << lane;
        }
    }
}

const double kBelowOne = std::nextafter(1.0, 0.0);

INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonLanes,
    ::testing::Combine(::testing::Values(
        // Each lane halves x until its step drops below tol = 1: stops at 2, 5, 5 and 3, with the
        // slope at the x it hands out.
        NewtonLaneCase{"iteration_counts", 1.0, 100, 0.0, {0.0}, {6.0, 48.0, 48.0, 12.0},
                       {0.75, 0.75, 0.75, 0.75}, {1.5, 1.5, 1.5, 1.5}, {0.75, 0.75, 0.75, 0.75},
                       {2, 5, 5, 3}, {1, 1, 1, 1}, 5, {"", "", "", ""}},
        // |dx| = tol goes on; |dx| just below tol keeps the stepped value, with the derivative
        // there.
        NewtonLaneCase{"strict_tol", 0.5, 100, 0.0, {0.0}, {1.0, kBelowOne, 1.0, kBelowOne},
                       {0.25, kBelowOne / 2, 0.25, kBelowOne / 2}, {0.5, kBelowOne, 0.5, kBelowOne},
                       {0.25, kBelowOne / 2, 0.25, kBelowOne / 2}, {1, 0, 1, 0}, {1, 1, 1, 1}, 1,
                       {"", "", "", ""}},
        // max_iter 0: every lane takes the fallback, with dy/dx there.
        NewtonLaneCase{"max_iter_0", 1e-12, 0, 0.5, {2.0}, {1.0}, {0.5, 0.5, 0.5, 0.5}, {1.0, 1.0, 1.0, 1.0},
                       {kInf, kInf, kInf, kInf}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0,
                       {kMaxIter0, kMaxIter0, kMaxIter0, kMaxIter0}},
        // x^2 + 1 has no root: every lane runs out and takes the fallback.
        NewtonLaneCase{"no_root", 1e-12, 20, 3.0, {-1.0}, {0.5, 2.0, -1.5, 7.0}, {3.0, 3.0, 3.0, 3.0},
                       {6.0, 6.0, 6.0, 6.0}, {kNaN, kNaN, kNaN, kNaN}, {20, 20, 20, 20}, {0, 0, 0, 0}, 20,
                       {kMaxIter20, kMaxIter20, kMaxIter20, kMaxIter20}},
        // A flat start on lane 1 stops that lane at once; a guess at the root on lane 3 too.
        NewtonLaneCase{"flat_lane", 1e-12, 100, 9.0, {4.0, 4.0, 4.0, 4.0}, {3.0, 0.0, 1.0, 2.0},
                       {2.0, 0.0, 2.0, 2.0}, {4.0, 0.0, 4.0, 4.0}, {kNaN, kInf, kNaN, kInf},
                       {kNaN, 0, kNaN, 0}, {1, 0, 1, 1}, -1, {"", kFlat, "", ""}, false},
        // (x - a)^2 from a guess at its double root (lanes 0 and 3): the residual is exactly 0 and
        // so is dy/dx, so no adjoint passes through that root: flat, not converged. Lanes 1 and 2
        // halve their distance to a until the step drops below tol = 0.3.
        NewtonLaneCase{"flat_double_root_at_guess", 0.3, 100, 9.0, {1.0, 2.0, 3.0, 2.0}, {1.0, 1.0, 1.0, 2.0},
                       {1.0, 1.75, 2.75, 2.0}, {0.0, -0.5, -0.5, 0.0}, {kInf, 0.25, 0.25, kInf}, {0, 1, 2, 0},
                       {0, 1, 1, 0}, 2, {kFlatRoot, "", "", kFlatRoot}, true, double_root_body},
        // y = p - 2 does not read x: dy/dx is 0 everywhere, also on the lanes where the residual is
        // exactly 0 (p = 2), which stop at their guess as flat as the others (at a root no derivative
        // passes through; the others before any root).
        NewtonLaneCase{"flat_residual_without_x", 1e-12, 100, 9.0, {2.0, 3.0, 2.0, 1.5}, {0.5, 0.5, -4.0, 0.5},
                       {0.5, 0.5, -4.0, 0.5}, {0.0, 0.0, 0.0, 0.0}, {kInf, kInf, kInf, kInf}, {0, 0, 0, 0},
                       {0, 0, 0, 0}, 0, {kFlatRoot, kFlat, kFlatRoot, kFlat}, true, unread_x_body},
        // y = p (x - 1) converges to 1 on every lane, with dy/dx = p there; 1 / 1e-310 overflows, so the
        // reverse could pass no finite adjoint through lane 0's root: flat. Slopes of 1e-300 and 1e-20
        // are small, not flat.
        NewtonLaneCase{"subnormal_slope", 1e-12, 100, 9.0, {1e-310, 1e-300, 1e-20, 2.0}, {3.0},
                       {1.0, 1.0, 1.0, 1.0}, {1e-310, 1e-300, 1e-20, 2.0}, {kNaN, kNaN, kNaN, kNaN},
                       {kNaN, kNaN, kNaN, kNaN}, {0, 1, 1, 1}, -1, {kFlatRoot, "", "", ""}, false, sloped_body},
        // y = c (x - a) converges to a on every lane with dy/dx = c, whose reciprocal is finite. The
        // reverse seeds z with 2 and 1.5 on lanes 0 and 1, where c = 1e-308 and 6e-309: the adjoint
        // through the root, -seed / c, overflows, so both lanes are flagged after the reverse and
        // keep their values. Slopes of 1e-20 and 1e-300 with unit seeds pass dx/da = 1.
        NewtonLaneCase{"adjoint_overflow", 1e-12, 100, 9.0, {1e-308, 6e-309, 1e-20, 1e-300}, {1.0},
                       {0.5, 0.25, 3.0, -2.0}, {1e-308, 6e-309, 1e-20, 1e-300}, {kNaN, kNaN, kNaN, kNaN},
                       {kNaN, kNaN, kNaN, kNaN}, {1, 1, 1, 1}, -1, {"", "", "", ""}, false, shift_body,
                       {0.5, 0.25, 3.0, -2.0}, {2.0, 1.5, 1.0, 1.0},
                       {kAdjointOverflow, kAdjointOverflow, "", ""}, {kNaN, kNaN, 1.0, 1.0}}),
    ::testing::Values(-1, 13)),
    [](const ::testing::TestParamInfo<std::tuple<NewtonLaneCase, int>>& i) {
        const int id = std::get<1>(i.param);
        return std::string(std::get<0>(i.param).name) + (id >= 0 ? "_id" + std::to_string(id) : "_interpreted");
    });

TEST(NewtonReverse, AFlatLaneSeedsAnInfiniteAdjointOnItsOwnLaneOnlyAndIsReportedAgain) {
    using K = KindAvx2F64;
    SolverTape st = newton_tape(2, 1, 9.0, 1e-12, 100, square_body, false);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    Workspace<K> ws(t);
    const std::vector<double> p = {4.0, 4.0, 2.0, 9.0};
    set_lanes(ws, st.in[0], p);
    set_lanes(ws, st.in[1], {3.0, 0.0, 1.0, 2.0});
    forward(e.e, ws);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), -13);
    reverse(e.e, ws, st.z);
    EXPECT_EQ(errors(e), (std::vector<ErrorRow>{{-13, st.block, kFlat}}));
    for (int l = 0; l < 4; ++l) EXPECT_EQ(ws.bool_byte(VEXAPI_Ctl_TapeCbAllOkIdx(t), l), l == 1 ? 0 : 1);
    for (int l : {0, 2, 3}) expect_rel(ws.adjoint(st.in[0], l), 0.5 / std::sqrt(p[l]), 1e-12, "dx/dp");
    EXPECT_FALSE(std::isfinite(ws.adjoint(st.in[0], 1)));
}

// q = 2 p is computed before the block and x solves x^2 - q = 0 from 1; x is the output. Lane 1 (no
// root) runs out and lane 2 (a NaN p) stops at its first NaN: every reverse over that forward reports
// both again with the forward's text, and still carries the other lanes' adjoints back through q to
// p; a forward without failures clears it.
TEST(NewtonReverse, EveryReverseReportsTheForwardsFailedLanesUntilAGoodForward) {
    using K = KindAvx2F64;
    ModelRecorder m;
    Rec p = m.input(2.0), g = m.input(1.0);
    Rec q = m.op(MulTT, p, ModelRecorder::passive(2.0), 4.0);
    const int64_t blk = VEXAPI_Ctl_CBOpenNewton("newton");
    Rec x = m.input(2.0);
    Rec y = sub(m, mul(m, x, x), q);
    VEXAPI_Ctl_CBClose(static_cast<u64>(blk));
    const NewtonConfig cfg{x.code, y.code, g.code, 2.0, 1e-12, 40, 0};
    ASSERT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(blk), &cfg), 1);
    Rec z = x;
    mark_output(z);
    ScopedTape t(m.stop());
    ScopedExec e(t);
    Workspace<K> ws(t);
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    auto ok_lanes = [&] {
        std::vector<int> ok;
        for (int l = 0; l < 4; ++l) ok.push_back(ws.bool_byte(all_ok, l));
        return ok;
    };
    set_lanes(ws, g.code, {1.0});
    set_lanes(ws, p.code, {2.0, -1.0, NAN, 8.0});
    forward(e.e, ws);
    const std::vector<ErrorRow> failed = {{-13, blk, newton_ran_out(40, "1e-12")}, {-13, blk, newton_not_a_number(0)}};
    EXPECT_EQ(errors(e), failed);
    for (int pass = 0; pass < 2; ++pass) {
        reverse(e.e, ws, z.code);
        EXPECT_EQ(errors(e), failed) << "reverse " << pass;
        EXPECT_EQ(ok_lanes(), (std::vector<int>{1, 0, 0, 1})) << "reverse " << pass;
        expect_rel(ws.adjoint(p.code, 0), 0.5, 1e-12, "dx/dp lane 0");  // 1 / sqrt(2 p)
        expect_rel(ws.adjoint(p.code, 3), 0.25, 1e-12, "dx/dp lane 3");
    }
    set_lanes(ws, p.code, {2.0, 0.5, 4.5, 8.0});
    forward(e.e, ws);
    EXPECT_TRUE(errors(e).empty());
    reverse(e.e, ws, z.code);
    EXPECT_TRUE(errors(e).empty());
    EXPECT_EQ(ok_lanes(), (std::vector<int>{1, 1, 1, 1}));
    expect_rel(ws.adjoint(p.code, 1), 1.0, 1e-12, "dx/dp lane 1");
}

// ---- failures of the drive, the configuration and the kinds --------------------------------------

TEST(SolverErrors, UnconfiguredBlocksAndReversesWithoutAForward) {
    for (bool brent : {false, true}) {
        ModelRecorder m;
        Rec p = m.input(1.0);
        const int64_t blk = brent ? VEXAPI_Ctl_CBOpenBrent("b") : VEXAPI_Ctl_CBOpenNewton("n");
        ASSERT_EQ(blk, 1);
        Rec x = m.input(0.5);
        sub(m, x, p);
        VEXAPI_Ctl_CBClose(static_cast<u64>(blk));
        ScopedTape t(m.stop());
        ScopedExec e(t);
        Workspace<KindScalarF64> ws(t);
        forward(e.e, ws);
        EXPECT_EQ(errors(e), (std::vector<ErrorRow>{
                                 {brent ? -8 : -4, blk,
                                  brent ? "core Brent node driven unconfigured (VEXAPI_Ctl_CBBrentConfigure never ran)"
                                        : "core Newton node driven unconfigured (VEXAPI_Ctl_CBNewtonConfigure never "
                                          "ran)"}}));
        EXPECT_EQ(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(blk)), nullptr);
        reverse(e.e, ws, x.code);
        EXPECT_EQ(errors(e),
                  (std::vector<ErrorRow>{
                      {brent ? -8 : -4, blk,
                       brent ? "core Brent reverse without a prior forward on this workspace (or unconfigured node)"
                             : "core Newton reverse without a prior forward on this workspace (or unconfigured node)"}}));
        EXPECT_EQ(ws.bool_byte(VEXAPI_Ctl_TapeCbAllOkIdx(t)), 0);
    }
    // A configured block reversed before any forward on its record.
    SolverTape st = newton_tape(3, 2, 0.0, 1e-12, 100, cubic_body);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);
    reverse(e.e, ws, st.z);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), -4);
}

TEST(SolverErrors, AFailedStateAllocationIsLatched) {
    for (bool brent : {false, true}) {
        SolverTape st = brent ? brent_tape(3, 1, 2, 0.0, 1e-12, 100, linear_body)
                              : newton_tape(3, 2, 0.0, 1e-12, 100, cubic_body);
        ScopedTape t(st.tape);
        ScopedExec e(t);
        Workspace<KindScalarF64> ws(t);
        set_lanes(ws, st.in[0], {1.0});
        set_lanes(ws, st.in[1], {0.0});
        set_lanes(ws, st.in[2], {2.0});
        test_fail_nth_allocation(1);
        forward(e.e, ws);
        test_fail_nth_allocation(0);
        EXPECT_EQ(errors(e), (std::vector<ErrorRow>{{-5, st.block,
                                                      brent ? "core Brent per-run state allocation failed"
                                                            : "core Newton per-run state allocation failed"}}));
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
        VEXAPI_Ctl_ClearError();
        EXPECT_EQ(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(st.block)), nullptr);
    }
}

TEST(SolverConfigure, RefusesWhatIsNoBlockOfItsClassAndKeepsTheLastConfiguration) {
    NewtonConfig ncfg{};
    BrentConfig bcfg{};
    EXPECT_EQ(VEXAPI_Ctl_CBOpenNewton("n"), -1);  // nothing records
    EXPECT_EQ(VEXAPI_Ctl_CBOpenBrent("b"), -1);
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(1, &ncfg), 0);
    ModelRecorder m;
    Rec p = m.input(1.0);
    Rec g = m.input(2.0);
    const int64_t n = VEXAPI_Ctl_CBOpenNewton("n");
    Rec x = m.input(0.5);
    Rec y = sub(m, x, p);
    VEXAPI_Ctl_CBClose(static_cast<u64>(n));
    const int64_t b = VEXAPI_Ctl_CBOpenBrent(nullptr);
    VEXAPI_Ctl_CBClose(static_cast<u64>(b));
    Tape* tape = m.tape();
    EXPECT_EQ(cb_node_at(tape, static_cast<u64>(n))->supported_kinds, 0x45u);
    EXPECT_EQ(cb_node_at(tape, static_cast<u64>(b))->supported_kinds, 5u);
    EXPECT_EQ(VEXAPI_Ctl_CBNodeName(nullptr, static_cast<u64>(b)), nullptr);
    EXPECT_NE(cb_node_at(tape, static_cast<u64>(n))->check_code, 0u);

    ncfg = NewtonConfig{x.code, y.code, g.code, 1.0, 1e-9, 7, 0};
    bcfg = BrentConfig{x.code, y.code, g.code, p.code, 1.0, 1e-9, 7, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(n), nullptr), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(~u64{0}, &ncfg), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(99, &ncfg), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(0, &ncfg), 0);  // the root
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(b), &ncfg), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(n), &bcfg), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(n), &ncfg), 1);
    ncfg.max_iter = 9;
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(n), &ncfg), 1);
    EXPECT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(b), &bcfg), 1);
    const CBNewtonNode* nn = cb_node_at(tape, static_cast<u64>(n))->as_newton();
    ASSERT_NE(nn, nullptr);
    EXPECT_EQ(std::memcmp(&nn->config, &ncfg, sizeof ncfg), 0);
    EXPECT_EQ(cb_node_at(tape, static_cast<u64>(b))->as_brent()->config.hi, p.code);
    for (u64 code : {x.code, y.code, g.code, p.code}) EXPECT_TRUE(var_is_needed(tape, code));
    EXPECT_EQ(cb_node_at(tape, static_cast<u64>(n))->as_brent(), nullptr);
    EXPECT_EQ(cb_node_at(tape, static_cast<u64>(n))->as_lm(), nullptr);
    ScopedTape t(m.stop());
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(n), &ncfg), 0);  // no longer recording
}

// The kinds outside a block's mask are refused by the drive; a mask that admits an 8-lane kind
// (as a saved stream can carry) reaches the 8-lane instances, one without an instance is refused.
TEST(SolverKinds, MasksAndLaneCounts) {
    SolverTape st = newton_tape(3, 2, 0.0, 1e-12, 100, cubic_body);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    {
        Workspace<KindAvx512F64> ws(t);
        forward(e.e, ws);
        EXPECT_EQ(errors(e), (std::vector<ErrorRow>{
                                 {-1, st.block, "block does not support this workspace kind (supported_kinds miss)"}}));
    }
    CBNode* node = cb_node_at(t, static_cast<u64>(st.block));
    node->supported_kinds |= 1u << VEXAPI_WS_Avx512F64 | 1u << VEXAPI_WS_Avx512F32;
    newton_cubic_batches<KindAvx512F64>(st, e);

    Workspace<KindAvx512F32> wide(t);  // 16 lanes: no instance, in the forward and the reverse
    forward(e.e, wide);
    EXPECT_EQ(errors(e), (std::vector<ErrorRow>{{-1, st.block, "core Newton: unexpected workspace lane count"}}));
    Workspace<KindAvx2F64> four(t);
    set_lanes(four, st.in[0], {1.0});
    set_lanes(four, st.in[1], {2.0});
    forward(e.e, four);
    ASSERT_NE(newton_state(e, st.block), nullptr);
    reverse(e.e, wide, st.z);
    EXPECT_EQ(errors(e), (std::vector<ErrorRow>{{-1, st.block, "core Newton: unexpected workspace lane count"}}));
}

// ---- a Newton or a Brent nested in a Newton -----------------------------------------------------

// The outer Newton of the nested tests below (x with y = x + u - p = 0) around an inner Newton
// (from g0) or an inner Brent (on the bracket [g0, g1]) of u^3 + q u - x = 0.
struct NestedTape {
    Tape* tape = nullptr;
    int64_t outer = -1, inner = -1;
    u64 p = 0, q = 0, g0 = 0, g1 = 0, gout = 0, x = 0, z = 0;
};
NestedTape nested_tape(bool inner_brent) {
    NestedTape nt;
    ModelRecorder m;
    Rec p = m.input(1.0), q = m.input(1.0), g0 = m.input(0.0), g1 = m.input(3.0), gout = m.input(1.0);
    nt.outer = VEXAPI_Ctl_CBOpenNewton("outer");
    Rec x = m.input(0.5);
    nt.inner = inner_brent ? VEXAPI_Ctl_CBOpenBrent("inner") : VEXAPI_Ctl_CBOpenNewton("inner");
    Rec u = m.input(0.5);
    Rec h = sub(m, add(m, mul(m, mul(m, u, u), u), mul(m, q, u)), x);
    VEXAPI_Ctl_CBClose(static_cast<u64>(nt.inner));
    const NewtonConfig icfg{u.code, h.code, g0.code, 0.0, 1e-12, 100, 0};
    const BrentConfig bcfg{u.code, h.code, g0.code, g1.code, 0.0, 1e-15, 200, 0};
    EXPECT_EQ(inner_brent ? VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(nt.inner), &bcfg)
                          : VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(nt.inner), &icfg),
              1);
    Rec y = sub(m, add(m, x, u), p);
    VEXAPI_Ctl_CBClose(static_cast<u64>(nt.outer));
    const NewtonConfig ocfg{x.code, y.code, gout.code, 0.0, 1e-12, 100, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(nt.outer), &ocfg), 1);
    Rec z = x;  // the outer block is the tape's last step
    mark_output(z);
    nt.p = p.code, nt.q = q.code, nt.g0 = g0.code, nt.g1 = g1.code, nt.gout = gout.code, nt.x = x.code, nt.z = z.code;
    nt.tape = m.stop();
    return nt;
}

// Outer: x with y = x + u - p = 0, where u solves the inner u^3 + q u - x = 0 in the outer body,
// so u^3 + (q + 1) u - p = 0 and x = p - u. An inner Newton starts at u = 0, which is flat on lane
// 2 (q = 0); an inner Brent gets a bracket without a sign change on lane 2. That lane is flagged
// (an inner Brent leaves it without a solution); the outer solver goes on and solves the other
// lanes exactly, forward and reverse.
TEST(NestedSolvers, AnInnerLaneFailureLeavesTheOtherOuterLanesExact) {
    using K = KindAvx2F64;
    const std::vector<double> p = {1.5, 2.5, 0.7, 4.0}, q = {1.0, 2.0, 0.0, 3.0};
    for (bool brent : {false, true}) {
        SCOPED_TRACE(brent ? "inner Brent" : "inner Newton");
        const NestedTape nt = nested_tape(brent);
        ScopedTape t(nt.tape);
        ScopedExec e(t);
        Workspace<K> ws(t);
        set_lanes(ws, nt.p, p);
        set_lanes(ws, nt.q, q);
        set_lanes(ws, nt.g0, brent ? std::vector<double>{-3.0, -3.0, 5.0, -3.0} : std::vector<double>{0.0});
        set_lanes(ws, nt.g1, {3.0, 3.0, 6.0, 3.0});  // lane 2 of a bracket: u^3 - x > 0 on all of [5, 6]
        set_lanes(ws, nt.gout, {1.0});
        forward(e.e, ws);
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), brent ? -9 : -13);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), nt.inner);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorMessage(e), brent ? kNoBracket : kFlat);
        for (const ErrorRow& r : errors(e)) EXPECT_TRUE(r.block == nt.inner || r.block == nt.outer);
        const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
        for (int l = 0; l < 4; ++l) EXPECT_EQ(ws.bool_byte(all_ok, l), l == 2 ? 0 : 1) << "lane " << l;
        if (brent) {
            ASSERT_NE(brent_state(e, nt.inner), nullptr);
            EXPECT_TRUE(std::isnan(brent_state(e, nt.inner)->solution[2]));
        } else {
            EXPECT_EQ(newton_state(e, nt.inner)->converged[2], 0.0);
        }

        // The reverse reports lane 2 again, from the inner block's state, and still runs the others.
        reverse(e.e, ws, nt.z);
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), brent ? -9 : -13);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), nt.inner);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorMessage(e), brent ? kNoBracket : kFlat);
        for (int l = 0; l < 4; ++l) EXPECT_EQ(ws.bool_byte(all_ok, l), l == 2 ? 0 : 1) << "lane " << l;
        const auto& cubic = refs().cubic;
        ASSERT_GE(cubic.size(), 12u);
        for (int l : {0, 1, 3}) {
            const CubicRef& r = cubic[8 + l];  // u^3 + (q + 1) u - p
            ASSERT_EQ(r.P, q[l] + 1);
            ASSERT_EQ(r.Q, p[l]);
            const std::string lane = "lane " + std::to_string(l);
            expect_rel(ws.value(nt.x, l), p[l] - r.root, 1e-14, lane + " x");
            expect_rel(ws.adjoint(nt.p, l), 1.0 - r.dQ, 1e-12, lane + " dx/dp");
            expect_rel(ws.adjoint(nt.q, l), -r.dP, 1e-12, lane + " dx/dq");
            EXPECT_EQ(newton_state(e, nt.outer)->converged[l], 1.0) << lane;
        }
        if (brent) {
            EXPECT_EQ(newton_state(e, nt.outer)->converged[2], 0.0);  // NaN from the inner block
        }
    }
}

// ---- Brent ------------------------------------------------------------------------------------

template <class K>
class BrentKinds : public ::testing::Test {};
using BrentKindList = ::testing::Types<KindScalarF64, KindAvx2F64, KindAvx512F64>;
TYPED_TEST_SUITE(BrentKinds, BrentKindList);

// cos(x) = p x on [0, 2], the reference cases in batches of the kind's lanes; avx512-f64 through
// a mask widened the way a saved stream can carry it.
TYPED_TEST(BrentKinds, CosineRootsAndGradientsAgreeWithMpmath) {
    using K = TypeParam;
    SolverTape st = brent_tape(3, 1, 2, -1.0, 1e-15, 100, cosine_body);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    if (K::kind == VEXAPI_WS_Avx512F64) cb_node_at(t, static_cast<u64>(st.block))->supported_kinds |= 1u << K::kind;
    const auto& cosine = refs().cosine;
    ASSERT_GE(cosine.size(), 8u);
    for (size_t first = 0; first < 8; first += K::W) {
        Workspace<K> ws(t);
        std::vector<double> p;
        for (int l = 0; l < K::W; ++l) p.push_back(cosine[first + l].p);
        set_lanes(ws, st.in[0], p);
        set_lanes(ws, st.in[1], {0.0});
        set_lanes(ws, st.in[2], {2.0});
        forward(e.e, ws);
        ASSERT_EQ(VEXAPI_Ctl_CBExecError(e), 0) << VEXAPI_Ctl_CBExecErrorMessage(e);
        const BrentState* s = brent_state(e, st.block);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->lanes, K::W);
        EXPECT_GT(s->iterations, 0);
        for (int l = 0; l < K::W; ++l) {
            const CosineRef& r = cosine[first + l];
            const std::string what = "case " + std::to_string(first + l);
            expect_rel(ws.value(st.x, l), r.root, 1e-14, what + " root");
            EXPECT_EQ(s->solution[l], ws.value(st.x, l)) << what;
            EXPECT_EQ(ws.value(st.z, l), ws.value(st.x, l)) << what;
            EXPECT_LE(s->iters_per_lane[l], s->iterations) << what;
            EXPECT_TRUE(std::isfinite(s->accuracy[l])) << what;  // |xm| (wide when f(b) hit 0 exactly)
            expect_rel(s->dy_dx_at_solution[l], -std::sin(r.root) - r.p, 1e-12, what + " dy/dx");
        }
        reverse(e.e, ws, st.z);
        ASSERT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
        for (int l = 0; l < K::W; ++l) {
            expect_rel(ws.adjoint(st.in[0], l), cosine[first + l].dp, 1e-12, "dx/dp case " + std::to_string(first + l));
            EXPECT_EQ(ws.adjoint(st.in[1], l), 0.0);
            EXPECT_EQ(ws.adjoint(st.in[2], l), 0.0);
        }
    }
    const Rows rows = describe(e, st.block);
    EXPECT_EQ(row_names(rows),
              (std::vector<std::string>{"iterations", "solution", "dy_dx_at_solution", "accuracy", "iters_per_lane"}));
    EXPECT_EQ(rows[1].second.size(), static_cast<size_t>(K::W));
}

// Every step of zeroin (bisection first, then secant and inverse quadratic steps) on an exactly
// computed cubic: the lanes stop after the same evaluations and at the same points as the
// reference transcription.
TEST(BrentSteps, CubicStopsWhereTheReferenceTranscriptionStops) {
    using K = KindAvx2F64;
    SolverTape st = brent_tape(4, 2, 3, NAN, 1e-14, 100, cubic_body);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    const auto& cubic = refs().cubic;
    for (size_t first = 0; first < 8; first += K::W) {
        Workspace<K> ws(t);
        std::vector<double> P, Q;
        int most = 0;
        for (int l = 0; l < K::W; ++l) {
            P.push_back(cubic[first + l].P);
            Q.push_back(cubic[first + l].Q);
            most = std::max(most, cubic[first + l].brent_steps);
        }
        set_lanes(ws, st.in[0], P);
        set_lanes(ws, st.in[1], Q);
        set_lanes(ws, st.in[2], {-3.0});
        set_lanes(ws, st.in[3], {3.0});
        forward(e.e, ws);
        ASSERT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
        const BrentState* s = brent_state(e, st.block);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->iterations, most);
        for (int l = 0; l < K::W; ++l) {
            const CubicRef& r = cubic[first + l];
            EXPECT_EQ(s->iters_per_lane[l], r.brent_steps) << "case " << first + l;
            EXPECT_EQ(s->solution[l], r.brent_root) << "case " << first + l;
            expect_rel(s->solution[l], r.root, 1e-14, "case " + std::to_string(first + l));
        }
    }
}

// y = x - p on four lanes: ends of the bracket that are roots, a lane without a sign change, and
// lanes that run out (flagged).
TEST(BrentLanes, EndsNoBracketAndRunningOut) {
    using K = KindAvx2F64;
    SolverTape st = brent_tape(3, 1, 2, 7.0, 1e-12, 100, linear_body);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    Workspace<K> ws(t);
    set_lanes(ws, st.in[0], {0.25, 0.5, 1.0, -3.0});
    set_lanes(ws, st.in[1], {0.25, -1.0, 0.0, -4.0});  // lane 0: f(lo) = 0
    set_lanes(ws, st.in[2], {1.0, 0.5, 3.0, 0.0});     // lane 1: f(hi) = 0
    forward(e.e, ws);
    ASSERT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
    const BrentState* s = brent_state(e, st.block);
    ASSERT_NE(s, nullptr);
    const double want[4] = {0.25, 0.5, 1.0, -3.0};
    for (int l = 0; l < 4; ++l) {
        EXPECT_NEAR(s->solution[l], want[l], 1e-12) << "lane " << l;
        EXPECT_EQ(s->dy_dx_at_solution[l], 1.0) << "lane " << l;
    }
    for (int l : {0, 1}) {
        EXPECT_EQ(s->solution[l], want[l]);
        EXPECT_EQ(s->accuracy[l], 0.0);
        EXPECT_EQ(s->iters_per_lane[l], 0.0);
    }

    // Lane 2 loses its sign change: -9 on that lane only, which is left without a solution while
    // the others are solved; the state stays. The drive ends there, before z = x * 1, so every
    // lane is flagged, and the reverse reports the forward's end again.
    set_lanes(ws, st.in[1], {0.25, -1.0, 2.0, -4.0});
    forward(e.e, ws);
    const std::vector<ErrorRow> ended = {{-9, st.block, kNoBracket}, {-9, st.block, forward_ended(st.block, "solver", 2)}};
    EXPECT_EQ(errors(e), ended);
    ASSERT_NE(brent_state(e, st.block), nullptr);
    EXPECT_TRUE(std::isnan(brent_state(e, st.block)->solution[2]));
    for (int l = 0; l < 4; ++l) {
        if (l == 2) EXPECT_TRUE(std::isnan(ws.value(st.x, l)));
        else EXPECT_NEAR(ws.value(st.x, l), want[l], 1e-12) << "lane " << l;
    }
    for (int l = 0; l < 4; ++l) EXPECT_EQ(ws.bool_byte(all_ok, l), 0);
    reverse(e.e, ws, st.z);
    EXPECT_EQ(errors(e), ended);

    // One step (a bisection) is not enough: every open lane takes the fallback and keeps |xm| of
    // its last step, and is flagged: it holds no root of this replay. The drive ends there.
    SolverTape one = brent_tape(3, 1, 2, 7.0, 1e-12, 1, linear_body);
    ScopedTape t1(one.tape);
    ScopedExec e1(t1);
    Workspace<K> w1(t1);
    set_lanes(w1, one.in[0], {0.0, 1.0, 0.5, -2.0});
    set_lanes(w1, one.in[1], {-1.0, 0.0, 0.5, -3.0});  // lane 2: f(lo) = 0
    set_lanes(w1, one.in[2], {3.0, 4.0, 9.0, 1.0});
    forward(e1.e, w1);
    EXPECT_EQ(errors(e1), (std::vector<ErrorRow>{{-9, one.block, kBrentRanOut},
                                                 {-9, one.block, kBrentRanOut},
                                                 {-9, one.block, kBrentRanOut},
                                                 {-9, one.block, forward_ended(one.block, "solver", 0)}}));
    const BrentState* s1 = brent_state(e1, one.block);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(s1->iterations, 1);
    const double acc[4] = {2.0, 2.0, 0.0, 2.0};
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(s1->solution[l], l == 2 ? 0.5 : 7.0) << "lane " << l;
        EXPECT_EQ(w1.value(one.x, l), s1->solution[l]) << "lane " << l;
        EXPECT_EQ(s1->accuracy[l], acc[l]) << "lane " << l;
        EXPECT_EQ(s1->iters_per_lane[l], l == 2 ? 0.0 : 1.0) << "lane " << l;
        EXPECT_EQ(w1.bool_byte(VEXAPI_Ctl_TapeCbAllOkIdx(t1), l), 0);
    }
}

// y = x^3 - p, the block the tape's last step: lane 0's bracket [0, 2] has its root 0 at an end
// and lane 2's [-1, 1] reaches it by its first bisection, where dy/dx = 0: no adjoint passes
// through either root, so both lanes are flagged after the forward and again after the reverse,
// keep their roots and take the infinite adjoint the reverse gives them; lanes 1 (root 2 inside
// [0, 3]) and 3 (root 1 at the end of [1, 2]) are solved with their derivatives. Interpreted and
// on a tape compiled for the avx2 family, whose kernels replay the body.
class BrentFlatRoots : public ::testing::TestWithParam<int> {};

TEST_P(BrentFlatRoots, AreFlaggedAfterTheForwardAndTheReverse) {
    using K = KindAvx2F64;
    const int id = GetParam();
    if (id >= 0) VEXA_REQUIRE_BACKEND(static_cast<u32>(id));
    const Body cube = [](ModelRecorder& m, const std::vector<Rec>& in, Rec x) {
        return sub(m, mul(m, mul(m, x, x), x), in[0]);
    };
    SolverTape st = record_solver(
        3, VEXAPI_Ctl_CBOpenBrent, cube,
        [](const SolverTape& r) {
            const BrentConfig cfg{r.x, r.y, r.in[1], r.in[2], 7.0, 1e-14, 100, 0};
            ASSERT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(r.block), &cfg), 1);
        },
        false);
    ScopedTape t(st.tape);
    compile_for(t, id);
    ScopedExec e(t);
    ReplayStats stats{};
    VEXAPI_Ctl_CBExecSetObservables(e, &stats);
    TablesWorkspace<K> ws(t);
    set_lanes(ws, st.in[0], {0.0, 8.0, 0.0, 1.0});
    set_lanes(ws, st.in[1], {0.0, 0.0, -1.0, 1.0});
    set_lanes(ws, st.in[2], {2.0, 3.0, 1.0, 2.0});
    const std::vector<ErrorRow> want = {{-9, st.block, kBrentFlat}, {-9, st.block, kBrentFlat}};
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    const std::vector<int> ok = {0, 1, 0, 1};
    forward(e.e, ws);
    EXPECT_EQ(VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats) != 0, id >= 0);
    EXPECT_EQ(errors(e), want);
    const BrentState* s = brent_state(e, st.block);
    ASSERT_NE(s, nullptr);
    const double root[4] = {0.0, 2.0, 0.0, 1.0}, slope[4] = {0.0, 12.0, 0.0, 3.0};
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(ws.bool_byte(all_ok, l), ok[l]) << "lane " << l;
        expect_rel(s->solution[l], root[l], 1e-14, "root lane " + std::to_string(l));
        EXPECT_EQ(ws.value(st.x, l), s->solution[l]) << "lane " << l;
        expect_rel(s->dy_dx_at_solution[l], slope[l], 1e-12, "dy/dx lane " + std::to_string(l));
    }
    EXPECT_EQ(s->solution[0], 0.0);  // the end of the bracket
    EXPECT_EQ(s->iters_per_lane[0], 0.0);
    EXPECT_EQ(s->solution[2], 0.0);  // the first bisection
    EXPECT_EQ(s->iters_per_lane[2], 1.0);
    reverse(e.e, ws, st.z);
    EXPECT_EQ(errors(e), want);
    for (int l = 0; l < 4; ++l) EXPECT_EQ(ws.bool_byte(all_ok, l), ok[l]) << "lane " << l;
    for (int l : {0, 2}) EXPECT_TRUE(std::isinf(ws.adjoint(st.in[0], l))) << "lane " << l;
    expect_rel(ws.adjoint(st.in[0], 1), 1.0 / 12.0, 1e-12, "dx/dp lane 1");
    expect_rel(ws.adjoint(st.in[0], 3), 1.0 / 3.0, 1e-12, "dx/dp lane 3");
}

INSTANTIATE_TEST_SUITE_P(Backends, BrentFlatRoots, ::testing::Values(-1, 13),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return i.param >= 0 ? "id" + std::to_string(i.param) : std::string("interpreted");
                         });

// ---- Brent's failed lanes, per lane -------------------------------------------------------------

// Inputs p, lo, hi: y = (x - p)^3, a triple root at p.
Rec triple_root_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) {
    Rec s = sub(m, x, in[0]);
    return mul(m, mul(m, s, s), s);
}
// Inputs p, lo, hi: y = sqrt(x) - sqrt(p), NaN wherever x or p is negative.
Rec sqrt_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) {
    return sub(m, m.op(SqrtT, x, std::sqrt(x.value)), m.op(SqrtT, in[0], std::sqrt(in[0].value)));
}
// Inputs p, lo, hi: y = x - p + 0 sqrt(x^2 - 1), NaN inside (-1, 1) only.
Rec nan_inside_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) {
    Rec w = sub(m, mul(m, x, x), ModelRecorder::passive(1.0));
    Rec r = m.op(SqrtT, w, std::sqrt(w.value));
    return add(m, sub(m, x, in[0]), m.op(MulTT, ModelRecorder::passive(0.0), r, 0.0 * r.value));
}
// Inputs p, lo, hi: y = x p - 1.
Rec reciprocal_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) {
    return sub(m, mul(m, x, in[0]), ModelRecorder::passive(1.0));
}

// ---- what a Newton lane that found no root says ---------------------------------------------------

// Inputs p, guess, a: y = 1 - exp(-x) - p, which levels off at 1 - p as x grows: no root for p >= 1.
Rec plateau_body(ModelRecorder& m, const std::vector<Rec>& in, Rec x) {
    Rec e = m.op(ExpT, mul(m, ModelRecorder::passive(-1.0), x), std::exp(-x.value));
    return sub(m, sub(m, ModelRecorder::passive(1.0), e), in[0]);
}

struct NewtonTextCase {
    const char* name;
    Body body;
    std::vector<double> p, guess;          // lanes 0-3
    std::vector<std::string> lane_errors;  // "" none, else the -13 text of that lane
};
void PrintTo(const NewtonTextCase& c, std::ostream* os) { *os << c.name; }

// A lane that met a NaN says so (at the iteration it met it, and takes the fallback), not that it ran
// out; a lane whose |f| levelled off away from 0 as df/dx vanished says f does not reach 0 where its
// steps led; a lane flat at its start, with no such history, keeps the flat text.
class NewtonLaneTexts : public ::testing::TestWithParam<NewtonTextCase> {};

TEST_P(NewtonLaneTexts, SayWhatTheSolveSaw) {
    using K = KindAvx2F64;
    const NewtonTextCase& c = GetParam();
    constexpr double fallback = 7.0;
    SolverTape st = newton_tape(3, 1, fallback, 1e-12, 100, c.body, false);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    TablesWorkspace<K> ws(t);
    set_lanes(ws, st.in[0], c.p);
    set_lanes(ws, st.in[1], c.guess);
    set_lanes(ws, st.in[2], {0.0});
    forward(e.e, ws);
    std::vector<ErrorRow> want;
    for (int l = 0; l < 4; ++l)
        if (!c.lane_errors[l].empty()) want.push_back({-13, st.block, c.lane_errors[l]});
    EXPECT_EQ(errors(e), want);
    for (int l = 0; l < 4; ++l) {
        if (c.lane_errors[l].rfind("core Newton: a NaN", 0) == 0) {
            EXPECT_EQ(ws.value(st.x, l), fallback) << l;
        }
    }
}

const std::string kLevelled =
    "core Newton: df/dx vanished on this lane where |f| had levelled off at 0.2, away from 0: f does not reach 0 "
    "where the steps led (as with a target the model cannot reach). Value: the frozen iterate, not a root.";

INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonLaneTexts,
    ::testing::Values(
        // sqrt(x) - sqrt(p): from 9 the first step lands on -3 (NaN at iteration 1); a NaN p at once.
        NewtonTextCase{"nan", sqrt_body, {1.0, 1.0, kNaN, 1.0}, {2.0, 9.0, 4.0, 1.0},
                       {"", newton_not_a_number(1), newton_not_a_number(0), ""}},
        // Above the plateau (p = 1.2) the steps run out along it until exp(-x) is 0; from 800, where
        // exp(-x) is 0 already, nothing is known of f beyond its start.
        NewtonTextCase{"plateau", plateau_body, {0.5, 1.2, 1.2, 0.999}, {0.0, 0.0, 800.0, 0.0},
                       {"", kLevelled, kFlat, ""}}),
    [](const ::testing::TestParamInfo<NewtonTextCase>& info) { return std::string(info.param.name); });

struct BrentLaneCase {
    const char* name;
    Body body;
    double tol;
    int32_t max_iter;
    double fallback;
    std::vector<double> p, lo, hi;  // lanes 0-3
    // Expected per lane: the root (NaN: NaN, compared exactly when `exact` else to 1e-12), the
    // adjoint dx/dp of the solved lanes (NaN: not checked) and the -9 text ("" none).
    std::vector<double> root, dx_dp;
    std::vector<std::string> lane_errors;
    bool exact = false;
    std::vector<double> a = {0.0};  // the fourth input, read by shift_body
    // The reverse seeds z with these per lane; after it each lane its forward solved has
    // reverse_errors' -9 text ("" none); the adjoint of a, where dx_da is not NaN, is the seed
    // times dx_da (to 1e-15).
    std::vector<double> seed = {1.0};
    std::vector<std::string> reverse_errors = {"", "", "", ""};
    std::vector<double> dx_da = {kNaN, kNaN, kNaN, kNaN};
};
void PrintTo(const BrentLaneCase& c, std::ostream* os) { *os << c.name; }

// (case, backend id or -1): the block is the tape's last step, so only the failed lanes are flagged,
// after the forward and again after the reverse, each keeping its value; the other lanes are solved,
// forward and reverse.
class BrentLanesTable : public ::testing::TestWithParam<std::tuple<BrentLaneCase, int>> {};

TEST_P(BrentLanesTable, FailedLanesAreFlaggedAndKeepTheirValues) {
    using K = KindAvx2F64;
    const BrentLaneCase& c = std::get<0>(GetParam());
    const int id = std::get<1>(GetParam());
    if (id >= 0) VEXA_REQUIRE_BACKEND(static_cast<u32>(id));
    SolverTape st = record_solver(
        4, VEXAPI_Ctl_CBOpenBrent, c.body,
        [&](const SolverTape& r) {
            const BrentConfig cfg{r.x, r.y, r.in[1], r.in[2], c.fallback, c.tol, c.max_iter, 0};
            ASSERT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(r.block), &cfg), 1);
        },
        false);
    ScopedTape t(st.tape);
    compile_for(t, id);
    ScopedExec e(t);
    ReplayStats stats{};
    VEXAPI_Ctl_CBExecSetObservables(e, &stats);
    TablesWorkspace<K> ws(t);
    set_lanes(ws, st.in[0], c.p);
    set_lanes(ws, st.in[1], c.lo);
    set_lanes(ws, st.in[2], c.hi);
    set_lanes(ws, st.in[3], c.a);
    std::vector<ErrorRow> want;
    for (int l = 0; l < 4; ++l)
        if (!c.lane_errors[l].empty()) want.push_back({-9, st.block, c.lane_errors[l]});
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    forward(e.e, ws);
    EXPECT_EQ(VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats) != 0, id >= 0);
    EXPECT_EQ(errors(e), want);
    const BrentState* s = brent_state(e, st.block);
    ASSERT_NE(s, nullptr);
    double x[4];
    for (int l = 0; l < 4; ++l) {
        const std::string lane = "lane " + std::to_string(l);
        x[l] = ws.value(st.x, l);
        EXPECT_EQ(ws.bool_byte(all_ok, l), c.lane_errors[l].empty() ? 1 : 0) << lane;
        if (std::isnan(c.root[l])) {
            EXPECT_TRUE(std::isnan(x[l])) << lane << ": " << x[l];
        } else if (c.exact) {
            EXPECT_EQ(x[l], c.root[l]) << lane;
        } else {
            expect_rel(x[l], c.root[l], 1e-12, lane + " root");
        }
        EXPECT_TRUE(std::isnan(s->solution[l]) ? std::isnan(x[l]) : s->solution[l] == x[l]) << lane;
    }
    ws.begin_seeds();
    for (int l = 0; l < 4; ++l) ws.seed(st.z, l, c.seed[static_cast<size_t>(l) % c.seed.size()]);
    VEXAPI_Ctl_CBReverseBlock(e.e, ws.v, ws.d, &ws.flags, K::kind, 0);
    for (int l = 0; l < 4; ++l)
        if (!c.reverse_errors[l].empty()) want.push_back({-9, st.block, c.reverse_errors[l]});
    EXPECT_EQ(errors(e), want);
    for (int l = 0; l < 4; ++l) {
        const std::string lane = "lane " + std::to_string(l);
        const bool failed = !c.lane_errors[l].empty() || !c.reverse_errors[l].empty();
        const double seed = c.seed[static_cast<size_t>(l) % c.seed.size()];
        EXPECT_EQ(ws.bool_byte(all_ok, l), failed ? 0 : 1) << lane;
        EXPECT_TRUE(std::isnan(x[l]) ? std::isnan(ws.value(st.x, l)) : ws.value(st.x, l) == x[l]) << lane;
        if (!std::isnan(c.dx_dp[l])) expect_rel(ws.adjoint(st.in[0], l), seed * c.dx_dp[l], 1e-10, lane + " dx/dp");
        if (!std::isnan(c.dx_da[l])) expect_rel(ws.adjoint(st.in[3], l), seed * c.dx_da[l], 1e-15, lane + " dx/da");
        // A lane flagged for its adjoint's overflow: its parameters' adjoints hold what its text says,
        // an infinity (a), and NaN where the residual's partial is 0 (c, at the root x = a).
        if (c.reverse_errors[l] == kBrentAdjointOverflow) {
            EXPECT_TRUE(std::isinf(ws.adjoint(st.in[3], l))) << lane;
            EXPECT_TRUE(std::isnan(ws.adjoint(st.in[0], l))) << lane;
        }
        // No lane reads as good with an adjoint that is not finite.
        if (!failed) {
            EXPECT_TRUE(std::isfinite(ws.adjoint(st.in[0], l))) << lane;
            EXPECT_TRUE(std::isfinite(ws.adjoint(st.in[3], l))) << lane;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrentLanesTable,
    ::testing::Combine(
        ::testing::Values(
            // x^2 - p with max_iter 2: lanes 0 and 3 run out and hold the fallback 1 (residual -1 on
            // lane 0); lane 1's root is the end 2 of its bracket, lane 2 bisects onto 2.
            BrentLaneCase{"ran_out", square_body, 1e-12, 2, 1.0, {2.0, 4.0, 4.0, 2.0}, {0.0, 2.0, 0.0, 1.0},
                          {3.0, 3.0, 4.0, 2.0}, {1.0, 2.0, 2.0, 1.0}, {kNaN, 0.25, 0.25, kNaN},
                          {kBrentRanOut, "", "", kBrentRanOut}, true},
            // (x - p)^3 on [0, 3] with tol 1e-13: zeroin needs more than 100 steps at this triple root,
            // so every lane runs out and holds the fallback -99 (where dy/dx is large and finite).
            BrentLaneCase{"ran_out_triple_root", triple_root_body, 1e-13, 100, -99.0, {1.0, 1.0, 2.0, 0.5}, {0.0},
                          {3.0}, {-99.0, -99.0, -99.0, -99.0}, {kNaN, kNaN, kNaN, kNaN},
                          {kBrentRanOut, kBrentRanOut, kBrentRanOut, kBrentRanOut}, true},
            // sqrt(x) - sqrt(p): at p = -1 every residual is NaN (lane 0), and lo = -1 makes one end NaN
            // (lane 2): neither is searched, each holds the fallback 7. Lanes 1 and 3 find x = p.
            BrentLaneCase{"nan_residual_at_an_end", sqrt_body, 1e-14, 100, 7.0, {-1.0, 4.0, 4.0, 1.0},
                          {0.0, 0.0, -1.0, 0.0}, {3.0, 9.0, 9.0, 4.0}, {7.0, 4.0, 7.0, 1.0}, {kNaN, 1.0, kNaN, 1.0},
                          {kBrentNotFinite, "", kBrentNotFinite, ""}},
            // x - p + 0 sqrt(x^2 - 1): lane 0's first bisection lands at -0.5, inside the bracket where
            // the residual is NaN: the lane stops there with the fallback 7. The other brackets have no
            // NaN inside.
            BrentLaneCase{"nan_residual_inside", nan_inside_body, 1e-14, 100, 7.0, {1.5, 1.5, 2.5, -1.5},
                          {-3.0, 1.0, 2.0, -2.0}, {2.0, 2.0, 3.0, -1.0}, {7.0, 1.5, 2.5, -1.5}, {kNaN, 1.0, 1.0, 1.0},
                          {kBrentNotFinite, "", "", ""}},
            // x p - 1 with max_iter 1 and a NaN fallback: lanes 0 and 2 run out onto the NaN (and its NaN
            // residual); lanes 1 and 3 have their roots 1 / p at an end.
            BrentLaneCase{"nan_fallback", reciprocal_body, 1e-12, 1, NAN, {3.0, 1.0, 4.0, 0.5}, {0.0, 1.0, 0.0, 2.0},
                          {1.0, 2.0, 1.0, 3.0}, {kNaN, 1.0, kNaN, 2.0}, {kNaN, -1.0, kNaN, -4.0},
                          {kBrentNotFinite, "", kBrentNotFinite, ""}, true},
            // p (x - 1) on [0, 3]: every lane finds 1, where dy/dx = p; 1 / 1e-310 overflows, so lane 0
            // is flat there. Slopes of 1e-300 and 1e-20 are small, not flat.
            BrentLaneCase{"subnormal_slope", sloped_body, 1e-14, 100, 7.0, {1e-310, 1e-300, 1e-20, 2.0}, {0.0},
                          {3.0}, {1.0, 1.0, 1.0, 1.0}, {kNaN, 0.0, 0.0, 0.0}, {kBrentFlat, "", "", ""}},
            // c (x - a) on [a - 1, a + 2]: every lane finds a, where dy/dx = c has a finite reciprocal.
            // The reverse seeds z with 2 and 1.5 on lanes 0 and 1, where c = 1e-308 and 6e-309: the
            // adjoint through the root, -seed / c, overflows, so both lanes are flagged after the
            // reverse and keep their values. Slopes of 1e-20 and 1e-300 with unit seeds pass dx/da = 1.
            BrentLaneCase{"adjoint_overflow", shift_body, 1e-14, 100, 7.0, {1e-308, 6e-309, 1e-20, 1e-300},
                          {-0.5, -0.75, 2.0, -3.0}, {2.5, 2.25, 5.0, 0.0}, {0.5, 0.25, 3.0, -2.0},
                          {kNaN, kNaN, kNaN, kNaN}, {"", "", "", ""}, false, {0.5, 0.25, 3.0, -2.0},
                          {2.0, 1.5, 1.0, 1.0}, {kBrentAdjointOverflow, kBrentAdjointOverflow, "", ""},
                          {kNaN, kNaN, 1.0, 1.0}}),
        ::testing::Values(-1, 13)),
    [](const ::testing::TestParamInfo<std::tuple<BrentLaneCase, int>>& i) {
        const int id = std::get<1>(i.param);
        return std::string(std::get<0>(i.param).name) + (id >= 0 ? "_id" + std::to_string(id) : "_interpreted");
    });

// ---- x made before the block ------------------------------------------------------------------

enum class Solver { Newton, Brent };
void PrintTo(Solver s, std::ostream* os) { *os << (s == Solver::Newton ? "Newton" : "Brent"); }

// x^3 + P x - Q = 0 (inputs P, Q, then the guess, or the bracket's ends), solved by Newton from a
// guess or by Brent on a bracket, with x made as `made`; the output z = x * 1.
SolverTape cubic_solver_tape(Solver solver, XMade made) {
    return solver == Solver::Newton ? newton_tape(3, 2, 0.0, 1e-12, 100, cubic_body, true, made)
                                    : brent_tape(4, 2, 3, 0.0, 1e-14, 100, cubic_body, true, made);
}

// One run per lane: the errors of the forwards and the reverse, the root, z, dy/dx at the root, and
// the adjoints of P, Q, x, of g (the input x is computed from, when it is) and of the guess or the
// bracket's low end.
struct RootRun {
    std::vector<ErrorRow> errors;
    std::vector<double> x, z, dy_dx, dP, dQ, dx, dg, dstart;
    bool used_compiled = false;
};

// Two forwards (the second over the adjoints the first left) and one reverse with z seeded 1, on a
// fresh workspace with P and Q per lane, the guess 1 or the bracket [-3, 3].
template <class K>
RootRun drive_cubic(const SolverTape& st, Solver solver, const std::vector<double>& P, const std::vector<double>& Q) {
    TablesWorkspace<K> ws(st.tape);
    ScopedExec e(st.tape);
    ReplayStats stats{};
    VEXAPI_Ctl_CBExecSetObservables(e, &stats);
    set_lanes(ws, st.in[0], P);
    set_lanes(ws, st.in[1], Q);
    set_lanes(ws, st.in[2], {solver == Solver::Newton ? 1.0 : -3.0});
    if (solver == Solver::Brent) set_lanes(ws, st.in[3], {3.0});
    RootRun r;
    for (int pass = 0; pass < 2; ++pass) {
        forward(e.e, ws);
        for (const ErrorRow& row : errors(e)) r.errors.push_back(row);
    }
    r.used_compiled = VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats) != 0;
    // Newton's and Brent's states begin alike.
    const auto* s = static_cast<const BrentState*>(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(st.block)));
    reverse(e.e, ws, st.z);
    for (const ErrorRow& row : errors(e)) r.errors.push_back(row);
    r.used_compiled = r.used_compiled && VEXAPI_Ctl_WSLastReverseUsedCompiled(&stats) != 0;
    for (int l = 0; l < K::W; ++l) {
        r.x.push_back(ws.value(st.x, l));
        r.z.push_back(ws.value(st.z, l));
        r.dy_dx.push_back(s ? s->dy_dx_at_solution[l] : kNaN);
        r.dP.push_back(ws.adjoint(st.in[0], l));
        r.dQ.push_back(ws.adjoint(st.in[1], l));
        r.dx.push_back(ws.adjoint(st.x, l));
        r.dg.push_back(st.g ? ws.adjoint(st.g, l) : 0.0);
        r.dstart.push_back(ws.adjoint(st.in[2], l));
    }
    return r;
}

// (solver, where x is made, backend id the tapes are compiled with or -1): the reference cubics
// solved with x made before the block converge as with x made inside it, bit for bit, interpreted
// and on the kernels (whose workspace kind the drives use); the roots agree with mpmath, dx/dP and
// dx/dQ with central differences of a re-solve, and nothing flows back to x's own making.
class XMadeBefore : public ::testing::TestWithParam<std::tuple<Solver, XMade, int>> {};

TEST_P(XMadeBefore, SolvesAsXMadeInside) {
    const auto [solver, made, id] = GetParam();
    if (id >= 0) VEXA_REQUIRE_BACKEND(static_cast<u32>(id));
    SolverTape before = cubic_solver_tape(solver, made), inside = cubic_solver_tape(solver, XMade::Inside),
               plain = cubic_solver_tape(solver, made);
    ScopedTape tb(before.tape), ti(inside.tape), tp(plain.tape);
    compile_for(tb, id);
    compile_for(ti, id);
    with_workspace_kind(workspace_kind_of_id(id), [&](auto k) {
        using K = decltype(k);
        const auto& cubic = refs().cubic;
        std::vector<double> P, Q;
        for (int l = 0; l < K::W; ++l) {
            P.push_back(cubic[static_cast<size_t>(l)].P);
            Q.push_back(cubic[static_cast<size_t>(l)].Q);
        }
        // x made before, against x made inside (compiled alike) and against the same tape never
        // compiled.
        const RootRun got = drive_cubic<K>(before, solver, P, Q), inside_run = drive_cubic<K>(inside, solver, P, Q),
                      interpreted = drive_cubic<K>(plain, solver, P, Q);
        EXPECT_EQ(got.errors, std::vector<ErrorRow>{});
        EXPECT_EQ(got.used_compiled, id >= 0);
        EXPECT_EQ(inside_run.used_compiled, id >= 0);
        EXPECT_FALSE(interpreted.used_compiled);
        for (const RootRun* want : {&inside_run, &interpreted}) {
            EXPECT_EQ(want->errors, std::vector<ErrorRow>{});
            const std::pair<const std::vector<double>*, const std::vector<double>*> same[] = {
                {&got.x, &want->x},   {&got.z, &want->z},   {&got.dy_dx, &want->dy_dx},      {&got.dP, &want->dP},
                {&got.dQ, &want->dQ}, {&got.dx, &want->dx}, {&got.dstart, &want->dstart}};
            for (const auto& [g, w] : same)
                for (int l = 0; l < K::W; ++l)
                    EXPECT_TRUE(same_bits((*g)[l], (*w)[l])) << "lane " << l << ": " << (*g)[l] << " for " << (*w)[l];
        }
        // Central differences of a re-solve, each input moved on every lane at once.
        auto moved = [&](std::vector<double> v, double sign) {
            for (double& e : v) e += sign * 1e-6 * std::max(1.0, std::fabs(e));
            return v;
        };
        const RootRun p_up = drive_cubic<K>(before, solver, moved(P, 1), Q),
                      p_down = drive_cubic<K>(before, solver, moved(P, -1), Q),
                      q_up = drive_cubic<K>(before, solver, P, moved(Q, 1)),
                      q_down = drive_cubic<K>(before, solver, P, moved(Q, -1));
        for (int l = 0; l < K::W; ++l) {
            const CubicRef& r = cubic[static_cast<size_t>(l)];
            const std::string lane = "lane " + std::to_string(l);
            expect_rel(got.x[l], r.root, 1e-14, lane + " root");
            EXPECT_EQ(got.z[l], got.x[l]) << lane;
            expect_rel(got.dy_dx[l], 3 * r.root * r.root + r.P, 1e-12, lane + " dy/dx");
            expect_rel(got.dP[l], r.dP, 1e-12, lane + " dx/dP");
            expect_rel(got.dQ[l], r.dQ, 1e-12, lane + " dx/dQ");
            const double hP = 1e-6 * std::max(1.0, std::fabs(P[l])), hQ = 1e-6 * std::max(1.0, std::fabs(Q[l]));
            expect_rel(got.dP[l], (p_up.z[l] - p_down.z[l]) / (2 * hP), 1e-6, lane + " dx/dP against differences");
            expect_rel(got.dQ[l], (q_up.z[l] - q_down.z[l]) / (2 * hQ), 1e-6, lane + " dx/dQ against differences");
            // x's value on entering the block moves nothing: no adjoint reaches x, g or the start.
            EXPECT_EQ(got.dx[l], 0.0) << lane;
            EXPECT_EQ(got.dg[l], 0.0) << lane;
            EXPECT_EQ(got.dstart[l], 0.0) << lane;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XMadeBefore,
    ::testing::Combine(::testing::Values(Solver::Newton, Solver::Brent),
                       ::testing::Values(XMade::BeforeInput, XMade::BeforeComputed), ::testing::Values(-1, 16, 13, 0)),
    [](const ::testing::TestParamInfo<std::tuple<Solver, XMade, int>>& i) {
        const int id = std::get<2>(i.param);
        return std::string(std::get<0>(i.param) == Solver::Newton ? "newton" : "brent") +
               (std::get<1>(i.param) == XMade::BeforeInput ? "_input" : "_computed") +
               (id >= 0 ? "_id" + std::to_string(id) : "_interpreted");
    });

TEST(BrentKindsRefused, Arm64IsNotInTheMask) {
    SolverTape st = brent_tape(3, 1, 2, 0.0, 1e-12, 100, linear_body);
    ScopedTape t(st.tape);
    ScopedExec e(t);
    Workspace<KindArm64F64> ws(t);
    forward(e.e, ws);
    EXPECT_EQ(errors(e), (std::vector<ErrorRow>{
                             {-1, st.block, "block does not support this workspace kind (supported_kinds miss)"}}));
    cb_node_at(t, static_cast<u64>(st.block))->supported_kinds |= 1u << VEXAPI_WS_Arm64F64;
    forward(e.e, ws);
    EXPECT_EQ(errors(e), (std::vector<ErrorRow>{{-1, st.block, "core Brent: unexpected workspace lane count"}}));
}

}  // namespace
