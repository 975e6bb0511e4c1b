// The wide kinds' reverse walk over the tape's reverse form, bit for bit: against their record
// walk on the whole adjoint and flag planes (cells never reached included), and lane by lane
// against the one-lane kind of their precision. Random models of home-bank, scalar-bank, per-lane
// non-differentiable and constant operands, select pairs, comparisons, DeallocVar records, slot
// reuse and adjoint taps, on planes full of signed zeros, infinities, subnormals and NaNs with
// payloads; whole tapes and runs of chunks, chunks the form does not cover, both builds of the
// loops, with and without the fetches ahead.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recording/runtime.h"
#include "recording/slots.h"
#include "replay/model_recorder.h"
#include "replay/reverse_form.h"
#include "replay/reverse_ops.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// A random model on a tape of many small chunks. `scalar_targets`: differentiable inputs in the
// scalar bank too (whose adjoints take lane sums, so that lanes no longer stand alone).
Tape* record_model(u64 seed, int ops, bool scalar_targets, bool taps) {
    std::mt19937_64 rng(seed);
    ModelRecorder m(1024);
    std::vector<Rec> live;
    for (int i = 0; i < 6; ++i) live.push_back(m.input(0.5 + i, 7));  // home bank
    if (scalar_targets)
        for (int i = 0; i < 2; ++i) live.push_back(m.input(1.5 + i, 3));
    live.push_back(m.input(2.5, 5));  // per-lane, not differentiable
    live.push_back(m.input(3.5, 1));  // scalar, not differentiable
    live.push_back(ModelRecorder::passive(0.75));
    live.push_back(ModelRecorder::passive(-0.0));
    const size_t fixed = live.size();
    auto any = [&] { return live[rng() % live.size()]; };
    const u8 binary[] = {AddTT, SubTT, MulTT, DivTT, MaxTT, PowTT};
    const u8 unary[] = {NegT, CopyT, ExpT, LogT, SinT, SqrtT};
    for (int i = 0; i < ops; ++i) {
        const unsigned pick = rng() % 20;
        Rec r{0, 0.0};
        if (pick < 10) {
            r = m.op(binary[pick < 9 ? pick % 4 : 4 + rng() % 2], any(), any(), 1.25);
        } else if (pick < 15) {
            r = m.op(unary[rng() % 6], any(), 0.5);
        } else if (pick < 17) {
            const Rec c = m.op(CmpLT, any(), any(), 1.0);
            if (c.code) r = m.select(c, any(), any());
        } else if (pick < 19 && live.size() > fixed + 4) {
            // A variable released: its slot is reused, and a DeallocVar record may mark its end.
            const size_t k = fixed + rng() % (live.size() - fixed);
            const Rec dead = live[k];
            live.erase(live.begin() + static_cast<long>(k));
            if (dead.code) {
                m.release(dead);
                if (rng() % 2) op_record_append(m.tape(), DeallocVar, dead.code, 0, 0, nullptr);
            }
        } else {
            r = m.op(MulTT, any(), ModelRecorder::passive(rng() % 2 ? 0.0 : 3.0), 0.0);
        }
        if (r.code) live.push_back(r);
        if (taps && r.code && i % 53 == 0 && slot_flag_set(m.tape(), r.code, kSlotFlagAdjointTap))
            vec_push(m.tape()->adjoint_taps, r.code);
    }
    return m.stop();
}

template <class K>
void repoint(Workspace<K>& ws, const Workspace<K>& like) {
    for (int b = 0; b < 16; ++b) {
        ws.d[b] = like.d[b] ? ws.adj_store[b].data() : nullptr;
        ws.flags.planes[b] = like.flags.planes[b] ? ws.flag_store[b].data() : nullptr;
        if (b > 0 && like.v[b]) ws.v[b] = ws.value_store[b].data();
    }
}

template <class K>
Workspace<K> clone(const Workspace<K>& from) {
    Workspace<K> ws = from;
    repoint(ws, from);
    return ws;
}

// How NaNs compare: by payload with any sign, or any NaN for any NaN. Which payload survives where
// two NaNs meet, and the sign of a negated NaN, follow the compiler's operand order and its
// rewriting of c + (-g) as c - g, as between the record walk's builds already.
enum class NaNs { kPayload, kAny };

// The first place where two sets of planes differ, bit for bit but for NaNs, as text; empty when
// they agree. `lane`: one lane of x's per-lane cells against y's one-lane cells (-1: x, y alike).
template <class E, class X, class Y>
std::string first_difference(const X& x, const Y& y, NaNs nans, int lane = -1) {
    using U = std::conditional_t<sizeof(E) == 8, u64, u32>;
    const U sign = U(1) << (sizeof(E) * 8 - 1);
    for (int b = 0; b < 16; ++b) {
        if (x.flag_store[b] != y.flag_store[b]) return "flags of bank " + std::to_string(b);
        const u64 w = (lane >= 0 && (b & 4)) ? X::lanes(b) : 1;
        const u64 cells = y.adj_store[b].size() / sizeof(E);
        if (x.adj_store[b].size() / sizeof(E) != cells * w) return "size of bank " + std::to_string(b);
        for (u64 i = 0; i < cells; ++i) {
            U bx, by;
            std::memcpy(&bx, x.adj_store[b].data() + (i * w + (w > 1 ? lane : 0)) * sizeof(E), sizeof(E));
            std::memcpy(&by, y.adj_store[b].data() + i * sizeof(E), sizeof(E));
            E ex, ey;
            std::memcpy(&ex, &bx, sizeof(E));
            std::memcpy(&ey, &by, sizeof(E));
            const bool both_nan = ex != ex && ey != ey;
            if (bx == by || (both_nan && (nans == NaNs::kAny || (bx | sign) == (by | sign)))) continue;
            char text[64];
            std::snprintf(text, sizeof text, ": %llx vs %llx", static_cast<unsigned long long>(bx),
                          static_cast<unsigned long long>(by));
            return "adjoint bank " + std::to_string(b) + " cell " + std::to_string(i) + text;
        }
    }
    return "";
}

// Lane `lane` of a wide workspace as a workspace of the one-lane kind.
template <class W, class O>
void take_lane(const Workspace<W>& wide, Workspace<O>& one, int lane) {
    for (int b = 1; b < 16; ++b) {
        auto copy = [&](const std::vector<u8>& from, std::vector<u8>& to, u64 bytes, bool frozen) {
            if (!(b & 4) || frozen) {
                to = from;
                return;
            }
            for (u64 i = 0; i < to.size() / bytes; ++i)
                std::memcpy(to.data() + i * bytes, from.data() + (i * W::W + lane) * bytes, bytes);
        };
        copy(wide.value_store[b], one.value_store[b], Workspace<O>::cell_bytes(b), bank_is_frozen(b));
        copy(wide.adj_store[b], one.adj_store[b], sizeof(typename O::E), false);
        one.flag_store[b] = wide.flag_store[b];
    }
    repoint(one, one);
    for (int b = 0; b < 16; ++b)
        if (!wide.flags.planes[b]) one.flags.planes[b] = nullptr;
}

template <class W, class O>
struct Pair {
    using Wide = W;
    using One = O;
};

template <class P>
class WideFormWalk : public ::testing::Test {};
using WideKinds = ::testing::Types<Pair<KindAvx2F64, KindScalarF64>, Pair<KindAvx512F64, KindScalarF64>,
                                   Pair<KindArm64F64, KindScalarF64>, Pair<KindAvx2F32, KindScalarF32>,
                                   Pair<KindAvx512F32, KindScalarF32>, Pair<KindArm64F32, KindScalarF32>>;
TYPED_TEST_SUITE(WideFormWalk, WideKinds);

// From the same planes, on the whole tape and on runs of chunks, each build of the loops, with and
// without the fetches ahead: the form walk gives the record walk's bits on every cell.
TYPED_TEST(WideFormWalk, FormGivesTheRecordWalksBits) {
    using K = typename TypeParam::Wide;
    using E = typename K::E;
    for (u64 seed = 1; seed <= 4; ++seed) {
        Tape* tape = record_model(seed, 700, true, seed > 2);
        ASSERT_NE(tape, nullptr);
        const u64 chunks = tape->chunks.size;
        ASSERT_GT(chunks, 4u);
        std::mt19937_64 rng(seed * 91);
        Workspace<K> start(tape);
        fill_edge_planes(start, rng);
        // Odd seeds: flag planes on the differentiable banks alone, as a client gives them.
        if (seed % 2)
            for (int b : {1, 5}) start.flags.planes[b] = nullptr;
        const u64 ranges[][2] = {{0, chunks}, {1, chunks - 1}, {chunks / 2, chunks / 2 + 1}};
        for (const auto& range : ranges)
            for (int build = 0; build < 3; ++build) {
                const bool vector_unit = build > 0, ahead = build == 2;
                Workspace<K> records = clone(start), form = clone(start);
                if (!reverse_ops_wide<K>(tape, records.v, records.d, &records.flags, range[0], range[1],
                                         WideWalk::kRecords, vector_unit, ahead)) {
                    std::printf("the host lacks this kind's vector unit: its build of the walks is not run\n");
                    continue;
                }
                reverse_ops_wide<K>(tape, form.v, form.d, &form.flags, range[0], range[1], WideWalk::kForm,
                                    vector_unit, ahead);
                EXPECT_EQ((first_difference<E>(form, records, NaNs::kAny)), "")
                    << "seed " << seed << " chunks " << range[0] << ".." << range[1] << " build " << build;
            }
        VEXAPI_Ctl_FreeTape(tape);
    }
}

// Every lane of the wide form walk carries the one-lane kind's bits at that lane's planes, on
// models whose differentiable variables are all per-lane; also on a tape whose last chunks the
// form does not cover (recorded on after it was built).
TYPED_TEST(WideFormWalk, EachLaneGivesTheOneLaneKindsBits) {
    using K = typename TypeParam::Wide;
    using O = typename TypeParam::One;
    using E = typename K::E;
    for (u64 seed = 5; seed <= 7; ++seed) {
        Tape* tape = nullptr;
        if (seed < 7) {
            tape = record_model(seed, 600, false, seed == 6);
        } else {
            ModelRecorder m(1024);
            Rec x = m.input(0.5, 7), y = m.input(1.5, 7);
            for (int i = 0; i < 150; ++i) x = m.op(i % 3 ? MulTT : DivTT, x, y, 1.0);
            reverse_form_get(m.tape());
            ASSERT_NE(reverse_form_get(m.tape()), nullptr);
            for (int i = 0; i < 150; ++i) y = i % 2 ? m.op(SubTT, y, x, 1.0) : m.op(ExpT, y, 1.0);
            tape = m.stop();
            ASSERT_FALSE(reverse_form_covers(reverse_form_get(tape), tape, tape->chunks.size - 1));
        }
        ASSERT_NE(tape, nullptr);
        std::mt19937_64 rng(seed * 13);
        Workspace<K> start(tape);
        fill_edge_planes(start, rng);
        for (int b : {1, 5}) start.flags.planes[b] = nullptr;
        for (int build = 0; build < 3; ++build) {
            Workspace<K> wide = clone(start);
            if (!reverse_ops_wide<K>(tape, wide.v, wide.d, &wide.flags, 0, tape->chunks.size, WideWalk::kForm,
                                     build > 0, build == 2))
                continue;
            for (int lane = 0; lane < K::W; ++lane) {
                Workspace<O> one(tape);
                take_lane(start, one, lane);
                reverse_ops<O>(tape, one.v, one.d, &one.flags, 0, tape->chunks.size);
                EXPECT_EQ((first_difference<E>(wide, one, NaNs::kAny, lane)), "")
                    << "seed " << seed << " build " << build << " lane " << lane;
            }
        }
        VEXAPI_Ctl_FreeTape(tape);
    }
}

// Finite planes near 1 and one NaN seed with a payload, quiet or signalling, in one lane: the form
// walk gives the record walk's bits, and each lane the one-lane kind's, each NaN with the seed's
// payload.
TYPED_TEST(WideFormWalk, OneNaNSeedKeepsItsPayload) {
    using K = typename TypeParam::Wide;
    using O = typename TypeParam::One;
    using E = typename K::E;
    using U = std::conditional_t<sizeof(E) == 8, u64, u32>;
    for (u64 seed = 1; seed <= 4; ++seed) {
        Tape* tape = record_model(seed, 300, false, false);
        std::mt19937_64 rng(seed * 31);
        Workspace<K> start(tape);
        fill_edge_planes(start, rng);
        for (int b = 1; b < 16; ++b)
            for (std::vector<u8>* store : {&start.value_store[b], &start.adj_store[b]}) {
                if (store == &start.value_store[b] && bank_is_frozen(b)) continue;
                E* p = reinterpret_cast<E*>(store->data());
                for (u64 i = 0; i < store->size() / sizeof(E); ++i)
                    p[i] = static_cast<E>(std::uniform_real_distribution<double>(0.9, 1.1)(rng));
            }
        for (int b : {1, 5}) start.flags.planes[b] = nullptr;
        // The seed: the result of the tape's last common two-operand record of the home bank.
        u64 nan_slot = 0;
        for (u64 c = 0; c < tape->chunks.size; ++c)
            for (u64 off = 0; off < tape->chunks.data[c]->size; off += 16) {
                const OpFields f = op_record_unpack(tape->chunks.data[c]->data + off);
                if (f.opcode <= DivTT && (f.result & 15) == 7) nan_slot = f.result >> 4;
            }
        ASSERT_NE(nan_slot, 0u);
        start.flag_store[7][nan_slot] = 1;
        const U bits = sizeof(E) == 8 ? U(0x7FF0000000000000ull | (seed % 2 ? 0x0008000000000000ull : 0) | 0x12345)
                                      : U(0x7F800000u | (seed % 2 ? 0x00400000u : 0) | 0x1234);
        std::memcpy(reinterpret_cast<E*>(start.adj_store[7].data()) + nan_slot * K::W + seed % K::W, &bits, sizeof(E));
        for (int build = 0; build < 3; ++build) {
            Workspace<K> records = clone(start), form = clone(start);
            if (!reverse_ops_wide<K>(tape, records.v, records.d, &records.flags, 0, tape->chunks.size,
                                     WideWalk::kRecords, build > 0, build == 2))
                continue;
            reverse_ops_wide<K>(tape, form.v, form.d, &form.flags, 0, tape->chunks.size, WideWalk::kForm, build > 0,
                                build == 2);
            EXPECT_EQ((first_difference<E>(form, records, NaNs::kPayload)), "") << "seed " << seed << " build " << build;
            u64 reached = 0;
            const E* cells = reinterpret_cast<const E*>(form.adj_store[7].data());
            for (u64 i = 0; i < form.adj_store[7].size() / sizeof(E); ++i) reached += cells[i] != cells[i];
            EXPECT_GT(reached, 1u) << "the seed reached no operand";
            for (int lane = 0; lane < K::W; ++lane) {
                Workspace<O> one(tape);
                take_lane(start, one, lane);
                reverse_ops<O>(tape, one.v, one.d, &one.flags, 0, tape->chunks.size);
                EXPECT_EQ((first_difference<E>(form, one, NaNs::kPayload, lane)), "")
                    << "seed " << seed << " build " << build << " lane " << lane;
            }
        }
        VEXAPI_Ctl_FreeTape(tape);
    }
}

}  // namespace
