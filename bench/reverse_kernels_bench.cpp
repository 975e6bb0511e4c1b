// Compiled forward and reverse kernels of the x86-64 machine-code ids on the million-op model of
// the replay benchmarks (16 segments, result marked as output), measured in one run: the model on
// plain doubles, forward + reverse on the interpreter (4-lane AVX2 workspace) and on the kernels
// of id 13 (4 lanes) and id 16 (one lane), each as a ratio per lane to the plain-double primal;
// and the reverse compile of the whole tape with id 13 in ns per op.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "million_op_model.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;
using namespace vexang::bench_model;

namespace {

constexpr int kSegments = 16;

template <class K>
struct Planes : Workspace<K> {
    std::vector<double> scratch;
    explicit Planes(Tape* t) : Workspace<K>(t) {
        this->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        scratch.assign(VEXAPI_Ctl_TapeTranscScratchRows(t) * 16 + 16, 0.0);
        this->v[VEXAPI_VT_MathScratch] = scratch.data();
    }
};

template <class K>
struct Run {
    Recorded& r;
    Planes<K> ws;
    explicit Run(Recorded& rec) : r(rec), ws(rec.tape) {
        for (const Rec& in : r.inputs)
            for (int l = 0; l < K::W; ++l) ws.set_value(in.code, l, in.value * (1.0 + 0.01 * l));
    }
    // Forward and reverse; true when both ran compiled.
    bool once() {
        ReplayStats f{}, b{};
        VEXAPI_Ctl_ForwardWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, &f);
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l) ws.seed(r.result.code, l, 1);
        VEXAPI_Ctl_ReverseWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, &b);
        benchmark::DoNotOptimize(ws.adjoint(r.inputs[1].code, K::W - 1));
        return VEXAPI_Ctl_WSLastForwardUsedCompiled(&f) && VEXAPI_Ctl_WSLastReverseUsedCompiled(&b);
    }
};

template <class F>
double median_ns(F&& f, int reps = 7) {
    using clock = std::chrono::steady_clock;
    std::vector<double> t(reps);
    for (double& x : t) {
        const auto a = clock::now();
        f();
        x = std::chrono::duration<double, std::nano>(clock::now() - a).count();
    }
    std::sort(t.begin(), t.end());
    return t[reps / 2];
}

void BM_CompiledForwardReverseRatios(benchmark::State& state) {
    Recorded interp(kSegments, true), jit4(kSegments, true), jit1(kSegments, true);
    double compile_ns = 0;
    {
        using clock = std::chrono::steady_clock;
        VEXAPI_Ctl_TapeCompile(jit4.tape, 0, VEXAPI_Ctl_TapeCheckPointCount(jit4.tape), VEXAPI_CompileBackend(13));
        const auto a = clock::now();
        VEXAPI_Ctl_TapeCompileReverse(jit4.tape, VEXAPI_CompileBackend(13));
        compile_ns = std::chrono::duration<double, std::nano>(clock::now() - a).count();
        VEXAPI_Ctl_TapeCompileAll(jit1.tape, VEXAPI_CompileBackend(16));
    }
    std::vector<double> x(kInputs);
    for (int i = 0; i < kInputs; ++i) x[i] = 0.01 * i;
    Run<KindAvx2F64> ri(interp), r4(jit4);
    Run<KindScalarF64> r1(jit1);
    double primal = 0, t_interp = 0, t4 = 0, t1 = 0;
    bool compiled = true;
    for (auto _ : state) {
        primal = median_ns([&] {
            benchmark::DoNotOptimize(x.data());
            benchmark::DoNotOptimize(model(x.data(), [](double v) { return std::exp(v); },
                                           [](double v) { return std::log(v); }));
        });
        t_interp = median_ns([&] { ri.once(); });
        t4 = median_ns([&] { compiled = r4.once() && compiled; });
        t1 = median_ns([&] { compiled = r1.once() && compiled; });
    }
    if (!compiled) state.SkipWithError("a replay did not run compiled");
    state.counters["interp_avx2_ratio_per_lane"] = t_interp / 4 / primal;
    state.counters["id13_ratio_per_lane"] = t4 / 4 / primal;
    state.counters["id16_ratio_per_lane"] = t1 / primal;
    state.counters["reverse_compile_ns_per_op"] = compile_ns / static_cast<double>(op_count(jit4.tape));
}
BENCHMARK(BM_CompiledForwardReverseRatios)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
