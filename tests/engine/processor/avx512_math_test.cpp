// The inline math kernels of the AVX-512 ids 14 and 22 against the interpreter: a segment of one
// op (each of the nineteen math ops) compiled and replayed over ~4k arguments per op that mix
// specials, range edges and log-uniform values in every register; the values the kernels fix; the
// structure of the emitted code; and, in a child with VEXANG_DIVLESS=1, the soft divide over 10^6
// pairs, kernels without vdivpd and the same segments and reverse kernels again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/artifact_install.h"
#include "compile/child_process.h"
#include "compile/host_gate.h"
#include "math/math_routines.h"
#include "processor/avx512/bin_avx512_processor.h"
#include "processor/gnu_tools.h"
#include "processor/kernel_harness.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_compile.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;
using P = BinAvx512F64Processor;

constexpr double kInf = INFINITY;

#define VEXA_REQUIRE_AVX512() VEXA_REQUIRE_BACKEND(14)

// Copies the bits with memcpy, which is defined behaviour where a pointer cast would break
// aliasing rules. It lets the tests name values that have no literal, such as the signalling NaN
// 0x7FF0000000000001.
double from_bits(u64 b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Workspace for replays that reach a math kernel: it adds the two tables the kernels address, the
// shared constants and a private scratch area. Both replays of a comparison use this type, so the
// compiled and the interpreted side differ only in their tape.
template <class K>
struct MathWorkspace : testing_support::Workspace<K> {
    // 448 rows of 8 doubles, that is 64 bytes a row, the unit in which the structure test counts
    // scratch rows. The workspace keeps a raw pointer to this buffer, so the vector must not be
    // resized afterwards.
    std::vector<double> scratch;
    explicit MathWorkspace(Tape* t) : testing_support::Workspace<K>(t), scratch(448 * 8, 0.0) {
        this->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        this->v[VEXAPI_VT_MathScratch] = scratch.data();
    }
};

// The op under test and the NaN pattern its final blend fixes (0: NaN-ness only).
struct MathOp {
    const char* name;
    // Also the position of the entry in kOps, because FixedValues looks an op up as kOps[id].
    i32 id;
    // Set for pow and atan2. It decides whether the second argument gets real values, appears in
    // failure messages and counts when looking for a NaN argument.
    bool two;
    // Records the op on the active tape. The one-argument ops ignore y, so that all entries share
    // one signature and captureless lambdas convert to it.
    void (*record)(const double* x, const double* y, double* out);
    u64 nan_bits;
};
// The order is a contract: FixedValues indexes this table by op id, and the structure test uses
// one index for kOps, kBodies and kExtents. A new op has to go to the same position in all three,
// or names, kernels and limits no longer belong together.
const MathOp kOps[] = {
    {"exp", MathExp, false, [](const double* x, const double*, double* o) { VEXAPI_Et(x, o); }, 0},
    {"log", MathLog, false, [](const double* x, const double*, double* o) { VEXAPI_Lt(x, o); }, 0x7FF8000000000000ull},
    {"pow", MathPow, true, [](const double* x, const double* y, double* o) { VEXAPI_Powtt(x, y, o); }, ~0ull},
    {"sinh", MathSinh, false, [](const double* x, const double*, double* o) { VEXAPI_Sinht(x, o); }, ~0ull},
    {"cosh", MathCosh, false, [](const double* x, const double*, double* o) { VEXAPI_Cosht(x, o); }, ~0ull},
    {"tanh", MathTanh, false, [](const double* x, const double*, double* o) { VEXAPI_Tanht(x, o); }, ~0ull},
    {"erf", MathErf, false, [](const double* x, const double*, double* o) { VEXAPI_Erft(x, o); }, ~0ull},
    {"erfc", MathErfc, false, [](const double* x, const double*, double* o) { VEXAPI_Erfct(x, o); },
     0x7FF8000000000000ull},
    {"sin", MathSin, false, [](const double* x, const double*, double* o) { VEXAPI_Sint(x, o); }, 0},
    {"cos", MathCos, false, [](const double* x, const double*, double* o) { VEXAPI_Cost(x, o); }, 0},
    {"tan", MathTan, false, [](const double* x, const double*, double* o) { VEXAPI_Tant(x, o); }, 0},
    {"atan", MathAtan, false, [](const double* x, const double*, double* o) { VEXAPI_Atant(x, o); }, 0},
    {"asin", MathAsin, false, [](const double* x, const double*, double* o) { VEXAPI_Asint(x, o); }, 0},
    {"acos", MathAcos, false, [](const double* x, const double*, double* o) { VEXAPI_Acost(x, o); }, 0},
    {"asinh", MathAsinh, false, [](const double* x, const double*, double* o) { VEXAPI_Asinht(x, o); }, ~0ull},
    {"acosh", MathAcosh, false, [](const double* x, const double*, double* o) { VEXAPI_Acosht(x, o); }, ~0ull},
    {"atanh", MathAtanh, false, [](const double* x, const double*, double* o) { VEXAPI_Atanht(x, o); }, ~0ull},
    {"atan2", MathAtan2, true, [](const double* x, const double* y, double* o) { VEXAPI_Atan2tt(x, y, o); }, ~0ull},
    {"cbrt", MathCbrt, false, [](const double* x, const double*, double* o) { VEXAPI_Cbrtt(x, o); }, ~0ull},
};

// A tape of the one op over the per-lane inputs x and y.
struct OneMath {
    PublicRecording rec;
    double* x;
    double* y;
    // The address of this member identifies the result to the recorder: the op writes to it, it is
    // marked as output, and its code is looked up through it.
    double out = 0;
    u64 cx = 0, cy = 0, co = 0;
    explicit OneMath(const MathOp& op) {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        VEXAPI_MarkAsInput(x);
        // y is an input even for the one-argument ops, so cy is a valid code in either case and
        // the replay loops can set both inputs without asking which op they run.
        VEXAPI_MarkAsInput(y);
        op.record(x, y, &out);
        VEXAPI_MarkAsOutput(&out);
        // The codes are fetched while the recording is still active. From here on the tests
        // address inputs and output by code, and each replay overwrites the values 0.3 and 1.7
        // used for recording.
        cx = rec.code(x);
        cy = rec.code(y);
        co = rec.code(&out);
        rec.stop();
    }
};

// Arguments: specials, the range edges with their neighbours, subnormals and log-uniform values of
// both signs, shuffled so that every register mixes regimes.
std::vector<double> arguments(u64 seed, size_t n, double lo, double hi) {
    // These 20 specials and the 114 edge values below are added whatever lo and hi are, so each op
    // also meets arguments far outside its own range. The result therefore holds at least 134
    // values, even for a smaller n.
    std::vector<double> v = {0.0, -0.0, kInf, -kInf, NAN, -NAN, from_bits(0x7FF0000000000001ull), 0x1p-1074,
                             -0x1p-1074, 0x1p-1022, DBL_MAX, -DBL_MAX, 1.0, -1.0, 1e-300, -1e-300, 1e20, -1e20, 1e300, -1e300};
    // Each edge gives six values: both signs, each with its two neighbouring doubles. For 710.0
    // these are 710 and -710 and the next double above and below each, so a comparison that is off
    // by one ulp or has the wrong strictness shows up.
    for (double e : {709.782712893384, -1000.0, 710.0, 18.714973875, 709.79, -1000.5, 711.0, 19.0, -745.1, 0.5, 15.0,
                     1e14, 0x1p701, 1.0, 2.5, 2.2, 4.2, 27.3, 6.0})
        for (double c : {e, -e}) v.insert(v.end(), {c, std::nextafter(c, kInf), std::nextafter(c, -kInf)});
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (v.size() < n) {
        // One draw supplies both choices: bit 63 is the sign and the low four bits pick the kind,
        // so about 1 value in 16 is a raw pattern, 1 in 16 is subnormal and 14 in 16 are
        // log-uniform. The mask of the subnormal case keeps sign and mantissa and clears the
        // exponent.
        const u64 r = rng();
        const double sign = (r >> 63) ? -1.0 : 1.0;
        switch (r & 15) {
            case 0: v.push_back(from_bits(rng())); break;                          // any pattern
            case 1: v.push_back(from_bits(rng() & 0x800FFFFFFFFFFFFFull)); break;  // subnormal
            // Uniform in the exponent rather than in the value, so small magnitudes are as
            // frequent as large ones. With lo = 2^-30 and hi = 2^10, a draw of 0.5 gives 2^(-30 +
            // 40 * 0.5) = 2^-10.
            default: v.push_back(sign * std::exp2(std::log2(lo) + (std::log2(hi) - std::log2(lo)) * unit(rng)));
        }
    }
    // Without the shuffle the fixed values would sit together in the first registers, and the
    // blends between special and ordinary lanes would hardly be exercised.
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

// Exponents of pow: integers (odd and even), halves, thirds, 2^53 - 1, infinities, NaN, zeros and
// log-uniform values, paired at random with the bases.
std::vector<double> exponents(u64 seed, size_t n) {
    std::vector<double> v = {0.0, -0.0, kInf, -kInf, NAN, 0x1p53 - 1, 0x1p53, 400.0, -400.0, 1.0 / 3, 0.5, -0.5};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (v.size() < n) {
        const u64 r = rng();
        switch (r & 3) {
            // Integers from -7 to 8, taken from bits 8 to 11 so that they do not depend on the
            // bits that chose the case.
            case 0: v.push_back(static_cast<double>(static_cast<int>(r >> 8 & 15) - 7)); break;
            // Multiples of one half from -15.5 to 16, so whole numbers and true halves alternate.
            // With a negative base, a true half has to give NaN and a whole number a signed
            // result.
            case 1: v.push_back((static_cast<int>(r >> 8 & 63) - 31) * 0.5); break;
            // Magnitudes from 2^-8 to 2^10 with a random sign; two of the four cases land here,
            // about half of the draws.
            default: v.push_back(((r >> 63) ? -1.0 : 1.0) * std::exp2(-8 + 18 * unit(rng)));
        }
    }
    // The shuffle is what pairs the exponents at random, since the caller matches bases and
    // exponents by index.
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

std::vector<double> pow_bases(u64 seed, size_t n) {
    std::vector<double> v = arguments(seed, n, 0x1p-12, 0x1p12);
    // Every 37th position is overwritten after the shuffle: index 0 becomes 1.0, 37 becomes -2.0,
    // 74 becomes 1.0 and so on. Since 37 is odd, the positions drift through the lanes instead of
    // always hitting the same one.
    for (size_t i = 0; i < v.size(); i += 37) v[i] = (i & 1) ? -2.0 : 1.0;  // negative bases with integer powers, 1
    return v;
}

// Compiles op with id, replays the compiled tape and an uncompiled copy over the arguments and
// returns the number of lanes that differ (non-NaN lanes by bits, NaN lanes by NaN-ness and the
// fixed pattern).
template <class K>
u64 compiled_vs_interpreted(const MathOp& op, u32 id, const std::vector<double>& xs, const std::vector<double>& ys) {
    // Two separate recordings of the same op: only the first is compiled, so the second stays a
    // pure interpreter reference. Their codes are kept apart too, and each side uses its own.
    OneMath compiled(op), plain(op);
    Tape* t = compiled.rec.tape;
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 0, 0, static_cast<VEXAPI_CompileBackend>(id));
    // For the float kind the whole check is that nothing was compiled, so the function ends before
    // any replay and xs and ys go unused.
    if (K::kind == VEXAPI_WS_Avx512F32) {
        EXPECT_EQ(n, 0u) << op.name << ": math stays interpreted in float kernels";
        return 0;
    }
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions work only in functions that
    // return void.
    EXPECT_EQ(n, 1u) << op.name;
    MathWorkspace<K> want(plain.rec.tape), got(t);
    u64 bad = 0;
    // Takes one full register of arguments per replay. A tail shorter than K::W would be dropped;
    // the 4096 arguments the test passes fill 512 registers of 8 lanes exactly.
    for (size_t at = 0; at + K::W <= xs.size(); at += K::W) {
        for (int l = 0; l < K::W; ++l) {
            want.set_value(plain.cx, l, xs[at + l]);
            got.set_value(compiled.cx, l, xs[at + l]);
            want.set_value(plain.cy, l, ys[at + l]);
            got.set_value(compiled.cy, l, ys[at + l]);
        }
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, &ws);
        VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
        // These two checks give the comparison its meaning: if the compiled tape fell back to the
        // interpreter, both sides would agree trivially and the test would pass without running a
        // kernel.
        EXPECT_FALSE(ws.forward_used_compiled);
        EXPECT_TRUE(gs.forward_used_compiled);
        for (int l = 0; l < K::W; ++l) {
            const double w = want.value(plain.co, l), g = got.value(compiled.co, l);
            const double x = xs[at + l], y = ys[at + l];
            bool ok;
            // Entered if either side is NaN, so a NaN on one side only is a mismatch. Which NaN
            // the interpreter yields does not matter; only the pattern of the compiled lane is
            // held to nan_bits.
            if (std::isnan(w) || std::isnan(g)) {
                ok = std::isnan(w) && std::isnan(g);
                // A NaN argument takes the pattern of the final blend.
                if (op.nan_bits && (std::isnan(x) || (op.two && std::isnan(y)))) ok = ok && bits_of(g) == op.nan_bits;
                // log is held to its pattern for every NaN result, so also for log(-1.0), where
                // the argument itself is not NaN.
                if (op.id == MathLog) ok = ok && bits_of(g) == op.nan_bits;
            } else {
                // Comparing bits instead of values also tells -0.0 from 0.0, which == would treat
                // as equal.
                ok = bits_of(w) == bits_of(g);
            }
            if (ok) continue;
            // Prints the first eight mismatches and just counts the rest, so a broken kernel does
            // not flood the log while the returned total stays exact.
            if (++bad > 8) continue;
            std::ostringstream args;
            args << std::hexfloat << "x=" << x;
            if (op.two) args << " y=" << y;
            ADD_FAILURE() << op.name << " id " << id << " " << args.str() << ": compiled " << std::hexfloat << g
                          << " (0x" << std::hex << bits_of(g) << "), interpreted " << w << " (0x" << bits_of(w) << ")";
        }
    }
    return bad;
}

TEST(Avx512Math, SegmentOfOneOpCompiledVsInterpreted) {
    VEXA_REQUIRE_AVX512();
    for (const MathOp& op : kOps) {
        // The range for the log-uniform part, adapted per op below so that most draws fall where
        // the result is interesting. tanh, for instance, is 1 to double precision well before 32,
        // and asin, acos and atanh have real results only up to 1 in magnitude.
        double lo = 0x1p-30, hi = 0x1p10;
        if (op.id == MathLog || op.id == MathCbrt || op.id == MathAtan2) lo = 0x1p-1000, hi = 0x1p1000;
        if (op.id == MathSin || op.id == MathCos || op.id == MathTan) hi = 0x1p1000;
        if (op.id == MathTanh) hi = 32.0;
        if (op.id == MathAsin || op.id == MathAcos || op.id == MathAtanh) hi = 1.0;
        if (op.id == MathErf || op.id == MathErfc) hi = 32.0;
        const std::vector<double> xs =
            op.id == MathPow ? pow_bases(op.id + 1, 4096) : arguments(op.id + 1, 4096, lo, hi);
        // ys must be as long as xs because both are read with the same index; the one-argument ops
        // get zeros. The seeds differ (id + 1 and id + 99), so x and y come from different random
        // streams.
        std::vector<double> ys = op.two ? exponents(op.id + 99, xs.size()) : std::vector<double>(xs.size(), 0.0);
        // atan2 depends on the ratio and signs of both arguments, so y gets the same wide range
        // and specials as x instead of the exponents meant for pow.
        if (op.id == MathAtan2) ys = arguments(op.id + 99, xs.size(), lo, hi);
        with_workspace_kind(VEXAPI_WS_Avx512F64, [&](auto k) {
            EXPECT_EQ((compiled_vs_interpreted<decltype(k)>(op, 14, xs, ys)), 0u) << op.name;
        });
        // The returned count is not needed here: for the float kind the function itself checks
        // that no segment was compiled.
        with_workspace_kind(VEXAPI_WS_Avx512F32, [&](auto k) { compiled_vs_interpreted<decltype(k)>(op, 22, xs, ys); });
    }
}

// The results the kernels fix at the edges, on compiled id-14 segments.
TEST(Avx512Math, FixedValues) {
    VEXA_REQUIRE_AVX512();
    struct Case {
        i32 id;
        double x, y;
        // The expected result as bits, so that signed zeros and exact NaN patterns can be stated.
        u64 want;
    };
    // Several rows come in pairs that differ in one property. pow(-0.0, 3) is -0.0 and pow(-0.0,
    // -3) is -inf, because an odd exponent keeps the sign; pow(-2.0, 2^53 - 1) is -inf since 2^53
    // - 1 is odd. pow(NaN, 0) and pow(1, NaN) are 1, so there the NaN pattern must not win,
    // whereas pow(NaN, 2) has to take it.
    const Case cases[] = {
        {MathExp, 709.79, 0, bits_of(kInf)},       {MathExp, -1000.5, 0, 0},
        {MathLog, 0.0, 0, bits_of(-kInf)},         {MathLog, -0.0, 0, bits_of(-kInf)},
        {MathLog, -1.0, 0, 0x7FF8000000000000ull}, {MathPow, -0.0, 3, bits_of(-0.0)},
        {MathPow, -0.0, -3, bits_of(-kInf)},       {MathPow, -2.0, 0x1p53 - 1, bits_of(-kInf)},
        {MathPow, 10.0, 400, bits_of(kInf)},       {MathPow, NAN, 0.0, bits_of(1.0)},
        {MathPow, 1.0, NAN, bits_of(1.0)},         {MathPow, NAN, 2.0, ~0ull},
        {MathTanh, 19.0, 0, bits_of(1.0)},         {MathCosh, 711.0, 0, bits_of(kInf)},
        {MathSinh, -0.0, 0, bits_of(-0.0)},        {MathSinh, NAN, 0, ~0ull},
        {MathSin, 0.0, 0, bits_of(0.0)},           {MathSin, -0.0, 0, bits_of(-0.0)},
        {MathCos, 0.0, 0, bits_of(1.0)},           {MathCos, -0.0, 0, bits_of(1.0)},
        {MathSin, 1e300, 0, bits_of(-0.8178819121159085)},
        {MathTan, 1e300, 0, bits_of(1.4214488238747245)},
        {MathAsin, 1.0, 0, bits_of(M_PI / 2)},     {MathAsin, -1.0, 0, bits_of(-M_PI / 2)},
        {MathAcos, -1.0, 0, bits_of(M_PI)},        {MathAcos, 1.0, 0, bits_of(0.0)},
        {MathAtan, kInf, 0, bits_of(1.5707963267948966)},
        {MathAtan, -kInf, 0, bits_of(-1.5707963267948966)},
        {MathAtan2, 0.0, -0.0, bits_of(M_PI)},     {MathAtan2, -0.0, -0.0, bits_of(-M_PI)},
        {MathAtan2, 0.0, 0.0, bits_of(0.0)},       {MathAtan2, -0.0, 0.0, bits_of(-0.0)},
        {MathAtan2, kInf, -kInf, bits_of(2.356194490192345)},
        {MathAtan2, -kInf, -kInf, bits_of(-2.356194490192345)},
        {MathAtan2, NAN, 1.0, ~0ull},              {MathErf, 6.0, 0, bits_of(1.0)},
        {MathErf, -7.5, 0, bits_of(-1.0)},         {MathErf, -1e-9, 0, bits_of(-1.1283791670955127e-09)},
        {MathErf, NAN, 0, ~0ull},                  {MathErfc, 27.3, 0, bits_of(0.0)},
        {MathErfc, -kInf, 0, bits_of(2.0)},        {MathErfc, NAN, 0, 0x7FF8000000000000ull},
        {MathAsinh, 1.35e154, 0, bits_of(kInf)},   {MathAsinh, NAN, 0, ~0ull},
        {MathAtanh, 1.0, 0, bits_of(kInf)},        {MathAtanh, -1.0, 0, bits_of(-kInf)},
        {MathAcosh, 1.0, 0, bits_of(0.0)},         {MathAcosh, NAN, 0, ~0ull},
        {MathCbrt, -8.0, 0, bits_of(-2.0)},        {MathCbrt, 27.0, 0, bits_of(3.0)},
        {MathCbrt, 5e-324, 0, bits_of(1.7031839360032603e-108)},
        {MathCbrt, NAN, 0, ~0ull},
    };
    using K = KindAvx512F64;
    for (const Case& c : cases) {
        const MathOp& op = kOps[c.id];
        OneMath m(op);
        ASSERT_EQ(VEXAPI_Ctl_TapeCompile(m.rec.tape, 0, 0, static_cast<VEXAPI_CompileBackend>(14)), 1u) << op.name;
        MathWorkspace<K> w(m.rec.tape);
        for (int l = 0; l < K::W; ++l) {
            // Only lane 3 carries the case and only lane 3 is checked; the others hold 0.75 and
            // 1.5. The special result thus has to come from a per-lane selection and not from a
            // path taken for a whole register.
            w.set_value(m.cx, l, l == 3 ? c.x : 0.75);
            w.set_value(m.cy, l, l == 3 ? c.y : 1.5);
        }
        ReplayStats st{};
        VEXAPI_Ctl_ForwardWS(m.rec.tape, w.v, w.d, &w.flags, K::kind, &st);
        ASSERT_TRUE(st.forward_used_compiled);
        EXPECT_EQ(bits_of(w.value(m.co, 3)), c.want) << op.name << "(" << c.x << ", " << c.y << ")";
    }
}

// ---- structure --------------------------------------------------------------------------------------

std::vector<std::string> kernel_lines(GnuTools& tools, const std::function<void(P&)>& body) {
    // Emits one kernel body and disassembles it without running it. end_kernel is not called, so
    // the listing is what begin_kernel and the body emitted. Callers set the thread's codegen
    // context first.
    P p(ProcJitAvx512F64);
    // The bases are counted in doubles from the start of the constant table, so base 1 is byte 8.
    // They have to agree with the base column of kExtents, which the displacement limits are
    // computed from.
    p.exp_base = 1;
    p.log_base = 81;
    p.pow_base = 181;
    p.hyperbolic_base = 373;
    p.erf_base = 473;
    p.trig_base = 1249;
    p.inverse_trig_base = 5413;
    p.inverse_hyperbolic_base = 5609;
    p.atan2_cbrt_base = 5713;
    p.divide_base = 5953;
    // Counted in rows of 64 bytes: the first scratch row of a kernel is at byte 512.
    p.scratch_base = 8;
    p.begin_kernel("k", 32, 8, 0);
    body(p);
    EXPECT_EQ(p.failed, 0);
    return tools.disassemble(std::string(p.code->data, p.code->length));
}

// Same order as kOps and kExtents. The structure test and the scan for vdivpd both walk this list,
// so an op left out here escapes both.
const std::function<void(P&)> kBodies[] = {
    [](P& p) { p.exp_(9, 8); },  [](P& p) { p.log_(9, 8); },  [](P& p) { p.pow_(9, 8, 7); },
    [](P& p) { p.sinh_(9, 8); }, [](P& p) { p.cosh_(9, 8); }, [](P& p) { p.tanh_(9, 8); },
    [](P& p) { p.erf_(9, 8); },  [](P& p) { p.erfc_(9, 8); }, [](P& p) { p.sin_(9, 8); },
    [](P& p) { p.cos_(9, 8); },  [](P& p) { p.tan_(9, 8); },  [](P& p) { p.atan_(9, 8); },
    [](P& p) { p.asin_(9, 8); }, [](P& p) { p.acos_(9, 8); }, [](P& p) { p.asinh_(9, 8); },
    [](P& p) { p.acosh_(9, 8); }, [](P& p) { p.atanh_(9, 8); }, [](P& p) { p.atan2_(9, 8, 7); },
    [](P& p) { p.cbrt_(9, 8); },
};

// The group base, last constant byte and highest scratch row the call site of each op checks.
struct Extent {
    u64 base, last, row;
};
// For exp, {1, 608, 2} allows constant displacements up to 1 * 8 + 608 = 616 and scratch
// displacements below (8 + 2 + 1) * 64 = 704. A kernel that gains a constant or a scratch row
// needs its row here and the check at its call site raised together.
const Extent kExtents[] = {{1, 608, 2},      {81, 768, 7},     {181, 1504, 22},  {373, 768, 15},   {373, 768, 15},
                           {373, 768, 15},   {473, 6176, 27},  {473, 6176, 23},  {1249, 2240, 23}, {1249, 2240, 23},
                           {1249, 2240, 23}, {5413, 1536, 27}, {5413, 1536, 27}, {5413, 1536, 27}, {5609, 800, 20},
                           {5609, 800, 20},  {5609, 800, 20},  {5713, 1888, 21}, {5713, 1888, 21}};

// Straight-line code that reads memory only at [rax + disp32] and [rcx + disp32]; exp's constant 1
// at [rax + 40].
TEST(Avx512Math, KernelsAreStraightLineAndAddressTheirRows) {
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    GnuTools tools;
    ASSERT_TRUE(tools.ready());
    for (size_t i = 0; i < std::size(kBodies); ++i) {
        const std::vector<std::string> lines = kernel_lines(tools, kBodies[i]);
        // A lower bound on the length, so that an empty or truncated listing cannot pass the loop
        // below by having nothing to check.
        ASSERT_GT(lines.size(), 30u) << kOps[i].name;
        for (size_t at = 2; at < lines.size(); ++at) {  // the two table loads read [rdi + disp8]
            const std::string& line = lines[at];
            // The mnemonic is the text before the first space. Every x86 jump starts with j, so
            // the first letter is enough to find branches.
            const std::string m = line.substr(0, line.find(' '));
            EXPECT_TRUE(m != "call" && m[0] != 'j' && line.find("(bad)") == std::string::npos) << line;
            const size_t open = line.find('[');
            if (open == std::string::npos) continue;
            EXPECT_TRUE(line.compare(open, 5, "[rax+") == 0 || line.compare(open, 5, "[rcx+") == 0)
                << kOps[i].name << ": " << line;
            // Constants and rows stay inside what the call site checked (the soft divide's and the
            // 2/pi table's reads apart).
            if (line.compare(open, 7, "[rax+0x") == 0) {
                // The text after 0x is parsed as hexadecimal up to the first other character:
                // "[rax+0x28]" gives 40.
                const u64 disp = std::stoull(line.substr(open + 7), nullptr, 16);
                // Displacements from the soft divide's base upwards are exempt, since they do not
                // belong to the op's own constant group.
                if (disp < kSoftDivideConstBase * 8) {
                    EXPECT_LE(disp, kExtents[i].base * 8 + kExtents[i].last) << kOps[i].name << ": " << line;
                }
            } else if (line.compare(open, 7, "[rcx+0x") == 0) {
                const u64 disp = std::stoull(line.substr(open + 7), nullptr, 16);
                if (disp < kSoftDivideScratchBase * 64) {
                    // Strictly less, because the right side is the first byte after the highest
                    // permitted row.
                    EXPECT_LT(disp, (8 + kExtents[i].row + 1) * 64) << kOps[i].name << ": " << line;
                }
            }
        }
        if (i == 0) {
            size_t at40 = 0;
            // 0x28 is 40, which is exp's base of 8 bytes plus 32. BCST marks an operand that is
            // one double broadcast to all lanes.
            for (const std::string& line : lines) at40 += line.find("BCST [rax+0x28]") != std::string::npos;
            EXPECT_GE(at40, 1u);
        }
    }
}

// ---- the divide switch (children with VEXANG_DIVLESS=1) ---------------------------------------------

// Divides 512 pairs per call: a at slots 0-63, b at 64-127 and the quotient at 128-191 of the per-lane
// bank, by 64 divide ops of one kernel.
class DivideKernel {
public:
    DivideKernel() {
        // Cleared before anything can fail: the destructor destroys the artifact even when the
        // constructor returns early.
        std::memset(&a_, 0, sizeof a_);
        P p(ProcJitAvx512F64);
        p.divide_base = kSoftDivideConstBase;
        p.scratch_base = 8;
        p.begin_kernel("divide", 32, 8, 0);
        // 64 divides of 8 lanes make the 512 pairs. Each one loads slot j and slot 64 + j and
        // stores to 128 + j, so the batch also covers repeated use of the divide within one
        // kernel.
        for (u64 j = 0; j < 64; ++j) {
            p.load_v(6, j, kRowD);
            p.load_v(7, 64 + j, kRowD);
            p.div(8, 6, 7);
            p.store_v(8, 128 + j, kRowD);
        }
        p.end_kernel();
        // On failure ready_ stays false and there is no installed code; callers must check ready()
        // before they use run().
        if (p.failed) return;
        p.take_artifact(&a_);
        ready_ = processor::install(a_);
        w_.values[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    }
    ~DivideKernel() { artifact_destroy(&a_); }
    bool ready() const { return ready_; }
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(a_.code), a_.code_length); }
    // Quotients of up to 512 pairs.
    void run(const double* a, const double* b, double* q, size_t n) {
        double* plane = w_.plane<double>(kRowD);
        // The kernel always divides all 512 pairs, so unused positions are filled with 1.0 / 1.0
        // instead of leftovers from the previous batch. n must not exceed 512.
        for (size_t i = 0; i < 512; ++i) {
            plane[i] = i < n ? a[i] : 1.0;
            plane[512 + i] = i < n ? b[i] : 1.0;
        }
        // Calls the installed code directly, without a tape or replay. The quotients then start at
        // double 1024, which is slot 128 times 8 lanes.
        a_.entry(w_.values, w_.adjoints);
        std::memcpy(q, plane + 1024, n * sizeof(double));
    }

private:
    KernelArtifact a_;
    Workspace w_;
    bool ready_ = false;
};

// A random double over all binades: any exponent, sometimes subnormal, zero, infinite or NaN.
double any_double(std::mt19937_64& rng) {
    // The low six bits choose the kind and bit 63 the sign, so each special class has a chance of
    // 1 in 64. In the default case the exponent field is drawn from 0 to 2046; 2047 is left out
    // because it encodes infinity and NaN.
    const u64 r = rng();
    switch (r & 63) {
        case 0: return from_bits((r & 0x8000000000000000ull) | (rng() & 0x000FFFFFFFFFFFFFull));
        case 1: return (r >> 63) ? -0.0 : 0.0;
        case 2: return (r >> 63) ? -kInf : kInf;
        case 3: return NAN;
        default:
            return from_bits((r & 0x8000000000000000ull) | ((rng() % 2047) << 52) | (rng() & 0x000FFFFFFFFFFFFFull));
    }
}

TEST(Avx512MathChild, SoftDivideGivesTheHardwareQuotient) {
    // In an ordinary run the environment switch is not set, so the test skips itself and does its
    // work only when DivideSwitch starts it in a child.
    if (!running_as_child()) GTEST_SKIP() << "runs as a child of Avx512Math.DivideSwitch";
    ASSERT_TRUE(divless_enabled());
    // Has to come before the kernels are built, as the context tells the code generator where the
    // soft divide's constants, scratch and spill rows are.
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    DivideKernel k;
    ASSERT_TRUE(k.ready());
    GnuTools tools;
    ASSERT_TRUE(tools.ready());
    for (const std::string& line : tools.disassemble(k.bytes()))
        EXPECT_EQ(line.find("vdivpd"), std::string::npos) << line;
    std::vector<double> a, b;
    auto pair = [&](double x, double y) {
        a.push_back(x);
        b.push_back(y);
    };
    // The divisor is the largest double below 2^-22: its mantissa is all ones.
    pair(1.0, from_bits(0x3E8FFFFFFFFFFFFFull));
    // Near-ties, the hardest quotients to round. The divisor is j ulps below 2, and 1 / (2 - j *
    // 2^-52) is 0.5 + j * 2^-54 plus a tiny rest. Doubles there are 2^-53 apart, so an odd j lands
    // just above the midpoint of two neighbours and must round up. With e = -1022 the quotient
    // falls into the subnormals.
    for (int j = 1; j < 200; j += 2)
        for (int e : {0, 1, -3, 52, -1022, 1023}) pair(std::ldexp(1.0, e), 2.0 - j * 0x1p-52);
    // Results at the limits: a subnormal quotient (1e-310), overflow in both signs, underflow to
    // zero, overflow from a subnormal divisor, then the NaN, infinity and zero rules.
    pair(1e-300, 1e10);
    pair(DBL_MAX, 0.5);
    pair(-DBL_MAX, 0.5);
    pair(0x1p-1074, 3.0);
    pair(3.0, 0x1p-1074);
    pair(0.0, 0.0);
    pair(kInf, -kInf);
    pair(-5.0, 0.0);
    pair(5.0, kInf);
    // The fixed seed makes failures repeatable. The order in which the two arguments of a pair are
    // drawn is up to the compiler, which is harmless because each pair is compared with its own
    // quotient.
    std::mt19937_64 rng(56);
    while (a.size() < 1000000) pair(any_double(rng), any_double(rng));
    std::vector<double> q(512);
    u64 bad = 0;
    for (size_t at = 0; at < a.size(); at += 512) {
        // 1,000,000 is not a multiple of 512: the last of the 1954 batches holds 64 pairs.
        const size_t n = std::min<size_t>(512, a.size() - at);
        k.run(&a[at], &b[at], q.data(), n);
        for (size_t i = 0; i < n; ++i) {
            // The reference is the division compiled into the test itself, which VEXANG_DIVLESS
            // does not affect. NaN quotients are compared by NaN-ness only, the others by bits,
            // including the sign of zero.
            const double want = a[at + i] / b[at + i];
            const bool ok = std::isnan(want) ? std::isnan(q[i]) : bits_of(q[i]) == bits_of(want);
            if (ok) continue;
            if (++bad <= 8)
                ADD_FAILURE() << std::hexfloat << a[at + i] << " / " << b[at + i] << " gave " << q[i] << ", want "
                              << want;
        }
    }
    EXPECT_EQ(bad, 0u);
    // Math kernels whose template divides: no vdivpd either.
    for (const auto& body : kBodies)
        for (const std::string& line : kernel_lines(tools, body))
            EXPECT_EQ(line.find("vdivpd"), std::string::npos) << line;
}

TEST(Avx512Math, DivideSwitch) {
    VEXA_REQUIRE_AVX512();
    // A separate process is used so that the switch is in the environment from the start and the
    // other tests of this binary keep the normal divide. The filter has to name the tests exactly
    // as they are registered.
    const ChildRun r = run_child(
        "Avx512MathChild.*:Avx512Math.SegmentOfOneOpCompiledVsInterpreted:"
        "Ids/Avx512Reverse.EveryRuledOpAloneEqualsTheInterpreter/*",
        {{"VEXANG_DIVLESS", "1"}});
    // Exit status 0 is not enough: GoogleTest also returns 0 when the filter matches nothing or
    // tests skip themselves. Skipped tests are not in the PASSED count, so the number below proves
    // that the tests really ran, and it has to change with the filter or the list of ids.
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // Two tests of this file and the reverse test of ids 14, 22 and the text ids 4, 6.
    EXPECT_NE(r.out.find("[  PASSED  ] 6 tests"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexang::test
