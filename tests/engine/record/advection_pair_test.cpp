// The advection pair recorded through a client's active type over the address recorders, then
// replayed forward and in reverse on every workspace kind: each lane's values against the
// plain-double scheme and its gradient against the hand-written adjoint, at that lane's inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "advection.hpp"
#include "vexa_client.hpp"

namespace {

namespace adv = bench_models::advection;
using vexa_client::Active;

constexpr int kSteps = 3;  // a few steps keep the tape small (about 2,000 ops per step)

struct Case {
    bool toon;
    int kind;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    static const char* kinds[8] = {"ScalarF64", "ScalarF32", "Avx2F64", "Avx2F32",
                                   "Avx512F64", "Avx512F32", "Arm64F64", "Arm64F32"};
    return std::string(info.param.toon ? "Toon" : "LaxWendroff") + "_" + kinds[info.param.kind];
}

class AdvectionPair : public ::testing::TestWithParam<Case> {};

// Lane l's initial profile: the benchmark's, scaled so that every lane differs.
std::vector<double> lane_profile(int lane) {
    std::vector<double> q(adv::kNx);
    adv::initial_profile(q.data());
    for (double& x : q) x *= 1.0 + 0.0625 * lane;
    return q;
}

TEST_P(AdvectionPair, ValuesAndGradientsMatchTheHandWrittenScheme) {
    const Case c = GetParam();
    std::vector<double> w(adv::kNx);
    adv::output_weights(w.data());

    // Record once at lane 0's profile.
    std::vector<double> q0 = lane_profile(0);
    std::vector<uint64_t> in(adv::kNx), out(adv::kNx);
    Tape* tape = nullptr;
    {
        std::vector<Active> x(q0.begin(), q0.end()), y(adv::kNx);
        VEXAPI_Ctl_StartRecording();
        for (int i = 0; i < adv::kNx; ++i) in[i] = x[i].mark_input();
        if (c.toon) adv::toon(kSteps, adv::kCourant, x.data(), y.data());
        else adv::lax_wendroff(kSteps, adv::kCourant, x.data(), y.data());
        for (int i = 0; i < adv::kNx; ++i) out[i] = y[i].mark_output();
        tape = VEXAPI_Ctl_StopRecording();
    }
    ASSERT_NE(tape, nullptr) << VEXAPI_Ctl_GetLastError();
    for (int i = 0; i < adv::kNx; ++i) ASSERT_NE(in[i], 0u);

    vexa_client::Workspace ws(tape, c.kind);
    for (int l = 0; l < ws.lanes(); ++l) {
        std::vector<double> q = lane_profile(l);
        for (int i = 0; i < adv::kNx; ++i) ws.set_value(in[i], l, q[i]);
    }
    ws.forward(tape);
    ws.reverse(tape, out.data(), w.data(), adv::kNx);

    // Single-precision kinds run the whole scheme in floats. The Toon flux divides by q_i - q_{i+1}
    // and takes log(q_i / q_{i+1}) of neighbours that agree in their first three to four digits,
    // so floats keep only three or four digits of its values and one or two of its gradient.
    const bool f32 = vexa_client::kind_is_f32(c.kind);
    const double value_tol = f32 ? (c.toon ? 1e-3 : 1e-6) : 1e-13;
    const double grad_tol = f32 ? (c.toon ? 1e-1 : 1e-5) : 1e-13;
    std::vector<double> states;
    for (int l = 0; l < ws.lanes(); ++l) {
        std::vector<double> q = lane_profile(l), expect(adv::kNx), grad(adv::kNx);
        if (c.toon) {
            adv::toon_adjoint(kSteps, adv::kCourant, q.data(), w.data(), grad.data(), states, expect.data());
        } else {
            adv::lax_wendroff_plain(kSteps, adv::kCourant, q.data(), expect.data());
            adv::lax_wendroff_adjoint(kSteps, adv::kCourant, w.data(), grad.data());
        }
        double worst_value = 0.0, worst_grad = 0.0;
        for (int i = 0; i < adv::kNx; ++i) {
            const double dv = std::fabs(ws.value(out[i], l) - expect[i]) / std::fabs(expect[i]);
            const double dg = std::fabs(ws.adjoint(in[i], l) - grad[i]) / std::fabs(grad[i]);
            if (!(dv <= worst_value)) worst_value = dv;  // NaN sticks
            if (!(dg <= worst_grad)) worst_grad = dg;
        }
        EXPECT_LE(worst_value, value_tol) << "lane " << l;
        EXPECT_LE(worst_grad, grad_tol) << "lane " << l;
    }
    VEXAPI_Ctl_FreeTape(tape);
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (bool toon : {false, true})
        for (int kind = 0; kind < 8; ++kind) cases.push_back({toon, kind});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllKinds, AdvectionPair, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
