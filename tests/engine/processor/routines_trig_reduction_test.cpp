// The rounding helpers and the Payne-Hanek reduction against vexa_rint2, vexa_iround,
// vexa_rempisub and vexa_rempi, bit for bit; the table fetch against GNU as.
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "math/vexa_pack_engine.h"
#include "processor/gnu_tools.h"
#include "processor/routines_harness.h"
#include "processor/x86/routines/trig_reduction.h"

namespace vexang::test {
namespace {

using P = Avx2Pack;
using Ctx = MathRoutineEmitContext;
using G = RoutineGroup;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs the emitted code once per group of four over the inputs (rows 0.. or registers) and
// returns each output buffer.
std::vector<std::vector<double>> run(u64 group, const std::vector<Io>& ins, const std::vector<Io>& outs,
                                     const std::vector<std::vector<double>>& in, const RoutineLoop::Body& body) {
    RoutineLoop loop(ins, outs, group, body);
    EXPECT_TRUE(loop.ready());
    const size_t n = in[0].size();
    std::vector<std::vector<double>> out(outs.size(), std::vector<double>(n));
    std::vector<const double*> ip;
    std::vector<double*> op;
    for (auto& x : in) ip.push_back(x.data());
    for (auto& x : out) op.push_back(x.data());
    if (loop.ready()) loop.run(ip, op, n);
    return out;
}

void pad(std::vector<double>& v) {
    while (v.size() % 4) v.push_back(0.75);
}

// Doubles over every exponent and sign, with the named specials first.
std::vector<double> wide_inputs(size_t n, u64 seed, std::vector<double> v = {}) {
    std::mt19937_64 rng(seed);
    while (v.size() < n) v.push_back(dbl(rng()));
    pad(v);
    return v;
}

// The same bits, or both NaN when the helper's NaN payload may differ.
bool same(double got, double want) { return bits(got) == bits(want) || (std::isnan(got) && std::isnan(want)); }

TEST(Rint2, NamedCasesAndEveryExponent) {
    std::vector<double> x = wide_inputs(1 << 16, 1, {2.5, 3.5, -2.5, -0.4, 0x1p53 + 2, kInf, -kInf, kNaN, 0.5, -0.5,
                                                      1.5, 0x1p52 - 0.5, -0x1p52 + 1.5, 0x1p52, 0.49999999999999994, -0.0});
    for (int i = 0; i < 4096; ++i) x.push_back(std::ldexp(static_cast<double>(i) - 2048.0, -(i % 11)));  // halves
    pad(x);
    const std::vector<double> expect_first = {2, 4, -2, -0.0, 0x1p53 + 2, kInf, -kInf, kNaN, 0.0, -0.0, 2.0, 0x1p52, -0x1p52 + 2};
    for (const G g : {G::Trig, G::Pow}) {
        const u64 base = g == G::Trig ? kTranscBaseTrig : kTranscBasePow;
        const auto rows = run(base, {row(3)}, {row(5)}, {x}, [&](const Ctx& c) {
            if (g == G::Trig) emit_rint2<G::Trig>(c, 5, 3);
            else emit_rint2<G::Pow>(c, 5, 3);
        });
        const auto reg = run(base, {ymm(0)}, {ymm(0)}, {x}, [&](const Ctx& c) {
            if (g == G::Trig) emit_rint2_reg<G::Trig>(c);
            else emit_rint2_reg<G::Pow>(c);
        });
        for (size_t i = 0; i < x.size(); i += 4) {
            const P want = vexa_rint2(P::load_dlanes(&x[i]));
            for (int l = 0; l < 4; ++l) {
                ASSERT_TRUE(same(rows[0][i + l], want.v[l])) << x[i + l] << " gave " << rows[0][i + l];
                ASSERT_TRUE(same(reg[0][i + l], want.v[l])) << x[i + l] << " gave " << reg[0][i + l];
            }
        }
        for (size_t i = 0; i < expect_first.size(); ++i) EXPECT_TRUE(same(rows[0][i], expect_first[i])) << x[i];
    }
}

TEST(IroundExact, IntegralValuesBelowTwoTo51) {
    std::vector<double> x = {-3.0, 5.0, 0.0, -0.0, 0x1p51 - 1, -0x1p51 + 1};
    std::mt19937_64 rng(2);
    while (x.size() < 4096) x.push_back(std::ldexp(static_cast<double>(static_cast<i64>(rng()) >> 13), -(rng() % 60)));
    for (double& v : x) v = std::nearbyint(v);
    const auto out = run(kTranscBaseTrig, {row(0)}, {row(1)}, {x}, [](const Ctx& c) { emit_iround_exact(c, 1, 0); });
    EXPECT_EQ(static_cast<i64>(bits(out[0][0])), -3);
    EXPECT_EQ(static_cast<i64>(bits(out[0][1])), 5);
    for (size_t i = 0; i < x.size(); i += 4) {
        const P want = vexa_iround(P::load_dlanes(&x[i]));
        for (int l = 0; l < 4; ++l) ASSERT_EQ(static_cast<i64>(bits(out[0][i + l])), want.iv[l]) << x[i + l];
    }
}

TEST(Rempisub, EqualsTheHelperInPlaceAndApart) {
    std::vector<double> x = {0.125, 0.375, -0.625, 1.1e16, -3e15, 0x1p52, 0x1p50 + 0.5, 1e300, -0.0, 7.875};
    std::mt19937_64 rng(3);
    while (x.size() < 1 << 14) {
        const double m = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        x.push_back(std::ldexp(m, static_cast<int>(rng() % 80) - 20));
    }
    pad(x);
    struct Rows {
        u32 i, a, c;
    };
    for (const Rows r : {Rows{6, 6, 8}, Rows{6, 6, 18}, Rows{2, 3, 4}}) {
        const auto out = run(kTranscBaseTrig, {row(r.i)}, {row(r.a), row(r.c)}, {x},
                             [&](const Ctx& c) { emit_rempisub(c, r.i, r.a, r.c); });
        for (size_t i = 0; i < x.size(); i += 4) {
            const VexaDI<P> want = vexa_rempisub(P::load_dlanes(&x[i]));
            for (int l = 0; l < 4; ++l) {
                ASSERT_EQ(bits(out[0][i + l]), bits(want.d.v[l])) << x[i + l] << " rows " << r.i << r.a << r.c;
                ASSERT_EQ(static_cast<i64>(bits(out[1][i + l])), want.q.iv[l]) << x[i + l];
            }
        }
    }
}

// The reduction's outputs (S[6], S[7], S[8]), the row offset it fetched (S[10]) and the scaled
// argument (S[9]).
std::vector<std::vector<double>> reduce(const std::vector<double>& d) {
    return run(kTranscBaseTrig, {row(0)}, {row(6), row(7), row(8), row(10), row(9)}, {d},
               [](const Ctx& c) { emit_rempi(c); });
}

TEST(Rempi, MillionArgumentsOverEveryExponent) {
    std::vector<double> d = {1e20, -3e200, 1e15, DBL_MAX, -DBL_MAX, 0x1p701, std::nextafter(0x1p701, 0.0), -0x1p701,
                             1e14, 0.7, std::nextafter(0.7, 0.0), kInf, -kInf, kNaN, 0.0, -0.0, 5e-324, -1e-310};
    std::mt19937_64 rng(4);
    while (d.size() < 1000000) {
        const u64 r = rng();
        // half random patterns, half magnitudes above 1e14 where the reduction is the one kept
        d.push_back((r & 1) ? dbl(rng()) : std::ldexp(1.0 + (r >> 12) * 0x1p-52, 47 + static_cast<int>(r % 977)) * ((r & 2) ? -1 : 1));
    }
    pad(d);
    const auto out = reduce(d);
    size_t bad = 0;
    for (size_t i = 0; i < d.size(); i += 4) {
        const VexaDDI<P> want = vexa_rempi(P::load_dlanes(&d[i]));
        for (int l = 0; l < 4; ++l) {
            const bool ok = same(out[0][i + l], want.dd.x.v[l]) && same(out[1][i + l], want.dd.y.v[l]) &&
                            static_cast<i64>(bits(out[2][i + l])) == want.q.iv[l];
            if (!ok && ++bad <= 5)
                ADD_FAILURE() << std::hexfloat << d[i + l] << ": r = (" << out[0][i + l] << ", " << out[1][i + l] << "), q "
                              << static_cast<i64>(bits(out[2][i + l])) << "; helper (" << want.dd.x.v[l] << ", "
                              << want.dd.y.v[l] << "), q " << want.q.iv[l];
        }
    }
    EXPECT_EQ(bad, 0u);
}

TEST(Rempi, NamedArguments) {
    std::vector<double> d = {1e20, -3e200, 1e15, DBL_MAX, 0x1p701, std::nextafter(0x1p701, 0.0), kInf, -kInf,
                             kNaN, 0.0, -0.0, 5e-324, -1e-310, 0.5, -0.69, 0.75};
    const auto out = reduce(d);
    const auto q = [&](size_t i) { return static_cast<i64>(bits(out[2][i])); };
    const auto row_offset = [&](size_t i) { return static_cast<i64>(bits(out[3][i])); };
    EXPECT_EQ(q(0) & 3, 0);
    EXPECT_EQ(out[0][0], -0.7013521577153453);
    EXPECT_EQ(q(1) & 3, 1);
    EXPECT_EQ(q(2) & 3, 1);
    // Each result is a reduced angle: |r| <= pi/4, r.lo below half an ulp of r.hi.
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_LE(std::fabs(out[0][i]), M_PI / 4 + 1e-15) << d[i];
        EXPECT_LE(std::fabs(out[1][i]), std::fabs(out[0][i]) * 0x1p-52) << d[i];
    }
    // The row is that of the exponent less 55; DBL_MAX and 2^701 are pre-scaled by 2^-64, the
    // double just below 2^701 is not.
    EXPECT_EQ(row_offset(3), 4 * (1023 - 55));
    EXPECT_EQ(row_offset(4), 4 * (701 - 55));
    EXPECT_EQ(row_offset(5), 4 * (700 - 55));
    EXPECT_EQ(out[4][3], DBL_MAX * 0x1p-64);
    EXPECT_EQ(out[4][4], 0x1p637);
    EXPECT_EQ(out[4][5], d[5]);
    // Infinities and NaN read row 969 (zeros) and still give finite values; zeros and subnormals
    // read row 0.
    for (size_t i = 6; i < 9; ++i) {
        EXPECT_EQ(row_offset(i), 4 * 969) << d[i];
        EXPECT_TRUE(std::isfinite(out[0][i]) && std::isfinite(out[1][i])) << d[i];
    }
    // Below 0.7 in magnitude the argument passes through as (d, +0).
    for (size_t i = 9; i < d.size(); ++i) {
        if (i < 13) {
            EXPECT_EQ(row_offset(i), 0) << d[i];
        }
        if (std::fabs(d[i]) < 0.7) {
            EXPECT_EQ(bits(out[0][i]), bits(d[i])) << d[i];
            EXPECT_EQ(bits(out[1][i]), 0u) << d[i];
        }
    }
}

// The table fetch is plain 64-bit moves, a wire format of its own: GNU as gives the same bytes.
TEST(Rempi, TableFetchBytes) {
    GnuTools tools;
    ASSERT_TRUE(tools.ready());
    ByteBuffer b;
    const Ctx c{&b, kTranscBaseTrig, kTestScratchBase};
    emit_rempitab_gather(c, 10, 11, 12, 13, 14);
    ASSERT_EQ(b.length, 268u);
    std::string listing;
    const u32 rows[4] = {11, 12, 13, 14};
    for (u32 j = 0; j < 4; ++j) {
        listing += "{disp32} mov rdx, QWORD PTR [rcx+" + std::to_string((kTestScratchBase + 10) * 32 + 8 * j) + "]\n";
        for (u32 k = 0; k < 4; ++k) {
            listing += "mov r8, QWORD PTR [rax+rdx*8+" + std::to_string((kTranscBaseTrig + 284 + k) * 8) + "]\n";
            listing += "{disp32} mov QWORD PTR [rcx+" + std::to_string((kTestScratchBase + rows[k]) * 32 + 8 * j) + "], r8\n";
        }
    }
    std::string theirs, error;
    ASSERT_TRUE(tools.assemble(listing, theirs, error)) << error;
    EXPECT_EQ(hex(std::string(b.data, b.length)), hex(theirs));
}

}  // namespace
}  // namespace vexang::test
