// Generating AArch64 machine code for one 10^4-op segment without math calls (products, sums,
// compares, selects, integer conversions): the whole forward driver short of the install, that is
// the processor made with its chunk limit, both lowering passes and the hand-over of the artifact,
// for kinds 13 (NEON f64), 14 (NEON f32) and 21 (scalar f64). Runs on any host; items/s counts the
// segment's ops.
#include <benchmark/benchmark.h>

#include <deque>

#include "codegen/lowering_instances.h"
#include "compile/a64_driver.h"
#include "compile/artifact_install.h"
#include "processor/a64/bin_arm64_processor.h"
#include "vexaNG/apiNG.h"

using namespace vexang;

namespace {

constexpr int kOps = 10000;

struct Segment {
    std::deque<double> cells;
    std::deque<bool> bools;
    Tape* tape = nullptr;
    Segment() {
        VEXAPI_Ctl_StartRecording();
        double* x = &cells.emplace_back(0.5);
        double* y = &cells.emplace_back(1.5);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInputScalar(y);
        double* a = x;
        for (int i = 0; i < kOps / 5; ++i) {
            double* p = &cells.emplace_back(*a * *y);
            VEXAPI_Mtt(a, y, p);
            double* q = &cells.emplace_back(*p + 0.25);
            VEXAPI_Atc(p, 0.25, q);
            bool* c = &bools.emplace_back(*q < *x);
            VEXAPI_CmpLT(q, x, c);
            double* r = &cells.emplace_back(*c ? *q : *p);
            VEXAPI_If(c, q, p, r);
            double* s = &cells.emplace_back(*r - *x);
            VEXAPI_Stt(r, x, s);
            a = s;
            if (i % 64 == 0) VEXAPI_MarkAsOutput(s);
        }
        VEXAPI_MarkAsOutput(a);
        tape = VEXAPI_Ctl_StopRecording();
    }
    ~Segment() { VEXAPI_Ctl_FreeTape(tape); }
};

Segment& segment() {
    static Segment s;
    return s;
}

// The same size with a math call in every fifth op (exp, log, pow, sinh, cosh, tanh, asinh, acosh,
// atanh in turn): the call sites and the routines placed after the body.
struct MathSegment {
    std::deque<double> cells;
    Tape* tape = nullptr;
    MathSegment() {
        VEXAPI_Ctl_StartRecording();
        double* x = &cells.emplace_back(0.5);
        double* y = &cells.emplace_back(1.5);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        double* a = x;
        for (int i = 0; i < kOps / 5; ++i) {
            double* p = &cells.emplace_back(0.0);
            VEXAPI_Mtc(a, 0.5, p);
            double* q = &cells.emplace_back(0.0);
            switch (i % 9) {
                case 0: VEXAPI_Et(p, q); break;
                case 1: VEXAPI_Lt(p, q); break;
                case 2: VEXAPI_Powtt(p, y, q); break;
                case 3: VEXAPI_Sinht(p, q); break;
                case 4: VEXAPI_Cosht(p, q); break;
                case 5: VEXAPI_Tanht(p, q); break;
                case 6: VEXAPI_Asinht(p, q); break;
                case 7: VEXAPI_Acosht(p, q); break;
                default: VEXAPI_Atanht(p, q); break;
            }
            double* r = &cells.emplace_back(0.0);
            VEXAPI_Att(q, x, r);
            double* s = &cells.emplace_back(0.0);
            VEXAPI_Mtt(r, y, s);
            double* t = &cells.emplace_back(0.0);
            VEXAPI_Stt(s, p, t);
            a = t;
            if (i % 64 == 0) VEXAPI_MarkAsOutput(t);
        }
        VEXAPI_MarkAsOutput(a);
        tape = VEXAPI_Ctl_StopRecording();
    }
    ~MathSegment() { VEXAPI_Ctl_FreeTape(tape); }
};

MathSegment& math_segment() {
    static MathSegment s;
    return s;
}

void BM_A64Generate(benchmark::State& state) {
    const u8 kind = static_cast<u8>(state.range(0));
    const Tape* t = segment().tape;
    u64 bytes = 0;
    for (auto _ : state) {
        BinArm64F64Processor p(kind);
        p.set_chunk_limit(kernel_chunk_bytes());
        const bool ok = lower_segment_arm64_jit(p, "vexang_seg_0", t, 0, ~u64{0});
        KernelArtifact a;
        p.take_artifact(&a);
        bytes = a.code_length;
        if (!ok || p.failed) state.SkipWithError("the segment did not lower");
        artifact_destroy(&a);
    }
    state.counters["code_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_A64Generate)->Arg(ProcJitArm64F64)->Arg(ProcJitArm64F32)->Arg(ProcJitArm64ScalarF64)
    ->Unit(benchmark::kMicrosecond);

void BM_A64GenerateMath(benchmark::State& state) {
    const u8 kind = static_cast<u8>(state.range(0));
    const Tape* t = math_segment().tape;
    u64 bytes = 0;
    for (auto _ : state) {
        BinArm64F64Processor p(kind);
        p.set_chunk_limit(kernel_chunk_bytes());
        for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];
        const bool ok = lower_segment_arm64_jit(p, "vexang_seg_0", t, 0, ~u64{0});
        KernelArtifact a;
        p.take_artifact(&a);
        bytes = a.code_length;
        if (!ok || p.failed) state.SkipWithError("the segment did not lower");
        artifact_destroy(&a);
    }
    state.counters["code_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_A64GenerateMath)->Arg(ProcJitArm64F64)->Arg(ProcJitArm64ScalarF64)->Unit(benchmark::kMicrosecond);

}  // namespace
