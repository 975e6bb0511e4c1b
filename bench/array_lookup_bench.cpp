// Forward replay of array reads by an active index and of lower-bound searches, on scalar-f64,
// avx2-f64 and avx512-f64, over tables of 16 and 1024 elements: a tape of 4096 reads of one table by
// a per-lane random index (or key) whose lanes hold spread positions; the same tape compiled into
// assembly text kernels (ids 3 and 4: one gather a read, 1 + floor(log2 n) gathers a search) and,
// for reference, into the AVX2 machine-code kernel of the same algorithm (id 13).
// items/s counts op-lanes, so 1e9 / (items/s) is ns per op per lane.
#include <benchmark/benchmark.h>

#include <vector>

#include "compile/host_gate.h"
#include "replay/discrete_model.h"
#include "replay/forward_drive.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr int kReads = 4096;

struct LookupTape {
    Tape* tape = nullptr;
    u64 index = 0, key = 0;
    ~LookupTape() { VEXAPI_Ctl_FreeTape(tape); }
};

// kReads ops of opcode op over a table of n ascending doubles (0.5, 1.5, ...).
void record_lookups(LookupTape& lt, u8 op, u64 n) {
    ModelRecorder m;
    Tape* t = m.tape();
    lt.index = raw_variable(t, 15);
    lt.key = m.input(1.0).code;
    std::vector<u64> items;
    for (u64 k = 0; k < n; ++k) items.push_back(double_bits(double(k) + 0.5));
    const u64 table = array_constant(t, 0, n, items);
    for (int r = 0; r < kReads; ++r) record_g_op(t, op, op == LowerBound ? lt.key : lt.index, table, 0, 0, 0, nullptr, 0);
    lt.tape = m.stop();
}

// backend: 0 for the interpreter, else the id whose kernel replays the tape.
template <class K>
void BM_Lookup(benchmark::State& state, u8 op, u32 backend = 0) {
    const u64 n = static_cast<u64>(state.range(0));
    LookupTape lt;
    record_lookups(lt, op, n);
    if (!lt.tape) {
        state.SkipWithError("recording failed");
        return;
    }
    if (backend) {
        if (!host_supports_backend(backend)) {
            state.SkipWithError("the host cannot run this backend");
            return;
        }
        if (VEXAPI_Ctl_TapeCompile(lt.tape, 0, 0, static_cast<VEXAPI_CompileBackend>(backend)) != 1) {
            state.SkipWithError("the segment was not compiled");
            return;
        }
    }
    Workspace<K> ws(lt.tape);
    for (int l = 0; l < K::W; ++l) {
        const u64 pos = (u64(l) * 2654435761u + 7) % n;
        set_int(ws, lt.index, l, static_cast<i64>(pos));
        ws.set_value(lt.key, l, double(pos) + 0.25);
    }
    for (auto _ : state) {
        VEXAPI_Ctl_ForwardWS(lt.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kReads * K::W);
}

template <class K>
void BM_ArrayGet(benchmark::State& state) {
    BM_Lookup<K>(state, ArrayGetD0);
}
template <class K>
void BM_LowerBound(benchmark::State& state) {
    BM_Lookup<K>(state, LowerBound);
}
void BM_ArrayGetAsmText(benchmark::State& state) { BM_Lookup<KindAvx2F64>(state, ArrayGetD0, 3); }
void BM_LowerBoundAsmText(benchmark::State& state) { BM_Lookup<KindAvx2F64>(state, LowerBound, 3); }
void BM_ArrayGetAsmText512(benchmark::State& state) { BM_Lookup<KindAvx512F64>(state, ArrayGetD0, 4); }
void BM_LowerBoundAsmText512(benchmark::State& state) { BM_Lookup<KindAvx512F64>(state, LowerBound, 4); }
// The AVX2 machine-code kernel (id 13) of the same algorithm, for reference.
void BM_ArrayGetX64Jit(benchmark::State& state) { BM_Lookup<KindAvx2F64>(state, ArrayGetD0, 13); }
void BM_LowerBoundX64Jit(benchmark::State& state) { BM_Lookup<KindAvx2F64>(state, LowerBound, 13); }

}  // namespace

BENCHMARK(BM_ArrayGet<KindScalarF64>)->Arg(16)->Arg(1024);
BENCHMARK(BM_ArrayGet<KindAvx2F64>)->Arg(16)->Arg(1024);
BENCHMARK(BM_LowerBound<KindScalarF64>)->Arg(16)->Arg(1024);
BENCHMARK(BM_LowerBound<KindAvx2F64>)->Arg(16)->Arg(1024);
BENCHMARK(BM_ArrayGetAsmText)->Arg(16)->Arg(1024);
BENCHMARK(BM_LowerBoundAsmText)->Arg(16)->Arg(1024);
BENCHMARK(BM_ArrayGet<KindAvx512F64>)->Arg(16)->Arg(1024);
BENCHMARK(BM_LowerBound<KindAvx512F64>)->Arg(16)->Arg(1024);
BENCHMARK(BM_ArrayGetAsmText512)->Arg(16)->Arg(1024);
BENCHMARK(BM_LowerBoundAsmText512)->Arg(16)->Arg(1024);
BENCHMARK(BM_ArrayGetX64Jit)->Arg(16)->Arg(1024);
BENCHMARK(BM_LowerBoundX64Jit)->Arg(16)->Arg(1024);
