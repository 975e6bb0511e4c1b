// The forward compile API with the C++ source ids: seconds of VEXAPI_Ctl_TapeCompile (lowering,
// the system compiler's build, loading) for a one-segment tape of 10^3 and 10^4 ops of the
// replay model's mix (+, *, /, exp, log) or of its arithmetic alone, for ids 0 and 1; and forward
// replay through the compiled kernels of the million-op model next to the interpreter on an
// uncompiled recording of the same model. The million-op model is cut into 10^4 segments of 96
// ops; only segments 1..kCompiled are compiled (each costs a run of the system compiler) and
// replayed on both paths through VEXAPI_Ctl_ForwardRangeWS. items/s counts op-lanes, so
// 1e9 / (items/s) is ns per op per lane.
#include <benchmark/benchmark.h>

#include "compile/host_gate.h"
#include "million_op_model.h"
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

// Args: backend id, ops, with exp and log (1) or arithmetic only (0).
void BM_TapeCompileSegment(benchmark::State& state) {
    const u32 id = static_cast<u32>(state.range(0));
    if (!host_supports_backend(id)) {
        state.SkipWithError("host lacks the id's instruction set");
        return;
    }
    u64 ops = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Tape* t = model_segment(static_cast<int>(state.range(1) / 8), state.range(2) != 0);
        ops = op_count(t);
        state.ResumeTiming();
        if (VEXAPI_Ctl_TapeCompile(t, 0, 0, id) != 1) state.SkipWithError("build failed");
        state.PauseTiming();
        VEXAPI_Ctl_FreeTape(t);
        state.ResumeTiming();
    }
    state.counters["ops"] = double(ops);
}

constexpr int kSegments = 10000;
constexpr u64 kSegmentOps = u64{kIterations / kSegments} * 8;
constexpr u64 kCompiled = 16;

// The model recorded twice: one copy per compiled id, one never compiled.
Recorded& plain_model() {
    static Recorded r(kSegments);
    return r;
}
Recorded& compiled_model(u32 id) {
    static Recorded* copies[3] = {};
    if (!copies[id]) {
        copies[id] = new Recorded(kSegments);
        VEXAPI_Ctl_TapeCompile(copies[id]->tape, 1, kCompiled, id);
    }
    return *copies[id];
}

// Args: backend id (0, 1 or 2 for the scalar, AVX2 and AVX-512 f64 kinds), compiled (0: the
// interpreter on the uncompiled copy).
template <class K>
void BM_ModelForward(benchmark::State& state) {
    const u32 id = static_cast<u32>(state.range(0));
    if (state.range(1) && !host_supports_backend(id)) {
        state.SkipWithError("host lacks the id's instruction set");
        return;
    }
    Recorded& r = state.range(1) ? compiled_model(id) : plain_model();
    for (u64 s = 1; s <= kCompiled; ++s)
        if (state.range(1) && !VEXAPI_Ctl_TapeSegmentCompiled(r.tape, s)) {
            state.SkipWithError("build failed");
            return;
        }
    Workspace<K> ws(r.tape);
    std::vector<double> scratch(VEXAPI_Ctl_TapeTranscScratchRows(r.tape) * 16 + 16);
    ws.v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    ws.v[VEXAPI_VT_MathScratch] = scratch.data();
    for (const Rec& in : r.inputs)
        for (int l = 0; l < K::W; ++l) ws.set_value(in.code, l, in.value * (1.0 + 0.01 * l));
    VEXAPI_Ctl_ForwardRangeWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, 0, 0, nullptr);
    ReplayStats stats{};
    for (auto _ : state) {
        VEXAPI_Ctl_ForwardRangeWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, 1, kCompiled, &stats);
        benchmark::ClobberMemory();
    }
    if (state.range(1) && !VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats)) state.SkipWithError("kernels not used");
    state.SetItemsProcessed(state.iterations() * kCompiled * kSegmentOps * K::W);
}

}  // namespace

BENCHMARK(BM_TapeCompileSegment)
    ->ArgsProduct({{0, 1}, {1000, 10000}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ModelForward<KindScalarF64>)->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelForward<KindAvx2F64>)->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelForward<KindAvx512F64>)->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMicrosecond);
