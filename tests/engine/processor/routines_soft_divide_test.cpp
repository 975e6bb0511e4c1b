// The software divide against the hardware quotient, bit for bit: the body on its own over ten
// million operand pairs, the spilled form used inside routine bodies, and the inline lane divide
// of a kernel, which must leave every register but its destination as it was.
#include <cmath>
#include <limits>
#include <random>

#include "compile/child_process.h"
#include "processor/gnu_tools.h"
#include "processor/kernel_harness.h"
#include "processor/routine_harness.h"
#include "processor/routines_harness.h"
#include "processor/x86/routines/soft_divide.h"

namespace vexang::test {
namespace {

constexpr u64 kCanonicalNaN = 0x7FF8000000000000ull;

// What the software divide must give: the hardware quotient, NaN as the canonical pattern.
u64 expected_quotient(double a, double b) {
    const double q = a / b;
    return std::isnan(q) ? kCanonicalNaN : bits(q);
}

RoutineLoop divide_loop() {
    return RoutineLoop({ymm(0), ymm(1)}, {ymm(0)}, kSoftDivideConstBase,
                       [](const MathRoutineEmitContext& c) { EXPECT_EQ(emit_div_body(c), 0u); });
}

TEST(SoftDivide, NamedCases) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double a, b;
        u64 expect;
    };
    const Case cases[] = {
        {1.0, dbl(0x3E8FFFFFFFFFFFFFull), 0x4150000000000001ull},  // divisor at the top of a binade
        {1.0, 3.0, bits(0.3333333333333333)},
        {5e-324, 2.0, 0},                                          // tie to even: +0
        {0x1p-1074, 0.5, bits(0x1p-1073)},
        {3.0, -0.0, bits(-inf)},
        {1e-310, 3.0, bits(1e-310 / 3.0)},
        {3.0, 1e-310, bits(3.0 / 1e-310)},
        {1e308, 1e-10, bits(inf)},                                 // overflow
        {-1e308, 1e-10, bits(-inf)},
        {-0.0, 5.0, bits(-0.0)},
        {7.0, -inf, bits(-0.0)},
        {-inf, 2.0, bits(-inf)},
        {0.0, 0.0, kCanonicalNaN},
        {inf, -inf, kCanonicalNaN},
        {nan, 1.0, kCanonicalNaN},
        {1.0, dbl(0xFFF4000000000123ull), kCanonicalNaN},          // a NaN's payload is not kept
        {1.5 * 0x1p-1074 * 4, 8.0, bits(0x1p-1074)},               // 1.5 ulp of the subnormals: tie, up to even 2
        {0x1.8p-1073, 4.0, bits(0x1p-1074)},
        {std::numeric_limits<double>::max(), 0x1p-1074, bits(inf)},
        {0x1p-1074, std::numeric_limits<double>::max(), 0},
    };
    RoutineLoop loop = divide_loop();
    ASSERT_TRUE(loop.ready());
    std::vector<double> a, b, q(4 * ((std::size(cases) + 3) / 4));
    for (const Case& c : cases) a.push_back(c.a), b.push_back(c.b);
    a.resize(q.size(), 1.0);
    b.resize(q.size(), 1.0);
    loop.run({a.data(), b.data()}, {q.data()}, q.size());
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(bits(q[i]), cases[i].expect) << "case " << i << ": " << cases[i].a << " / " << cases[i].b;
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].expect, expected_quotient(cases[i].a, cases[i].b));
}

// One operand: random bit patterns (every binade, subnormals, infinities and NaN among them),
// named specials, divisors at the top of a binade, and powers of two.
double random_operand(std::mt19937_64& rng) {
    static const double specials[] = {0.0, -0.0, 1.0, -1.0, std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                      dbl(0x7FF0000000000001ull), 0x1p-1074, -0x1p-1074, 0x1p-1022, 0x1.fffffffffffffp-1023,
                                      std::numeric_limits<double>::max(), 3.0, 0.1};
    const u64 r = rng();
    switch (r & 15) {
        case 0: return specials[(r >> 8) % std::size(specials)];
        case 1: return dbl((r & 0xFFF0000000000000ull) | 0x000FFFFFFFFFFFFFull);  // top of a binade
        case 2: return std::ldexp((r >> 63) ? -1.0 : 1.0, static_cast<int>((r >> 8) % 2100) - 1075);
        case 3: return dbl(r & 0x800FFFFFFFFFFFFFull);                            // subnormal
        default: return dbl(rng());
    }
}

// Ten million pairs in batches, each compared with the hardware quotient.
TEST(SoftDivide, TenMillionPairsEqualTheHardwareQuotient) {
    RoutineLoop loop = divide_loop();
    ASSERT_TRUE(loop.ready());
    constexpr size_t kBatch = size_t{1} << 20;
    constexpr int kBatches = 10;
    std::vector<double> a(kBatch), b(kBatch), q(kBatch);
    std::mt19937_64 rng(36);
    u64 mismatches = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
        for (size_t i = 0; i < kBatch; ++i) {
            a[i] = random_operand(rng);
            b[i] = random_operand(rng);
        }
        loop.run({a.data(), b.data()}, {q.data()}, kBatch);
        for (size_t i = 0; i < kBatch; ++i) {
            if (bits(q[i]) == expected_quotient(a[i], b[i])) continue;
            if (++mismatches <= 10)
                ADD_FAILURE() << std::hexfloat << a[i] << " / " << b[i] << " gave " << q[i] << " (bits " << std::hex
                              << bits(q[i]) << "), expected bits " << expected_quotient(a[i], b[i]);
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// The divide body placed as an out-of-line routine by the routine dispatch (in the slot of the
// two-argument pow routine, with the divide group), called from a kernel of kind 11 and 20.
u32 divide_as_routine(const MathRoutineEmitContext& c) {
    return emit_div_body(MathRoutineEmitContext{c.code, kSoftDivideConstBase, c.scratch_base});
}

TEST(SoftDivide, AsAPlacedRoutine) {
    StandIn stand_in(MathPow, divide_as_routine);
    std::mt19937_64 rng(7);
    std::vector<double> a(1 << 16), b(a.size()), q(a.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = random_operand(rng), b[i] = random_operand(rng);
    for (const u8 kind : {u8{ProcJitAvx2F64}, u8{ProcJitX64ScalarF64}}) {
        RoutineHarness h(MathPow, kind);
        ASSERT_TRUE(h.ready());
        h.run(a.data(), b.data(), q.data(), a.size());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(bits(q[i]), expected_quotient(a[i], b[i])) << "kind " << int(kind) << ": " << a[i] << " / " << b[i];
    }
}

// soft_div_spilled(d, n, m): ymm d = ymm n / ymm m, the other five of ymm0-ymm5 unchanged.
TEST(SoftDivide, SpilledFormKeepsTheOtherRegisters) {
    struct Case {
        u32 d, n, m;
    };
    const Case cases[] = {{1, 1, 0}, {0, 0, 1}, {3, 5, 5}, {2, 4, 1}, {5, 0, 3}};
    std::vector<std::vector<double>> in(6, std::vector<double>(4));
    for (u32 r = 0; r < 6; ++r)
        for (int l = 0; l < 4; ++l) in[r][l] = (r + 1) * 1.25 + l * (r % 2 ? 0.1 : -7.5) + (r == 5 && l == 3 ? 1e-310 : 0);
    for (const Case& c : cases) {
        std::vector<Io> regs;
        for (u32 r = 0; r < 6; ++r) regs.push_back(ymm(r));
        RoutineLoop loop(regs, regs, 0, [&](const MathRoutineEmitContext& ctx) { soft_div_spilled(*ctx.code, c.d, c.n, c.m); });
        ASSERT_TRUE(loop.ready());
        std::vector<std::vector<double>> out(6, std::vector<double>(4));
        std::vector<const double*> ip;
        std::vector<double*> op;
        for (u32 r = 0; r < 6; ++r) ip.push_back(in[r].data()), op.push_back(out[r].data());
        loop.run(ip, op, 4);
        for (u32 r = 0; r < 6; ++r)
            for (int l = 0; l < 4; ++l) {
                const u64 want = r == c.d ? expected_quotient(in[c.n][l], in[c.m][l]) : bits(in[r][l]);
                EXPECT_EQ(bits(out[r][l]), want) << "soft_div_spilled(" << c.d << ", " << c.n << ", " << c.m << ") ymm" << r
                                                 << " lane " << l;
            }
    }
}

// The lane divide of a kernel under the switch (read once per process, so in a child): every
// register of ymm0-ymm14 gets a sentinel, the divide runs, all fifteen are stored again, and only
// d has changed, to the quotient.
void check_inline_divide_keeps_registers() {
    struct Case {
        u16 d, a, b;
    };
    // Reverse kernels divide the incoming adjoint in ymm0; forward pools use ymm1-ymm14.
    const Case cases[] = {{0, 0, 1}, {7, 3, 9}, {2, 2, 2}, {14, 0, 13}, {4, 11, 4}, {9, 9, 1}, {1, 5, 0}};
    for (const u8 kind : {u8{ProcJitAvx2F64}, u8{ProcJitX64ScalarF64}}) {
        const bool rows = kind == ProcJitAvx2F64;  // kind 20 keeps one cell per variable
        const int lanes = rows ? 4 : 1;
        const u32 bank = rows ? kRowD : kCellD;
        for (const Case& c : cases) {
            if (rows) set_test_codegen_context();
            else set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBaseScalar, kSoftDivideSpillBaseScalar);
            build_transc_const_table();
            Workspace w;
            std::memcpy(w.values[4], transc_const_table(), kTranscTableSize * sizeof(double));
            double* v = w.plane<double>(bank);
            for (int r = 0; r < 15; ++r)
                for (int l = 0; l < lanes; ++l) v[lanes * r + l] = (r + 2) * (l + 1) * 0.37 - (r == 5 ? 1e300 : 0.0);
            Kernel k(kind, [&](BinAvx2F64Processor& p) {
                p.divide_base = kSoftDivideConstBase;
                p.set_scratch_base(8);
                for (u16 r = 0; r < 15; ++r) p.load_v(r, r, bank);
                p.div(c.d, c.a, c.b);
                for (u16 r = 0; r < 15; ++r) p.store_v(r, 20 + r, bank);
            });
            ASSERT_TRUE(k.ready());
            k(w);
            for (int r = 0; r < 15; ++r)
                for (int l = 0; l < lanes; ++l) {
                    const u64 want = r == c.d ? expected_quotient(v[lanes * c.a + l], v[lanes * c.b + l]) : bits(v[lanes * r + l]);
                    EXPECT_EQ(bits(v[lanes * (20 + r) + l]), want)
                        << "kind " << int(kind) << " div(" << c.d << ", " << c.a << ", " << c.b << ") ymm" << r << " lane " << l;
                }
        }
    }
}

// Ten million pairs through kernels of 64 lane divides each (kind 11, registers of the widest
// forward pool).
void check_inline_divide_ten_million_pairs() {
    constexpr int kDivides = 64;
    set_test_codegen_context();
    build_transc_const_table();
    Workspace w;
    std::memcpy(w.values[4], transc_const_table(), kTranscTableSize * sizeof(double));
    Kernel k(ProcJitAvx2F64, [&](BinAvx2F64Processor& p) {
        p.divide_base = kSoftDivideConstBase;
        p.set_scratch_base(8);
        for (u16 i = 0; i < kDivides; ++i) {
            const u16 a = 1 + i % 7, b = 8 + i % 6, d = 14 - i % 3;
            p.load_v(a, i, kRowD);
            p.load_v(b, kDivides + i, kRowD);
            p.div(d, a, b);
            p.store_v(d, 2 * kDivides + i, kRowD);
        }
    });
    ASSERT_TRUE(k.ready());
    double* v = w.plane<double>(kRowD);
    std::mt19937_64 rng(3636);
    constexpr int kLanes = 4 * kDivides;
    u64 mismatches = 0;
    for (int call = 0; call < 10'000'000 / kLanes + 1; ++call) {
        for (int i = 0; i < 2 * kLanes; ++i) v[i] = random_operand(rng);
        k(w);
        for (int i = 0; i < kLanes; ++i) {
            if (bits(v[2 * kLanes + i]) == expected_quotient(v[i], v[kLanes + i])) continue;
            if (++mismatches <= 10)
                ADD_FAILURE() << std::hexfloat << v[i] << " / " << v[kLanes + i] << " gave " << v[2 * kLanes + i];
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(SoftDivide, InlineLaneDivideUnderTheSwitch) {
    if (running_as_child()) {
        ASSERT_TRUE(divless_enabled());
        check_inline_divide_keeps_registers();
        check_inline_divide_ten_million_pairs();
        // The kernel holds no divide instruction.
        BinAvx2F64Processor p(ProcJitAvx2F64);
        p.begin_kernel("k", 15, 0, 0);
        p.div(3, 4, 5);
        GnuTools tools;
        for (const std::string& line : tools.disassemble(std::string(p.code->data, p.code->length)))
            EXPECT_EQ(line.find("div"), std::string::npos) << line;
        return;
    }
    const ChildRun r = run_child("SoftDivide.InlineLaneDivideUnderTheSwitch", {{"VEXANG_DIVLESS", "1"}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Rows beyond a 32-bit displacement refuse the divide and emit nothing.
TEST(SoftDivide, InlineDivideRefusesRowsBeyondTheDisplacementRange) {
    set_test_codegen_context();
    struct Case {
        u64 divide_base, scratch_base;
        bool refused;
    };
    const Case cases[] = {{5953, 8, false},
                          {(0x7FFFFFFFull - 576) / 8, 8, false},
                          {(0x7FFFFFFFull - 576) / 8 + 1, 8, true},
                          {5953, 0x7FFFFFFFull / 32 - 20, false},
                          {5953, 0x7FFFFFFFull / 32 - 19, true},
                          {5953, ~u64{0} / 16, true}};
    for (const Case& c : cases) {
        BinAvx2F64Processor p(ProcJitAvx2F64);
        p.begin_kernel("k", 15, 0, 0);
        p.divide_base = c.divide_base;
        p.scratch_base = c.scratch_base;
        emit_inline_soft_divide(p, 3, 4, 5);
        EXPECT_EQ(p.failed != 0, c.refused) << c.divide_base << " " << c.scratch_base;
        if (c.refused) {
            EXPECT_EQ(p.code->length, 0u);
        }
    }
}

}  // namespace
}  // namespace vexang::test
