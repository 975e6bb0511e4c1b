// Recording bool logic: ns per recorded op (random operands), per folded op (one passive
// operand) and per op of the same loop on plain bools, in one run.
//
// The model: 1,024 random bool inputs, then 300,000 rounds of three ops (an and, an or, a xor)
// into 64 temporaries that are rebound round after round. Only the op loop is timed (the
// recording is open around it). Counters:
//   recorded_ns   address family, both operands random: one op record per op
//   handle_ns     the same loop through the handle family (gg forms, handles given back)
//   folded_ns     address family, the second operand a passive bool: no op, no tape bytes
//   plain_ns      the loop on plain bools
//   fold_tape_bytes  op bytes the folded loop left on its tape (0)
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
    bool x[kInputs];
    bool t[kTemps];
    bool passive_true = true, passive_false = false;
    Model() {
        for (int i = 0; i < kInputs; ++i) x[i] = (i * 7919) % 3 == 0;
        for (bool& b : t) b = false;
    }
    const bool* in(int r, int k) const { return &x[(r * 13 + k * 101) % kInputs]; }
};

[[gnu::noinline]] double time_plain(Model& m) {
    auto t0 = clock_type::now();
    for (int r = 0; r < kRounds; ++r) {
        bool* o = &m.t[r % kTemps];
        *o = *m.in(r, 0) && *m.in(r, 1);
        *o = *o || *m.in(r, 2);
        *o = *o != *m.in(r, 3);
        benchmark::DoNotOptimize(*o);
    }
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The loop through the address family, inside an open recording; with `fold` the second operand
// of every op is a passive bool.
template <bool fold>
double time_address(Model& m, uint64_t* tape_bytes) {
    VEXAPI_Ctl_StartRecording();
    for (bool& b : m.x) VEXAPI_BoolMarkAsInputScalar(&b);
    auto t0 = clock_type::now();
    for (int r = 0; r < kRounds; ++r) {
        bool* o = &m.t[r % kTemps];
        const bool* b = fold ? &m.passive_true : m.in(r, 1);
        const bool* c = fold ? &m.passive_true : m.in(r, 2);
        const bool* d = fold ? &m.passive_false : m.in(r, 3);
        *o = *m.in(r, 0) && *b;
        VEXAPI_BoolAnd(m.in(r, 0), b, o);
        *o = *o || *c;
        VEXAPI_BoolOr(o, c, o);
        *o = *o != *d;
        VEXAPI_BoolXor(o, d, o);
        benchmark::DoNotOptimize(*o);
    }
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    for (bool& b : m.t) VEXAPI_BoolDestructor(&b);
    Tape* tape = VEXAPI_Ctl_StopRecording();
    *tape_bytes = VEXAPI_Ctl_TapeBytes(tape);
    VEXAPI_Ctl_FreeTape(tape);
    return s;
}

// Out of line, so that instruction counts (valgrind --tool=callgrind) can be read per loop.
[[gnu::noinline]] double time_recorded(Model& m, uint64_t* tape_bytes) { return time_address<false>(m, tape_bytes); }
[[gnu::noinline]] double time_folded(Model& m, uint64_t* tape_bytes) { return time_address<true>(m, tape_bytes); }

// The loop through the handle family: the temporaries are handles, each given back once the
// next op has read it.
[[gnu::noinline]] double time_handles(Model& m) {
    VEXAPI_Ctl_StartRecording();
    std::vector<GHandle> h(kInputs);
    for (int i = 0; i < kInputs; ++i) {
        VEXAPI_BoolMarkAsInputScalar(&m.x[i]);
        h[i] = VEXAPI_G_BoolFromVar(&m.x[i]);
    }
    auto hin = [&](int r, int k) { return h[(r * 13 + k * 101) % kInputs]; };
    auto t0 = clock_type::now();
    for (int r = 0; r < kRounds; ++r) {
        bool v = *m.in(r, 0) && *m.in(r, 1);
        GHandle a = VEXAPI_G_BoolAndgg(hin(r, 0), *m.in(r, 0), hin(r, 1), *m.in(r, 1));
        bool w = v || *m.in(r, 2);
        GHandle o = VEXAPI_G_BoolOrgg(a, v, hin(r, 2), *m.in(r, 2));
        VEXAPI_VarGDestructor(a);
        bool z = w != *m.in(r, 3);
        GHandle x = VEXAPI_G_BoolXorgg(o, w, hin(r, 3), *m.in(r, 3));
        VEXAPI_VarGDestructor(o);
        VEXAPI_VarGDestructor(x);
        benchmark::DoNotOptimize(z);
    }
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    for (GHandle g : h) VEXAPI_VarGDestructor(g);
    VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
    return s;
}

void BM_BoolOps(benchmark::State& state) {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    Model m;
    double rec = 0, han = 0, fold = 0, plain = 0;
    uint64_t rec_bytes = 0, fold_bytes = 0;
    for (auto _ : state) {
        double r = time_recorded(m, &rec_bytes);
        rec += r;
        han += time_handles(m);
        fold += time_folded(m, &fold_bytes);
        plain += time_plain(m);
        state.SetIterationTime(r);
    }
    const double ops = double(kRounds) * kOpsPerRound * double(state.iterations());
    state.counters["recorded_ns"] = rec * 1e9 / ops;
    state.counters["handle_ns"] = han * 1e9 / ops;
    state.counters["folded_ns"] = fold * 1e9 / ops;
    state.counters["plain_ns"] = plain * 1e9 / ops;
    state.counters["recorded_tape_bytes"] = double(rec_bytes);
    state.counters["fold_tape_bytes"] = double(fold_bytes);
}
BENCHMARK(BM_BoolOps)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
