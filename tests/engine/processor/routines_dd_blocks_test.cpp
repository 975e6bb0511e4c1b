// Every double-double block, emitted alone, against the vexa_dd_* helper of the lane-math prelude
// it names, bit for bit on random 4-lane operands: each member of every family (a wrong sign-mask
// index shows as a wrong negation), outputs apart from the inputs and in place, with the software
// divide switch off and (in a child process) on.
#include <cmath>
#include <random>
#include <string>

#include <cstdio>
#include <set>

#include "compile/child_process.h"
#include "processor/gnu_tools.h"
#include "math/vexa_pack_engine.h"
#include "processor/routines_harness.h"
#include "processor/x86/routines/dd_blocks.h"

namespace vexang::test {
namespace {

using P = Avx2Pack;
using M = VexaF64MaskFor<P>::type;
using G = RoutineGroup;
using Ctx = MathRoutineEmitContext;

// The same base goes into the emit context and into constant(), so a block and its oracle read the
// same table row for a given index. A wrong entry here would shift both together.
u64 group_base(G g) {
    switch (g) {
        case G::Erf: return kTranscBaseErf;
        case G::InverseHyperbolic: return kTranscBaseInverseHyperbolic;
        case G::InverseTrig: return kTranscBaseInverseTrig;
        case G::Trig: return kTranscBaseTrig;
        case G::Atan2Cbrt: return kTranscBaseAtan2Cbrt;
        case G::Hyperbolic: return kTranscBaseHyperbolic;
        case G::Pow: return kTranscBasePow;
    }
    return 0;
}
// The array is indexed by the enumerator's value, so its order has to follow the declaration of
// RoutineGroup.
const char* group_name(G g) {
    static const char* names[] = {"erf", "inverse hyperbolic", "inverse trig", "trig", "atan2/cbrt", "hyperbolic", "pow"};
    return names[static_cast<int>(g)];
}
constexpr G kAllGroups[] = {G::Erf, G::InverseHyperbolic, G::InverseTrig, G::Trig, G::Atan2Cbrt, G::Hyperbolic, G::Pow};

// The table is built before each read, so no test depends on another having run first. A row is
// four equal doubles and the first one is read: row 22 is at base + 88.
double constant(G g, u32 k) {
    build_transc_const_table();
    return transc_const_table()[group_base(g) + 4 * k];
}
P kc(G g, u32 k) { return P::set1(constant(g, k)); }

// The group's row of 1.0 and two ordinary constants (finite, normal, not 1) to use as operands.
u32 one_index(G g) {
    // The scan has no upper bound and ends only at a row equal to 1.0, so a group passed here must
    // hold one. The reciprocal and divide blocks take this index as their numerator row.
    for (u32 k = 0;; ++k)
        if (constant(g, k) == 1.0) return k;
}
std::pair<u32, u32> constant_pair(G g) {
    if (g == G::Trig) return {36, 37};  // 2 pi as a dd
    u32 found[2], n = 0;
    for (u32 k = 0; n < 2; ++k) {
        const double v = constant(g, k);
        // isnormal drops zeros, infinities, NaN and subnormals. An exponent field above 0x300
        // means a magnitude of at least 2^-254, so a product with the smallest random operand,
        // 2^-150, is still about 2^-404 and its rounding error stays clear of the subnormal range.
        if (std::isnormal(v) && std::fabs(v) != 1.0 && (bits(v) >> 52 & 0x7FF) > 0x300) found[n++] = k;
    }
    return {found[0], found[1]};
}

// Operand words: 's' a plain row, 'd' a dd (two rows), 'p' and 'D' the same but positive, 'm' a
// lane mask in ymm2.
struct Block {
    // Names repeat across groups, so a block is identified by name and group together. The
    // register test also looks up its bound by this name.
    std::string name;
    G group;
    // The oracle and the emitter index these differently when there is a mask. For "mdd" the
    // oracle sees the mask as in[0] and the pairs at in[1] and in[3], while the emitter's rows
    // leave the mask out, so the same pairs start at i[0] and i[2].
    std::string operands;
    bool to_ymm0;  // the result is one value left in ymm0 (nothing stored)
    // in: the rows of the operand words in order; out: the two result rows
    std::function<void(const Ctx&, const u32* out, const u32* in)> emit;
    // Called once per group of four lanes. It must fill o[0], and also o[1] unless to_ymm0 is set,
    // because check_block compares as many words as the block has outputs.
    std::function<void(const std::vector<P>& in, P* out)> oracle;
    // When set, these rows replace the caller's choice of output rows, and the in-place run is
    // skipped because the block would ignore the rows asked for.
    std::vector<u32> fixed_out = {};  // result rows the block fixes itself
};

// Each entry pairs an emitter with the helper it must reproduce. Constants are captured by value,
// since the stored functions are called after the loop that chose the indices has moved on.
std::vector<Block> blocks() {
    std::vector<Block> v;
    auto put = [](P* o, VexaDD<P> r) { o[0] = r.x, o[1] = r.y; };
    auto D = [](const std::vector<P>& in, int i) { return vexa_dd(in[i], in[i + 1]); };
    const G any = G::Trig;  // blocks without a sign mask: the group only places K

    v.push_back({"add2_dd", any, "dd", false,
                 [](const Ctx& c, const u32* o, const u32* i) { emit_dd_add2_dd(c, o[0], o[1], i[0], i[1], i[2], i[3]); },
                 [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_add2_dd(D(in, 0), D(in, 2))); }});
    v.push_back({"add2_ds", any, "ds", false,
                 [](const Ctx& c, const u32* o, const u32* i) { emit_dd_add2_ds(c, o[0], o[1], i[0], i[1], i[2]); },
                 [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_add2_ds(D(in, 0), in[2])); }});
    v.push_back({"add_dd", any, "dd", false,
                 [](const Ctx& c, const u32* o, const u32* i) { emit_dd_add_dd(c, o[0], o[1], i[0], i[1], i[2], i[3]); },
                 [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_add_dd(D(in, 0), D(in, 2))); }});
    // Random operands often put the smaller value first, where this sum is inexact. The bits must
    // match there too, so the emitter has to perform the helper's operations in the helper's
    // order, not merely reach an accurate sum.
    v.push_back({"add_ss", any, "ss", false,
                 [](const Ctx& c, const u32* o, const u32* i) { emit_dd_add_ss(c, o[0], o[1], i[0], i[1]); },
                 [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_add_ss(in[0], in[1])); }});
    v.push_back({"add2_ss", any, "ss", false,
                 [](const Ctx& c, const u32* o, const u32* i) { emit_dd_add2_ss(c, o[0], o[1], i[0], i[1]); },
                 [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_add2_ss(in[0], in[1])); }});
    v.push_back({"add_ds", any, "ds", false,
                 [](const Ctx& c, const u32* o, const u32* i) { emit_dd_add_ds(c, o[0], o[1], i[0], i[1], i[2]); },
                 [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_add_ds(D(in, 0), in[2])); }});
    v.push_back({"sub_dd", any, "dd", false,
                 [](const Ctx& c, const u32* o, const u32* i) { emit_dd_sub_dd(c, o[0], o[1], i[0], i[1], i[2], i[3]); },
                 [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_sub_dd(D(in, 0), D(in, 2))); }});
    v.push_back({"blend", any, "mdd", false,
                 [](const Ctx& c, const u32* o, const u32* i) { emit_dd_blend(c, o[0], o[1], 2, i[0], i[1], i[2], i[3]); },
                 [=](const std::vector<P>& in, P* o) {
                     // The helper's mask is derived from the sign bit of each lane, because that
                     // bit alone steers the blend: 0x8000000000000123 picks the first pair and
                     // 0x7FFFFFFFFFFFFFFF the second.
                     put(o, vexa_dd_blend(M::ilt(in[0], P::seti1(0)), D(in, 1), D(in, 3)));
                 }});
    v.push_back({"mul_dd_c", any, "dd", true,
                 [](const Ctx& c, const u32*, const u32* i) { emit_dd_mul_dd_c(c, i[0], i[1], i[2], i[3]); },
                 [=](const std::vector<P>& in, P* o) { o[0] = vexa_dd_mul_dd_c(D(in, 0), D(in, 2)); }});

    // The constant-operand blocks, in the groups whose routines use them.
    for (const G g : {G::InverseHyperbolic, G::Trig}) {
        const auto [k1, k2] = constant_pair(g);
        // The constant is the leading operand, hence the helper that takes the single value first.
        // Swapping the two would change the low word whenever the sum is order-dependent.
        v.push_back({"add_cd", g, "d", false,
                     [k1](const Ctx& c, const u32* o, const u32* i) { emit_dd_add_cd(c, o[0], o[1], k1, i[0], i[1]); },
                     [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_add_sd(kc(g, k1), D(in, 0))); }});
        v.push_back({"add_cs", g, "s", false,
                     [k2](const Ctx& c, const u32* o, const u32* i) { emit_dd_add_cs(c, o[0], o[1], k2, i[0]); },
                     [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_add_ss(kc(g, k2), in[0])); }});
        v.push_back({"add2_cs", g, "s", false,
                     [k1](const Ctx& c, const u32* o, const u32* i) { emit_dd_add2_cs(c, o[0], o[1], k1, i[0]); },
                     [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_add2_ss(kc(g, k1), in[0])); }});
        // Here the constant comes second, after the row pair, unlike in the other three constant
        // blocks.
        v.push_back({"add2_dc", g, "d", false,
                     [k2](const Ctx& c, const u32* o, const u32* i) { emit_dd_add2_dc(c, o[0], o[1], i[0], i[1], k2); },
                     [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_add2_ds(D(in, 0), kc(g, k2))); }});
    }

    // Family members.
    for (const G g : kAllGroups) {
        const u32 one = one_index(g);
        const auto [kh, kl] = constant_pair(g);
        // The emitters take the group as a template argument while the loop holds it as a run-time
        // value. Every group is therefore instantiated, and the member passed in returns at once
        // unless its T is the current g, so one pass adds the blocks of one group.
        auto each = [&](auto member) {
            member.template operator()<G::Erf>();
            member.template operator()<G::InverseHyperbolic>();
            member.template operator()<G::InverseTrig>();
            member.template operator()<G::Trig>();
            member.template operator()<G::Atan2Cbrt>();
            member.template operator()<G::Hyperbolic>();
            member.template operator()<G::Pow>();
        };
        each([&]<G T>() {
            if (T != g) return;
            // The test has to be if constexpr: an emitter is then not instantiated for a group
            // outside its family.
            if constexpr (dd_family_member(DdFamilyBlock::MulSs, T))
                v.push_back({"mul_ss", g, "ss", false,
                             [](const Ctx& c, const u32* o, const u32* i) { emit_dd_mul_ss<T>(c, o[0], o[1], i[0], i[1]); },
                             [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_mul_ss(in[0], in[1])); }});
            if constexpr (dd_family_member(DdFamilyBlock::MulDs, T))
                v.push_back({"mul_ds", g, "ds", false,
                             [](const Ctx& c, const u32* o, const u32* i) { emit_dd_mul_ds<T>(c, o[0], o[1], i[0], i[1], i[2]); },
                             [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_mul_ds(D(in, 0), in[2])); }});
            if constexpr (dd_family_member(DdFamilyBlock::MulDc, T))
                v.push_back({"mul_dc", g, "d", false,
                             [kh](const Ctx& c, const u32* o, const u32* i) { emit_dd_mul_dc<T>(c, o[0], o[1], i[0], i[1], kh); },
                             [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_mul_ds(D(in, 0), kc(g, kh))); }});
            if constexpr (dd_family_member(DdFamilyBlock::MulDd, T))
                v.push_back({"mul_dd", g, "dd", false,
                             [](const Ctx& c, const u32* o, const u32* i) {
                                 emit_dd_mul_dd<T>(c, o[0], o[1], i[0], i[1], i[2], i[3]);
                             },
                             [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_mul_dd(D(in, 0), D(in, 2))); }});
            if constexpr (dd_family_member(DdFamilyBlock::Squ, T))
                v.push_back({"squ", g, "d", false,
                             [](const Ctx& c, const u32* o, const u32* i) { emit_dd_squ<T>(c, o[0], o[1], i[0], i[1]); },
                             [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_squ(D(in, 0))); }});
            // The numerator 1.0 is passed as a row index, not as a value, so the group's own row
            // of ones is used.
            if constexpr (dd_family_member(DdFamilyBlock::Rec, T))
                v.push_back({"rec", g, "d", false,
                             [one](const Ctx& c, const u32* o, const u32* i) { emit_dd_rec<T>(c, o[0], o[1], i[0], i[1], one); },
                             [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_rec(D(in, 0))); }});
            if constexpr (dd_family_member(DdFamilyBlock::Div, T))
                v.push_back({"div", g, "dd", false,
                             [one](const Ctx& c, const u32* o, const u32* i) {
                                 emit_dd_div<T>(c, o[0], o[1], i[0], i[1], i[2], i[3], one);
                             },
                             [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_div(D(in, 0), D(in, 2))); }});
            if constexpr (dd_family_member(DdFamilyBlock::RecS, T))
                v.push_back({"rec_s", g, "s", false,
                             [one](const Ctx& c, const u32* o, const u32* i) { emit_dd_rec_s<T>(c, o[0], o[1], i[0], one); },
                             [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_rec_s(in[0])); }});
            // kh and kl are simply two constants of the group and need not form a normalised pair.
            // That does not matter for the comparison, as block and helper get the same two words.
            if constexpr (dd_family_member(DdFamilyBlock::MulDk, T))
                v.push_back({"mul_dk", g, "d", false,
                             [kh, kl](const Ctx& c, const u32* o, const u32* i) {
                                 emit_dd_mul_dk<T>(c, o[0], o[1], i[0], i[1], kh, kl);
                             },
                             [=](const std::vector<P>& in, P* o) {
                                 put(o, vexa_dd_mul_dd(D(in, 0), vexa_dd(kc(g, kh), kc(g, kl))));
                             }});
            if constexpr (dd_family_member(DdFamilyBlock::MulKs, T))
                v.push_back({"mul_ks", g, "s", false,
                             [kh, kl](const Ctx& c, const u32* o, const u32* i) {
                                 emit_dd_mul_ks<T>(c, o[0], o[1], kh, kl, i[0]);
                             },
                             [=](const std::vector<P>& in, P* o) {
                                 put(o, vexa_dd_mul_ds(vexa_dd(kc(g, kh), kc(g, kl)), in[0]));
                             }});
        });
    }

    // The two square roots with their fixed rows: the operand lies below row 5.
    v.push_back({"sqrt_s", G::InverseTrig, "p", false,
                 [](const Ctx& c, const u32*, const u32* i) { emit_dd_sqrt_s(c, i[0], 1, 4); },  // 1.0, 0.5
                 [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_sqrt_s(in[0])); },
                 {15, 16}});
    // The operand is the positive kind 'D', since a negative high word would give NaN and test
    // nothing of the arithmetic. Output rows are free here, so this root also runs in place.
    v.push_back({"sqrt", G::InverseHyperbolic, "D", false,
                 [](const Ctx& c, const u32* o, const u32* i) { emit_dd_sqrt(c, o[0], o[1], i[0], i[1]); },
                 [=](const std::vector<P>& in, P* o) { put(o, vexa_dd_sqrt(D(in, 0))); }});
    return v;
}

// Random operand lanes of one word kind.
double random_value(std::mt19937_64& rng, char kind) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // The exponent runs from -150 to 149, so magnitudes lie between 2^-150 and 2^150. A product of
    // two operands stays within about 2^300, far from overflow and from subnormals, and exact
    // error terms remain representable.
    const double x = std::ldexp(1.0 + u(rng), static_cast<int>(rng() % 300) - 150);
    return (kind == 'p' || kind == 'D' || (rng() & 1)) ? x : -x;
}
double random_mask(std::mt19937_64& rng) {
    // Three patterns have the sign bit set and three have it clear. The values 1 and
    // 0x7FFFFFFFFFFFFFFF would expose a blend that looks at any other bit.
    static const u64 masks[] = {~u64{0}, 0, 0x8000000000000000ull, 0x8000000000000123ull, 0x7FFFFFFFFFFFFFFFull, 1};
    return dbl(masks[rng() % std::size(masks)]);
}

// Runs the block over n lanes, outputs apart from the inputs or in place, and counts lanes that
// differ from the helper (NaN lanes agree with any NaN while the software divide is on). Returns
// the length of the block's code.
size_t check_block(const Block& blk, bool in_place, int& failures) {
    // The count must be a multiple of four, as the comparison loads four lanes at a time: 4096
    // lanes make 1024 groups.
    constexpr size_t n = 4096;
    // Seeding from name and group gives a block the same operands in its separate and in-place
    // runs, so a failure in only one of them points to the order of loads and stores.
    std::mt19937_64 rng(std::hash<std::string>{}(blk.name) ^ static_cast<u64>(blk.group));
    std::vector<std::vector<double>> in;
    std::vector<Io> in_io;
    std::vector<u32> in_rows;
    for (const char k : blk.operands) {
        const int words = (k == 'd' || k == 'D') ? 2 : 1;
        for (int w = 0; w < words; ++w) {
            std::vector<double> lanes(n);
            for (size_t i = 0; i < n; ++i) {
                // The second word of a pair is the first scaled by a random factor within 2^-53,
                // as in a real double-double: a high word of 1.0 gets a low word between -2^-53
                // and 2^-53. It reads in.back(), so the high word must already have been pushed.
                if (k == 'm') lanes[i] = random_mask(rng);
                else if (w == 0) lanes[i] = random_value(rng, k);
                else lanes[i] = in.back()[i] * std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), -53);
            }
            in.push_back(lanes);
            // A mask travels in ymm2 and takes no scratch row, which keeps the rows of the other
            // operands numbered from 0 without a gap. Its lanes still go into in, for the oracle.
            if (k == 'm') {
                in_io.push_back(ymm(2));
            } else {
                in_rows.push_back(static_cast<u32>(in_rows.size()));
                in_io.push_back(row(in_rows.back()));
            }
        }
    }
    // Rows 21 and 22 lie beyond the operand rows, which reach 3 at most.
    u32 out_rows[2] = {21, 22};
    // The results overwrite the first two operand rows. For "dd" that is the first pair, for "ss"
    // both operands; a lone "s" has just row 0, so the low word goes to row 22. A block that
    // stores a result before its last read of that row fails here.
    if (in_place) {
        out_rows[0] = in_rows[0];
        out_rows[1] = in_rows.size() > 1 ? in_rows[1] : 22;
    }
    if (!blk.fixed_out.empty()) out_rows[0] = blk.fixed_out[0], out_rows[1] = blk.fixed_out[1];
    const std::vector<Io> out_io = blk.to_ymm0 ? std::vector<Io>{ymm(0)} : std::vector<Io>{row(out_rows[0]), row(out_rows[1])};
    RoutineLoop loop(in_io, out_io, group_base(blk.group),
                     [&](const Ctx& c) { blk.emit(c, out_rows, in_rows.data()); });
    // EXPECT is used because ASSERT needs a function returning void; the explicit return then
    // stops the run before the loop is called.
    EXPECT_TRUE(loop.ready());
    if (!loop.ready()) return 0;
    std::vector<std::vector<double>> out(out_io.size(), std::vector<double>(n));
    std::vector<const double*> ip;
    std::vector<double*> op;
    for (auto& x : in) ip.push_back(x.data());
    for (auto& x : out) op.push_back(x.data());
    loop.run(ip, op, n);
    for (size_t i = 0; i < n; i += 4) {
        std::vector<P> packs;
        for (auto& x : in) packs.push_back(P::load_dlanes(&x[i]));
        P want[2];
        blk.oracle(packs, want);
        for (size_t w = 0; w < out.size(); ++w)
            for (int l = 0; l < 4; ++l) {
                const double got = out[w][i + l], exp = want[w].v[l];
                // Comparing bits also catches a zero of the wrong sign, which == would accept.
                const bool same = bits(got) == bits(exp) || (divless_enabled() && std::isnan(got) && std::isnan(exp));
                // The counter is shared by all blocks of the test, so at most ten messages are
                // printed in total while every mismatch is still counted.
                if (!same && ++failures <= 10)
                    ADD_FAILURE() << blk.name << " (" << group_name(blk.group) << (in_place ? ", in place" : "") << ") word "
                                  << w << " lane " << i + l << ": got " << got << ", helper " << exp;
            }
    }
    return loop.body_bytes().size();
}

TEST(DdBlocks, EveryBlockEqualsItsHelper) {
    int failures = 0;
    size_t div_bytes = 0;
    for (const Block& blk : blocks()) {
        const size_t bytes = check_block(blk, false, failures);
        if (blk.fixed_out.empty()) check_block(blk, true, failures);
        if (blk.name == "div" && blk.group == G::Trig) div_bytes = bytes;
    }
    EXPECT_EQ(failures, 0);
    // The child stops here, which keeps it from starting a child of its own. The printed line is
    // how its code size reaches the parent.
    if (running_as_child()) {
        EXPECT_TRUE(divless_enabled());
        std::printf("div_bytes=%zu\n", div_bytes);
        return;
    }
    // Once more with the software divide in the dividing blocks.
    EXPECT_FALSE(divless_enabled());
    const ChildRun r = run_child("DdBlocks.EveryBlockEqualsItsHelper", {{"VEXANG_DIVLESS", "1"}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // A test filter that matches nothing can also exit with 0, so the output must show that one
    // test really passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    const std::string child_bytes = child_value(r.out, "div_bytes");
    // The child's divide has to be more than 400 bytes longer, which shows that the switch changed
    // the emitted code. Text that is not a number converts to 0 and fails the check.
    EXPECT_GT(std::strtoul(child_bytes.c_str(), nullptr, 10), div_bytes + 400) << r.out;
}

// The vector registers a block writes: the destinations objdump shows.
std::set<int> written_registers(GnuTools& tools, const std::vector<u8>& code, std::string& other) {
    std::set<int> regs;
    for (const std::string& line : tools.disassemble(std::string(code.begin(), code.end()))) {
        const size_t space = line.find(' ');
        // The first operand is the text between the first space and the first comma: "vmulpd
        // ymm3,ymm1,ymm2" yields "ymm3". Without a comma the rest of the line is taken; a line
        // with no space has no operand and ends up in other.
        const std::string first = space == std::string::npos ? "" : line.substr(space + 1, line.find(',') - space - 1);
        int n = -1;
        // xmm and ymm names with the same number are one physical register, so both add the same
        // entry.
        if (std::sscanf(first.c_str(), " ymm%d", &n) == 1 || std::sscanf(first.c_str(), " xmm%d", &n) == 1) regs.insert(n);
        else if (first.find("PTR") == std::string::npos) other += line + "\n";  // anything but a store
    }
    return regs;
}

// Each block writes only the registers it may (its rows apart) and no general register.
TEST(DdBlocks, WriteOnlyTheirRegisters) {
    GnuTools tools;
    ASSERT_TRUE(tools.ready());
    for (const Block& blk : blocks()) {
        // The bound is the highest register number a block may write. Names missing from the list,
        // such as div, sqrt and the add2 blocks, keep 5; blend gets 1 because its mask in ymm2
        // must survive.
        int bound = 5;
        for (const auto& [name, b] : std::initializer_list<std::pair<const char*, int>>{
                 {"add_dd", 4}, {"add_cd", 4}, {"mul_ss", 3}, {"mul_ds", 4}, {"mul_dc", 4}, {"mul_dd", 4}, {"squ", 4},
                 {"rec", 3}, {"rec_s", 3}, {"add_ss", 3}, {"add_cs", 3}, {"add_ds", 4}, {"sub_dd", 4}, {"blend", 1},
                 {"mul_dk", 4}, {"mul_ks", 4}, {"mul_dd_c", 4}})
            if (blk.name == name) bound = b;
        ByteBuffer b;
        // Four input rows cover the widest operand list, and narrower blocks ignore the extra
        // ones. The code is only disassembled here, never run, so the rows need no data.
        const u32 in[4] = {0, 1, 2, 3}, out[2] = {21, 22};
        blk.emit(Ctx{&b, group_base(blk.group), kTestScratchBase}, out, in);
        std::string other;
        const std::set<int> regs = written_registers(tools, std::vector<u8>(b.data, b.data + b.length), other);
        EXPECT_FALSE(regs.empty()) << blk.name;
        EXPECT_LE(*regs.rbegin(), bound) << blk.name << " (" << group_name(blk.group) << ")";
        // The bound of 4 would let a write to ymm2 pass, so that register is checked separately.
        if (blk.name == "mul_dd_c") {
            EXPECT_EQ(regs.count(2), 0u);
        }
        EXPECT_EQ(other, "") << blk.name;
    }
}

// One group of four lanes through one block: inputs in rows 0.., results from rows 21 and 22.
std::vector<double> run_four(G g, const std::vector<std::vector<double>>& in, const std::function<void(const Ctx&)>& emit,
                             std::vector<Io> outs = {row(21), row(22)}, Io first_in = row(0)) {
    std::vector<Io> ins;
    // When the first input sits in a register, the others move down by one and still start at row
    // 0. The blend case depends on this: its mask is in ymm2 and its four words are in rows 0 to
    // 3.
    for (u32 i = 0; i < in.size(); ++i) ins.push_back(i == 0 ? first_in : row(first_in.reg ? i - 1 : i));
    RoutineLoop loop(ins, outs, group_base(g), emit);
    std::vector<std::vector<double>> out(outs.size(), std::vector<double>(4));
    std::vector<const double*> ip;
    std::vector<double*> op;
    for (auto& x : in) ip.push_back(x.data());
    for (auto& x : out) op.push_back(x.data());
    loop.run(ip, op, 4);
    std::vector<double> flat;
    // The result is flat: entries 0 to 3 are the lanes of the first output, and 4 to 7 those of
    // the second when there is one.
    for (auto& x : out) flat.insert(flat.end(), x.begin(), x.end());
    return flat;
}

TEST(DdBlocks, NamedCases) {
    // 2^-60 is too small to change 1.0 in a rounded sum, so it has to show up whole in the low
    // word or be lost.
    const double t60 = 0x1p-60;
    const auto lanes = [](double a, double b, double c, double d) { return std::vector<double>{a, b, c, d}; };
    // Full two-sum of the constant 1.0 (inverse hyperbolic K[1]) and a row.
    std::vector<double> r = run_four(G::InverseHyperbolic, {lanes(3.0, t60, 3.0, t60)},
                                     [](const Ctx& c) { emit_dd_add2_cs(c, 21, 22, 1, 0); });
    EXPECT_EQ(r, (std::vector<double>{4.0, 1.0, 4.0, 1.0, 0.0, t60, 0.0, t60}));
    // Vector equality treats -0.0 as 0.0, so the sign of this zero needs its own check.
    EXPECT_EQ(bits(r[4]), 0u);
    // The fast two-sum is exact only with the larger operand first; the full one in either order.
    r = run_four(G::Trig, {lanes(1.0, t60, 1.0, t60), lanes(t60, 1.0, t60, 1.0)},
                 [](const Ctx& c) { emit_dd_add_ss(c, 21, 22, 0, 1); });
    // In lane 1 the small operand comes first: the sum rounds to 1.0, subtracting 2^-60 from it
    // gives 1.0 again, and the error term becomes 0.
    EXPECT_EQ(r, (std::vector<double>{1.0, 1.0, 1.0, 1.0, t60, 0.0, t60, 0.0}));
    r = run_four(G::Trig, {lanes(1.0, t60, 1.0, t60), lanes(t60, 1.0, t60, 1.0)},
                 [](const Ctx& c) { emit_dd_add2_ss(c, 21, 22, 0, 1); });
    EXPECT_EQ(r, (std::vector<double>{1.0, 1.0, 1.0, 1.0, t60, t60, t60, t60}));
    // In-place renormalisation of one dd.
    r = run_four(G::Trig, {lanes(1.0, 3.0, 1.0, 0.5), lanes(t60, 1.0, -t60, 0.25)},
                 [](const Ctx& c) { emit_dd_add_ss(c, 0, 1, 0, 1); }, {row(0), row(1)});
    EXPECT_EQ(r, (std::vector<double>{1.0, 4.0, 1.0, 0.75, t60, 0.0, -t60, 0.0}));
    // An exact product has a zero low word.
    r = run_four(G::Trig, {lanes(3, 3, -3, 0.5), lanes(5, 5, 5, 8)},
                 [](const Ctx& c) { emit_dd_mul_ss<G::Trig>(c, 21, 22, 0, 1); });
    EXPECT_EQ(r, (std::vector<double>{15, 15, -15, 4, 0, 0, 0, 0}));
    // The blend selects where the sign bit is set: all ones, all zeros, the sign bit alone, and a
    // positive lane with every other bit set.
    r = run_four(G::Trig,
                 {lanes(dbl(~u64{0}), 0.0, -0.0, dbl(0x7FFFFFFFFFFFFFFFull)), lanes(1, 2, 3, 4), lanes(5, 6, 7, 8),
                  lanes(-1, -2, -3, -4), lanes(-5, -6, -7, -8)},
                 [](const Ctx& c) { emit_dd_blend(c, 21, 22, 2, 0, 1, 2, 3); }, {row(21), row(22)}, ymm(2));
    // Lanes 0 and 2 have the sign bit set and take the first pair, (1, 5) and (3, 7); lanes 1 and
    // 3 take the second, (-2, -6) and (-4, -8).
    EXPECT_EQ(r, (std::vector<double>{1, -2, 3, -4, 5, -6, 7, -8}));
    // The collapsed product of (1, 0) and (3, 0) is exactly 3.
    r = run_four(G::Trig, {lanes(1, 1, 1, 1), lanes(0, 0, 0, 0), lanes(3, 3, 3, 3), lanes(0, 0, 0, 0)},
                 [](const Ctx& c) { emit_dd_mul_dd_c(c, 0, 1, 2, 3); }, {ymm(0)});
    EXPECT_EQ(r, (std::vector<double>{3, 3, 3, 3}));
    // The trigonometric 2/pi pair times 1 is the pair itself.
    r = run_four(G::Trig, {lanes(1, 1, 1, 1)}, [](const Ctx& c) { emit_dd_mul_ks<G::Trig>(c, 21, 22, 22, 23, 0); });
    EXPECT_EQ(r, (std::vector<double>{constant(G::Trig, 22), constant(G::Trig, 22), constant(G::Trig, 22),
                                      constant(G::Trig, 22), constant(G::Trig, 23), constant(G::Trig, 23),
                                      constant(G::Trig, 23), constant(G::Trig, 23)}));
    // The check above compares the product with the table itself, so this one ties the high word
    // to an independent value.
    EXPECT_EQ(constant(G::Trig, 22), 2.0 / M_PI);
}

}  // namespace
}  // namespace vexang::test
