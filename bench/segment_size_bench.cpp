// When the AVX2 JIT (id 13) replays slower than the avx2 interpreter: a tape of plain arithmetic,
// the logistic recurrence u <- 3.7 u (1 - u) on 1,000 independent cells over a number of steps
// (three entries per cell and step: 750k entries at 250 steps), recorded through the C++ SDK as a
// client records and replayed on a VEXAAvx2F64 workspace, forward and reverse (seeded on every
// output), interpreted (id 0 below) or after compile(13).
//
// Args: backend (0: the interpreter, 13: the AVX2 JIT), steps, steps per segment (a
// VEXAPI_CheckPoint() after every that many steps; steps per segment = steps: one segment),
// direction (0 forward, 1 reverse, 2 the reverse's seeding of the 1,000 outputs alone). A segment
// holds 3,000 entries per step. Counters: entries of the tape, segments, entries per segment, ns
// per entry and lane, and bytes per entry of the executable mappings the forward and the reverse
// compile added (whole pages). Each case records its own tape; the interpreter's and the JIT's
// figures of one size come from one run.
// For the figures: taskset -c 7 bench_segment_size --benchmark_repetitions=5
//                  --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "vexaNG/VEXAFunctions.h"
#include "vexaNG/apiNG_compile.h"

namespace {

constexpr int kCells = 1000;
constexpr double kRate = 3.7;

// Bytes of executable mappings of the process (the JIT's kernels are executable mappings of their own).
double executable_bytes() {
    std::ifstream maps("/proc/self/maps");
    double total = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream row(line);
        std::string range, perms;
        row >> range >> perms;
        if (perms.size() < 3 || perms[2] != 'x') continue;
        const auto dash = range.find('-');
        total += static_cast<double>(std::stoull(range.substr(dash + 1), nullptr, 16) -
                                     std::stoull(range.substr(0, dash), nullptr, 16));
    }
    return total;
}

struct Model {
    std::shared_ptr<vexaNG::VEXAFunctions> f;
    std::shared_ptr<vexaNG::VEXAWorkSpace<vexaNG::VEXAAvx2F64, 0>> ws;
    std::vector<uint64_t> in, out;
    uint64_t entries = 0, segments = 0;
    double forward_code = 0, reverse_code = 0;  // bytes of the kernels
    bool ok = false;

    Model(int id, int steps, int per_segment) {
        f = vexaNG::VEXAFunctions::create();
        std::vector<double> u(kCells), t(kCells), m(kCells);
        for (int c = 0; c < kCells; ++c) u[c] = 0.1 + 0.8 * c / kCells;
        f->startRecording();
        for (int c = 0; c < kCells; ++c) in.push_back(VEXAPI_MarkAsInput(&u[c]));
        for (int s = 0; s < steps; ++s) {
            if (s > 0 && s % per_segment == 0) VEXAPI_CheckPoint();
            for (int c = 0; c < kCells; ++c) {
                t[c] = 1.0 - u[c];   VEXAPI_Sct(1.0, &u[c], &t[c]);
                m[c] = u[c] * t[c];  VEXAPI_Mtt(&u[c], &t[c], &m[c]);
                u[c] = kRate * m[c]; VEXAPI_Mtc(&m[c], kRate, &u[c]);
            }
        }
        for (int c = 0; c < kCells; ++c) out.push_back(VEXAPI_MarkAsOutput(&u[c]));
        f->stopRecording();
        if (!f->tape()) return;
        entries = VEXAPI_Ctl_TapeSize(f->tape());
        segments = VEXAPI_Ctl_TapeCheckPointCount(f->tape()) + 1;
        if (id != 0) {
            // compile()'s two calls one after the other, to tell the two kinds of kernels' code.
            const double before = executable_bytes();
            VEXAPI_Ctl_TapeCompile(f->tape(), 0, segments - 1, static_cast<uint32_t>(id));
            const double between = executable_bytes();
            VEXAPI_Ctl_TapeCompileReverse(f->tape(), static_cast<uint32_t>(id));
            forward_code = between - before;
            reverse_code = executable_bytes() - between;
            const auto k = f->kernelCounts();
            if (k.first != segments || k.second != segments) return;
        }
        ws = f->createWorkSpace<vexaNG::VEXAAvx2F64>();
        for (int c = 0; c < kCells; ++c)
            for (unsigned l = 0; l < 4; ++l) ws->setVal(in[c], l, 0.1 + 0.8 * c / kCells + 0.01 * l);
        // Warm: the interpreter's second reverse builds its compact reverse form.
        for (int r = 0; r < 3; ++r) {
            forward();
            reverse();
        }
        ok = VEXAPI_Ctl_WSLastReverseUsedCompiled(&ws->stats()) == (id != 0);
        forward();
        ok = ok && VEXAPI_Ctl_WSLastForwardUsedCompiled(&ws->stats()) == (id != 0);
    }
    void forward() { f->forward(*ws); }
    void seed() {
        for (uint64_t r : out) ws->setDiffAllLanes(r, 1.0);
    }
    void reverse() {
        seed();
        f->reverse(*ws);
    }
};

// The model of the last arguments: the repetitions of one case, and its directions, share it.
Model& model(int id, int steps, int per_segment) {
    static std::unique_ptr<Model> m;
    static std::tuple<int, int, int> key{-1, -1, -1};
    if (!m || key != std::make_tuple(id, steps, per_segment)) {
        m.reset();
        m = std::make_unique<Model>(id, steps, per_segment);
        key = {id, steps, per_segment};
    }
    return *m;
}

void BM_Logistic(benchmark::State& state) {
    const int id = static_cast<int>(state.range(0));
    if (id != 0 && !VEXAPI_Ctl_HostSupportsBackend(static_cast<uint32_t>(id))) {
        state.SkipWithError("host lacks AVX2 and FMA");
        return;
    }
    Model& m = model(id, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    if (!m.ok) {
        state.SkipWithError("recording, compile or compiled replay failed");
        return;
    }
    const int direction = static_cast<int>(state.range(3));
    for (auto _ : state) {
        if (direction == 1) m.reverse();
        else if (direction == 2) m.seed();
        else m.forward();
        benchmark::ClobberMemory();
    }
    state.counters["entries"] = static_cast<double>(m.entries);
    state.counters["segments"] = static_cast<double>(m.segments);
    state.counters["fwd_code_B"] = m.forward_code / static_cast<double>(m.entries);
    state.counters["rev_code_B"] = m.reverse_code / static_cast<double>(m.entries);
    state.counters["per_segment"] = static_cast<double>(m.entries) / static_cast<double>(m.segments);
    state.counters["ns_entry_lane"] = benchmark::Counter(static_cast<double>(m.entries) * 4.0,
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

// One segment of 1 to 1,000 steps (3k to 3M entries); then the 250- and 1,000-step tapes cut into
// segments; and the seeding alone once (it does not depend on the tape's length).
void cases(benchmark::internal::Benchmark* b) {
    const std::vector<std::pair<int, int>> shapes = {
        {1, 1},     {3, 3},     {10, 10},   {20, 20},   {30, 30},     {50, 50},    {100, 100}, {250, 250},
        {500, 500}, {750, 750}, {1000, 1000}, {250, 1}, {250, 3},     {250, 10},   {250, 30},  {250, 125},
        {1000, 10}, {1000, 100}};
    for (const auto& [steps, per] : shapes)
        for (int id : {0, 13})
            for (int direction : {0, 1}) b->Args({id, steps, per, direction});
    b->Args({0, 1, 1, 2});
}
BENCHMARK(BM_Logistic)->Apply(cases)->ArgNames({"id", "steps", "per_seg", "dir"})->Unit(benchmark::kMillisecond);

}  // namespace
