// The address map: lookups, rebinds and unbinds across shards and pages, collision chains, a
// full shard, and GHandles across recording sessions.
#include "recording/slots.h"
#include "recording_fixture.h"

using namespace vexang;
using vexang::testing_support::RecordingTest;

namespace {

// A synthetic address (never dereferenced: the map only uses it as a key).
void* addr(u64 region, u64 offset = 0) { return reinterpret_cast<void*>((region << 20) | offset); }

constexpr u64 kBase = 0x5000;  // a region number whose home bucket is 0x000

TEST_F(RecordingTest, LookupBindUnbindAcrossShardsAndPages) {
    VEXAPI_Ctl_StartRecording();
    RecordingContext* c = ctx();
    void* a = addr(kBase, 0x100);
    EXPECT_EQ(shadow_lookup(c, a), 0u);
    u64 x = shadow_mark_input(c, a, 7);
    EXPECT_EQ(x, make_code(1, 7));
    EXPECT_EQ(shadow_lookup(c, a), x);
    EXPECT_EQ(c->map.shards[0].page_count, 1u);
    // Same region, same shard: same page. One byte further: another shard, its own page.
    void* b = addr(kBase, 0x108);
    void* a1 = addr(kBase, 0x101);
    u64 y = shadow_mark_input(c, b, 7);
    u64 z = shadow_mark_input(c, a1, 3);
    EXPECT_EQ(c->map.shards[0].page_count, 1u);
    EXPECT_EQ(c->map.shards[1].page_count, 1u);
    EXPECT_EQ(shadow_lookup(c, a), x);
    EXPECT_EQ(shadow_lookup(c, b), y);
    EXPECT_EQ(shadow_lookup(c, a1), z);
    EXPECT_EQ(VEXAPI_Ctl_MapChunkCount(), 2u);
    // The entry sits at byte offset address & 0xFFFF8 of the page.
    u64 page = c->map.shards[0].buckets[kBase & 0xFFF].page;
    EXPECT_EQ(*reinterpret_cast<u64*>(page + 0x108), y);
    // Rebind: the old variable loses the address's reference.
    Tape* t = tape();
    var_add_ref(t, y);
    shadow_bind_result(c, a, y);
    EXPECT_EQ(shadow_lookup(c, a), y);
    EXPECT_EQ(var_ref_count(t, x), 0u);
    EXPECT_EQ(var_ref_count(t, y), 2u);
    // Unbind releases; an unbound address in an unknown region allocates no page.
    shadow_unbind(c, b);
    EXPECT_EQ(shadow_lookup(c, b), 0u);
    EXPECT_EQ(var_ref_count(t, y), 1u);
    shadow_unbind(c, addr(kBase + 7));
    shadow_bind_result(c, addr(kBase + 9), 0);
    EXPECT_EQ(VEXAPI_Ctl_MapChunkCount(), 2u);
    // assign_binding: from a bound source adds a reference; from a passive one unbinds.
    assign_binding(c, a, b);
    EXPECT_EQ(shadow_lookup(c, b), y);
    EXPECT_EQ(var_ref_count(t, y), 2u);
    assign_binding(c, b, b);
    EXPECT_EQ(var_ref_count(t, y), 2u);
    assign_binding(c, addr(kBase + 9), b);
    EXPECT_EQ(shadow_lookup(c, b), 0u);
    EXPECT_EQ(var_ref_count(t, y), 1u);
}

TEST_F(RecordingTest, CollisionChainsWrapAndAreFoundPastTheCache) {
    VEXAPI_Ctl_StartRecording();
    RecordingContext* c = ctx();
    // Regions 4,096 apart share a home bucket; the second probes to the next one. Home bucket
    // 0xFFF collides too and wraps to bucket 0.
    u64 r[] = {kBase + 0xFFF, kBase + 0xFFF + 4096, kBase + 0xFFF + 2 * 4096, kBase + 1};
    u64 codes[4];
    for (int i = 0; i < 4; ++i) codes[i] = shadow_mark_input(c, addr(r[i], 8 * i), 1);
    ShadowShard& s = c->map.shards[0];
    EXPECT_EQ(s.buckets[0xFFF].region, r[0]);
    EXPECT_EQ(s.buckets[0].region, r[1]);
    EXPECT_EQ(s.buckets[1].region, r[2]);
    EXPECT_EQ(s.buckets[2].region, r[3]);  // its home bucket 1 was taken
    EXPECT_EQ(s.page_count, 4u);
    for (int i = 3; i >= 0; --i) EXPECT_EQ(shadow_lookup(c, addr(r[i], 8 * i)), codes[i]) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(shadow_lookup(c, addr(r[i], 8 * i + 0x40)), 0u) << i;
    EXPECT_EQ(s.cached_region, r[3]);
    EXPECT_EQ(shadow_lookup(c, addr(kBase + 0xFFF + 3 * 4096)), 0u);  // chain ends at an empty bucket
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
}

// A shard whose 4,096 buckets hold other regions cannot bind a new one: the recording fails
// instead of treating the client's active value as a constant.
TEST_F(RecordingTest, FullShardIsARecordedFailure) {
    VEXAPI_Ctl_StartRecording();
    RecordingContext* c = ctx();
    for (u64 i = 0; i < kShadowBuckets; ++i) shadow_mark_input(c, addr(kBase + i), 1);
    ASSERT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    EXPECT_EQ(c->map.shards[0].page_count, kShadowBuckets);
    EXPECT_EQ(shadow_lookup(c, addr(kBase + 4095)), make_code(4096, 1));
    EXPECT_EQ(shadow_lookup(c, addr(kBase + kShadowBuckets)), 0u);  // full walk, not found
    // Another shard still has room.
    shadow_mark_input(c, addr(kBase + kShadowBuckets, 8 + 1), 1);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    shadow_mark_input(c, addr(kBase + kShadowBuckets), 1);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(shadow_lookup(c, addr(kBase + kShadowBuckets)), 0u);
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
}

TEST_F(RecordingTest, PageAllocationFailureFailsTheRecording) {
    VEXAPI_Ctl_StartRecording();
    shadow_mark_input(ctx(), addr(kBase), 7);  // the bank's slot table exists from here on
    double x = 1;
    test_fail_nth_allocation(1);
    u64 code = VEXAPI_MarkAsInput(&x);
    test_fail_nth_allocation(0);
    EXPECT_NE(code, 0u);  // the code is formed, but not bound
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(shadow_lookup(ctx(), &x), 0u);
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
}

TEST_F(RecordingTest, HandlesCarryTheSessionGeneration) {
    VEXAPI_Ctl_StartRecording();
    u64 gen = VEXAPI_Ctl_Test_GetSessionGen();
    EXPECT_EQ(g_handle_make(0), 0u);
    const u64 v = make_code(slot_alloc_fresh(tape(), 3), 3);
    u64 h = g_handle_make(v);
    EXPECT_EQ(h, v | gen << 40);
    EXPECT_EQ(g_handle_resolve(h), v);
    EXPECT_EQ(VEXAPI_Ctl_GResolveHandle(h), v);
    EXPECT_EQ(g_handle_resolve(0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 0u);
    // Input marking on a handle releases the old code and gives a fresh slot.
    GHandle in = 0;
    u64 x = VEXAPI_G_MarkAsInput(&in);
    EXPECT_EQ(in, x | gen << 40);
    u64 x2 = VEXAPI_G_MarkAsInputScalar(&in);
    EXPECT_EQ(x2 & 15, 3u);
    EXPECT_EQ(var_ref_count(tape(), x), 0u);
    EXPECT_TRUE(var_is_needed(tape(), x2));
    ASSERT_NE(stop(), nullptr);
}

TEST_F(RecordingTest, StaleHandleReadsAsAConstantWithAPassiveWarning) {
    VEXAPI_Ctl_StartRecording();
    GHandle h = 0;
    VEXAPI_G_MarkAsInput(&h);
    ASSERT_NE(stop(), nullptr);
    VEXAPI_Ctl_StartRecording();
    EXPECT_EQ(g_handle_resolve(h), 0u);
    ASSERT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 1u);
    PassiveWarning w{};
    ASSERT_TRUE(VEXAPI_Ctl_GetPassiveWarning(0, &w));
    EXPECT_STREQ(w.site, "idoubleNGG from a previous recording session -> constant");
    EXPECT_EQ(w.kind, 6u);
    EXPECT_EQ(w.line, 0u);
    EXPECT_EQ(w.column, 0u);
    // Every family that takes a handle treats it as passive.
    GHandle stale = h;
    EXPECT_EQ(VEXAPI_G_MarkAsPrint(&stale, "p"), 0u);
    u64 out = VEXAPI_G_MarkAsOutput(&stale, 2.5);
    EXPECT_EQ(out & 15, 0u);  // a constant output
    EXPECT_EQ(stale, h);      // the stale handle stays as it was
    u64 fresh = VEXAPI_G_MarkAsInput(&stale);
    EXPECT_EQ(stale, fresh | VEXAPI_Ctl_Test_GetSessionGen() << 40);
    EXPECT_GE(VEXAPI_Ctl_GetPassiveWarning(0, &w), 1);
    EXPECT_EQ(w.count, 4u);
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetTapePassiveWarningsCount(t), 1u);
}

}  // namespace

namespace {

// Addresses that meet in the private cache: every shard of one 4 KiB part, the same shard 64 parts
// further (the same cache index), and a neighbouring shard 8 parts further (the same index too).
alignas(4096) unsigned char g_parts[80 * 4096];

TEST_F(RecordingTest, PrivateCacheKeepsPartsAndShardsThatShareAnIndexApart) {
    VEXAPI_Ctl_StartRecording();
    RecordingContext* c = ctx();
    std::vector<const void*> addresses;
    for (u64 shard = 0; shard < 8; ++shard) {
        addresses.push_back(g_parts + 0x40 + shard);
        addresses.push_back(g_parts + 64 * 4096 + 0x40 + shard);
        if (shard) addresses.push_back(g_parts + 8 * 4096 + 0x80 + shard - 1);
    }
    std::vector<u64> codes;
    for (const void* a : addresses) codes.push_back(shadow_mark_input(c, const_cast<void*>(a), 1));
    // Each read through the cache (filling and evicting it in turn) gives the map's own entry.
    for (int round = 0; round < 3; ++round) {
        for (size_t k = 0; k < addresses.size(); ++k) {
            const size_t i = (k * 7 + round) % addresses.size();
            const u64* e = shadow_cached_entry(c, addresses[i], false);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(*e, codes[i]) << "address " << i;
            EXPECT_EQ(shadow_lookup(c, addresses[i]), codes[i]);
        }
    }
    // An unbind through the cache clears its own address only.
    VEXAPI_VarDestructor(addresses[3]);
    for (size_t i = 0; i < addresses.size(); ++i)
        EXPECT_EQ(shadow_lookup(c, addresses[i]), i == 3 ? 0u : codes[i]) << "address " << i;
}

}  // namespace
