// The AVX2 assembly text path (backend id 3, avx2-f64): seconds to lower, assemble (system compiler
// driver) and load one segment of about 10, 10^3 and 10^4 non-math ops, next to the C++ source
// path's build of the same segment (id 1); then the forward speed of the installed 10^4-op kernel
// next to the AVX2 machine-code kernel (id 13) and the AVX-512 text kernel (id 4, 8 lanes) of the
// same segment; and exp, log and pow in text
// kernels (id 3) next to the C++ AVX2 kernel (id 1) and the AVX2 JIT (id 13) on the same inputs
// (256 calls a segment, each on its own input), likewise sin (small and huge arguments), atan2 and
// erf. The forward entries count op-lanes as items, so
// 1e9 / (items/s) is ns per op per lane. Run by hand:
//     bench_asm_avx2 --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>

#include "compile/artifact_install.h"
#include "compile/compiled_kernel_table.h"
#include "compile/forward_drivers.h"
#include "compile/host_gate.h"
#include "compile/x64_driver.h"
#include "processor/c_pack/c_pack_compile.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

using namespace vexang;

namespace {

// ops operations in eight interleaved chains of products, sums and differences.
struct Segment {
    testing_support::PublicRecording rec;
    std::deque<double> cells;
    Tape* tape = nullptr;
    u64 cx = 0, cy = 0;
    explicit Segment(int ops) {
        double* x = rec.cell(0.75);
        double* y = rec.cell(1.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        double* chain[8];
        for (int c = 0; c < 8; ++c) chain[c] = c % 2 ? y : x;
        for (int k = 0; k < ops; ++k) {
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

Segment& segment(int ops) {
    static Segment s10(10), s1k(1000), s10k(10000);
    return ops <= 10 ? s10 : ops <= 1000 ? s1k : s10k;
}

bool build_asm(const Segment& s, CompiledKernelEntry* e) {
    std::memset(e, 0, sizeof *e);
    return compile_segment_avx2_asm(e, s.tape, "vexang_seg_0", 0, s.end(), 1, 0, ProcAsmAvx2F64);
}

void BM_AsmBuild(benchmark::State& state) {
    if (!host_supports_backend(3)) return state.SkipWithError("host lacks AVX2");
    const Segment& s = segment(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CompiledKernelEntry e;
        if (!build_asm(s, &e)) state.SkipWithError("build failed");
        artifact_destroy(&e.artifact);
    }
    state.counters["ops"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AsmBuild)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CppBuild(benchmark::State& state) {
    if (!host_supports_backend(1)) return state.SkipWithError("host lacks AVX2");
    const Segment& s = segment(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        KernelArtifact a;
        if (!processor::compile_segment_c(s.tape, 0, ~u64{0}, 0, 1, &a)) state.SkipWithError("build failed");
        artifact_destroy(&a);
    }
    state.counters["ops"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CppBuild)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

using Ws = testing_support::Workspace<KindAvx2F64>;

void fill(Ws& w, const Segment& s) {
    for (int l = 0; l < 4; ++l) {
        w.set_value(s.cx, l, 0.5 + l);
        w.set_value(s.cy, l, 1.5 - l * 0.25);
    }
}

void BM_AsmKernel(benchmark::State& state) {
    if (!host_supports_backend(3)) return state.SkipWithError("host lacks AVX2");
    const Segment& s = segment(10000);
    CompiledKernelEntry e;
    if (!build_asm(s, &e)) return state.SkipWithError("build failed");
    Ws w(s.tape);
    fill(w, s);
    for (auto _ : state) e.artifact.entry(w.v, w.d);
    state.SetItemsProcessed(state.iterations() * 10000 * 4);
    artifact_destroy(&e.artifact);
}
BENCHMARK(BM_AsmKernel)->Unit(benchmark::kMicrosecond);

void BM_JitKernel(benchmark::State& state) {
    if (!host_supports_backend(13)) return state.SkipWithError("host lacks AVX2");
    const Segment& s = segment(10000);
    X64JitKernel k;
    if (!build_segment_x64_jit(&k, s.tape, "vexang_seg_0", 0, s.end(), ProcJitAvx2F64))
        return state.SkipWithError("build failed");
    Ws w(s.tape);
    fill(w, s);
    for (auto _ : state) k.artifact.entry(w.v, w.d);
    state.SetItemsProcessed(state.iterations() * 10000 * 4);
    x64_jit_kernel_destroy(&k);
}
BENCHMARK(BM_JitKernel)->Unit(benchmark::kMicrosecond);

// The same 10^4-op segment as an AVX-512 text kernel (id 4, avx512-f64: 8 lanes a register), for
// the lane scaling of the text kernels next to BM_AsmKernel (id 3, 4 lanes).
void BM_Asm512Kernel(benchmark::State& state) {
    if (!host_supports_backend(4)) return state.SkipWithError("host lacks AVX-512");
    const Segment& s = segment(10000);
    CompiledKernelEntry e;
    std::memset(&e, 0, sizeof e);
    if (!compile_segment_avx512_asm(&e, s.tape, "vexang_seg_0", 0, s.end(), 2, 0, ProcAsmAvx512F64))
        return state.SkipWithError("build failed");
    testing_support::Workspace<KindAvx512F64> w(s.tape);
    for (int l = 0; l < 8; ++l) {
        w.set_value(s.cx, l, 0.5 + l);
        w.set_value(s.cy, l, 1.5 - l * 0.25);
    }
    for (auto _ : state) e.artifact.entry(w.v, w.d);
    state.SetItemsProcessed(state.iterations() * 10000 * 8);
    artifact_destroy(&e.artifact);
}
BENCHMARK(BM_Asm512Kernel)->Unit(benchmark::kMicrosecond);

// 256 independent calls of one routine, each on an input of its own (pow: x^y of two inputs).
struct RoutineSegment {
    testing_support::PublicRecording rec;
    std::vector<u64> inputs;
    explicit RoutineSegment(int which) {
        std::vector<double*> in;
        for (int i = 0; i < 257; ++i) {
            in.push_back(rec.cell(0.5 + i * 0.01));
            VEXAPI_MarkAsInput(in.back());
        }
        for (int i = 0; i < 256; ++i) {
            double* r = rec.cell(0.0);
            switch (which) {
                case 0: VEXAPI_Et(in[i], r); break;
                case 1: VEXAPI_Lt(in[i], r); break;
                case 2: VEXAPI_Powtt(in[i], in[i + 1], r); break;
                case 3:
                case 4: VEXAPI_Sint(in[i], r); break;
                case 5: VEXAPI_Atan2tt(in[i], in[i + 1], r); break;
                default: VEXAPI_Erft(in[i], r); break;
            }
            VEXAPI_MarkAsOutput(r);
        }
        for (double* x : in) inputs.push_back(rec.code(x));
        rec.stop();
    }
};

void BM_Routine(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const u32 id = static_cast<u32>(state.range(1));
    if (!host_supports_backend(id)) return state.SkipWithError("host lacks the id's instruction set");
    RoutineSegment s(which);
    if (VEXAPI_Ctl_TapeCompile(s.rec.tape, 0, 0, static_cast<VEXAPI_CompileBackend>(id)) != 1)
        return state.SkipWithError("not compiled");
    testing_support::Workspace<KindAvx2F64> w(s.rec.tape);
    std::vector<double> scratch(VEXAPI_Ctl_TapeTranscScratchRows(s.rec.tape) * 4 + 16, 0.0);
    w.v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    w.v[VEXAPI_VT_MathScratch] = scratch.data();
    for (size_t i = 0; i < s.inputs.size(); ++i)
        for (int l = 0; l < 4; ++l) {
            const double u = static_cast<double>(i) + 0.25 * l;
            // sin small: |d| < 15; sin huge: Payne-Hanek arguments; erf: both pieces.
            const double v = which == 3 ? 0.3 + 0.05 * u : which == 4 ? 1e20 * (1.0 + 0.37 * u) : which == 6 ? 0.01 + 0.015 * u
                                                                                                 : 0.3 + 0.37 * u;
            w.set_value(s.inputs[i], l, v);
        }
    ReplayStats st{};
    for (auto _ : state) VEXAPI_Ctl_ForwardWS(s.rec.tape, w.v, w.d, &w.flags, VEXAPI_WS_Avx2F64, &st);
    if (!st.forward_used_compiled) state.SkipWithError("interpreted");
    state.SetItemsProcessed(state.iterations() * 256 * 4);
}
// (routine: 0 exp, 1 log, 2 pow, 3 sin below 15, 4 sin of Payne-Hanek arguments, 5 atan2, 6 erf;
// backend id)
BENCHMARK(BM_Routine)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {3, 1, 13}})->Unit(benchmark::kMicrosecond);

}  // namespace
