// The AVX-512 text math routines on their own (built with GNU as into a library with a calling loop
// a routine): ns per call of 8 lanes, next to the lane math on the same 8 inputs; then the forward
// replay of a model of all nineteen math ops in text kernels of ids 3 (AVX2, 4 lanes) and 4
// (AVX-512, 8 lanes) and on the interpreter of both kinds. Items are lanes (op-lanes for the
// model), so 1e9 / (items/s) is ns per lane (per op per lane). Run by hand:
//     bench_asm_avx512_routines --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <deque>

#include "compile/host_gate.h"
#include "math/lane_math.h"
#include "processor/asm_avx512_routine_library.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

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

// 32 blocks of the nineteen math ops, each block on inputs of its own (x in (0, 1) for the inverse
// functions, y above 1 for acosh), every result an output.
struct AllMathModel {
    testing_support::PublicRecording rec;
    std::vector<u64> xs, ys;
    u64 ops = 0;
    AllMathModel() {
        for (int b = 0; b < 32; ++b) {
            double* x = rec.cell(0.5);
            double* y = rec.cell(1.5);
            VEXAPI_MarkAsInput(x);
            VEXAPI_MarkAsInput(y);
            xs.push_back(rec.code(x));
            ys.push_back(rec.code(y));
            const auto one = [&](void (*f)(const double*, double*), const double* in) {
                double* r = rec.cell(0.0);
                f(in, r);
                VEXAPI_MarkAsOutput(r);
                ++ops;
            };
            const auto two = [&](void (*f)(const double*, const double*, double*), const double* a, const double* c) {
                double* r = rec.cell(0.0);
                f(a, c, r);
                VEXAPI_MarkAsOutput(r);
                ++ops;
            };
            for (auto f : {VEXAPI_Et, VEXAPI_Lt, VEXAPI_Sint, VEXAPI_Cost, VEXAPI_Tant, VEXAPI_Sinht, VEXAPI_Cosht,
                           VEXAPI_Tanht, VEXAPI_Erft, VEXAPI_Erfct, VEXAPI_Atant, VEXAPI_Asint, VEXAPI_Acost,
                           VEXAPI_Asinht, VEXAPI_Atanht, VEXAPI_Cbrtt})
                one(f, x);
            one(VEXAPI_Acosht, y);
            two(VEXAPI_Powtt, y, x);
            two(VEXAPI_Atan2tt, x, y);
        }
        rec.stop();
    }
};

template <class K>
void all_math_forward(benchmark::State& state, i64 id) {
    if (id >= 0 && !host_supports_backend(static_cast<u32>(id))) return state.SkipWithError("host lacks the id's instruction set");
    if (id < 0 && K::W == 8 && !host_has_avx512()) return state.SkipWithError("host lacks AVX-512");
    AllMathModel m;
    if (id >= 0 && VEXAPI_Ctl_TapeCompile(m.rec.tape, 0, 0, static_cast<VEXAPI_CompileBackend>(id)) != 1)
        return state.SkipWithError("not compiled");
    testing_support::Workspace<K> w(m.rec.tape);
    std::vector<double> scratch(VEXAPI_Ctl_TapeTranscScratchRows(m.rec.tape) * 8 + 16, 0.0);
    w.v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    w.v[VEXAPI_VT_MathScratch] = scratch.data();
    for (size_t i = 0; i < m.xs.size(); ++i)
        for (int l = 0; l < K::W; ++l) {
            w.set_value(m.xs[i], l, 0.05 + 0.029 * static_cast<double>(i) + 0.003 * l);
            w.set_value(m.ys[i], l, 1.1 + 0.11 * static_cast<double>(i) + 0.07 * l);
        }
    ReplayStats st{};
    for (auto _ : state) VEXAPI_Ctl_ForwardWS(m.rec.tape, w.v, w.d, &w.flags, K::kind, &st);
    if ((id >= 0) != (st.forward_used_compiled != 0)) state.SkipWithError("not the path asked for");
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * m.ops * K::W));
    state.counters["ops"] = static_cast<double>(m.ops);
}

// Text kernels of ids 3 and 4, and the interpreter on the same two workspace kinds.
void BM_AllMathForward_Id3(benchmark::State& state) { all_math_forward<KindAvx2F64>(state, 3); }
void BM_AllMathForward_Id4(benchmark::State& state) { all_math_forward<KindAvx512F64>(state, 4); }
void BM_AllMathForward_InterpreterAvx2(benchmark::State& state) { all_math_forward<KindAvx2F64>(state, -1); }
void BM_AllMathForward_InterpreterAvx512(benchmark::State& state) { all_math_forward<KindAvx512F64>(state, -1); }
BENCHMARK(BM_AllMathForward_Id3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllMathForward_Id4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllMathForward_InterpreterAvx2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllMathForward_InterpreterAvx512)->Unit(benchmark::kMicrosecond);

}  // namespace

