// A tape whose value planes outgrow the core's caches in the wide kinds (the Toon scheme of the
// advection pair, a new slot for nearly every op): the reverse walk then fetches cells ahead of
// the record it is at. Every lane of a wide kind must still carry the bits of the one-lane kind
// of its precision replayed at that lane's inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "advection.hpp"
#include "vexa_client.hpp"

namespace {

namespace adv = bench_models::advection;
using vexa_client::Active;

// About 69,000 slots: 2.2 MB of per-lane cells in avx2-f64, 1.1 MB in avx2-f32.
constexpr int kSteps = 100;

std::vector<double> lane_profile(int lane) {
    std::vector<double> q(adv::kNx);
    adv::initial_profile(q.data());
    for (double& x : q) x *= 1.0 + 0.03125 * lane;
    return q;
}

uint64_t bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    return u;
}

struct Replayed {
    std::vector<double> values, adjoints;  // lane-major: lane * kNx + i
};

Replayed replay(Tape* tape, int kind, const std::vector<uint64_t>& in, const std::vector<uint64_t>& out,
           const std::vector<double>& w, int first_lane) {
    vexa_client::Workspace ws(tape, kind);
    for (int l = 0; l < ws.lanes(); ++l) {
        const std::vector<double> q = lane_profile(first_lane + l);
        for (int i = 0; i < adv::kNx; ++i) ws.set_value(in[i], l, q[i]);
    }
    ws.forward(tape);
    ws.reverse(tape, out.data(), w.data(), adv::kNx);
    Replayed r;
    for (int l = 0; l < ws.lanes(); ++l)
        for (int i = 0; i < adv::kNx; ++i) {
            r.values.push_back(ws.value(out[i], l));
            r.adjoints.push_back(ws.adjoint(in[i], l));
        }
    return r;
}

TEST(LargePlanes, WideLanesGiveTheOneLaneBits) {
    std::vector<double> w(adv::kNx);
    adv::output_weights(w.data());
    const std::vector<double> q0 = lane_profile(0);
    std::vector<uint64_t> in(adv::kNx), out(adv::kNx);
    Tape* tape = nullptr;
    {
        std::vector<Active> x(q0.begin(), q0.end()), y(adv::kNx);
        VEXAPI_Ctl_StartRecording();
        for (int i = 0; i < adv::kNx; ++i) in[i] = x[i].mark_input();
        adv::toon(kSteps, adv::kCourant, x.data(), y.data());
        for (int i = 0; i < adv::kNx; ++i) out[i] = y[i].mark_output();
        tape = VEXAPI_Ctl_StopRecording();
    }
    ASSERT_NE(tape, nullptr) << VEXAPI_Ctl_GetLastError();
    ASSERT_GT(VEXAPI_Ctl_TapeBankCount(tape, 7), 65536u);

    // kind, its one-lane kind of the same precision
    const int kinds[4][2] = {{2, 0}, {4, 0}, {3, 1}, {5, 1}};
    for (const auto& k : kinds) {
        const Replayed wide = replay(tape, k[0], in, out, w, 0);
        const int lanes = static_cast<int>(wide.values.size()) / adv::kNx;
        for (int l = 0; l < lanes; ++l) {
            const Replayed one = replay(tape, k[1], in, out, w, l);
            int value_diffs = 0, adjoint_diffs = 0;
            for (int i = 0; i < adv::kNx; ++i) {
                value_diffs += bits(wide.values[l * adv::kNx + i]) != bits(one.values[i]);
                adjoint_diffs += bits(wide.adjoints[l * adv::kNx + i]) != bits(one.adjoints[i]);
            }
            EXPECT_EQ(value_diffs, 0) << "kind " << k[0] << " lane " << l;
            EXPECT_EQ(adjoint_diffs, 0) << "kind " << k[0] << " lane " << l;
        }
    }
    VEXAPI_Ctl_FreeTape(tape);
}

}  // namespace
