// Lane math throughput, per lane (items are lanes): sin on small (Cody-Waite) and huge
// (Payne-Hanek) arguments, atan2 and erf, for glibc, the engine's one-lane instances (what the
// interpreter calls, one call per lane), and the prelude packs over arrays at one and eight lanes,
// built portably (one library fma per lane) and for hosts with AVX2+FMA / AVX-512 as a generated
// kernel is. Every lane runs every reduction, so sin costs the same on small and huge arguments.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "math/lane_math.h"
#include "math/vexa_pack_engine.h"

using namespace vexang;

namespace {

// Must stay a multiple of every pack width, because pack_loop has no tail loop: at eight lanes
// 4096 elements make 512 packs.
constexpr int kN = 4096;

// Used both as a template argument and as the index into Inputs::x, which has one array per
// enumerator.
enum Fn { SinSmall, SinHuge, Atan2, Erf };

struct Inputs {
    std::vector<double> x[4], y;
    Inputs() : y(kN) {
        std::mt19937_64 rng(3);
        // The expo range holds decimal exponents. Its upper end of 300 keeps 10^expo below the
        // double maximum of about 1.8e308.
        std::uniform_real_distribution<double> small(-15.0, 15.0), expo(14.0, 300.0), sym(-1.0, 1.0), erfx(-6.0, 6.0);
        for (auto& v : x) v.resize(kN);
        for (int i = 0; i < kN; ++i) {
            x[SinSmall][i] = small(rng);
            x[SinHuge][i] = (sym(rng) < 0 ? -1.0 : 1.0) * std::pow(10.0, expo(rng));
            // The factor 10^(10*sym) spans 1e-10 to 1e10. As y is drawn the same way, the ratios
            // given to atan2 cover many orders of magnitude and all sign combinations.
            x[Atan2][i] = sym(rng) * std::pow(10.0, 10.0 * sym(rng));
            x[Erf][i] = erfx(rng);
            y[i] = sym(rng) * std::pow(10.0, 10.0 * sym(rng));
        }
    }
};
const Inputs& inputs() {
    static Inputs in;
    return in;
}

// F is fixed at compile time, so the selection inside the loop can fold to a single call. Both
// sine cases reach the last branch.
template <Fn F>
void run_glibc(benchmark::State& state) {
    const double* x = inputs().x[F].data();
    const double* y = inputs().y.data();
    std::vector<double> out(kN);
    for (auto _ : state) {
        for (int i = 0; i < kN; ++i) out[i] = F == Atan2 ? std::atan2(x[i], y[i]) : F == Erf ? std::erf(x[i]) : std::sin(x[i]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

template <Fn F>
void run_engine(benchmark::State& state) {
    const double* x = inputs().x[F].data();
    const double* y = inputs().y.data();
    std::vector<double> out(kN);
    for (auto _ : state) {
        for (int i = 0; i < kN; ++i)
            out[i] = F == Atan2 ? vexang::vexa_atan2_impl(x[i], y[i]) : F == Erf ? vexang::vexa_erf_impl(x[i]) : vexang::vexa_sin_impl(x[i]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

// Forced inlining puts this body inside each wrapper below, where it is compiled under that
// wrapper's target attribute. As a separate function it would be built for the baseline
// instruction set, and the variants would no longer differ.
template <class P, Fn F>
inline __attribute__((always_inline)) void pack_loop(const double* x, const double* y, double* out) {
    for (int i = 0; i < kN; i += P::W) {
        // The second argument counts packs, not elements: with W = 8, i = 16 passes 2 and
        // addresses elements 16 to 23.
        P a = P::loadu(x, i / P::W);
        P r = F == Atan2 ? vexa_atan2(a, P::loadu(y, i / P::W)) : F == Erf ? vexa_erf(a) : vexa_sin(a);
        P::storeu(out, i / P::W, r);
    }
}

// Staying out of line keeps each variant a distinct function with its own instruction set, and the
// call overhead is paid once per 4096 elements.
template <class P, Fn F>
__attribute__((noinline)) void pack_portable(const double* x, const double* y, double* out) {
    pack_loop<P, F>(x, y, out);
}

#if defined(__x86_64__)
template <class P, Fn F>
__attribute__((noinline, target("avx2,fma"))) void pack_avx2(const double* x, const double* y, double* out) {
    pack_loop<P, F>(x, y, out);
}
template <class P, Fn F>
__attribute__((noinline, target("avx512f,avx512dq,avx512vl,avx2,fma"))) void pack_avx512(const double* x, const double* y, double* out) {
    pack_loop<P, F>(x, y, out);
}
#endif

// Isa selects the wrapper: 0 is portable, 1 is AVX2 with FMA, 2 is AVX-512. It is independent of
// the pack type P, so an eight-lane pack can also run through the portable build.
template <class P, Fn F, int Isa>
void run_pack(benchmark::State& state) {
#if defined(__x86_64__)
    if ((Isa == 1 && !__builtin_cpu_supports("fma")) || (Isa == 2 && !__builtin_cpu_supports("avx512f"))) {
        state.SkipWithError("instruction set not available on this host");
        return;
    }
#endif
    const double* x = inputs().x[F].data();
    const double* y = inputs().y.data();
    std::vector<double> out(kN);
    for (auto _ : state) {
#if defined(__x86_64__)
        // On other architectures the preprocessor drops both branches along with the trailing
        // else, which leaves the portable call as a plain statement.
        if (Isa == 1)
            pack_avx2<P, F>(x, y, out.data());
        else if (Isa == 2)
            pack_avx512<P, F>(x, y, out.data());
        else
#endif
            pack_portable<P, F>(x, y, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

}  // namespace

// Registers six benchmarks for one function. Each pack type is run portably and with one matching
// instruction set, so the effect of the target can be read within a single pack type.
#define LANE_BENCH(F, name)                                                                   \
    BENCHMARK(run_glibc<F>)->Name(name "/glibc");                                             \
    BENCHMARK(run_engine<F>)->Name(name "/engine_one_lane");                                  \
    BENCHMARK(run_pack<ScalarPack, F, 0>)->Name(name "/ScalarPack_portable");                 \
    BENCHMARK(run_pack<ScalarPack, F, 1>)->Name(name "/ScalarPack_avx2fma");                  \
    BENCHMARK(run_pack<Avx512Pack, F, 0>)->Name(name "/Avx512Pack_portable");                 \
    BENCHMARK(run_pack<Avx512Pack, F, 2>)->Name(name "/Avx512Pack_avx512");
LANE_BENCH(SinSmall, "sin_small")
LANE_BENCH(SinHuge, "sin_huge")
LANE_BENCH(Atan2, "atan2")
LANE_BENCH(Erf, "erf")
