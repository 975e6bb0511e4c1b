// What a fresh workspace holds before the first forward and which codes it takes: an input the
// caller does not set replays as recorded (or as +0.0 where the tape keeps no value), the same
// bits on every replay and every workspace; a code that names no input, output or adjoint tap of
// the tape is refused before a plane is touched. A seed of one lane leaves the other lanes of that
// output at 0.0, whatever an earlier reverse left in its cells.
#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>

#include "vexaNG/VEXAWorkSpace.h"

using namespace vexaNG;

namespace {

uint64_t bitsOf(double x) { return std::bit_cast<uint64_t>(x); }

struct SumModel {
    double x = 1.0, y = 2.0, s = 0.0, p = 0.0;
    uint64_t cx = 0, cy = 0, cs = 0, cp = 0;
};

// s = x + y, p = s * x; y marked with a call site (its value kept) or without one.
std::shared_ptr<VEXAFunctions> recordSum(SumModel& m, bool traced) {
    static CallSiteRecord site{};
    site.file = "sum.cpp";
    site.line = 3;
    auto f = VEXAFunctions::create();
    if (traced) f->setOption(3, 1);  // call sites tracked: marks keep their values
    f->startRecording();
    m.cx = VEXAPI_MarkAsInput_DBG(&m.x, &site);
    m.cy = traced ? VEXAPI_MarkAsInput_DBG(&m.y, &site) : VEXAPI_MarkAsInput(&m.y);
    m.s = m.x + m.y;
    VEXAPI_Att(&m.x, &m.y, &m.s);
    m.p = m.s * m.x;
    VEXAPI_Mtt(&m.s, &m.x, &m.p);
    m.cs = VEXAPI_Ctl_GetVarIdx(&m.s);
    m.cp = VEXAPI_MarkAsOutput(&m.p);
    f->stopRecording();
    return f;
}

template <class K>
void unsetInputIsDeterministic(bool traced) {
    SumModel m;
    auto f = recordSum(m, traced);
    ASSERT_NE(f->tape(), nullptr);
    const double y = traced ? 2.0 : 0.0;
    for (int w = 0; w < 2; ++w) {
        auto ws = f->createWorkSpace<K>();
        ws->setVal(m.cx, 3.0);
        for (int r = 0; r < 2; ++r) {
            f->forward(*ws);
            const auto v = ws->val(m.cp);
            if constexpr (K::lanes == 1) {
                EXPECT_EQ(bitsOf(v), bitsOf((3.0 + y) * 3.0)) << "traced " << traced << " replay " << r;
            } else {
                for (double lane : v) EXPECT_EQ(bitsOf(lane), bitsOf((3.0 + y) * 3.0)) << "traced " << traced;
            }
        }
    }
}

TEST(WorkspaceCells, UnsetInputReplaysAsRecordedOrAsZero) {
    for (bool traced : {true, false}) {
        unsetInputIsDeterministic<VEXAScalarF64>(traced);
        unsetInputIsDeterministic<VEXAAvx2F64>(traced);
        unsetInputIsDeterministic<VEXAAvx512F64>(traced);
    }
}

TEST(WorkspaceCells, CodesOfNoInputOrOutputAreRefused) {
    SumModel m;
    auto f = recordSum(m, false);
    auto ws = f->createWorkSpace<VEXAAvx2F64>();
    const uint64_t beyond = (VEXAPI_Ctl_TapeBankCount(f->tape(), m.cx & 15) + 1) << 4 | (m.cx & 15);
    // The intermediate s lies inside its bank but is neither an input nor an output.
    ASSERT_NE(m.cs, 0u);
    for (uint64_t code : {m.cs, beyond}) {
        EXPECT_THROW(ws->setVal(code, 1.0), std::invalid_argument) << code;
        EXPECT_THROW(ws->setVal(code, 1, 1.0), std::invalid_argument) << code;
        EXPECT_THROW(ws->val(code), std::invalid_argument) << code;
        EXPECT_THROW(ws->setDiff(code, 0, 1.0), std::invalid_argument) << code;
        EXPECT_THROW(ws->diff(code), std::invalid_argument) << code;
    }
    // An output is no input; a lane past the lane count names no cell.
    EXPECT_THROW(ws->setVal(m.cp, 1.0), std::invalid_argument);
    EXPECT_THROW(ws->setVal(m.cx, 4, 1.0), std::invalid_argument);
    try {
        ws->setVal(m.cs, 1.0);
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("not a handle this kernel minted"), std::string::npos) << e.what();
    }
    ws->setVal(m.cx, 0.5);
    ws->setVal(m.cy, 0.25);
    f->forward(*ws);
    EXPECT_EQ(ws->val(m.cp)[0], 0.75 * 0.5);
    ws->setDiff(m.cp, 0, 1.0);
    f->reverse(*ws);
    EXPECT_EQ(ws->diff(m.cy)[0], 0.5);
}

TEST(WorkspaceCells, OneLaneSeedLeavesTheOtherLanesAtZero) {
    SumModel m;
    auto f = recordSum(m, false);
    auto ws = f->createWorkSpace<VEXAAvx2F64>();
    for (unsigned l = 0; l < 4; ++l) ws->setVal(m.cx, l, 1.0 + l);
    ws->setVal(m.cy, 0.5);
    // A first run seeds every lane, so every lane's cells hold adjoints afterwards.
    f->forward(*ws);
    ws->setDiffAllLanes(m.cp, 1.0);
    f->reverse(*ws);
    // p = (x + y) x: dp/dx = 2x + y.
    for (unsigned l = 0; l < 4; ++l) ASSERT_EQ(ws->diff(m.cx)[l], 2.0 * (1.0 + l) + 0.5);
    // The next run seeds lane 2 alone: the others read and reverse as unseeded.
    f->forward(*ws);
    ws->setDiff(m.cp, 2, 1.0);
    const auto seeds = ws->diff(m.cp);
    f->reverse(*ws);
    const auto dx = ws->diff(m.cx);
    for (unsigned l = 0; l < 4; ++l) {
        EXPECT_EQ(seeds[l], l == 2 ? 1.0 : 0.0) << "lane " << l;
        EXPECT_EQ(dx[l], l == 2 ? 6.5 : 0.0) << "lane " << l;
    }
}

}  // namespace
