// The inline math kernels of the AVX-512 JIT (id 14): ns per lane of exp, log, pow, tanh and the
// soft divide in a kernel of 64 such ops over eight lanes each (512 lanes per call), next to the
// lane math's one-lane bodies and the prelude's AVX-512 pack (avx512_math_pack.cpp), all measured in
// one run (medians of 9). Skipped on hosts without AVX-512.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/artifact_install.h"
#include "compile/host_gate.h"
#include "math/lane_math.h"
#include "processor/avx512/bin_avx512_processor.h"
#include "processor/kernel_harness.h"

namespace vexang::bench_math {
void pack512_run(int fn, const double* x, const double* y, double* out, unsigned long n);
}

using namespace vexang;

namespace {

constexpr int kLanes = 512;
enum Fn { Exp, Log, Pow, Tanh, Divide, FnCount };
const char* const kNames[FnCount] = {"exp", "log", "pow", "tanh", "div"};

struct Inputs {
    std::vector<double> x[FnCount], y[FnCount];
    Inputs() {
        std::mt19937_64 rng(14);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int f = 0; f < FnCount; ++f) {
            x[f].resize(kLanes);
            y[f].resize(kLanes);
        }
        for (int i = 0; i < kLanes; ++i) {
            x[Exp][i] = 20.0 * u(rng);
            x[Log][i] = std::exp2(10.0 * u(rng));
            x[Pow][i] = std::exp2(3.0 * u(rng));
            y[Pow][i] = 4.0 * u(rng);
            x[Tanh][i] = 5.0 * u(rng);
            x[Divide][i] = 1e3 * u(rng);
            y[Divide][i] = std::exp2(20.0 * u(rng));
        }
    }
};

// One kernel: 64 ops, each over eight lanes of the per-lane bank (inputs at slots 0-127, results at
// 128-191).
class MathKernel {
public:
    explicit MathKernel(Fn f) {
        std::memset(&a_, 0, sizeof a_);
        set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
        BinAvx512F64Processor p(ProcJitAvx512F64);
        p.exp_base = 1;
        p.log_base = 81;
        p.pow_base = 181;
        p.hyperbolic_base = 373;
        p.divide_base = kSoftDivideConstBase;
        p.scratch_base = 8;
        p.begin_kernel("math", 32, 8, 0);
        for (u64 j = 0; j < 64; ++j) {
            p.load_v(6, j, test::kRowD);
            p.load_v(7, 64 + j, test::kRowD);
            switch (f) {
                case Exp: p.exp_(8, 6); break;
                case Log: p.log_(8, 6); break;
                case Pow: p.pow_(8, 6, 7); break;
                case Tanh: p.tanh_(8, 6); break;
                default: p.soft_div_inline(8, 6, 7); break;
            }
            p.store_v(8, 128 + j, test::kRowD);
        }
        p.end_kernel();
        if (p.failed) return;
        p.take_artifact(&a_);
        ready_ = processor::install(a_);
        w_.values[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    }
    ~MathKernel() { artifact_destroy(&a_); }
    bool ready() const { return ready_; }
    void load(const double* x, const double* y) {
        std::memcpy(w_.plane<double>(test::kRowD), x, kLanes * sizeof(double));
        std::memcpy(w_.plane<double>(test::kRowD) + kLanes, y, kLanes * sizeof(double));
    }
    void run() { a_.entry(w_.values, w_.adjoints); }

private:
    KernelArtifact a_;
    test::Workspace w_;
    bool ready_ = false;
};

double one_lane(Fn f, double x, double y) {
    switch (f) {
        case Exp: return vexa_exp_impl(x);
        case Log: return vexa_log_impl(x);
        case Pow: return vexa_pow_impl(x, y);
        case Tanh: return vexa_tanh_impl(x);
        default: return vexa_div_impl(x, y);
    }
}

void BM_Summary(benchmark::State& state) {
    if (!host_supports_backend(14)) {
        state.SkipWithError("host lacks AVX-512 (F+DQ+VL)");
        return;
    }
    using clock = std::chrono::steady_clock;
    const auto median = [](auto&& f) {
        double t[9];
        for (double& x : t) {
            const auto a = clock::now();
            for (int r = 0; r < 20; ++r) f();
            x = std::chrono::duration<double, std::nano>(clock::now() - a).count() / (20.0 * kLanes);
        }
        std::sort(t, t + 9);
        return t[4];
    };
    static const Inputs in;
    std::vector<double> out(kLanes);
    double jit[FnCount], lane[FnCount], pack[FnCount];
    for (auto _ : state) {
        for (int f = 0; f < FnCount; ++f) {
            MathKernel k(static_cast<Fn>(f));
            if (!k.ready()) {
                state.SkipWithError("a math kernel did not compile");
                return;
            }
            k.load(in.x[f].data(), in.y[f].data());
            jit[f] = median([&] { k.run(); });
            lane[f] = median([&] {
                for (int i = 0; i < kLanes; ++i) out[i] = one_lane(static_cast<Fn>(f), in.x[f][i], in.y[f][i]);
                benchmark::DoNotOptimize(out.data());
            });
            pack[f] = median([&] {
                bench_math::pack512_run(f, in.x[f].data(), in.y[f].data(), out.data(), kLanes);
                benchmark::DoNotOptimize(out.data());
            });
        }
    }
    for (int f = 0; f < FnCount; ++f) {
        state.counters[std::string(kNames[f]) + "_jit_ns"] = jit[f];
        state.counters[std::string(kNames[f]) + "_lane_ns"] = lane[f];
        state.counters[std::string(kNames[f]) + "_pack512_ns"] = pack[f];
    }
}
BENCHMARK(BM_Summary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
