// The block drive against the whole-tape replays: the million-op model recorded as ten plain
// blocks under the root, replayed forward and in reverse (seeding included) by CBForwardBlock +
// CBReverseBlock on the root and by ForwardWS + ReverseWS, on one tape and one workspace kind.
// The ratio BM_BlockDrive / BM_WholeTape is the drive's overhead.
#include <benchmark/benchmark.h>

#include "million_op_model.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;
using namespace vexang::bench_model;

namespace {

Recorded& ten_blocks() {
    static Recorded r(1, false, 10);
    return r;
}

template <class K>
struct Prepared {
    Recorded& r = ten_blocks();
    Workspace<K> ws{r.tape};
    CBExec* exec = VEXAPI_Ctl_CBExecCreate(r.tape);
    Prepared() {
        for (const Rec& in : r.inputs)
            for (int l = 0; l < K::W; ++l) ws.set_value(in.code, l, in.value * (1.0 + 0.01 * l));
    }
    ~Prepared() { VEXAPI_Ctl_CBExecDestroy(exec); }
    void seed() {
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l) ws.seed(r.result.code, l, 1);
    }
};

template <class K>
void BM_WholeTape(benchmark::State& state) {
    Prepared<K> p;
    for (auto _ : state) {
        VEXAPI_Ctl_ForwardWS(p.r.tape, p.ws.v, p.ws.d, &p.ws.flags, K::kind, nullptr);
        p.seed();
        VEXAPI_Ctl_ReverseWS(p.r.tape, p.ws.v, p.ws.d, &p.ws.flags, K::kind, nullptr);
        benchmark::DoNotOptimize(p.ws.adjoint(p.r.inputs[1].code, K::W - 1));
    }
    state.SetItemsProcessed(state.iterations() * op_count(p.r.tape) * K::W);
}

template <class K>
void BM_BlockDrive(benchmark::State& state) {
    Prepared<K> p;
    state.counters["blocks"] = static_cast<double>(p.r.tape->owned_objects.size - 1);
    for (auto _ : state) {
        VEXAPI_Ctl_CBForwardBlock(p.exec, p.ws.v, p.ws.d, &p.ws.flags, K::kind, 0);
        p.seed();
        VEXAPI_Ctl_CBReverseBlock(p.exec, p.ws.v, p.ws.d, &p.ws.flags, K::kind, 0);
        benchmark::DoNotOptimize(p.ws.adjoint(p.r.inputs[1].code, K::W - 1));
    }
    if (VEXAPI_Ctl_CBExecError(p.exec) != 0) state.SkipWithError("the drive latched an error");
    state.SetItemsProcessed(state.iterations() * op_count(p.r.tape) * K::W);
}

BENCHMARK_TEMPLATE(BM_WholeTape, KindScalarF64)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BlockDrive, KindScalarF64)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_WholeTape, KindAvx2F64)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BlockDrive, KindAvx2F64)->Unit(benchmark::kMillisecond);

}  // namespace
