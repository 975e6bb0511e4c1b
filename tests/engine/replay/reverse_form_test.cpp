// The one-lane reverse walk over the tape's reverse form against the record-by-record walk and
// against every record through its general adjoint rule, bit for bit: the whole adjoint and flag
// planes (cells never reached included) after random models of home-bank, scalar-bank, constant
// and non-differentiable operands, select pairs, comparisons, DeallocVar records and slot reuse,
// on value and adjoint planes full of signed zeros, infinities, quiet and signalling NaNs with
// payloads; whole tapes and runs of chunks; chunks the form does not cover; concurrent replays
// that race to build the form; the planned walk without flag tests.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "recording/runtime.h"
#include "recording/slots.h"
#include "replay/model_recorder.h"
#include "replay/reverse_form.h"
#include "replay/reverse_ops.h"
#include "replay/workspace_fixture.h"
#include "host_isa.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// Records a random model; chunk_bytes small so that the tape has many chunks. With `taps`, a
// few results become adjoint taps (their slots keep their flags).
Tape* record_model(u64 seed, u64 chunk_bytes, int ops, bool taps = false) {
    std::mt19937_64 rng(seed);
    ModelRecorder m(chunk_bytes);
    std::vector<Rec> live;
    for (int i = 0; i < 6; ++i) live.push_back(m.input(0.5 + i, 7));  // home bank
    for (int i = 0; i < 2; ++i) live.push_back(m.input(1.5 + i, 3));  // scalar bank
    live.push_back(m.input(2.5, 5));                                   // per-lane, not differentiable
    live.push_back(ModelRecorder::passive(0.75));
    live.push_back(ModelRecorder::passive(-0.0));
    auto any = [&] { return live[rng() % live.size()]; };
    const u8 binary[] = {AddTT, SubTT, MulTT, DivTT, MaxTT, PowTT};
    const u8 unary[] = {NegT, CopyT, ExpT, LogT, SinT, SqrtT};
    for (int i = 0; i < ops; ++i) {
        const unsigned pick = rng() % 20;
        Rec r{0, 0.0};
        if (pick < 9) {
            r = m.op(binary[pick < 8 ? pick % 4 : 4 + rng() % 2], any(), any(), 1.25);
        } else if (pick < 14) {
            r = m.op(unary[rng() % 6], any(), 0.5);
        } else if (pick < 16) {
            const Rec c = m.op(CmpLT, any(), any(), 1.0);
            if (c.code) r = m.select(c, any(), any());
        } else if (pick < 18 && live.size() > 12) {
            // A variable released: its slot is reused, and a DeallocVar record may mark its end.
            const size_t k = 11 + rng() % (live.size() - 11);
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
        if (taps && r.code && i % 97 == 0 && slot_flag_set(m.tape(), r.code, kSlotFlagAdjointTap))
            vec_push(m.tape()->adjoint_taps, r.code);
    }
    return m.stop();
}

// How NaNs compare: bit for bit, by payload with any sign, or any NaN for any NaN. Which payload
// survives where two NaNs meet, and the sign of a negated NaN, follow the compiler's operand order
// and its rewriting of c + (-g) as c - g, which already differ between the record walk's builds
// and the general rules.
enum class NaNs { kBits, kPayload, kAny };

// The first cell where two workspaces differ, as text; empty when they agree.
template <class K>
std::string first_difference(const Workspace<K>& x, const Workspace<K>& y, NaNs nans) {
    using E = typename K::E;
    using U = std::conditional_t<sizeof(E) == 8, u64, u32>;
    const U sign = U(1) << (sizeof(E) * 8 - 1);
    for (int b = 0; b < 16; ++b) {
        if (x.flag_store[b] != y.flag_store[b]) return "flags of bank " + std::to_string(b);
        for (size_t at = 0; at < x.adj_store[b].size(); at += sizeof(E)) {
            U bx, by;
            std::memcpy(&bx, x.adj_store[b].data() + at, sizeof(E));
            std::memcpy(&by, y.adj_store[b].data() + at, sizeof(E));
            E ex, ey;
            std::memcpy(&ex, &bx, sizeof(E));
            std::memcpy(&ey, &by, sizeof(E));
            const bool both_nan = ex != ex && ey != ey;
            if (bx == by || (both_nan && nans == NaNs::kAny) ||
                (both_nan && nans == NaNs::kPayload && (bx | sign) == (by | sign)))
                continue;
            char text[64];
            std::snprintf(text, sizeof text, ": %llx vs %llx", static_cast<unsigned long long>(bx),
                          static_cast<unsigned long long>(by));
            return "adjoint bank " + std::to_string(b) + " cell " + std::to_string(at / sizeof(E)) + text;
        }
    }
    return "";
}

// A copy of a workspace with its own planes (the tape's constants shared).
template <class K>
Workspace<K> clone(const Workspace<K>& from) {
    Workspace<K> ws = from;
    for (int b = 0; b < 16; ++b) {
        ws.d[b] = from.d[b] ? ws.adj_store[b].data() : nullptr;
        ws.flags.planes[b] = from.flags.planes[b] ? ws.flag_store[b].data() : nullptr;
        if (b > 0 && from.v[b]) ws.v[b] = ws.value_store[b].data();
    }
    return ws;
}

// Value planes (the frozen ones aside) and adjoint planes of values near 1.
template <class K>
void fill_near_one(Workspace<K>& ws, std::mt19937_64& rng) {
    using E = typename K::E;
    for (int b = 1; b < 16; ++b) {
        for (std::vector<u8>* store : {&ws.value_store[b], &ws.adj_store[b]}) {
            if (store == &ws.value_store[b] && bank_is_frozen(b)) continue;
            E* p = reinterpret_cast<E*>(store->data());
            for (u64 i = 0; i < store->size() / sizeof(E); ++i)
                p[i] = static_cast<E>(std::uniform_real_distribution<double>(0.9, 1.1)(rng));
        }
    }
}

template <class K>
class FormWalk : public ::testing::Test {};
using OneLaneKinds = ::testing::Types<KindScalarF64, KindScalarF32>;
TYPED_TEST_SUITE(FormWalk, OneLaneKinds);

// Every walk from the same planes, on the whole tape and on runs of chunks, on both builds of the
// loops: the form walk gives the record walk's and the general rules' bits (any NaN for a NaN).
TYPED_TEST(FormWalk, WalksAgreeBitForBit) {
    using K = TypeParam;
    for (u64 seed = 1; seed <= 6; ++seed) {
        Tape* tape = record_model(seed, 1024, 900, seed > 4);
        ASSERT_EQ(tape->adjoint_taps.size != 0, seed > 4);
        ASSERT_NE(tape, nullptr);
        const u64 chunks = tape->chunks.size;
        ASSERT_GT(chunks, 4u);
        std::mt19937_64 rng(seed * 77);
        Workspace<K> start(tape);
        fill_edge_planes(start, rng);
        // Odd seeds: flag planes on the differentiable banks alone, as a client gives them; even
        // seeds: also on banks without adjoints. Seeds 5 and 6: adjoint taps.
        if (seed % 2)
            for (int b : {1, 5}) start.flags.planes[b] = nullptr;
        const u64 ranges[][2] = {{0, chunks}, {1, chunks - 1}, {chunks / 2, chunks / 2 + 1}, {2, 2}};
        for (const auto& range : ranges) {
            Workspace<K> general = clone(start);
            reverse_ops_one_lane<K>(tape, general.v, general.d, &general.flags, range[0], range[1],
                                    OneLaneWalk::kGeneral, false);
            for (bool vector_unit : {false, true}) {
                Workspace<K> records = clone(start);
                Workspace<K> form = clone(start);
                if (!reverse_ops_one_lane<K>(tape, records.v, records.d, &records.flags, range[0], range[1],
                                             OneLaneWalk::kRecords, vector_unit))
                    GTEST_SKIP() << vexa_test::host_skip_text(vexa_test::HostIsa::Avx2, "the vector build of the walks");
                reverse_ops_one_lane<K>(tape, form.v, form.d, &form.flags, range[0], range[1], OneLaneWalk::kForm,
                                        vector_unit);
                const std::string where = "seed " + std::to_string(seed) + " chunks " + std::to_string(range[0]) +
                                          ".." + std::to_string(range[1]) + (vector_unit ? " (vector)" : "");
                EXPECT_EQ(first_difference(form, records, NaNs::kAny), "") << where << ": form against records";
                EXPECT_EQ(first_difference(form, general, NaNs::kAny), "") << where << ": against the general rules";
            }
        }
        ASSERT_NE(tape->reverse_form, nullptr);
        const ReverseForm* form = reverse_form_get(tape);
        ASSERT_NE(form, nullptr);
        // The model's common records run from the form; the others from the tape.
        u64 general_entries = 0, records = 0;
        for (u64 c = 0; c < form->chunk_count; ++c)
            for (u64 i = 0; i < form->chunk_size[c] / 16; ++i, ++records)
                general_entries += (form->entries[3 * (form->chunk_begin[c] + i)] & 255) == kFormGeneral;
        EXPECT_GT(general_entries, 0u);
        EXPECT_LT(general_entries, records / 2);
        VEXAPI_Ctl_FreeTape(tape);
    }
}

// A form built while the tape was still being recorded covers none of the chunks that changed
// since: those are walked from their records.
TYPED_TEST(FormWalk, ChunksChangedSinceTheFormWasBuiltAreWalkedFromTheRecords) {
    using K = TypeParam;
    std::mt19937_64 rng(5);
    ModelRecorder m(1024);
    Rec x = m.input(0.5, 7), y = m.input(1.5, 7);
    for (int i = 0; i < 150; ++i) x = m.op(i % 3 ? MulTT : AddTT, x, y, 1.0);
    // Two one-lane walks' worth of calls: the second builds the form over the chunks so far.
    reverse_form_get(m.tape());
    ASSERT_NE(reverse_form_get(m.tape()), nullptr);
    const u64 built = m.tape()->chunks.size;
    for (int i = 0; i < 150; ++i) y = m.op(i % 2 ? SubTT : MulTT, y, x, 1.0);
    Tape* tape = m.stop();
    const ReverseForm* form = reverse_form_get(tape);
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(form->chunk_count, built);
    EXPECT_FALSE(reverse_form_covers(form, tape, built - 1));  // grown since
    EXPECT_TRUE(reverse_form_covers(form, tape, 0));
    Workspace<K> start(tape);
    fill_edge_planes(start, rng);
    for (int b : {1, 5}) start.flags.planes[b] = nullptr;
    Workspace<K> records = clone(start), walked = clone(start);
    reverse_ops_one_lane<K>(tape, records.v, records.d, &records.flags, 0, tape->chunks.size, OneLaneWalk::kRecords,
                            false);
    reverse_ops_one_lane<K>(tape, walked.v, walked.d, &walked.flags, 0, tape->chunks.size, OneLaneWalk::kForm, false);
    EXPECT_EQ(first_difference(walked, records, NaNs::kAny), "");
    VEXAPI_Ctl_FreeTape(tape);
}

// Replays through the public export, each from the same planes: the first walks the records, the
// second builds the form and walks it, later ones walk it; threads replaying one fresh tape at
// once race to build it. Every replay gives the first one's planes.
TEST(FormWalkReplay, RepeatedAndConcurrentReplaysAgree) {
    using K = KindScalarF64;
    Tape* tape = record_model(11, 4096, 1500);
    ASSERT_NE(tape, nullptr);
    std::mt19937_64 rng(3);
    Workspace<K> start(tape);
    fill_edge_planes(start, rng);
    for (int b : {1, 5}) start.flags.planes[b] = nullptr;
    auto replay = [&](Workspace<K>& ws) {
        VEXAPI_Ctl_ReverseWS(tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    };
    Workspace<K> first = clone(start);
    replay(first);
    // Memory running short while the form is built: the walk takes the records, reports nothing,
    // and a later walk builds the form.
    for (u64 n = 1; n <= 5; ++n) {
        Workspace<K> short_of_memory = clone(start);
        test_fail_nth_allocation(n);
        replay(short_of_memory);
        test_fail_nth_allocation(0);
        EXPECT_EQ(first_difference(short_of_memory, first, NaNs::kBits), "") << "allocation " << n;
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    }
    for (int i = 0; i < 3; ++i) {
        Workspace<K> again = clone(start);
        replay(again);
        EXPECT_EQ(first_difference(again, first, NaNs::kAny), "") << "replay " << i + 2;
    }
    EXPECT_NE(reverse_form_get(tape), nullptr);
    VEXAPI_Ctl_FreeTape(tape);

    Tape* fresh = record_model(11, 4096, 1500);
    ASSERT_NE(fresh, nullptr);
    std::vector<Workspace<K>> spaces;
    for (int t = 0; t < 4; ++t) spaces.push_back(clone(start));
    for (Workspace<K>& ws : spaces) {  // clone() pointed the planes at the copies before the move
        for (int b = 0; b < 16; ++b) {
            ws.d[b] = start.d[b] ? ws.adj_store[b].data() : nullptr;
            ws.flags.planes[b] = start.flags.planes[b] ? ws.flag_store[b].data() : nullptr;
            if (b > 0 && start.v[b]) ws.v[b] = ws.value_store[b].data();
        }
        ws.v[0] = fresh->constants.data;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < 3; ++r) {
                Workspace<K>& ws = spaces[t];
                if (r > 0) {
                    ws.adj_store = start.adj_store;
                    ws.flag_store = start.flag_store;
                }
                VEXAPI_Ctl_ReverseWS(fresh, ws.v, ws.d, &ws.flags, K::kind, nullptr);
            }
        });
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(first_difference(spaces[t], first, NaNs::kAny), "") << "thread " << t;
    VEXAPI_Ctl_FreeTape(fresh);
}

// Finite planes and one NaN seed with a payload, quiet or signalling: the form walk gives the
// record walk's bits, each NaN with the same payload.
TYPED_TEST(FormWalk, OneNaNSeedGivesTheRecordWalksBits) {
    using K = TypeParam;
    using E = typename K::E;
    using U = std::conditional_t<sizeof(E) == 8, u64, u32>;
    for (u64 seed = 1; seed <= 8; ++seed) {
        Tape* tape = record_model(seed, 1024, 300);
        std::mt19937_64 rng(seed * 31);
        Workspace<K> start(tape);
        fill_edge_planes(start, rng);
        // Values and adjoints near 1, so that no NaN arises but the seed's.
        fill_near_one(start, rng);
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
        U bits = sizeof(E) == 8 ? U(0x7FF0000000000000ull | (seed % 2 ? 0x0008000000000000ull : 0) | 0x12345)
                                : U(0x7F800000u | (seed % 2 ? 0x00400000u : 0) | 0x1234);
        std::memcpy(reinterpret_cast<E*>(start.adj_store[7].data()) + nan_slot, &bits, sizeof(E));
        for (bool vector_unit : {false, true}) {
            Workspace<K> records = clone(start), form = clone(start);
            if (!reverse_ops_one_lane<K>(tape, records.v, records.d, &records.flags, 0, tape->chunks.size,
                                         OneLaneWalk::kRecords, vector_unit))
                continue;
            reverse_ops_one_lane<K>(tape, form.v, form.d, &form.flags, 0, tape->chunks.size, OneLaneWalk::kForm,
                                    vector_unit);
            EXPECT_EQ(first_difference(form, records, NaNs::kPayload), "")
                << "seed " << seed << (vector_unit ? " (vector)" : "");
            u64 reached = 0;
            for (const std::vector<u8>& store : form.adj_store) {
                const E* cells = reinterpret_cast<const E*>(store.data());
                for (u64 i = 0; i < store.size() / sizeof(E); ++i) reached += cells[i] != cells[i];
            }
            EXPECT_GT(reached, 1u) << "the seed reached no operand";
        }
        VEXAPI_Ctl_FreeTape(tape);
    }
}

// A model whose every record takes a common rule of the home bank: home inputs, a per-lane input
// that is not differentiable and constants as operands, an operand twice in one op, results whose
// slots are reused, DeallocVar records. `zeros`: -0.0 among the constants (a divide by it makes
// infinities, and so NaNs of their own, from finite planes); `slow`: divides, exp and log make
// about two fifths of the records, else about a seventh.
Tape* record_common_model(u64 seed, u64 chunk_bytes, int ops, bool zeros, bool slow) {
    std::mt19937_64 rng(seed);
    ModelRecorder m(chunk_bytes);
    std::vector<Rec> live;
    for (int i = 0; i < 6; ++i) live.push_back(m.input(0.5 + i, 7));
    const Rec lane = m.input(2.5, 5);
    const u8 fast_binary[] = {AddTT, SubTT, MulTT, AddTT, SubTT, MulTT, AddTT, SubTT, MulTT, DivTT};
    const u8 slow_binary[] = {DivTT, DivTT, AddTT, SubTT, MulTT, DivTT, DivTT, AddTT, SubTT, MulTT};
    const u8 fast_unary[] = {NegT, CopyT, NegT, CopyT, ExpT, LogT};
    const u8 slow_unary[] = {ExpT, LogT, NegT, CopyT, ExpT, LogT};
    const u8* const binary = slow ? slow_binary : fast_binary;
    const u8* const unary = slow ? slow_unary : fast_unary;
    auto binary_op = [&] { return binary[rng() % 10]; };
    auto unary_op = [&] { return unary[rng() % 6]; };
    for (int i = 0; i < ops; ++i) {
        const unsigned pick = rng() % 16;
        const Rec x = live[rng() % live.size()];
        Rec r{0, 0.0};
        if (pick < 6) {
            r = m.op(binary_op(), x, live[rng() % live.size()], 1.25);
        } else if (pick < 8) {
            const Rec other = rng() % 2 ? lane : ModelRecorder::passive(rng() % 2 ? (zeros ? -0.0 : 1.5) : 0.75);
            r = rng() % 2 ? m.op(binary_op(), x, other, 1.5) : m.op(binary_op(), other, x, 1.5);
        } else if (pick < 9) {
            r = m.op(binary_op(), x, x, 0.5);
        } else if (pick < 13) {
            r = m.op(unary_op(), x, 0.5);
        } else if (live.size() > 10) {
            const size_t k = 6 + rng() % (live.size() - 6);
            const Rec dead = live[k];
            live.erase(live.begin() + static_cast<long>(k));
            m.release(dead);
            if (rng() % 2) op_record_append(m.tape(), DeallocVar, dead.code, 0, 0, nullptr);
        }
        if (r.code) live.push_back(r);
    }
    return m.stop();
}

// Planes for the planned walks: edge values everywhere (seeds 1-6), or values near 1 with one
// NaN seed with a payload on the result of the tape's last record (seeds 7-10), so that the NaN
// keeps its payload wherever it goes.
template <class K>
Workspace<K> planned_start(Tape* tape, u64 seed) {
    using E = typename K::E;
    using U = std::conditional_t<sizeof(E) == 8, u64, u32>;
    std::mt19937_64 rng(seed * 13);
    Workspace<K> start(tape);
    fill_edge_planes(start, rng);
    if (seed % 2)
        for (int b : {1, 5}) start.flags.planes[b] = nullptr;
    if (seed <= 6) return start;
    fill_near_one(start, rng);
    const TapeChunk* last = tape->chunks.data[tape->chunks.size - 1];
    const u64 slot = op_record_unpack(last->data + last->size - 16).result >> 4;
    start.flag_store[7][slot] = 1;
    const U bits = sizeof(E) == 8 ? U(0x7FF0000000000000ull | (seed % 2 ? 0x0008000000000000ull : 0) | 0x12345)
                                  : U(0x7F800000u | (seed % 2 ? 0x00400000u : 0) | 0x1234);
    std::memcpy(reinterpret_cast<E*>(start.adj_store[7].data()) + slot, &bits, sizeof(E));
    return start;
}

// A form planned from one walk's flags: a walk from those flags follows the plan (in either of
// its loops) and gives the bits of the walk that tests the flags (a lone NaN with its payload), of
// the record walk and of the general rules; a walk from other flags, or over a run of chunks, tests the flags. Tapes with
// taps or other records get no plan.
TYPED_TEST(FormWalk, PlannedWalkGivesTheFlagWalksBits) {
    using K = TypeParam;
    for (u64 seed = 1; seed <= 10; ++seed) {
        for (bool vector_unit : {false, true}) {
            // Seeds 3, 6 and 9: the loop for forms heavy in divides, exp and log.
            const bool slow = seed % 3 == 0;
            Tape* tape = record_common_model(seed, 1024, 1200, seed <= 6, slow);
            ASSERT_NE(tape, nullptr);
            const u64 chunks = tape->chunks.size;
            ASSERT_GT(chunks, 4u);
            Workspace<K> start = planned_start<K>(tape, seed);
            Workspace<K> other = clone(start);
            std::mt19937_64 rng(seed);
            other.flag_store[7][1 + rng() % (other.flag_store[7].size() - 1)] ^= 1;
            const NaNs nans = seed <= 6 ? NaNs::kAny : NaNs::kPayload;
            const std::string where = "seed " + std::to_string(seed) + (vector_unit ? " (vector)" : "");
            const u64 ranges[][2] = {{0, chunks}, {1, chunks}, {0, chunks - 1}};
            for (const auto& range : ranges) {
                for (Workspace<K>* from : {&start, &other, &start}) {
                    Workspace<K> planned = clone(*from), flagged = clone(*from), records = clone(*from),
                                 general = clone(*from);
                    if (!reverse_ops_one_lane<K>(tape, planned.v, planned.d, &planned.flags, range[0], range[1],
                                                 OneLaneWalk::kPlanned, vector_unit)) {
                        VEXAPI_Ctl_FreeTape(tape);
                        GTEST_SKIP() << vexa_test::host_skip_text(vexa_test::HostIsa::Avx2, "the vector build of the walks");
                    }
                    const ReverseForm* form = reverse_form_get(tape);
                    ASSERT_NE(form, nullptr);
                    ASSERT_GT(form->plan_slots, 0u) << where;
                    ASSERT_EQ(form->plan_slow_rules, slow) << where;
                    // Planned from the first walk's flags, those of `start`.
                    EXPECT_EQ(reverse_form_plan_fits(form, tape, from->flags.planes[7], range[0], range[1]),
                              from == &start && range[0] == 0 && range[1] == chunks)
                        << where;
                    reverse_ops_one_lane<K>(tape, flagged.v, flagged.d, &flagged.flags, range[0], range[1],
                                            OneLaneWalk::kForm, vector_unit);
                    reverse_ops_one_lane<K>(tape, records.v, records.d, &records.flags, range[0], range[1],
                                            OneLaneWalk::kRecords, vector_unit);
                    reverse_ops_one_lane<K>(tape, general.v, general.d, &general.flags, range[0], range[1],
                                            OneLaneWalk::kGeneral, false);
                    const std::string at = where + " chunks " + std::to_string(range[0]) + ".." +
                                           std::to_string(range[1]) + (from == &other ? " other flags" : "");
                    EXPECT_EQ(first_difference(planned, flagged, nans), "") << at << ": against the form";
                    EXPECT_EQ(first_difference(planned, records, nans), "") << at << ": against the records";
                    EXPECT_EQ(first_difference(planned, general, NaNs::kAny), "") << at << ": against the rules";
                }
            }
            VEXAPI_Ctl_FreeTape(tape);
        }
    }
    // No plan: a record without a common rule, adjoint taps.
    for (bool taps : {false, true}) {
        Tape* tape = taps ? record_model(7, 1024, 900, true) : record_model(8, 1024, 900);
        std::mt19937_64 rng(9);
        Workspace<K> ws(tape);
        fill_edge_planes(ws, rng);
        reverse_ops_one_lane<K>(tape, ws.v, ws.d, &ws.flags, 0, tape->chunks.size, OneLaneWalk::kPlanned, false);
        const ReverseForm* form = reverse_form_get(tape);
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->plan_slots, 0u) << (taps ? "taps" : "other records");
        VEXAPI_Ctl_FreeTape(tape);
    }
}

}  // namespace
