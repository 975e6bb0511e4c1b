// A recorded program that reads tables by active positions: i = trunc(k x), v = t[i] (clamped),
// j = lower bound of x in a sorted table, recorded through the double, integer and array exports
// and replayed on every kind with one key per lane; j against Python's bisect_left (committed
// reference data).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "recording/shadow_map.h"
#include "replay/discrete_model.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct BoundCase {
    double key;
    i64 position;
};
#include "data/lower_bound_reference.inc"

constexpr double kScale = 2.5;
constexpr u64 kTableLength = 16;

struct Program {
    Tape* tape = nullptr;
    u64 x = 0, i = 0, v = 0, j = 0;
    double t[kTableLength];
    ~Program() { VEXAPI_Ctl_FreeTape(tape); }
};

void record_program(Program& p) {
    for (u64 k = 0; k < kTableLength; ++k) p.t[k] = double(k * k) + 0.5;
    ModelRecorder m;
    RecordingContext* c = active_recording_context();
    double x = 1.25;
    p.x = VEXAPI_MarkAsInput(&x);
    double kx = x * kScale;
    VEXAPI_Mtc(&x, kScale, &kx);
    i64 i = static_cast<i64>(kx);
    VEXAPI_iIntTruncFromDouble(&kx, &i);
    p.i = shadow_lookup(c, &i);
    double v = p.t[i];
    VEXAPI_iIntArrayGetD(p.t, 1, kTableLength, &i, &v);
    p.v = shadow_lookup(c, &v);
    i64 j = 0;
    VEXAPI_iIntLowerBound(kBoundTable, 1, std::size(kBoundTable), &x, &j);
    p.j = shadow_lookup(c, &j);
    p.tape = m.stop();
    ASSERT_NE(p.tape, nullptr);
    ASSERT_EQ(p.i & 15, 15u);  // a per-lane random integer
    ASSERT_EQ(p.v & 15, 5u);   // a random double without derivative
    ASSERT_EQ(p.j & 15, 15u);  // a per-lane random integer
}

template <class K>
class ArrayProgram : public ::testing::Test {};
using AllKinds = ::testing::Types<KindScalarF64, KindScalarF32, KindAvx2F64, KindAvx2F32, KindAvx512F64,
                                  KindAvx512F32, KindArm64F64, KindArm64F32>;
TYPED_TEST_SUITE(ArrayProgram, AllKinds);

TYPED_TEST(ArrayProgram, ManyKeysPerLane) {
    using K = TypeParam;
    using E = typename K::E;
    Program p;
    record_program(p);
    Workspace<K> ws(p.tape);
    const u64 n = std::size(kBoundCases);
    const i64 most_negative = K::single ? INT32_MIN : INT64_MIN;
    for (u64 start = 0; start < n; start += K::W) {
        for (int l = 0; l < K::W; ++l) ws.set_value(p.x, l, static_cast<E>(kBoundCases[(start + l) % n].key));
        VEXAPI_Ctl_ForwardWS(p.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        for (int l = 0; l < K::W; ++l) {
            const BoundCase& bc = kBoundCases[(start + l) % n];
            const double kx = bc.key * kScale;  // exact in both precisions
            const i64 want_i = std::isfinite(kx) ? static_cast<i64>(std::trunc(kx)) : most_negative;
            ASSERT_EQ(get_int(ws, p.i, l), want_i) << bc.key;
            const i64 clamped = want_i < 0 ? 0 : want_i >= i64(kTableLength) ? i64(kTableLength) - 1 : want_i;
            ASSERT_EQ(ws.value(p.v, l), static_cast<E>(p.t[clamped])) << bc.key;
            ASSERT_EQ(get_int(ws, p.j, l), bc.position) << bc.key;
        }
    }
}

}  // namespace
