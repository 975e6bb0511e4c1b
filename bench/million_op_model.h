// The model of the replay benchmarks: about a million ops (a mix of +, *, /, exp and log) recorded
// once per process, and the same model on plain doubles.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "replay/forward_ops.h"  // the lane math operations
#include "replay/model_recorder.h"

namespace vexang::bench_model {

using namespace vexang::testing_support;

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
    // segments > 1 cuts the model into that many segments of equal iteration counts;
    // mark_output marks the result as the tape's output; blocks > 0 cuts the iterations into that many
    // plain compute blocks under the root.
    explicit Recorded(int segments = 1, bool mark_output = false, int blocks = 0) {
        ModelRecorder m;
        int64_t open = -1;
        for (int i = 0; i < kInputs; ++i) inputs.push_back(m.input(0.01 * i));
        auto keep = [&](Rec r, Rec& old) {
            if (old.code && old.code != inputs[0].code) m.release(old);
            old = r;
        };
        Rec s = inputs[0];
        for (int i = 0; i < kIterations; ++i) {
            if (segments > 1 && i > 0 && i % (kIterations / segments) == 0) m.checkpoint();
            if (blocks > 0 && i % (kIterations / blocks) == 0) {
                if (open >= 0) VEXAPI_Ctl_CBClose(static_cast<u64>(open));
                open = VEXAPI_Ctl_CBOpen(nullptr, nullptr);
            }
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
        if (open >= 0) VEXAPI_Ctl_CBClose(static_cast<u64>(open));
        result = s;
        if (mark_output) {
            GHandle h = g_handle_make(s.code);
            VEXAPI_G_MarkAsOutput(&h, s.value);
        }
        tape = m.stop();
    }
    ~Recorded() { VEXAPI_Ctl_FreeTape(tape); }
};

inline Recorded& recorded() {
    static Recorded r;
    return r;
}

// The primal: the model on plain doubles with the C library's exp and log.
inline void BM_PlainDoubles_libm(benchmark::State& state) {
    std::vector<double> x(kInputs);
    for (int i = 0; i < kInputs; ++i) x[i] = 0.01 * i;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(model(x.data(), [](double v) { return std::exp(v); }, [](double v) { return std::log(v); }));
    }
    state.SetItemsProcessed(state.iterations() * kOps);
}

}  // namespace vexang::bench_model
