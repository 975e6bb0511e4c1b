// Forward and reverse replay of the advection pair (Lax-Wendroff: + and x only; Toon: exp, log
// and division in every flux) on every workspace kind, recorded once per process through the
// test recorder, against the hand-written double primal in the same process. items/s counts
// op-lanes, so 1e9 / (items/s) is ns per op per lane; R = (forward + reverse) per lane / primal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "advection.hpp"
#include "replay/forward_ops.h"  // the lane math operations
#include "replay/model_recorder.h"
#include "replay/reverse_drive.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;
namespace adv = bench_models::advection;

namespace {

ModelRecorder* g_rec = nullptr;

// The thinnest active type over the recorder: values are never released (one slot per result).
struct A {
    Rec r{0, 0.0};
    A() = default;
    A(double x) : r{0, x} {}
    explicit A(Rec x) : r(x) {}
    A& operator+=(const A& o) { return *this = *this + o; }
    friend A operator+(const A& a, const A& b) { return A(g_rec->op(AddTT, a.r, b.r, a.r.value + b.r.value)); }
    friend A operator-(const A& a, const A& b) { return A(g_rec->op(SubTT, a.r, b.r, a.r.value - b.r.value)); }
    friend A operator*(const A& a, const A& b) { return A(g_rec->op(MulTT, a.r, b.r, a.r.value * b.r.value)); }
    friend A operator/(const A& a, const A& b) { return A(g_rec->op(DivTT, a.r, b.r, a.r.value / b.r.value)); }
    friend A exp(const A& a) { return A(g_rec->op(ExpT, a.r, LaneMath<double>::exp(a.r.value))); }
    friend A log(const A& a) { return A(g_rec->op(LogT, a.r, LaneMath<double>::log(a.r.value))); }
};

struct Model {
    Tape* tape = nullptr;
    std::vector<Rec> in, out;
    explicit Model(bool toon) {
        ModelRecorder m;
        g_rec = &m;
        double q0[adv::kNx];
        adv::initial_profile(q0);
        A qi[adv::kNx], q[adv::kNx];
        for (int i = 0; i < adv::kNx; ++i) qi[i] = A(m.input(q0[i]));
        if (toon) adv::toon(adv::kSteps, adv::kCourant, qi, q);
        else adv::lax_wendroff(adv::kSteps, adv::kCourant, qi, q);
        for (int i = 0; i < adv::kNx; ++i) in.push_back(qi[i].r), out.push_back(q[i].r);
        tape = m.stop();
        g_rec = nullptr;
    }
};

Model& model(bool toon) {
    static Model lw(false), tn(true);
    return toon ? tn : lw;
}

template <class K>
void BM_Forward(benchmark::State& state) {
    Model& m = model(state.range(0));
    Workspace<K> ws(m.tape);
    for (const Rec& x : m.in)
        for (int l = 0; l < K::W; ++l) ws.set_value(x.code, l, x.value * (1.0 + 0.01 * l));
    for (auto _ : state) VEXAPI_Ctl_ForwardWS(m.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    state.SetItemsProcessed(state.iterations() * op_count(m.tape) * K::W);
}

template <class K>
void BM_Reverse(benchmark::State& state) {
    Model& m = model(state.range(0));
    Workspace<K> ws(m.tape);
    for (const Rec& x : m.in)
        for (int l = 0; l < K::W; ++l) ws.set_value(x.code, l, x.value * (1.0 + 0.01 * l));
    VEXAPI_Ctl_ForwardWS(m.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    double w[adv::kNx];
    adv::output_weights(w);
    for (auto _ : state) {
        ws.begin_seeds();
        for (int i = 0; i < adv::kNx; ++i)
            if (m.out[i].code)
                for (int l = 0; l < K::W; ++l) ws.seed(m.out[i].code, l, w[i]);
        VEXAPI_Ctl_ReverseWS(m.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * op_count(m.tape) * K::W);
}

void BM_Primal(benchmark::State& state) {
    double q0[adv::kNx], q[adv::kNx];
    adv::initial_profile(q0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(q0);
        if (state.range(0)) adv::toon_plain(adv::kSteps, adv::kCourant, q0, q);
        else adv::lax_wendroff_plain(adv::kSteps, adv::kCourant, q0, q);
        benchmark::DoNotOptimize(q);
    }
    state.SetItemsProcessed(state.iterations() * op_count(model(state.range(0)).tape));
}

}  // namespace

// Argument 0: Lax-Wendroff, 1: Toon.
BENCHMARK(BM_Primal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#define VEXA_ADV_KIND(K)                                                       \
    BENCHMARK(BM_Forward<K>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);   \
    BENCHMARK(BM_Reverse<K>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
VEXA_ADV_KIND(KindScalarF64)
VEXA_ADV_KIND(KindScalarF32)
VEXA_ADV_KIND(KindAvx2F64)
VEXA_ADV_KIND(KindAvx2F32)
VEXA_ADV_KIND(KindAvx512F64)
VEXA_ADV_KIND(KindAvx512F32)
VEXA_ADV_KIND(KindArm64F64)
VEXA_ADV_KIND(KindArm64F32)
