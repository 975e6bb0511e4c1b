// Call sites at stop: every op record's site pointer is interned, most of them already seen.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "recording/call_sites.h"
#include "recording/tape.h"

using namespace vexang;

namespace {

struct Sites {
    std::vector<std::string> files;
    std::vector<CallSiteRecord> records;
    explicit Sites(int n) {
        for (int i = 0; i < n; ++i) files.push_back("src/model/part_" + std::to_string(i % 50) + ".cpp");
        records.resize(n);
        for (int i = 0; i < n; ++i) {
            records[i] = CallSiteRecord{};
            records[i].file = files[i].c_str();
            records[i].line = u32(i);
            records[i].function = "evaluate";
        }
    }
};

}  // namespace

// Interning the sites of a tape of 1M op records drawn from range(0) distinct records.
static void BM_InternOpSites(benchmark::State& state) {
    Sites sites(static_cast<int>(state.range(0)));
    constexpr u64 kOps = 1 << 20;
    for (auto _ : state) {
        Tape t;
        tape_init(&t, 64);
        u64 k = 0;
        for (u64 i = 0; i < kOps; ++i) {
            k = (k + 7919) % sites.records.size();
            benchmark::DoNotOptimize(call_site_intern(&t, &sites.records[k]));
        }
        state.PauseTiming();
        tape_destroy(&t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_InternOpSites)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// Reading records back from a sealed tape (the cache is complete).
static void BM_RecordAt(benchmark::State& state) {
    Sites sites(10000);
    Tape t;
    tape_init(&t, 64);
    for (auto& r : sites.records) call_site_intern(&t, &r);
    call_site_cache_build(&t);
    u32 id = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call_site_record_at(&t, id));
        id = (id + 1) % 10000;
    }
    tape_destroy(&t);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordAt);
