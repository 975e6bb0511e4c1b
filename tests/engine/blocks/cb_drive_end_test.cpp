// A drive that a solver's lane errors end: on p = 4, -1, -4, 16, x^2 - p = 0 has no root on lanes
// 1 and 2. Where the tape goes on after the failing block, neither the forward nor a reverse over
// it computes anything past that block, so every lane reads as failed, with a record naming the
// block and the first failed lane; every reverse over that forward reports each of its records
// again, with the same lanes of the same bools; a block that forward did not reach has no state
// of it (not converged on every lane, NaN figures). Where the failing block is the tape's last
// step, only lanes 1 and 2 are flagged and the other lanes keep their roots and derivatives. All
// of it interpreted and on tapes compiled for the AVX2 family (the JIT, id 13, and the C source
// backend, id 1), whose kernels replay the gaps.
#include <cmath>

#include "blocks/cb_solver_fixture.h"
#include "host_isa.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

using K = KindAvx2F64;

const std::vector<double> kP = {4.0, -1.0, -4.0, 16.0};
const std::vector<double> kGoodP = {4.0, 1.0, 9.0, 16.0};
constexpr double kUnset = -7.0;  // what the outputs hold before any forward reaches them

// From 1, Newton's first step on x^2 + 1 lands on the flat point 0; on x^2 + 4 it never settles.
const char* const kNewtonFlat =
    "core Newton: lane bailed on df/dx == 0 (flat objective) without converging. Its value is the frozen iterate, "
    "not a root, and the residual may be large. Improve the initial guess.";
const char* const kNewtonRanOut =
    "core Newton: lane hit max_iter without converging. Its value is the RECORD-TIME root (the stall fallback), "
    "not a solution of this replay. |dx| < tol is ABSOLUTE. Raise tol or max_iter.";
const char* const kBrentNoBracket =
    "core Brent: bracket [lo, hi] does not straddle a sign change (f(lo)*f(hi) > 0) on this lane";

struct DriveEndCase {
    const char* name;
    int blocks;       // 1: x solves x^2 = p; 2: then w solves w^2 = x (w = p^(1/4))
    bool brent;       // the first block is a Brent on the bracket [0, 5]
    bool tail;        // out = (last root) * 1 follows the blocks; else the last root is the output
};

void PrintTo(const DriveEndCase& c, std::ostream* os) { *os << c.name; }

struct DriveEndTape {
    Tape* tape = nullptr;
    u64 p = 0, guess = 0, lo = 0, hi = 0, out = 0;
    int64_t first = -1, second = -1;  // the blocks' node indexes (-1: no second block)
};

DriveEndTape record(const DriveEndCase& c) {
    DriveEndTape r;
    ModelRecorder m;
    Rec p = m.input(4.0), g = m.input(1.0), lo = m.input(0.0), hi = m.input(5.0);
    r.p = p.code, r.guess = g.code, r.lo = lo.code, r.hi = hi.code;
    Rec target = p;
    Rec root{};
    for (int b = 0; b < c.blocks; ++b) {
        const bool brent = c.brent && b == 0;
        const int64_t blk = brent ? VEXAPI_Ctl_CBOpenBrent("brent") : VEXAPI_Ctl_CBOpenNewton("newton");
        Rec x = m.input(std::sqrt(target.value));
        Rec y = sub(m, mul(m, x, x), target);
        VEXAPI_Ctl_CBClose(static_cast<u64>(blk));
        if (brent) {
            const BrentConfig cfg{x.code, y.code, lo.code, hi.code, 0.0, 1e-14, 100, 0};
            EXPECT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(blk), &cfg), 1);
        } else {
            const NewtonConfig cfg{x.code, y.code, g.code, 0.0, 1e-14, 60, 0};
            EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(blk), &cfg), 1);
        }
        (b == 0 ? r.first : r.second) = blk;
        root = target = x;
    }
    Rec out = c.tail ? m.op(MulTT, root, ModelRecorder::passive(1.0), root.value) : root;
    mark_output(out);
    r.out = out.code;
    r.tape = m.stop();
    return r;
}

using Lanes = std::vector<int>;

Rows describe(CBExec* e, int64_t block) {
    Rows rows;
    VEXAPI_Ctl_CBDescribeState(e, static_cast<u64>(block), &rows, collect_row);
    return rows;
}

// A Newton block's converged row, or the rows of a block the last forward did not reach.
std::vector<double> converged_row(CBExec* e, int64_t block) {
    for (const auto& [name, values] : describe(e, block))
        if (name == "converged") return values;
    return {};
}

void expect_unreached(CBExec* e, int64_t block) {
    EXPECT_EQ(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)), nullptr);
    const Rows rows = describe(e, block);
    std::vector<std::string> names;
    for (const auto& [name, values] : rows) {
        names.push_back(name);
        for (double x : values) {
            if (name == "converged") {
                EXPECT_EQ(x, 0.0) << name;
            } else {
                EXPECT_TRUE(std::isnan(x)) << name << " " << x;
            }
        }
        EXPECT_EQ(values.size(), name == "iterations" ? 1u : 4u) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"iterations", "solution", "dy_dx_at_solution", "accuracy",
                                               "iters_per_lane", "converged"}));
}

class DriveEnd : public ::testing::TestWithParam<std::tuple<DriveEndCase, u32>> {};

TEST_P(DriveEnd, EveryFailureOfTheForwardIsReportedAfterTheForwardAndEveryReverse) {
    const DriveEndCase& c = std::get<0>(GetParam());
    const u32 id = std::get<1>(GetParam());  // 0: interpreted
    if (id) VEXA_REQUIRE_BACKEND(id);
    DriveEndTape r = record(c);
    ScopedTape t(r.tape);
    if (id) {
        const auto backend = static_cast<VEXAPI_CompileBackend>(id);
        EXPECT_GT(VEXAPI_Ctl_TapeCompile(t, 0, VEXAPI_Ctl_TapeCheckPointCount(t), backend), 0u);
        EXPECT_GT(VEXAPI_Ctl_TapeCompileReverse(t, backend), 0u);
    }
    ScopedExec e(t);
    ReplayStats stats{};
    VEXAPI_Ctl_CBExecSetObservables(e, &stats);
    TablesWorkspace<K> ws(t);
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    const u64 check = cb_node_at(t, static_cast<u64>(r.first))->check_code;
    auto lanes_of = [&](u64 code) {
        Lanes v;
        for (int l = 0; l < 4; ++l) v.push_back(ws.bool_byte(code, l));
        return v;
    };
    const double power = c.blocks == 2 ? 0.25 : 0.5;
    auto drive = [&](const std::vector<double>& p) {
        set_lanes(ws, r.p, p);
        set_lanes(ws, r.guess, {1.0});
        set_lanes(ws, r.lo, {0.0});
        set_lanes(ws, r.hi, {5.0});
        if (c.tail)
            for (int l = 0; l < 4; ++l) ws.set_value(r.out, l, kUnset);
        forward(e.e, ws);
    };
    auto expect_good = [&]() {
        EXPECT_TRUE(errors(e).empty());
        EXPECT_EQ(lanes_of(all_ok), (Lanes{1, 1, 1, 1}));
        for (int l = 0; l < 4; ++l) {
            EXPECT_NEAR(ws.value(r.out, l), std::pow(kGoodP[l], power), 1e-12) << "lane " << l;
            EXPECT_NEAR(ws.adjoint(r.p, l), power * std::pow(kGoodP[l], power - 1.0), 1e-12) << "lane " << l;
        }
        for (int64_t b : {r.first, r.second}) {
            if (b < 0) continue;
            EXPECT_NE(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(b)), nullptr);
            if (!c.brent || b != r.first) {
                EXPECT_EQ(converged_row(e, b), (std::vector<double>{1, 1, 1, 1})) << "block " << b;
            }
        }
    };

    // A good drive first: the second block then holds a state of its own.
    drive(kGoodP);
    EXPECT_EQ(id != 0, VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats) != 0);
    reverse(e.e, ws, r.out);
    EXPECT_EQ(id != 0, VEXAPI_Ctl_WSLastReverseUsedCompiled(&stats) != 0);
    expect_good();

    const char* name = c.brent ? "brent" : "newton";
    const bool stops_short = c.tail || c.blocks == 2;  // something follows the failing block
    std::vector<ErrorRow> want = {{c.brent ? -9 : -13, r.first, c.brent ? kBrentNoBracket : kNewtonFlat},
                                  {c.brent ? -9 : -13, r.first, c.brent ? kBrentNoBracket : kNewtonRanOut}};
    if (stops_short) want.push_back({want[0].code, r.first, forward_ended(r.first, name, 1)});
    const Lanes failed = {1, 0, 0, 1};
    const Lanes ok = stops_short ? Lanes{0, 0, 0, 0} : failed;

    drive(kP);
    auto expect_failed = [&]() {
        EXPECT_EQ(errors(e), want);
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), want[0].code);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), r.first);
        EXPECT_EQ(lanes_of(all_ok), ok);
        EXPECT_EQ(lanes_of(check), failed);  // the block's own bool: its failed lanes
        if (!c.brent) {
            EXPECT_EQ(converged_row(e, r.first), (std::vector<double>{1, 0, 0, 1}));
        }
        // The block after the failing one never ran on this forward: no state of it is current.
        if (r.second >= 0) expect_unreached(e, r.second);
    };
    expect_failed();
    for (int l : {0, 3}) {
        // What the drive reached holds this forward's values; the rest holds none of them.
        if (!stops_short) {
            EXPECT_NEAR(ws.value(r.out, l), std::pow(kP[l], power), 1e-12) << "lane " << l;
        } else if (c.tail) {
            EXPECT_EQ(ws.value(r.out, l), kUnset) << "lane " << l;
        }
    }

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("reverse " + std::to_string(pass));
        reverse(e.e, ws, r.out);
        // Every failure of the forward, each lane's, never "without a prior forward".
        expect_failed();
        for (int l : {0, 3}) {
            const double d = stops_short ? 0.0 : power * std::pow(kP[l], power - 1.0);
            EXPECT_NEAR(ws.adjoint(r.p, l), d, 1e-12) << "lane " << l;
        }
    }

    // A forward without failures clears it all, and its reverse carries every lane.
    drive(kGoodP);
    reverse(e.e, ws, r.out);
    expect_good();
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<DriveEndCase, u32>>& i) {
    const u32 id = std::get<1>(i.param);
    return std::string(std::get<0>(i.param).name) + (id ? "_id" + std::to_string(id) : "_interpreted");
}

INSTANTIATE_TEST_SUITE_P(Cases, DriveEnd,
                         ::testing::Combine(::testing::Values(DriveEndCase{"one_newton", 1, false, true},
                                                              DriveEndCase{"two_newtons", 2, false, true},
                                                              DriveEndCase{"two_newtons_last", 2, false, false},
                                                              DriveEndCase{"brent", 1, true, true},
                                                              DriveEndCase{"brent_then_newton", 2, true, false},
                                                              DriveEndCase{"newton_last", 1, false, false},
                                                              DriveEndCase{"brent_last", 1, true, false}),
                                            ::testing::Values(0u, 13u, 1u)),
                         case_name);

}  // namespace
