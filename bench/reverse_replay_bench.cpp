// Reverse replay of the million-op model of the forward benchmark on every workspace kind: the
// reverse alone (seeding included), and forward plus reverse, against the model on plain doubles
// in the same process. items/s counts op-lanes, so 1e9 / (items/s) is ns per op per lane; the
// ratio (forward + reverse) / primal is BM_ForwardReverse time per lane over the time of
// BM_PlainDoubles_libm.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "million_op_model.h"
#include "replay/reverse_drive.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;
using namespace vexang::bench_model;

namespace {

template <class K>
struct Prepared {
    Recorded& r = recorded();
    Workspace<K> ws{r.tape};
    Prepared() {
        for (const Rec& in : r.inputs)
            for (int l = 0; l < K::W; ++l) ws.set_value(in.code, l, in.value * (1.0 + 0.01 * l));
    }
    void forward() { VEXAPI_Ctl_ForwardWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr); }
    void reverse() {
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l) ws.seed(r.result.code, l, 1);
        VEXAPI_Ctl_ReverseWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    }
};

template <class K>
void BM_Reverse(benchmark::State& state) {
    Prepared<K> p;
    p.forward();
    for (auto _ : state) {
        p.reverse();
        benchmark::DoNotOptimize(p.ws.adjoint(p.r.inputs[1].code, K::W - 1));
    }
    state.SetItemsProcessed(state.iterations() * op_count(p.r.tape) * K::W);
}

template <class K>
void BM_ForwardReverse(benchmark::State& state) {
    Prepared<K> p;
    for (auto _ : state) {
        p.forward();
        p.reverse();
        benchmark::DoNotOptimize(p.ws.adjoint(p.r.inputs[1].code, K::W - 1));
    }
    state.SetItemsProcessed(state.iterations() * op_count(p.r.tape) * K::W);
}

}  // namespace

BENCHMARK(BM_PlainDoubles_libm)->Unit(benchmark::kMillisecond);
#define VEXA_REVERSE_BENCH(K)                                            \
    BENCHMARK(BM_Reverse<K>)->Unit(benchmark::kMillisecond);             \
    BENCHMARK(BM_ForwardReverse<K>)->Unit(benchmark::kMillisecond);
VEXA_REVERSE_BENCH(KindScalarF64)
VEXA_REVERSE_BENCH(KindScalarF32)
VEXA_REVERSE_BENCH(KindAvx2F64)
VEXA_REVERSE_BENCH(KindAvx2F32)
VEXA_REVERSE_BENCH(KindAvx512F64)
VEXA_REVERSE_BENCH(KindAvx512F32)
VEXA_REVERSE_BENCH(KindArm64F64)
VEXA_REVERSE_BENCH(KindArm64F32)
