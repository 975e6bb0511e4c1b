// The typed workspace over tapes recorded through the C interface: forward values and gradients
// bit-identical to the engine's own workspace replay on the four lane kinds, the seed protocol,
// frozen handles, per-lane error checks, and refusal once the session's tape was replaced.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "replay/workspace_fixture.h"
#include "sdk/sdk_model.h"
#include "vexaNG/VEXAWorkSpace.h"

using namespace vexaNG;
using vexang::testing_support::SdkModel;

namespace {

// Pairs the lane kind the SDK workspace takes with the engine kind for the reference workspace, so
// one typed test body can drive both over the same tape.
template <class Sdk, class Engine>
struct KindPair {
    using SdkKind = Sdk;
    using EngineKind = Engine;
};

template <class P>
class TypedWorkspace : public ::testing::Test {};

using Kinds = ::testing::Types<KindPair<VEXAScalarF64, vexang::KindScalarF64>,
                               KindPair<VEXAAvx2F64, vexang::KindAvx2F64>,
                               KindPair<VEXAAvx512F64, vexang::KindAvx512F64>,
                               KindPair<VEXAArm64F64, vexang::KindArm64F64>>;
TYPED_TEST_SUITE(TypedWorkspace, Kinds);

// Reads lane j whatever the kind returns: a one-lane kind gives a plain double, the wider ones
// something indexable. The branch has to be if constexpr, because indexing a double would not
// compile.
template <class A>
double lane(const A& values, unsigned j) {
    if constexpr (std::is_same_v<A, double>)
        return values;
    else
        return values[j];
}

// Compares representations, not values: unlike ==, it tells 0.0 from -0.0 and accepts two NaNs
// with the same bits.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Records the model between start and stop, and returns the session that holds the tape. The model
// is taken by reference because the tests go on to use its handles, such as m.x and m.out, with
// workspaces on that tape.
std::shared_ptr<VEXAFunctions> recorded(SdkModel& m) {
    auto s = VEXAFunctions::create();
    s->startRecording();
    m.record();
    s->stopRecording();
    return s;
}

TYPED_TEST(TypedWorkspace, ReplaysBitIdenticalToTheEngineWorkspace) {
    using K = typename TypeParam::SdkKind;
    constexpr unsigned L = K::lanes;
    SdkModel m;
    auto s = recorded(m);
    auto ws = s->template createWorkSpace<K>();
    vexang::testing_support::Workspace<typename TypeParam::EngineKind> ref(s->tape());

    for (unsigned j = 0; j < L; ++j) {
        // Each lane gets its own point, so mixed-up lanes would show. With eight lanes, x runs
        // from 0.25 to 2.875, which stays under the model's x < 3 check, so the error test after
        // the replay can expect 0.
        const double x = 0.25 + 0.375 * j, y = -0.5 - 0.125 * j;
        ws->setVal(m.x, j, x);
        ws->setVal(m.y, j, y);
        ref.set_value(m.x, j, x);
        ref.set_value(m.y, j, y);
    }
    s->forward(*ws);
    // The reference replays the same tape on its own planes, so any difference in the results
    // comes from how the typed workspace set up or read its planes.
    VEXAPI_Ctl_ForwardWS(s->tape(), ref.v, ref.d, &ref.flags, K::kind, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(ws->exec()), 0);
    const auto out = ws->val(m.out);
    const auto side = ws->val(m.side);
    for (unsigned j = 0; j < L; ++j) {
        EXPECT_TRUE(sameBits(lane(out, j), ref.value(m.out, j))) << "lane " << j;
        EXPECT_TRUE(sameBits(lane(side, j), ref.value(m.side, j))) << "lane " << j;
        EXPECT_EQ(lane(ws->val(m.z), j), 0.75);  // the frozen leaf in every lane
    }

    ws->setDiffAllLanes(m.out, 1.0);
    ref.begin_seeds();
    for (unsigned j = 0; j < L; ++j) ref.seed(m.out, j, 1.0);
    s->reverse(*ws);
    VEXAPI_Ctl_ReverseWS(s->tape(), ref.v, ref.d, &ref.flags, K::kind, nullptr);
    // The frozen leaf z is included: its value is a constant of the tape, but an adjoint still
    // reaches it.
    for (uint64_t code : {m.x, m.y, m.z}) {
        const auto g = ws->diff(code);
        for (unsigned j = 0; j < L; ++j) {
            EXPECT_TRUE(sameBits(lane(g, j), ref.adjoint(code, j))) << "code " << code << " lane " << j;
            // Without this, two gradients that were both left at zero would pass the bit
            // comparison.
            EXPECT_NE(lane(g, j), 0.0);
        }
    }

    // Seeding after a reverse clears the stale flags first: only the new seed is left.
    ws->setDiff(m.side, 0, 2.0);
    // The reverse above left a nonzero adjoint here, so reading 0.0 shows that the seed on m.side
    // dropped the old results.
    EXPECT_EQ(lane(ws->diff(m.x), 0), 0.0);
    EXPECT_EQ(lane(ws->diff(m.out), 0), 0.0);
    ws->setDiff(m.out, 0, 1.0);  // a second seed before a replay keeps the first
    EXPECT_EQ(lane(ws->diff(m.side), 0), 2.0);
    ws->resetDiff();
    EXPECT_EQ(lane(ws->diff(m.side), 0), 0.0);
}

TYPED_TEST(TypedWorkspace, ChecksFailPerLane) {
    using K = typename TypeParam::SdkKind;
    constexpr unsigned L = K::lanes;
    SdkModel m;
    auto s = recorded(m);
    auto ws = s->template createWorkSpace<K>();
    using WS = VEXAWorkSpace<K, 0>;
    EXPECT_FALSE(WS::isAnyError(*s, *ws, -1));  // nothing driven yet
    for (unsigned j = 0; j < L; ++j) {
        ws->setVal(m.x, j, j == L - 1 ? 5.0 : 1.0);  // x < 3 fails in the last lane only
        ws->setVal(m.y, j, 0.5);
    }
    s->forward(*ws);
    EXPECT_TRUE(WS::isAnyError(*s, *ws, -1));
    EXPECT_TRUE(WS::isAnyError(*s, *ws, static_cast<int32_t>(L - 1)));
    // With a single lane, lane 0 is also the last lane and does fail, so the passing-lane
    // expectation holds only for wider kinds.
    if (L > 1) {
        EXPECT_FALSE(WS::isAnyError(*s, *ws, 0));
    }
    // L is one past the last lane; such an index reports no error instead of throwing.
    EXPECT_FALSE(WS::isAnyError(*s, *ws, static_cast<int32_t>(L)));

    // The final true limits the cursor to failed checks. Exactly one is expected in this lane, so
    // a single advance must end at null.
    CheckCursor failed = WS::openCheckCursor(*s, *ws, static_cast<int32_t>(L - 1), true);
    ASSERT_NE(failed.current, nullptr);
    uint16_t line = 0;
    // The 16-bit field starts at an odd byte offset in the check record, so it is copied out
    // rather than read through a cast pointer, which could be misaligned.
    std::memcpy(&line, failed.current + 17, 2);
    EXPECT_EQ(line, 7);
    WS::nextFailedCheck(failed);
    EXPECT_EQ(failed.current, nullptr);
    if (L > 1) {
        EXPECT_EQ(WS::openCheckCursor(*s, *ws, 0, true).current, nullptr);
    }
    // Without the filter the cursor also stops at checks that passed: in the wider kinds, lane 0
    // yields a record here though the filtered cursor just came back empty.
    CheckCursor all = WS::openCheckCursor(*s, *ws, 0, false);
    EXPECT_NE(all.current, nullptr);
}

TEST(TypedWorkspaceFrozen, FrozenHandlesThrowTheirTexts) {
    SdkModel m;
    auto s = recorded(m);
    auto ws = s->createWorkSpace<VEXAAvx2F64>();
    // Returns the message of a std::logic_error, or a marker that matches no expected text if
    // nothing was thrown. An exception of another type escapes and fails the test.
    auto text = [](auto&& f) {
        try {
            f();
        } catch (const std::logic_error& e) {
            return std::string(e.what());
        }
        return std::string("<nothing thrown>");
    };
    const std::string tail =
        " on a frozen (non-Random tracked) handle: frozen values are record-time constants in the tape-owned shared "
        "frozen value plane, not workspace state - read VEXAPI_Ctl_TapeFrozenValuePlane(tape, bank)[trueIdx] (or "
        "mark the leaf Random and re-record); adjoints still flow through diff()/setDiff().";
    // The low four bits of a handle give its bank and the rest its index within the bank, which is
    // how the handles below are built by hand.
    ASSERT_EQ(m.z & 15, 6u);  // "D"
    EXPECT_EQ(text([&] { ws->setVal(m.z, 1.0); }), "VEXAWorkSpace::setVal" + tail);
    EXPECT_EQ(text([&] { ws->setVal(m.z, 2, 1.0); }), "VEXAWorkSpace::setVal" + tail);
    EXPECT_EQ(text([&] { ws->setVali(m.z, int64_t{1}); }), "VEXAWorkSpace::setVali" + tail);
    EXPECT_EQ(text([&] { ws->setValb(m.z, true); }), "VEXAWorkSpace::setValb" + tail);
    EXPECT_EQ(text([&] { ws->vali(m.z, 0); }), "VEXAWorkSpace::valp" + tail);
    EXPECT_EQ(text([&] { ws->valb(m.z, 0); }), "VEXAWorkSpace::valb" + tail);
    // Here the handle is index 1 of bank 10, that is 1 * 16 + 10 = 26. The same call on z, in bank
    // 6, reports valp instead.
    EXPECT_EQ(text([&] { ws->vali(uint64_t{1} << 4 | 10, 0); }), "VEXAWorkSpace::vali" + tail);
    const uint64_t extent = ws->frozenExtent(6);
    ASSERT_GT(extent, m.z >> 4);
    // The extent is the first index past the plane. If it were 3, indices 0 to 2 would be valid
    // and this handle would be 3 * 16 + 6 = 54.
    EXPECT_EQ(text([&] { ws->val(extent << 4 | 6); }),
              "VEXAWorkSpace::val on a frozen handle whose bank-local index is OUTSIDE this tape's frozen value plane "
              "(bank 6, index " + std::to_string(extent) + ", plane extent " + std::to_string(extent) +
              ") - the handle was almost certainly minted by a DIFFERENT tape (e.g. a compute-block object re-bound "
              "to a later, larger recording and then driven through an earlier kernel); re-bind the block to the "
              "tape you are driving, or re-record");
}

TEST(TypedWorkspaceLifetime, RefusesOnceTheSessionsTapeWasReplaced) {
    SdkModel m;
    auto s = recorded(m);
    // Saved from the very tape that is later replaced, so the refusals below cannot be put down to
    // different contents.
    const std::vector<uint8_t> bytes = s->saveTape();

    auto ws = s->createWorkSpace<VEXAScalarF64>();
    ws->setVal(m.x, 0.5);
    s->forward(*ws);
    s->loadTape(bytes.data(), bytes.size());  // the bound tape is freed
    EXPECT_THROW(ws->setVal(m.x, 0.5), std::logic_error);
    EXPECT_THROW(ws->val(m.out), std::logic_error);
    EXPECT_THROW(s->forward(*ws), std::logic_error);
    EXPECT_THROW(s->reverse(*ws), std::logic_error);
    EXPECT_THROW(ws->setDiff(m.out, 0, 1.0), std::logic_error);

    // A workspace created after the load binds to the loaded tape, and the handles from the first
    // recording still work on it.
    auto fresh = s->createWorkSpace<VEXAScalarF64>();
    fresh->setVal(m.x, 0.5);
    s->forward(*fresh);
    s->startRecording();  // recording anew frees the tape too
    EXPECT_THROW(fresh->val(m.out), std::logic_error);
    SdkModel again;
    again.record();
    s->stopRecording();
    // Finishing a new recording does not revive the old workspace; only one created afterwards, as
    // in the next line, can be driven.
    EXPECT_THROW(s->forward(*fresh), std::logic_error);
    EXPECT_NO_THROW(s->forward(*s->createWorkSpace<VEXAScalarF64>()));
}

TEST(TypedWorkspaceLifetime, WithoutATapeNothingIsDriven) {
    auto s = VEXAFunctions::create();
    auto ws = s->createWorkSpace<VEXAAvx512F64>();
    EXPECT_NE(ws->valueTable()[4], nullptr);
    for (unsigned k = 0; k < 16; ++k)
        if (k != 4) {
            EXPECT_EQ(ws->valueTable()[k], nullptr) << k;
        }
    // The drives refuse (their texts are checked with the SDK's other messages) and drive nothing.
    EXPECT_THROW(s->forward(*ws), std::runtime_error);
    // A missing tape gives a runtime_error, whereas a replaced one gives a logic_error; neither
    // type derives from the other.
    EXPECT_THROW(s->reverse(*ws), std::runtime_error);
    // The refused drives leave no trace: no attempt is noted, there is no exec state, and the
    // error query answers false instead of failing on the null exec.
    EXPECT_FALSE(ws->driveAttempted());
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_FALSE((VEXAWorkSpace<VEXAAvx512F64>::isAnyError(*s, *ws, -1)));
}

}  // namespace

// A workspace whose planes run to several megabytes (they take the huge-page path) replays as the
// engine's workspace over ordinary planes.
TEST(TypedWorkspaceLargePlanes, ReplayBitIdenticalToTheEngineWorkspace) {
    using K = VEXAAvx512F64;
    constexpr unsigned L = K::lanes;
    constexpr int kCells = 70000;  // 70,000 live slots x 64 bytes: a 4.5 MB plane
    auto s = VEXAFunctions::create();
    // Sized once up front, because the recording calls are given the addresses of the cells and a
    // reallocation would move them.
    std::vector<double> cells(kCells);
    double x = 0.5;
    s->startRecording();
    VEXAPI_VarConstructor(&x);
    const uint64_t xin = VEXAPI_MarkAsInput(&x);
    for (int i = 0; i < kCells; ++i) {
        const double* prev = i ? &cells[i - 1] : &x;
        // The arithmetic is done on plain doubles and then reported to the recorder with the same
        // operands, so the two must be kept in step.
        cells[i] = *prev * 0.99991;
        VEXAPI_Mtc(prev, 0.99991, &cells[i]);
        // Adds x back at i = 3, 10, 17 and so on, 10,000 times in all. The recorded addition is in
        // place, with the cell as both operand and result.
        if (i % 7 == 3) {
            const double t = cells[i];
            cells[i] = t + x;
            VEXAPI_Att(&cells[i], &x, &cells[i]);
        }
    }
    const uint64_t out = VEXAPI_MarkAsOutput(&cells[kCells - 1]);
    s->stopRecording();
    // Guards the premise of the test: with fewer slots the planes would be smaller than intended
    // and the replay would prove little.
    ASSERT_GE(VEXAPI_Ctl_TapeBankCount(s->tape(), 7), uint64_t(kCells));

    auto ws = s->createWorkSpace<K>();
    vexang::testing_support::Workspace<vexang::KindAvx512F64> ref(s->tape());
    for (unsigned j = 0; j < L; ++j) {
        ws->setVal(xin, j, 0.5 + 0.25 * j);
        ref.set_value(xin, j, 0.5 + 0.25 * j);
    }
    s->forward(*ws);
    VEXAPI_Ctl_ForwardWS(s->tape(), ref.v, ref.d, &ref.flags, K::kind, nullptr);
    ws->setDiffAllLanes(out, 1.0);
    ref.begin_seeds();
    for (unsigned j = 0; j < L; ++j) ref.seed(out, j, 1.0);
    s->reverse(*ws);
    VEXAPI_Ctl_ReverseWS(s->tape(), ref.v, ref.d, &ref.flags, K::kind, nullptr);
    const auto v = ws->val(out);
    const auto g = ws->diff(xin);
    for (unsigned j = 0; j < L; ++j) {
        EXPECT_TRUE(sameBits(v[j], ref.value(out, j))) << "lane " << j;
        EXPECT_TRUE(sameBits(g[j], ref.adjoint(xin, j))) << "lane " << j;
        // Each addition of x contributes a positive term. The last, at i = 69996, is followed by
        // three multiplications and gives about 0.9997; the one before gives about 0.9991, so
        // these two alone exceed 1.
        EXPECT_GT(g[j], 1.0);
    }
    for (double& c : cells) VEXAPI_VarDestructor(&c);
    VEXAPI_VarDestructor(&x);
}
