// The AVX-512 machine-code path on one 10^4-op arithmetic segment (adds, subtractions and products
// in eight interleaved chains): the whole compile of the segment with id 14 (scan, lowering,
// encoding, install, release), and one forward call of the same segment's kernel built by the
// scalar x86-64 JIT (id 16, one lane), the AVX2 JIT (id 13, four lanes) and the AVX-512 JIT (id 14,
// eight lanes) in one run: ns per op per lane and the lane scaling over the scalar kernel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "compile/avx512_driver.h"
#include "compile/host_gate.h"
#include "compile/x64_driver.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

using namespace vexang;

namespace {

constexpr int kOps = 10000;

// Records the tape once in the constructor. Result cells live in a deque because emplace_back at
// its end never moves existing elements, so the pointers held in chain stay valid as it grows.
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
        double* chain[8];
        // Even chains start from x and odd ones from y, so both inputs feed the first products.
        for (int c = 0; c < 8; ++c) chain[c] = c % 2 ? y : x;
        for (int k = 0; k < kOps; ++k) {
            double*& a = chain[k % 8];
            double* r = &cells.emplace_back(0.0);
            // k / 8 changes once per round over the eight chains, so a whole round shares one
            // operation kind: k = 0..7 are products, 8..15 additions, 16..23 subtractions, 24..31
            // products with a constant, and 32 starts again.
            switch ((k / 8) % 4) {
                // The partner sits three chains ahead: k = 0 reads chain 3 as the previous round
                // left it, while k = 5 reads chain 0, already advanced in this round.
                case 0: VEXAPI_Mtt(a, chain[(k + 3) % 8], r); break;
                case 1: VEXAPI_Att(a, x, r); break;
                case 2: VEXAPI_Stt(a, y, r); break;
                default: VEXAPI_Mtc(a, 1.0 - k * 1e-9, r); break;
            }
            if (k % 16 == 15) VEXAPI_MarkAsOutput(r);
            // a is a reference into chain, so this makes r the operand of the same chain's next
            // op, eight steps later.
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

template <class K>
void fill(testing_support::Workspace<K>& w, const Segment& s) {
    // Lanes get different inputs: lane 0 holds x = 0.5 and y = 1.5, lane 7 holds x = 7.5 and y =
    // -0.25.
    for (int l = 0; l < K::W; ++l) {
        w.set_value(s.cx, l, 0.5 + l);
        w.set_value(s.cy, l, 1.5 - l * 0.25);
    }
}

void BM_Avx512JitCompile(benchmark::State& state) {
    if (!host_supports_backend(14)) {
        state.SkipWithError("host lacks AVX-512 (F+DQ+VL)");
        return;
    }
    Segment& s = segment();
    for (auto _ : state) {
        KernelArtifact a;
        if (!build_segment_avx512_jit(&a, s.tape, "vexang_seg_0", 0, s.end(), ProcJitAvx512F64)) state.SkipWithError("build");
        artifact_destroy(&a);
    }
    state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_Avx512JitCompile)->Unit(benchmark::kMicrosecond);

using clock = std::chrono::steady_clock;

template <class F>
double median_ns(F&& f) {
    double t[101];
    for (double& x : t) {
        const auto a = clock::now();
        f();
        x = std::chrono::duration<double, std::nano>(clock::now() - a).count();
    }
    std::sort(t, t + 101);
    return t[50];
}

// The three kernels timed in one run (medians of 101 calls each).
void BM_LaneScaling(benchmark::State& state) {
    if (!host_supports_backend(14) || !host_supports_backend(13)) {
        state.SkipWithError("host lacks AVX2 or AVX-512");
        return;
    }
    Segment& s = segment();
    X64JitKernel scalar, avx2;
    KernelArtifact avx512;
    if (!build_segment_x64_jit(&scalar, s.tape, "vexang_seg_0", 0, s.end(), ProcJitX64ScalarF64) ||
        !build_segment_x64_jit(&avx2, s.tape, "vexang_seg_0", 0, s.end(), ProcJitAvx2F64) ||
        !build_segment_avx512_jit(&avx512, s.tape, "vexang_seg_0", 0, s.end(), ProcJitAvx512F64)) {
        state.SkipWithError("build");
        return;
    }
    testing_support::Workspace<KindScalarF64> w1(s.tape);
    testing_support::Workspace<KindAvx2F64> w4(s.tape);
    testing_support::Workspace<KindAvx512F64> w8(s.tape);
    fill(w1, s);
    fill(w4, s);
    fill(w8, s);
    double t1 = 0, t4 = 0, t8 = 0, compile = 0;
    // Registered with Iterations(1), so the body runs once and the repetition happens inside
    // median_ns. The results are in the counters; the reported time spans all four series of 101
    // calls.
    for (auto _ : state) {
        t1 = median_ns([&] { scalar.artifact.entry(w1.v, w1.d); });
        t4 = median_ns([&] { avx2.artifact.entry(w4.v, w4.d); });
        t8 = median_ns([&] { avx512.entry(w8.v, w8.d); });
        compile = median_ns([&] {
            KernelArtifact a;
            build_segment_avx512_jit(&a, s.tape, "vexang_seg_0", 0, s.end(), ProcJitAvx512F64);
            artifact_destroy(&a);
        });
    }
    // One call runs kOps ops on every lane, so a t8 of 40000 ns gives 40000 / 10000 / 8 = 0.5 ns
    // per op per lane.
    const double p1 = t1 / kOps, p4 = t4 / kOps / 4, p8 = t8 / kOps / 8;
    state.counters["jit_ms_10k_ops"] = compile / 1e6;
    state.counters["scalar_ns_op_lane"] = p1;
    state.counters["avx2_ns_op_lane"] = p4;
    state.counters["avx512_ns_op_lane"] = p8;
    // Equal call times for the scalar and AVX2 kernels would give 4 here, and 8 in the AVX-512
    // ratio.
    state.counters["avx2_scaling"] = p1 / p4;
    state.counters["avx512_scaling"] = p1 / p8;
    state.counters["avx512_code_bytes_per_op"] = static_cast<double>(avx512.code_length) / kOps;
    x64_jit_kernel_destroy(&scalar);
    x64_jit_kernel_destroy(&avx2);
    artifact_destroy(&avx512);
}
BENCHMARK(BM_LaneScaling)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
