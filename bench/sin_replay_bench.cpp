// A reaction-diffusion step recorded over a ring of cells, u' = u + a (u[i-1] + u[i+1] - 2u) +
// b f(u), replayed forward on the scalar, AVX2 and AVX-512 lane kinds: the interpreter next to the
// kernels of ids 16 (scalar JIT), 13 (AVX2 JIT) and 14 (AVX-512 JIT). f is sin, or a plain
// multiply in the twin tape that tells the cost of the rest; ns per lane-sin is the difference of
// the two, per cell-step and lane. The planes are 64-byte aligned, as the SDK's workspace makes
// them. Arg: the steps (the cells are 64; 300 steps give a tape of about 1.5e5 entries). Skipped
// on hosts without AVX-512. Everything in one run, medians of 7. BM_SinKernelSize: one AVX-512
// kernel of Arg sins alone, ns per lane-sin as its inline code (about 4.8 KB per sin) outgrows the
// instruction caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/artifact_install.h"
#include "compile/host_gate.h"
#include "processor/avx512/bin_avx512_processor.h"
#include "lane_pack/workspace_kinds.h"
#include "recording/tape.h"
#include "replay/public_recording.h"
#include "vexaNG/apiNG_compile.h"

using namespace vexang;

namespace {

constexpr int kCells = 64;

struct Pde {
    testing_support::PublicRecording rec;
    std::vector<u64> inputs;
    Pde(int steps, bool with_sin) {
        std::vector<double*> u(kCells);
        for (int i = 0; i < kCells; ++i) {
            u[i] = rec.cell(0.5 + 0.5 * std::sin(0.1 * i));
            VEXAPI_MarkAsInput(u[i]);
        }
        for (int i = 0; i < kCells; ++i) inputs.push_back(rec.code(u[i]));
        const double a = 0.2, b = 0.05;
        for (int s = 0; s < steps; ++s) {
            std::vector<double*> next(kCells);
            for (int i = 0; i < kCells; ++i) {
                double* l = u[(i + kCells - 1) % kCells];
                double* r = u[(i + 1) % kCells];
                double* n = rec.cell(*l + *r);
                VEXAPI_Att(l, r, n);
                double* t = rec.cell(*u[i] * -2.0);
                VEXAPI_Mtc(u[i], -2.0, t);
                double* lap = rec.cell(*n + *t);
                VEXAPI_Att(n, t, lap);
                double* d = rec.cell(*lap * a);
                VEXAPI_Mtc(lap, a, d);
                double* f = rec.cell(with_sin ? std::sin(*u[i]) : *u[i] * 0.75);
                if (with_sin)
                    VEXAPI_Sint(u[i], f);
                else
                    VEXAPI_Mtc(u[i], 0.75, f);
                double* g = rec.cell(*f * b);
                VEXAPI_Mtc(f, b, g);
                double* h = rec.cell(*u[i] + *d);
                VEXAPI_Att(u[i], d, h);
                next[i] = rec.cell(*h + *g);
                VEXAPI_Att(h, g, next[i]);
            }
            u = next;
        }
        for (double* x : u) VEXAPI_MarkAsOutput(x);
        rec.stop();
    }
};

// Value, adjoint and flag planes of one lane kind, each on a 64-byte boundary.
template <class K>
struct AlignedWorkspace {
    void* v[VEXAPI_VT_ClientEntries] = {};
    void* d[16] = {};
    AdjFlagPlanes flags{};
    std::vector<void*> owned;
    Tape* tape;

    void* plane(u64 bytes) {
        bytes = (bytes + 63) / 64 * 64;
        void* p = std::aligned_alloc(64, bytes ? bytes : 64);
        std::memset(p, 0, bytes ? bytes : 64);
        owned.push_back(p);
        return p;
    }
    AlignedWorkspace(Tape* t, const std::vector<u64>& inputs) : tape(t) {
        v[0] = t->constants.data;
        for (int b = 1; b < 16; ++b) {
            if (b == 4 || b == 12 || b == 14) continue;
            const u64 n = VEXAPI_Ctl_TapeBankCount(t, b) + 1;
            if (bank_is_frozen(b)) {
                double* p = static_cast<double*>(plane(n * 8));
                const GrowArray<u64>& f = t->frozen_planes[b];
                if (f.size) std::memcpy(p, f.data, std::min<u64>(f.size, n) * 8);
                v[b] = p;
            } else {
                v[b] = plane(n * ((b & 4) ? K::W : 1) * 8);
            }
            if (b <= 7 && b != 4 && kind_differentiable(b)) d[b] = plane(n * ((b & 4) ? K::W : 1) * 8);
            if (b <= 7 && b != 4) flags.planes[b] = static_cast<u8*>(plane(n));
        }
        v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        v[VEXAPI_VT_MathScratch] = plane((VEXAPI_Ctl_TapeTranscScratchRows(t) + 1) * 64 * 2);
        for (std::size_t i = 0; i < inputs.size(); ++i)
            for (int l = 0; l < K::W; ++l) {
                const u64 c = inputs[i];
                static_cast<double*>(v[c & 15])[(c & 4) ? (c >> 4) * K::W + l : (c >> 4)] =
                    0.3 + 0.02 * static_cast<double>(i) + 0.01 * l;
            }
    }
    ~AlignedWorkspace() {
        for (void* p : owned) std::free(p);
    }
    bool forward() {
        ReplayStats st{};
        VEXAPI_Ctl_ForwardWS(tape, v, d, &flags, K::kind, &st);
        return st.forward_used_compiled;
    }
};

double median_ns(auto&& f) {
    using clock = std::chrono::steady_clock;
    double t[7];
    for (double& x : t) {
        const auto a = clock::now();
        f();
        x = std::chrono::duration<double, std::nano>(clock::now() - a).count();
    }
    std::sort(t, t + 7);
    return t[3];
}

// ns of one forward of the sin tape and of its twin on kind K, interpreted (id 0) or compiled.
template <class K>
bool pair_ns(int steps, u32 id, double* with_sin, double* without) {
    for (int k = 0; k < 2; ++k) {
        Pde m(steps, k == 0);
        if (id != 0 && VEXAPI_Ctl_TapeCompileAll(m.rec.tape, VEXAPI_CompileBackend(id)) == 0) return false;
        AlignedWorkspace<K> w(m.rec.tape, m.inputs);
        if (w.forward() != (id != 0)) return false;
        (k == 0 ? *with_sin : *without) = median_ns([&] { w.forward(); });
    }
    return true;
}

void BM_SinPde(benchmark::State& state) {
    if (!host_supports_backend(14)) {
        state.SkipWithError("host lacks AVX-512 (F+DQ+VL)");
        return;
    }
    const int steps = static_cast<int>(state.range(0));
    const double sins = static_cast<double>(steps) * kCells;
    struct Row {
        const char* name;
        u32 id;
        int lanes;
        double sin_ms, lane_sin_ns;
    } rows[] = {{"interp_scalar", 0, 1, 0, 0}, {"jit_scalar_16", 16, 1, 0, 0}, {"interp_avx2", 0, 4, 0, 0},
                {"jit_avx2_13", 13, 4, 0, 0},   {"interp_avx512", 0, 8, 0, 0}, {"jit_avx512_14", 14, 8, 0, 0}};
    for (auto _ : state) {
        for (Row& r : rows) {
            double a = 0, b = 0;
            const bool ok = r.lanes == 1   ? pair_ns<KindScalarF64>(steps, r.id, &a, &b)
                            : r.lanes == 4 ? pair_ns<KindAvx2F64>(steps, r.id, &a, &b)
                                           : pair_ns<KindAvx512F64>(steps, r.id, &a, &b);
            if (!ok) {
                state.SkipWithError((std::string(r.name) + ": no compiled replay").c_str());
                return;
            }
            r.sin_ms = a * 1e-6;
            r.lane_sin_ns = (a - b) / (sins * r.lanes);
        }
    }
    for (const Row& r : rows) {
        state.counters[std::string(r.name) + "_fwd_ms"] = r.sin_ms;
        state.counters[std::string(r.name) + "_lane_sin_ns"] = r.lane_sin_ns;
    }
}
BENCHMARK(BM_SinPde)->Arg(8)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- code size -------------------------------------------------------------------------------------

// A kernel of n AVX-512 sins, each over the eight lanes of one cell (inputs at slots 0 .. n-1,
// results at n .. 2n-1), on 64-byte aligned planes.
class SinKernel {
public:
    explicit SinKernel(u64 n) : n_(n) {
        std::memset(&a_, 0, sizeof a_);
        set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
        BinAvx512F64Processor p(ProcJitAvx512F64);
        p.trig_base = 1249;
        p.divide_base = kSoftDivideConstBase;
        p.scratch_base = 8;
        p.begin_kernel("sin", 32, 8, 0);
        for (u64 j = 0; j < n; ++j) {
            p.load_v(6, j, kRow);
            p.sin_(8, 6);
            p.store_v(8, n + j, kRow);
        }
        p.end_kernel();
        if (p.failed) return;
        p.take_artifact(&a_);
        ready_ = processor::install(a_);
        for (void*& v : values_) v = plane(64);
        values_[kRow] = plane(2 * n * 64);
        values_[VEXAPI_VT_MathScratch] = plane(256 * 64);
        values_[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        double* x = static_cast<double*>(values_[kRow]);
        for (u64 i = 0; i < 8 * n; ++i) x[i] = 0.3 + 1.2 * static_cast<double>(i % 97) / 97.0;
    }
    ~SinKernel() {
        artifact_destroy(&a_);
        for (void* p : owned_) std::free(p);
    }
    bool ready() const { return ready_; }
    u64 bytes_per_sin() const { return a_.code_length / n_; }
    void run() { a_.entry(values_, adjoints_); }

private:
    static constexpr u32 kRow = 7;  // a per-lane double bank
    void* plane(u64 bytes) {
        void* p = std::aligned_alloc(64, bytes);
        std::memset(p, 0, bytes);
        owned_.push_back(p);
        return p;
    }
    u64 n_;
    KernelArtifact a_;
    void* values_[34] = {};
    void* adjoints_[34] = {};
    std::vector<void*> owned_;
    bool ready_ = false;
};

// ns per lane-sin of one kernel of Arg sins (its code past the instruction caches from a few
// hundred on), and its code bytes per sin.
void BM_SinKernelSize(benchmark::State& state) {
    if (!host_supports_backend(14)) {
        state.SkipWithError("host lacks AVX-512 (F+DQ+VL)");
        return;
    }
    const u64 n = static_cast<u64>(state.range(0));
    SinKernel k(n);
    if (!k.ready()) {
        state.SkipWithError("the kernel did not compile");
        return;
    }
    const int reps = static_cast<int>(std::max<u64>(1, 4096 / n));
    double ns = 0;
    for (auto _ : state)
        ns = median_ns([&] {
                 for (int r = 0; r < reps; ++r) k.run();
             }) /
             (static_cast<double>(reps) * static_cast<double>(n) * 8.0);
    state.counters["lane_sin_ns"] = ns;
    state.counters["code_bytes_per_sin"] = static_cast<double>(k.bytes_per_sin());
}
BENCHMARK(BM_SinKernelSize)->Arg(1)->Arg(8)->Arg(64)->Arg(512)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
