// Build time of the segment analyses on the million-op model cut into 100 segments, with its
// result marked as output: the liveness walk alone, the carried-state build alone (from a
// liveness analysis built outside the timing), and both in sequence as a reverse compile builds
// them. items/s counts op records, so 1e9 / (items/s) is ns per op.
#include <benchmark/benchmark.h>

#include "compile/analyses/carried_state.h"
#include "compile/analyses/segment_liveness.h"
#include "million_op_model.h"

using namespace vexang;
using namespace vexang::bench_model;

namespace {

constexpr int kSegments = 100;

Recorded& segmented() {
    static Recorded r(kSegments, true);
    return r;
}

void free_carried(CarriedStateAnalysis* a) {
    carried_state_free(a);
    engine_free(a);
}

void BM_SegmentLiveness(benchmark::State& state) {
    const Tape* t = segmented().tape;
    for (auto _ : state) {
        SegmentLiveness* l = build_segment_liveness(t);
        if (!l || l->failed) state.SkipWithError("liveness failed");
        segment_liveness_free(l);
    }
    state.SetItemsProcessed(state.iterations() * VEXAPI_Ctl_TapeBytes(t) / 16);
}

void BM_CarriedState(benchmark::State& state) {
    const Tape* t = segmented().tape;
    for (auto _ : state) {
        state.PauseTiming();
        SegmentLiveness* l = build_segment_liveness(t);
        state.ResumeTiming();
        CarriedStateAnalysis* a = build_carried_state(t, l);
        if (!a || !a->uses_liveness) state.SkipWithError("carried state failed");
        state.PauseTiming();
        free_carried(a);
        segment_liveness_free(l);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * VEXAPI_Ctl_TapeBytes(t) / 16);
}

void BM_BothAnalyses(benchmark::State& state) {
    const Tape* t = segmented().tape;
    for (auto _ : state) {
        SegmentLiveness* l = build_segment_liveness(t);
        CarriedStateAnalysis* a = build_carried_state(t, l);
        if (!a || !a->uses_liveness) state.SkipWithError("analyses failed");
        free_carried(a);
        segment_liveness_free(l);
    }
    state.SetItemsProcessed(state.iterations() * VEXAPI_Ctl_TapeBytes(t) / 16);
}

BENCHMARK(BM_SegmentLiveness)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarriedState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BothAnalyses)->Unit(benchmark::kMillisecond);

}  // namespace
