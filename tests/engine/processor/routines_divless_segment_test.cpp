// A recorded segment that keeps many values live across its divides, built by the x86-64 driver
// through the compile API with VEXANG_DIVLESS on (ids 13 and 16, in a child process), replays bit for bit
// as the interpreter does: the inline software divide loses no register around it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/child_process.h"
#include "compile/host_gate.h"
#include "lane_pack/workspace_kinds.h"
#include "vexaNG/apiNG_compile.h"
#include "processor/routine_harness.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;

u64 bits(double x) { return std::bit_cast<u64>(x); }

// Sixteen values made from the inputs, then divides (variable by variable, by a constant, of a
// constant) interleaved with sums that read every earlier value again, so all of them stay live
// across each divide.
struct DivideModel {
    PublicRecording rec;
    std::deque<double> cells;
    u64 cx = 0, cy = 0, cs = 0;
    double* d(double v) { return &cells.emplace_back(v); }
    DivideModel() {
        double* x = rec.cell(1.5);
        double* y = rec.cell(-2.25);
        double* s = rec.cell(3.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        std::vector<double*> live = {x, y, s};
        for (int k = 0; k < 16; ++k) {
            double* r = d(0);
            if (k % 3 == 0) VEXAPI_Mtc(live[k % live.size()], 1.0 + k * 0.125, r);
            else if (k % 3 == 1) VEXAPI_Att(live[k], live[k - 1], r);
            else VEXAPI_Stt(live[k], live[0], r);
            live.push_back(r);
        }
        for (int k = 0; k < 12; ++k) {
            double* q = d(0);
            switch (k % 3) {
                case 0: VEXAPI_Dtt(live[3 + k], live[4 + k], q); break;
                case 1: VEXAPI_Dtc(live[3 + k], 3.0 + k, q); break;
                default: VEXAPI_Dct(7.0 - k, live[3 + k], q); break;
            }
            for (size_t j = 0; j < live.size(); j += 2) {
                double* r = d(0);
                VEXAPI_Att(q, live[j], r);
                live[j] = r;
            }
            live.push_back(q);
        }
        for (double& v : cells) VEXAPI_MarkAsOutput(&v);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        rec.stop();
    }
};

// Finite nonzero inputs, subnormals and huge values among them. A divide that overflows can lead
// to inf - inf later; NaN cells only need to be NaN on both sides (the soft divide's NaN is the
// canonical pattern), every other cell must have the interpreter's bits.
double input(std::mt19937_64& rng) {
    static const double picks[] = {1e-310, -4.9e-324, 1e300, -1e-300, 0.1, 3.0, -7.5, 1e16, 2.0, 0.75};
    const u64 r = rng();
    return (r & 3) ? std::ldexp(1.0 + (r >> 11) * 0x1p-53, static_cast<int>(r % 200) - 100) * ((r & 4) ? -1 : 1)
                   : picks[(r >> 8) % std::size(picks)];
}

// The model compiled with the backend id against an uncompiled recording of it, over random
// inputs on every lane.
template <class K>
void replays_as_interpreter(u32 id) {
    DivideModel compiled, plain;
    Tape* t = compiled.rec.tape;
    ASSERT_EQ(t->checkpoints.size, 0u);
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, VEXAPI_CompileBackend(id)), 1u) << "id " << id;
    std::mt19937_64 rng(id);
    std::vector<double> scratch(kScratchRows * 4, 0.0);
    u64 cells = 0, nan_cells = 0;
    for (int run = 0; run < 64; ++run) {
        testing_support::Workspace<K> want(plain.rec.tape), got(t);
        for (auto* w : {&want, &got}) {
            w->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
            w->v[VEXAPI_VT_MathScratch] = scratch.data();
        }
        for (int l = 0; l < K::W; ++l) {
            const double a = input(rng), b = input(rng);
            want.set_value(plain.cx, l, a), got.set_value(compiled.cx, l, a);
            want.set_value(plain.cy, l, b), got.set_value(compiled.cy, l, b);
        }
        const double s = input(rng);
        want.set_value(plain.cs, 0, s), got.set_value(compiled.cs, 0, s);
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, &ws);
        VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
        ASSERT_TRUE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&gs)) << "id " << id;
        for (int b : {1, 3, 5, 7}) {
            const std::vector<u8>& w = want.value_store[b];
            const std::vector<u8>& g = got.value_store[b];
            ASSERT_EQ(w.size(), g.size());
            for (size_t at = 0; at + 8 <= w.size(); at += 8) {
                double x, y;
                std::memcpy(&x, &w[at], 8);
                std::memcpy(&y, &g[at], 8);
                ++cells;
                if (std::isnan(x) && std::isnan(y) && ++nan_cells) continue;  // the soft divide's NaN: 0x7FF8000000000000
                ASSERT_EQ(bits(x), bits(y)) << "id " << id << " run " << run << " bank " << b << " cell " << at / 8
                                            << ": interpreter " << x << ", kernel " << y;
            }
        }
    }
    EXPECT_LT(nan_cells * 20, cells) << "the inputs should leave most cells numbers";
}

TEST(SoftDivideSegments, ManyLiveValuesAcrossDividesReplayAsTheInterpreter) {
    VEXA_REQUIRE_BACKEND(13);
    if (running_as_child()) {
        ASSERT_TRUE(divless_enabled());
        replays_as_interpreter<KindAvx2F64>(13);
        replays_as_interpreter<KindScalarF64>(16);
        return;
    }
    const ChildRun r = run_child("SoftDivideSegments.ManyLiveValuesAcrossDividesReplayAsTheInterpreter",
                                 {{"VEXANG_DIVLESS", "1"}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexang::test
