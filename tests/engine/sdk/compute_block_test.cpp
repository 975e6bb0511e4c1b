// ComputeBlockT: a client block attached through its table runs through the typed workspace on
// the kinds its dispatch routes, latches 1001 / 1002 / 1005 instead of letting anything escape
// into the engine, and is released with the tape. Also the LM status map of the solver header.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "blocks/lm_status.h"
#include "vexaNG/ComputeBlockT.h"

using namespace vexaNG;

namespace {

// y = 3 * x computed by the block; the reverse adds 3 * adj(y) to adj(x). `mode` makes it throw.
struct TripleBlock final : ComputeBlockT<TripleBlock> {
    // Operand ids on the tape, filled in by record(): `in` is taken before the block is attached
    // and `out` after it, so both are set before the first replay.
    uint64_t in = 0, out = 0;
    int mode = 0;  // 0 run, 1 std::runtime_error, 2 a non-standard exception, 3 empty what()
    // Bumped before maybeThrow() runs, so a call that throws is still counted and a count of 0
    // proves the block's method was never entered.
    int forwards = 0, reverses = 0;

    // Derives from std::exception but has no text: the latched message then ends at "forward" or
    // "reverse", without the colon and reason that mode 1 gives.
    struct Empty : std::exception {
        const char* what() const noexcept override { return ""; }
    };
    void maybeThrow() const {
        if (mode == 1) throw std::runtime_error("bad cell");
        // An int has no what() to quote, so this takes the path for exceptions outside
        // std::exception, whose message ends in "latched, not propagated".
        if (mode == 2) throw 42;
        if (mode == 3) throw Empty();
    }
    template <class Ws>
    void fwd(Ws& ws) {
        ++forwards;
        maybeThrow();
        const auto x = ws.val(in);
        // val() gives a plain number in a one-lane workspace and an indexable pack in a wider one.
        // The branch has to be `if constexpr`, since x[j] on a double would not compile.
        if constexpr (Ws::L == 1)
            ws.setVal(out, 3.0 * x);
        else
            for (unsigned j = 0; j < Ws::L; ++j) ws.setVal(out, j, 3.0 * x[j]);
    }
    // Mirror of fwd(): reads the adjoint of `out` and hands three times it to `in`, lane by lane.
    // With z seeded at 1, y's adjoint is 1 and x receives 3.
    template <class Ws>
    void rev(Ws& ws) {
        ++reverses;
        maybeThrow();
        const auto d = ws.diff(out);
        if constexpr (Ws::L == 1)
            ws.setDiff(in, 0, 3.0 * d);
        else
            for (unsigned j = 0; j < Ws::L; ++j) ws.setDiff(in, j, 3.0 * d[j]);
    }
    // Both widths share the fwd and rev templates, so the counters and the throwing modes behave
    // the same for scalar and AVX2 replays.
    void forwardScalar(ScalarWorkSpace& ws) { fwd(ws); }
    void reverseScalar(ScalarWorkSpace& ws) { rev(ws); }
    void forwardAvx2(Avx2WorkSpace& ws) { fwd(ws); }
    void reverseAvx2(Avx2WorkSpace& ws) { rev(ws); }
};

// Holds the block beside the session so that a test can change its mode or read its counters after
// recording; x and z are the ids used to set inputs and seed adjoints.
struct Recorded {
    std::shared_ptr<VEXAFunctions> session;
    std::shared_ptr<TripleBlock> block;
    uint64_t x = 0, z = 0;
};

// z = (3 x) + 1, the product computed by the block.
Recorded record(uint32_t kinds) {
    Recorded r;
    r.session = VEXAFunctions::create();
    r.block = std::make_shared<TripleBlock>();
    // Set before attach(); the first test reads the same mask back from the tape's node.
    r.block->supportedKinds = kinds;
    r.session->startRecording();
    // The values are worked out by hand for x = 2: y = 3 * 2 = 6 and z = 6 + 1 = 7. Recording does
    // not run the block, which is why its counters are still 0 afterwards.
    double x = 2.0, y = 6.0, z = 7.0;
    r.x = VEXAPI_MarkAsInput(&x);
    r.block->in = VEXAPI_MarkAsOutput(&x);
    TripleBlock::attach(r.block, "triple");
    // y is computed outside the recorded operations, so it enters the tape as an input of its own.
    // Marking it after attach() places it behind the block that supplies its value on replay, and
    // ahead of the addition that reads it.
    r.block->out = VEXAPI_MarkAsInput(&y);
    VEXAPI_Atc(&y, 1.0, &z);
    r.z = VEXAPI_MarkAsOutput(&z);
    r.session->stopRecording();
    VEXAPI_VarDestructor(&x);
    return r;
}

TEST(ComputeBlockT, AttachedBlockRunsForwardAndReverseThroughTheTypedWorkspace) {
    Recorded r = record(5);
    EXPECT_EQ(r.block->name, "triple");
    ASSERT_GT(r.block->nodeId, 0);
    EXPECT_EQ(r.block->nodeBegin, r.block->nodeEnd);
    uint32_t mask = 0;
    // Mask 5 admits both workspace kinds replayed below, scalar and AVX2.
    ASSERT_EQ(VEXAPI_Ctl_CBNodeSupportedKinds(r.session->tape(), r.block->nodeId, &mask), 1);
    EXPECT_EQ(mask, 5u);

    auto ws = r.session->createWorkSpace<VEXAScalarF64>();
    ws->setVal(r.x, 5.0);
    r.session->forward(*ws);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(ws->exec()), 0);
    // 3 * 5 + 1 = 16. The recorded z was 7, so this value shows that the block ran again on the
    // new input.
    EXPECT_EQ(ws->val(r.z), 16.0);
    ws->setDiff(r.z, 0, 1.0);
    r.session->reverse(*ws);
    EXPECT_EQ(ws->diff(r.x), 3.0);

    auto avx = r.session->createWorkSpace<VEXAAvx2F64>();
    for (unsigned j = 0; j < 4; ++j) avx->setVal(r.x, j, j + 1.0);
    r.session->forward(*avx);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(avx->exec()), 0);
    // The lanes hold x = 1, 2, 3, 4, so the last one gives 3 * 4 + 1 = 13; a block that wrote only
    // its first lane would fail here.
    EXPECT_EQ(avx->val(r.z)[3], 13.0);
}

TEST(ComputeBlockT, UnroutedKindLatches1005AndRunsNothing) {
    Recorded r = record(0x45);  // claims AArch64 f64, which the dispatch does not route
    auto ws = r.session->createWorkSpace<VEXAArm64F64>();
    r.session->forward(*ws);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(ws->exec()), kClientKindNotRouted);
    EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(ws->exec()),
                 "ComputeBlockT client vtable: workspace kind claimed in supported_kinds but not routed by the "
                 "dispatch");
    // The error comes from the dispatch itself, before either block method is entered.
    EXPECT_EQ(r.block->forwards, 0);
    r.session->reverse(*ws);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(ws->exec()), kClientKindNotRouted);
    EXPECT_EQ(r.block->reverses, 0);
}

TEST(ComputeBlockT, ExceptionsAreLatchedAs1002NotPropagated) {
    struct Case {
        int mode;
        const char* forward;
        const char* reverse;
    } cases[] = {
        {1, "ComputeBlockT client vtable: C++ block threw during forward: bad cell",
         "ComputeBlockT client vtable: C++ block threw during reverse: bad cell"},
        {2, "ComputeBlockT client vtable: C++ block threw during forward - latched, not propagated",
         "ComputeBlockT client vtable: C++ block threw during reverse - latched, not propagated"},
        {3, "ComputeBlockT client vtable: C++ block threw during forward",
         "ComputeBlockT client vtable: C++ block threw during reverse"},
    };
    for (const Case& c : cases) {
        // A new recording for each case starts the counters at 0, which the check on `reverses`
        // below relies on.
        Recorded r = record(5);
        r.block->mode = c.mode;
        auto ws = r.session->createWorkSpace<VEXAScalarF64>();
        r.session->forward(*ws);
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(ws->exec()), kClientThrew) << c.mode;
        EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(ws->exec()), c.forward);
        // z = y + 1 was not replayed: the reverse over that forward reports its failure again and
        // runs nothing, the block's reverse included.
        ws->setDiff(r.z, 0, 1.0);
        r.session->reverse(*ws);
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(ws->exec()), kClientThrew);
        EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(ws->exec()), c.forward);
        EXPECT_EQ(r.block->reverses, 0);
        // A block that throws in its reverse only, after a good forward.
        r.block->mode = 0;
        r.session->forward(*ws);
        // A good forward on the same workspace replaces the failure latched earlier, so one failed
        // replay does not spoil the workspace.
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(ws->exec()), 0);
        // Switched between the two sweeps, so the forward has succeeded and the message must name
        // the reverse.
        r.block->mode = c.mode;
        ws->setDiff(r.z, 0, 1.0);
        r.session->reverse(*ws);
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(ws->exec()), kClientThrew);
        EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(ws->exec()), c.reverse);
    }
}

TEST(ComputeBlockT, RawDriveWithoutWorkspaceSelfLatches1001) {
    Recorded r = record(5);
    auto ws = r.session->createWorkSpace<VEXAScalarF64>();
    // `ws` only lends its buffers to this record. Without an owner the client table cannot find
    // the typed workspace to pass to the block, so it latches kClientNoSelf.
    CBExec* raw = VEXAPI_Ctl_CBExecCreate(r.session->tape());  // no owner stored
    ASSERT_NE(raw, nullptr);
    VEXAPI_Ctl_CBForwardBlock(raw, ws->valueTable(), ws->adjointTable(), ws->flagPlanes(), VEXAPI_WS_ScalarF64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(raw), kClientNoSelf);
    EXPECT_NE(std::strstr(VEXAPI_Ctl_CBExecErrorMessage(raw), "VEXAFunctions::forward(ws)"), nullptr);
    // The reverse over that forward reports its failure again; a reverse on a fresh record meets
    // the block's reverse, which latches its own.
    VEXAPI_Ctl_CBReverseBlock(raw, ws->valueTable(), ws->adjointTable(), ws->flagPlanes(), VEXAPI_WS_ScalarF64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorAtCode(raw, 0), kClientNoSelf);
    EXPECT_NE(std::strstr(VEXAPI_Ctl_CBExecErrorMessage(raw), "VEXAFunctions::forward(ws)"), nullptr);
    // This record has no failed forward to repeat, so its message names reverse(ws) where the one
    // above names forward(ws).
    CBExec* fresh = VEXAPI_Ctl_CBExecCreate(r.session->tape());
    ASSERT_NE(fresh, nullptr);
    VEXAPI_Ctl_CBReverseBlock(fresh, ws->valueTable(), ws->adjointTable(), ws->flagPlanes(), VEXAPI_WS_ScalarF64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorAtCode(fresh, 0), kClientNoSelf);
    EXPECT_NE(std::strstr(VEXAPI_Ctl_CBExecErrorMessage(fresh), "VEXAFunctions::reverse(ws)"), nullptr);
    EXPECT_EQ(r.block->forwards + r.block->reverses, 0);
    // Records created by hand are destroyed by hand, while the session still holds their tape.
    VEXAPI_Ctl_CBExecDestroy(fresh);
    VEXAPI_Ctl_CBExecDestroy(raw);
}

TEST(ComputeBlockT, TheTapeOwnsOneReferenceUntilItIsFreed) {
    Recorded r = record(5);
    // A weak pointer watches the block without keeping it alive; once r.block is reset, the tape's
    // reference is the only one left.
    std::weak_ptr<TripleBlock> weak = r.block;
    r.block.reset();
    EXPECT_FALSE(weak.expired());
    r.session.reset();  // frees the tape, whose node runs the client destructor
    EXPECT_TRUE(weak.expired());

    auto unattached = std::make_shared<TripleBlock>();
    TripleBlock::attach(unattached, nullptr);  // nothing records
    EXPECT_EQ(unattached->nodeId, -1);
    EXPECT_EQ(unattached->name, "");
    // With no recording open, attach() keeps no reference, leaves nodeId at -1 and turns the null
    // name into an empty string.
    EXPECT_EQ(unattached.use_count(), 1);
}

TEST(LMStatus, MinpackInfoMapsToScipyStatus) {
    // Several infos share a status: 1 and 6 both give 2, 10 and 11 both give -2, and 0, 12 and the
    // out-of-range -1 all give -1.
    const struct {
        int info, status;
    } rows[] = {{1, 2}, {6, 2}, {2, 3}, {7, 3}, {3, 4}, {4, 1}, {8, 1}, {5, 0}, {0, -1}, {9, -3}, {10, -2}, {11, -2}, {12, -1}, {-1, -1}};
    for (const auto& row : rows) EXPECT_EQ(lmStatusFromInfo(row.info), row.status) << row.info;
    // Ties the named constants to the literals 9, 10 and 11 in the rows above, so renumbering one
    // of them fails here.
    EXPECT_EQ(VEXAPI_LM_INFO_STOPPED_SHORT, 9);
    EXPECT_EQ(VEXAPI_LM_INFO_SINGULAR, 10);
    EXPECT_EQ(VEXAPI_LM_INFO_NOT_FINITE, 11);
    // The message is looked up by the mapped status, not by the info: info 9 becomes -3 first, and
    // info 5 becomes 0.
    EXPECT_STREQ(lmStatusMessage(-1), "Improper input parameters.");
    EXPECT_STREQ(lmStatusMessage(-3),
                 "The solve stopped short of a stationary point of the fit: the Gauss-Newton step from `x` is long next "
                 "to it and would still lower the cost, or it met `xtol` where the fit's Jacobian still changes over "
                 "the step that `xtol` allows (of full rank, so no parameter is lost). Start from a point of the "
                 "solution's scale, or lower `ftol` and `xtol`.");
    EXPECT_STREQ(lmStatusMessage(0), "The maximum number of function evaluations is exceeded.");
}

}  // namespace
