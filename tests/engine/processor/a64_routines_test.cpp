// The math routines of the AArch64 machine-code generator: exp, log, pow, sinh, cosh, tanh, asinh,
// acosh and atanh, each in a segment of its own, compiled by the forward driver and run on about
// 4k arguments (special values, range edges, log-uniform and uniform draws) against the
// interpreter of the same workspace kind, on an AArch64 host (natively or under qemu); their
// register and frame contract; and, natively, the placement: every BL lands on the first word of
// its routine, routines are placed once in the fixed order, sizes as measured.
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

#include "compile/a64_driver.h"
#include "compile/reverse_kernels_fixture.h"
#include "math/math_routines.h"
#include "processor/a64/a64_words.h"
#include "processor/a64/routines/a64_routine_emit.h"
#include "processor/a64/routines/a64_trig_reduction.h"
#include "processor/a64_gnu_as.h"
#include "processor/a64_harness.h"
#include "replay/forward_drive.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr int kOps = 64;  // ops per segment: 64 cells of W lanes per replay

// The functions in MathRoutineId order; those with a routine body are compiled and checked.
enum Fn { Exp, Log, Pow, Sinh, Cosh, Tanh, Erf, Erfc, Sin, Cos, Tan, Atan, Asin, Acos, Asinh, Acosh, Atanh,
          Atan2, Cbrt, FnCount };
const char* const kFnNames[FnCount] = {"exp",  "log",  "pow",  "sinh", "cosh",  "tanh",  "erf",
                                       "erfc", "sin",  "cos",  "tan",  "atan",  "asin",  "acos",
                                       "asinh", "acosh", "atanh", "atan2", "cbrt"};
bool two_operands(int f) { return f == Pow || f == Atan2; }
bool has_body(int f) { return BinArm64F64Processor::routine_has_body(f); }

// Special arguments first (each function's fixed facts among them), then draws.
std::vector<double> arguments(Fn f, int count) {
    std::vector<double> a = {0.0,     -0.0,   kInf,      -kInf,     kNan,       1.0,         -1.0,
                             709.78,  709.79, 709.782712893384, -1000.0, -1000.5, -740.0,     710.0,
                             711.0,   -711.0, 18.714973875, 18.7, -18.7,  18.714973876, 1.3407807929942596e154,
                             1.35e154, -1.35e154, 2.2250738585072014e-308, 4.9e-324, -4.9e-324,
                             1.7976931348623157e308, 0.5,  -0.5,      2.0,        1e-8,        -1e-300,
                             0.9999999999999999, 1.0000000000000002, 3.0, 0.75,
                             // the regime seams of sin, cos and tan, and the Payne-Hanek pre-scale
                             std::nextafter(15.0, 0.0), 15.0, std::nextafter(15.0, 30.0), -15.0,
                             std::nextafter(1e14, 0.0), 1e14, std::nextafter(1e14, 2e14), -1e14, 1e20, -1e20,
                             1e300, -1e300, std::nextafter(0x1p701, 0.0), 0x1p701, std::nextafter(0x1p701, kInf),
                             -1.7976931348623157e308,
                             // the regime seams of erf and erfc, cube roots
                             2.5, -2.5, 2.2, 4.2, 6.0, -6.0, 27.2, 27.3, -27.3, 30.0, -30.0, 1e-9, 7.0,
                             std::nextafter(2.5, 3.0), std::nextafter(2.2, 0.0), std::nextafter(4.2, 5.0),
                             -27.0, 27.0, 8.0, -0.125};
    u64 s = 0x9E3779B97F4A7C15ull * (f + 1);
    const auto next = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(s >> 11) * 0x1.0p-53;
    };
    while (static_cast<int>(a.size()) < count) {
        const double u = next(), v = next();
        const double sign = next() < 0.5 ? -1.0 : 1.0;
        if (a.size() % 3 == 0) a.push_back(sign * std::pow(10.0, -300.0 + 600.0 * u));      // log-uniform
        else if (a.size() % 3 == 1) a.push_back(sign * 40.0 * u * (1.0 + v * 1e-3));       // the busy range
        else a.push_back(sign * (1.0 + 2.0 * u));                                          // near 1
    }
    return a;
}

// Second operands: exponents of pow; for atan2 the x of every pair of specials (the y side comes
// from pair_specials), then draws.
const double kPairSpecials[] = {0.0, -0.0, kInf, -kInf, kNan, 1.0, -1.0, 4.9e-324, -4.9e-324, 2.2250738585072014e-308,
                                1e300, -3.0, 0.5};
constexpr int kPairCount = 13;
std::vector<double> exponents(int count) {
    std::vector<double> b = {-3.0,   3.0,  0.0,  -0.0, 0.5,  4503599627372497.0, kInf, -kInf, kNan, 1.0 / 3.0,
                             1e10,   9007199254740991.0, 2.0, -2.0, 1.0, -1.0};
    u64 s = 12345;
    while (static_cast<int>(b.size()) < count) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(s >> 11) * 0x1.0p-53;
        b.push_back(b.size() % 2 ? std::floor(u * 64.0 - 32.0) : u * 100.0 - 50.0);
    }
    return b;
}
std::vector<double> atan2_x(int count) {
    std::vector<double> b;
    for (int i = 0; i < kPairCount * kPairCount; ++i) b.push_back(kPairSpecials[i % kPairCount]);
    const std::vector<double> more = arguments(Atan2, count);
    for (int i = 0; static_cast<int>(b.size()) < count; ++i) b.push_back(more[(i * 7 + 3) % count]);
    return b;
}
std::vector<double> atan2_y(int count) {
    std::vector<double> a;
    for (int i = 0; i < kPairCount * kPairCount; ++i) a.push_back(kPairSpecials[i / kPairCount]);
    const std::vector<double> more = arguments(Atan2, count);
    for (int i = 0; static_cast<int>(a.size()) < count; ++i) a.push_back(more[i]);
    return a;
}

// One segment per function: kOps ops on their own per-lane inputs.
struct RoutineModel {
    testing_support::PublicRecording rec;
    std::deque<double> cells;
    u64 in[FnCount][kOps], in2[FnCount][kOps], out[FnCount][kOps];
    RoutineModel() {
        for (int f = 0; f < FnCount; ++f) {
            for (int k = 0; k < kOps; ++k) {
                double* x = rec.cell(0.5);
                VEXAPI_MarkAsInput(x);
                in[f][k] = rec.code(x);
                double* r = &cells.emplace_back(0.0);
                if (two_operands(f)) {
                    double* y = rec.cell(2.0);
                    VEXAPI_MarkAsInput(y);
                    in2[f][k] = rec.code(y);
                    if (f == Pow) VEXAPI_Powtt(x, y, r);
                    else VEXAPI_Atan2tt(x, y, r);
                } else {
                    switch (f) {
                        case Exp: VEXAPI_Et(x, r); break;
                        case Log: VEXAPI_Lt(x, r); break;
                        case Sinh: VEXAPI_Sinht(x, r); break;
                        case Cosh: VEXAPI_Cosht(x, r); break;
                        case Tanh: VEXAPI_Tanht(x, r); break;
                        case Erf: VEXAPI_Erft(x, r); break;
                        case Erfc: VEXAPI_Erfct(x, r); break;
                        case Sin: VEXAPI_Sint(x, r); break;
                        case Cos: VEXAPI_Cost(x, r); break;
                        case Tan: VEXAPI_Tant(x, r); break;
                        case Atan: VEXAPI_Atant(x, r); break;
                        case Asin: VEXAPI_Asint(x, r); break;
                        case Acos: VEXAPI_Acost(x, r); break;
                        case Asinh: VEXAPI_Asinht(x, r); break;
                        case Acosh: VEXAPI_Acosht(x, r); break;
                        case Atanh: VEXAPI_Atanht(x, r); break;
                        default: VEXAPI_Cbrtt(x, r); break;
                    }
                }
                VEXAPI_MarkAsOutput(r);
                out[f][k] = rec.code(r);
            }
            if (f + 1 < FnCount) VEXAPI_CheckPoint();
        }
        rec.stop();
    }
};

RoutineModel& model() {
    static RoutineModel m;
    return m;
}

std::pair<u64, u64> segment_range(const Tape* t, u64 s) {
    const auto pos = [&](u64 c) { return c < t->chunks.size ? t->chunk_starts.data[c] : VEXAPI_Ctl_TapeBytes(t); };
    return {pos(segment_begin_chunk(t, s)), pos(segment_end_chunk(t, s))};
}

// The fixed facts: function, argument(s), result.
struct Fact {
    Fn f;
    double x, y, want;
};
constexpr double kPi = 3.141592653589793, kHalfPi = 1.5707963267948966, kQuarterPi = 0.7853981633974483,
                 kThreeQuarterPi = 2.356194490192345;
const Fact kFacts[] = {{Exp, 709.79, 0, kInf},          {Log, 0.0, 0, -kInf},
                       {Log, -0.0, 0, -kInf},           {Pow, -0.0, -3.0, -kInf},
                       {Pow, -1.0, 4503599627372497.0, -1.0},
                       {Tanh, 18.7, 0, 0.9999999999999999}, {Cosh, 711.0, 0, kInf},
                       {Asinh, 1.35e154, 0, kInf},      {Atanh, 1.0, 0, kInf},
                       {Atanh, -1.0, 0, -kInf},         {Acosh, 1.0, 0, 0.0},
                       {Sin, 1e300, 0, -0.8178819121159085}, {Cos, 1e300, 0, -0.5753861119575491},
                       {Tan, 1e300, 0, 1.4214488238747245},  {Sin, 15.0, 0, 0.6502878401571168},
                       {Sin, -0.0, 0, -0.0},            {Tan, -0.0, 0, -0.0},
                       {Cos, -0.0, 0, 1.0},             {Asin, 1.0, 0, kHalfPi},
                       {Asin, -1.0, 0, -kHalfPi},       {Acos, -1.0, 0, kPi},
                       {Acos, 1.0, 0, 0.0},             {Asin, -0.0, 0, -0.0},
                       {Atan, kInf, 0, kHalfPi},        {Atan, -kInf, 0, -kHalfPi},
                       {Atan, -0.0, 0, -0.0},
                       {Atan2, 0.0, 0.0, 0.0},          {Atan2, -0.0, 0.0, -0.0},
                       {Atan2, 0.0, -0.0, kPi},         {Atan2, -0.0, -0.0, -kPi},
                       {Atan2, kInf, kInf, kQuarterPi}, {Atan2, -kInf, kInf, -kQuarterPi},
                       {Atan2, kInf, -kInf, kThreeQuarterPi}, {Atan2, -kInf, -kInf, -kThreeQuarterPi},
                       {Atan2, 3.0, 0.0, kHalfPi},      {Atan2, 3.0, -0.0, kHalfPi},
                       {Atan2, -3.0, 0.0, -kHalfPi},    {Atan2, -3.0, -0.0, -kHalfPi},
                       {Erf, 6.0, 0, 1.0},              {Erf, -kInf, 0, -1.0},
                       {Erf, -0.0, 0, -0.0},            {Erfc, 27.2, 0, 1e-323},
                       {Erfc, 27.3, 0, 0.0},            {Erfc, -kInf, 0, 2.0},
                       {Erfc, kInf, 0, 0.0},            {Cbrt, -27.0, 0, -3.0},
                       {Cbrt, 5e-324, 0, 1.7031839360032603e-108}, {Cbrt, -0.0, 0, -0.0},
                       {Cbrt, -kInf, 0, -kInf},         {Cbrt, -8.0, 0, -2.0},
                       {Cbrt, 27.0, 0, 3.0},            {Erf, 1e-9, 0, 1e-9 * 1.1283791670955126},
                       {Erf, -7.0, 0, -1.0}};

// The NaN patterns the final selections of the routines write.
bool fixed_nan(u64 bits) { return bits == 0x7FF8000000000000ull || bits == ~u64{0}; }

class A64Routines : public ::testing::TestWithParam<u32> {};

TEST_P(A64Routines, OneOpSegmentsEqualTheInterpreter) {
    const u32 id = GetParam();
    const u8 kind = id == 15 ? ProcJitArm64F64 : ProcJitArm64ScalarF64;
    RoutineModel& m = model();
    Tape* t = m.rec.tape;
    ASSERT_EQ(t->checkpoints.size + 1, static_cast<u64>(FnCount));
    std::vector<Arm64SegmentKernel> kernels(FnCount);
    for (int f = 0; f < FnCount; ++f) {
        if (!has_body(f)) continue;
        const auto [begin, end] = segment_range(t, f);
        ::testing::internal::CaptureStderr();
        const bool built = compile_segment_arm64_jit_kernel(t, kFnNames[f], begin, end, kind, 0, &kernels[f]);
        ::testing::internal::GetCapturedStderr();
        if (!kA64Host) {
            EXPECT_FALSE(built);
            continue;
        }
        ASSERT_TRUE(built) << kFnNames[f];
    }
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Aarch64);
    with_workspace_kind(id == 15 ? VEXAPI_WS_Arm64F64 : VEXAPI_WS_ScalarF64, [&](auto kd) {
        using K = decltype(kd);
        for (int f = 0; f < FnCount; ++f) {
            if (!has_body(f)) continue;
            const int per_run = kOps * K::W;
            const int runs = (4096 + per_run - 1) / per_run;
            const std::vector<double> xs =
                f == Atan2 ? atan2_y(runs * per_run) : arguments(static_cast<Fn>(f), runs * per_run);
            const std::vector<double> ys = f == Atan2 ? atan2_x(runs * per_run) : exponents(runs * per_run);
            int checked = 0;
            for (int run = 0; run < runs; ++run) {
                KernelWorkspace<K> want(t), got(t);
                for (KernelWorkspace<K>* w : {&want, &got})
                    for (int k = 0; k < kOps; ++k)
                        for (int l = 0; l < K::W; ++l) {
                            const int at = run * per_run + k * K::W + l;
                            w->set_value(m.in[f][k], l, xs[at]);
                            if (two_operands(f)) w->set_value(m.in2[f][k], l, ys[at]);
                        }
                VEXAPI_Ctl_ForwardRangeWS(t, want.v, want.d, &want.flags, K::kind, f, f, nullptr);
                kernels[f].main.entry(got.v, got.d);
                for (int k = 0; k < kOps; ++k)
                    for (int l = 0; l < K::W; ++l) {
                        const double a = want.value(m.out[f][k], l), b = got.value(m.out[f][k], l);
                        const int at = run * per_run + k * K::W + l;
                        const bool ok = a != a ? (b != b && (!fixed_nan(bits_of(a)) || bits_of(a) == bits_of(b)))
                                               : bits_of(a) == bits_of(b);
                        ASSERT_TRUE(ok) << kFnNames[f] << "(" << xs[at] << ", " << (two_operands(f) ? ys[at] : 0.0)
                                        << "): interpreter " << std::hexfloat << a << " (" << std::hex << bits_of(a)
                                        << "), kernel " << b << " (" << bits_of(b) << ")";
                        ++checked;
                    }
            }
            EXPECT_GE(checked, 4096);
        }
        // The fixed facts, through the kernels.
        for (const Fact& fact : kFacts) {
            if (!has_body(fact.f)) continue;
            KernelWorkspace<K> got(t);
            got.set_value(m.in[fact.f][0], 0, fact.x);
            if (two_operands(fact.f)) got.set_value(m.in2[fact.f][0], 0, fact.y);
            kernels[fact.f].main.entry(got.v, got.d);
            const double r = got.value(m.out[fact.f][0], 0);
            EXPECT_EQ(bits_of(r), bits_of(fact.want))
                << kFnNames[fact.f] << "(" << fact.x << ", " << fact.y << ") = " << std::setprecision(17) << r;
        }
    });
    for (Arm64SegmentKernel& k : kernels) arm64_segment_kernel_destroy(&k);
}

INSTANTIATE_TEST_SUITE_P(Ids, A64Routines, ::testing::Values(15u, 17u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

// The float kind has no routines: every math call fails the kernel, which stays interpreted.
TEST(A64RoutineCalls, FloatKindRefusesEveryCall) {
    RoutineModel& m = model();
    Tape* t = m.rec.tape;
    for (int f = 0; f < FnCount; ++f) {
        const auto [begin, end] = segment_range(t, f);
        Arm64SegmentKernel k;
        EXPECT_FALSE(compile_segment_arm64_jit_kernel(t, "f32", begin, end, ProcJitArm64F32, 0, &k)) << kFnNames[f];
        EXPECT_EQ(k.main.code, nullptr);
    }
}

// Decoded BL targets of a kernel's words: (offset of the BL, offset of its target).
std::vector<std::pair<u64, u64>> bl_targets(const u8* code, u64 length) {
    std::vector<std::pair<u64, u64>> r;
    for (u64 at = 0; at + 4 <= length; at += 4) {
        u32 word;
        std::memcpy(&word, code + at, 4);
        if ((word & 0xFC000000u) != a64::kBl) continue;
        const i64 imm = static_cast<i64>(static_cast<i32>(word << 6) >> 6);  // sign-extended imm26
        r.push_back({at, static_cast<u64>(static_cast<i64>(at) + 4 * imm)});
    }
    return r;
}

u32 word_at(const KernelArtifact& a, u64 at) {
    u32 word;
    std::memcpy(&word, a.code + at, 4);
    return word;
}

// Natively: the calls of a kernel reach their routines. Two exp_ calls share one routine placed
// first, pow and the hyperbolic routines follow in the fixed order; every BL lands on an LDR x8,
// the routines' first word; the routine sizes are those measured by the dry run; the argument
// moves of pow_.
TEST(A64RoutineCalls, PlacementAndPatching) {
    BinArm64F64Processor p(ProcJitArm64F64);
    for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];
    p.begin_kernel("K", 32, 15, 0);
    p.atanh_(9, 8);
    p.exp_(7, 8);
    p.cosh_(10, 7);
    p.pow_(11, 1, 0);  // the swap through v2
    p.exp_(12, 9);
    p.log_(13, 7);
    const u64 body_end = p.code->length;
    p.end_kernel();
    ASSERT_FALSE(p.failed);
    KernelArtifact a;
    p.take_artifact(&a);
    ASSERT_NE(a.code, nullptr);
    EXPECT_EQ(word_at(a, 0), a64::kStpFrame);  // the first call pushes the frame
    const auto calls = bl_targets(a.code, body_end);
    ASSERT_EQ(calls.size(), 6u);
    // exp, log, pow, cosh, atanh in this order after the body's LDP and RET.
    const i32 order[] = {MathExp, MathLog, MathPow, MathCosh, MathAtanh};
    u64 at = body_end + 8;
    EXPECT_EQ(word_at(a, body_end), a64::kLdpFrame);
    EXPECT_EQ(word_at(a, body_end + 4), a64::kRet);
    u64 start[kMathRoutineCount] = {};
    for (const i32 id : order) {
        start[id] = at;
        EXPECT_EQ(word_at(a, at), a64::kLdrX8Consts) << id;
        at += p.routine_size(id);
        EXPECT_EQ(word_at(a, at - 4), a64::kRet) << id;
    }
    EXPECT_EQ(at, a.code_length);
    const i32 called[] = {MathAtanh, MathExp, MathCosh, MathPow, MathExp, MathLog};
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].second, start[called[i]]) << i;
    EXPECT_EQ(calls[1].second, calls[4].second);  // one exp routine for both calls
    // pow_(11, 1, 0): ORR v2, v0; ORR v0, v1; ORR v1, v2, then the BL.
    const u64 bl = calls[3].first;
    EXPECT_EQ(word_at(a, bl - 12), a64::mov_v(2, 0));
    EXPECT_EQ(word_at(a, bl - 8), a64::mov_v(0, 1));
    EXPECT_EQ(word_at(a, bl - 4), a64::mov_v(1, 2));
    EXPECT_EQ(word_at(a, bl + 4), a64::mov_v(11, 0));
    // exp routine: its body leaves the result in v1, so the placed routine moves it to v0.
    EXPECT_EQ(word_at(a, start[MathLog] - 8), a64::mov_v(0, 1));
    artifact_destroy(&a);

    // Sizes measured once; print them for the record.
    std::string sizes;
    for (i32 id = 0; id < static_cast<i32>(kMathRoutineCount); ++id) {
        if (!has_body(id)) continue;
        const u32 bytes = p.routine_size(id);
        EXPECT_GT(bytes, 0u);
        EXPECT_EQ(bytes % 4, 0u);
        char item[32];
        std::snprintf(item, sizeof item, " %s:%u", kFnNames[id], bytes / 4 - (id == MathExp ? 3 : 2));
        sizes += item;
    }
    RecordProperty("body_words", sizes);
    std::printf("routine body words:%s\n", sizes.c_str());
    for (i32 id = 0; id < static_cast<i32>(kMathRoutineCount); ++id)
        if (!has_body(id)) {
            EXPECT_EQ(p.routine_size(id), 8u) << id;  // no body: LDR x8 and RET
        }
}

// pow_ (d, 0, 1) needs no move before its BL; a call with d = 0 none after it; a kernel without
// calls has no frame.
TEST(A64RoutineCalls, MovesAndFrame) {
    BinArm64F64Processor p(ProcJitArm64F64);
    p.begin_kernel("K", 32, 15, 0);
    p.pow_(0, 0, 1);
    p.exp_(0, 0);
    const u64 body = p.code->length;
    EXPECT_EQ(body, 12u);  // STP, BL, BL
    p.end_kernel();
    KernelArtifact a;
    p.take_artifact(&a);
    EXPECT_EQ((word_at(a, 4) & 0xFC000000u), a64::kBl);
    EXPECT_EQ((word_at(a, 8) & 0xFC000000u), a64::kBl);
    artifact_destroy(&a);

    BinArm64F64Processor q(ProcJitArm64F64);
    q.begin_kernel("K", 32, 15, 0);
    q.add(7, 8, 9);
    q.end_kernel();
    KernelArtifact b;
    q.take_artifact(&b);
    ASSERT_EQ(b.code_length, 8u);
    EXPECT_EQ(word_at(b, 4), a64::kRet);
    artifact_destroy(&b);
}

// A call whose routine would lie beyond BL's reach (2^27 bytes after it) fails the kernel instead
// of branching elsewhere. The body is lengthened without writing its pages.
TEST(A64RoutineCalls, CallBeyondBlReachFailsTheKernel) {
    for (const u64 gap : {u64{1} << 20, u64{1} << 27}) {
        BinArm64F64Processor p(ProcJitArm64F64);
        for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];
        p.begin_kernel("K", 32, 15, 0);
        p.exp_(7, 8);
        p.code->reserve_tail(gap + 8);
        p.code->length += gap;
        p.end_kernel();
        EXPECT_EQ(p.failed != 0, gap == (u64{1} << 27)) << gap;
    }
}

// The words of the routine vocabulary against GNU as: slots relative to sp, constants of a near
// and a far group (through x13), the forms of a select by the registers it aliases, the ordered
// not-equal and unordered compares, integer shifts.
TEST(A64RoutineCalls, VocabularyEqualsGnuAs) {
    if (kA64Host) GTEST_SKIP() << "a native check on the x86-64 host (the cross lane runs AArch64 code only)";
    A64Assembler as;
    if (!as.ready()) VEXA_SKIP_FOR_TOOL("aarch64-linux-gnu-as (binutils-aarch64-linux-gnu)");
    using namespace a64rt;
    ByteBuffer code;
    RoutineWriter near{&code, 373}, far{&code, 5609};
    Emitter e(near), f(far);
    e.store(e.S(0), v0);
    e.store(e.S(27), v5);
    e.load(v1, e.S(14));
    e.fma(v1, v2, e.K(3));
    f.mul(v3, v3, f.K(25));
    e.shl(v3, v4, 52);
    e.shr(v2, v2, 52);
    e.cmp(v5, v1, e.S(14), kNeqOq);
    e.cmp(v2, v0, v0, kUnordQ);
    e.cmp(v4, v4, e.K(19), kLtOq);
    e.sel(v0, v0, e.K(37), v2);  // d = mask
    e.sel(v1, v5, v3, v1);       // d = f
    e.sel(v3, v5, v3, v1);       // d = t
    e.sel(v4, v5, v3, v1);       // neither
    e.ieq(v2, v3, e.K(5));
    e.zero(v2);
    const std::string listing =
        "str q0, [sp, #16]\nstr q5, [sp, #448]\nldr q1, [sp, #240]\n"
        "ldr d6, [x8, #3080]\ndup v6.2d, v6.d[0]\nfmla v1.2d, v2.2d, v6.2d\n"
        "movz x13, #0xb268\nadd x13, x8, x13\nldr d6, [x13]\ndup v6.2d, v6.d[0]\nfmul v3.2d, v3.2d, v6.2d\n"
        "shl v3.2d, v4.2d, #52\nushr v2.2d, v2.2d, #52\n"
        "ldr q6, [sp, #240]\nfsub v6.2d, v1.2d, v6.2d\nfabs v6.2d, v6.2d\nfcmgt v5.2d, v6.2d, #0.0\n"
        "fcmeq v2.2d, v0.2d, v0.2d\nnot v2.16b, v2.16b\n"
        "ldr d6, [x8, #3592]\ndup v6.2d, v6.d[0]\nfcmgt v4.2d, v6.2d, v4.2d\n"
        "ldr d6, [x8, #4168]\ndup v6.2d, v6.d[0]\nbsl v0.16b, v6.16b, v2.16b\n"
        "bit v1.16b, v3.16b, v5.16b\nbif v3.16b, v1.16b, v5.16b\n"
        "orr v4.16b, v5.16b, v5.16b\nbsl v4.16b, v3.16b, v1.16b\n"
        "ldr d6, [x8, #3144]\ndup v6.2d, v6.d[0]\ncmeq v2.2d, v3.2d, v6.2d\nmovi v2.2d, #0\n";
    std::string want, err;
    ASSERT_TRUE(as.assemble(listing, want, err)) << err;
    ASSERT_EQ(code.length, want.size());
    for (u64 at = 0; at < want.size(); at += 4)
        EXPECT_EQ(std::memcmp(code.data + at, want.data() + at, 4), 0) << "word " << at / 4;
}

// The Payne-Hanek row gather of the trigonometric group (base 1249) against GNU as: x9 = x8 +
// 12264 through x13, then per lane the row index and the row's four words into slots 11-14.
TEST(A64RoutineCalls, GatherEqualsGnuAs) {
    if (kA64Host) GTEST_SKIP() << "a native check on the x86-64 host (the cross lane runs AArch64 code only)";
    A64Assembler as;
    if (!as.ready()) VEXA_SKIP_FOR_TOOL("aarch64-linux-gnu-as (binutils-aarch64-linux-gnu)");
    ByteBuffer code;
    a64rt::emit_rempitab_gather(RoutineWriter{&code, kArm64GroupBase[8]}, 10, 11, 12, 13, 14);
    std::string listing = "movz x13, #12264\nadd x9, x8, x13\n";
    for (int l = 0; l < 2; ++l) {
        listing += "ldr x10, [sp, #" + std::to_string(176 + 8 * l) + "]\n";
        for (int j = 0; j < 4; ++j)
            listing += "add x12, x9, #" + std::to_string(8 * j) + "\nldr x11, [x12, x10, lsl #3]\nstr x11, [sp, #" +
                       std::to_string(16 * (12 + j) + 8 * l) + "]\n";
    }
    std::string want, err;
    ASSERT_TRUE(as.assemble(listing, want, err)) << err;
    ASSERT_EQ(code.length, want.size());
    for (u64 at = 0; at < want.size(); at += 4)
        EXPECT_EQ(std::memcmp(code.data + at, want.data() + at, 4), 0) << "word " << at / 4;
}

// Natively, by disassembly with objdump: every routine body writes only v0-v6 and x13 (x8 is
// loaded by the word before the body; the Payne-Hanek gather of sin, cos and tan also x9-x12),
// stores only to its slots [sp, #16] to [sp, #463], and holds no branch.
TEST(A64RoutineCalls, BodiesWriteOnlyTheirRegistersAndSlots) {
    if (kA64Host) GTEST_SKIP() << "a native check on the x86-64 host (the cross lane runs AArch64 code only)";
    const std::string objdump = "aarch64-linux-gnu-objdump";
    if (std::system((std::string("command -v ") + objdump + " >/dev/null 2>&1").c_str()) != 0)
        VEXA_SKIP_FOR_TOOL(objdump);
    char dir[] = "/tmp/vexa_a64_routines_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string bin = std::string(dir) + "/body.bin";
    for (i32 id = 0; id < static_cast<i32>(kMathRoutineCount); ++id) {
        if (!has_body(id)) continue;
        const bool gathers = id == MathSin || id == MathCos || id == MathTan;  // x9-x12, 8-byte stores
        BinArm64F64Processor p(ProcJitArm64F64);
        for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];
        p.routine_body(id);
        ASSERT_GT(p.code->length, 0u);
        {
            FILE* f = std::fopen(bin.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(p.code->data, 1, p.code->length, f);
            std::fclose(f);
        }
        FILE* in = popen((objdump + " -D -b binary -m aarch64 '" + bin + "'").c_str(), "r");
        ASSERT_NE(in, nullptr);
        char line[512];
        u64 words = 0;
        while (std::fgets(line, sizeof line, in)) {
            // "   c:\t3d800be0 \tstr\tq0, [sp, #32]"
            const char* tab = std::strchr(line, '\t');
            if (!tab || !std::strchr(tab + 1, '\t')) continue;
            const std::string text = std::strchr(tab + 1, '\t') + 1;
            ++words;
            const std::string mnemonic = text.substr(0, text.find_first_of("\t \n"));
            const std::string ops = text.size() > mnemonic.size() ? text.substr(mnemonic.size() + 1) : "";
            ASSERT_TRUE(mnemonic[0] != 'b' || mnemonic == "bsl" || mnemonic == "bit" || mnemonic == "bif" ||
                        mnemonic == "bic")
                << kFnNames[id] << ": " << text;
            ASSERT_NE(mnemonic, "ret") << kFnNames[id];
            if (mnemonic == "str") {
                const size_t at = ops.find("[sp, #");
                ASSERT_NE(at, std::string::npos) << kFnNames[id] << ": " << text;
                const int offset = std::atoi(ops.c_str() + at + 6);
                // A whole slot from a q register; one lane of a slot from x11 in the gather.
                const bool lane = gathers && ops.rfind("x11,", 0) == 0;
                EXPECT_TRUE(offset >= 16 && offset + (lane ? 8 : 16) <= 464 && offset % (lane ? 8 : 16) == 0)
                    << kFnNames[id] << ": " << text;
                continue;
            }
            ASSERT_NE(mnemonic.rfind("st", 0), 0u) << kFnNames[id] << ": " << text;  // no other store
            const std::string dest = ops.substr(0, ops.find_first_of(",.\n"));
            const bool vec = (dest[0] == 'v' || dest[0] == 'q' || dest[0] == 'd') && dest.size() == 2 && dest[1] <= '6';
            const bool gather_reg = gathers && (dest == "x9" || dest == "x10" || dest == "x11" || dest == "x12");
            EXPECT_TRUE(vec || dest == "x13" || gather_reg) << kFnNames[id] << ": " << text;
        }
        pclose(in);
        EXPECT_EQ(words * 4, p.code->length) << kFnNames[id];
    }
    unlink(bin.c_str());
    rmdir(dir);
}

// Under qemu: values in v7-v31 (d8-d15 among them) and the bank bases in x14 and x15 survive calls
// of every routine.
TEST(A64RoutineCalls, CallsKeepV7ToV31) {
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Aarch64);
    constexpr u32 kBank = 5;  // per-lane random doubles
    A64Kernel k(ProcJitArm64F64, [](BinArm64F64Processor& p) {
        for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];
        for (u16 r = 7; r < 32; ++r) p.broadcast_int(r, 0x4000000000000000ull + r);
        p.load_v(0, 100, kBank);
        p.load_v(1, 101, kBank);
        p.exp_(0, 0);
        p.log_(0, 1);
        p.pow_(0, 0, 1);
        p.sinh_(0, 0);
        p.cosh_(0, 0);
        p.tanh_(0, 0);
        p.asinh_(0, 0);
        p.acosh_(0, 1);
        p.atanh_(0, 0);
        if (has_body(Sin)) {
            p.sin_(0, 1);
            p.cos_(0, 0);
            p.tan_(0, 0);
        }
        if (has_body(Asin)) {
            p.asin_(0, 0);
            p.acos_(0, 0);
            p.atan_(0, 0);
            p.atan2_(0, 0, 1);
            p.cbrt_(0, 0);
        }
        if (has_body(Erf)) {
            p.erf_(0, 0);
            p.erfc_(0, 0);
        }
        for (u16 r = 7; r < 32; ++r) p.store_v(r, r, kBank);
        p.store_v(0, 0, kBank);
    });
    ASSERT_TRUE(k.ready());
    A64Tables t;
    t.values[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    double* plane = t.plane<double>(kBank);
    plane[200] = plane[201] = 0.25;
    plane[202] = plane[203] = 1.5;
    k(t);
    const u64* bits = t.plane<u64>(kBank);
    for (u32 r = 7; r < 32; ++r) {
        EXPECT_EQ(bits[2 * r], 0x4000000000000000ull + r) << "v" << r;
        EXPECT_EQ(bits[2 * r + 1], 0x4000000000000000ull + r) << "v" << r;
    }
}

}  // namespace
}  // namespace vexang::test
