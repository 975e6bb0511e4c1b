// createWorkSpace<K>() on a tape with a solver block: refused with std::invalid_argument, naming
// the block and the kinds it and every block take, exactly on the kinds the block's kind mask
// lacks; on every other kind the workspace replays the solve (values and implicit adjoints against
// the closed forms on every lane). Newton, Brent and Levenberg-Marquardt blocks, each recorded on
// the SDK's cells as a client records them, on each of the four lane kinds; a tape with two
// blocks names the first that refuses, and a loaded tape is refused as the recorded one.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vexaNG/VEXAFunctions.h"

using namespace vexaNG;

namespace {

enum Solver { kNewton, kBrent, kLM };
enum Kind { kScalar, kAvx2, kAvx512, kArm64 };

const char* const kSolverNames[] = {"newton", "brent", "lm"};
const char* const kKindNames[] = {"Scalar", "Avx2", "Avx512", "Arm64"};
const int32_t kKindCodes[] = {VEXAPI_WS_ScalarF64, VEXAPI_WS_Avx2F64, VEXAPI_WS_Avx512F64, VEXAPI_WS_Arm64F64};

// The double-precision kinds each block replays on, as the engine documents them.
bool takes(Solver s, Kind k) {
    switch (s) {
        case kNewton:
        case kLM: return k != kAvx512;
        case kBrent: return k == kScalar || k == kAvx2;
    }
    return false;
}
const char* kindList(Solver s) {
    return s == kBrent ? "VEXAScalarF64 and VEXAAvx2F64" : "VEXAScalarF64, VEXAAvx2F64 and VEXAArm64F64";
}

struct Recorded {
    std::shared_ptr<VEXAFunctions> session;
    int64_t block = -1;
    uint64_t a = 0, b = 0, lo = 0, hi = 0, z = 0;
};

// Inputs a (and b for the fit); the block solves for x; the output z = 2 x is recorded after it.
//   newton: x^2 - a = 0 from the guess a      z = 2 sqrt(a)      dz/da = 1 / sqrt(a)
//   brent:  x^3 - a = 0 on [lo, hi] = [0, 10]  z = 2 cbrt(a)      dz/da = 2 / (3 x^2)
//   lm:     min (x - a)^2 + (2 x - b)^2        z = 2 (a + 2 b) / 5 dz/da = 2/5, dz/db = 4/5
void recordBlock(Solver s, Recorded& r) {
    NgReal a{2.0}, b{3.0}, lo{0.0}, hi{10.0};
    r.a = VEXAPI_MarkAsInput(&a.value);
    if (s == kLM) r.b = VEXAPI_MarkAsInput(&b.value);
    if (s == kBrent) {
        r.lo = VEXAPI_MarkAsInput(&lo.value);
        r.hi = VEXAPI_MarkAsInput(&hi.value);
    }
    r.block = s == kNewton  ? VEXAPI_Ctl_CBOpenNewton("newton")
              : s == kBrent ? VEXAPI_Ctl_CBOpenBrent("brent")
                            : VEXAPI_Ctl_CBOpenLM("lm");
    ASSERT_GE(r.block, 0);
    const double start = s == kNewton ? std::sqrt(a.value) : s == kBrent ? std::cbrt(a.value) : 1.6;
    NgReal x{start};
    const uint64_t cx = VEXAPI_MarkAsInput(&x.value);
    if (s == kLM) {
        NgReal r1{x.value - a.value};     VEXAPI_Stt(&x.value, &a.value, &r1.value);
        NgReal x2{2.0 * x.value};         VEXAPI_Mtc(&x.value, 2.0, &x2.value);
        NgReal r2{x2.value - b.value};    VEXAPI_Stt(&x2.value, &b.value, &r2.value);
        VEXAPI_Ctl_CBClose(static_cast<uint64_t>(r.block));
        const uint64_t unknowns[1] = {cx};
        const uint64_t residuals[2] = {VEXAPI_Ctl_GetVarIdx(&r1.value), VEXAPI_Ctl_GetVarIdx(&r2.value)};
        const LMConfig c{unknowns, residuals, &start, 1, 2, 1e-14, 1e-14, 0.0, 400, 0};
        ASSERT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<uint64_t>(r.block), &c), 1);
    } else {
        NgReal x2{x.value * x.value};     VEXAPI_Mtt(&x.value, &x.value, &x2.value);
        NgReal x3{x2.value * x.value};    VEXAPI_Mtt(&x2.value, &x.value, &x3.value);
        const NgReal& power = s == kNewton ? x2 : x3;
        NgReal y{power.value - a.value};  VEXAPI_Stt(&power.value, &a.value, &y.value);
        VEXAPI_Ctl_CBClose(static_cast<uint64_t>(r.block));
        if (s == kNewton) {
            const NewtonConfig c{cx, VEXAPI_Ctl_GetVarIdx(&y.value), r.a, NAN, 1e-14, 50, 0};
            ASSERT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<uint64_t>(r.block), &c), 1);
        } else {
            const BrentConfig c{cx, VEXAPI_Ctl_GetVarIdx(&y.value), r.lo, r.hi, NAN, 1e-15, 200, 0};
            ASSERT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<uint64_t>(r.block), &c), 1);
        }
    }
    NgReal z{2.0 * x.value};  VEXAPI_Mtc(&x.value, 2.0, &z.value);
    r.z = VEXAPI_MarkAsOutput(&z.value);
}

Recorded record(const std::vector<Solver>& blocks) {
    Recorded r;
    r.session = VEXAFunctions::create();
    r.session->startRecording();
    for (Solver s : blocks) recordBlock(s, r);
    r.session->stopRecording();
    return r;
}

std::string refusal(const char* kind, const std::string& block, int64_t node, const std::string& own,
                    const std::string& common) {
    return "vexaNG::VEXAFunctions::createWorkSpace: block '" + block + "' (node " + std::to_string(node) +
           ") of this tape does not replay on " + kind + " workspaces; it replays on " + own +
           "; every block of the tape replays on " + common +
           " -- make the workspace of a kind every block replays on. No workspace was made.";
}

// The text createWorkSpace<K> threw, or "" when it made a workspace (which then replays the solve).
template <class K>
std::string tryKind(const Recorded& r, Solver s) {
    std::shared_ptr<VEXAWorkSpace<K, 0>> ws;
    try {
        ws = r.session->createWorkSpace<K>();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    const unsigned L = K::lanes;
    for (unsigned j = 0; j < L; ++j) {
        ws->setVal(r.a, j, 1.0 + j);
        if (s == kLM) ws->setVal(r.b, j, 0.5 * j);
    }
    if (s == kBrent) {
        ws->setVal(r.lo, 0.0);
        ws->setVal(r.hi, 10.0);
    }
    r.session->forward(*ws);
    EXPECT_FALSE((VEXAWorkSpace<K, 0>::isAnyError(*r.session, *ws, -1)));
    ws->setDiffAllLanes(r.z, 1.0);
    r.session->reverse(*ws);
    EXPECT_FALSE((VEXAWorkSpace<K, 0>::isAnyError(*r.session, *ws, -1)));
    const auto v = ws->val(r.z), da = ws->diff(r.a);
    for (unsigned j = 0; j < L; ++j) {
        double value = 0, slope = 0;
        if constexpr (L == 1) {
            value = v;
            slope = da;
        } else {
            value = v[j];
            slope = da[j];
        }
        const double a = 1.0 + j, b = 0.5 * j;
        const double x = s == kNewton ? std::sqrt(a) : s == kBrent ? std::cbrt(a) : (a + 2.0 * b) / 5.0;
        const double want = s == kNewton ? 1.0 / x : s == kBrent ? 2.0 / (3.0 * x * x) : 0.4;
        EXPECT_NEAR(value, 2.0 * x, 1e-13 * x) << kSolverNames[s] << " lane " << j;
        EXPECT_NEAR(slope, want, 1e-10) << kSolverNames[s] << " lane " << j;
    }
    if (s == kLM) {
        const auto db = ws->diff(r.b);
        for (unsigned j = 0; j < L; ++j) {
            double slope = 0;
            if constexpr (L == 1) slope = db; else slope = db[j];
            EXPECT_NEAR(slope, 0.8, 1e-10) << "lm lane " << j;
        }
    }
    return "";
}

std::string tryKind(const Recorded& r, Solver s, Kind k) {
    switch (k) {
        case kScalar: return tryKind<VEXAScalarF64>(r, s);
        case kAvx2: return tryKind<VEXAAvx2F64>(r, s);
        case kAvx512: return tryKind<VEXAAvx512F64>(r, s);
        case kArm64: return tryKind<VEXAArm64F64>(r, s);
    }
    return "";
}

const char* const kLaneKinds[] = {"VEXAScalarF64", "VEXAAvx2F64", "VEXAAvx512F64", "VEXAArm64F64"};

class SolverOnKind : public ::testing::TestWithParam<std::tuple<Solver, Kind>> {};

// Refused exactly where the block's kind mask lacks the kind, with a text that names the block and
// its kinds; elsewhere a right replay.
TEST_P(SolverOnKind, RefusedExactlyWhereTheBlockDoesNotReplay) {
    const Solver s = std::get<0>(GetParam());
    const Kind k = std::get<1>(GetParam());
    const Recorded r = record({s});
    uint32_t mask = 0;
    ASSERT_EQ(VEXAPI_Ctl_CBNodeSupportedKinds(r.session->tape(), static_cast<uint64_t>(r.block), &mask), 1);
    ASSERT_EQ(((mask >> kKindCodes[k]) & 1) != 0, takes(s, k)) << "the block's kind mask " << mask;
    const std::string text = tryKind(r, s, k);
    if (takes(s, k))
        EXPECT_EQ(text, "");
    else
        EXPECT_EQ(text, refusal(kLaneKinds[k], kSolverNames[s], r.block, kindList(s), kindList(s)));
}

INSTANTIATE_TEST_SUITE_P(AllKinds, SolverOnKind,
                         ::testing::Combine(::testing::Values(kNewton, kBrent, kLM),
                                            ::testing::Values(kScalar, kAvx2, kAvx512, kArm64)),
                         [](const ::testing::TestParamInfo<std::tuple<Solver, Kind>>& i) {
                             return std::string(kSolverNames[std::get<0>(i.param)]) + "_" +
                                    kKindNames[std::get<1>(i.param)];
                         });

// Two blocks: the first one that does not replay on the kind is named, with the kinds every block
// takes; a tape saved and loaded into another session is refused the same way.
TEST(SolverOnKind, TwoBlocksNameTheFirstRefusingOneAndALoadedTapeIsRefusedAlike) {
    const Recorded r = record({kNewton, kBrent});
    int64_t newton = -1, brent = -1;
    for (uint64_t n = 0; const char* name = VEXAPI_Ctl_CBNodeName(r.session->tape(), n); ++n) {
        if (std::string(name) == "newton") newton = static_cast<int64_t>(n);
        if (std::string(name) == "brent") brent = static_cast<int64_t>(n);
    }
    ASSERT_GT(newton, 0);
    ASSERT_GT(brent, newton);
    const std::string both = "VEXAScalarF64 and VEXAAvx2F64";
    const std::string onArm = refusal("VEXAArm64F64", "brent", brent, kindList(kBrent), both);
    const std::string onAvx512 = refusal("VEXAAvx512F64", "newton", newton, kindList(kNewton), both);

    auto loaded = VEXAFunctions::create();
    const std::vector<uint8_t> bytes = r.session->saveTape();
    loaded->loadTape(bytes.data(), bytes.size());
    for (const std::shared_ptr<VEXAFunctions>& f : {r.session, loaded}) {
        try {
            f->createWorkSpace<VEXAArm64F64>();
            ADD_FAILURE() << "an Arm64 workspace was made";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), onArm);
        }
        try {
            f->createWorkSpace<VEXAAvx512F64>();
            ADD_FAILURE() << "an Avx512 workspace was made";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), onAvx512);
        }
        EXPECT_NO_THROW(f->createWorkSpace<VEXAScalarF64>());
        EXPECT_NO_THROW(f->createWorkSpace<VEXAAvx2F64>());
    }
    EXPECT_EQ(VEXAFunctions::blockRefusingKind(nullptr, VEXAPI_WS_Avx512F64), -1);
}

}  // namespace
