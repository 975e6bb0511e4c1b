// The variable lifecycle on a client's active type: a temporary's result bound, its slot
// released to the free list by the destructor and drawn again by the next op; a copy released
// again (the count lowered); a move-assignment that frees what the destination named; and a
// whole Lax-Wendroff recording (about one lifecycle call per op). items/s counts ops, so
// 1e9 / (items/s) is ns per op. A small driver for profiles of the lifecycle exports.
#include <benchmark/benchmark.h>

#include <vector>

#include "advection.hpp"
#include "vexa_client.hpp"

namespace {

using vexa_client::Active;
namespace adv = bench_models::advection;

constexpr int kOps = 1 << 16;

// The recording open around the benchmark's loop; two inputs bound.
struct Recording {
    Active a{1.5}, b{0.25};
    Recording() {
        VEXAPI_Ctl_StartRecording();
        a.mark_input();
        b.mark_input();
    }
    ~Recording() { VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording()); }
};

// t = a + b, then t destroyed: one op, its slot freed and drawn again by the next op.
void BM_TemporaryFreedAndDrawn(benchmark::State& state) {
    for (auto _ : state) {
        Recording r;
        for (int i = 0; i < kOps; ++i) {
            Active t = r.a + r.b;
            benchmark::DoNotOptimize(t.address());
        }
    }
    state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_TemporaryFreedAndDrawn);

// t = a + b; u = t (copy); both destroyed: the copy's release lowers the count, the last frees.
void BM_CopyReleased(benchmark::State& state) {
    for (auto _ : state) {
        Recording r;
        for (int i = 0; i < kOps; ++i) {
            Active t = r.a + r.b;
            Active u = t;
            benchmark::DoNotOptimize(u.address());
        }
    }
    state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_CopyReleased);

// y = a + b moved over y: the move frees the variable y named; the moved-from temporary's
// destructor meets an unbound address.
void BM_MoveAssignFrees(benchmark::State& state) {
    for (auto _ : state) {
        Recording r;
        Active y;
        for (int i = 0; i < kOps; ++i) y = r.a + r.b;
        benchmark::DoNotOptimize(y.address());
    }
    state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_MoveAssignFrees);

// A whole Lax-Wendroff recording (200 steps) through the client type: start, model, stop.
void BM_LaxWendroffRecording(benchmark::State& state) {
    std::vector<double> x(adv::kNx);
    adv::initial_profile(x.data());
    std::vector<Active> xa(x.begin(), x.end()), ya(adv::kNx);
    const int steps = 200;
    uint64_t ops = 0;
    for (auto _ : state) {
        VEXAPI_Ctl_StartRecording();
        for (Active& a : xa) a.mark_input();
        adv::lax_wendroff(steps, adv::kCourant, xa.data(), ya.data());
        for (Active& a : ya) a.mark_output();
        Tape* t = VEXAPI_Ctl_StopRecording();
        ops = VEXAPI_Ctl_TapeSize(t);
        VEXAPI_Ctl_FreeTape(t);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ops));
}
BENCHMARK(BM_LaxWendroffRecording)->Unit(benchmark::kMillisecond);

}  // namespace
