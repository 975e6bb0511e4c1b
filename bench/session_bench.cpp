// What the C++ SDK's recording session costs around the engine's own calls, and how replays of one
// sealed tape scale over threads that each drive a workspace of their own.
//
//   BM_SessionStartStop/model:0|1  startRecording() + stopRecording() on one session: an empty
//                                  recording (0) or y = x * x (1). The stop seals a tape, the next
//                                  start lets it go: one pair frees one tape.
//   BM_EngineStartStop/model:0|1   the same recordings through the C interface alone (start, stop,
//                                  free): the engine's part of the pair above.
//   BM_CreateWorkSpace/model:0|1   createWorkSpace<VEXAAvx2F64>() on a sealed tape: y = x * x (0) or
//                                  the replay model below (1).
//   BM_SdkReplay/backend:0|13      forward + reverse of the replay model (a chain of mul, sin, exp and
//                                  a scale, 4,000 entries) on one AVX2 workspace per thread, through
//                                  session->forward(ws) / session->reverse(ws); interpreted (0) or
//                                  after compile(13) (the AVX2 JIT; skipped without AVX2). Threads 1
//                                  and 2, real time: items/s counts scenarios (4 lanes per replay)
//                                  summed over the threads, so the 2-thread figure over the 1-thread
//                                  one is the scaling.
//
// Only the session's public members are used, so that the figures compare across changes of the
// session's insides. For figures on a shared machine take medians:
//   bench_session --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vexaNG/VEXAFunctions.h"

namespace {

using Session = vexaNG::VEXAFunctions;
using Kind = vexaNG::VEXAAvx2F64;
constexpr unsigned kLanes = Kind::lanes;

constexpr int kInputs = 8;
constexpr int kSteps = 1000;  // four entries each

// y = x * x on the open recording of the calling thread.
void recordSquare() {
    double x = 1.5;
    VEXAPI_MarkAsInput(&x);
    double y = x * x;
    VEXAPI_Mtt(&x, &x, &y);
    VEXAPI_MarkAsOutput(&y);
}

// s <- exp(sin(s * x[k])) / 4 over kSteps steps from s = x[0], k cycling through the inputs; s
// stays in [e^-1 / 4, e / 4], so every step keeps sin and exp busy on ordinary arguments.
struct ReplayModel {
    std::shared_ptr<Session> f;
    std::vector<uint64_t> in;
    uint64_t out = 0;

    explicit ReplayModel(int backend) {
        f = Session::create();
        std::vector<double> x(kInputs);
        for (int k = 0; k < kInputs; ++k) x[k] = 0.5 + 0.125 * k;
        f->startRecording();
        for (int k = 0; k < kInputs; ++k) in.push_back(VEXAPI_MarkAsInput(&x[k]));
        // Every result in a cell of its own: the recorders key variables by address.
        std::vector<double> cells(4 * kSteps);
        double* next = cells.data();
        double* s = &x[0];
        for (int i = 0; i < kSteps; ++i) {
            double* xi = &x[(i + 1) % kInputs];
            double* a = next++;  *a = *s * *xi;       VEXAPI_Mtt(s, xi, a);
            double* b = next++;  *b = std::sin(*a);   VEXAPI_Sint(a, b);
            double* c = next++;  *c = std::exp(*b);   VEXAPI_Et(b, c);
            double* t = next++;  *t = 0.25 * *c;      VEXAPI_Mtc(c, 0.25, t);
            s = t;
        }
        out = VEXAPI_MarkAsOutput(s);
        f->stopRecording();
        if (backend != 0 && f->tape()) f->compile(static_cast<uint32_t>(backend));
    }

    bool compiled() const {
        const auto k = f->kernelCounts();
        return k.first > 0 && k.second > 0;
    }

    void setInputs(vexaNG::VEXAWorkSpace<Kind, 0>& ws) const {
        for (int k = 0; k < kInputs; ++k)
            for (unsigned l = 0; l < kLanes; ++l) ws.setVal(in[k], l, 0.5 + 0.125 * k + 0.01 * l);
    }

    void replay(vexaNG::VEXAWorkSpace<Kind, 0>& ws) const {
        f->forward(ws);
        ws.setDiffAllLanes(out, 1.0);
        f->reverse(ws);
    }
};

// One model per backend for the whole program, recorded and warmed on the first thread that asks
// (the interpreter builds its compact reverse form on a tape's second reverse).
const ReplayModel& replayModel(int backend) {
    static std::mutex m;
    static std::unique_ptr<ReplayModel> models[2];
    std::lock_guard<std::mutex> lock(m);
    std::unique_ptr<ReplayModel>& slot = models[backend == 0 ? 0 : 1];
    if (!slot) {
        slot = std::make_unique<ReplayModel>(backend);
        if (slot->f->tape()) {
            auto ws = slot->f->createWorkSpace<Kind>();
            slot->setInputs(*ws);
            for (int r = 0; r < 3; ++r) slot->replay(*ws);
        }
    }
    return *slot;
}

void BM_SessionStartStop(benchmark::State& state) {
    const bool model = state.range(0) != 0;
    auto f = Session::create();
    for (auto _ : state) {
        f->startRecording();
        if (model) recordSquare();
        f->stopRecording();
    }
    if (!f->tape()) state.SkipWithError("the recording sealed no tape");
}
BENCHMARK(BM_SessionStartStop)->ArgName("model")->Arg(0)->Arg(1);

void BM_EngineStartStop(benchmark::State& state) {
    const bool model = state.range(0) != 0;
    bool sealed = true;
    for (auto _ : state) {
        VEXAPI_Ctl_StartRecording();
        if (model) recordSquare();
        Tape* t = VEXAPI_Ctl_StopRecording();
        sealed = sealed && t;
        if (t) VEXAPI_Ctl_FreeTape(t);
    }
    if (!sealed) state.SkipWithError("the recording sealed no tape");
}
BENCHMARK(BM_EngineStartStop)->ArgName("model")->Arg(0)->Arg(1);

void BM_CreateWorkSpace(benchmark::State& state) {
    std::shared_ptr<Session> f;
    if (state.range(0) == 0) {
        f = Session::create();
        f->startRecording();
        recordSquare();
        f->stopRecording();
    } else {
        f = replayModel(0).f;
    }
    if (!f->tape()) {
        state.SkipWithError("the recording sealed no tape");
        return;
    }
    for (auto _ : state) {
        auto ws = f->createWorkSpace<Kind>();
        benchmark::DoNotOptimize(ws.get());
    }
    state.counters["entries"] = static_cast<double>(VEXAPI_Ctl_TapeSize(f->tape()));
}
BENCHMARK(BM_CreateWorkSpace)->ArgName("model")->Arg(0)->Arg(1);

void BM_SdkReplay(benchmark::State& state) {
    const int backend = static_cast<int>(state.range(0));
    if (backend != 0 && !__builtin_cpu_supports("avx2")) {
        state.SkipWithError("the host has no AVX2: the JIT's kernels do not run here");
        return;
    }
    const ReplayModel& m = replayModel(backend);
    if (!m.f->tape() || (backend != 0 && !m.compiled())) {
        state.SkipWithError("no tape to replay, or compile() installed no kernels");
        return;
    }
    auto ws = m.f->createWorkSpace<Kind>();
    m.setInputs(*ws);
    m.replay(*ws);
    const double expected = ws->val(m.out)[0];
    for (auto _ : state) m.replay(*ws);
    if (!std::isfinite(expected) || ws->val(m.out)[0] != expected || !std::isfinite(ws->diff(m.in[0])[0]))
        state.SkipWithError("the replay's value changed between runs or is not finite");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLanes);
    if (state.thread_index() == 0)
        state.counters["entries"] = static_cast<double>(VEXAPI_Ctl_TapeSize(m.f->tape()));
}
BENCHMARK(BM_SdkReplay)->ArgName("backend")->Arg(0)->Arg(13)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
