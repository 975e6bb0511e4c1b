// The C++ source backend with and without the register-emulated blocks: seconds to lower, build
// and load one id-1 segment of the 17 transcendentals and a divide (50 of each), and the forward
// speed of that kernel. The switch
// is read once per process, so run the program once with it and once without:
//     VEXANG_TRANSC_REG_EMU=1 bench_cpack_twins --benchmark_counters_tabular=true
//     bench_cpack_twins --benchmark_counters_tabular=true
// items/s counts op-lanes, so 1e9 / (items/s) is ns per op per lane.
#include <benchmark/benchmark.h>

#include <cstring>

#include "compile/host_gate.h"
#include "million_op_model.h"
#include "processor/c_pack/c_pack_compile.h"
#include "processor/c_pack/c_pack_processor.h"
#include "replay/forward_drive.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;
using namespace vexang::bench_model;

namespace {

constexpr int kRounds = 50;
constexpr u64 kOps = 20 * kRounds;

// Each round: the 17 functions on inputs kept mostly in their domains, a sum and a divide.
Tape* math_segment() {
    ModelRecorder m;
    Rec x = m.input(0.3), y = m.input(0.7);
    using M = LaneMath<double>;
    Rec s = x;
    for (int i = 0; i < kRounds; ++i) {
        Rec a = m.op(AsinT, s, M::asin(s.value));
        Rec b = m.op(AcosT, y, M::acos(y.value));
        Rec c = m.op(AtanT, a, M::atan(a.value));
        Rec d = m.op(SinhT, b, M::sinh(b.value));
        Rec e = m.op(CoshT, c, M::cosh(c.value));
        Rec f = m.op(TanhT, d, M::tanh(d.value));
        Rec g = m.op(ExpT, f, M::exp(f.value));
        Rec h = m.op(LogT, e, M::log(e.value));
        Rec p = m.op(PowTT, e, g, M::pow(e.value, g.value));
        Rec q = m.op(SinT, p, M::sin(p.value));
        Rec r = m.op(CosT, q, M::cos(q.value));
        Rec u = m.op(TanT, r, M::tan(r.value));
        Rec w = m.op(ErfT, u, M::erf(u.value));
        Rec z = m.op(ErfcT, w, M::erfc(w.value));
        Rec ah = m.op(AsinhT, z, M::asinh(z.value));
        Rec ch = m.op(AcoshT, e, M::acosh(e.value));
        Rec th = m.op(AtanhT, w, M::atanh(w.value));
        Rec sum = m.op(AddTT, ah, ch, ah.value + ch.value);
        Rec all = m.op(AddTT, sum, th, sum.value + th.value);
        s = m.op(DivTT, h, all, h.value / all.value);
    }
    (void)x;
    return m.stop();
}

Tape* the_tape() {
    static Tape* t = math_segment();
    return t;
}

void BM_CompileMathSegment(benchmark::State& state) {
    if (!host_supports_backend(1)) {
        state.SkipWithError("host lacks AVX2");
        return;
    }
    for (auto _ : state) {
        KernelArtifact a;
        if (!processor::compile_segment_c(the_tape(), 0, ~u64{0}, 0, 1, &a)) state.SkipWithError("build failed");
        artifact_destroy(&a);
    }
    state.counters["blocks"] = transc_reg_emu_enabled() ? 1 : 0;
}

void BM_MathSegmentForward(benchmark::State& state) {
    Tape* t = the_tape();
    Workspace<KindAvx2F64> ws(t);
    std::vector<double> scratch(VEXAPI_Ctl_TapeTranscScratchRows(t) * 4, 0.0);
    ws.v[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    ws.v[12] = scratch.data();
    KernelArtifact a;
    std::memset(&a, 0, sizeof a);
    if (state.range(0)) {
        if (!host_supports_backend(1) || !processor::compile_segment_c(t, 0, ~u64{0}, 0, 1, &a)) {
            state.SkipWithError("build failed or host lacks AVX2");
            return;
        }
    }
    for (auto _ : state) {
        if (a.entry) a.entry(ws.v, ws.d);
        else VEXAPI_Ctl_ForwardRangeWS(t, ws.v, ws.d, &ws.flags, KindAvx2F64::kind, 0, 0, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kOps * 4);
    state.counters["blocks"] = transc_reg_emu_enabled() ? 1 : 0;
    artifact_destroy(&a);
}

}  // namespace

BENCHMARK(BM_CompileMathSegment)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
// Arg: compiled (0: the interpreter on the same workspace kind).
BENCHMARK(BM_MathSegmentForward)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
