// The forward replay of the wide x86 kinds against the one-lane kind of their precision, lane by
// lane, bit for bit, on a random model built to catch a fast walk's slips: operands from every double
// bank (per-lane and scalar random inputs of both flavours, constants, a frozen leaf), results
// chained as the next op's first operand, comparisons and select pairs between the arithmetic,
// slots released and taken again, chunk borders, cells written by one op and at once rewritten
// by another before a read, results kept in scalar cells, and results that are not computed here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "compile/host_gate.h"
#include "replay/model_recorder.h"
#include "replay/workspace_fixture.h"
#include "host_isa.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

uint64_t mix(uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct WideModel {
    Tape* tape = nullptr;
    std::vector<Rec> inputs;
    std::vector<u64> results;  // every code a record writes (double and bool banks)
    std::vector<u64> of_lane0;  // results read from a scalar cell of per-lane operands: lane 0's value
    std::vector<u64> frozen;   // results that are not computed here
    ~WideModel() { VEXAPI_Ctl_FreeTape(tape); }
};

void record_wide(WideModel& wm) {
    const double inf = std::numeric_limits<double>::infinity();
    ModelRecorder m(2048);  // many chunks: the walk crosses a border every 128 records
    uint64_t state = 68;
    auto rnd = [&] { return mix(state); };
    std::vector<Rec> pool;
    const double specials[] = {0.0, -0.0, inf, -inf, std::bit_cast<double>(uint64_t{0x7FF8000000000123}),
                               1e-310, 709.79, -745.5, 0.75, 1.5, -2.5, 3.0};
    const int kinds[] = {7, 5, 3, 1};  // per-lane and scalar random banks
    int n = 0;
    for (double s : specials) pool.push_back(m.input(s, kinds[n++ % 4]));
    for (int i = 0; i < 48; ++i) pool.push_back(m.input(0.25 + static_cast<double>(rnd() % 1000) / 250.0, kinds[n++ % 4]));
    wm.inputs = pool;
    double leaf_value = 1.75;
    const Rec leaf{VEXAPI_MarkAsDiff(&leaf_value), leaf_value};
    pool.push_back(leaf);
    auto note = [&](Rec r) {
        // Results on non-random banks (from the frozen leaf) are not computed here.
        if (r.code & 1) wm.results.push_back(r.code);
        else if (r.code) wm.frozen.push_back(r.code);
        return r;
    };
    const u8 common[] = {AddTT, SubTT, MulTT, DivTT, NegT, ExpT, LogT, CopyT};
    const u8 others[] = {SqrtT, AbsT, SinT, PowTT, MaxTT};
    Rec last{0, 0.0};
    for (int i = 0; i < 2500; ++i) {
        const uint64_t roll = rnd() % 16;
        Rec a = pool[rnd() % pool.size()];
        if (last.code && (rnd() % 3 == 0)) a = last;  // the result just before as operand 1
        const Rec b = (rnd() % 6 == 0) ? ModelRecorder::passive(0.5 + static_cast<double>(rnd() % 7))
                                       : pool[rnd() % pool.size()];
        Rec r;
        if (roll < 11) {
            const u8 op = common[rnd() % std::size(common)];
            r = (op <= DivTT) ? m.op(op, a, b, 0.0) : m.op(op, a, 0.0);
        } else if (roll < 13) {
            const u8 op = others[rnd() % std::size(others)];
            r = (op == PowTT || op == MaxTT) ? m.op(op, a, b, 0.0) : m.op(op, a, 0.0);
        } else if (roll < 15) {
            // A comparison, then a select on it: the second half reads the cell the first wrote.
            const Rec c = note(m.op(CmpLT, a, b, 0.0));
            r = m.select(c, a, b);
        } else {
            r = m.op(IsNan, a, 0.0);
            note(r);
            last = {0, 0.0};
            continue;
        }
        note(r);
        last = r;
        if (rnd() % 3 == 0) pool.push_back(r);
        // Released slots are taken again: a cell holds a new variable before it is read again.
        if (rnd() % 13 == 0 && pool.size() > wm.inputs.size() + 4) {
            const size_t k = wm.inputs.size() + 1 + rnd() % (pool.size() - wm.inputs.size() - 1);
            m.release(pool[k]);
            pool.erase(pool.begin() + static_cast<long>(k));
        }
    }
    Tape* t = m.tape();
    const Rec x = pool[0], y = pool[1];  // per-lane inputs; pool[2] and pool[3] are scalar ones
    EXPECT_TRUE((x.code & 4) && (y.code & 4) && !(pool[2].code & 4) && !(pool[3].code & 4));
    for (int i = 0; i < 6; ++i) {
        // A common result rewritten at once by another op, then read as operand 1.
        const u64 cell = make_code(slot_alloc(t, 7), 7), sum = make_code(slot_alloc(t, 7), 7);
        op_record_append(t, i % 2 ? ExpT : MulTT, cell, x.code, y.code, nullptr);
        op_record_append(t, i % 2 ? SqrtT : IfTrue, cell, y.code, x.code, nullptr);
        op_record_append(t, AddTT, sum, cell, y.code, nullptr);
        // A common result of per-lane operands kept in a scalar cell (lane 0), read next as both
        // operands: every lane of the next result is lane 0's.
        const u64 scalar = make_code(slot_alloc(t, 3), 3), after = make_code(slot_alloc(t, 7), 7);
        op_record_append(t, i % 2 ? LogT : SubTT, scalar, x.code, y.code, nullptr);
        op_record_append(t, MulTT, after, scalar, scalar, nullptr);
        wm.of_lane0.push_back(after);
        // A deallocation between a result and its read.
        const u64 dead = make_code(slot_alloc(t, 7), 7), next = make_code(slot_alloc(t, 7), 7);
        op_record_append(t, DivTT, dead, y.code, x.code, nullptr);
        op_record_append(t, DeallocVar, dead, 0, 0, nullptr);
        op_record_append(t, SubTT, next, dead, x.code, nullptr);
        wm.results.insert(wm.results.end(), {cell, sum, scalar, dead, next});
    }
    // Results on frozen banks (common ops and others): passed over, their cells keep what they
    // hold, and the result before them is read again after them.
    note(m.op(MulTT, leaf, ModelRecorder::passive(3.0), 5.25));
    for (u8 bank : {2, 6}) {
        for (u8 op : {MulTT, ExpT, SqrtT}) {
            const u64 before = make_code(slot_alloc(t, 7), 7), after = make_code(slot_alloc(t, 7), 7);
            const u64 kept = make_code(slot_alloc(t, bank), bank);
            op_record_append(t, AddTT, before, x.code, y.code, nullptr);
            op_record_append(t, op, kept, y.code, x.code, nullptr);
            op_record_append(t, SubTT, after, before, y.code, nullptr);
            wm.frozen.push_back(kept);
            wm.results.insert(wm.results.end(), {before, after});
        }
    }
    // A common op on a bool operand (per-lane, and scalar of scalar inputs): the generic rules
    // read it as 0 or 1.
    for (u8 bank : {13, 9}) {
        const u64 flag = make_code(slot_alloc(t, bank), bank), sum = make_code(slot_alloc(t, 7), 7);
        op_record_append(t, CmpLT, flag, bank == 13 ? x.code : pool[2].code, bank == 13 ? y.code : pool[3].code,
                         nullptr);
        op_record_append(t, AddTT, sum, flag, y.code, nullptr);
        wm.results.insert(wm.results.end(), {flag, sum});
    }
    wm.tape = m.stop();
    ASSERT_NE(wm.tape, nullptr);
    ASSERT_GT(wm.tape->chunks.size, 8u);
    ASSERT_FALSE(wm.frozen.empty());
}

template <class K>
class WideForward : public ::testing::Test {};
using WideKinds = ::testing::Types<KindAvx2F64, KindAvx2F32, KindAvx512F64, KindAvx512F32>;
TYPED_TEST_SUITE(WideForward, WideKinds);

template <class E>
bool same_bits(E x, E y) {
    return std::memcmp(&x, &y, sizeof x) == 0;
}

TYPED_TEST(WideForward, EveryLaneHoldsTheOneLaneBits) {
    using K = TypeParam;
    using E = typename K::E;
    using One = std::conditional_t<K::single, KindScalarF32, KindScalarF64>;
    const bool avx2 = K::kind == VEXAPI_WS_Avx2F64 || K::kind == VEXAPI_WS_Avx2F32;
    if (avx2) VEXA_REQUIRE_HOST(vexa_test::HostIsa::Avx2);
    else VEXA_REQUIRE_HOST(vexa_test::HostIsa::Avx512);
    WideModel wm;
    record_wide(wm);
    if (this->HasFatalFailure()) return;
    // Lane l of a per-lane input: a value of its own (NaN with a payload, signalling NaN, signed
    // zeros, infinities and ordinary values among them); a scalar input has lane 0 alone.
    auto lane_value = [&](size_t i, int l) {
        uint64_t s = i * 131 + static_cast<uint64_t>(l) * 17;
        const uint64_t z = mix(s);
        if (z % 11 == 0) {
            if constexpr (K::single) return std::bit_cast<E>(static_cast<uint32_t>(z % 2 ? 0x7FA00077u : 0xFFC00011u));
            else return std::bit_cast<E>(z % 2 ? uint64_t{0x7FF4000000000077} : uint64_t{0xFFF8000000000011});
        }
        if (z % 7 == 0) return static_cast<E>(wm.inputs[i].value);  // the recorded specials
        return static_cast<E>(0.125 + static_cast<double>(z % 4000) / 500.0) * ((z >> 20) % 5 == 0 ? E(-1) : E(1));
    };
    Workspace<K> ws(wm.tape);
    for (size_t i = 0; i < wm.inputs.size(); ++i)
        for (int l = 0; l < ((wm.inputs[i].code & 4) ? K::W : 1); ++l) ws.set_value(wm.inputs[i].code, l, lane_value(i, l));
    // The frozen results' cells (8 bytes a slot) set apart from their recorded values, in both
    // workspaces: later records read them.
    for (u64 code : wm.frozen) std::memset(ws.value_store[code & 15].data() + (code >> 4) * 8, 0x5A, 8);
    VEXAPI_Ctl_ForwardWS(wm.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    for (u64 code : wm.frozen) {
        uint64_t b;
        std::memcpy(&b, ws.value_store[code & 15].data() + (code >> 4) * 8, 8);
        EXPECT_EQ(b, 0x5A5A5A5A5A5A5A5Aull) << "code " << code;
    }
    int per_lane = 0, scalar = 0;
    std::vector<E> lane0;
    for (int l = 0; l < K::W; ++l) {
        Workspace<One> one(wm.tape);
        for (size_t i = 0; i < wm.inputs.size(); ++i)
            one.set_value(wm.inputs[i].code, 0, lane_value(i, (wm.inputs[i].code & 4) ? l : 0));
        for (u64 code : wm.frozen) std::memset(one.value_store[code & 15].data() + (code >> 4) * 8, 0x5A, 8);
        VEXAPI_Ctl_ForwardWS(wm.tape, one.v, one.d, &one.flags, One::kind, nullptr);
        if (l == 0)
            for (u64 code : wm.of_lane0) lane0.push_back(one.value(code));
        for (u64 code : wm.results) {
            // A scalar cell holds lane 0's value.
            if (!(code & 4) && l != 0) continue;
            ++((code & 4) ? per_lane : scalar);
            if (code & 8) {
                ASSERT_EQ(ws.bool_byte(code, l), one.bool_byte(code)) << "lane " << l << " code " << code;
            } else {
#if !defined(__OPTIMIZE__) || defined(__clang__)
                // Unoptimized, or built by clang (which commutes a float sum's operands), the
                // one-lane walk may add or multiply two NaNs in the other order (the other
                // operand's NaN): which NaN two NaNs give is not fixed.
                if (std::isnan(ws.value(code, l)) && std::isnan(one.value(code))) continue;
#endif
                ASSERT_TRUE(same_bits(ws.value(code, l), one.value(code)))
                    << "lane " << l << " code " << code << ": " << ws.value(code, l) << " vs " << one.value(code);
            }
        }
    }
    for (size_t i = 0; i < wm.of_lane0.size(); ++i)
        for (int l = 0; l < K::W; ++l)
            ASSERT_TRUE(same_bits(ws.value(wm.of_lane0[i], l), lane0[i])) << "lane " << l << " code " << wm.of_lane0[i];
    EXPECT_GT(per_lane, 1000 * K::W);
    EXPECT_GT(scalar, 300);
}

}  // namespace
