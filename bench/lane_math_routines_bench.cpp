// The compiled math routines of the x86-64 generator beside the interpreter's one-lane bodies:
// an avx2-f64 kernel (backend id 13) that loads four lanes, calls one routine and stores the
// result, run over a 10^4-element plane, one kernel call per four lanes. items/s counts lanes, so
// ns per lane = 1e9 / items_per_second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "math/lane_math.h"
#include "processor/routine_harness.h"

using namespace vexang;

namespace {

// A multiple of four, so a four-lane kernel covers the plane in exactly 2,500 calls with no
// partial group at the end.
constexpr int kN = 10000;

// The enumerators double as indices into the operand arrays of Inputs, so a new case needs the
// bound of 5 there and in its loop raised too.
enum Case { SinSmall, SinHuge, Atan2, Asinh, Cbrt };

struct Inputs {
    std::vector<double> x[5], y[5];
    Inputs() {
        std::mt19937_64 rng(13);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int c = 0; c < 5; ++c) {
            x[c].resize(kN);
            y[c].resize(kN);
        }
        for (int i = 0; i < kN; ++i) {
            x[SinSmall][i] = 10.0 * u(rng);
            // The exponent runs from 60 to 959, so results stay finite: a draw of 0.5 with
            // remainder 0 gives 2^59.
            x[SinHuge][i] = std::ldexp(u(rng), 60 + static_cast<int>(rng() % 900));
            x[Atan2][i] = 10.0 * u(rng);
            y[Atan2][i] = 10.0 * u(rng);
            x[Asinh][i] = std::ldexp(u(rng), static_cast<int>(rng() % 40) - 20);
            x[Cbrt][i] = std::ldexp(u(rng), static_cast<int>(rng() % 200) - 100);
        }
    }
};
const Inputs& inputs() {
    // Built on the first call and shared afterwards, so both benchmarks of a case read identical
    // operands and generation happens outside the timed loops.
    static const Inputs in;
    return in;
}

// Both sine cases name the same routine; only their operands differ.
i32 routine_of(Case c) {
    switch (c) {
        case SinSmall:
        case SinHuge: return MathSin;
        case Atan2: return MathAtan2;
        case Asinh: return MathAsinh;
        default: return MathCbrt;
    }
}

double one_lane(Case c, double x, double y) {
    switch (c) {
        case SinSmall:
        case SinHuge: return vexa_sin_impl(x);
        case Atan2: return vexa_atan2_impl(x, y);
        case Asinh: return vexa_asinh_impl(x);
        default: return vexa_cbrt_impl(x);
    }
}

template <Case C>
void compiled_routine(benchmark::State& state) {
    test::RoutineHarness h(routine_of(C));
    if (!h.ready()) {
        state.SkipWithError("the routine kernel did not compile");
        return;
    }
    const std::vector<double>& x = inputs().x[C];
    const std::vector<double>& y = inputs().y[C];
    std::vector<double> out(kN);
    for (auto _ : state) {
        // Only atan2 takes a second operand, so the unary routines get a null pointer instead of
        // their zero-filled y array.
        h.run(x.data(), C == Atan2 ? y.data() : nullptr, out.data(), kN);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

template <Case C>
void interpreter_one_lane(benchmark::State& state) {
    const std::vector<double>& x = inputs().x[C];
    const std::vector<double>& y = inputs().y[C];
    std::vector<double> out(kN);
    for (auto _ : state) {
        // C is a compile-time constant, so the compiler can fold the switch in one_lane. For unary
        // cases y[i] is zero and goes unused.
        for (int i = 0; i < kN; ++i) out[i] = one_lane(C, x[i], y[i]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

}  // namespace

// Adjacent string literals join, so "sin_small" yields "routine_sin_small/compiled_id13" and its
// interpreter counterpart. The name argument must therefore be a literal.
#define ROUTINE_BENCH(C, name)                                                      \
    BENCHMARK(compiled_routine<C>)->Name("routine_" name "/compiled_id13");         \
    BENCHMARK(interpreter_one_lane<C>)->Name("routine_" name "/engine_one_lane");
ROUTINE_BENCH(SinSmall, "sin_small")
ROUTINE_BENCH(SinHuge, "sin_huge")
ROUTINE_BENCH(Atan2, "atan2")
ROUTINE_BENCH(Asinh, "asinh")
ROUTINE_BENCH(Cbrt, "cbrt")
