// A drive that a solver's lane error ends: on p = 4, -1, 9, 16, x^2 - p = 0 has no root on lane 1.
// Where the tape goes on after the failing block, neither the forward nor a reverse over it
// computes anything past that block, so every lane reads as failed, with a record naming the
// block and the lane; where the block is the tape's last step, only lane 1 is flagged and the
// other lanes keep their roots and derivatives.
#include <cmath>

#include "blocks/cb_solver_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

using K = KindAvx2F64;

const std::vector<double> kP = {4.0, -1.0, 9.0, 16.0};
const std::vector<double> kGoodP = {4.0, 1.0, 9.0, 16.0};
constexpr double kUnset = -7.0;  // what the outputs hold before any forward reaches them

// From 1, Newton's first step on x^2 + 1 lands on the flat point 0.
const char* const kNewtonFlat =
    "core Newton: lane bailed on df/dx == 0 (flat objective) without converging. Its value is the frozen iterate, "
    "not a root, and the residual may be large. Improve the initial guess.";
const char* const kBrentNoBracket =
    "core Brent: bracket [lo, hi] does not straddle a sign change (f(lo)*f(hi) > 0) on this lane";

struct DriveEndCase {
    const char* name;
    int blocks;       // 1: x solves x^2 = p; 2: then w solves w^2 = x (w = p^(1/4))
    bool brent;       // the first block is a Brent on the bracket [0, 5]
    bool tail;        // out = (last root) * 1 follows the blocks; else the last root is the output
};

struct DriveEndTape {
    Tape* tape = nullptr;
    u64 p = 0, guess = 0, lo = 0, hi = 0, out = 0;
    int64_t first = -1;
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
        if (b == 0) r.first = blk;
        root = target = x;
    }
    Rec out = c.tail ? m.op(MulTT, root, ModelRecorder::passive(1.0), root.value) : root;
    mark_output(out);
    r.out = out.code;
    r.tape = m.stop();
    return r;
}

class DriveEnd : public ::testing::TestWithParam<DriveEndCase> {};

TEST_P(DriveEnd, EveryLaneTheDriveDidNotComputeIsFlaggedAfterTheForwardAndTheReverse) {
    const DriveEndCase& c = GetParam();
    DriveEndTape r = record(c);
    ScopedTape t(r.tape);
    ScopedExec e(t);
    Workspace<K> ws(t);
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    const u64 check = cb_node_at(t, static_cast<u64>(r.first))->check_code;
    auto lanes_of = [&](u64 code) {
        std::vector<int> v;
        for (int l = 0; l < 4; ++l) v.push_back(ws.bool_byte(code, l));
        return v;
    };
    const char* name = c.brent ? "brent" : "newton";
    const ErrorRow lane_error{c.brent ? -9 : -13, r.first, c.brent ? kBrentNoBracket : kNewtonFlat};
    const bool stops_short = c.tail || c.blocks == 2;  // something follows the failing block
    const std::vector<ErrorRow> want =
        stops_short ? std::vector<ErrorRow>{lane_error, {lane_error.code, r.first, forward_ended(r.first, name, 1)}}
                    : std::vector<ErrorRow>{lane_error};
    const std::vector<int> ok = stops_short ? std::vector<int>{0, 0, 0, 0} : std::vector<int>{1, 0, 1, 1};
    const double power = c.blocks == 2 ? 0.25 : 0.5;

    set_lanes(ws, r.p, kP);
    set_lanes(ws, r.guess, {1.0});
    set_lanes(ws, r.lo, {0.0});
    set_lanes(ws, r.hi, {5.0});
    if (c.tail)
        for (int l = 0; l < 4; ++l) ws.set_value(r.out, l, kUnset);
    forward(e.e, ws);
    EXPECT_EQ(errors(e), want);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), lane_error.code);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), r.first);
    EXPECT_EQ(lanes_of(all_ok), ok);
    EXPECT_EQ(lanes_of(check), (std::vector<int>{1, 0, 1, 1}));  // the block's own bool: its failed lane
    for (int l : {0, 2, 3}) {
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
        // The forward's failure first, never "without a prior forward".
        EXPECT_EQ(errors(e), want);
        EXPECT_EQ(lanes_of(all_ok), ok);
        EXPECT_EQ(lanes_of(check), (std::vector<int>{1, 0, 1, 1}));
        for (int l : {0, 2, 3}) {
            const double d = stops_short ? 0.0 : power * std::pow(kP[l], power - 1.0);
            EXPECT_NEAR(ws.adjoint(r.p, l), d, 1e-12) << "lane " << l;
        }
    }

    // A forward without failures clears it all, and its reverse carries every lane.
    set_lanes(ws, r.p, kGoodP);
    forward(e.e, ws);
    EXPECT_TRUE(errors(e).empty());
    reverse(e.e, ws, r.out);
    EXPECT_TRUE(errors(e).empty());
    EXPECT_EQ(lanes_of(all_ok), (std::vector<int>{1, 1, 1, 1}));
    for (int l = 0; l < 4; ++l) {
        EXPECT_NEAR(ws.value(r.out, l), std::pow(kGoodP[l], power), 1e-12) << "lane " << l;
        EXPECT_NEAR(ws.adjoint(r.p, l), power * std::pow(kGoodP[l], power - 1.0), 1e-12) << "lane " << l;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriveEnd,
                         ::testing::Values(DriveEndCase{"one_newton", 1, false, true},
                                           DriveEndCase{"two_newtons", 2, false, true},
                                           DriveEndCase{"two_newtons_last", 2, false, false},
                                           DriveEndCase{"brent", 1, true, true},
                                           DriveEndCase{"newton_last", 1, false, false},
                                           DriveEndCase{"brent_last", 1, true, false}),
                         [](const ::testing::TestParamInfo<DriveEndCase>& i) { return std::string(i.param.name); });

}  // namespace
