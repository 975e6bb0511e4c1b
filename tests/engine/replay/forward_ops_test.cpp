// The forward interpreter on every workspace kind: each double, comparison, classification and
// select op against the same operation computed lane by lane in the kind's precision (the
// transcendentals through the engine's one-lane bodies), and multi-lane kinds against the
// one-lane kind of their precision on each lane.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "lane_pack/lane_pack.h"
#include "replay/forward_ops.h"
#include "replay/model_recorder.h"
#include "replay/reverse_form.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Operand values: zeros of both signs, infinities, NaN, a subnormal, values inside and outside
// the domains of the inverse functions.
const std::vector<double> kValues = {0.5,  -0.0, 0.0,  1.0,    -1.5, 2.0,  kInf,  -kInf,
                                     kNaN, 1e-310, 3.0, 0.1, 100.0, -100.0, 0.75, 1e300};

// The op under test evaluated on one lane in the kind's precision.
template <class E>
E oracle(u8 op, E x, E y) {
    using M = LaneMath<E>;
    switch (op) {
        case AddTT: return x + y;
        case SubTT: return x - y;
        case MulTT: return x * y;
        case DivTT: return x / y;
        case NegT: return -x;
        case ExpT: return M::exp(x);
        case CmpLT: return x < y;
        case CmpLE: return x <= y;
        case CmpGT: return x > y;
        case CmpGE: return x >= y;
        case CmpEQ: return x == y;
        case CmpNE: return x != y;
        case IsNan: return std::isnan(x);
        case IsFinite: return std::isfinite(x);
        case LogT: return M::log(x);
        case SqrtT: return std::sqrt(x);
        case PowTT: return M::pow(x, y);
        case SinT: return M::sin(x);
        case CosT: return M::cos(x);
        case TanT: return M::tan(x);
        case AsinT: return M::asin(x);
        case AcosT: return M::acos(x);
        case AtanT: return M::atan(x);
        case SinhT: return M::sinh(x);
        case CoshT: return M::cosh(x);
        case TanhT: return M::tanh(x);
        case AsinhT: return M::asinh(x);
        case AcoshT: return M::acosh(x);
        case AtanhT: return M::atanh(x);
        case ErfT: return M::erf(x);
        case ErfcT: return M::erfc(x);
        case CopyT: return x;
        case Atan2TT: return M::atan2(x, y);
        case CbrtT: return M::cbrt(x);
        case IsInf: return std::isinf(x);
        case Expm1T: return std::expm1(x);
        case Log1pT: return std::log1p(x);
        case FloorT: return std::floor(x);
        case CeilT: return std::ceil(x);
        case TruncT: return std::trunc(x);
        case MaxTT: return y > x ? y : x;
        case MinTT: return y < x ? y : x;
        case AbsT: return static_cast<E>(std::fabs(static_cast<double>(x)));
    }
    ADD_FAILURE() << "no oracle for op " << int(op);
    return 0;
}

const std::vector<u8> kDoubleOps = {AddTT, SubTT,  MulTT,   DivTT,  NegT,  ExpT,   LogT,   SqrtT,  PowTT,
                                    SinT,  CosT,   TanT,    AsinT,  AcosT, AtanT,  SinhT,  CoshT,  TanhT,
                                    AsinhT, AcoshT, AtanhT, ErfT,   ErfcT, CopyT,  Atan2TT, CbrtT, Expm1T,
                                    Log1pT, FloorT, CeilT,  TruncT, MaxTT, MinTT,  AbsT};
const std::vector<u8> kBoolOps = {CmpLT, CmpLE, CmpGT, CmpGE, CmpEQ, CmpNE, IsNan, IsFinite, IsInf};

template <class E>
bool same_bits(E a, E b) {
    return std::memcmp(&a, &b, sizeof(E)) == 0;
}

struct OpTape {
    Tape* tape = nullptr;
    Rec x, y;
    std::vector<std::pair<u8, Rec>> results;
    Rec scaled;       // x * 0.1 (a constant operand)
    Rec scalar_only;  // exp of a scalar input: a scalar result in every kind
    Rec s;            // the scalar input
    Rec selected;     // select on x as condition between y and -y
    ~OpTape() { VEXAPI_Ctl_FreeTape(tape); }
};

// Every op on two per-lane inputs, recorded once per test.
void record_ops(OpTape& o) {
    ModelRecorder m(256);  // small chunks: the ops span several
    o.x = m.input(0.5);
    o.y = m.input(2.0);
    for (u8 op : kDoubleOps) o.results.push_back({op, m.op(op, o.x, o.y, 0.0)});
    for (u8 op : kBoolOps) o.results.push_back({op, m.op(op, o.x, o.y, 0.0)});
    o.scaled = m.op(MulTT, o.x, ModelRecorder::passive(0.1), 0.05);
    o.s = m.input(1.0, 3);
    o.scalar_only = m.op(ExpT, o.s, 0.0);
    Rec neg_y = m.op(NegT, o.y, -2.0);
    o.selected = m.select(o.x, o.y, neg_y);
    o.tape = m.stop();
    ASSERT_NE(o.tape, nullptr);
    ASSERT_GT(o.tape->chunks.size, 1u);
}

template <class K>
class ForwardOpsTest : public ::testing::Test {};

using AllKinds = ::testing::Types<KindScalarF64, KindScalarF32, KindAvx2F64, KindAvx2F32, KindAvx512F64,
                                  KindAvx512F32, KindArm64F64, KindArm64F32>;
TYPED_TEST_SUITE(ForwardOpsTest, AllKinds);

// Every pair of kValues goes through the tape, W pairs per replay, one pair per lane.
TYPED_TEST(ForwardOpsTest, EveryOpMatchesItsLaneOperation) {
    using K = TypeParam;
    using E = typename K::E;
    OpTape o;
    record_ops(o);
    Workspace<K> ws(o.tape);
    const u64 rows = kValues.size() * kValues.size();
    for (u64 base = 0; base < rows; base += K::W) {
        E xs[K::W], ys[K::W];
        for (int l = 0; l < K::W; ++l) {
            u64 row = (base + l) % rows;
            xs[l] = static_cast<E>(kValues[row / kValues.size()]);
            ys[l] = static_cast<E>(kValues[row % kValues.size()]);
            ws.set_value(o.x.code, l, xs[l]);
            ws.set_value(o.y.code, l, ys[l]);
        }
        ws.set_value(o.s.code, 0, xs[0]);
        VEXAPI_Ctl_ForwardWS(o.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        for (auto [op, r] : o.results) {
            for (int l = 0; l < K::W; ++l) {
                E want = oracle<E>(op, xs[l], ys[l]);
                if (r.code & 8) {
                    ASSERT_EQ(ws.bool_byte(r.code, l), want != 0 ? 1 : 0)
                        << "op " << int(op) << " x " << xs[l] << " y " << ys[l];
                } else {
                    ASSERT_TRUE(same_bits(ws.value(r.code, l), want))
                        << "op " << int(op) << " x " << xs[l] << " y " << ys[l] << " got " << ws.value(r.code, l)
                        << " want " << want;
                }
            }
        }
        for (int l = 0; l < K::W; ++l) {
            // The constant enters as the nearest element to 0.1.
            ASSERT_TRUE(same_bits(ws.value(o.scaled.code, l), E(xs[l] * static_cast<E>(0.1))));
            // The select keeps y where x is truthy (NaN included), takes -y where x is a zero.
            E sel = (xs[l] != 0 || xs[l] != xs[l]) ? ys[l] : -ys[l];
            ASSERT_TRUE(same_bits(ws.value(o.selected.code, l), sel)) << xs[l];
        }
        // A scalar result holds lane 0's value.
        ASSERT_TRUE(same_bits(ws.value(o.scalar_only.code), LaneMath<E>::exp(xs[0])));
    }
}

// The edge rows of the op table written out.
TEST(ForwardOps, EdgeRowsOnScalarF64) {
    OpTape o;
    record_ops(o);
    Workspace<KindScalarF64> ws(o.tape);
    auto run = [&](double x, double y) {
        ws.set_value(o.x.code, 0, x);
        ws.set_value(o.y.code, 0, y);
        VEXAPI_Ctl_Forward(o.tape, ws.v, ws.d, &ws.flags, nullptr);
    };
    auto result = [&](u8 op) {
        for (auto [p, r] : o.results)
            if (p == op) return r.code;
        return u64{0};
    };
    run(kNaN, 1.0);
    EXPECT_TRUE(std::isnan(ws.value(result(MaxTT))));
    EXPECT_EQ(ws.bool_byte(result(CmpLT)), 0);
    EXPECT_EQ(ws.bool_byte(result(CmpNE)), 1);
    EXPECT_EQ(ws.bool_byte(result(IsNan)), 1);
    EXPECT_EQ(std::bit_cast<u64>(ws.value(result(NegT))), std::bit_cast<u64>(kNaN) ^ (u64{1} << 63));
    run(1.0, kNaN);
    EXPECT_EQ(ws.value(result(MaxTT)), 1.0);
    EXPECT_EQ(ws.value(result(MinTT)), 1.0);
    run(0.0, -0.0);
    EXPECT_FALSE(std::signbit(ws.value(result(MaxTT))));
    EXPECT_FALSE(std::signbit(ws.value(result(MinTT))));
    EXPECT_TRUE(std::signbit(ws.value(result(NegT))));
    EXPECT_EQ(ws.bool_byte(result(CmpEQ)), 1);
    EXPECT_EQ(ws.value(o.selected.code), 0.0);  // -0.0 condition: the second alternative, -y
    EXPECT_FALSE(std::signbit(ws.value(o.selected.code)));
    run(-0.0, 0.0);
    EXPECT_TRUE(std::signbit(ws.value(result(MaxTT))));
    EXPECT_TRUE(std::signbit(ws.value(result(MinTT))));
    EXPECT_TRUE(std::signbit(ws.value(o.selected.code)));  // takes -y = -0.0
}

// A model mixing every kind of operand (per-lane and scalar inputs, constants, a frozen diff
// leaf) whose record-time values the f64 kinds reproduce on every lane, and whose lanes on the
// multi-lane kinds are what the one-lane kind of the same precision computes from that lane.
struct MixedModel {
    Tape* tape = nullptr;
    std::vector<Rec> inputs;
    std::vector<Rec> values;
    ~MixedModel() { VEXAPI_Ctl_FreeTape(tape); }
};

void record_mixed(MixedModel& mm) {
    using M = LaneMath<double>;
    ModelRecorder m(512);
    Rec a = m.input(0.7), b = m.input(1.3), c = m.input(0.25, 3), d = m.input(2.5, 1);
    mm.inputs = {a, b, c, d};
    double leaf_value = 1.75;
    Rec leaf{VEXAPI_MarkAsDiff(&leaf_value), leaf_value};
    auto& v = mm.values;
    Rec s = a;
    for (int i = 0; i < 20; ++i) {
        Rec t1 = m.op(MulTT, s, b, s.value * b.value);
        Rec t2 = m.op(AddTT, t1, c, t1.value + c.value);
        Rec t3 = m.op(ExpT, m.op(MulTT, t2, ModelRecorder::passive(-0.3), t2.value * -0.3), M::exp(t2.value * -0.3));
        Rec t4 = m.op(LogT, m.op(AddTT, t3, d, t3.value + d.value), M::log(t3.value + d.value));
        Rec t5 = m.op(DivTT, t4, leaf, t4.value / leaf.value);
        Rec t6 = m.op(SinT, t5, M::sin(t5.value));
        Rec t7 = m.op(PowTT, m.op(AbsT, t6, std::fabs(t6.value)), ModelRecorder::passive(1.5),
                      M::pow(std::fabs(t6.value), 1.5));
        Rec cond = m.op(CmpLT, t7, ModelRecorder::passive(0.2), t7.value < 0.2);
        Rec t8 = m.select(cond, t7, t5);
        s = m.op(SubTT, t8, m.op(TanhT, t2, M::tanh(t2.value)), t8.value - M::tanh(t2.value));
        if (i == 7 || i == 13) m.checkpoint();
        v.insert(v.end(), {t1, t2, t3, t4, t5, t6, t7, t8, s});
    }
    mm.tape = m.stop();
    ASSERT_NE(mm.tape, nullptr);
    ASSERT_EQ(mm.tape->checkpoints.size, 2u);
}

template <class K>
void write_inputs(Workspace<K>& ws, const MixedModel& mm, double scale_per_lane) {
    using E = typename K::E;
    for (const Rec& in : mm.inputs)
        for (int l = 0; l < ((in.code & 4) ? K::W : 1); ++l)
            ws.set_value(in.code, l, static_cast<E>(in.value * (1.0 + scale_per_lane * l)));
}

TYPED_TEST(ForwardOpsTest, RecordedModelLanesMatchTheOneLaneKind) {
    using K = TypeParam;
    using E = typename K::E;
    using One = std::conditional_t<K::single, KindScalarF32, KindScalarF64>;
    MixedModel mm;
    record_mixed(mm);

    // Recorded inputs: every lane reproduces the record-time values (exactly in double kinds).
    Workspace<K> ws(mm.tape);
    write_inputs(ws, mm, 0.0);
    VEXAPI_Ctl_ForwardWS(mm.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    for (const Rec& r : mm.values) {
        for (int l = 0; l < ((r.code & 4) ? K::W : 1); ++l) {
            if (r.code & 8) {
                ASSERT_EQ(ws.bool_byte(r.code, l), r.value != 0 ? 1 : 0);
            } else if (!K::single) {
                ASSERT_TRUE(same_bits<double>(ws.value(r.code, l), r.value)) << r.code;
            } else {
                ASSERT_NEAR(ws.value(r.code, l), r.value, 1e-3 * (1 + std::fabs(r.value))) << r.code;
            }
        }
    }

    // Lanes with their own inputs: lane l is the one-lane kind run on lane l's inputs.
    write_inputs(ws, mm, 0.125);
    VEXAPI_Ctl_ForwardWS(mm.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    for (int l = 0; l < K::W; ++l) {
        Workspace<One> one(mm.tape);
        for (const Rec& in : mm.inputs)
            one.set_value(in.code, 0, ws.value(in.code, (in.code & 4) ? l : 0));
        VEXAPI_Ctl_ForwardWS(mm.tape, one.v, one.d, &one.flags, One::kind, nullptr);
        for (const Rec& r : mm.values) {
            if (!(r.code & 4)) continue;  // scalar results hold lane 0's value
            if (r.code & 8) ASSERT_EQ(ws.bool_byte(r.code, l), one.bool_byte(r.code)) << l;
            else ASSERT_TRUE(same_bits<E>(ws.value(r.code, l), one.value(r.code))) << l << " " << r.code;
        }
    }
}

// Deallocation records and non-random results are passed over whole (no store, no bump, no
// trace); an opcode above 72 stores nothing, but the bump and the trace still see its result;
// an empty chunk range does nothing.
TEST(ForwardOps, RecordsPassedOverAndOpcodesBeyondTheTable) {
    ModelRecorder m(256);
    Tape* rt = m.tape();
    Rec x = m.input(2.0);
    u64 dead = make_code(slot_alloc(rt, 7), 7);
    u64 beyond = make_code(slot_alloc(rt, 7), 7);
    double frozen_value = 1.0;
    Rec leaf{VEXAPI_MarkAsDiff(&frozen_value), 1.0};
    op_record_append(rt, DeallocVar, dead, 0, 0, nullptr);     // position 0
    op_record_append(rt, 100, beyond, x.code, 0, nullptr);     // position 16
    m.checkpoint();
    Rec z = m.op(AddTT, x, ModelRecorder::passive(1.0), 3.0);  // position 32, next chunk
    Rec frozen = m.op(MulTT, leaf, ModelRecorder::passive(3.0), 3.0);
    Tape* t = m.stop();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(frozen.code & 1, 0u);
    for (u64 code : {dead, beyond})
        ASSERT_TRUE(vec_push(t->print_marks, PrintMark{code, 0, ~u64{0}, "m", 0}));
    std::vector<u64> positions;
    static std::vector<u64>* seen = nullptr;
    seen = &positions;
    VEXAPI_Ctl_SetPrintHandler([](const PrintRecord* r) { seen->push_back(r->position); });

    Workspace<KindScalarF64> ws(t);
    ws.set_value(x.code, 0, 5.0);
    ws.set_value(dead, 0, -1.0);
    forward_ops<KindScalarF64>(t, ws.v, 1, 1, 0, 0.0);
    forward_ops<KindScalarF64>(t, ws.v, 2, 0, 0, 0.0);
    EXPECT_EQ(ws.value(z.code), 0.0);
    forward_ops<KindScalarF64>(t, ws.v, 0, t->chunks.size, 0, 0.0);
    EXPECT_EQ(ws.value(z.code), 6.0);
    EXPECT_EQ(ws.value(dead), -1.0);
    EXPECT_EQ(ws.value(beyond), 0.0);
    EXPECT_EQ(positions, (std::vector<u64>{16}));
    positions.clear();
    VEXAPI_Ctl_ForwardWithIntermediateBump(t, ws.v, ws.d, &ws.flags, dead, 7.0, nullptr);
    EXPECT_EQ(ws.value(dead), -1.0);
    VEXAPI_Ctl_ForwardWithIntermediateBump(t, ws.v, ws.d, &ws.flags, beyond, 7.0, nullptr);
    EXPECT_EQ(ws.value(beyond), 7.0);
    EXPECT_EQ(positions, (std::vector<u64>{16, 16}));
    VEXAPI_Ctl_SetPrintHandler(nullptr);
    VEXAPI_Ctl_FreeTape(t);
}

}  // namespace

// The one-lane walk without the bump and traces against the watched walk (a bump code that no
// record takes), bit for bit on every result: chains of the common ops (exp and log of arguments
// over the whole double range, NaN payloads, subnormals, clamps), each op's result often the next
// one's operand, other ops between them, constant and random operands, per-lane and scalar
// banks, and deallocations whose slots later results take; also once the tape has a reverse form.
TEST(ForwardOps, OneLaneWalkGivesTheWatchedWalksBits) {
    ModelRecorder m(4096);
    std::vector<Rec> pool, results;
    const double specials[] = {0.0,   -0.0,    kInf,    -kInf,   kNaN,   -kNaN,   4.9e-324, -1e-310, 2.2250738585072014e-308,
                               709.78, 709.79, -1000.0, -1000.5, 1e300, -1e300, 0.75,     1.5,     -2.5};
    for (double s : specials) pool.push_back(m.input(s, (pool.size() & 1) ? 7 : 3));
    uint64_t state = 68;
    auto rnd = [&] {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (static_cast<double>(rnd() >> 11) * 0x1.0p-53); };
    for (int i = 0; i < 24; ++i) pool.push_back(m.input(std::bit_cast<double>(rnd()), (i & 1) ? 7 : 3));
    for (int i = 0; i < 40; ++i) pool.push_back(m.input(uniform(-750.0, 750.0)));
    for (int i = 0; i < 96; ++i) pool.push_back(m.input(uniform(0.0, 4.0), (i & 1) ? 7 : 3));
    const std::vector<Rec> inputs = pool;
    const u8 ops[] = {AddTT, SubTT, MulTT, DivTT, NegT, ExpT, LogT, CopyT, SqrtT, ExpT, LogT, AbsT};
    for (int i = 0; i < 3000; ++i) {
        const u8 op = ops[rnd() % std::size(ops)];
        // A third of the ops take the result just before them as operand 1.
        Rec a = pool[rnd() % pool.size()];
        if (!results.empty() && rnd() % 3 == 0) a = results.back();
        Rec b = (rnd() % 8 == 0) ? ModelRecorder::passive(0.5 + static_cast<double>(rnd() % 7)) : pool[rnd() % pool.size()];
        Rec r = (op == AddTT || op == SubTT || op == MulTT || op == DivTT) ? m.op(op, a, b, 0.0) : m.op(op, a, 0.0);
        results.push_back(r);
        if (rnd() % 4 == 0) pool.push_back(r);
        if (rnd() % 97 == 0 && pool.size() > 8) m.release(pool[rnd() % 8]);
    }
    // One cell written by a common op, then at once by another op, then read by a common op.
    for (int i = 0; i < 8; ++i) {
        const u64 cell = make_code(slot_alloc(m.tape(), 7), 7);
        const u64 sum = make_code(slot_alloc(m.tape(), 7), 7);
        op_record_append(m.tape(), ExpT, cell, pool[rnd() % pool.size()].code, 0, nullptr);
        op_record_append(m.tape(), i % 2 ? SqrtT : AbsT, cell, pool[rnd() % pool.size()].code, 0, nullptr);
        op_record_append(m.tape(), AddTT, sum, cell, pool[rnd() % pool.size()].code, nullptr);
        results.push_back({sum, 0.0});
    }
    Tape* t = m.stop();
    ASSERT_NE(t, nullptr);
    struct FreeTape {
        Tape* t;
        ~FreeTape() { VEXAPI_Ctl_FreeTape(t); }
    } owner{t};
    Workspace<KindScalarF64> fast(t), watched(t);
    for (const Rec& in : inputs) {
        fast.set_value(in.code, 0, in.value);
        watched.set_value(in.code, 0, in.value);
    }
    // The bump code names a slot beyond every bank's last: no record takes it.
    const u64 unused = make_code(t->next_fresh[7] + 1, 7);
    forward_ops<KindScalarF64>(t, fast.v, 0, t->chunks.size, 0, 0.0);
    forward_ops<KindScalarF64>(t, watched.v, 0, t->chunks.size, unused, 0.0);
    int checked = 0;
    for (const Rec& r : results) {
        if (r.code == 0) continue;
        ++checked;
#if !defined(__OPTIMIZE__)
        // Unoptimized code may multiply or add two NaNs in either order (either operand's NaN).
        if (std::isnan(fast.value(r.code)) && std::isnan(watched.value(r.code))) continue;
#endif
        ASSERT_EQ(std::bit_cast<uint64_t>(fast.value(r.code)), std::bit_cast<uint64_t>(watched.value(r.code))) << r.code;
    }
    EXPECT_GT(checked, 2500);
    // Once the tape has a reverse form, the one-lane walk takes its common records from their
    // entries and the others from the tape: the same bits.
    reverse_form_get(t);
    const ReverseForm* form = reverse_form_get(t);
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(form->chunk_count, t->chunks.size);
    Workspace<KindScalarF64> formed(t);
    for (const Rec& in : inputs) formed.set_value(in.code, 0, in.value);
    forward_ops<KindScalarF64>(t, formed.v, 0, t->chunks.size, 0, 0.0);
    for (const Rec& r : results) {
        if (r.code == 0) continue;
#if !defined(__OPTIMIZE__)
        if (std::isnan(formed.value(r.code)) && std::isnan(watched.value(r.code))) continue;
#endif
        ASSERT_EQ(std::bit_cast<uint64_t>(formed.value(r.code)), std::bit_cast<uint64_t>(watched.value(r.code)))
            << r.code;
    }
}
