// Forward replay of a recorded model of about a million ops (a mix of +, *, /, exp and log) on
// the scalar-f64, avx2-f64 and avx512-f64 workspace kinds, against the same model evaluated on
// plain doubles in the same process (with the C library's exp and log, and with the engine's
// one-lane exp and log). items/s counts op-lanes, so 1e9 / (items/s) is ns per op per lane.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "math/lane_math.h"
#include "replay/forward_drive.h"
#include "replay/model_recorder.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr int kInputs = 64;
constexpr int kIterations = 125000;  // 8 ops each
constexpr u64 kOps = u64{kIterations} * 8;

// The model on any arithmetic: s <- (s*0.9 + x_i) / (log(exp(-0.5 (s*0.9 + x_i)) + 1) + 2).
template <class Exp, class Log>
double model(const double* x, Exp exp_f, Log log_f) {
    double s = x[0];
    for (int i = 0; i < kIterations; ++i) {
        double t2 = s * 0.9 + x[i % kInputs];
        double t4 = log_f(exp_f(t2 * -0.5) + 1.0);
        s = t2 / (t4 + 2.0);
    }
    return s;
}

struct Recorded {
    Tape* tape = nullptr;
    std::vector<Rec> inputs;
    Rec result{};
    Recorded() {
        ModelRecorder m;
        for (int i = 0; i < kInputs; ++i) inputs.push_back(m.input(0.01 * i));
        auto keep = [&](Rec r, Rec& old) {
            if (old.code && old.code != inputs[0].code) m.release(old);
            old = r;
        };
        Rec s = inputs[0];
        for (int i = 0; i < kIterations; ++i) {
            using M = LaneMath<double>;
            Rec t1 = m.op(MulTT, s, ModelRecorder::passive(0.9), s.value * 0.9);
            Rec t2 = m.op(AddTT, t1, inputs[i % kInputs], t1.value + inputs[i % kInputs].value);
            m.release(t1);
            Rec t3 = m.op(MulTT, t2, ModelRecorder::passive(-0.5), t2.value * -0.5);
            Rec e = m.op(ExpT, t3, M::exp(t3.value));
            m.release(t3);
            Rec t5 = m.op(AddTT, e, ModelRecorder::passive(1.0), e.value + 1.0);
            m.release(e);
            Rec t4 = m.op(LogT, t5, M::log(t5.value));
            m.release(t5);
            Rec t6 = m.op(AddTT, t4, ModelRecorder::passive(2.0), t4.value + 2.0);
            m.release(t4);
            Rec next = m.op(DivTT, t2, t6, t2.value / t6.value);
            m.release(t2);
            m.release(t6);
            keep(next, s);
        }
        result = s;
        tape = m.stop();
    }
    ~Recorded() { VEXAPI_Ctl_FreeTape(tape); }
};

Recorded& recorded() {
    static Recorded r;
    return r;
}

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

void BM_PlainDoubles_libm(benchmark::State& state) {
    std::vector<double> x(kInputs);
    for (int i = 0; i < kInputs; ++i) x[i] = 0.01 * i;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(model(x.data(), [](double v) { return std::exp(v); }, [](double v) { return std::log(v); }));
    }
    state.SetItemsProcessed(state.iterations() * kOps);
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
