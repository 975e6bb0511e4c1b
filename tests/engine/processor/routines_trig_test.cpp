// sin, cos and tan routines against vexa_sin_impl, vexa_cos_impl and vexa_tan_impl, bit for bit,
// over all three reductions and their bounds; and what a call leaves in the registers it must keep.
#include "math/vexa_pack_engine.h"
#include "processor/routine_sweep.h"

namespace vexang::test {
namespace {

// The lane function's template on a four-lane register. It and the one-lane body agree on every
// value; they differ only in the NaN of tan of an infinity or NaN (all ones here, the sign bit
// clear in the one-lane body), and the routine gives the template's.
template <Avx2Pack (*F)(Avx2Pack)>
double four_lane(double x) {
    return F(Avx2Pack::set1(x)).v[0];
}
Avx2Pack sin4(Avx2Pack d) { return vexa_sin_impl(d); }
Avx2Pack cos4(Avx2Pack d) { return vexa_cos_impl(d); }
Avx2Pack tan4(Avx2Pack d) { return vexa_tan_impl(d); }

struct Routine {
    i32 id;
    double (*fn)(double);      // the one-lane function
    double (*fn4)(double);     // the four-lane one
};
const Routine kRoutines[] = {{MathSin, vexa_sin_impl, four_lane<sin4>},
                             {MathCos, vexa_cos_impl, four_lane<cos4>},
                             {MathTan, vexa_tan_impl, four_lane<tan4>}};

const double kPi = 3.141592653589793;

std::vector<double> trig_args(u64 seed, size_t n) {
    const double p701 = 0x1p701;
    return sweep_args(seed, n, -12, 120,
                      {15.0, 14.999999999999998, 1e14, 1e14 - 1, p701, std::nextafter(p701, 0.0),
                       std::nextafter(p701, kSweepInf), kPi, kPi / 2, kPi / 4, 1e20, 1e300, 0.7, 8388608.0});
}

// Every lane equals the four-lane function bit for bit (NaN lanes excepted with non_nan_only) and
// the one-lane function wherever that is not NaN.
void sweep_all(size_t n, bool non_nan_only) {
    for (const Routine& r : kRoutines) {
        const std::vector<double> x = trig_args(static_cast<u64>(r.id), n);
        const std::vector<double> out = routine_results(r.id, x);
        u64 bad = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double one = r.fn(x[i]), four = std::isnan(one) ? r.fn4(x[i]) : one;
            const bool ok = (bits(out[i]) == bits(four) || (non_nan_only && std::isnan(four) && std::isnan(out[i]))) &&
                            (std::isnan(one) || bits(out[i]) == bits(one));
            if (!ok && ++bad <= 8)
                ADD_FAILURE() << "routine " << r.id << std::hexfloat << " x=" << x[i] << " gave " << out[i] << ", want "
                              << four << " (one lane: " << one << ")";
        }
        EXPECT_EQ(bad, 0u) << "routine " << r.id;
    }
}

TEST(TrigRoutines, SweepsEqualTheLaneFunctions) { sweep_all(1000000, false); }

TEST(TrigRoutines, MixedLanesGiveWhatOneLaneCallsGive) {
    for (const Routine& r : kRoutines) {
        std::vector<double> x = {1.0, 20.0, 1e20, kSweepNaN};
        const std::vector<double> s = trig_args(9, 4000);
        x.insert(x.end(), s.begin(), s.end());
        const std::vector<double> four = routine_results(r.id, x);
        const std::vector<double> one = routine_results(r.id, x, nullptr, ProcJitX64ScalarF64);
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(one[i]), bits(four[i])) << r.id << " " << x[i];
    }
}

TEST(TrigRoutines, Specials) {
    struct Case {
        i32 id;
        double x, want;
    };
    const Case cases[] = {
        {MathSin, kPi, 1.2246467991473532e-16},   {MathCos, kPi, -1.0},
        {MathTan, kPi / 2, 1.633123935319537e+16}, {MathCos, kPi / 2, 6.123233995736766e-17},
        {MathSin, 1e20, -0.6452512852657808},      {MathCos, 1e20, 0.7639704044417283},
        {MathSin, 1e300, -0.8178819121159085},     {MathSin, DBL_MAX, 0.004961954789184062},
        {MathTan, 0x1p-1074, 0.0},                 {MathTan, -0x1p-1074, 0.0},
        {MathSin, -0x1p-1074, -0x1p-1074},         {MathCos, -0x1p-1074, 1.0},
        {MathSin, -0.0, -0.0},                     {MathTan, -0.0, -0.0},
        {MathCos, -0.0, 1.0},
    };
    for (const Case& c : cases) {
        const std::vector<double> r = routine_results(c.id, {c.x, 20.0, c.x, 1e20});
        EXPECT_EQ(bits(r[0]), bits(c.want)) << "routine " << c.id << " of " << c.x << " gave " << r[0];
        EXPECT_EQ(bits(r[2]), bits(c.want)) << "routine " << c.id << " of " << c.x;
    }
    for (const Routine& r : kRoutines) {
        const std::vector<double> out = routine_results(r.id, {kSweepInf, -kSweepInf, kSweepNaN, 1.0});
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(out[i])) << r.id;
    }
}

// ymm6-ymm15 hold sentinels across the body; rdi, rsi, r9, r10 and r11 are set to a sentinel
// before it and compared after it (the OR of their differences lands in lane 0 of ymm5).
TEST(TrigRoutines, KeepTheCallersRegisters) {
    constexpr u64 kSentinel = 0x5EC7E15EC7E15EC7ull;
    for (const Routine& r : kRoutines)
        for (const u32 first : {6u, 11u}) {  // five kept registers per loop (its buffer slots are few)
            std::vector<Io> ins = {ymm(0)}, outs = {ymm(0), ymm(5)};
            for (u32 k = first; k < first + 5; ++k) ins.push_back(ymm(k)), outs.push_back(ymm(k));
            const MathRoutineBody body = r.id == MathSin ? emit_sin_body : r.id == MathCos ? emit_cos_body : emit_tan_body;
            RoutineLoop loop(ins, outs, kTranscBaseTrig, [&](const MathRoutineEmitContext& c) {
                ByteBuffer& b = *c.code;
                const u8 push[] = {0x41, 0x51, 0x41, 0x52, 0x41, 0x53, 0x57, 0x56};  // r9 r10 r11 rdi rsi
                b.append_n(push, sizeof push);
                for (const u8 op : {0xBF, 0xBE}) b.put_u8(0x48), b.put_u8(op), b.put_u64(kSentinel);  // rdi, rsi
                for (const u8 op : {0xB9, 0xBA, 0xBB}) b.put_u8(0x49), b.put_u8(op), b.put_u64(kSentinel);  // r9-r11
                EXPECT_EQ(body(c), 0u);
                b.put_u8(0x48), b.put_u8(0xBA), b.put_u64(kSentinel);  // rdx
                const u8 check[] = {0x48, 0x31, 0xD7, 0x48, 0x31, 0xD6, 0x49, 0x31, 0xD1, 0x49, 0x31, 0xD2, 0x49,
                                    0x31, 0xD3,  // xor each with rdx
                                    0x48, 0x09, 0xF7, 0x4C, 0x09, 0xCF, 0x4C, 0x09, 0xD7, 0x4C, 0x09, 0xDF};  // or into rdi
                b.append_n(check, sizeof check);
                BinAvx2F64Processor::vex3_rr(b, 1, 1, 1, 0, 0x6E, 5, 0, 7);  // vmovq xmm5, rdi
                const u8 pop[] = {0x5E, 0x5F, 0x41, 0x5B, 0x41, 0x5A, 0x41, 0x59};
                b.append_n(pop, sizeof pop);
            });
            ASSERT_TRUE(loop.ready());
            const std::vector<double> x = {1.0, 20.0, 1e20, kSweepNaN, -3e300, 0.5, 1e14, -15.0};
            std::vector<std::vector<double>> in(6, std::vector<double>(x.size())), out(7, std::vector<double>(x.size()));
            in[0] = x;
            for (u32 k = 1; k < 6; ++k)
                for (size_t i = 0; i < x.size(); ++i) in[k][i] = dbl(kSentinel + 977 * (first + k) + i);
            std::vector<const double*> ip;
            std::vector<double*> op;
            for (auto& v : in) ip.push_back(v.data());
            for (auto& v : out) op.push_back(v.data());
            loop.run(ip, op, x.size());
            for (size_t i = 0; i < x.size(); ++i) {
                EXPECT_EQ(bits(out[0][i]), bits(r.fn4(x[i]))) << r.id << " " << x[i];
                if (i % 4 == 0) {
                    EXPECT_EQ(bits(out[1][i]), 0u) << "a general register changed in routine " << r.id;
                }
                for (u32 k = 1; k < 6; ++k) EXPECT_EQ(bits(out[k + 1][i]), bits(in[k][i])) << "ymm" << first + k - 1;
            }
        }
}

// The soft divide leaves every lane whose result is not NaN unchanged.
TEST(TrigRoutines, NonNanLanesUnchangedUnderTheSoftDivide) {
    if (!running_as_child()) return expect_divless_child_passes("TrigRoutines.NonNanLanesUnchangedUnderTheSoftDivide");
    sweep_all(150000, true);
}

TEST(TrigRoutines, ConstantRows) {
    const u64 k[71] = {
        0x0000000000000000, 0x3FF0000000000000, 0xBFF0000000000000, 0x4000000000000000, 0xC000000000000000,
        0x3FE0000000000000, 0xBFE0000000000000, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF, 0x7FF0000000000000,
        0xFFFFFFFFFFFFFFFF, 0x4330000000000000, 0x4338000000000000, 0x3FD45F306DC9C883, 0x3E545F306DC9C883,
        0x4170000000000000, 0x3E645F306DC9C883, 0xBE545F306DC9C883, 0x4160000000000000, 0xC160000000000000,
        0x3FE45F306DC9C883, 0x3E645F306DC9C883, 0x3FE45F306DC9C883, 0xBC86B01EC5417056, 0xC00921FB54442D18,
        0xBCA1A62633145C07, 0xC00921FB50000000, 0xBE6110B460000000, 0xBCA1A62630000000, 0xBAF8A2E03707344A,
        0xBFF921FB54442D18, 0xBC91A62633145C07, 0xBFF921FB50000000, 0xBE5110B460000000, 0xBC91A62630000000,
        0xBAE8A2E03707344A, 0x401921FB54442D18, 0x3CB1A62633145C07, 0x3FE6666666666666, 0x4010000000000000,
        0xBFD0000000000000, 0xC010000000000000, 0x402E000000000000, 0x42D6BCC41E900000, 0x00000000000007FF,
        0x00000000000003FF, 0x0000000000000037, 0x0000000000000285, 0xFFFFFFFFFFFFFFC0, 0x0000000000000001,
        0x0000000000000002, 0x0000000000000003, 0x0000000000000007, 0x0000000000000008, 0x3CE8811A03B2B11D,
        0xBD6AE422BC319350, 0x3DE6123C74705F67, 0xBE5AE6454BAA2959, 0x3EC71DE3A525FBED, 0xBF2A01A01A014225,
        0x3F811111111110B9, 0xBFC5555555555555, 0x3F35445F555134ED, 0x3F4269BE400DE3AF, 0x3F57EEF631E20B93,
        0x3F6D6C27C371C959, 0x3F8226E7BFA35090, 0x3F9664F4729F98E5, 0x3FABA1BA1BDCEC06, 0x3FC111111110E933,
        0x3FD5555555555568};
    std::vector<std::pair<u32, double>> rows;
    for (u32 i = 0; i < 71; ++i)
        if (i != 18) rows.push_back({i, dbl(k[i])});  // K[18] is no row these routines read
    expect_constant_rows(kTranscBaseTrig, rows);
    EXPECT_EQ(dbl(k[13]), 0.3183098861837907);
    EXPECT_EQ(dbl(k[43]), 1e14);
    EXPECT_EQ(dbl(k[61]), -0.16666666666666666);
}

}  // namespace
}  // namespace vexang::test
