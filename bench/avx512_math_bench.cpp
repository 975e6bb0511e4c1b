// The inline math kernels of the AVX-512 JIT (id 14): ns per lane of exp, log, pow, tanh, the soft
// divide, sin (|x| < 4 and |x| up to 1e300), atan2 and erf in a kernel of 64 such ops over eight lanes each (512 lanes per call), next to the
// lane math's one-lane bodies and the prelude's AVX-512 pack (avx512_math_pack.cpp), all measured in
// one run (medians of 9). BM_MathModel: a model of all nineteen math ops, each added into a running
// sum, replayed forward by the kernels of ids 16 (scalar), 13 (AVX2) and 14 (AVX-512): ns per math
// op per lane and the lane scaling over id 16; Arg: how many times the nineteen ops repeat in the
// one segment (40: inline kernels of about 0.2 MB per round, past the instruction caches). Skipped on hosts without AVX-512.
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
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_compile.h"

namespace vexang::bench_math {
// Defined in avx512_math_pack.cpp and declared here by hand, so the two signatures must be kept
// equal. It handles n / 8 whole packs; lanes beyond a multiple of eight would be left out.
void pack512_run(int fn, const double* x, const double* y, double* out, unsigned long n);
}

using namespace vexang;

namespace {

// 64 ops of eight lanes each. MathKernel hard-codes the 64, the slot offsets and the eight, so
// this count can't change alone.
constexpr int kLanes = 512;
// The order is a contract: kNames is indexed by it, and pack512_run gets the enumerator as a plain
// int and switches on literal numbers (4 falls to its default, the divide). A function inserted in
// the middle must be moved in both places.
enum Fn { Exp, Log, Pow, Tanh, Divide, SinSmall, SinHuge, Atan2, Erf, FnCount };
const char* const kNames[FnCount] = {"exp", "log", "pow", "tanh", "div", "sin_small", "sin_huge", "atan2", "erf"};

// Operands for every function, drawn from a fixed seed so that runs on one standard library see
// the same data. Functions of one argument keep y at the zeros resize gives, so callers can pass y
// without asking which function it is.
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
            // Between 2^-10 and 2^10: positive, as log needs, and spread evenly over the
            // exponents.
            x[Log][i] = std::exp2(10.0 * u(rng));
            // The base lies in 1/8 to 8 and the exponent in -4 to 4, so results stay within 2^-12
            // to 2^12, far from overflow.
            x[Pow][i] = std::exp2(3.0 * u(rng));
            y[Pow][i] = 4.0 * u(rng);
            x[Tanh][i] = 5.0 * u(rng);
            x[Divide][i] = 1e3 * u(rng);
            // A power of two's range keeps the divisor away from zero: its smallest value is
            // 2^-20.
            y[Divide][i] = std::exp2(20.0 * u(rng));
            x[SinSmall][i] = 4.0 * u(rng);
            // One draw sets the magnitude, from 1 up to 2^996 (about 6.7e299), and another only
            // the sign.
            x[SinHuge][i] = std::copysign(std::exp2(996.0 * std::fabs(u(rng))), u(rng));
            x[Atan2][i] = 10.0 * u(rng);
            y[Atan2][i] = 10.0 * u(rng);
            x[Erf][i] = 5.0 * u(rng);
        }
    }
};

// One kernel: 64 ops, each over eight lanes of the per-lane bank (inputs at slots 0-127, results at
// 128-191).
class MathKernel {
public:
    // Builds and installs the kernel for f. The artifact is zeroed first because the destructor
    // destroys it even when generation failed and the constructor returned early; ready_ then
    // stays false and run must not be called.
    explicit MathKernel(Fn f) {
        std::memset(&a_, 0, sizeof a_);
        set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
        BinAvx512F64Processor p(ProcJitAvx512F64);
        p.exp_base = 1;
        p.log_base = 81;
        p.pow_base = 181;
        p.hyperbolic_base = 373;
        p.erf_base = 473;
        p.trig_base = 1249;
        p.atan2_cbrt_base = 5713;
        p.divide_base = kSoftDivideConstBase;
        p.scratch_base = 8;
        p.begin_kernel("math", 32, 8, 0);
        for (u64 j = 0; j < 64; ++j) {
            // Op j reads slots j and 64 + j and writes 128 + j. With eight doubles per slot, j = 3
            // takes x from doubles 24-31, y from 536-543 and writes 1048-1055. No op reads
            // another's result, so the ops may overlap in the processor: the figure is throughput,
            // not latency.
            p.load_v(6, j, test::kRowD);
            // Loaded for the one-argument functions too, so their timings include this unused
            // load.
            p.load_v(7, 64 + j, test::kRowD);
            switch (f) {
                case Exp: p.exp_(8, 6); break;
                case Log: p.log_(8, 6); break;
                case Pow: p.pow_(8, 6, 7); break;
                case Tanh: p.tanh_(8, 6); break;
                case SinSmall:
                case SinHuge: p.sin_(8, 6); break;
                case Atan2: p.atan2_(8, 6, 7); break;
                case Erf: p.erf_(8, 6); break;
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
    // Both arrays must hold kLanes values. x fills slots 0-63 and y slots 64-127; run leaves them
    // as they are, so one load serves all timed calls.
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

// Takes both operands for every function and ignores y where it isn't needed. The switch runs once
// per lane and is part of the lane figure.
double one_lane(Fn f, double x, double y) {
    switch (f) {
        case Exp: return vexa_exp_impl(x);
        case Log: return vexa_log_impl(x);
        case Pow: return vexa_pow_impl(x, y);
        case Tanh: return vexa_tanh_impl(x);
        case SinSmall:
        case SinHuge: return vexa_sin_impl(x);
        case Atan2: return vexa_atan2_impl(x, y);
        case Erf: return vexa_erf_impl(x);
        default: return vexa_div_impl(x, y);
    }
}

void BM_Summary(benchmark::State& state) {
    if (!host_supports_backend(14)) {
        state.SkipWithError("host lacks AVX-512 (F+DQ+VL)");
        return;
    }
    using clock = std::chrono::steady_clock;
    // Each of the nine samples times 20 calls, that is 20 * 512 = 10240 lanes, and is divided by
    // that number; after sorting, t[4] is the middle one.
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
            // Generation and installation happen here, outside the timed lambdas.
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

// ---- the whole math model ---------------------------------------------------------------------------


struct MathModel {
    testing_support::PublicRecording rec;
    // Tape codes of the two inputs, through which ModelWorkspace sets their lanes.
    u64 cx = 0, cy = 0;
    explicit MathModel(int rounds) {
        // x lies inside the domains of asin, acos and atanh, y inside those of log and acosh. The
        // calls below pick their operand accordingly.
        double *x = rec.cell(0.5), *y = rec.cell(1.5);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        double* acc = rec.cell(0.0);
        // The sum starts as a recorded product of x and 1.0, not as a plain constant.
        VEXAPI_Mtc(x, 1.0, acc);
        // Each addition goes to a new cell and acc moves on to it, which chains all results into
        // the one output.
        auto add = [&](double* v) {
            double* next = rec.cell(0.0);
            VEXAPI_Att(acc, v, next);
            acc = next;
        };
        auto one = [&](void (*f)(const double*, double*), double* a) {
            double* v = rec.cell(0.0);
            f(a, v);
            add(v);
        };
        // Seventeen calls through one plus pow and atan2 make nineteen. Each also records an
        // addition, whose time is counted in the math op's figure.
        for (int r = 0; r < rounds; ++r) {
            one(VEXAPI_Et, x), one(VEXAPI_Lt, y), one(VEXAPI_Sinht, x), one(VEXAPI_Cosht, x), one(VEXAPI_Tanht, x);
            one(VEXAPI_Erft, x), one(VEXAPI_Erfct, y), one(VEXAPI_Sint, y), one(VEXAPI_Cost, y), one(VEXAPI_Tant, x);
            one(VEXAPI_Atant, y), one(VEXAPI_Asint, x), one(VEXAPI_Acost, x), one(VEXAPI_Asinht, y);
            one(VEXAPI_Acosht, y), one(VEXAPI_Atanht, x), one(VEXAPI_Cbrtt, y);
            double *p = rec.cell(0.0), *q = rec.cell(0.0);
            VEXAPI_Powtt(y, x, p);
            add(p);
            VEXAPI_Atan2tt(x, y, q);
            add(q);
        }
        VEXAPI_MarkAsOutput(acc);
        cx = rec.code(x);
        cy = rec.code(y);
        rec.stop();
    }
};

template <class K>
struct ModelWorkspace : testing_support::Workspace<K> {
    std::vector<double> scratch;
    ModelWorkspace(const MathModel& m) : testing_support::Workspace<K>(m.rec.tape) {
        this->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        // The extra 16 doubles keep the buffer non-empty even when the tape needs no scratch rows.
        // The workspace holds its raw pointer, so the vector must not be resized afterwards.
        scratch.assign(VEXAPI_Ctl_TapeTranscScratchRows(m.rec.tape) * 16 + 16, 0.0);
        this->v[VEXAPI_VT_MathScratch] = scratch.data();
        for (int l = 0; l < K::W; ++l) {
            // Lanes get distinct midpoints of 0.2-0.8 for x and 1.2-3.0 for y, inside the domains
            // of the recorded functions. With four lanes x runs from 0.275 to 0.725; with one it
            // is 0.5.
            this->set_value(m.cx, l, 0.2 + 0.6 * (l + 0.5) / K::W);
            this->set_value(m.cy, l, 1.2 + 1.8 * (l + 0.5) / K::W);
        }
    }
    // Replays the tape once and tells whether a compiled kernel did it.
    bool forward(const MathModel& m) {
        ReplayStats st{};
        VEXAPI_Ctl_ForwardWS(m.rec.tape, this->v, this->d, &this->flags, K::kind, &st);
        return st.forward_used_compiled;
    }
};

void BM_MathModel(benchmark::State& state) {
    if (!host_supports_backend(14)) {
        state.SkipWithError("host lacks AVX-512 (F+DQ+VL)");
        return;
    }
    using clock = std::chrono::steady_clock;
    // Unlike the median in BM_Summary this gives ns per whole replay; the callers divide by ops
    // and lanes.
    const auto median = [](auto&& f) {
        double t[9];
        for (double& x : t) {
            const auto a = clock::now();
            for (int r = 0; r < 20; ++r) f();
            x = std::chrono::duration<double, std::nano>(clock::now() - a).count() / 20.0;
        }
        std::sort(t, t + 9);
        return t[4];
    };
    const int rounds = static_cast<int>(state.range(0));
    const double ops = 19.0 * rounds;
    // One recording per backend, so each tape is compiled for a single id.
    MathModel m16(rounds), m13(rounds), m14(rounds);
    if (VEXAPI_Ctl_TapeCompile(m16.rec.tape, 0, 0, VEXAPI_CompileBackend(16)) != 1 ||
        VEXAPI_Ctl_TapeCompile(m13.rec.tape, 0, 0, VEXAPI_CompileBackend(13)) != 1 ||
        VEXAPI_Ctl_TapeCompile(m14.rec.tape, 0, 0, VEXAPI_CompileBackend(14)) != 1) {
        state.SkipWithError("the model did not compile");
        return;
    }
    ModelWorkspace<KindScalarF64> w16(m16);
    ModelWorkspace<KindAvx2F64> w13(m13);
    ModelWorkspace<KindAvx512F64> w14(m14);
    // An untimed replay on each tape first, so that an uncompiled replay can't pass for a kernel's
    // time; the timed calls ignore the result.
    if (!w16.forward(m16) || !w13.forward(m13) || !w14.forward(m14)) {
        state.SkipWithError("a replay did not use its kernel");
        return;
    }
    double t16 = 0, t13 = 0, t14 = 0;
    for (auto _ : state) {
        t16 = median([&] { w16.forward(m16); }) / ops;
        t13 = median([&] { w13.forward(m13); }) / (ops * 4.0);
        // With 40 rounds ops is 760, so one replay counts as 760 * 8 = 6080 lane ops.
        t14 = median([&] { w14.forward(m14); }) / (ops * 8.0);
    }
    state.counters["id16_ns"] = t16;
    state.counters["id13_ns"] = t13;
    state.counters["id14_ns"] = t14;
    // If both replays took equally long this would be 4, and the next ratio 8: the lane counts.
    state.counters["scaling_16_over_13"] = t16 / t13;
    state.counters["scaling_16_over_14"] = t16 / t14;
}
// One iteration is enough, since median repeats the replays itself.
BENCHMARK(BM_MathModel)->Arg(1)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
