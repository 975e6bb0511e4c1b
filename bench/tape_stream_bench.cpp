// Save and load of the million-op benchmark tape (16 segments, one output): bytes per second each
// way, the stream size as a counter.
#include "million_op_model.h"
#include "vexaNG/apiNG.h"

namespace {

using namespace vexang;
using namespace vexang::bench_model;

const Recorded& model_tape() {
    static Recorded r(16, true);
    return r;
}

void BM_TapeSave(benchmark::State& state) {
    const Tape* t = model_tape().tape;
    const u64 n = VEXAPI_Ctl_TapeSaveBytes(t, 0, nullptr, 0);
    std::vector<u8> buffer(n);
    for (auto _ : state) {
        // The size pass and the fill pass, as a client saves.
        const u64 size = VEXAPI_Ctl_TapeSaveBytes(t, 0, nullptr, 0);
        benchmark::DoNotOptimize(VEXAPI_Ctl_TapeSaveBytes(t, 0, buffer.data(), size));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["stream_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_TapeSave)->Unit(benchmark::kMillisecond);

void BM_TapeLoad(benchmark::State& state) {
    const Tape* t = model_tape().tape;
    std::vector<u8> buffer(VEXAPI_Ctl_TapeSaveBytes(t, 0, nullptr, 0));
    VEXAPI_Ctl_TapeSaveBytes(t, 0, buffer.data(), buffer.size());
    for (auto _ : state) {
        Tape* loaded = VEXAPI_Ctl_TapeLoadBytes(buffer.data(), buffer.size());
        if (!loaded) state.SkipWithError("load refused");
        VEXAPI_Ctl_FreeTape(loaded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_TapeLoad)->Unit(benchmark::kMillisecond);

}  // namespace

