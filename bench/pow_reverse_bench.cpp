// The reverse of a power-heavy tape whose bases are nowhere 0, interpreted and compiled: per
// iteration a power of two variables, a variable to a constant and a constant to a variable, so
// that every form of the power's adjoint rule runs (both partials, the base's alone, the
// exponent's alone). The tape is recorded once; each benchmark replays it forward once and then
// times the reverse alone. items/s counts op-lanes (1e9 / items/s is ns per op per lane).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "compile/host_gate.h"
#include "replay/model_recorder.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr int kInputs = 64;
constexpr int kIterations = 8192;  // 6 ops each
constexpr int kSegments = 16;

// s <- s * 0.5 + (x_i ^ y_j + (x_i ^ 1.5 + 1.25 ^ y_j)) over positive x_i and y_j.
struct PowTape {
    Tape* tape = nullptr;
    std::vector<Rec> xs, ys;
    Rec result{};
    PowTape() {
        ModelRecorder m;
        for (int i = 0; i < kInputs; ++i) xs.push_back(m.input(0.5 + 0.03 * i));
        for (int i = 0; i < kInputs; ++i) ys.push_back(m.input(0.25 + 0.04 * i));
        Rec s = m.op(MulTT, xs[0], ModelRecorder::passive(1.0), xs[0].value);
        for (int i = 0; i < kIterations; ++i) {
            if (i > 0 && i % (kIterations / kSegments) == 0) m.checkpoint();
            const Rec x = xs[i % kInputs], y = ys[(i * 7) % kInputs];
            Rec p = m.op(PowTT, x, y, std::pow(x.value, y.value));
            Rec q = m.op(PowTT, x, ModelRecorder::passive(1.5), std::pow(x.value, 1.5));
            Rec e = m.op(PowTT, ModelRecorder::passive(1.25), y, std::pow(1.25, y.value));
            Rec qe = m.op(AddTT, q, e, q.value + e.value);
            m.release(q);
            m.release(e);
            Rec pq = m.op(AddTT, p, qe, p.value + qe.value);
            m.release(p);
            m.release(qe);
            Rec h = m.op(MulTT, s, ModelRecorder::passive(0.5), s.value * 0.5);
            Rec next = m.op(AddTT, h, pq, h.value + pq.value);
            m.release(h);
            m.release(pq);
            m.release(s);
            s = next;
        }
        result = s;
        GHandle h = g_handle_make(s.code);
        VEXAPI_G_MarkAsOutput(&h, s.value);
        tape = m.stop();
    }
    ~PowTape() { VEXAPI_Ctl_FreeTape(tape); }
};

// One tape per backend (kernels are filed per tape); 0xFF: the interpreter's.
PowTape& tape_for(u32 id) {
    static std::unique_ptr<PowTape> tapes[32];
    std::unique_ptr<PowTape>& t = tapes[id == 0xFF ? 31 : id];
    if (!t) {
        t = std::make_unique<PowTape>();
        if (id != 0xFF) VEXAPI_Ctl_TapeCompileAll(t->tape, static_cast<VEXAPI_CompileBackend>(id));
    }
    return *t;
}

template <class K>
void reverse_of(benchmark::State& state, u32 id) {
    if (id != 0xFF && !VEXAPI_Ctl_HostSupportsBackend(id)) {
        state.SkipWithError("this host does not run the backend's kernels");
        return;
    }
    PowTape& p = tape_for(id);
    TablesWorkspace<K> ws(p.tape);
    for (int i = 0; i < kInputs; ++i)
        for (int l = 0; l < K::W; ++l) {
            ws.set_value(p.xs[i].code, l, static_cast<typename K::E>(p.xs[i].value * (1.0 + 0.01 * l)));
            ws.set_value(p.ys[i].code, l, static_cast<typename K::E>(p.ys[i].value * (1.0 + 0.01 * l)));
        }
    VEXAPI_Ctl_ForwardWS(p.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    bool compiled = true;
    for (auto _ : state) {
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l) ws.seed(p.result.code, l, 1);
        ReplayStats st{};
        VEXAPI_Ctl_ReverseWS(p.tape, ws.v, ws.d, &ws.flags, K::kind, &st);
        compiled = compiled && VEXAPI_Ctl_WSLastReverseUsedCompiled(&st) == (id != 0xFF);
        benchmark::DoNotOptimize(ws.adjoint(p.xs[1].code, K::W - 1));
    }
    if (!compiled) state.SkipWithError("the reverse did not run as asked (compiled or interpreted)");
    if (!std::isfinite(static_cast<double>(ws.adjoint(p.ys[3].code, 0)))) state.SkipWithError("gradient not finite");
    state.SetItemsProcessed(state.iterations() * op_count(p.tape) * K::W);
}

void BM_PowReverse_Interp_ScalarF64(benchmark::State& s) { reverse_of<KindScalarF64>(s, 0xFF); }
void BM_PowReverse_Interp_Avx2F64(benchmark::State& s) { reverse_of<KindAvx2F64>(s, 0xFF); }
void BM_PowReverse_Interp_Avx512F64(benchmark::State& s) { reverse_of<KindAvx512F64>(s, 0xFF); }
void BM_PowReverse_Interp_Avx2F32(benchmark::State& s) { reverse_of<KindAvx2F32>(s, 0xFF); }
void BM_PowReverse_Id16_ScalarJit(benchmark::State& s) { reverse_of<KindScalarF64>(s, 16); }
void BM_PowReverse_Id13_Avx2Jit(benchmark::State& s) { reverse_of<KindAvx2F64>(s, 13); }
void BM_PowReverse_Id14_Avx512Jit(benchmark::State& s) { reverse_of<KindAvx512F64>(s, 14); }
void BM_PowReverse_Id3_Avx2Asm(benchmark::State& s) { reverse_of<KindAvx2F64>(s, 3); }

BENCHMARK(BM_PowReverse_Interp_ScalarF64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowReverse_Interp_Avx2F64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowReverse_Interp_Avx512F64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowReverse_Interp_Avx2F32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowReverse_Id16_ScalarJit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowReverse_Id13_Avx2Jit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowReverse_Id14_Avx512Jit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowReverse_Id3_Avx2Asm)->Unit(benchmark::kMicrosecond);

}  // namespace
