// The C++ source backend: seconds to lower, build (system c++) and load one segment of about 10,
// 10^3 and 10^4 ops of the replay model's mix (+, *, /, exp, log; or its arithmetic alone) for
// backend ids 0, 1 and 2, and of an empty kernel (the prelude parse alone); then the forward speed
// of a compiled 10^4-op segment of the million-op model next to the interpreter on the same
// segment. The kernels come from the C lowering instance. items/s counts op-lanes, so
// 1e9 / (items/s) is ns per op per lane. Run by hand (about three minutes on one core):
//     bench_cpack --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstring>

#include "compile/artifact_install.h"
#include "compile/backend_ids.h"
#include "compile/host_gate.h"
#include "million_op_model.h"
#include "processor/c_pack/c_pack_compile.h"
#include "processor/c_pack/c_pack_processor.h"
#include "replay/forward_drive.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;
using namespace vexang::bench_model;

namespace {

// One segment of the model's iterations (8 ops each); without math functions, exp and log become
// a multiplication and a division.
Tape* model_segment(int iterations, bool math) {
    ModelRecorder m;
    std::vector<Rec> inputs;
    for (int i = 0; i < kInputs; ++i) inputs.push_back(m.input(0.01 * i));
    Rec s = inputs[0];
    using M = LaneMath<double>;
    for (int i = 0; i < iterations; ++i) {
        Rec t1 = m.op(MulTT, s, ModelRecorder::passive(0.9), s.value * 0.9);
        Rec t2 = m.op(AddTT, t1, inputs[i % kInputs], t1.value + inputs[i % kInputs].value);
        Rec t3 = m.op(MulTT, t2, ModelRecorder::passive(-0.5), t2.value * -0.5);
        Rec e = math ? m.op(ExpT, t3, M::exp(t3.value)) : m.op(MulTT, t3, t3, t3.value * t3.value);
        Rec t5 = m.op(AddTT, e, ModelRecorder::passive(1.0), e.value + 1.0);
        Rec t4 = math ? m.op(LogT, t5, M::log(t5.value)) : m.op(DivTT, t5, t1, t5.value / t1.value);
        Rec t6 = m.op(AddTT, t4, ModelRecorder::passive(2.0), t4.value + 2.0);
        s = m.op(DivTT, t2, t6, t2.value / t6.value);
    }
    return m.stop();
}

void BM_CompileSegment(benchmark::State& state) {
    const u32 id = static_cast<u32>(state.range(0));
    const int ops = static_cast<int>(state.range(1));
    if (!host_supports_backend(id)) {
        state.SkipWithError("host lacks the id's instruction set");
        return;
    }
    Tape* t = model_segment((ops + 7) / 8, state.range(2) != 0);
    for (auto _ : state) {
        KernelArtifact a;
        if (!processor::compile_segment_c(t, 0, ~u64{0}, 0, id, &a)) state.SkipWithError("build failed");
        artifact_destroy(&a);
    }
    state.counters["ops"] = double(op_count(t));
    VEXAPI_Ctl_FreeTape(t);
}

void BM_CompileEmptyKernel(benchmark::State& state) {
    const u32 id = static_cast<u32>(state.range(0));
    if (!host_supports_backend(id)) {
        state.SkipWithError("host lacks the id's instruction set");
        return;
    }
    for (auto _ : state) {
        processor::CPackProcessor p(backend_processor_kind(id));
        p.begin_kernel("vexang_seg_0", 32, 16, 0);
        p.end_kernel();
        KernelArtifact a;
        p.take_artifact(&a);
        if (!processor::install(a)) state.SkipWithError("build failed");
        artifact_destroy(&a);
    }
}

// The million-op model cut into 100 segments of 1,250 iterations (10^4 ops, 1,250 exp and 1,250
// log each); segment 1 compiled once per id.
constexpr int kSegments = 100;
constexpr u64 kSegmentOps = u64{kIterations / kSegments} * 8;
Recorded& segmented() {
    static Recorded r(kSegments);
    return r;
}

std::pair<u64, u64> segment_bytes(const Tape* t, u64 s) {
    const auto pos = [&](u64 c) { return c < t->chunks.size ? t->chunk_starts.data[c] : VEXAPI_Ctl_TapeBytes(t); };
    return {pos(segment_begin_chunk(t, s)), pos(segment_end_chunk(t, s))};
}

template <class K>
void BM_SegmentForward(benchmark::State& state) {
    const u32 id = static_cast<u32>(state.range(0));  // 0: the interpreter
    Recorded& r = segmented();
    Workspace<K> ws(r.tape);
    for (const Rec& in : r.inputs)
        for (int l = 0; l < K::W; ++l) ws.set_value(in.code, l, in.value * (1.0 + 0.01 * l));
    VEXAPI_Ctl_ForwardRangeWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, 0, 0, nullptr);
    KernelArtifact a;
    std::memset(&a, 0, sizeof a);
    if (state.range(1)) {
        if (!host_supports_backend(id)) {
            state.SkipWithError("host lacks the id's instruction set");
            return;
        }
        const auto [begin, end] = segment_bytes(r.tape, 1);
        if (!processor::compile_segment_c(r.tape, begin, end, 1, id, &a)) {
            state.SkipWithError("build failed");
            return;
        }
    }
    for (auto _ : state) {
        if (a.entry) a.entry(ws.v, ws.d);
        else VEXAPI_Ctl_ForwardRangeWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, 1, 1, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSegmentOps * K::W);
    artifact_destroy(&a);
}

}  // namespace

BENCHMARK(BM_CompileEmptyKernel)->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
// Args: backend id, ops, with exp and log (1) or arithmetic only (0).
BENCHMARK(BM_CompileSegment)
    ->ArgsProduct({{0, 1, 2}, {10, 1000, 10000}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
// Args: backend id, compiled (0: the interpreter on the same workspace kind).
BENCHMARK(BM_SegmentForward<KindScalarF64>)->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SegmentForward<KindAvx2F64>)->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SegmentForward<KindAvx512F64>)->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMicrosecond);
