// Segment skipping and the partial forward on a tape of 100 segments, each computing from its
// own input a chain of ops that no other segment reads; the output is computed in the last
// segment from that segment's input alone. The segment lists are written from that structure and
// attached to the tape. Pairs to compare in one run:
//   BM_ReverseWholeWalk / BM_ReverseSkip: whole-tape reverse without and with the lists (one
//     segment of 100 is reached);
//   BM_ForwardWhole / BM_ForwardPartial: a whole forward against a partial forward with one
//     changed input in the last segment.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "replay/forward_partial.h"
#include "replay/model_recorder.h"
#include "replay/seg_lists_fixture.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr int kSegments = 100;
constexpr int kOpsPerSegment = 1000;

struct SegmentedTape {
    Tape* tape = nullptr;
    std::vector<u64> starts{0};
    std::vector<Rec> inputs;
    Rec out{};
    HandLists* lists = nullptr;

    SegmentedTape() {
        {
            ModelRecorder m;
            for (int s = 0; s < kSegments; ++s) {
                if (s) {
                    m.checkpoint();
                    starts.push_back(tape_position(m.tape()));
                }
                Rec x = m.input(1.0 + 0.001 * s);
                inputs.push_back(x);
                Rec v = x;
                for (int i = 0; i < kOpsPerSegment / 2; ++i) {
                    v = m.op(MulTT, v, x, v.value * x.value);
                    v = m.op(SubTT, v, ModelRecorder::passive(0.5), v.value - 0.5);
                }
                if (s == kSegments - 1) {
                    GHandle h = g_handle_make(v.code);
                    VEXAPI_G_MarkAsOutput(&h, v.value);
                    out = v;
                }
            }
            tape = m.stop();
        }
        lists = new HandLists(starts);
        lists->output_segment = {kSegments - 1};
    }
    ~SegmentedTape() {
        delete lists;
        VEXAPI_Ctl_FreeTape(tape);
    }
};

SegmentedTape& segmented() {
    static SegmentedTape t;
    return t;
}

template <class K>
struct Prepared {
    SegmentedTape& r = segmented();
    Workspace<K> ws{r.tape};
    explicit Prepared(bool with_lists) {
        if (with_lists) {
            r.lists->attach(r.tape);
        } else {
            r.lists->detach();
        }
        for (const Rec& in : r.inputs)
            for (int l = 0; l < K::W; ++l) ws.set_value(in.code, l, in.value);
        VEXAPI_Ctl_ForwardWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    }
    ~Prepared() { r.lists->detach(); }
    void reverse(ReplayStats* stats) {
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l) ws.seed(r.out.code, l, 1);
        VEXAPI_Ctl_ReverseWS(r.tape, ws.v, ws.d, &ws.flags, K::kind, stats);
    }
};

template <class K>
void reverse_bench(benchmark::State& state, bool with_lists) {
    Prepared<K> p(with_lists);
    ReplayStats stats{};
    for (auto _ : state) {
        p.reverse(&stats);
        benchmark::DoNotOptimize(p.ws.adjoint(p.r.inputs.back().code, K::W - 1));
    }
    state.counters["segs_run"] = static_cast<double>(stats.reverse_segs_run);
}

template <class K>
void BM_ReverseWholeWalk(benchmark::State& state) {
    reverse_bench<K>(state, false);
}
template <class K>
void BM_ReverseSkip(benchmark::State& state) {
    reverse_bench<K>(state, true);
}

template <class K>
void BM_ForwardWhole(benchmark::State& state) {
    Prepared<K> p(true);
    for (auto _ : state) {
        p.ws.set_value(p.r.inputs.back().code, 0, 1.5);
        VEXAPI_Ctl_ForwardWS(p.r.tape, p.ws.v, p.ws.d, &p.ws.flags, K::kind, nullptr);
        benchmark::DoNotOptimize(p.ws.value(p.r.out.code, 0));
    }
}

template <class K>
void BM_ForwardPartial(benchmark::State& state) {
    Prepared<K> p(true);
    const u64 changed = p.r.inputs.back().code;
    ReplayStats stats{};
    for (auto _ : state) {
        p.ws.set_value(changed, 0, 1.5);
        VEXAPI_Ctl_ForwardPartialWS(p.r.tape, p.ws.v, p.ws.d, &p.ws.flags, K::kind, &changed, 1, &stats);
        benchmark::DoNotOptimize(p.ws.value(p.r.out.code, 0));
    }
    state.counters["segs_run"] = static_cast<double>(stats.forward_segs_run);
}

}  // namespace

BENCHMARK(BM_ReverseWholeWalk<KindScalarF64>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReverseSkip<KindScalarF64>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReverseWholeWalk<KindAvx2F64>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReverseSkip<KindAvx2F64>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardWhole<KindScalarF64>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardPartial<KindScalarF64>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardWhole<KindAvx2F64>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardPartial<KindAvx2F64>)->Unit(benchmark::kMicrosecond);
