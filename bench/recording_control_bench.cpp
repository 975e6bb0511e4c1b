// Recording through the op emitters: ns per recorded op on a long straight-line recording.
//   BM_EmitOp            emit_op on variable codes, each result released when the next one
//                        replaces it (slot reuse as in a client loop)
//   BM_RecordGOp         the same through record_g_op's dispatch on the opcode byte
//   BM_AddressRecorder   the whole recorder sequence on client addresses: two lookups in the
//                        address map, the emitter, and the rebind of the out address
//   BM_AlternatingRecordings  whole recordings (start, ops, stop, free) of two models in turn:
//                        400 k sums into a few stack values (two chunks and a shrunk last one)
//                        and 64 k products by distinct values (the constant index); ns per op
#include <benchmark/benchmark.h>

#include "recording/emitters.h"
#include "recording/recording_context.h"
#include "recording/shadow_map.h"
#include "vexaNG/apiNG.h"

using namespace vexang;

namespace {

constexpr u64 kMaxBytes = u64{1} << 28;  // restart the recording past 256 MiB of records

struct Session {
    double x = 1.5, y = 0.5;
    u64 cx = 0, cy = 0;
    void open() {
        VEXAPI_Ctl_StartRecording();
        cx = VEXAPI_MarkAsInput(&x);
        cy = VEXAPI_MarkAsInputScalar(&y);
    }
    void close() { VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording()); }
    Tape* tape() { return &thread_state().context->tape; }
};

// A chain of ops, each result released when the next one replaces it (slot reuse as in a
// client loop); the recording restarts (untimed) past kMaxBytes.
template <class Step>
void run_chain(benchmark::State& state, Step step) {
    Session s;
    s.open();
    Tape* t = s.tape();
    u64 prev = 0, i = 0;
    for (auto _ : state) {
        u64 r = step(s, t, i++);
        if (prev) var_release(t, prev);
        prev = r;
        if (t->byte_pos >= kMaxBytes) {
            state.PauseTiming();
            s.close();
            s.open();
            t = s.tape();
            prev = 0;
            state.ResumeTiming();
        }
    }
    s.close();
    state.SetItemsProcessed(state.iterations());
}

void BM_EmitOp(benchmark::State& state) {
    run_chain(state, [](Session& s, Tape* t, u64) {
        return emit_op<MulTT>(t, s.cx, s.cy, 1.5, 0.5, 0.75, nullptr, 0);
    });
}
BENCHMARK(BM_EmitOp);

void BM_RecordGOp(benchmark::State& state) {
    static constexpr u8 kOps[4] = {AddTT, MulTT, SubTT, DivTT};
    run_chain(state, [](Session& s, Tape* t, u64 i) {
        return record_g_op(t, kOps[i & 3], s.cx, s.cy, 1.5, 0.5, 0.75, nullptr, 0);
    });
}
BENCHMARK(BM_RecordGOp);

void BM_AddressRecorder(benchmark::State& state) {
    Session s;
    s.open();
    RecordingContext* c = thread_state().context;
    double out[8] = {};
    u64 i = 0;
    for (auto _ : state) {
        double* o = &out[i++ & 7];
        u64 a = shadow_lookup(c, &s.x), b = shadow_lookup(c, &s.y);
        u64 r = emit_op<MulTT>(&c->tape, a, b, s.x, s.y, 0.75, nullptr, 0);
        shadow_bind_result(c, o, r);
        if (c->tape.byte_pos >= kMaxBytes) {
            state.PauseTiming();
            s.close();
            s.open();
            c = thread_state().context;
            state.ResumeTiming();
        }
    }
    s.close();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressRecorder);

void BM_AlternatingRecordings(benchmark::State& state) {
    constexpr int kSums = 400000, kProducts = 65536;
    u64 ops = 0;
    for (auto _ : state) {
        {
            double x[4] = {1.0, 2.0, 3.0, 4.0};
            VEXAPI_Ctl_StartRecording();
            for (double& v : x) VEXAPI_MarkAsInput(&v);
            for (int i = 0; i < kSums; ++i) {
                double& out = x[i & 3];
                out = x[(i + 1) & 3] + x[(i + 2) & 3];
                VEXAPI_Att(&x[(i + 1) & 3], &x[(i + 2) & 3], &out);
            }
            VEXAPI_MarkAsOutput(&x[0]);
            VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
        }
        {
            double x = 1.5, y = 0.0;
            VEXAPI_Ctl_StartRecording();
            VEXAPI_MarkAsInput(&x);
            for (int i = 0; i < kProducts; ++i) {
                const double c = 1.0 + i * 0x1p-20;
                y = x * c;
                VEXAPI_Mtc(&x, c, &y);
            }
            VEXAPI_MarkAsOutput(&y);
            VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
        }
        ops += kSums + kProducts;
    }
    state.SetItemsProcessed(static_cast<int64_t>(ops));
}
BENCHMARK(BM_AlternatingRecordings)->Unit(benchmark::kMillisecond);

}  // namespace
