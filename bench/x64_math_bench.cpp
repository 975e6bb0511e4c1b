// The replay model of about a million ops (+, *, /, exp, log; million_op_model.h) on avx2-f64 and
// scalar-f64: the interpreter, the kernels of ids 13 and 16 (the exp and log routines called out
// of line), the same model by hand over the prelude's AVX2 pack (g++ -O3 -mavx2 -mfma
// -ffp-contract=off), and the JIT compile of the model. items/s counts op-lanes, so
// 1e9 / (items/s) is ns per op per lane; BM_Summary measures everything in one run and reports the
// ratios as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "compile/x64_driver.h"
#include "million_op_model.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_compile.h"

namespace vexang::bench_model {
void hand_model_avx2(const double* x, int iterations, double* out);
}

using namespace vexang;
using namespace vexang::testing_support;
using namespace vexang::bench_model;

namespace {

std::vector<double> g_scratch(448 * 4, 0.0);

// A model recorded for one use: 0 interpreted, else compiled with that backend id.
Recorded& model_for(u32 id) {
    static Recorded plain, avx2, scalar;
    Recorded& r = id == 0 ? plain : id == 13 ? avx2 : scalar;
    static bool compiled[2] = {false, false};
    if (id != 0 && !compiled[id == 13 ? 0 : 1]) {
        compiled[id == 13 ? 0 : 1] = true;
        VEXAPI_Ctl_TapeCompile(r.tape, 0, 0, VEXAPI_CompileBackend(id));
    }
    return r;
}

template <class K>
struct ModelWorkspace : Workspace<K> {
    explicit ModelWorkspace(Recorded& r) : Workspace<K>(r.tape) {
        this->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        this->v[VEXAPI_VT_MathScratch] = g_scratch.data();
        for (const Rec& in : r.inputs)
            for (int l = 0; l < K::W; ++l) this->set_value(in.code, l, in.value * (1.0 + 0.01 * l));
    }
    void forward(Recorded& r) { VEXAPI_Ctl_ForwardWS(r.tape, this->v, this->d, &this->flags, K::kind, nullptr); }
};

template <class K>
void BM_Replay(benchmark::State& state) {
    Recorded& r = model_for(static_cast<u32>(state.range(0)));
    ModelWorkspace<K> w(r);
    if (state.range(0) != 0 && !VEXAPI_Ctl_TapeSegmentCompiled(r.tape, 0)) {
        state.SkipWithError("compile failed");
        return;
    }
    for (auto _ : state) w.forward(r);
    state.SetItemsProcessed(state.iterations() * kOps * K::W);
}
BENCHMARK(BM_Replay<KindAvx2F64>)->Arg(0)->Arg(13)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replay<KindScalarF64>)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond);

std::vector<double> hand_inputs() {
    std::vector<double> x(kInputs * 4);
    for (int i = 0; i < kInputs; ++i)
        for (int l = 0; l < 4; ++l) x[4 * i + l] = 0.01 * i * (1.0 + 0.01 * l);
    return x;
}

void BM_HandAvx2Pack(benchmark::State& state) {
    const std::vector<double> x = hand_inputs();
    double out[4];
    for (auto _ : state) {
        hand_model_avx2(x.data(), kIterations, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kOps * 4);
}
BENCHMARK(BM_HandAvx2Pack)->Unit(benchmark::kMillisecond);

// Everything in one run, medians of 9: ns per op per lane, the ratios and the compile cost.
void BM_Summary(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto median = [](auto&& f) {
        double t[9];
        for (double& x : t) {
            const auto a = clock::now();
            f();
            x = std::chrono::duration<double, std::nano>(clock::now() - a).count();
        }
        std::sort(t, t + 9);
        return t[4];
    };
    Recorded &plain = model_for(0), &avx2 = model_for(13), &scalar = model_for(16);
    ModelWorkspace<KindAvx2F64> wi(plain), w13(avx2);
    ModelWorkspace<KindScalarF64> ws(plain), w16(scalar);
    const std::vector<double> x = hand_inputs();
    double out[4];
    if (!VEXAPI_Ctl_TapeSegmentCompiled(avx2.tape, 0) || !VEXAPI_Ctl_TapeSegmentCompiled(scalar.tape, 0)) {
        state.SkipWithError("compile failed");
        return;
    }
    const u64 end = VEXAPI_Ctl_TapeBytes(plain.tape);
    double interp4 = 0, interp1 = 0, k13 = 0, k16 = 0, hand = 0, compile = 0;
    for (auto _ : state) {
        interp4 = median([&] { wi.forward(plain); }) / (kOps * 4.0);
        interp1 = median([&] { ws.forward(plain); }) / kOps;
        k13 = median([&] { w13.forward(avx2); }) / (kOps * 4.0);
        k16 = median([&] { w16.forward(scalar); }) / kOps;
        hand = median([&] { hand_model_avx2(x.data(), kIterations, out); }) / (kOps * 4.0);
        compile = median([&] {
                      X64JitKernel k;
                      build_segment_x64_jit(&k, plain.tape, "vexang_seg_0", 0, end, ProcJitAvx2F64);
                      x64_jit_kernel_destroy(&k);
                  }) / kOps;
    }
    benchmark::DoNotOptimize(out);
    state.counters["interp_avx2_ns"] = interp4;
    state.counters["interp_scalar_ns"] = interp1;
    state.counters["id13_ns"] = k13;
    state.counters["id16_ns"] = k16;
    state.counters["hand_avx2_ns"] = hand;
    state.counters["id13_over_hand"] = k13 / hand;
    state.counters["lane_scaling_16_over_13"] = k16 / k13;
    state.counters["jit_compile_ns_per_op"] = compile;
}
BENCHMARK(BM_Summary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
