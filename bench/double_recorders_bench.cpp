// Recording a model through the exported recorders on client doubles, and through the handle
// recorders, against evaluating the same model on plain doubles in the same run.
//
// The model: 1,000 inputs, then 200,000 rounds of five ops (a product, a sum, a division by a
// constant, exp and log) on a handful of temporaries, about 10^6 recorded ops. Counters:
//   ns_per_op   wall time of one recording (start, the ops, stop, free) per recorded op
//   plain_ns    the same model on plain doubles, per op
//   ratio       recording time over plain evaluation time
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "vexaNG/apiNG.h"

namespace {

constexpr int kInputs = 1000;
constexpr int kRounds = 200000;
constexpr int kOpsPerRound = 5;

double run_plain(const std::vector<double>& x) {
    double acc = 0.5;
    for (int r = 0; r < kRounds; ++r) {
        double p = x[r % kInputs] * acc;
        double s = p + x[(r + 7) % kInputs];
        double q = s / 3.0;
        double e = std::exp(q);
        acc = std::log(e);
        benchmark::DoNotOptimize(acc);
    }
    return acc;
}

double run_recorded(std::vector<double>& x) {
    VEXAPI_Ctl_StartRecording();
    for (double& v : x) VEXAPI_MarkAsInput(&v);
    double acc = 0.5, p, s, q, e;
    for (int r = 0; r < kRounds; ++r) {
        const double* a = &x[r % kInputs];
        const double* b = &x[(r + 7) % kInputs];
        p = *a * acc;
        VEXAPI_Mtt(a, &acc, &p);
        s = p + *b;
        VEXAPI_Att(&p, b, &s);
        q = s / 3.0;
        VEXAPI_Dtc(&s, 3.0, &q);
        e = std::exp(q);
        VEXAPI_Et(&q, &e);
        acc = std::log(e);
        VEXAPI_Lt(&e, &acc);
        benchmark::DoNotOptimize(acc);
    }
    VEXAPI_MarkAsOutput(&acc);
    VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
    return acc;
}

// The same model through the handle family: the temporaries are handles, each consumed by the
// op that reads it.
double run_recorded_handles(std::vector<double>& x) {
    VEXAPI_Ctl_StartRecording();
    for (double& v : x) VEXAPI_MarkAsInput(&v);
    double acc = 0.5;
    GHandle h = 0;  // acc starts passive
    for (int r = 0; r < kRounds; ++r) {
        const double* a = &x[r % kInputs];
        const double* b = &x[(r + 7) % kInputs];
        double p = *a * acc;
        GHandle hp = VEXAPI_G_Mtg_r(a, h, acc);
        double s = p + *b;
        GHandle hs = VEXAPI_G_Agt_r(hp, p, b);
        double q = s / 3.0;
        GHandle hq = VEXAPI_G_Dgc_r(hs, s, 3.0);
        double e = std::exp(q);
        GHandle he = VEXAPI_G_Eg_r(hq, q);
        acc = std::log(e);
        h = VEXAPI_G_Lg_r(he, e);
        benchmark::DoNotOptimize(acc);
    }
    VEXAPI_AssignG(h, &acc, 1);
    VEXAPI_MarkAsOutput(&acc);
    VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
    return acc;
}

void record_model(benchmark::State& state, double (*run_recorded)(std::vector<double>&) = run_recorded) {
    std::vector<double> x(kInputs);
    for (int i = 0; i < kInputs; ++i) x[i] = 0.001 * i;
    using clock = std::chrono::steady_clock;
    double recorded_seconds = 0, plain_seconds = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        benchmark::DoNotOptimize(run_recorded(x));
        auto t1 = clock::now();
        benchmark::DoNotOptimize(run_plain(x));
        auto t2 = clock::now();
        double rec = std::chrono::duration<double>(t1 - t0).count();
        recorded_seconds += rec;
        plain_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(rec);
    }
    const double ops = double(kRounds) * kOpsPerRound * double(state.iterations());
    state.counters["ns_per_op"] = recorded_seconds * 1e9 / ops;
    state.counters["plain_ns_per_op"] = plain_seconds * 1e9 / ops;
    state.counters["ratio"] = recorded_seconds / plain_seconds;
}
// As a first recording in a process: every tape chunk and slot table is fresh memory that the
// kernel maps in page by page on first touch.
void BM_RecordModelFreshMemory(benchmark::State& state) { record_model(state); }
BENCHMARK(BM_RecordModelFreshMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

// As a process that records repeatedly: the C allocator keeps freed blocks in its heap, so a new
// recording writes into pages that are already mapped.
void BM_RecordModelWarmMemory(benchmark::State& state) {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    record_model(state);
}
BENCHMARK(BM_RecordModelWarmMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The handle model, warm memory as above.
void BM_RecordHandleModelWarmMemory(benchmark::State& state) {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    record_model(state, run_recorded_handles);
}
BENCHMARK(BM_RecordHandleModelWarmMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
