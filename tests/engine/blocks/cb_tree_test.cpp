// The block tree while recording and after stop: the root, block ranges cut at checkpoints, empty
// leaves, the close order, unsealed trees, client tables and their ownership, the queries and the
// reinstall of a client table into a node that has none.
#include "blocks/cb_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// The count starts at all ones, so a query that fails or writes nothing returns a value no
// expected count matches. The check inside doesn't stop the test, and callers still compare the
// result.
u64 child_count(const Tape* t, u64 node) {
    u64 n = ~u64{0};
    EXPECT_EQ(VEXAPI_Ctl_CBNodeChildCount(t, node, &n), 1);
    return n;
}

// While a recording is active, a null tape in these queries means the tape being recorded; the
// same calls fail once nothing records.
TEST(BlockTree, FreshRecordingHasOnlyTopUntilStopSealsIt) {
    ModelRecorder m;
    EXPECT_STREQ(VEXAPI_Ctl_CBNodeName(nullptr, 0), "top");
    EXPECT_EQ(VEXAPI_Ctl_CBNodeName(nullptr, 1), nullptr);
    int64_t parent = 0;
    uint32_t kinds = 0;
    int32_t seq = 0;
    EXPECT_EQ(VEXAPI_Ctl_CBNodeParent(nullptr, 0, &parent), 1);
    EXPECT_EQ(parent, -1);
    EXPECT_EQ(VEXAPI_Ctl_CBNodeSupportedKinds(nullptr, 0, &kinds), 1);
    EXPECT_EQ(kinds, 255u);
    EXPECT_EQ(VEXAPI_Ctl_CBNodeIsSequential(nullptr, 0, &seq), 1);
    EXPECT_EQ(seq, 1);
    // An end of 0 marks a block that is still open; the real end is written when the block closes
    // or, for the root, at stop.
    EXPECT_EQ(range_of(nullptr, 0), (NodeRange{0, 0}));
    EXPECT_EQ(child_count(nullptr, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_CBTreeSealed(m.tape()), 0);
    // Opening the root again changes nothing.
    EXPECT_EQ(VEXAPI_Ctl_CBOpenRoot(), 0);
    // The root is already the one owned node and the one entry on the open stack, so a second root
    // would show up in either size.
    EXPECT_EQ(m.tape()->owned_objects.size, 1u);
    EXPECT_EQ(m.tape()->open_blocks.size, 1u);

    Rec x = m.input(1.0);
    m.op(AddTT, x, x, 2.0);
    m.checkpoint();
    m.checkpoint();
    ScopedTape t(m.stop());
    // Two checkpoints split the recording into segments 0, 1 and 2, so the half-open root range
    // ends at 2 + 1 = 3.
    EXPECT_EQ(range_of(t, 0), (NodeRange{0, 3}));
    EXPECT_EQ(VEXAPI_Ctl_CBTreeSealed(t), 1);
}

TEST(BlockTree, BlocksCoverTheSegmentsBetweenTheirCuts) {
    ModelRecorder m;
    Rec x = m.input(1.0);
    m.op(AddTT, x, x, 2.0);
    m.checkpoint();
    m.checkpoint();
    // Open cuts checkpoint 2, the inner checkpoint is 3, the close cuts 4.
    const int64_t blk = VEXAPI_Ctl_CBOpen("blk", nullptr);
    ASSERT_EQ(blk, 1);
    // The open's own cut has index 2, so the block's first segment is 3, the one after that cut.
    EXPECT_EQ(range_of(nullptr, 1), (NodeRange{3, 0}));
    m.op(MulTT, x, x, 1.0);
    m.checkpoint();
    VEXAPI_Ctl_CBClose(static_cast<u64>(blk));
    // Segment 3 lies between cuts 2 and 3, segment 4 between cuts 3 and 4; the end is one past the
    // last, 5.
    EXPECT_EQ(range_of(nullptr, 1), (NodeRange{3, 5}));

    // An empty leaf right after an open: [s + 1, s + 1), a start no other block has.
    const int64_t outer = VEXAPI_Ctl_CBOpen("outer", nullptr);
    const u64 s = range_of(nullptr, static_cast<u64>(outer)).begin;
    // Cuts 0 to 4 exist by now and this open adds cut 5, so the block begins at segment 6.
    EXPECT_EQ(s, 6u);
    const int64_t leaf = VEXAPI_Ctl_CBAttachEmpty("leaf", nullptr);
    EXPECT_EQ(range_of(nullptr, static_cast<u64>(leaf)), (NodeRange{s + 1, s + 1}));
    // Closing the outer block while an inner one is open is ignored.
    const int64_t inner = VEXAPI_Ctl_CBOpen(nullptr, nullptr);
    VEXAPI_Ctl_CBClose(static_cast<u64>(outer));
    EXPECT_EQ(range_of(nullptr, static_cast<u64>(outer)).end, 0u);
    // The open blocks form a stack with the innermost last. The refused close must leave inner on
    // top, or the two closes below would run against the wrong block.
    EXPECT_EQ(m.tape()->open_blocks.data[m.tape()->open_blocks.size - 1], static_cast<u64>(inner));
    VEXAPI_Ctl_CBClose(static_cast<u64>(inner));
    VEXAPI_Ctl_CBClose(static_cast<u64>(outer));
    m.op(MulTT, x, x, 1.0);
    ScopedTape t(m.stop());

    const u64 K = t->checkpoints.size;
    EXPECT_EQ(range_of(t, 0), (NodeRange{0, K + 1}));
    // The root counts direct children, blk and outer; leaf and inner belong to outer. Children are
    // indexed from 0 in the order they were opened, so index 1 is outer and index 2 is past the
    // end.
    ASSERT_EQ(child_count(t, 0), 2u);
    u64 c = 0;
    EXPECT_EQ(VEXAPI_Ctl_CBNodeChildAt(t, 0, 1, &c), 1);
    EXPECT_EQ(c, static_cast<u64>(outer));
    EXPECT_EQ(VEXAPI_Ctl_CBNodeChildAt(t, 0, 2, &c), 0);
    EXPECT_EQ(child_count(t, static_cast<u64>(outer)), 2u);
    int64_t parent = 0;
    EXPECT_EQ(VEXAPI_Ctl_CBNodeParent(t, static_cast<u64>(inner), &parent), 1);
    EXPECT_EQ(parent, outer);
    EXPECT_STREQ(VEXAPI_Ctl_CBNodeName(t, static_cast<u64>(leaf)), "leaf");
    // A null name has two causes: this node exists but was opened without a name, while node 99
    // below doesn't exist.
    EXPECT_EQ(VEXAPI_Ctl_CBNodeName(t, static_cast<u64>(inner)), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_CBNodeName(t, 99), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_CBNodeRange(t, 99, &c, &c), 0);
}

// Stop doesn't close blocks on the caller's behalf: with one still open, the root keeps its end of
// 0.
TEST(BlockTree, StoppingWithAnOpenBlockLeavesTheTreeUnsealed) {
    ModelRecorder m;
    VEXAPI_Ctl_CBOpen("open", nullptr);
    ScopedTape t(m.stop());
    EXPECT_EQ(VEXAPI_Ctl_CBTreeSealed(t), 0);
    EXPECT_EQ(range_of(t, 0).end, 0u);
}

TEST(BlockTree, ClientTablesGiveSpecializedNodesWithAnErrorCheck) {
    // The log sits outside the inner scope because freeing the tape calls the client destructor on
    // it, and the count is read after that.
    ClientLog log;
    {
        ModelRecorder m;
        CBClientTable tab = client_table(&log, 5);
        const int64_t c = VEXAPI_Ctl_CBOpen("client", &tab);
        VEXAPI_Ctl_CBClose(static_cast<u64>(c));
        const int64_t s = VEXAPI_Ctl_CBOpen("plain", nullptr);
        VEXAPI_Ctl_CBClose(static_cast<u64>(s));
        ScopedTape t(m.stop());
        uint32_t kinds = 0;
        // Preset to the opposite of the expected 0, so a query that writes nothing is caught.
        int32_t seq = 1;
        EXPECT_EQ(VEXAPI_Ctl_CBNodeSupportedKinds(t, static_cast<u64>(c), &kinds), 1);
        EXPECT_EQ(kinds, 5u);
        EXPECT_EQ(VEXAPI_Ctl_CBNodeIsSequential(t, static_cast<u64>(c), &seq), 1);
        EXPECT_EQ(seq, 0);
        EXPECT_EQ(VEXAPI_Ctl_CBNodeSupportedKinds(t, static_cast<u64>(s), &kinds), 1);
        EXPECT_EQ(kinds, 255u);
        CBNode* node = cb_node_at(t, static_cast<u64>(c));
        // A client node gets a check code in bank 13, the bool bank, and the tape has a combined
        // one in the same bank. The plain node's code stays 0, meaning it has no check.
        EXPECT_EQ(code_bank(node->check_code), 13);
        EXPECT_EQ(code_bank(VEXAPI_Ctl_TapeCbAllOkIdx(t)), 13);
        EXPECT_EQ(cb_node_at(t, static_cast<u64>(s))->check_code, 0u);
        EXPECT_EQ(node->client_table()->user, &log);
        EXPECT_EQ(cb_node_at(t, 0)->client_table(), nullptr);
        EXPECT_EQ(log.client_destructors, 0);
    }
    // Freeing the tape released the user pointer once.
    EXPECT_EQ(log.client_destructors, 1);
}

TEST(BlockTree, AnAttachWithNoOpenBlockFailsAndLeavesTheUserToTheCaller) {
    ClientLog log;
    CBClientTable tab = client_table(&log);
    EXPECT_EQ(VEXAPI_Ctl_CBOpen("x", &tab), -1);  // nothing records
    EXPECT_EQ(VEXAPI_Ctl_CBOpenRoot(), -1);
    {
        ModelRecorder m;
        // Closing the root empties the open stack, so the attaches below find no parent and return
        // -1, with or without a table.
        VEXAPI_Ctl_CBClose(0);  // the root itself: the tree counts as sealed
        EXPECT_EQ(VEXAPI_Ctl_CBOpen("x", &tab), -1);
        EXPECT_EQ(VEXAPI_Ctl_CBAttachEmpty("y", &tab), -1);
        EXPECT_EQ(VEXAPI_Ctl_CBOpen("z", nullptr), -1);
        ScopedTape t(m.stop());
        // The refused attaches left no node behind: the root is still the sole owned object.
        EXPECT_EQ(t->owned_objects.size, 1u);
        EXPECT_EQ(VEXAPI_Ctl_CBTreeSealed(t), 1);
    }
    // Read after the tape is freed: a refused table isn't released by the tape, so its user
    // pointer remains the caller's to release.
    EXPECT_EQ(log.client_destructors, 0);
    // Queries with no tape and no recording.
    u64 n = 7;
    EXPECT_EQ(VEXAPI_Ctl_CBNodeChildCount(nullptr, 0, &n), 0);
    // A failed query leaves its output as it was.
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(VEXAPI_Ctl_CBNodeName(nullptr, 0), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_CBTreeSealed(nullptr), 0);
}

// Installed as the forward callback, it counts the replays that reach client code. The user
// pointer of the table must therefore be a ClientLog.
void* count_forward(void* user, CBView*) {
    static_cast<ClientLog*>(user)->forwards += 1;
    return nullptr;
}

TEST(BlockTree, ReinstallGivesANotInstalledClientNodeItsTableOnce) {
    ClientLog log;
    CBClientTable tab = client_table(&log);
    tab.forward = count_forward;
    ModelRecorder m;
    Rec x = m.input(1.0);
    const int64_t c = VEXAPI_Ctl_CBOpen("client", &tab);
    m.op(AddTT, x, x, 2.0);
    VEXAPI_Ctl_CBClose(static_cast<u64>(c));
    ScopedTape t(m.stop());
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);

    // What a tape load makes of a client node: no table, not installed.
    CBClientNode* client = cb_node_at(t, static_cast<u64>(c))->as_client();
    // Fatal on failure, since the next lines write through the pointer.
    ASSERT_NE(client, nullptr);
    client->table = CBClientTable{};
    client->not_installed = 1;

    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), -7);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), c);
    EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(e),
                 "client ComputeBlock loaded from a serialized tape \xE2\x80\x94 re-install its vtable via "
                 "VEXAPI_Ctl_CBReinstallVTable before replay");
    VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), -7);
    // Both directions stop with -7 before any client code runs, so the counter hasn't moved.
    EXPECT_EQ(log.forwards, 0);

    EXPECT_EQ(VEXAPI_Ctl_CBReinstallVTable(t, 0, &tab), 0);  // not a client node
    EXPECT_EQ(VEXAPI_Ctl_CBReinstallVTable(t, static_cast<u64>(c), nullptr), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBReinstallVTable(t, 99, &tab), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBReinstallVTable(nullptr, static_cast<u64>(c), &tab), 0);
    // The copy keeps the counting callback but reports kinds 1, so the kinds read below tell which
    // of the two tables was installed.
    CBClientTable narrow = tab;
    narrow.supported_kinds = 1;
    EXPECT_EQ(VEXAPI_Ctl_CBReinstallVTable(t, static_cast<u64>(c), &narrow), 1);
    // The node now has a table, so a second install is refused and the first one stays: the kinds
    // remain 1.
    EXPECT_EQ(VEXAPI_Ctl_CBReinstallVTable(t, static_cast<u64>(c), &tab), 0);
    uint32_t kinds = 0;
    VEXAPI_Ctl_CBNodeSupportedKinds(t, static_cast<u64>(c), &kinds);
    EXPECT_EQ(kinds, 1u);

    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
    // A forward that succeeds also clears the -7 left by the earlier replays.
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
    EXPECT_EQ(log.forwards, 1);
}

}  // namespace

namespace {

// Opens and attaches client blocks; the results of the two attaches.
std::pair<int64_t, int64_t> record_client_blocks(CBClientTable* tab, CBClientTable* leaf_tab) {
    double x = 1.0;
    const u64 cx = VEXAPI_MarkAsInputWithFlags(&x, 7);
    (void)cx;
    const int64_t open = VEXAPI_Ctl_CBOpen("client", tab);
    // Tried even if the open failed, so one table can be taken while the other is refused.
    const int64_t leaf = VEXAPI_Ctl_CBAttachEmpty("leaf", leaf_tab);
    VEXAPI_CheckPoint();
    // A failed open returns -1, which the cast would turn into a huge node index.
    if (open >= 0) VEXAPI_Ctl_CBClose(static_cast<u64>(open));
    return {open, leaf};
}

TEST(BlockTree, EveryAllocationFailureLeavesOwnershipOfTheUserPointersClear) {
    ClientLog a, b;
    CBClientTable ta = client_table(&a), tb = client_table(&b);
    VEXAPI_Ctl_StartRecording();
    // Zero arms no failure. The next call with zero returns how many allocations were made in
    // between, which sets the range of the loop below.
    test_fail_nth_allocation(0);
    record_client_blocks(&ta, &tb);
    const u64 total = test_fail_nth_allocation(0);
    VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
    ASSERT_EQ(a.client_destructors, 1);
    // Guards against a loop that would run over too few failure points to mean anything.
    ASSERT_GT(total, 4u);

    for (u64 n = 1; n <= total; ++n) {
        // Resetting the logs in place keeps their addresses, so the user pointers inside ta and tb
        // stay valid for every round.
        a = ClientLog{};
        b = ClientLog{};
        VEXAPI_Ctl_StartRecording();
        // Armed after the recording starts and disarmed before it stops, so the failure falls
        // inside the block calls and not in setup or cleanup.
        test_fail_nth_allocation(n);
        auto [open, leaf] = record_client_blocks(&ta, &tb);
        test_fail_nth_allocation(0);
        VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
        // A node the tape took is released once with it; a refused one never.
        EXPECT_EQ(a.client_destructors, open >= 0 ? 1 : 0) << "allocation " << n;
        EXPECT_EQ(b.client_destructors, leaf >= 0 ? 1 : 0) << "allocation " << n;
        // Clears the error a failed allocation may leave, so it doesn't carry into the next round.
        VEXAPI_Ctl_ClearError();
    }
}

}  // namespace
