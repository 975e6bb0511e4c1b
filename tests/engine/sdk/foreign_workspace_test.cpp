// A session drives only a workspace made for its own tape: a workspace of another session is
// refused by every member that takes one (forward, reverse, the error queries), for a tape of the
// same shape as well as a larger one, with nothing replayed and the workspace still serving its
// own session; a replica() of the workspace's session (the same tape) drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sdk/sdk_model.h"
#include "vexaNG/VEXAWorkSpace.h"

using namespace vexaNG;
using vexang::testing_support::SdkModel;

namespace {

using K = VEXAAvx2F64;
using WS = VEXAWorkSpace<K, 0>;
constexpr unsigned L = K::lanes;

enum class Driver { SameShape, Larger, Replica };
enum class Op { Forward, Reverse, IsAnyError, Errors };

// The model's output d = (sin x + z exp(xy)) / (y + 2) with the frozen z = 0.75, and its gradient.
struct Closed {
    double d, dx, dy;
};
Closed closed(double x, double y) {
    const double z = 0.75, b = std::exp(x * y), c = std::sin(x) + z * b, q = y + 2.0;
    return {c / q, (std::cos(x) + z * b * y) / q, z * b * x / q - c / (q * q)};
}

double xIn(unsigned j) { return j == L - 1 ? 5.0 : 0.5 + 0.25 * j; }  // x < 3 fails in the last lane
double yIn(unsigned j) { return -0.25 - 0.125 * j; }

std::shared_ptr<VEXAFunctions> record(SdkModel& m, bool larger) {
    auto s = VEXAFunctions::create();
    s->startRecording();
    m.record();
    if (larger) {
        // A second run of products over fresh cells: every double bank grows.
        double* p = m.cell(1.5);
        VEXAPI_MarkAsInput(p);
        for (int i = 0; i < 200; ++i) {
            double* q = m.cell(*p * 1.0001);
            VEXAPI_Mtc(p, 1.0001, q);
            p = q;
            if (i % 50 == 49) VEXAPI_CheckPoint();
        }
        VEXAPI_MarkAsOutput(p);
    }
    s->stopRecording();
    return s;
}

void expectModel(WS& ws, const SdkModel& m, bool gradients) {
    const auto out = ws.val(m.out);
    const auto gx = ws.diff(m.x);
    const auto gy = ws.diff(m.y);
    for (unsigned j = 0; j < L; ++j) {
        const Closed want = closed(xIn(j), yIn(j));
        EXPECT_NEAR(out[j], want.d, 1e-13 * std::fabs(want.d)) << "lane " << j;
        if (!gradients) continue;
        EXPECT_NEAR(gx[j], want.dx, 1e-13 * std::fabs(want.dx)) << "lane " << j;
        EXPECT_NEAR(gy[j], want.dy, 1e-13 * std::fabs(want.dy)) << "lane " << j;
    }
}

const char* opName(Op op) {
    switch (op) {
        case Op::Forward: return "vexaNG::VEXAFunctions::forward";
        case Op::Reverse: return "vexaNG::VEXAFunctions::reverse";
        case Op::IsAnyError: return "VEXAWorkSpace::isAnyError";
        case Op::Errors: return "VEXAWorkSpace::openCheckCursor";
    }
    return "?";
}

class ForeignWorkspace : public ::testing::TestWithParam<std::tuple<Driver, Op>> {};

TEST_P(ForeignWorkspace, OnlyTheSessionOfTheWorkspacesTapeDrivesIt) {
    const auto [driver, op] = GetParam();
    SdkModel ma;
    auto a = record(ma, false);
    auto ws = a->createWorkSpace<K>();
    for (unsigned j = 0; j < L; ++j) {  // a first run at other inputs
        ws->setVal(ma.x, j, 0.125);
        ws->setVal(ma.y, j, 0.5);
    }
    a->forward(*ws);
    const double before = ws->val(ma.out)[0];

    SdkModel mb;
    std::shared_ptr<VEXAFunctions> b = driver == Driver::Replica ? a->replica() : record(mb, driver == Driver::Larger);
    if (driver == Driver::Larger) {
        ASSERT_GT(VEXAPI_Ctl_TapeBankCount(b->tape(), ma.out & 15), VEXAPI_Ctl_TapeBankCount(a->tape(), ma.out & 15));
    }

    for (unsigned j = 0; j < L; ++j) {
        ws->setVal(ma.x, j, xIn(j));
        ws->setVal(ma.y, j, yIn(j));
    }
    if (op != Op::Forward) a->forward(*ws);  // the values the reverse and the checks read
    ws->setDiffAllLanes(ma.out, 1.0);

    const auto call = [&, op = op] {
        switch (op) {
            case Op::Forward: b->forward(*ws); break;
            case Op::Reverse: b->reverse(*ws); break;
            case Op::IsAnyError: EXPECT_TRUE(WS::isAnyError(*b, *ws, L - 1)); break;
            case Op::Errors: WS::openCheckCursor(*b, *ws, -1, false); break;
        }
    };
    if (driver == Driver::Replica) {
        ASSERT_NO_THROW(call());
        if (op == Op::Forward) expectModel(*ws, ma, false);
        if (op == Op::Reverse) expectModel(*ws, ma, true);
    } else {
        std::string said = "<nothing thrown>";
        try {
            call();
        } catch (const std::logic_error& e) {
            said = e.what();
        }
        EXPECT_EQ(said, std::string(opName(op)) +
                            ": the workspace was made for another tape (a workspace serves only the tape of the "
                            "session that created it, and replica() sessions of that session) -- drive it through "
                            "the session that made it, or create one for this tape with this session's "
                            "createWorkSpace(). " +
                            (op == Op::Forward || op == Op::Reverse ? "Nothing was replayed." : "Nothing was read."));
        // Nothing replayed: the output is still that of the first run, the seed reached no input.
        if (op == Op::Forward) {
            EXPECT_EQ(ws->val(ma.out)[0], before);
        }
        for (unsigned j = 0; j < L; ++j) EXPECT_EQ(ws->diff(ma.x)[j], 0.0) << "lane " << j;
    }

    // The workspace's own session still gives its values, gradients and checks on it.
    a->forward(*ws);
    ws->setDiffAllLanes(ma.out, 1.0);
    a->reverse(*ws);
    expectModel(*ws, ma, true);
    EXPECT_TRUE(WS::isAnyError(*a, *ws, L - 1));
    EXPECT_FALSE(WS::isAnyError(*a, *ws, 0));
    EXPECT_NE(WS::openCheckCursor(*a, *ws, L - 1, true).current, nullptr);
}

std::string rowName(const ::testing::TestParamInfo<std::tuple<Driver, Op>>& info) {
    static const char* const kDrivers[] = {"SameShapeTape", "LargerTape", "Replica"};
    static const char* const kOps[] = {"Forward", "Reverse", "IsAnyError", "Errors"};
    return std::string(kDrivers[static_cast<int>(std::get<0>(info.param))]) +
           kOps[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Sdk, ForeignWorkspace,
                         ::testing::Combine(::testing::Values(Driver::SameShape, Driver::Larger, Driver::Replica),
                                            ::testing::Values(Op::Forward, Op::Reverse, Op::IsAnyError, Op::Errors)),
                         rowName);

}  // namespace
