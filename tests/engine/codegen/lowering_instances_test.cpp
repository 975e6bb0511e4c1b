// The 21 lowering instances on the emulator profiles of their generators: random tapes lowered
// segment by segment under the variant the driver's choice gives, run between interpreted segments
// and compared bit for bit with the interpreter; a wrong variant caught by the checker; the text
// and machine-code instances making the same calls; the mask pools' eviction points and the C
// instance's integer and final stores; the variant tables at each rule's boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <tuple>
#include <string>
#include <vector>

#include "codegen/lowering_instances.h"
#include "emu/emu_processor.h"
#include "lowering_proof_tape.h"

using namespace vexang;
using namespace vexang::emu;
using namespace vexang::testing_support;

namespace {

using LowerFn = bool (*)(EmuProcessor&, const char*, const Tape*, u64, u64, LastUseCache*);

// An instance, the generator family it serves and its pools (an empty mask range: masks among the
// values).
struct Instance {
    // The function's own name, turned into a string by the table macro, so a failure message names
    // the exact instance.
    const char* name;
    EmuFamily family;
    // Families with a single instance keep 0 here, which is also what driver_choice passes when it
    // has no variant to choose.
    u8 variant;  // 0: the generator has one instance
    LowerFn lower;
    // Both ends are inclusive register numbers, so 4 to 14 is a pool of eleven. A first above its
    // last, as in 1 to 0, is the empty range that pools_left_alone has to recognise.
    u16 value_first, value_last, mask_first, mask_last;
};
// Each row takes the address of the lowering template instantiated for EmuProcessor, so all
// instances share the one LowerFn signature and can be called through the table.
#define I_(fn, fam, v, vf, vl, mf, ml) {#fn, EmuFamily::fam, v, &fn<EmuProcessor>, vf, vl, mf, ml}
// The ranges repeat by hand what each instance is expected to use. A change to an instance's pools
// must be made here too, or the overwrite and eviction checks below test the wrong registers.
// Family and variant together must stay unique, because instance_of returns the first match.
const Instance kInstances[] = {
    I_(lower_segment_x64_jit_v1, BinAvx2, 1, 1, 14, 1, 0),
    I_(lower_segment_x64_jit_v2, BinAvx2, 2, 2, 14, 1, 0),
    I_(lower_segment_x64_jit_v3, BinAvx2, 3, 4, 14, 1, 0),
    I_(lower_segment_x64_jit_v4, BinAvx2, 4, 6, 14, 1, 0),
    I_(lower_segment_avx2_asm_v1, AsmAvx2, 1, 1, 14, 1, 0),
    I_(lower_segment_avx2_asm_v2, AsmAvx2, 2, 2, 14, 1, 0),
    I_(lower_segment_avx2_asm_v3, AsmAvx2, 3, 4, 14, 1, 0),
    I_(lower_segment_avx2_asm_v4, AsmAvx2, 4, 6, 14, 1, 0),
    I_(lower_segment_avx512_asm_v1, AsmAvx512, 1, 1, 31, 1, 7),
    I_(lower_segment_avx512_asm_v2, AsmAvx512, 2, 2, 31, 1, 7),
    I_(lower_segment_avx512_asm_v3, AsmAvx512, 3, 4, 31, 1, 7),
    I_(lower_segment_avx512_asm_v4, AsmAvx512, 4, 4, 31, 4, 7),
    I_(lower_segment_avx512_asm_v5, AsmAvx512, 5, 6, 31, 4, 7),
    I_(lower_segment_avx512_jit_v1, BinAvx512, 1, 1, 31, 1, 7),
    I_(lower_segment_avx512_jit_v2, BinAvx512, 2, 2, 31, 1, 7),
    I_(lower_segment_avx512_jit_v3, BinAvx512, 3, 4, 31, 1, 7),
    I_(lower_segment_avx512_jit_v4, BinAvx512, 4, 4, 31, 4, 7),
    I_(lower_segment_avx512_jit_v5, BinAvx512, 5, 6, 31, 4, 7),
    I_(lower_segment_c, CPack, 0, 1, 31, 1, 15),
    I_(lower_segment_arm64_asm, AsmArm64, 0, 7, 31, 1, 0),
    I_(lower_segment_arm64_jit, BinArm64, 0, 7, 31, 1, 0),
};
#undef I_

const Instance& instance_of(EmuFamily family, u8 variant) {
    for (const Instance& i : kInstances)
        if (i.family == family && i.variant == variant) return i;
    // Records the failure without stopping the test. The first row is returned only because the
    // caller needs a valid reference.
    ADD_FAILURE() << "no instance";
    return kInstances[0];
}

bool is_avx2(EmuFamily f) { return f == EmuFamily::BinAvx2 || f == EmuFamily::AsmAvx2; }
bool is_avx512(EmuFamily f) { return f == EmuFamily::BinAvx512 || f == EmuFamily::AsmAvx512; }

// The instance the family's compile driver takes for a segment.
const Instance& driver_choice(const EmuProfile& p, const Tape* t, u64 begin, u64 end) {
    // The facts are gathered from the segment alone, so two segments of one tape can get different
    // variants. Families outside AVX2 and AVX-512 keep variant 0.
    SegmentVariantFacts f;
    EXPECT_TRUE(segment_variant_facts(t, begin, end, &f));
    u8 v = 0;
    if (is_avx2(p.family)) v = choose_avx2_variant(f, p.single, p.divless);
    if (is_avx512(p.family)) v = choose_avx512_variant(f, p.single, p.divless);
    return instance_of(p.family, v);
}

// Whether the program's operations leave the instance's pools alone (the profile's overwrite lists).
bool pools_left_alone(const EmuProcessor& e, const Instance& in) {
    // Overwrites are gathered over the whole program as bit sets, one bit per register, so a
    // single intersection with the pool range answers for all instructions at once.
    u64 v = 0, m = 0;
    for (const EmuInstr& x : e.program()) {
        v |= x.clobber_v;
        m |= x.clobber_m;
    }
    // Builds the bit set for an inclusive range: 4 to 14 gives 0x7FFF with the low four bits
    // removed, 0x7FF0. A last register of 63 or more takes all ones directly, since shifting a
    // 64-bit value by 64 is undefined.
    const auto range = [](u16 first, u16 last) {
        return first > last ? u64{0} : ((last >= 63 ? ~u64{0} : (u64{1} << (last + 1)) - 1) & ~((u64{1} << first) - 1));
    };
    const u64 vr = range(in.value_first, in.value_last);
    // Mask overwrites count only when the instance has a mask range and the profile has a mask
    // file; otherwise the masks live among the values and the value range already covers them.
    const u64 mr = in.mask_last >= in.mask_first && e.profile().mask_file ? range(in.mask_first, in.mask_last) : 0;
    return (v & vr) == 0 && (m & mr) == 0;
}

template <class K>
void set_inputs(PoisonedWorkspace<K>& ws, const RandomTape& m) {
    // Poisoning comes before the inputs are written, and with the same argument for the reference
    // and the tested workspace, so both start from the same state and a later difference comes
    // from the kernels.
    ws.poison(7);
    // The first two inputs get a different edge value in each lane, while the third is set in lane
    // 0 only.
    for (int l = 0; l < K::W; ++l) {
        ws.set_value(m.cx, l, static_cast<typename K::E>(kEdge[l]));
        ws.set_value(m.cy, l, static_cast<typename K::E>(kEdge2[l]));
    }
    ws.set_value(m.cs, 0, static_cast<typename K::E>(-1.5));
}

// ---- the random-tape proof over every instance ------------------------------------------------------

template <class K>
int prove_profile(const EmuProfile& base, u64 seed) {
    // The tape depends on the seed, so a failing combination can be reproduced from the seed in
    // the message.
    RandomTape m(seed, 300, GenOptions{.discrete = true, .arrays = true});
    Tape* t = m.rec.tape;
    PoisonedWorkspace<K> ref(t);
    set_inputs(ref, m);
    // The interpreter runs all segments once to give the reference. The last segment index is
    // inclusive, hence the minus one.
    VEXAPI_Ctl_ForwardRangeWS(t, ref.v, ref.d, &ref.flags, base.workspace_kind, 0, m.segments - 1, nullptr);
    // Built once for the whole tape and handed to each lowering in this function; the later tests
    // pass null instead, so both ways of calling the instances are exercised.
    LastUseCache cache;
    EXPECT_TRUE(cache.build(t));
    int kernels = 0;
    const bool x86 = is_avx2(base.family) || is_avx512(base.family);
    for (const u64 limit : {u64{0}, u64{1}}) {
        if (limit && !base.has_chunks) continue;
        for (const bool divless : {false, true}) {
            // Only the x86 variant choice takes divless in driver_choice, so the other families
            // run the loop once.
            if (divless && !x86) continue;
            // With 1 each segment is lowered; with 2 only the even ones are, and the odd ones are
            // interpreted. The second form makes values cross between kernels and interpreter
            // through the workspace in both directions, so a missing store or a stale load shows
            // up.
            for (const u64 every : {u64{1}, u64{2}}) {
                const std::string what = "seed " + std::to_string(seed) + " limit " + std::to_string(limit) +
                                         " divless " + std::to_string(divless) + " every " + std::to_string(every);
                EmuProfile p = base;
                p.chunk_limit = limit;
                p.divless = divless;
                // A fresh workspace for each combination, so results left by an earlier one cannot
                // hide a value that a kernel failed to write.
                PoisonedWorkspace<K> ws(t);
                set_inputs(ws, m);
                for (u64 seg = 0; seg < m.segments; ++seg) {
                    bool ran = false;
                    if (seg % every == 0) {
                        const auto [begin, end] = segment_range(t, seg);
                        const Instance& in = driver_choice(p, t, begin, end);
                        // One processor per segment: the calls, issues and program it collects
                        // must belong to this kernel alone.
                        EmuProcessor e(p);
                        e.set_pool_count(VEXAPI_Ctl_TapeConstantsCount(t));
                        EXPECT_TRUE(in.lower(e, "vexang_seg", t, begin, end, &cache)) << what << " " << in.name;
                        EXPECT_TRUE(e.issues().empty()) << what << " " << in.name << "\n" << e.issues_text();
                        EXPECT_TRUE(pools_left_alone(e, in)) << what << " " << in.name << " segment " << seg;
                        // A lowering the processor marks as failed is not run. The segment then
                        // goes to the interpreter, so the segments after it still get proper
                        // inputs, and it is left out of the kernel count.
                        if (!e.failed()) {
                            EXPECT_TRUE(e.run(ws.v, ws.d)) << what << " " << in.name << " segment " << seg << "\n"
                                                           << e.issues_text();
                            ran = true;
                            ++kernels;
                        }
                    }
                    // Runs just this one segment, the index being given as both first and last.
                    if (!ran) VEXAPI_Ctl_ForwardRangeWS(t, ws.v, ws.d, &ws.flags, p.workspace_kind, seg, seg, nullptr);
                }
                // The comparison comes after the last segment, over the workspace as kernels and
                // interpreter left it together. An empty string means no difference was found.
                EXPECT_EQ(first_difference<K>(ref, ws, compared_codes(t, segment_range(t, 0).second)), "") << what;
            }
        }
    }
    return kernels;
}

class InstanceProof : public ::testing::TestWithParam<u8> {};

TEST_P(InstanceProof, DriverChosenInstancesMatchTheInterpreter) {
    const EmuProfile p = emu_profile(GetParam());
    ASSERT_NE(p.kind, 0xFF);
    int kernels = 0;
    // The kind object is passed only for its type, which fixes the element type and lane count
    // that prove_profile is compiled for.
    for (u64 seed : {1u, 2u, 3u})
        with_workspace_kind(p.workspace_kind, [&](auto k) { kernels += prove_profile<decltype(k)>(p, seed); });
    ::testing::Test::RecordProperty("kernels", kernels);
    // Without this a profile whose lowerings all failed would pass by comparing the interpreter
    // with itself. Profiles with single set are not held to it; their count is only recorded.
    if (!p.single) {
        EXPECT_GT(kernels, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(AllProfiles, InstanceProof, ::testing::ValuesIn(kEmuKinds),
                         [](const ::testing::TestParamInfo<u8>& i) { return "kind" + std::to_string(i.param); });

// ---- choosing wrong is caught ------------------------------------------------------------------

// x live across a second op that needs scratch registers below the chosen variant's pools.
struct HeldAcross {
    PublicRecording rec;
    // A deque, because the tape is recorded against the addresses of these integers and push_back
    // on a deque leaves references to existing elements valid.
    std::deque<int64_t> ints;
    std::vector<double> table = {1.0, 2.0, 3.0, 4.0};
    Tape* tape = nullptr;
    // Records a = x * x, then s as either the sine of x or a table element, then d = (a + s) * x.
    // Both x and a are needed after s is computed, so their registers must survive that operation.
    explicit HeldAcross(bool array) {
        double* x = rec.cell(0.7);
        VEXAPI_MarkAsInput(x);
        double* a = rec.cell(0.49);
        VEXAPI_Mtt(x, x, a);
        double* s = rec.cell(0.0);
        if (array) {
            // The index comes from rounding x, 0.7 to 1, which is inside the table's range of 1 to
            // 4.
            ints.push_back(1);
            VEXAPI_iIntRoundFromDouble(x, &ints.back());
            VEXAPI_iIntArrayGetD(table.data(), 1, 4, &ints.back(), s);
        } else {
            VEXAPI_Sint(x, s);
        }
        double* c = rec.cell(0.0);
        VEXAPI_Att(a, s, c);
        double* d = rec.cell(0.0);
        VEXAPI_Mtt(c, x, d);  // x, in the first pool register, read after the op
        VEXAPI_MarkAsOutput(d);
        tape = rec.stop();
    }
};

TEST(InstanceChoice, AWrongVariantIsReportedByTheChecker) {
    // Each row gives a profile kind, whether the tape uses the array lookup instead of the sine,
    // and the variant that is too low for it. The AVX2 kinds are tested with the sine, the AVX-512
    // kinds with the lookup.
    for (const auto& [kind, array, wrong] : {std::tuple{u8{11}, false, u8{1}}, std::tuple{u8{3}, false, u8{1}},
                                             std::tuple{u8{19}, true, u8{1}}, std::tuple{u8{4}, true, u8{1}}}) {
        HeldAcross h(array);
        const EmuProfile p = emu_profile(kind);
        with_workspace_kind(p.workspace_kind, [&](auto k) {
            using K = decltype(k);
            for (const bool right : {true, false}) {
                const Instance& in = right ? driver_choice(p, h.tape, 0, ~u64{0}) : instance_of(p.family, wrong);
                // Makes sure the driver's choice differs from the wrong variant; if they were
                // equal, the second round would prove nothing.
                EXPECT_EQ(right, in.variant != wrong) << in.name;
                EmuProcessor e(p);
                // Lowering has to succeed for the wrong variant as well, since the error is meant
                // to show only when the program runs. A failed assertion here leaves the lambda,
                // not the test, so the next row is still tried.
                ASSERT_TRUE(in.lower(e, "vexang_seg", h.tape, 0, ~u64{0}, nullptr));
                ASSERT_FALSE(e.failed()) << in.name;
                PoisonedWorkspace<K> ws(h.tape);
                // Only the verdict of the run matters here, so no inputs are set and no values are
                // compared. The next check reaches the same verdict from the overwrite lists,
                // without running anything.
                EXPECT_EQ(right, e.run(ws.v, ws.d)) << in.name << "\n" << e.issues_text();
                EXPECT_EQ(right, pools_left_alone(e, in)) << in.name;
            }
        });
    }
}

// Every instance frames its kernel with its generator's counts, and only the chunking ones ask
// the chunk question.
TEST(InstanceCalls, FramingAndChunkQueries) {
    HeldAcross h(false);
    for (const Instance& in : kInstances) {
        // One profile kind stands for each family, and the same kinds are used in the tests below.
        // A new family would fall through to 13, so it needs its own branch.
        const u8 kind = in.family == EmuFamily::BinAvx2     ? 11
                        : in.family == EmuFamily::AsmAvx2   ? 3
                        : in.family == EmuFamily::AsmAvx512 ? 4
                        : in.family == EmuFamily::BinAvx512 ? 19
                        : in.family == EmuFamily::CPack     ? 0
                        : in.family == EmuFamily::AsmArm64  ? 7
                                                            : 13;
        EmuProcessor e(kind);
        ASSERT_TRUE(in.lower(e, "k", h.tape, 0, ~u64{0}, nullptr)) << in.name;
        const bool x86_values = in.family == EmuFamily::BinAvx2 || in.family == EmuFamily::AsmAvx2;
        // The value pools in kInstances end one below the first count: 14 under 15 and 31 under
        // 32. The mask pools do the same with the second count, 7 under 8 and 15 under 16, where
        // the instance has one.
        const char* framing = x86_values                          ? "begin_kernel(\"k\", 15, 15, 0)"
                              : is_avx512(in.family)              ? "begin_kernel(\"k\", 32, 8, 0)"
                              : in.family == EmuFamily::CPack     ? "begin_kernel(\"k\", 32, 16, 0)"
                                                                  : "begin_kernel(\"k\", 32, 15, 0)";
        EXPECT_EQ(e.calls().front(), framing) << in.name;
        const bool chunking = in.family == EmuFamily::BinAvx2 || in.family == EmuFamily::AsmArm64 ||
                              in.family == EmuFamily::BinArm64;
        // A call matches when the prefix is found at position 0, which is how call names are
        // tested throughout these tests.
        const bool asked = std::any_of(e.calls().begin(), e.calls().end(),
                                       [](const std::string& c) { return c.rfind("would_overflow_chunk(", 0) == 0; });
        EXPECT_EQ(asked, chunking) << in.name;
    }
}

// ---- golden call sequences -----------------------------------------------------------------------

std::string joined(const std::vector<std::string>& calls, bool machine_code_form) {
    std::string s;
    for (std::string c : calls) {
        // Applied to the machine-code side only. Chunk queries are dropped and the integer select
        // is renamed, the two differences allowed between the forms; any other difference in name,
        // argument or order makes the strings unequal.
        if (machine_code_form) {
            if (c.rfind("would_overflow_chunk(", 0) == 0) continue;
            // The replaced length, 20, is that of the prefix including its parenthesis, so the
            // arguments stay as they were.
            if (c.rfind("select_by_index_int(", 0) == 0) c.replace(0, 20, "select_by_index(");
        }
        s += c + "\n";
    }
    return s;
}

TEST(InstanceCalls, TextInstancesMakeTheMachineCodeInstancesCalls) {
    // These counters guard against a test that passes because the random tapes never contained the
    // cases it is about.
    u64 int_selects = 0, iblends = 0, segments = 0;
    for (u64 seed : {1u, 2u, 3u, 4u}) {
        RandomTape m(seed, 300, GenOptions{.discrete = true, .arrays = true});
        Tape* t = m.rec.tape;
        for (u64 seg = 0; seg < m.segments; ++seg) {
            const auto [begin, end] = segment_range(t, seg);
            ++segments;
            // All variants are forced here, not just the one the driver would take. That is fine
            // because only the calls are compared and nothing is run. AVX2 stops at 4, AVX-512
            // goes to 5.
            for (u8 v = 1; v <= 5; ++v) {
                // AVX2: text against machine code with chunking off.
                if (v <= 4) {
                    EmuProcessor jit(u8{11}), text(u8{3});
                    ASSERT_TRUE(instance_of(EmuFamily::BinAvx2, v).lower(jit, "k", t, begin, end, nullptr));
                    ASSERT_TRUE(instance_of(EmuFamily::AsmAvx2, v).lower(text, "k", t, begin, end, nullptr));
                    EXPECT_EQ(joined(text.calls(), false), joined(jit.calls(), true)) << "avx2 v" << int(v);
                    EXPECT_EQ(text.dump().find("iblend("), std::string::npos);
                    EXPECT_EQ(jit.dump().find("iblend("), std::string::npos);
                }
                EmuProcessor jit(u8{19}), text(u8{4});
                ASSERT_TRUE(instance_of(EmuFamily::BinAvx512, v).lower(jit, "k", t, begin, end, nullptr));
                ASSERT_TRUE(instance_of(EmuFamily::AsmAvx512, v).lower(text, "k", t, begin, end, nullptr));
                EXPECT_EQ(joined(text.calls(), false), joined(jit.calls(), true)) << "avx512 v" << int(v);
                // Counted on the machine-code side before any renaming, because joined hides this
                // name.
                for (const std::string& c : jit.calls()) int_selects += c.rfind("select_by_index_int(", 0) == 0;
                for (const std::string& c : jit.calls()) iblends += c.rfind("iblend(", 0) == 0;
            }
            // 58/59 become iblend on AVX-512 only; C and AArch64 blend.
            for (u8 kind : {u8{0}, u8{7}, u8{13}}) {
                // These families have one instance each, so driver_choice ends at variant 0
                // whatever the segment holds.
                EmuProcessor e(kind);
                ASSERT_TRUE(driver_choice(e.profile(), t, begin, end).lower(e, "k", t, begin, end, nullptr));
                EXPECT_EQ(e.dump().find("iblend("), std::string::npos);
            }
        }
    }
    EXPECT_GT(int_selects, 0u);
    EXPECT_GT(iblends, 0u);
    EXPECT_GT(segments, 8u);
}

// n live bools x < c_i, then all of them read in order by a chain of ands.
struct LiveBools {
    PublicRecording rec;
    // Must keep its elements in place while growing, since the tape and the pointers in b refer to
    // them.
    std::deque<bool> bools;
    Tape* tape = nullptr;
    explicit LiveBools(int n) {
        double* x = rec.cell(0.5);
        VEXAPI_MarkAsInput(x);
        std::vector<bool*> b;
        for (int i = 0; i < n; ++i) {
            bools.push_back(false);
            VEXAPI_CmpLT(x, rec.cell(0.1 * i), reinterpret_cast<bool*>(&bools.back()));
            b.push_back(reinterpret_cast<bool*>(&bools.back()));
        }
        bool* acc = b[0];
        // The first and reads b[0] and b[1], and each later one reads the next bool, so no compare
        // result is finished with before the last compare. That puts n bools live at once.
        for (int i = 1; i < n; ++i) {
            bools.push_back(false);
            VEXAPI_BoolAnd(acc, b[i], reinterpret_cast<bool*>(&bools.back()));
            acc = reinterpret_cast<bool*>(&bools.back());
        }
        tape = rec.stop();
    }
    // store_bool calls before the last compare: evictions of bools still needed.
    static size_t early_stores(const EmuProcessor& e) {
        // The running store count is copied at each compare, so the value left at the end is the
        // count at the last one, and stores made later, such as those at the kernel's end, are
        // ignored. With a pool of 7 and 8 bools, the eighth compare has to evict one, giving 1.
        size_t n = 0, stores = 0;
        for (const std::string& c : e.calls()) {
            stores += c.rfind("store_bool(", 0) == 0;
            if (c.rfind("cmp_lt(", 0) == 0) n = stores;
        }
        return n;
    }
};

TEST(InstanceCalls, MaskPoolsEvictAtTheirSize) {
    struct Row {
        EmuFamily family;
        u8 kind;
        u8 variant;
        // Must agree with the mask range in kInstances: 1 to 7 is 7, 4 to 7 is 4, 1 to 15 is 15.
        int pool;  // mask registers in the pool
    };
    for (const Row r : {Row{EmuFamily::BinAvx512, 19, 1, 7}, Row{EmuFamily::AsmAvx512, 4, 3, 7},
                        Row{EmuFamily::BinAvx512, 19, 4, 4}, Row{EmuFamily::AsmAvx512, 4, 5, 4},
                        Row{EmuFamily::CPack, 0, 0, 15}}) {
        const Instance& in = instance_of(r.family, r.variant);
        // Tests both sides of the boundary: a count equal to the pool must fit without a store,
        // and one more must cost exactly one.
        for (const int n : {r.pool, r.pool + 1}) {
            LiveBools b(n);
            EmuProcessor e(r.kind);
            ASSERT_TRUE(in.lower(e, "k", b.tape, 0, ~u64{0}, nullptr));
            EXPECT_EQ(LiveBools::early_stores(e), n > r.pool ? 1u : 0u) << in.name << " " << n << "\n" << e.dump();
            // Masks only in the pool (and the scratch mask 0).
            for (const EmuInstr& x : e.program()) {
                // The role string runs parallel to the register array: position i tells what kind
                // of operand r[i] is, and both m and M stand for masks.
                const char* roles = emu_op_roles(x.op);
                for (int i = 0; roles[i]; ++i) {
                    if ((roles[i] == 'm' || roles[i] == 'M') && x.r[i] != 0) {
                        EXPECT_TRUE(x.r[i] >= in.mask_first && x.r[i] <= in.mask_last) << in.name << " " << x.r[i];
                    }
                }
            }
            PoisonedWorkspace<KindAvx512F64> ws(b.tape);
            // The C row, kind 0, ends with the call checks; only the AVX-512 rows are run on this
            // workspace.
            if (r.kind != 0) {
                EXPECT_TRUE(e.run(ws.v, ws.d)) << e.issues_text();
            }
        }
    }
}

TEST(InstanceCalls, CInstanceIntegersAndFinalStores) {
    PublicRecording rec;
    std::deque<int64_t> ints;
    std::deque<bool> bools;
    double* x = rec.cell(1.5);
    VEXAPI_MarkAsInput(x);
    ints.push_back(0);
    int64_t* n = &ints.back();
    VEXAPI_iIntRoundFromDouble(x, n);
    bools.push_back(false);
    bool* c = reinterpret_cast<bool*>(&bools.back());
    VEXAPI_CmpLT(x, rec.cell(2.0), c);
    double* y = rec.cell(2.25);
    VEXAPI_Mtt(x, x, y);
    // Splits the tape in two, so the integer, the bool and y are all live across the boundary and
    // segment 0 has to store them.
    VEXAPI_CheckPoint();
    // Segment 1 reads all three.
    ints.push_back(0);
    VEXAPI_iIntAtt(n, n, &ints.back());
    bools.push_back(false);
    VEXAPI_BoolNot(c, reinterpret_cast<bool*>(&bools.back()));
    VEXAPI_Att(y, y, rec.cell(0.0));
    Tape* t = rec.stop();
    ASSERT_EQ(t->checkpoints.size, 1u);
    // Segment 0: the integer is stored with store_int; the final stores are values ascending, then masks.
    EmuProcessor e(u8{0});
    ASSERT_TRUE(lower_segment_c(e, "k", t, segment_range(t, 0).first, segment_range(t, 0).second));
    std::vector<std::string> stores;
    // Keeps each store's name and register and cuts the rest at the first comma, so the expected
    // list fixes order and registers but not the workspace position.
    for (const std::string& c : e.calls())
        if (c.rfind("store_", 0) == 0) stores.push_back(c.substr(0, c.find(',')));
    // x (r1) is an input, clean; n in r2, the constant 2.0 in r3, y in r4, the bool in m1.
    EXPECT_EQ(stores, (std::vector<std::string>{"store_int(2", "store_v(4", "store_bool(1"}));
    // Segment 1: the integer comes back with load_int.
    EmuProcessor f(u8{0});
    ASSERT_TRUE(lower_segment_c(f, "k", t, segment_range(t, 1).first, segment_range(t, 1).second));
    // Registers are handed out afresh in each segment: n was in r2 in segment 0 and comes back in
    // r1. Position 0 also requires this load to be the first line of the dump.
    EXPECT_EQ(f.dump().rfind("load_int(1, 1, 15)\n", 0), 0u) << f.dump();
    EXPECT_NE(f.dump().find("load_v(3, 2, 7)"), std::string::npos) << f.dump();
}

// ---- the variant tables ------------------------------------------------------------------------------

SegmentVariantFacts facts(std::initializer_list<u8> ops, bool live_lower_bound = false) {
    // Builds facts without a tape. The lower-bound flag is given by hand because an opcode alone
    // does not tell whether the array is live.
    SegmentVariantFacts f;
    for (u8 op : ops) f.add(op);
    f.live_lower_bound = live_lower_bound;
    return f;
}

TEST(InstanceChoice, VariantTables) {
    struct Row {
        SegmentVariantFacts f;
        bool single, divless;
        u8 avx2, avx512;
    };
    // When several rules apply, the higher variant wins: IsFinite alone gives 1 and 2, but
    // together with a division under divless it gives 4 and 5. Setting single removes the divless
    // effect, as the two DivTT rows with divless show.
    const Row rows[] = {
        {facts({AddTT, MulTT}), false, false, 1, 1},
        {facts({AddTT}), true, false, 1, 2},
        {facts({SinT}), false, false, 4, 5},
        {facts({Expm1T}), false, false, 4, 5},
        {facts({Log1pT}), false, false, 1, 1},  // not a routine call of these generators
        {facts({CbrtT}), true, false, 4, 2},
        {facts({SqrtT, FloorT}), false, false, 1, 1},
        {facts({DivTT}), false, false, 1, 1},
        {facts({DivTT}), false, true, 4, 5},
        {facts({DivTT}), true, true, 1, 2},
        {facts({LowerBound}), false, false, 3, 4},        // over a passive table (kind 0)
        {facts({LowerBound}, true), false, false, 4, 5},  // over live elements
        {facts({ArrayGetI1}), false, false, 3, 4},
        {facts({ArrayGetD0, iIntRound}), false, false, 3, 4},
        {facts({ArrayGetD0}), true, false, 1, 2},
        {facts({iIntRound}), true, false, 2, 3},
        {facts({iIntRound}), false, false, 1, 2},
        {facts({IsFinite}), false, false, 1, 2},
        {facts({IsInf}), false, false, 1, 2},
        {facts({IsNan}), false, false, 1, 1},
        {facts({IsFinite, DivTT}), false, true, 4, 5},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(choose_avx2_variant(r.f, r.single, r.divless), r.avx2)
            << "avx2 " << r.f.opcodes[0] << " " << r.single << r.divless;
        EXPECT_EQ(choose_avx512_variant(r.f, r.single, r.divless), r.avx512)
            << "avx512 " << r.f.opcodes[0] << " " << r.single << r.divless;
    }
}

// The facts of recorded segments: results that are not live count for nothing; a lower bound's
// descriptor kind decides whether its array is live.
TEST(InstanceChoice, FactsOfRecordedSegments) {
    PublicRecording rec;
    std::deque<int64_t> ints;
    double* x = rec.cell(0.5);
    VEXAPI_MarkAsInput(x);
    // Never made an input or assigned to on the tape, so the search over it has only x as a live
    // operand.
    double passive[3] = {0.0, 1.0, 2.0};
    ints.push_back(0);
    VEXAPI_iIntLowerBound(passive, 1, 3, x, &ints.back());
    double* p = rec.cell(0.0);
    VEXAPI_Sint(passive, p);  // a passive operand: no live result
    VEXAPI_CheckPoint();
    std::vector<double> live = {0.0, 1.0, 2.0};
    // Recording an assignment into one element is enough to make the second array live, even
    // though the other two elements stay passive.
    VEXAPI_Assign(x, &live[1], 0);
    ints.push_back(0);
    VEXAPI_iIntLowerBound(live.data(), 1, 3, x, &ints.back());
    Tape* t = rec.stop();
    SegmentVariantFacts a, b;
    ASSERT_TRUE(segment_variant_facts(t, segment_range(t, 0).first, segment_range(t, 0).second, &a));
    ASSERT_TRUE(segment_variant_facts(t, segment_range(t, 1).first, segment_range(t, 1).second, &b));
    EXPECT_TRUE(a.has(LowerBound));
    EXPECT_FALSE(a.has(SinT));
    EXPECT_FALSE(a.live_lower_bound);
    EXPECT_TRUE(b.has(LowerBound));
    EXPECT_TRUE(b.live_lower_bound);
    // Had the passive sine counted, the first segment would need variant 4, as in the SinT row of
    // the table. The two segments differ only by the live array, which moves the choice from 3 to
    // 4.
    EXPECT_EQ(choose_avx2_variant(a, false, false), 3);
    EXPECT_EQ(choose_avx2_variant(b, false, false), 4);
    // A null tape is answered with false, not a crash.
    EXPECT_FALSE(segment_variant_facts(nullptr, 0, 0, &a));
}

}  // namespace
