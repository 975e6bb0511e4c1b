// Recording integer arithmetic: ns per recorded op through the address and handle families, per
// op on passive integers and per op of the same loop on plain int64 values, in one run.
//
// The model: 1,024 random scalar integer inputs, then 300,000 rounds of three ops (an add, a
// multiply, a subtract) into 64 temporaries that are rebound round after round. Only the op loop is
// timed (the recording is open around it). Counters:
//   recorded_ns   address family, random operands: one op record per op
//   handle_ns     the same loop through the handle family (gg forms, handles given back)
//   passive_ns    address family on integers that do not depend on an input: no op, no tape bytes
//   plain_ns      the loop on plain int64 values
//   passive_tape_bytes  op bytes the passive loop left on its tape (0)
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <vector>

#include "vexaNG/apiNG.h"

namespace {

constexpr int kInputs = 1024;
constexpr int kTemps = 64;
constexpr int kRounds = 300000;
constexpr int kOpsPerRound = 3;

using clock_type = std::chrono::steady_clock;

struct Model {
    int64_t x[kInputs];
    int64_t t[kTemps];
    Model() {
        for (int i = 0; i < kInputs; ++i) x[i] = (i * 7919) % 1000 - 500;
        for (int64_t& v : t) v = 0;
    }
    const int64_t* in(int r, int k) const { return &x[(r * 13 + k * 101) % kInputs]; }
};

[[gnu::noinline]] double time_plain(Model& m) {
    auto t0 = clock_type::now();
    for (int r = 0; r < kRounds; ++r) {
        int64_t* o = &m.t[r % kTemps];
        *o = *m.in(r, 0) + *m.in(r, 1);
        *o = *o * *m.in(r, 2);
        *o = *o - *m.in(r, 3);
        benchmark::DoNotOptimize(*o);
    }
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The loop through the address family, inside an open recording; with `passive` no input is
// marked, so every op folds to a passive result.
template <bool passive>
double time_address(Model& m, uint64_t* tape_bytes) {
    VEXAPI_Ctl_StartRecording();
    if (!passive)
        for (int64_t& v : m.x) VEXAPI_iIntMarkAsInputScalar(&v);
    auto t0 = clock_type::now();
    for (int r = 0; r < kRounds; ++r) {
        int64_t* o = &m.t[r % kTemps];
        *o = *m.in(r, 0) + *m.in(r, 1);
        VEXAPI_iIntAtt(m.in(r, 0), m.in(r, 1), o);
        *o = *o * *m.in(r, 2);
        VEXAPI_iIntMtt(o, m.in(r, 2), o);
        *o = *o - *m.in(r, 3);
        VEXAPI_iIntStt(o, m.in(r, 3), o);
        benchmark::DoNotOptimize(*o);
    }
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    for (int64_t& v : m.t) VEXAPI_iIntDestructor(&v);
    Tape* tape = VEXAPI_Ctl_StopRecording();
    *tape_bytes = VEXAPI_Ctl_TapeBytes(tape);
    VEXAPI_Ctl_FreeTape(tape);
    return s;
}

// Out of line, so that instruction counts (valgrind --tool=callgrind) can be read per loop.
[[gnu::noinline]] double time_recorded(Model& m, uint64_t* tape_bytes) { return time_address<false>(m, tape_bytes); }
[[gnu::noinline]] double time_passive(Model& m, uint64_t* tape_bytes) { return time_address<true>(m, tape_bytes); }

// The loop through the handle family: the temporaries are handles, each given back once the next
// op has read it.
[[gnu::noinline]] double time_handles(Model& m) {
    VEXAPI_Ctl_StartRecording();
    std::vector<GHandle> h(kInputs);
    for (int i = 0; i < kInputs; ++i) {
        VEXAPI_iIntMarkAsInputScalar(&m.x[i]);
        h[i] = VEXAPI_G_iIntFromVar(&m.x[i]);
    }
    auto hin = [&](int r, int k) { return h[(r * 13 + k * 101) % kInputs]; };
    auto t0 = clock_type::now();
    for (int r = 0; r < kRounds; ++r) {
        int64_t v = *m.in(r, 0) + *m.in(r, 1);
        GHandle a = VEXAPI_G_iIntAgg(hin(r, 0), *m.in(r, 0), hin(r, 1), *m.in(r, 1));
        int64_t w = v * *m.in(r, 2);
        GHandle p = VEXAPI_G_iIntMgg(a, v, hin(r, 2), *m.in(r, 2));
        VEXAPI_VarGDestructor(a);
        int64_t z = w - *m.in(r, 3);
        GHandle s = VEXAPI_G_iIntSgg(p, w, hin(r, 3), *m.in(r, 3));
        VEXAPI_VarGDestructor(p);
        VEXAPI_VarGDestructor(s);
        benchmark::DoNotOptimize(z);
    }
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    for (GHandle g : h) VEXAPI_VarGDestructor(g);
    VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
    return s;
}

void BM_IntOps(benchmark::State& state) {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    Model m;
    double rec = 0, han = 0, pas = 0, plain = 0;
    uint64_t rec_bytes = 0, pas_bytes = 0;
    for (auto _ : state) {
        double r = time_recorded(m, &rec_bytes);
        rec += r;
        han += time_handles(m);
        pas += time_passive(m, &pas_bytes);
        plain += time_plain(m);
        state.SetIterationTime(r);
    }
    const double ops = double(kRounds) * kOpsPerRound * double(state.iterations());
    state.counters["recorded_ns"] = rec * 1e9 / ops;
    state.counters["handle_ns"] = han * 1e9 / ops;
    state.counters["passive_ns"] = pas * 1e9 / ops;
    state.counters["plain_ns"] = plain * 1e9 / ops;
    state.counters["recorded_tape_bytes"] = double(rec_bytes);
    state.counters["passive_tape_bytes"] = double(pas_bytes);
}
BENCHMARK(BM_IntOps)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
