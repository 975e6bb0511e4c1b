// Recording hot path: appending op records to the tape store, slot allocation and release,
// constant interning.
#include <benchmark/benchmark.h>

#include "recording/constant_pool.h"
#include "recording/slots.h"
#include "recording/tape.h"

using namespace vexang;

// Each benchmark drives its own local tape, initialised before the timed loop and destroyed after
// it, so nothing carries over between them. The loops that keep adding records or constants swap
// in a fresh tape, with the timer paused, once a size limit is passed.
static void BM_AppendOpRecord(benchmark::State& state) {
    Tape t;
    tape_init(&t, kDefaultChunkBytes);
    u64 i = 0;
    for (auto _ : state) {
        u8* p = tape_reserve_op(&t);
        // A code keeps its slot above four bank bits: 0x13 is slot 1 of bank 3, 0x23 slot 2.
        op_record_pack(p, AddTT, (i << 4) | 3, 0x13, 0x23);
        ++i;
        if (t.byte_pos >= (u64{1} << 28)) {  // keep memory bounded
            state.PauseTiming();
            tape_destroy(&t);
            tape_init(&t, kDefaultChunkBytes);
            state.ResumeTiming();
        }
    }
    tape_destroy(&t);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOpRecord);

static void BM_SlotAllocRelease(benchmark::State& state) {
    Tape t;
    tape_init(&t, kDefaultChunkBytes);
    for (auto _ : state) {
        u64 s = slot_alloc(&t, 3);
        // The bank given to make_code must match the one slot_alloc drew from.
        var_release(&t, make_code(s, 3));
        benchmark::DoNotOptimize(s);
    }
    tape_destroy(&t);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlotAllocRelease);

static void BM_ConstantLookupHit(benchmark::State& state) {
    Tape t;
    tape_init(&t, kDefaultChunkBytes);
    double v = 0.5;
    // After the first iteration 0.5 has already been looked up, so later calls repeat a known
    // value.
    for (auto _ : state) benchmark::DoNotOptimize(constant_lookup(&t, v));
    tape_destroy(&t);
}
BENCHMARK(BM_ConstantLookupHit);

static void BM_ConstantInternMany(benchmark::State& state) {
    Tape t;
    tape_init(&t, kDefaultChunkBytes);
    double v = 1.0;
    for (auto _ : state) {
        // Steps of 1.0 stay exact up to 2^53, so each lookup gets a new value, even after a
        // restart.
        v += 1.0;
        benchmark::DoNotOptimize(constant_lookup(&t, v));
        if (t.constants.size > (1u << 20)) {
            state.PauseTiming();
            tape_destroy(&t);
            tape_init(&t, kDefaultChunkBytes);
            state.ResumeTiming();
        }
    }
    tape_destroy(&t);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConstantInternMany);
