// The LM block's reverse on Nelson-Siegel fits to 17 zero rates (4 unknowns), with residuals left
// (about 1 bp of noise) against exact fits, on 1 and 4 lanes, on a tape of one fit and of 3,000: the
// time per fit. "reverse" repeats the reverse drive over the state of one forward; "first reverse"
// runs a forward before each (not timed), so that whatever a reverse keeps in the state from one
// reverse to the next is measured anew.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "blocks/cb_exec.h"
#include "replay/model_recorder.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr int kM = 17;
const double kMat[kM] = {0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 20, 30};
const double kStart[4] = {0.03, -0.01, 0.01, 1.0};

Rec op2(ModelRecorder& m, u8 code, Rec a, Rec b, double v) { return m.op(code, a, b, v); }

struct NSTape {
    Tape* tape = nullptr;
    std::vector<u64> q;  // fit f's quotes at f * kM + k
    std::vector<u64> tau;
    explicit NSTape(int fits) {
        ModelRecorder m;
        for (int f = 0; f < fits; ++f) fit(m);
        tape = m.stop();
    }
    void fit(ModelRecorder& m) {
        std::vector<Rec> qs;
        for (int k = 0; k < kM; ++k) qs.push_back(m.input(0.03)), q.push_back(qs.back().code);
        const int64_t block = VEXAPI_Ctl_CBOpenLM("ns");
        const Rec b0 = m.input(kStart[0]), b1 = m.input(kStart[1]), b2 = m.input(kStart[2]), t = m.input(kStart[3]);
        std::vector<u64> r;
        for (int k = 0; k < kM; ++k) {
            const Rec mt = ModelRecorder::passive(-kMat[k]), pt = ModelRecorder::passive(kMat[k]);
            const Rec u = op2(m, DivTT, mt, t, mt.value / t.value);
            const Rec e = m.op(ExpT, u, std::exp(u.value));
            const Rec one = ModelRecorder::passive(1.0);
            const Rec w = op2(m, DivTT, pt, t, pt.value / t.value);
            const Rec num = op2(m, SubTT, one, e, 1.0 - e.value);
            const Rec f1 = op2(m, DivTT, num, w, num.value / w.value);
            const Rec t1 = op2(m, MulTT, b1, f1, b1.value * f1.value);
            const Rec h = op2(m, SubTT, f1, e, f1.value - e.value);
            const Rec t2 = op2(m, MulTT, b2, h, b2.value * h.value);
            const Rec s1 = op2(m, AddTT, b0, t1, b0.value + t1.value);
            const Rec s2 = op2(m, AddTT, s1, t2, s1.value + t2.value);
            r.push_back(op2(m, SubTT, s2, qs[static_cast<size_t>(k)], s2.value - 0.03).code);
        }
        VEXAPI_Ctl_CBClose(static_cast<u64>(block));
        const u64 x[4] = {b0.code, b1.code, b2.code, t.code};
        const LMConfig cfg{x, r.data(), kStart, 4, kM, 1e-8, 1e-8, 1e-8, 2000, 0};
        VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(block), &cfg);
        GHandle out = g_handle_make(t.code);
        VEXAPI_G_MarkAsOutput(&out, t.value);
        tau.push_back(t.code);
    }
};

NSTape& ns(int fits) {
    static NSTape one(1);
    if (fits == 1) return one;
    static NSTape many(3000);
    return many;
}

double rate(const double* b, double t) {
    const double u = t / b[3], e = std::exp(-u), f1 = (1.0 - e) / u;
    return b[0] + b[1] * f1 + b[2] * (f1 - e);
}

// noisy: a humped curve plus about 1 bp of alternating noise on every lane (residuals left);
// else the curve itself (an exact fit). Args: noisy, fits (1 or 3,000), first (a forward before each
// reverse).
template <class K>
void BM_LMReverse(benchmark::State& state) {
    const bool noisy = state.range(0) != 0, first = state.range(2) != 0;
    const int fits = static_cast<int>(state.range(1));
    NSTape& t = ns(fits);
    Workspace<K> ws(t.tape);
    const double hump[4] = {0.04, -0.02, 0.03, 2.0};
    for (int f = 0; f < fits; ++f)
        for (int l = 0; l < K::W; ++l)
            for (int k = 0; k < kM; ++k)
                ws.set_value(t.q[static_cast<size_t>(f * kM + k)], l,
                             rate(hump, kMat[k]) +
                                 (noisy ? 1e-4 * ((k + l + f) % 2 ? 1.0 : -1.0) * (1.0 + 0.1 * l) : 0.0));
    CBExec* e = VEXAPI_Ctl_CBExecCreate(t.tape);
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
    if (VEXAPI_Ctl_CBExecErrorCount(e) != 0) state.SkipWithError("the forward flagged a lane");
    for (auto _ : state) {
        if (first) {
            state.PauseTiming();
            VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
            state.ResumeTiming();
        }
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l)
            for (u64 tau : t.tau) ws.seed(tau, l, 1.0);
        VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
        benchmark::DoNotOptimize(ws.adjoint(t.q[8], K::W - 1));
    }
    if (VEXAPI_Ctl_CBExecErrorCount(e) != 0) state.SkipWithError("the reverse flagged a lane");
    VEXAPI_Ctl_CBExecDestroy(e);
    state.counters["per_fit_us"] = benchmark::Counter(static_cast<double>(fits) * 1e-6,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
    state.SetLabel(std::string(noisy ? "residuals left" : "exact fit") + (first ? ", first reverse" : ", reverse"));
}

void Cases(benchmark::internal::Benchmark* b) {
    for (int fits : {1, 3000})
        for (int first : {0, 1})
            for (int noisy : {0, 1}) b->Args({noisy, fits, first});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_LMReverse, KindScalarF64)->Apply(Cases);
BENCHMARK_TEMPLATE(BM_LMReverse, KindAvx2F64)->Apply(Cases);

}  // namespace
