// The block drive: sequential trees against the whole-tape replays on every kind, client blocks
// through their views, the state lifecycle, the latched errors and the flag-plane preparation,
// and nested client blocks whose errors name single lanes.
#include <cmath>
#include <cstring>
#include <random>

#include "blocks/cb_solver_fixture.h"
#include "recording/slots.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// ---- sequential trees against the whole-tape replays ------------------------------------------

struct RandomTree {
    Tape* tape = nullptr;
    std::vector<Rec> inputs;
    std::vector<Rec> outputs;
};

// A model of a few hundred ops cut by random checkpoints and random nested plain blocks (empty
// leaves included); values flow across block boundaries freely.
RandomTree record_random_tree(unsigned seed) {
    // The generator has a fixed seed and its raw output is reduced with %, so a seed gives the
    // same tree on every platform. Adding, dropping or moving a draw changes the trees of all
    // seeds.
    std::mt19937 rng(seed);
    RandomTree r;
    ModelRecorder m;
    std::vector<Rec> pool;
    for (int i = 0; i < 4; ++i) pool.push_back(m.input(0.3 + 0.1 * i, i == 0 ? 3 : 7));
    r.inputs = pool;
    // A stack of open block ids. Closing from the back keeps the blocks properly nested.
    std::vector<int64_t> open;
    for (int step = 0; step < 300; ++step) {
        // Of 20 rolls, 12 record an op, 2 a checkpoint, 2 open a block, 3 close one and 1 attaches
        // an empty leaf. That gives about 180 ops in 300 steps, and since closing is likelier than
        // opening, the nesting stays shallow.
        const unsigned roll = rng() % 20;
        // Both operands are drawn before the roll is looked at, so steps that record no op consume
        // them too. The pool ignores block boundaries, which is how a value from inside one block
        // becomes an operand in another.
        Rec a = pool[rng() % pool.size()];
        Rec b = pool[rng() % pool.size()];
        if (roll < 12) {
            switch (rng() % 4) {
                case 0: pool.push_back(m.op(AddTT, a, b, a.value + b.value)); break;
                case 1: pool.push_back(m.op(SubTT, a, b, a.value - b.value)); break;
                case 2: pool.push_back(m.op(MulTT, a, ModelRecorder::passive(0.7), a.value * 0.7)); break;
                default: pool.push_back(m.op(SinT, a, std::sin(a.value))); break;
            }
        } else if (roll < 14) {
            m.checkpoint();
        } else if (roll < 16) {
            open.push_back(VEXAPI_Ctl_CBOpen(nullptr, nullptr));
        } else if (roll < 19) {
            // A close rolled while nothing is open does nothing.
            if (!open.empty()) {
                VEXAPI_Ctl_CBClose(static_cast<u64>(open.back()));
                open.pop_back();
            }
        } else {
            VEXAPI_Ctl_CBAttachEmpty("leaf", nullptr);
        }
    }
    // Blocks left open would leave the tree unsealed, and the drive refuses such a tape with error
    // -2 (see AnUnsealedTreeIsRefusedWithoutTouchingThePlanes).
    while (!open.empty()) {
        VEXAPI_Ctl_CBClose(static_cast<u64>(open.back()));
        open.pop_back();
    }
    // The pool starts with four inputs and only grows, so size() - 3 cannot wrap around.
    for (size_t i = pool.size() - 3; i < pool.size(); ++i) {
        mark_output(pool[i]);
        r.outputs.push_back(pool[i]);
    }
    r.tape = m.stop();
    return r;
}

// Shifts each lane by 0.01 so that a drive that mixes up lanes shows in the comparison: the input
// recorded as 0.4 holds 0.42 in lane 2. The cast narrows the value for the float kinds.
template <class K>
void set_inputs(Workspace<K>& ws, const RandomTree& r) {
    for (size_t i = 0; i < r.inputs.size(); ++i)
        for (int l = 0; l < K::W; ++l)
            ws.set_value(r.inputs[i].code, l, static_cast<typename K::E>(r.inputs[i].value + 0.01 * l));
}

template <class K>
class SequentialDrive : public ::testing::Test {};
using AllKinds = ::testing::Types<KindScalarF64, KindScalarF32, KindAvx2F64, KindAvx2F32, KindAvx512F64,
                                  KindAvx512F32, KindArm64F64, KindArm64F32>;
TYPED_TEST_SUITE(SequentialDrive, AllKinds);

// Compares three workspaces with identical inputs: the block drive, the whole-tape replay and the
// partial entries. The stores are compared with ==, without tolerance, so the block drive has to
// perform the same arithmetic in the same order as the replay.
TYPED_TEST(SequentialDrive, RootDrivesEqualTheWholeTapeReplaysBitForBit) {
    using K = TypeParam;
    for (unsigned seed : {1u, 2u, 3u}) {
        RandomTree r = record_random_tree(seed);
        ScopedTape t(r.tape);
        // Keeps the comparison from passing on a tape that owns hardly any objects.
        ASSERT_GT(t->owned_objects.size, 3u) << "seed " << seed;
        ScopedExec e(t);
        // Every block of this tape was opened without a client table, so nothing needs a callback.
        // A single block with callbacks turns this to 0, as ClientDrive checks.
        ASSERT_EQ(e.e->all_sequential, 1);
        Workspace<K> blk(t), whole(t), partial(t);
        set_inputs(blk, r);
        set_inputs(whole, r);
        set_inputs(partial, r);

        VEXAPI_Ctl_CBForwardBlock(e, blk.v, blk.d, &blk.flags, K::kind, 0);
        VEXAPI_Ctl_ForwardWS(t, whole.v, whole.d, &whole.flags, K::kind, nullptr);
        // With no change list and a last argument of 0, the partial entry still has to produce
        // every value of the whole forward.
        VEXAPI_Ctl_CBForwardPartial(e, partial.v, partial.d, &partial.flags, K::kind, nullptr, 0, 0);
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
        EXPECT_EQ(blk.value_store, whole.value_store) << "seed " << seed;
        EXPECT_EQ(partial.value_store, whole.value_store) << "seed " << seed;
        EXPECT_EQ(blk.flag_store, whole.flag_store);

        // The last output stays unseeded: the reverse gives it a zero adjoint in both drives.
        for (Workspace<K>* ws : {&blk, &whole}) {
            ws->begin_seeds();
            for (int l = 0; l < K::W; ++l) {
                // The first seed differs per lane and the second is the same in all, so an adjoint
                // that lands in the wrong lane changes the stores.
                ws->seed(r.outputs[0].code, l, static_cast<typename K::E>(1.0 + l));
                ws->seed(r.outputs[1].code, l, static_cast<typename K::E>(-0.5));
            }
        }
        VEXAPI_Ctl_CBReverseBlock(e, blk.v, blk.d, &blk.flags, K::kind, 0);
        VEXAPI_Ctl_ReverseWS(t, whole.v, whole.d, &whole.flags, K::kind, nullptr);
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
        EXPECT_EQ(blk.adj_store, whole.adj_store) << "seed " << seed;
        EXPECT_EQ(blk.flag_store, whole.flag_store) << "seed " << seed;
        // The reverse leaves the plane marked stale, so the flags it wrote do not count as seeds
        // for the next one. That is why begin_seeds comes before each seeded reverse.
        EXPECT_EQ(blk.flag_state(), VEXAPI_ADJ_STALE);
        EXPECT_EQ(e.e->lanes, static_cast<u32>(K::W));
        // Two all-zero adjoint stores would also compare equal. This makes sure that a gradient
        // reached at least one input.
        bool any = false;
        for (const Rec& in : r.inputs) any = any || blk.adjoint(in.code, 0) != 0;
        EXPECT_TRUE(any);

        // An all-sequential tree lets the partial entries hand over to the replay engine.
        std::vector<u64> changed;
        // Names every input as changed although set_inputs writes the same numbers again, so the
        // expected values are still those of the whole replay.
        for (const Rec& in : r.inputs) changed.push_back(in.code);
        set_inputs(partial, r);
        VEXAPI_Ctl_CBForwardPartial(e, partial.v, partial.d, &partial.flags, K::kind, changed.data(),
                                    static_cast<u32>(changed.size()), 1);
        EXPECT_EQ(partial.value_store, whole.value_store) << "seed " << seed;
        partial.begin_seeds();
        for (int l = 0; l < K::W; ++l) {
            partial.seed(r.outputs[0].code, l, static_cast<typename K::E>(1.0 + l));
            partial.seed(r.outputs[1].code, l, static_cast<typename K::E>(-0.5));
        }
        VEXAPI_Ctl_CBReversePartial(e, partial.v, partial.d, &partial.flags, K::kind);
        // Only the adjoints of the inputs are compared here, not the whole adjoint store as for
        // the block drive.
        for (const Rec& in : r.inputs)
            for (int l = 0; l < K::W; ++l) EXPECT_EQ(partial.adjoint(in.code, l), whole.adjoint(in.code, l));
    }
}

// ---- client blocks ------------------------------------------------------------------------------

// y = 3 u^2 computed by the client instead of the recorded body t = u * u, y = t * 3.
struct Cube {
    ClientLog log;
    // Codes of the block's input and output. CubeTape fills them in once the ops are recorded, and
    // the callbacks read them during a drive, so the Cube has to be declared before the tape and
    // outlive it.
    u64 u = 0, y = 0;
    // What cube_forward returns next, and so the state the exec record keeps for the block. Null
    // unless a test sets it.
    void* next_state = nullptr;
    std::vector<void*> reverse_states;
    std::vector<std::pair<std::string, std::vector<double>>> rows;
    // A copy, so that the test can inspect the view after the describe call has returned.
    CBView describe_view{};
};

// Handles all lanes of the view in one call and takes their number from view->lanes, so the same
// callback serves scalar and vector kinds.
void* cube_forward(void* user, CBView* view) {
    auto* c = static_cast<Cube*>(user);
    c->log.forwards += 1;
    for (u32 l = 0; l < view->lanes; ++l) {
        const double u = VEXAPI_Ctl_CBVal(view, c->u, l);
        VEXAPI_Ctl_CBSetVal(view, c->y, l, 3 * u * u);
    }
    return c->next_state;
}

// Applies dy/du = 6u in each lane. For x = 0.5, u is 0.25 and a ybar of 1 adds 1.5 to the adjoint
// of u.
void cube_reverse(void* user, CBView* view, void* state) {
    auto* c = static_cast<Cube*>(user);
    c->log.reverses += 1;
    c->reverse_states.push_back(state);
    for (u32 l = 0; l < view->lanes; ++l) {
        const double u = VEXAPI_Ctl_CBVal(view, c->u, l);
        const double ybar = VEXAPI_Ctl_CBDiff(view, c->y, l);
        // Adds to the adjoint that u already holds; plain assignment would drop contributions from
        // other consumers of u.
        VEXAPI_Ctl_CBSetDiff(view, c->u, l, VEXAPI_Ctl_CBDiff(view, c->u, l) + 6 * u * ybar);
    }
}

void cube_describe(void* user, CBView* view, void* state, void* context, VEXAPI_CBEmitFn emit) {
    auto* c = static_cast<Cube*>(user);
    c->describe_view = *view;
    // The second number tells the test whether a state was passed: 1 for a state, 0 for null.
    const double row[2] = {1.5, state ? 1.0 : 0.0};
    emit(context, "row", row, 2);
}

// The context is the Cube that the test passed to CBDescribeState. The values are copied because
// they point at a local array of cube_describe, which is gone once that returns.
void collect_row(void* context, const char* name, const double* values, uint32_t count) {
    static_cast<Cube*>(context)->rows.push_back({name, std::vector<double>(values, values + count)});
}

// Records u = x * x, the client block y = 3 u^2 and z = y + x, so z = 3x^4 + x. The block's body
// is recorded as ordinary ops as well, which lets the whole-tape replay serve as a reference for
// the callbacks.
struct CubeTape {
    Tape* tape = nullptr;
    u64 x = 0, z = 0;
    int64_t block = -1;
    explicit CubeTape(Cube* c) {
        ModelRecorder m;
        Rec x_ = m.input(0.5);
        Rec u = m.op(MulTT, x_, x_, 0.25);
        CBClientTable tab = client_table(&c->log);
        tab.user = c;
        tab.forward = cube_forward;
        tab.reverse = cube_reverse;
        tab.describe = cube_describe;
        block = VEXAPI_Ctl_CBOpen("cube", &tab);
        // The body multiplies (u * u) * 3 while cube_forward computes (3 * u) * u. The two may
        // round differently, so the tests compare them with a tolerance.
        Rec sq = m.op(MulTT, u, u, u.value * u.value);
        Rec y = m.op(MulTT, sq, ModelRecorder::passive(3.0), sq.value * 3);
        VEXAPI_Ctl_CBClose(static_cast<u64>(block));
        Rec z_ = m.op(AddTT, y, x_, y.value + x_.value);
        mark_output(z_);
        c->u = u.code;
        c->y = y.code;
        x = x_.code;
        z = z_.code;
        tape = m.stop();
    }
};

// Checks the callbacks against the closed form and against the recorded body. Lane 1 has x = 0.75,
// so z is 0.94921875 + 0.75 = 1.69921875 and dz/dx is 12 * 0.421875 + 1 = 6.0625.
TEST(ClientDrive, ForwardAndReverseThroughTheViewGiveTheRecordedGradient) {
    using K = KindAvx2F64;
    Cube c;
    CubeTape ct(&c);
    ScopedTape t(ct.tape);
    ScopedExec e(t);
    EXPECT_EQ(e.e->all_sequential, 0);
    Workspace<K> blk(t), whole(t);
    for (int l = 0; l < K::W; ++l) {
        blk.set_value(ct.x, l, 0.5 + 0.25 * l);
        whole.set_value(ct.x, l, 0.5 + 0.25 * l);
    }
    VEXAPI_Ctl_CBForwardBlock(e, blk.v, blk.d, &blk.flags, K::kind, 0);
    VEXAPI_Ctl_ForwardWS(t, whole.v, whole.d, &whole.flags, K::kind, nullptr);
    ASSERT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
    for (Workspace<K>* ws : {&blk, &whole}) {
        ws->begin_seeds();
        for (int l = 0; l < K::W; ++l) ws->seed(ct.z, l, 1.0);
    }
    VEXAPI_Ctl_CBReverseBlock(e, blk.v, blk.d, &blk.flags, K::kind, 0);
    VEXAPI_Ctl_ReverseWS(t, whole.v, whole.d, &whole.flags, K::kind, nullptr);
    ASSERT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
    for (int l = 0; l < K::W; ++l) {
        const double x = 0.5 + 0.25 * l;
        EXPECT_NEAR(blk.value(ct.z, l), 3 * std::pow(x, 4) + x, 1e-14);
        EXPECT_NEAR(blk.adjoint(ct.x, l), 12 * x * x * x + 1, 1e-13);
        EXPECT_NEAR(blk.adjoint(ct.x, l), whole.adjoint(ct.x, l), 1e-13);
    }
    // One call served all lanes, and the whole-tape replays did not call the client: they ran the
    // recorded body.
    EXPECT_EQ(c.log.forwards, 1);
    EXPECT_EQ(c.log.reverses, 1);
}

// Follows the state pointer that cube_forward returns: kept by the exec record, handed to the
// reverse, and released on replacement or with the record. The input is never set, because only
// the pointers matter here.
TEST(ClientDrive, StatesLiveInTheRecordUntilReplacedOrDestroyed) {
    Cube c;
    CubeTape ct(&c);
    ScopedTape t(ct.tape);
    Workspace<KindScalarF64> ws(t);
    // Only the addresses of a and b are used, as two distinct states. Nothing reads through them.
    int a = 0, b = 0;
    const u64 blk = static_cast<u64>(ct.block);
    {
        // The inner scope ends the record while the tape and the Cube are still alive, so the
        // release on destruction can be checked below.
        ScopedExec e(t);
        auto forward = [&](void* next) {
            c.next_state = next;
            VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
        };
        forward(&a);
        forward(&a);  // the same pointer: nothing released
        EXPECT_TRUE(c.log.state_destructors.empty());
        // The reverse is handed the state that the latest forward left behind.
        VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
        EXPECT_EQ(c.reverse_states.back(), &a);
        forward(&b);  // a new pointer: the old one released once, with the user pointer
        ASSERT_EQ(c.log.state_destructors.size(), 1u);
        EXPECT_EQ(c.log.state_destructors[0], (std::pair<void*, void*>{&c, &a}));
        EXPECT_EQ(VEXAPI_Ctl_CBBlockState(e, blk), &b);
        // Neither the block the drives start from nor an id beyond the tree has a state, and both
        // read as null.
        EXPECT_EQ(VEXAPI_Ctl_CBBlockState(e, 0), nullptr);
        EXPECT_EQ(VEXAPI_Ctl_CBBlockState(e, 99), nullptr);

        // Describing happens outside a drive: the view carries the node and the record but no
        // values and no lanes. A describe callback therefore has to work from its state alone.
        VEXAPI_Ctl_CBDescribeState(e, blk, &c, collect_row);
        ASSERT_EQ(c.rows.size(), 1u);
        EXPECT_EQ(c.rows[0].first, "row");
        EXPECT_EQ(c.rows[0].second, (std::vector<double>{1.5, 1.0}));
        EXPECT_EQ(c.describe_view.values, nullptr);
        EXPECT_EQ(c.describe_view.lanes, 0u);
        EXPECT_EQ(c.describe_view.node, blk);
        EXPECT_EQ(c.describe_view.exec, e.e);
        // cube_describe calls emit without a check, so with a null emit the callback must not be
        // entered at all.
        VEXAPI_Ctl_CBDescribeState(e, blk, &c, nullptr);
        EXPECT_EQ(c.rows.size(), 1u);
    }
    // The record's destruction released the state it held, once.
    ASSERT_EQ(c.log.state_destructors.size(), 2u);
    EXPECT_EQ(c.log.state_destructors[1], (std::pair<void*, void*>{&c, &b}));
}

// ---- errors ---------------------------------------------------------------------------------------

TEST(DriveErrors, AnUnsealedTreeIsRefusedWithoutTouchingThePlanes) {
    ModelRecorder m;
    Rec x = m.input(1.0);
    Rec y = m.op(AddTT, x, x, 2.0);
    VEXAPI_Ctl_CBOpen("left open", nullptr);
    ScopedTape t(m.stop());
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);
    ws.set_value(x.code, 0, 4.0);
    ws.begin_seeds();
    ws.seed(y.code, 0, 1.0);
    // Copied after the input and the seed are written, so a drive that clears flags or replays ops
    // before its check would show up below.
    const auto values = ws.value_store;
    const auto flags = ws.flag_store;
    // The forward runs first, then the reverse on the same record. The count is 1 after each, so
    // the second refusal replaces the first instead of adding to it, and block -1 says that the
    // error belongs to no block.
    for (int reverse = 0; reverse < 2; ++reverse) {
        if (reverse) {
            VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
        } else {
            VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
        }
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), -2);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), -1);
        EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(e), "tape has no sealed CB tree (CBOpenRoot/CBSealRoot missing)");
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 1u);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorAtCode(e, 0), -2);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorAtBlock(e, 0), -1);
        EXPECT_EQ(ws.value_store, values);
        EXPECT_EQ(ws.flag_store, flags);
    }
}

// x -> a = x + 1 | block (kinds 5, its body replayed in order): b = a * 2 | c = b + 1, the output.
struct FiveTape {
    Tape* tape;
    u64 x, a, b, c;
    int64_t block;
    // client_table receives the address of this member, so a FiveTape has to stay in place and
    // outlive its tape. The tests declare it before the ScopedTape.
    ClientLog log;
    FiveTape() {
        ModelRecorder m;
        Rec x_ = m.input(1.0);
        Rec a_ = m.op(AddTT, x_, ModelRecorder::passive(1.0), 2.0);
        // No forward or reverse callback is set, only a limit on the workspace kinds: the tests
        // below see ScalarF64 accepted and Arm64F64 refused.
        CBClientTable tab = client_table(&log, 5);
        block = VEXAPI_Ctl_CBOpen("five", &tab);
        Rec b_ = m.op(MulTT, a_, ModelRecorder::passive(2.0), 4.0);
        VEXAPI_Ctl_CBClose(static_cast<u64>(block));
        Rec c_ = m.op(AddTT, b_, ModelRecorder::passive(1.0), 5.0);
        mark_output(c_);
        x = x_.code, a = a_.code, b = b_.code, c = c_.code;
        tape = m.stop();
    }
};

TEST(DriveErrors, AnUnsupportedKindStopsTheDriveAndClearsBothCheckBools) {
    FiveTape f;
    ScopedTape t(f.tape);
    ScopedExec e(t);
    // Two separate bools: one for the whole tape, and one that belongs to the block and is found
    // through its node.
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    const u64 check = cb_node_at(t, static_cast<u64>(f.block))->check_code;
    Workspace<KindArm64F64> ws(t);
    for (int l = 0; l < 2; ++l) {
        ws.set_value(f.x, l, 3.0);
        // A marker that c = b + 1 would overwrite with 9 if the drive went on past the refused
        // block.
        ws.set_value(f.c, l, 777.0);
    }
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_Arm64F64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), -1);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), f.block);
    EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(e), "block does not support this workspace kind (supported_kinds miss)");
    for (int l = 0; l < 2; ++l) {
        EXPECT_EQ(ws.value(f.a, l), 4.0);    // the gap before the block ran
        EXPECT_EQ(ws.value(f.c, l), 777.0);  // nothing after it did
        EXPECT_EQ(ws.bool_byte(all_ok, l), 0);
        EXPECT_EQ(ws.bool_byte(check, l), 0);
    }
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);

    // On a supported kind the body replays in order and the bools read 1.
    Workspace<KindScalarF64> ok(t);
    ok.set_value(f.x, 0, 3.0);
    // The same record serves a second kind here, and the new drive drops the error latched by the
    // previous one.
    VEXAPI_Ctl_CBForwardBlock(e, ok.v, ok.d, &ok.flags, VEXAPI_WS_ScalarF64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 0u);
    // 3 + 1 = 4 in the gap, 4 * 2 = 8 in the block, 8 + 1 = 9 after it.
    EXPECT_EQ(ok.value(f.c, 0), 9.0);
    EXPECT_EQ(ok.bool_byte(all_ok), 1);
    EXPECT_EQ(ok.bool_byte(check), 1);
}

TEST(DriveErrors, ARecordSizedForAnotherTreeIsRefused) {
    FiveTape f;
    ScopedTape t(f.tape);
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);
    // As if the record had been made while the tree had fewer segments than this block's start.
    ASSERT_GT(cb_node_at(t, static_cast<u64>(f.block))->seg_begin, 0u);
    // seg_begin is at least 1 because an op precedes the block, so with a single slot its index is
    // out of range.
    e.e->slots.size = 1;
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), -6);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), f.block);
    EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(e),
                 "SPECIALIZED block's seg_begin exceeds the exec record's state slots (exec sized for a different "
                 "tree?)");
}

struct Raiser {
    ClientLog log;
    // Raised in this order, which is also the order in which the record lists them.
    std::vector<std::pair<int32_t, int32_t>> raise;  // (code, lane: -1 all)
    const char* message = nullptr;
};

// A negative lane raises the error for all lanes, any other for that lane only. The nested child
// calls this directly from its forward and its reverse, passing its Raiser as the user pointer.
void* raise_forward(void* user, CBView* view) {
    auto* r = static_cast<Raiser*>(user);
    for (auto [code, lane] : r->raise) {
        if (lane < 0) {
            VEXAPI_Ctl_CBSetError(view, code, r->message);
        } else {
            VEXAPI_Ctl_CBSetErrorLane(view, code, r->message, lane);
        }
    }
    return nullptr;
}

TEST(DriveErrors, MessagesAreCutAndEveryErrorIsKept) {
    Raiser r;
    ModelRecorder m;
    CBClientTable tab = client_table(&r.log);
    tab.user = &r;
    tab.forward = raise_forward;
    // The block has no body and the tape no inputs, so the errors come from the callback alone.
    const int64_t blk = VEXAPI_Ctl_CBOpen("raiser", &tab);
    VEXAPI_Ctl_CBClose(static_cast<u64>(blk));
    ScopedTape t(m.stop());
    ScopedExec e(t);
    Workspace<KindScalarF64> ws(t);

    const std::string long_text(300, 'm');
    r.message = long_text.c_str();
    // Code 0 is skipped, 1001 becomes the error the record reports, and 1002 is kept behind it at
    // index 1.
    r.raise = {{0, -1}, {1001, 0}, {1002, -1}};
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), 1001);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), blk);
    // Only the first 223 of the 300 characters are kept.
    EXPECT_EQ(std::string(VEXAPI_Ctl_CBExecErrorMessage(e)), long_text.substr(0, 223));
    ASSERT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 2u);  // code 0 records nothing
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorAtCode(e, 1), 1002);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorAtBlock(e, 1), blk);
    EXPECT_EQ(std::string(VEXAPI_Ctl_CBExecErrorAtMessage(e, 1)), long_text.substr(0, 223));
    // An index past the last error gives an empty string and block -1, not a null pointer or a
    // failure.
    EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorAtMessage(e, 2), "");
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorAtBlock(e, 2), -1);

    // The next drive starts clean; a null message is kept as "".
    r.message = nullptr;
    r.raise = {{-13, -1}};
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorCount(e), 1u);
    EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(e), "");
    EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorAtMessage(e, 0), "");

    // Null records.
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(nullptr), 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(nullptr), -1);
    EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(nullptr), "");
    EXPECT_EQ(VEXAPI_Ctl_CBExecCreate(nullptr), nullptr);
    // There is nothing to compare here: the check is that the call returns.
    VEXAPI_Ctl_CBForwardBlock(nullptr, ws.v, ws.d, &ws.flags, 0, 0);
}

// ---- flag-plane preparation -------------------------------------------------------------------------

// x -> w = x * 2 (an adjoint tap) -> output o1 = w * 3; a second input v is an output as well.
struct TapTape {
    Tape* tape;
    u64 x, w, o1, o2;
    TapTape() {
        ModelRecorder m;
        Rec x_ = m.input(1.0);
        Rec v_ = m.input(1.0);
        Rec w_ = m.op(MulTT, x_, ModelRecorder::passive(2.0), 2.0);
        Rec o1_ = m.op(MulTT, w_, ModelRecorder::passive(3.0), 6.0);
        mark_output(o1_);
        // An input marked directly as an output: no op computes it, so only a seed or the
        // preparation can set its adjoint.
        mark_output(v_);
        x = x_.code, w = w_.code, o1 = o1_.code, o2 = v_.code;
        // A tap is entered both in the tape's list and as a flag on its slot, and this has to
        // happen before stop() ends the recording.
        vec_push(m.tape()->adjoint_taps, w);
        slot_flag_set(m.tape(), w, kSlotFlagAdjointTap);
        tape = m.stop();
    }
};

// Three reverses run on one workspace, and each starts from what the one before left. No input is
// set, because the ops only multiply by constants and the adjoints do not depend on the values.
TEST(ReversePlanes, StaleClearsAndZeroesTapsSeededZeroesUnseededOutputs) {
    TapTape tt;
    ScopedTape t(tt.tape);
    ScopedExec e(t);
    Workspace<KindAvx2F64> ws(t);
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, 0);
    ASSERT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);

    // Stale: the leftovers of an earlier run are cleared, the tap becomes a flagged zero, and the
    // unseeded outputs stay unflagged.
    ws.flags.planes[tt.o2 & 15][tt.o2 >> 4] = 1;
    ws.adj_cell(tt.o2, 0) = 5.0;
    // Written without a flag, so a tap that was merely flagged and not zeroed would read 9.
    ws.adj_cell(tt.w, 0) = 9.0;
    VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, 0);
    EXPECT_FALSE(ws.flagged(tt.o1));
    EXPECT_FALSE(ws.flagged(tt.o2));
    EXPECT_TRUE(ws.flagged(tt.w));
    EXPECT_EQ(ws.adjoint(tt.w, 0), 0.0);
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_STALE);

    // Seeds written: the unseeded differentiable output starts from a flagged zero.
    ws.begin_seeds();
    for (int l = 0; l < 4; ++l) {
        ws.seed(tt.o1, l, 1.0);
        // The cell holds garbage without a flag. The reverse has to overwrite it, since o2 is an
        // output that nobody seeded.
        ws.adj_cell(tt.o2, l) = 99.0;
    }
    VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, 0);
    for (int l = 0; l < 4; ++l) {
        EXPECT_TRUE(ws.flagged(tt.o2));
        EXPECT_EQ(ws.adjoint(tt.o2, l), 0.0);
        // The seed of 1 on o1 gives w = 3 and x = 3 * 2 = 6.
        EXPECT_EQ(ws.adjoint(tt.w, l), 3.0);
        EXPECT_EQ(ws.adjoint(tt.x, l), 6.0);
    }

    // The light form zeroes only the taps and leaves the plane state alone.
    ws.begin_seeds();
    ws.seed(tt.o1, 0, 1.0);
    VEXAPI_Ctl_CBReverseNoClearBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, 0);
    EXPECT_EQ(ws.flag_state(), VEXAPI_ADJ_SEEDED);
}

// ---- errors of nested client blocks that name single lanes -------------------------------------------

// x -> u = x * 1 | parent: a = u * 2 | child: b = a + 10 | c = b * 3 | after the parent: z = c + 1.
// The parent's forward sets u to 1, 2, 3 and replays its body after each; the child replays its
// own body and raises its errors on its first run only.
struct Nested {
    ClientLog parent_log;
    Raiser child;
    u64 u = 0;
    // Never reset, so the child raises in the first run of the object's life only. A second
    // forward drive on the same Nested is therefore free of errors, which the lane test relies on.
    int child_runs = 0;
    int child_reverse_runs = 0;
};

// Overwrites the u that x * 1 produced. Each self replay runs the parent's body including the
// child, so one drive calls child_forward up to three times, and the last round leaves u = 3, a =
// 6, b = 16, c = 48.
void* parent_forward(void* user, CBView* view) {
    auto* n = static_cast<Nested*>(user);
    for (int it = 1; it <= 3; ++it) {
        for (u32 l = 0; l < view->lanes; ++l) VEXAPI_Ctl_CBSetVal(view, n->u, l, it);
        VEXAPI_Ctl_CBReplaySelfForward(view);
    }
    return nullptr;
}

// The body is replayed before the error is raised, so b is already computed when the lane is
// reported.
void* child_forward(void* user, CBView* view) {
    auto* n = static_cast<Nested*>(user);
    VEXAPI_Ctl_CBReplaySelfForward(view);
    if (n->child_runs++ == 0) raise_forward(&n->child, view);
    return nullptr;
}

// Reverses the body once, although the forward replayed it three times.
void parent_reverse(void*, CBView* view, void*) { VEXAPI_Ctl_CBReplaySelfReverse(view, 0); }

void child_reverse(void* user, CBView* view, void*) {
    auto* n = static_cast<Nested*>(user);
    VEXAPI_Ctl_CBReplaySelfReverse(view, 0);
    // Raised after the child's own reverse, so the adjoint of a is already in place when the error
    // is noted.
    if (n->child_reverse_runs++ == 0) raise_forward(&n->child, view);
}

struct NestedTape {
    Tape* tape;
    u64 x, a, b, c, z;
    int64_t parent, child;
    explicit NestedTape(Nested* n) {
        ModelRecorder m;
        Rec x_ = m.input(1.0);
        Rec u = m.op(MulTT, x_, ModelRecorder::passive(1.0), 1.0);
        x = x_.code;
        CBClientTable ptab = client_table(&n->parent_log);
        ptab.user = n;
        // Both forwards return null and the Nested belongs to the test, so there is nothing for
        // the blocks to release. The child's table is copied from this one and inherits the nulls.
        ptab.client_destructor = nullptr;
        ptab.state_destructor = nullptr;
        ptab.forward = parent_forward;
        ptab.reverse = parent_reverse;
        parent = VEXAPI_Ctl_CBOpen("parent", &ptab);
        Rec a_ = m.op(MulTT, u, ModelRecorder::passive(2.0), 2.0);
        // Copied while the parent is open and complete; a later change to ptab would not reach the
        // child.
        CBClientTable ctab = ptab;
        ctab.forward = child_forward;
        ctab.reverse = child_reverse;
        child = VEXAPI_Ctl_CBOpen("child", &ctab);
        Rec b_ = m.op(AddTT, a_, ModelRecorder::passive(10.0), 12.0);
        VEXAPI_Ctl_CBClose(static_cast<u64>(child));
        Rec c_ = m.op(MulTT, b_, ModelRecorder::passive(3.0), 36.0);
        VEXAPI_Ctl_CBClose(static_cast<u64>(parent));
        Rec z_ = m.op(AddTT, c_, ModelRecorder::passive(1.0), 37.0);
        mark_output(z_);
        n->u = u.code;
        a = a_.code, b = b_.code, c = c_.code, z = z_.code;
        tape = m.stop();
    }
};

// Runs a forward with an error in lane 1, a reverse over that forward, then a clean forward and a
// reverse with its own lane error. The order matters, because the run counters in Nested decide
// which drive raises.
TEST(NestedErrors, ALaneErrorLetsTheEnclosingBlockFinishOnLiveReplays) {
    using K = KindAvx2F64;
    Nested n;
    n.child.raise = {{1001, 1}};
    n.child.message = "lane 1 failed";
    NestedTape nt(&n);
    ScopedTape t(nt.tape);
    ScopedExec e(t);
    Workspace<K> ws(t);
    for (int l = 0; l < K::W; ++l) {
        ws.set_value(nt.c, l, -1.0);
        ws.set_value(nt.z, l, -1.0);
    }
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
    // All three rounds reached the child, although its first run reported the error.
    EXPECT_EQ(n.child_runs, 3);
    for (int l : {0, 2, 3}) {
        EXPECT_EQ(ws.value(nt.a, l), 6.0);
        EXPECT_EQ(ws.value(nt.b, l), 16.0);
        EXPECT_EQ(ws.value(nt.c, l), 48.0);
    }
    // The drive ends after the parent: z is no lane's value of this forward, so every lane is
    // flagged; the child's own bool keeps the lane its error named.
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    const u64 child_check = cb_node_at(t, static_cast<u64>(nt.child))->check_code;
    for (int l = 0; l < K::W; ++l) {
        EXPECT_EQ(ws.bool_byte(all_ok, l), 0) << l;
        EXPECT_EQ(ws.bool_byte(child_check, l), l == 1 ? 0 : 1) << l;
        EXPECT_EQ(ws.value(nt.z, l), -1.0);  // nothing after the parent replayed
    }
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), 1001);
    EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), nt.child);
    EXPECT_STREQ(VEXAPI_Ctl_CBExecErrorMessage(e), "lane 1 failed");
    // One raise leaves two rows with the same code and block: the error itself and the notice that
    // the drive ended because of it.
    const std::vector<ErrorRow> forward_errors = {{1001, nt.child, "lane 1 failed"},
                                                  {1001, nt.child, forward_ended(nt.child, "child", 1)}};
    EXPECT_EQ(errors(e), forward_errors);

    // A reverse over that forward reports its end again and reverses nothing.
    auto reverse = [&] {
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l) ws.seed(nt.z, l, 1.0);
        VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
    };
    reverse();
    EXPECT_EQ(errors(e), forward_errors);
    EXPECT_EQ(n.child_reverse_runs, 0);
    for (int l = 0; l < K::W; ++l) EXPECT_EQ(ws.bool_byte(all_ok, l), 0) << l;
    EXPECT_FALSE(ws.flagged(n.u));

    // After a forward without errors, the child's lane error in the reverse: the parent's body is
    // reversed past it, and the drive ends after the parent, before u = x * 1, so x gets nothing
    // and every lane is flagged.
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
    EXPECT_TRUE(errors(e).empty());
    reverse();
    EXPECT_EQ(n.child_reverse_runs, 1);
    EXPECT_EQ(errors(e), (std::vector<ErrorRow>{{1001, nt.child, "lane 1 failed"},
                                                {1001, nt.child, reverse_ended(nt.child, "child", 1)}}));
    for (int l = 0; l < K::W; ++l) {
        // The seed of 1 reaches c, becomes 3 at b and a, and 3 * 2 = 6 at u. Lane 1 gets the same,
        // since its error did not cut the parent's reverse short.
        EXPECT_EQ(ws.adjoint(n.u, l), 6.0) << l;
        EXPECT_EQ(ws.bool_byte(all_ok, l), 0) << l;
    }
    EXPECT_FALSE(ws.flagged(nt.x));
}

// The counterpart of the lane error: here the parent still counts to 3, but its replays after the
// failure do nothing. So a keeps 1 * 2 = 2 from the first round, and c, which follows the child,
// keeps its marker.
TEST(NestedErrors, AnAllLanesErrorStillStopsTheSelfReplays) {
    using K = KindAvx2F64;
    Nested n;
    n.child.raise = {{1002, -1}};
    NestedTape nt(&n);
    ScopedTape t(nt.tape);
    ScopedExec e(t);
    Workspace<K> ws(t);
    for (int l = 0; l < K::W; ++l) ws.set_value(nt.c, l, -1.0);
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
    EXPECT_EQ(n.child_runs, 1);
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    for (int l = 0; l < K::W; ++l) {
        EXPECT_EQ(ws.value(nt.a, l), 2.0);  // only the first replay reached it
        EXPECT_EQ(ws.value(nt.c, l), -1.0);
        EXPECT_EQ(ws.bool_byte(all_ok, l), 0);
    }
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), 1002);
}

}  // namespace
