// Lowering one 10^4-op segment of the million-op model (100 segments) with the x86 machine-code
// pools: pass 1 alone (last uses over the whole tape), pass 2 alone (the segment, last uses from a
// cache built outside the timing) onto the emulator in record-only mode and onto an emitter that
// emits nothing (the lowering's own cost), and both passes in one call without a cache.
// items/s counts the segment's op records (the whole tape's for pass 1).
#include <benchmark/benchmark.h>

#include "codegen/segment_lowering.h"
#include "emu/emu_processor.h"
#include "million_op_model.h"

using namespace vexang;
using namespace vexang::bench_model;

namespace {

// The model's 125,000 iterations split into 1,250 per segment, which at 8 ops each makes 10,000
// ops.
constexpr int kSegments = 100;
constexpr u64 kSegment = 50;
using Traits = X64JitLoweringTraits<6>;  // the model calls exp and log

// The recording is made once, on first use, and shared by all the benchmarks here. They take it as
// a const Tape, so no run alters what the next one measures.
Recorded& segmented() {
    static Recorded r(kSegments, true);
    return r;
}

// Returns the byte range of the segment between checkpoints s - 1 and s. s must be at least 1, and
// both checkpoints must exist.
std::pair<u64, u64> range(const Tape* t, u64 s) {
    // Maps a chunk index to its byte offset. An index equal to the chunk count has no entry in
    // chunk_starts, so the end of the tape stands in for it.
    const auto pos = [&](u64 c) { return c < t->chunks.size ? t->chunk_starts.data[c] : VEXAPI_Ctl_TapeBytes(t); };
    return {pos(t->checkpoints.data[s - 1].start_chunk), pos(t->checkpoints.data[s].start_chunk)};
}

// Every operation a no-op: what remains is the lowering itself.
struct NullEmitter {
    // Gives the empty operations a visible effect. The benchmarks pass the count to DoNotOptimize,
    // which stops the compiler from discarding the lowering as dead work.
    u64 calls = 0;
    void begin_kernel(const char*, u32, u32, u32) {}
    void end_kernel() {}
    void take_artifact(KernelArtifact*) {}
    void set_unsupported(u16, u16) {}
    // Answering false tells the lowering that the next operation still fits, so this emitter never
    // reports a full chunk.
    bool would_overflow_chunk(i32) { return false; }
    void close_chunk() {}
    void load_v(u16, u64, u32) { ++calls; }
    void load_scalar(u16, u64, u32) { ++calls; }
    void load_const(u16, u64) { ++calls; }
    void load_int_const(u16, u64) { ++calls; }
    void load_bool(u16, u64, u32) { ++calls; }
    void store_v(u16, u64, u32) { ++calls; }
    void store_bool(u16, u64, u32) { ++calls; }
    // These operations leave the counter alone, so calls serves as a sink for the optimizer and
    // not as an exact tally of emitter operations.
    void load_d(u16, u64, u32) {}
    void store_d(u16, u64, u32) {}
    void set_imm(u16, double) {}
    void set_int_imm(u16, i64) {}
    void mask_imm(u16, u8) {}
// Stamp out counted stubs by operand count: three registers for binary operations, two for unary
// ones. Both macros are undefined again after the list.
#define NULL3_(n) void n(u16, u16, u16) { ++calls; }
#define NULL2_(n) void n(u16, u16) { ++calls; }
    NULL3_(add) NULL3_(sub) NULL3_(mul) NULL3_(div) NULL3_(pow_) NULL3_(atan2_) NULL3_(max_) NULL3_(min_)
    void fma(u16, u16, u16, u16) {}
    NULL2_(neg) NULL2_(fabs_) NULL2_(sqrt_) NULL2_(exp_) NULL2_(log_) NULL2_(sin_) NULL2_(cos_) NULL2_(tan_)
    NULL2_(asin_) NULL2_(acos_) NULL2_(atan_) NULL2_(sinh_) NULL2_(cosh_) NULL2_(tanh_) NULL2_(asinh_)
    NULL2_(acosh_) NULL2_(atanh_) NULL2_(erf_) NULL2_(erfc_) NULL2_(cbrt_) NULL2_(expm1_) NULL2_(log1p_)
    NULL2_(floor_) NULL2_(ceil_) NULL2_(trunc_) NULL2_(mov)
    NULL3_(cmp_lt) NULL3_(cmp_le) NULL3_(cmp_gt) NULL3_(cmp_ge) NULL3_(cmp_eq) NULL3_(cmp_ne)
    NULL2_(is_nan) NULL2_(is_finite) NULL2_(is_inf) NULL3_(mask_and) NULL3_(mask_or) NULL3_(mask_xor) NULL2_(mask_not)
    void blend(u16, u16, u16, u16) { ++calls; }
    NULL3_(iadd) NULL3_(isub) NULL3_(imul) NULL3_(cmp_ilt) NULL3_(cmp_igt) NULL3_(cmp_ieq)
    NULL2_(iround) NULL2_(itod) NULL2_(itrunc)
#undef NULL3_
#undef NULL2_
    void select_by_index(u16, const ArrayElementRef*, i64, u16) { ++calls; }
    void select_by_index_int(u16, const ArrayElementRef*, i64, u16) { ++calls; }
    void read_table(u16, u64, u32, i64, u16) { ++calls; }
    void lower_bound_table(u16, u64, u32, i64, u16) { ++calls; }
    void lower_bound_vars(u16, const ArrayElementRef*, i64, u16) { ++calls; }
};
// Checks the stub against the concept here, so an operation added to SegmentEmitter fails at this
// line and not deep inside lower_segment.
static_assert(SegmentEmitter<NullEmitter>);

void BM_LoweringPass1(benchmark::State& state) {
    const Tape* t = segmented().tape;
    u64 bases[16];
    // The return value sizes the last-use array, so it has to be computed from the same tape that
    // pass 1 then walks.
    const u64 s = lowering_bank_bases(t, bases);
    const LoweringBounds b(t);
    std::vector<u64> last(s + 1);
    for (auto _ : state) {
        // Each pass has to start from cleared entries, or it would see the results of the previous
        // iteration. The clearing is therefore part of the measured time.
        std::fill(last.begin(), last.end(), 0);
        if (!lowering_last_uses(t, b, bases, last.data())) state.SkipWithError("refused");
        benchmark::DoNotOptimize(last.data());
    }
    // A record takes 16 bytes, so the byte size divided by 16 gives the number of records.
    state.SetItemsProcessed(state.iterations() * VEXAPI_Ctl_TapeBytes(t) / 16);
}

void BM_LoweringPass2Emulator(benchmark::State& state) {
    const Tape* t = segmented().tape;
    const auto [begin, end] = range(t, kSegment);
    // Built before the loop, so pass 1 over the whole tape stays out of the timing.
    LastUseCache cache;
    cache.build(t);
    for (auto _ : state) {
        // A fresh emulator for each iteration keeps recorded programs from piling up. Its
        // construction and destruction are included in the time.
        emu::EmuProcessor e(u8{11});
        if (!lower_segment<emu::EmuProcessor, Traits>(e, "vexang_seg_50", t, begin, end, &cache))
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(e.program().data());
    }
    state.SetItemsProcessed(state.iterations() * (end - begin) / 16);
}

void BM_LoweringPass2(benchmark::State& state) {
    const Tape* t = segmented().tape;
    const auto [begin, end] = range(t, kSegment);
    LastUseCache cache;
    cache.build(t);
    for (auto _ : state) {
        // The same lowering as on the emulator, but without recording. The difference between the
        // two benchmarks is roughly the cost of the emulator's program.
        NullEmitter e;
        if (!lower_segment<NullEmitter, Traits>(e, "vexang_seg_50", t, begin, end, &cache))
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(e.calls);
    }
    state.SetItemsProcessed(state.iterations() * (end - begin) / 16);
}

void BM_LoweringBothPassesUncached(benchmark::State& state) {
    const Tape* t = segmented().tape;
    const auto [begin, end] = range(t, kSegment);
    for (auto _ : state) {
        NullEmitter e;
        // With no cache argument the last uses are worked out inside this call. That covers the
        // whole tape, while the item count below covers just the segment.
        if (!lower_segment<NullEmitter, Traits>(e, "vexang_seg_50", t, begin, end)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(e.calls);
    }
    state.SetItemsProcessed(state.iterations() * (end - begin) / 16);
}

}  // namespace

BENCHMARK(BM_LoweringPass1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoweringPass2Emulator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoweringPass2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoweringBothPassesUncached)->Unit(benchmark::kMillisecond);

namespace {
// The fixed cost of one call: maps allocated and filled, nothing lowered.
void BM_LoweringEmptySegment(benchmark::State& state) {
    const Tape* t = segmented().tape;
    LastUseCache cache;
    cache.build(t);
    u64 bases[16];
    // Reported beside the time as the slot total over all banks, to relate the fixed cost to the
    // size of the tape. The bases themselves are not used here.
    state.counters["S"] = static_cast<double>(lowering_bank_bases(t, bases));
    for (auto _ : state) {
        NullEmitter e;
        // Begin equals end, so the range holds no records and only the setup and teardown of the
        // call remain.
        if (!lower_segment<NullEmitter, Traits>(e, "vexang_seg_50", t, 16, 16, &cache)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(e.calls);
    }
}
}  // namespace
BENCHMARK(BM_LoweringEmptySegment)->Unit(benchmark::kMillisecond);
