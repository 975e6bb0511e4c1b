// Forward replay of a recorded model of about a million ops (a mix of +, *, /, exp and log) on
// the scalar-f64, avx2-f64 and avx512-f64 workspace kinds, against the same model evaluated on
// plain doubles in the same process (with the C library's exp and log, and with the engine's
// one-lane exp and log). items/s counts op-lanes, so 1e9 / (items/s) is ns per op per lane.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "math/lane_math.h"
#include "million_op_model.h"
#include "replay/forward_drive.h"
#include "replay/model_recorder.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;
using namespace vexang::bench_model;

namespace {

template <class K>
void BM_ForwardReplay(benchmark::State& state) {
    Recorded& r = recorded();
    if (!r.tape || op_count(r.tape) < kOps) {
        state.SkipWithError("recording failed");
        return;
    }
    Workspace<K> ws(r.tape);
    for (const Rec& in : r.inputs)
        for (int l = 0; l < K::W; ++l) ws.set_value(in.code, l, in.value * (1.0 + 0.01 * l));
    for (auto _ : state) {
        VEXAPI_Ctl_ForwardWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        benchmark::DoNotOptimize(ws.value(r.result.code, K::W - 1));
    }
    state.SetItemsProcessed(state.iterations() * op_count(r.tape) * K::W);
    state.counters["slots"] = double(ws.count[7]);
}

void BM_PlainDoubles_engine_math(benchmark::State& state) {
    std::vector<double> x(kInputs);
    for (int i = 0; i < kInputs; ++i) x[i] = 0.01 * i;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(model(x.data(), [](double v) { return vexa_exp_impl(v); },
                                       [](double v) { return vexa_log_impl(v); }));
    }
    state.SetItemsProcessed(state.iterations() * kOps);
}

}  // namespace

BENCHMARK(BM_PlainDoubles_libm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDoubles_engine_math)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardReplay<KindScalarF64>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardReplay<KindAvx2F64>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardReplay<KindAvx512F64>)->Unit(benchmark::kMillisecond);
