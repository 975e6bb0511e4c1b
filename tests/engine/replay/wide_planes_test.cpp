// A tape whose value planes outgrow the core's caches in the wide kinds (the Toon scheme of the
// advection pair, a new slot for nearly every op): the reverse walk then fetches cells ahead of
// the record it is at. Every lane of a wide kind must still carry the bits of the one-lane kind
// of its precision replayed at that lane's inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "advection.hpp"
#include "replay/workspace_fixture.h"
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

// The Toon tape with its input and output codes.
struct ToonTape {
    Tape* tape = nullptr;
    std::vector<uint64_t> in = std::vector<uint64_t>(adv::kNx), out = std::vector<uint64_t>(adv::kNx);
    ToonTape() {
        const std::vector<double> q0 = lane_profile(0);
        std::vector<Active> x(q0.begin(), q0.end()), y(adv::kNx);
        VEXAPI_Ctl_StartRecording();
        for (int i = 0; i < adv::kNx; ++i) in[i] = x[i].mark_input();
        adv::toon(kSteps, adv::kCourant, x.data(), y.data());
        for (int i = 0; i < adv::kNx; ++i) out[i] = y[i].mark_output();
        tape = VEXAPI_Ctl_StopRecording();
    }
    ~ToonTape() { VEXAPI_Ctl_FreeTape(tape); }
};

TEST(LargePlanes, WideLanesGiveTheOneLaneBits) {
    std::vector<double> w(adv::kNx);
    adv::output_weights(w.data());
    ToonTape t;
    Tape* tape = t.tape;
    const std::vector<uint64_t>& in = t.in;
    const std::vector<uint64_t>& out = t.out;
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
}

// The client's planes (cache-line aligned, the large ones on huge-page boundaries with the
// huge-page advice) against exact-size planes that are neither: every lane's values and
// adjoints have the same bits.
template <class K>
void plane_storage_gives_the_same_bits(const ToonTape& t, const std::vector<double>& w) {
    using vexang::testing_support::Workspace;
    const Replayed client = replay(t.tape, K::kind, t.in, t.out, w, 0);
    Workspace<K> plain(t.tape);
    for (int l = 0; l < K::W; ++l) {
        const std::vector<double> q = lane_profile(l);
        for (int i = 0; i < adv::kNx; ++i) plain.set_value(t.in[i], l, q[i]);
    }
    VEXAPI_Ctl_ForwardWS(t.tape, plain.v, plain.d, &plain.flags, K::kind, nullptr);
    plain.begin_seeds();
    // An output listed twice (the periodic boundary's copies) sums its weights, as the client does.
    for (int i = 0; i < adv::kNx; ++i) {
        const bool held = plain.flagged(t.out[i]);
        for (int l = 0; l < K::W; ++l) plain.seed(t.out[i], l, held ? plain.adj_cell(t.out[i], l) + w[i] : w[i]);
    }
    VEXAPI_Ctl_ReverseWS(t.tape, plain.v, plain.d, &plain.flags, K::kind, nullptr);
    int diffs = 0;
    for (int l = 0; l < K::W; ++l)
        for (int i = 0; i < adv::kNx; ++i) {
            diffs += bits(client.values[l * adv::kNx + i]) != bits(plain.value(t.out[i], l));
            diffs += bits(client.adjoints[l * adv::kNx + i]) != bits(plain.adjoint(t.in[i], l));
        }
    EXPECT_EQ(diffs, 0) << "kind " << K::kind;
}

TEST(LargePlanes, PlaneStorageGivesTheSameBits) {
    std::vector<double> w(adv::kNx);
    adv::output_weights(w.data());
    ToonTape t;
    ASSERT_NE(t.tape, nullptr) << VEXAPI_Ctl_GetLastError();
    plane_storage_gives_the_same_bits<vexang::KindAvx2F64>(t, w);
    plane_storage_gives_the_same_bits<vexang::KindAvx512F64>(t, w);
}

}  // namespace
