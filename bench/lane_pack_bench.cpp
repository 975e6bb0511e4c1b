// The interpreter's innermost work on every kind: two operands loaded (one random per-lane cell,
// one frozen cell), a comparison and a select computed, the result stored; plus the same work
// on plain arrays of doubles for scale.
#include <benchmark/benchmark.h>

#include <vector>

#include "lane_pack/lane_pack.h"
#include "recording/runtime.h"

using namespace vexang;

namespace {

constexpr u64 kSlots = 1024;

template <class K>
void BM_LoadCompareSelectStore(benchmark::State& state) {
    using E = typename K::E;
    // Slots are numbered from 1 in the timed loop, hence one extra slot. Each slot holds K::W
    // adjacent lanes.
    std::vector<E> random((kSlots + 1) * K::W), result((kSlots + 1) * K::W);
    std::vector<u64> frozen(kSlots + 1), constants(2, 0);
    // Converting before subtracting avoids unsigned wraparound: i = 0 gives -8 and i = 16 gives 8.
    for (u64 i = 0; i < random.size(); ++i) random[i] = E(i % 17) - E(8);
    for (u64 s = 0; s <= kSlots; ++s) {
        double d = double(s % 5) - 2.0;
        // A frozen cell is one 64-bit word per slot holding the bits of a double, even for the f32
        // kinds.
        std::memcpy(&frozen[s], &d, 8);
    }
    // Bank table indexed by the low four bits of an operand code. The vectors behind it must not
    // be resized while it is in use.
    void* v[16] = {};
    v[7] = random.data();
    v[6] = frozen.data();
    v[5] = result.data();
    for (auto _ : state) {
        for (u64 s = 1; s <= kSlots; ++s) {
            // The code packs the slot above a four-bit bank number: s = 3 with bank 7 gives 55,
            // which is 0x37.
            LanePack<K> a = load_operand<K>(constants.data(), v, s << 4 | 7);
            LanePack<K> b = load_operand<K>(constants.data(), v, s << 4 | 6);
            // Selecting a where a < b and b elsewhere yields the lane minimum, the same result the
            // plain loop computes.
            store_lanes<K>(v, s << 4 | 5, lane_select(lane_cmp_lt(a, b), a, b));
        }
        benchmark::DoNotOptimize(result.data());
        benchmark::ClobberMemory();
    }
    // Items are slots, not lanes, so a kind of width W handles W values per item.
    state.SetItemsProcessed(state.iterations() * kSlots);
}

void BM_PlainDoubleMin(benchmark::State& state) {
    std::vector<double> a(kSlots + 1), b(kSlots + 1), r(kSlots + 1);
    for (u64 i = 0; i <= kSlots; ++i) {
        a[i] = double(i % 17) - 8.0;
        b[i] = double(i % 5) - 2.0;
    }
    for (auto _ : state) {
        for (u64 s = 1; s <= kSlots; ++s) r[s] = a[s] < b[s] ? a[s] : b[s];
        benchmark::DoNotOptimize(r.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSlots);
}

}  // namespace

BENCHMARK(BM_PlainDoubleMin);
BENCHMARK(BM_LoadCompareSelectStore<KindScalarF64>);
BENCHMARK(BM_LoadCompareSelectStore<KindScalarF32>);
BENCHMARK(BM_LoadCompareSelectStore<KindAvx2F64>);
BENCHMARK(BM_LoadCompareSelectStore<KindAvx2F32>);
BENCHMARK(BM_LoadCompareSelectStore<KindAvx512F64>);
BENCHMARK(BM_LoadCompareSelectStore<KindAvx512F32>);
BENCHMARK(BM_LoadCompareSelectStore<KindArm64F64>);
BENCHMARK(BM_LoadCompareSelectStore<KindArm64F32>);
