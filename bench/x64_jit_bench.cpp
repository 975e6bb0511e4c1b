// The x86-64 machine-code path on one 10^4-op arithmetic segment (avx2-f64; adds, subtractions and
// products in eight interleaved chains): the whole compile of
// the segment (scans, lowering, encoding, install, release), one forward replay of the segment on
// the interpreter and one call of the installed kernel. items/s counts the segment's ops.
// Break-even scenarios = compile / (interpreter - kernel), each scenario one 4-lane replay; the
// BreakEven entry measures all three in one run and reports it as a counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "compile/x64_driver.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

using namespace vexang;

namespace {

constexpr int kOps = 10000;

struct Segment {
    testing_support::PublicRecording rec;
    std::deque<double> cells;
    Tape* tape = nullptr;
    u64 cx = 0, cy = 0;
    Segment() {
        double* x = rec.cell(0.75);
        double* y = rec.cell(1.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        // Eight interleaved dependency chains, so that neither path is bound by one chain's latency.
        double* chain[8];
        for (int c = 0; c < 8; ++c) chain[c] = c % 2 ? y : x;
        for (int k = 0; k < kOps; ++k) {
            double*& a = chain[k % 8];
            double* r = &cells.emplace_back(0.0);
            switch ((k / 8) % 4) {
                case 0: VEXAPI_Mtt(a, chain[(k + 3) % 8], r); break;
                case 1: VEXAPI_Att(a, x, r); break;
                case 2: VEXAPI_Stt(a, y, r); break;
                default: VEXAPI_Mtc(a, 1.0 - k * 1e-9, r); break;
            }
            if (k % 16 == 15) VEXAPI_MarkAsOutput(r);
            a = r;
        }
        for (double* a : chain) VEXAPI_MarkAsOutput(a);
        cx = rec.code(x);
        cy = rec.code(y);
        tape = rec.stop();
    }
    u64 end() const { return VEXAPI_Ctl_TapeBytes(tape); }
};

Segment& segment() {
    static Segment s;
    return s;
}

using Ws = testing_support::Workspace<KindAvx2F64>;

void fill(Ws& w, const Segment& s) {
    for (int l = 0; l < 4; ++l) {
        w.set_value(s.cx, l, 0.5 + l);
        w.set_value(s.cy, l, 1.5 - l * 0.25);
    }
}

void BM_JitCompile(benchmark::State& state) {
    Segment& s = segment();
    for (auto _ : state) {
        X64JitKernel k;
        if (!build_segment_x64_jit(&k, s.tape, "vexang_seg_0", 0, s.end(), ProcJitAvx2F64)) state.SkipWithError("build");
        x64_jit_kernel_destroy(&k);
    }
    state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_JitCompile)->Unit(benchmark::kMicrosecond);

void BM_Interpreter(benchmark::State& state) {
    Segment& s = segment();
    Ws w(s.tape);
    fill(w, s);
    for (auto _ : state) VEXAPI_Ctl_ForwardWS(s.tape, w.v, w.d, &w.flags, VEXAPI_WS_Avx2F64, nullptr);
    state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_Interpreter)->Unit(benchmark::kMicrosecond);

void BM_Kernel(benchmark::State& state) {
    Segment& s = segment();
    X64JitKernel k;
    if (!build_segment_x64_jit(&k, s.tape, "vexang_seg_0", 0, s.end(), ProcJitAvx2F64)) {
        state.SkipWithError("build");
        return;
    }
    Ws w(s.tape);
    fill(w, s);
    for (auto _ : state) k.artifact.entry(w.v, w.d);
    state.SetItemsProcessed(state.iterations() * kOps);
    x64_jit_kernel_destroy(&k);
}
BENCHMARK(BM_Kernel)->Unit(benchmark::kMicrosecond);

// The three timings of one run (medians of 31 repetitions each) and the break-even count.
void BM_BreakEven(benchmark::State& state) {
    Segment& s = segment();
    using clock = std::chrono::steady_clock;
    const auto median = [](auto&& f) {
        double t[31];
        for (double& x : t) {
            const auto a = clock::now();
            f();
            x = std::chrono::duration<double, std::nano>(clock::now() - a).count();
        }
        std::sort(t, t + 31);
        return t[15];
    };
    Ws w(s.tape);
    fill(w, s);
    X64JitKernel kernel;
    build_segment_x64_jit(&kernel, s.tape, "vexang_seg_0", 0, s.end(), ProcJitAvx2F64);
    double compile = 0, interp = 0, run = 0;
    for (auto _ : state) {
        compile = median([&] {
            X64JitKernel k;
            build_segment_x64_jit(&k, s.tape, "vexang_seg_0", 0, s.end(), ProcJitAvx2F64);
            x64_jit_kernel_destroy(&k);
        });
        interp = median([&] { VEXAPI_Ctl_ForwardWS(s.tape, w.v, w.d, &w.flags, VEXAPI_WS_Avx2F64, nullptr); });
        run = median([&] { kernel.artifact.entry(w.v, w.d); });
    }
    x64_jit_kernel_destroy(&kernel);
    state.counters["compile_ns_per_op"] = compile / kOps;
    state.counters["interp_ns_per_op"] = interp / kOps;
    state.counters["kernel_ns_per_op"] = run / kOps;
    state.counters["break_even_scenarios"] = interp > run ? compile / (interp - run) : -1;
}
BENCHMARK(BM_BreakEven)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
