// The analyses on tapes whose descriptors, codes or checkpoints were corrupted in memory (as a
// hostile saved tape could carry them), and under allocation failure: no read outside the tape's
// tables, no allocation sized by a corrupt code, null and nothing leaked when memory runs out.
#include <limits>

#include "compile/analyses_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// Records the product's real value next to the op. A passive operand takes part through its
// `value` while its code refers to no variable.
Rec mul(AnalysisRecorder& r, Rec a, Rec b) { return r.op(MulTT, a, b, a.value * b.value); }

// Rewrites the op record at a tape byte position in place.
void corrupt_record(Tape* t, u64 position, u8 opcode, u64 result, u64 a, u64 b) {
    for (u64 c = 0; c < t->chunks.size; ++c) {
        u64 start = t->chunk_starts.data[c];
        // Tape positions run on from chunk to chunk, so the chunk's start is subtracted to get the
        // offset inside it. All 16 bytes of the record must lie in this chunk, or the pack would
        // write past its data.
        if (position >= start && position + 16 <= start + t->chunks.data[c]->size) {
            op_record_pack(t->chunks.data[c]->data + (position - start), opcode, result, a, b);
            return;
        }
    }
    // FAIL returns from the function, which is why it has to return void.
    FAIL() << "no record at " << position;
}

// EXPECT is used because a function that returns a value cannot hold an ASSERT. The position must
// be the start of a record.
DecodedEntry record_at(const Tape* t, u64 position) {
    DecodedEntry e;
    u64 next;
    EXPECT_TRUE(VEXAPI_Ctl_TapeDecodeAt(t, position, &e, &next));
    return e;
}

// Segment 0 creates three differentiable inputs; segment 1 reads them through an array of
// {code, value} pairs by a random index and marks the result as output.
struct ArrayTape {
    Codes elements;
    u64 index = 0;
    u64 read_position = 0;
    TapePtr tape;
    ArrayTape() {
        AnalysisRecorder r;
        Codes values;
        for (int i = 0; i < 3; ++i) {
            elements.push_back(r.in(i).code);
            values.push_back(elements.back());
            // The second half of the {code, value} pair. The analyses have to step over it, so the
            // expected list in `elements` holds the codes alone.
            values.push_back(0);
        }
        mul(r, Rec{elements[0], 0.0}, ModelRecorder::passive(2.0));
        r.checkpoint();
        // Created after the checkpoint, so the index is born in segment 1 and must not show up
        // among that segment's forward reads.
        index = r.in(1.0, 1).code;
        u64 arr = r.array(4, values);
        // Taken when the tape's size equals the start of the next record, so it is the position of
        // the ArrayGetD4 appended on the next line.
        read_position = VEXAPI_Ctl_TapeBytes(r.tape());
        r.out(r.raw_new(ArrayGetD4, 7, index, arr));
        tape = r.seal();
    }
};

TEST(AnalysesHardening, CorruptArrayOperandsFailTheLivenessAndGiveNoElements) {
    constexpr u64 kBig = u64{1} << 63;
    struct Corruption {
        const char* what;
        void (*apply)(Tape* t, u64 read_position);
    };
    // Each case is applied to a fresh tape. The sizes are picked so that plain 64-bit arithmetic
    // wraps to a harmless looking number: a length of 2^63 + 1 times stride 2 gives 2, which would
    // pass a bound check made on the product.
    const Corruption cases[] = {
        {"elements run past the pool", [](Tape* t, u64) { t->array_descriptors.data[0].pool_offset = t->constants.size - 3; }},
        {"offset past the pool", [](Tape* t, u64) { t->array_descriptors.data[0].pool_offset = kBig; }},
        {"length overflows with stride 2", [](Tape* t, u64) { t->array_descriptors.data[0].length = kBig + 1; }},
        {"offset plus length overflows", [](Tape* t, u64) {
             t->array_descriptors.data[0].pool_offset = 1;
             // 1 + (2^64 - 1) wraps to 0, so an end computed by addition seems to lie inside the
             // pool.
             t->array_descriptors.data[0].length = std::numeric_limits<u64>::max();
         }},
        {"descriptor index out of range", [](Tape* t, u64 p) {
             DecodedEntry e = record_at(t, p);
             // A constant's code is its pool index shifted left by 4, so operand 2 leads to the
             // pool entry that holds the descriptor index. The op record itself stays as it was.
             t->constants.data[e.operand2 >> 4] = 0xFFFFFFFFFFull;
         }},
        {"array code beyond the pool", [](Tape* t, u64 p) {
             DecodedEntry e = record_at(t, p);
             // The largest 36-bit slot number with bank bits 0: still a constant code in form, but
             // far beyond the pool's size.
             corrupt_record(t, p, e.opcode, e.result, e.operand1, ((u64{1} << 36) - 1) << 4);
         }},
    };
    {
        // The control run: without a corruption both lists hold exactly the three elements in
        // array order, so the empty lists expected below come from the corruption and not from a
        // tape that has nothing to report.
        ArrayTape clean;
        LivenessPtr l(build_segment_liveness(clean.tape.get()));
        ASSERT_EQ(l->failed, 0);
        EXPECT_EQ(live_in_of(l.get(), 1), clean.elements);
        CarriedPtr a(build_carried_state(clean.tape.get(), l.get()));
        EXPECT_EQ(run(a->fwd_reads, a->fwd_reads_begin, a->fwd_reads_end, 1), clean.elements);
    }
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.what);
        ArrayTape f;
        c.apply(f.tape.get(), f.read_position);
        LivenessPtr l(build_segment_liveness(f.tape.get()));
        ASSERT_TRUE(l);
        // A descriptor that cannot be read sets the failed flag on a result that is still
        // returned. Null is kept for running out of memory, and the carried state must accept the
        // failed liveness.
        EXPECT_EQ(l->failed, 1);
        CarriedPtr a(build_carried_state(f.tape.get(), l.get()));
        ASSERT_TRUE(a);
        // The index was born in segment 1: no element and no operand is a forward read.
        EXPECT_TRUE(run(a->fwd_reads, a->fwd_reads_begin, a->fwd_reads_end, 1).empty());
    }
}

TEST(AnalysesHardening, CodesBeyondTheSlotCountersAreSkipped) {
    // Slot 2^36 - 1 of bank 7, the bank of differentiable inputs. Subtracting 16 or 32 later moves
    // one or two slots down and leaves the bank alone.
    const u64 huge = ((u64{1} << 36) - 1) << 4 | 7;
    AnalysisRecorder r;
    Rec x = r.in(2.0);
    Rec a = mul(r, x, ModelRecorder::passive(2.0));
    r.checkpoint();
    u64 p_dealloc = VEXAPI_Ctl_TapeBytes(r.tape());
    r.dealloc(a.code);
    u64 p_mul = VEXAPI_Ctl_TapeBytes(r.tape());
    Rec y = mul(r, a, x);
    u64 p_write = VEXAPI_Ctl_TapeBytes(r.tape());
    Rec z = mul(r, x, x);
    r.out(y);
    r.out(z);
    TapePtr t = r.seal();
    // The records are first recorded with valid codes and rewritten after sealing, so the slot
    // tables and counters still describe only x, a, y and z.
    corrupt_record(t.get(), p_dealloc, DeallocVar, huge, 0, 0);
    corrupt_record(t.get(), p_mul, MulTT, y.code, huge, x.code);
    corrupt_record(t.get(), p_write, MulTT, huge, x.code, huge - 16);
    vec_push(t->outputs, huge - 32);
    LivenessPtr l(build_segment_liveness(t.get()));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->failed, 0);
    // y is an output, so its rewritten op is live and reads x. Its other operand has no slot and
    // is dropped, without failing the analysis.
    EXPECT_EQ(live_in_of(l.get(), 1), (Codes{x.code}));
    EXPECT_TRUE(dead_writes_of(l.get(), 1).empty());
    // The op that read a now reads the huge code instead, and the DeallocVar no longer names a
    // either. Nothing uses the write in segment 0, so it turns dead.
    EXPECT_EQ(dead_writes_of(l.get(), 0), (Codes{a.code}));
    CarriedPtr ca(build_carried_state(t.get(), l.get()));
    ASSERT_TRUE(ca);
    EXPECT_EQ(run(ca->fwd_reads, ca->fwd_reads_begin, ca->fwd_reads_end, 1), (Codes{x.code}));
    ASSERT_EQ(ca->output_birth_seg.size, 3u);
    EXPECT_EQ(ca->output_birth_seg.data[2], 0u);  // no slot record: born at position 0
    // The list follows the slots that were handed out, a handful here, and not the largest code
    // found in a record.
    for (u64 i = 0; i < ca->carried_out.size; ++i) EXPECT_LT(code_slot(ca->carried_out.data[i]), 16u);
}

TEST(AnalysesHardening, CheckpointsNamingChunksOutOfOrderOrBeyondTheTape) {
    // 0 makes segment 1 start at the tape's beginning and leaves segment 0 empty. All ones lies
    // past the last chunk, so segment 1 starts at the tape's end, behind the start of segment 2.
    for (u64 bad : {u64{0}, ~u64{0}}) {
        SCOPED_TRACE(bad);
        AnalysisRecorder r;
        Rec x = r.in(2.0);
        Rec a = mul(r, x, x);
        r.checkpoint();
        Rec b = mul(r, a, x);
        r.checkpoint();
        r.out(mul(r, b, a));
        TapePtr t = r.seal();
        t->checkpoints.data[0].start_chunk = bad;
        LivenessPtr l(build_segment_liveness(t.get()));
        ASSERT_TRUE(l);
        CarriedPtr ca(build_carried_state(t.get(), l.get()));
        ASSERT_TRUE(ca);
        EXPECT_EQ(ca->seg_start.size, 3u);
        EXPECT_EQ(ca->seg_start.data[1], bad == 0 ? 0 : VEXAPI_Ctl_TapeBytes(t.get()));
    }
}

// Compares raw bytes, so T must be a type without padding. The size test comes first to keep
// memcmp away from the data pointer of an empty array.
template <class T>
bool same(const GrowArray<T>& a, const GrowArray<T>& b) {
    return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size * sizeof(T)) == 0);
}

bool same_carried(const CarriedStateAnalysis* a, const CarriedStateAnalysis* b) {
    return same(a->carried_out, b->carried_out) && same(a->carried_out_flags, b->carried_out_flags) &&
           same(a->carried_out_begin, b->carried_out_begin) && same(a->carried_out_end, b->carried_out_end) &&
           same(a->live_in_birth_seg, b->live_in_birth_seg) && a->uses_liveness == b->uses_liveness &&
           same(a->fwd_reads, b->fwd_reads) && same(a->fwd_reads_birth_seg, b->fwd_reads_birth_seg) &&
           same(a->state_accessed, b->state_accessed) && same(a->state_accessed_kind, b->state_accessed_kind) &&
           same(a->dead_carried_out, b->dead_carried_out) && same(a->output_birth_seg, b->output_birth_seg) &&
           same(a->seg_start, b->seg_start) && same(a->escaping, b->escaping) &&
           a->escape_notice_pending == b->escape_notice_pending;
}

// Six segments that give the analyses live-ins, dead writes, selects and array reads to allocate
// for. Inputs 2 and 5 are of bank 1, and input 2 serves as the array index. The loop reads up to
// xs[s + 1], which with s = 4 is the last of the six inputs.
TapePtr rich_tape() {
    AnalysisRecorder r;
    Codes values;
    std::vector<Rec> xs;
    for (int i = 0; i < 6; ++i) {
        xs.push_back(r.in(i + 1.0, i % 3 == 2 ? 1 : 7));
        values.push_back(xs.back().code);
    }
    Rec t = mul(r, xs[0], xs[1]);
    for (int s = 0; s < 5; ++s) {
        r.checkpoint();
        mul(r, t, xs[0]);  // a dead write carried out of its segment
        Rec cond = r.op(CmpLT, xs[s], t, 1.0);
        t = r.select(cond, mul(r, t, xs[s + 1]), r.op(ExpT, t, 1.0));
        t = r.op(AddTT, t, {r.raw_new(ArrayGetD3, 7, xs[2].code, r.array(3, values)), 1.0}, 2.0);
    }
    r.out(t);
    return r.seal();
}

TEST(AnalysesHardening, EveryAllocationFailureGivesNullAndLeaksNothing) {
    TapePtr t = rich_tape();
    // Restarts the count with no failure armed. The value returned by the next call is then used
    // as the number of allocations the build in between made.
    test_fail_nth_allocation(0);
    LivenessPtr clean_l(build_segment_liveness(t.get()));
    u64 liveness_allocations = test_fail_nth_allocation(0);
    ASSERT_TRUE(clean_l);
    ASSERT_EQ(clean_l->failed, 0);
    const u64 dead_writes = clean_l->dead_writes.size;
    // With no dead writes the size check after a failed build would hold trivially.
    ASSERT_GT(dead_writes, 0u);
    CarriedPtr clean(build_carried_state(t.get(), clean_l.get()));
    u64 carried_allocations = test_fail_nth_allocation(0);
    ASSERT_TRUE(clean);
    // Lower bounds that keep the loops below from passing because they had almost nothing to go
    // through.
    ASSERT_GT(liveness_allocations, 10u);
    ASSERT_GT(carried_allocations, 30u);
    ASSERT_EQ(VEXAPI_Ctl_GetLastError(), 0);

    // Fails the first allocation, then the second, up to the last one a full build makes, so each
    // exit on lack of memory is taken once. The error is cleared at the end of a round, or the
    // next round would see the old one.
    for (u64 n = 1; n <= liveness_allocations; ++n) {
        test_fail_nth_allocation(n);
        SegmentLiveness* l = build_segment_liveness(t.get());
        test_fail_nth_allocation(0);
        EXPECT_EQ(l, nullptr) << "allocation " << n;
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1) << "allocation " << n;
        segment_liveness_free(l);
        VEXAPI_Ctl_ClearError();
    }
    for (u64 n = 1; n <= carried_allocations; ++n) {
        LivenessPtr l(build_segment_liveness(t.get()));
        ASSERT_TRUE(l);
        // Armed after the liveness is complete, so the failure can only strike the carried state
        // build.
        test_fail_nth_allocation(n);
        CarriedStateAnalysis* a = build_carried_state(t.get(), l.get());
        test_fail_nth_allocation(0);
        EXPECT_EQ(a, nullptr) << "allocation " << n;
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1) << "allocation " << n;
        VEXAPI_Ctl_ClearError();
        CarriedDeleter{}(a);
        // The liveness keeps its dead writes, so the next request builds the same record.
        EXPECT_EQ(l->dead_writes.size, dead_writes);
        CarriedPtr again(build_carried_state(t.get(), l.get()));
        ASSERT_TRUE(again);
        EXPECT_TRUE(same_carried(again.get(), clean.get())) << "allocation " << n;
    }
}

}  // namespace
