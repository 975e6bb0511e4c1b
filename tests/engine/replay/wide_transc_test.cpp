// exp and log in the forward replay of the wide kinds, swept over arguments from every regime
// (zeros, subnormals, the overflow and underflow edges, infinities, NaNs with payloads, raw bit
// patterns): each lane holds exactly the bits the one-lane kind of its precision computes for
// that lane's argument, whether the operand is a per-lane cell, a scalar cell or an earlier
// result, and whether the result is a per-lane or a scalar cell.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "replay/model_recorder.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

std::vector<double> sweep_arguments() {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-310, -1e-310, 5e-324, 2.2250738585072014e-308,
                             709.782712893384, 709.79, 710.0, -745.2, -1000.0, -1000.5, 1e300, -1e300, 0.75,
                             1.5, 0.999, 1.0000000000000002, inf, -inf,
                             std::bit_cast<double>(uint64_t{0x7FF8000000000123}),   // quiet NaN, payload
                             std::bit_cast<double>(uint64_t{0xFFF0000000000005}),   // signalling NaN, sign
                             std::bit_cast<double>(uint64_t{0x7FF4000000000000})};  // signalling NaN
    std::mt19937_64 rng(68);
    std::uniform_int_distribution<int> e(-80, 12);
    for (int i = 0; i < 600; ++i) {
        const double x = std::ldexp(1.0 + (rng() % 4096) / 4096.0, e(rng));
        v.push_back((rng() & 3) ? x : -x);
        v.push_back(std::bit_cast<double>(rng()));
    }
    return v;
}

// The float kinds' sweep: the same regimes at float's edges.
std::vector<float> sweep_arguments_f32() {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 1e-40f, -1e-40f, 1.4e-45f, 1.17549435e-38f,
                            88.72f, 88.73f, 89.0f, -87.3f, -103.9f, -104.0f, -150.0f, 1e38f, -1e38f, 0.75f,
                            1.5f, 0.999f, 1.0000001f, inf, -inf,
                            std::bit_cast<float>(uint32_t{0x7FC00123}),   // quiet NaN, payload
                            std::bit_cast<float>(uint32_t{0xFF800005}),   // signalling NaN, sign
                            std::bit_cast<float>(uint32_t{0x7FA00000})};  // signalling NaN
    std::mt19937_64 rng(68);
    std::uniform_int_distribution<int> e(-150, 8);
    for (int i = 0; i < 600; ++i) {
        const float x = std::ldexp(1.0f + static_cast<float>(rng() % 4096) / 4096.0f, e(rng));
        v.push_back((rng() & 3) ? x : -x);
        v.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
    }
    return v;
}

struct TranscTape {
    Tape* tape = nullptr;
    Rec x, s;                     // a per-lane and a scalar input
    std::vector<Rec> lane_results;  // per-lane cells
    std::vector<Rec> scalar_results;  // scalar cells (lane 0 only)
    ~TranscTape() { VEXAPI_Ctl_FreeTape(tape); }
};

void record(TranscTape& t) {
    ModelRecorder m;
    t.x = m.input(0.5);
    t.s = m.input(0.25, 3);
    const Rec ex = m.op(ExpT, t.x, std::exp(0.5));
    const Rec lx = m.op(LogT, t.x, std::log(0.5));
    // Operands that are results themselves, and a scalar operand into a per-lane chain.
    const Rec lex = m.op(LogT, ex, 0.5);
    const Rec elx = m.op(ExpT, lx, 0.5);
    const Rec mixed = m.op(AddTT, t.x, t.s, 0.75);
    const Rec emixed = m.op(ExpT, mixed, std::exp(0.75));
    t.lane_results = {ex, lx, lex, elx, emixed};
    t.scalar_results = {m.op(ExpT, t.s, std::exp(0.25)), m.op(LogT, t.s, std::log(0.25))};
    t.tape = m.stop();
    ASSERT_NE(t.tape, nullptr);
}

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

template <class K>
void sweep() {
    using One = std::conditional_t<K::single, KindScalarF32, KindScalarF64>;
    TranscTape t;
    record(t);
    std::vector<typename K::E> args;
    if constexpr (K::single) args = sweep_arguments_f32();
    else args = sweep_arguments();
    Workspace<K> ws(t.tape);
    Workspace<One> one(t.tape);
    for (size_t base = 0; base < args.size(); base += K::W) {
        for (int l = 0; l < K::W; ++l) ws.set_value(t.x.code, l, args[(base + l) % args.size()]);
        const typename K::E s = args[(base * 7 + 3) % args.size()];
        ws.set_value(t.s.code, 0, s);
        VEXAPI_Ctl_ForwardWS(t.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        for (int l = 0; l < K::W; ++l) {
            one.set_value(t.x.code, 0, args[(base + l) % args.size()]);
            one.set_value(t.s.code, 0, s);
            VEXAPI_Ctl_ForwardWS(t.tape, one.v, one.d, &one.flags, One::kind, nullptr);
            for (const Rec& r : t.lane_results)
                ASSERT_EQ(bits(ws.value(r.code, l)), bits(one.value(r.code)))
                    << "lane " << l << " x " << args[(base + l) % args.size()] << " code " << r.code;
            if (l != 0) continue;
            for (const Rec& r : t.scalar_results)
                ASSERT_EQ(bits(ws.value(r.code)), bits(one.value(r.code))) << "s " << s << " code " << r.code;
        }
    }
}

TEST(WideTransc, Avx2LanesHoldTheOneLaneBits) { sweep<KindAvx2F64>(); }
TEST(WideTransc, Avx512LanesHoldTheOneLaneBits) { sweep<KindAvx512F64>(); }
TEST(WideTransc, Avx2F32LanesHoldTheOneLaneBits) { sweep<KindAvx2F32>(); }
TEST(WideTransc, Avx512F32LanesHoldTheOneLaneBits) { sweep<KindAvx512F32>(); }

}  // namespace
