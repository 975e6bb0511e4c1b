// Pieces of the reverse kernel compiler on their own: the adjoint cache's replacement rule, the
// routine each rule may call, and the array-read rule's refusals (index not random, array operand
// not a pool code, descriptor beyond the list, element codes outside the pool, more than 128
// differentiable elements) against a recorded read with its descriptor and pool altered.
#include <gtest/gtest.h>

#include <deque>

#include "compile/reverse_compile/reverse_walk.h"
#include "processor/x86/bin_avx2_processor.h"
#include "replay/public_recording.h"

namespace vexang::test {
namespace {

TEST(ReverseKernelsUnit, CacheTakesFreeEntriesThenTheOldest) {
    AdjointRegisterCache c{};
    c.first_reg = 10;
    c.count = 4;
    reverse_detail::cache_reset(&c);
    u64 ev;
    for (u64 k = 0; k < 4; ++k) {
        EXPECT_EQ(adjoint_cache_acquire(&c, 100 + k, &ev), static_cast<i32>(k));
        EXPECT_EQ(ev, kFreeAdjointEntry);
    }
    EXPECT_EQ(c.clock, 4u);
    c.stamps[0] = ++c.clock;  // a hit on entry 0 refreshes it
    EXPECT_EQ(adjoint_cache_acquire(&c, 200, &ev), 1);
    EXPECT_EQ(ev, 101u);
    EXPECT_EQ(c.stamps[1], c.clock);
    c.codes[3] = kFreeAdjointEntry;  // a freed entry is taken before any eviction
    EXPECT_EQ(adjoint_cache_acquire(&c, 300, &ev), 3);
    EXPECT_EQ(ev, kFreeAdjointEntry);
    c.stamps[0] = c.stamps[1] = c.stamps[2] = c.stamps[3] = 7;  // ties: the lowest index
    EXPECT_EQ(adjoint_cache_acquire(&c, 400, &ev), 0);
    EXPECT_EQ(ev, 100u);
}

TEST(ReverseKernelsUnit, RoutineOfEachRule) {
    const std::pair<u32, i32> cases[] = {{20, 1},  {276, 1}, {21, 9}, {22, 8}, {27, 4},  {28, 3},
                                         {33, 0},  {34, 0},  {63, 0}, {5, -1}, {60, -1}, {201, -1}};
    for (auto [op, want] : cases) EXPECT_EQ(adjoint_routine_for(op), want) << op;
}

// A read of a three-element array of per-lane variables by a per-lane index.
struct ArrayRead {
    testing_support::PublicRecording rec;
    double elems[3] = {1.0, 2.0, 3.0};
    i64 index = 1;
    DecodedEntry get{};
    ArrayRead() {
        for (double& e : elems) VEXAPI_MarkAsInput(&e);
        VEXAPI_iIntMarkAsInput(&index);
        double* out = rec.cell(0.0);
        VEXAPI_iIntArrayGetD(elems, 1, 3, &index, out);
        VEXAPI_MarkAsOutput(out);
        Tape* t = rec.stop();
        for (u64 p = 0; p < tape_position(t); p += 16) {
            DecodedEntry e;
            decode_entry_at(t, &e, p);
            if (e.opcode >= ArrayGetD2 && e.opcode <= ArrayGetD4 && e.opcode != ArrayGetI0) get = e;
        }
    }
};

// Runs the x86-64 rule of one record in a fresh kernel.
bool rule(Tape* t, const DecodedEntry& e) {
    BinAvx2F64Processor g(11);
    BankByteMaps live, carried;
    EXPECT_TRUE(alloc_bank_maps(&live, t));
    EXPECT_TRUE(alloc_bank_maps(&carried, t));
    GrowArray<u64> list{};
    ReverseEmitContext<BinAvx2F64Processor> ctx{};
    ctx.generator = &g;
    ctx.live = &live;
    ctx.carried = &carried;
    ctx.tape = t;
    ctx.carried_list = &list;
    ctx.cache.first_reg = 10;
    ctx.cache.count = 4;
    ctx.guard_mask_reg = 15;
    reverse_detail::cache_reset(&ctx.cache);
    g.begin_kernel("vexang_rev_seg_0", 16, 7, 0);
    g.set_imm(14, 0.0);
    const bool ok = emit_adjoint_x64_jit(&ctx, &e);
    EXPECT_FALSE(g.failed);
    g.end_kernel();
    KernelArtifact a{};
    g.take_artifact(&a);
    artifact_destroy(&a);
    free_bank_maps(&live);
    free_bank_maps(&carried);
    vec_free(list);
    return ok;
}

TEST(ReverseKernelsUnit, ArrayReadRefusals) {
    ArrayRead m;
    Tape* t = m.rec.tape;
    ASSERT_EQ(m.get.opcode, ArrayGetD3) << int(m.get.opcode);  // one code per element
    ASSERT_EQ(m.get.operand2 & 15, 0u);
    EXPECT_TRUE(rule(t, m.get));

    DecodedEntry e = m.get;
    e.operand1 &= ~u64{1};  // index not random
    EXPECT_FALSE(rule(t, e));
    e = m.get;
    e.operand2 |= 2;  // array operand not a pool code
    EXPECT_FALSE(rule(t, e));
    e.operand2 = 0;
    EXPECT_FALSE(rule(t, e));
    e.operand2 = (t->constants.size + 5) << 4;  // beyond the pool
    EXPECT_FALSE(rule(t, e));

    const u64 k = t->constants.data[m.get.operand2 >> 4];
    ASSERT_LT(k, t->array_descriptors.size);
    ArrayDescriptor& d = t->array_descriptors.data[k];
    const ArrayDescriptor saved = d;
    t->constants.data[m.get.operand2 >> 4] = t->array_descriptors.size;  // descriptor beyond the list
    EXPECT_FALSE(rule(t, m.get));
    t->constants.data[m.get.operand2 >> 4] = k;
    d.length = 0;  // an empty array: nothing to emit
    EXPECT_TRUE(rule(t, m.get));
    d.pool_offset = t->constants.size - 1;  // elements running past the pool's end
    d.length = 3;
    EXPECT_FALSE(rule(t, m.get));
    d.pool_offset = ~u64{0} - 1;
    EXPECT_FALSE(rule(t, m.get));

    // 128 differentiable elements are emitted, 129 refused; passive codes do not count.
    const u64 element = t->constants.data[saved.pool_offset];
    const u64 start = t->constants.size;
    for (int j = 0; j < 129; ++j) ASSERT_TRUE(vec_push(t->constants, element));
    ASSERT_TRUE(vec_push(t->constants, u64{0}));
    d.pool_offset = start;
    d.length = 128;
    EXPECT_TRUE(rule(t, m.get));
    d.length = 129;
    EXPECT_FALSE(rule(t, m.get));
    d.pool_offset = start + 1;  // 128 differentiable and one passive element
    EXPECT_TRUE(rule(t, m.get));
    d = saved;
}

}  // namespace
}  // namespace vexang::test
