// The AVX-512 text math routines on their own (built with GNU as into a library with a calling loop
// a routine): ns per call of 8 lanes, next to the lane math on the same 8 inputs. Items are lanes,
// so 1e9 / (items/s) is ns per lane. Run by hand:
//     bench_asm_avx512_routines --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include "compile/host_gate.h"
#include "math/lane_math.h"
#include "processor/asm_avx512_routine_library.h"

using namespace vexang;
using namespace vexang::test::avx512_routines;

namespace {

RoutineLibrary& library() {
    static RoutineLibrary lib;
    return lib;
}

// 8 arguments in each routine's ordinary range (atan2 and pow: the second argument y).
alignas(64) const double kX[8] = {0.3, 0.7, 1.1, 1.9, 2.6, 3.4, 0.05, 0.95};
alignas(64) const double kY[8] = {1.5, 0.25, 2.0, 0.8, 1.2, 0.6, 3.0, 0.4};

void BM_Avx512Routine(benchmark::State& state) {
    if (!host_has_avx512()) return state.SkipWithError("host lacks AVX-512 F+DQ+VL");
    RoutineLibrary& lib = library();
    if (!lib.ready()) return state.SkipWithError(lib.messages().c_str());
    const u32 r = static_cast<u32>(state.range(0));
    state.SetLabel(kNames[r]);
    alignas(64) double out[8];
    constexpr u64 kCalls = 1000;
    for (auto _ : state) {
        lib.repeat(r, kX, kY, out, kCalls);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kCalls * 8);
    state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(state.iterations() * kCalls),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Avx512Routine)->DenseRange(0, kAsmRoutineCount - 1)->Unit(benchmark::kMicrosecond);

double lane(u32 r, double x, double y) {
    switch (r) {
        case 0: return vexa_exp_impl(x);
        case 1: return vexa_log_impl(x);
        case 2: return vexa_pow_impl(x, y);
        case 3: return x / y;
        case 4: return vexa_sinh_impl(x);
        case 5: return vexa_cosh_impl(x);
        case 6: return vexa_tanh_impl(x);
        case 7: return vexa_erf_impl(x);
        case 8: return vexa_erfc_impl(x);
        case 9: return vexa_sin_impl(x);
        case 10: return vexa_cos_impl(x);
        case 11: return vexa_tan_impl(x);
        case 12: return vexa_atan_impl(x);
        case 13: return vexa_asin_impl(x);
        case 14: return vexa_acos_impl(x);
        case 15: return vexa_asinh_impl(x);
        case 16: return vexa_acosh_impl(x);
        case 17: return vexa_atanh_impl(x);
        case 18: return vexa_atan2_impl(x, y);
        default: return vexa_cbrt_impl(x);
    }
}

// The interpreter's one-lane math on the same 8 inputs.
void BM_LaneMath(benchmark::State& state) {
    const u32 r = static_cast<u32>(state.range(0));
    state.SetLabel(kNames[r]);
    double out[8];
    for (auto _ : state) {
        for (int l = 0; l < 8; ++l) out[l] = lane(r, kX[l], kY[l]);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_LaneMath)->DenseRange(0, kAsmRoutineCount - 1);

}  // namespace

