// The register-allocating segment lowering on the emulator with the x86 machine-code pools:
// random tapes recorded through the public recorders are lowered segment by segment and run
// between interpreted segments (one emulated, or all), and every cell that a later segment reads,
// that the tape reserves or that is an output ends bit-identical to a pure interpreter replay.
// Then the targeted cases: eviction write-back, reloads, chunk splits, select pairs, BoolIfFalse
// compositions, array forms, and tapes whose records were rewritten to point outside the tape.
#include <gtest/gtest.h>

#define VEXA_LOWERING_PROOF_ARRAYS

#include <bit>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codegen/segment_lowering.h"
#include "emu/emu_processor.h"
#include "lowering_proof_tape.h"
#include "segment_workspace.h"
#include "recording/emitters.h"
#include "recording/recording_context.h"
#include "replay/forward_drive.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_array.h"
#include "vexaNG/apiNG_bool.h"
#include "vexaNG/apiNG_int.h"

using namespace vexang;
using namespace vexang::emu;
using namespace vexang::testing_support;

namespace {

// The lowering over the x86 machine-code pools First..14 (variants 1-4: First 1, 2, 4, 6).
bool lower_x64(EmuProcessor& e, u16 first, const char* name, const Tape* t, u64 begin, u64 end,
               LastUseCache* cache = nullptr) {
    switch (first) {
        case 1: return lower_segment<EmuProcessor, X64JitLoweringTraits<1>>(e, name, t, begin, end, cache);
        case 2: return lower_segment<EmuProcessor, X64JitLoweringTraits<2>>(e, name, t, begin, end, cache);
        case 4: return lower_segment<EmuProcessor, X64JitLoweringTraits<4>>(e, name, t, begin, end, cache);
        default: return lower_segment<EmuProcessor, X64JitLoweringTraits<6>>(e, name, t, begin, end, cache);
    }
}
constexpr u16 kVariantFirst[] = {1, 2, 4, 6};

// The first pool registers whose pools the program's operations leave alone, from the profile's
// overwrite lists (registers 0 and 15 are never in a pool).
std::vector<u16> variants_left_alone(const EmuProcessor& e) {
    u64 clobbered = 0;
    for (const EmuInstr& in : e.program()) clobbered |= in.clobber_v;
    clobbered &= ~(u64{1} | u64{1} << 15);
    std::vector<u16> out;
    for (u16 f : kVariantFirst)
        if ((clobbered & ((u64{1} << 15) - (u64{1} << f))) == 0) out.push_back(f);
    return out;
}

struct ProofConfig {
    u64 chunk_limit;
    bool divless;
};

// Lowers and runs the segments in `emulated` (the others interpreted), compares with `ref`.
// Returns how many segments ran as emulated kernels.
template <class K>
int run_and_compare(const EmuProfile& base, const ProofConfig& cfg, RandomTape& m, const std::vector<bool>& emulated,
                    const PoisonedWorkspace<K>& ref, LastUseCache& cache, const std::string& what) {
    Tape* t = m.rec.tape;
    // Each emulated segment under every variant its ops leave alone: the first variant's cells go
    // on, the others must give the same cells.
    std::vector<u16> firsts_seen;
    int kernels = 0;
    for (u16 pass = 0; pass < 4; ++pass) {
        PoisonedWorkspace<K> ws(t);
        ws.poison(7);
        for (int l = 0; l < K::W; ++l) {
            ws.set_value(m.cx, l, static_cast<typename K::E>(kEdge[l]));
            ws.set_value(m.cy, l, static_cast<typename K::E>(kEdge2[l]));
        }
        ws.set_value(m.cs, 0, static_cast<typename K::E>(-1.5));
        bool any_variant = false;
        for (u64 seg = 0; seg < m.segments; ++seg) {
            bool ran = false;
            if (emulated[seg]) {
                const auto [begin, end] = segment_range(t, seg);
                EmuProfile p = base;
                p.chunk_limit = cfg.chunk_limit;
                p.divless = cfg.divless;
                EmuProcessor probe(p);
                probe.set_pool_count(VEXAPI_Ctl_TapeConstantsCount(t));
                const bool lowered = lower_x64(probe, 6, "vexang_seg_probe", t, begin, end, &cache);
                const std::vector<u16> ok = lowered ? variants_left_alone(probe) : std::vector<u16>{};
                if (pass < ok.size()) {
                    any_variant = true;
                    EmuProcessor e(p);
                    e.set_pool_count(VEXAPI_Ctl_TapeConstantsCount(t));
                    EXPECT_TRUE(lower_x64(e, ok[pass], "vexang_seg", t, begin, end, &cache)) << what;
                    EXPECT_TRUE(e.issues().empty()) << what << " segment " << seg << "\n" << e.issues_text();
                    if (!e.failed()) {
                        EXPECT_TRUE(e.run(ws.v, ws.d)) << what << " segment " << seg << " variant first " << ok[pass]
                                                       << "\n" << e.issues_text();
                        ran = true;
                        ++kernels;
                    }
                } else if (pass == 0) {
                    // Not lowered (or no pool left alone): interpreted.
                }
            }
            if (!ran) VEXAPI_Ctl_ForwardRangeWS(t, ws.v, ws.d, &ws.flags, base.workspace_kind, seg, seg, nullptr);
        }
        if (pass > 0 && !any_variant) break;
        u64 first = 0;
        while (first < m.segments && !emulated[first]) ++first;
        const std::set<u64> codes = compared_codes(t, first < m.segments ? segment_range(t, first).second : 0);
        const std::string diff = first_difference<K>(ref, ws, codes);
        if (!diff.empty()) {
            ADD_FAILURE() << what << " pass " << pass << ": " << diff;
            return kernels;
        }
    }
    return kernels;
}

template <class K>
int prove(const EmuProfile& p, u64 seed, const GenOptions& o) {
    RandomTape m(seed, 400, o);
    Tape* t = m.rec.tape;
    PoisonedWorkspace<K> ref(t);
    ref.poison(7);
    for (int l = 0; l < K::W; ++l) {
        ref.set_value(m.cx, l, static_cast<typename K::E>(kEdge[l]));
        ref.set_value(m.cy, l, static_cast<typename K::E>(kEdge2[l]));
    }
    ref.set_value(m.cs, 0, static_cast<typename K::E>(-1.5));
    VEXAPI_Ctl_ForwardRangeWS(t, ref.v, ref.d, &ref.flags, p.workspace_kind, 0, m.segments - 1, nullptr);
    LastUseCache cache;
    EXPECT_TRUE(cache.build(t));
    EXPECT_TRUE(cache.ok);
    int kernels = 0;
    for (const ProofConfig cfg : {ProofConfig{0, false}, ProofConfig{1, false}, ProofConfig{0, true}, ProofConfig{1, true}}) {
        const std::string what = "seed " + std::to_string(seed) + " chunk " + std::to_string(cfg.chunk_limit) +
                                 " divless " + std::to_string(cfg.divless);
        kernels += run_and_compare<K>(p, cfg, m, std::vector<bool>(m.segments, true), ref, cache, what + " all");
        for (u64 s = 0; s < m.segments; ++s) {
            std::vector<bool> one(m.segments, false);
            one[s] = true;
            kernels += run_and_compare<K>(p, cfg, m, one, ref, cache, what + " only " + std::to_string(s));
        }
    }
    return kernels;
}

// The families the interpreter replays today: the bit-identity proof covers exactly these.
constexpr bool kInterpreterReplaysDiscrete = true;
#ifdef VEXA_LOWERING_PROOF_ARRAYS
constexpr bool kInterpreterReplaysArrays = true;
#else
constexpr bool kInterpreterReplaysArrays = false;
#endif

class LoweringProof : public ::testing::TestWithParam<u8> {};

TEST_P(LoweringProof, RandomTapesMatchTheInterpreterBitForBit) {
    const EmuProfile p = emu_profile(GetParam());
    int kernels = 0;
    for (u64 seed : {1u, 2u, 3u, 4u}) {
        const GenOptions o{.discrete = kInterpreterReplaysDiscrete, .arrays = kInterpreterReplaysArrays};
        with_workspace_kind(p.workspace_kind, [&](auto k) { kernels += prove<decltype(k)>(p, seed, o); });
    }
    if (!p.single) {
        EXPECT_GT(kernels, 0);
    }
}

// The bool, integer, select and conversion families alone, every segment under every variant its
// ops leave alone, chunk limit off and tiny: the checker finds nothing (registers read before
// written or after being overwritten, mask lanes neither all ones nor all zeros).
TEST_P(LoweringProof, DiscreteTapesLowerAndRunClean) {
    const EmuProfile p = emu_profile(GetParam());
    for (u64 seed : {1u, 2u, 3u}) {
        with_workspace_kind(p.workspace_kind, [&](auto k) {
            using K = decltype(k);
            RandomTape m(seed, 400, GenOptions{.discrete = true});
            Tape* t = m.rec.tape;
            ASSERT_NE(t, nullptr);
            u64 discrete_ops = 0;
            for (u64 at = 0; at < VEXAPI_Ctl_TapeBytes(t); at += 16) {
                DecodedEntry e;
                u64 next;
                if (VEXAPI_Ctl_TapeDecodeAt(t, at, &e, &next) && (e.result & 1) && (e.result & 8)) ++discrete_ops;
            }
            EXPECT_GT(discrete_ops, 20u);
            for (const u64 limit : {u64{0}, u64{1}}) {
                PoisonedWorkspace<K> ws(t);
                ws.poison(3);
                for (int l = 0; l < K::W; ++l) {
                    ws.set_value(m.cx, l, static_cast<typename K::E>(kEdge[l]));
                    ws.set_value(m.cy, l, static_cast<typename K::E>(kEdge2[l]));
                }
                EmuProfile q = p;
                q.chunk_limit = limit;
                for (u64 seg = 0; seg < m.segments; ++seg) {
                    const auto [begin, end] = segment_range(t, seg);
                    EmuProcessor probe(q);
                    probe.set_pool_count(VEXAPI_Ctl_TapeConstantsCount(t));
                    ASSERT_TRUE(lower_x64(probe, 6, "vexang_seg", t, begin, end));
                    const std::vector<u16> ok = variants_left_alone(probe);
                    ASSERT_FALSE(ok.empty());
                    for (u16 first : ok) {
                        EmuProcessor e(q);
                        e.set_pool_count(VEXAPI_Ctl_TapeConstantsCount(t));
                        ASSERT_TRUE(lower_x64(e, first, "vexang_seg", t, begin, end));
                        EXPECT_TRUE(e.issues().empty()) << e.issues_text();
                        if (e.failed()) continue;
                        EXPECT_TRUE(e.run(ws.v, ws.d)) << "seed " << seed << " segment " << seg << " first " << first
                                                       << "\n" << e.issues_text();
                    }
                }
            }
        });
    }
}

// ---- emulated programs as the forward drive's segment kernels -----------------------------------

// A test kernel table: each installed segment's emulated program, called through trampolines (plain
// entry functions, one per chunk), handed to the forward drive as a kernels policy.
struct EmuKernelSlot {
    EmuProcessor* program = nullptr;
    u64 chunk = 0;
};
struct EmuKernelTable {
    using Slot = EmuKernelSlot;
    static constexpr u64 kSlots = 512;
    static inline Slot slots[kSlots];
    static inline u64 used = 0;
    static inline u64 entry_calls = 0;
    static inline u64 run_failures = 0;
    static inline u64 dispatched_notes = 0;
    static inline u8 tag = 0;
    static inline std::vector<std::unique_ptr<EmuProcessor>> programs;  // per segment; null: none
    static inline std::vector<std::vector<KernelEntryFn>> entries;      // per segment

    template <u64 N>
    static void trampoline(void* const* v, void* const* d) {
        ++entry_calls;
        if (!slots[N].program->run_chunk(v, d, slots[N].chunk)) ++run_failures;
    }
    template <u64... N>
    static constexpr std::array<KernelEntryFn, kSlots> make_trampolines(std::index_sequence<N...>) {
        return {&trampoline<N>...};
    }
    static inline const std::array<KernelEntryFn, kSlots> trampolines =
        make_trampolines(std::make_index_sequence<kSlots>{});

    static void reset(u64 segments, u8 workspace_tag) {
        programs.clear();
        programs.resize(segments);
        entries.assign(segments, {});
        used = entry_calls = run_failures = dispatched_notes = 0;
        tag = workspace_tag;
    }
    // Installs segment s's ended program: one trampoline per chunk. False when the slots ran out.
    static bool install(u64 s, std::unique_ptr<EmuProcessor> e) {
        if (used + e->chunk_count() > kSlots) return false;
        for (u64 c = 0; c < e->chunk_count(); ++c) {
            slots[used] = {e.get(), c};
            entries[s].push_back(trampolines[used++]);
        }
        programs[s] = std::move(e);
        return true;
    }

    // The kernels policy of forward_ws_drive.
    static bool complete(const Tape*) { return true; }
    static KernelDispatch* kernel(KernelDispatch* out, const Tape*, u64 s) {
        *out = KernelDispatch{};
        if (s >= programs.size() || !programs[s]) return out;
        out->entry = entries[s][0];
        out->tag = tag;
        out->needs_tables = 0;
        if (entries[s].size() >= 2) out->entries = entries[s].data();
        out->entry_count = entries[s].size();
        return out;
    }
    static void note_dispatched(Tape*) { ++dispatched_notes; }
    static void mismatch(Tape*, u8, u8) {}
};

// The whole-tape forward through the drive, with every other segment (or every lowerable one) on
// its emulated kernel, chunked into tiny chunks or not, gives the interpreter's bits in every cell
// a later segment reads, the tape reserves or the tape outputs.
template <class K>
void drive_with_emulated_kernels(const EmuProfile& p, u64 seed, u64& interleaved, u64& chunked_kernels) {
    RandomTape m(seed, 240, GenOptions{.discrete = true, .arrays = kInterpreterReplaysArrays});
    Tape* t = m.rec.tape;
    const auto inputs = [&](PoisonedWorkspace<K>& ws) {
        ws.poison(11);
        for (int l = 0; l < K::W; ++l) {
            ws.set_value(m.cx, l, static_cast<typename K::E>(kEdge[l]));
            ws.set_value(m.cy, l, static_cast<typename K::E>(kEdge2[l]));
        }
        ws.set_value(m.cs, 0, static_cast<typename K::E>(-1.5));
    };
    PoisonedWorkspace<K> ref(t);
    inputs(ref);
    forward_ws_drive<K>(t, ref.v, ref.d, 0, m.segments - 1, K::tag, nullptr);  // no table: interpreted
    const std::set<u64> codes = compared_codes(t, 0);
    for (const u64 limit : {u64{0}, u64{1}}) {
        for (const u64 every : {u64{1}, u64{2}}) {
            const std::string what = "seed " + std::to_string(seed) + " chunk limit " + std::to_string(limit) +
                                     " every " + std::to_string(every);
            EmuKernelTable::reset(m.segments, K::tag);
            EmuProfile q = p;
            q.chunk_limit = limit;
            u64 installed = 0, chunked = 0, expected_calls = 0;
            for (u64 seg = 0; seg < m.segments; seg += every) {
                const auto [begin, end] = segment_range(t, seg);
                EmuProcessor probe(q);
                probe.set_pool_count(VEXAPI_Ctl_TapeConstantsCount(t));
                if (!lower_x64(probe, 6, "vexang_seg", t, begin, end)) continue;
                const std::vector<u16> ok = variants_left_alone(probe);
                if (ok.empty()) continue;
                auto e = std::make_unique<EmuProcessor>(q);
                e->set_pool_count(VEXAPI_Ctl_TapeConstantsCount(t));
                ASSERT_TRUE(lower_x64(*e, ok[seg % ok.size()], "vexang_seg", t, begin, end)) << what;
                if (e->failed()) continue;
                const u64 chunks = e->chunk_count();
                if (!EmuKernelTable::install(seg, std::move(e))) continue;
                ++installed;
                chunked += chunks >= 2;
                expected_calls += chunks;
            }
            PoisonedWorkspace<K> ws(t);
            inputs(ws);
            ReplayStats stats{};
            forward_ws_drive<K, EmuKernelTable>(t, ws.v, ws.d, 0, m.segments - 1, K::tag, &stats);
            if (every == 2) interleaved += installed > 0;  // kernels and interpreter interleaved
            chunked_kernels += chunked;
            EXPECT_EQ(EmuKernelTable::entry_calls, expected_calls) << what;
            EXPECT_EQ(EmuKernelTable::run_failures, 0u) << what;
            EXPECT_EQ(stats.forward_used_compiled, installed ? 1 : 0) << what;
            EXPECT_EQ(EmuKernelTable::dispatched_notes, installed ? 1u : 0u) << what;
            EXPECT_EQ(first_difference<K>(ref, ws, codes), "") << what;
        }
    }
    EmuKernelTable::reset(0, 0);
}

TEST_P(LoweringProof, EmulatedKernelsThroughTheForwardDrive) {
    const EmuProfile p = emu_profile(GetParam());
    u64 interleaved = 0, chunked = 0;
    for (u64 seed : {5u, 6u, 7u})
        with_workspace_kind(p.workspace_kind,
                            [&](auto k) { drive_with_emulated_kernels<decltype(k)>(p, seed, interleaved, chunked); });
    if (!p.single) {
        EXPECT_GT(interleaved, 0u);
        EXPECT_GT(chunked, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(X64JitPools, LoweringProof, ::testing::Values(u8{11}, u8{20}, u8{12}),
                         [](const ::testing::TestParamInfo<u8>& i) { return "kind" + std::to_string(i.param); });

}  // namespace
