// What the SDK's value cells cost a C++ client, in the three settings their flag tests decide:
//
//   BM_RecordOnCells             one thread records a model of kTerms steps on cells (a cell made
//                                for each product and sum, a per-term temporary destroyed at once),
//                                start to stop: items/s counts steps.
//   BM_RecordOnCellsParallel     the same recording on 1, 2 and 4 threads at once, each with its own
//                                session (real time; items/s summed over the threads, so a figure
//                                over the 1-thread one is the scaling).
//   BM_CellsBesideARecording     the same model's arithmetic on cells, no recording on this thread,
//                                while a background thread records without pause (every cell
//                                operation reads set flags and makes the engine calls that do
//                                nothing on this thread); and BM_CellsNothingRecords with no
//                                recording anywhere (one byte read per operation).
//   BM_CellsInAPausedStretch     the model's arithmetic on cells while this thread's recording is
//                                paused: every cell operation and recorder call clears the address
//                                it writes in the paused recording (nothing is recorded).
//   BM_CellsBesideAPausedRecording  the same with no recording on this thread while another
//                                thread's recording is paused (set lifetime flag, calls that do
//                                nothing here).
//   BM_CellMadeCopiedDestroyed/s and BM_RecorderCall/s   one cell made from a number, copied and
//                                both destroyed; one recorder call on passive cells into a result
//                                cell; s = 0 nothing open, 1 this thread records, 2 this thread's
//                                recording paused, 3 another thread's recording paused.
//
// Built as a client of the shared library at -O2. On a shared machine take medians:
//   bench_value_cells --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "vexaNG/VEXAFunctions.h"

namespace {

using vexaNG::NgReal;

constexpr int kTerms = 4096;

// s = sum_k (x * c_k) * y, every product in a cell of its own that dies at the end of the step.
[[gnu::noinline]] double model(const NgReal& x, const NgReal& y) {
    NgReal s{0.0};
    for (int k = 0; k < kTerms; ++k) {
        const NgReal c{1.0 + 0.001 * k};
        NgReal a{x.value * c.value};  VEXAPI_Mtt(&x.value, &c.value, &a.value);
        NgReal b{a.value * y.value};  VEXAPI_Mtt(&a.value, &y.value, &b.value);
        NgReal t{b};
        VEXAPI_Att(&s.value, &t.value, &s.value);  s.value += t.value;
    }
    return s.value;
}

void recordOnce(vexaNG::VEXAFunctions& f) {
    NgReal x{1.25}, y{0.75};
    f.startRecording();
    VEXAPI_MarkAsInput(&x.value);
    VEXAPI_MarkAsInput(&y.value);
    NgReal out{model(x, y)};
    VEXAPI_MarkAsOutput(&out.value);
    f.stopRecording();
}

void BM_RecordOnCells(benchmark::State& state) {
    auto f = vexaNG::VEXAFunctions::create();
    for (auto _ : state) recordOnce(*f);
    state.SetItemsProcessed(state.iterations() * kTerms);
}
BENCHMARK(BM_RecordOnCells);

void BM_RecordOnCellsParallel(benchmark::State& state) {
    auto f = vexaNG::VEXAFunctions::create();
    for (auto _ : state) recordOnce(*f);
    state.SetItemsProcessed(state.iterations() * kTerms);
}
BENCHMARK(BM_RecordOnCellsParallel)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void cellsOnly(benchmark::State& state) {
    NgReal x{1.25}, y{0.75};
    for (auto _ : state) benchmark::DoNotOptimize(model(x, y));
    state.SetItemsProcessed(state.iterations() * kTerms);
}

void BM_CellsNothingRecords(benchmark::State& state) { cellsOnly(state); }
BENCHMARK(BM_CellsNothingRecords);

void BM_CellsBesideARecording(benchmark::State& state) {
    std::atomic<bool> stop{false}, started{false};
    std::thread recorder([&] {
        auto f = vexaNG::VEXAFunctions::create();
        NgReal x{1.25};
        f->startRecording();
        VEXAPI_MarkAsInput(&x.value);
        started.store(true);
        // One long recording: products of x, the cells dying at once, until told to stop.
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 1024; ++i) {
                NgReal a{x.value * x.value};  VEXAPI_Mtt(&x.value, &x.value, &a.value);
            }
        }
        f->stopRecording();
    });
    while (!started.load()) std::this_thread::yield();
    cellsOnly(state);
    stop.store(true);
    recorder.join();
}
BENCHMARK(BM_CellsBesideARecording)->UseRealTime();

// Another thread's recording, open and paused until the object dies.
class PausedElsewhere {
public:
    PausedElsewhere()
        : thread_([this] {
              auto f = vexaNG::VEXAFunctions::create();
              NgReal x{1.25};
              f->startRecording();
              VEXAPI_MarkAsInput(&x.value);
              VEXAPI_Ctl_PauseRecording();
              paused_.store(true);
              while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              VEXAPI_Ctl_ResumeRecording();
              f->stopRecording();
          }) {
        while (!paused_.load()) std::this_thread::yield();
    }
    ~PausedElsewhere() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> paused_{false}, stop_{false};
    std::thread thread_;
};

void BM_CellsInAPausedStretch(benchmark::State& state) {
    auto f = vexaNG::VEXAFunctions::create();
    NgReal x{1.25}, y{0.75};
    f->startRecording();
    VEXAPI_MarkAsInput(&x.value);
    VEXAPI_MarkAsInput(&y.value);
    VEXAPI_Ctl_PauseRecording();
    for (auto _ : state) benchmark::DoNotOptimize(model(x, y));
    state.SetItemsProcessed(state.iterations() * kTerms);
    VEXAPI_Ctl_ResumeRecording();
    f->stopRecording();
}
BENCHMARK(BM_CellsInAPausedStretch);

void BM_CellsBesideAPausedRecording(benchmark::State& state) {
    PausedElsewhere other;
    cellsOnly(state);
}
BENCHMARK(BM_CellsBesideAPausedRecording)->UseRealTime();

// The four settings of the one-operation benchmarks, held for the length of a run.
enum : int64_t { kNothingOpen, kRecordingHere, kPausedHere, kPausedElsewhere };

class Setting {
public:
    explicit Setting(int64_t s) : s_(s) {
        if (s_ == kRecordingHere || s_ == kPausedHere) {
            f_ = vexaNG::VEXAFunctions::create();
            f_->startRecording();
            if (s_ == kPausedHere) VEXAPI_Ctl_PauseRecording();
        } else if (s_ == kPausedElsewhere) {
            other_ = std::make_unique<PausedElsewhere>();
        }
    }
    ~Setting() {
        if (s_ == kPausedHere) VEXAPI_Ctl_ResumeRecording();
        if (f_) f_->stopRecording();
    }

private:
    int64_t s_;
    std::shared_ptr<vexaNG::VEXAFunctions> f_;
    std::unique_ptr<PausedElsewhere> other_;
};

[[gnu::noinline]] double madeCopiedDestroyed(double v) {
    NgReal a{v};
    NgReal b{a};
    return b.value;
}

void BM_CellMadeCopiedDestroyed(benchmark::State& state) {
    Setting setting(state.range(0));
    double v = 1.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(madeCopiedDestroyed(v));
    }
}
BENCHMARK(BM_CellMadeCopiedDestroyed)->DenseRange(0, 3)->UseRealTime();

void BM_RecorderCall(benchmark::State& state) {
    Setting setting(state.range(0));
    NgReal a{1.5}, b{2.5}, out{vexaNG::kResultCell};
    for (auto _ : state) {
        VEXAPI_Mtt(&a.value, &b.value, &out.value);
        out.value = a.value * b.value;
        benchmark::DoNotOptimize(out.value);
    }
}
BENCHMARK(BM_RecorderCall)->DenseRange(0, 3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
