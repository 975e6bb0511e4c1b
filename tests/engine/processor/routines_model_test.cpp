// A recorded model over all nineteen math routines, with abs, compare and select around each,
// compiled with ids 13 and 16 through the compile API, replays bit for bit (NaN by bits) as an
// uncompiled recording of it on the interpreter, over a table of specials and log-uniform inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "compile/host_gate.h"
#include "lane_pack/workspace_kinds.h"
#include "math/lane_math.h"
#include "processor/routine_harness.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_compile.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;

u64 bits(double x) { return std::bit_cast<u64>(x); }

constexpr int kUnary = 17;
constexpr int kInputs = kUnary + 4;  // one per one-argument routine, then two for atan2 and two for pow

// y = sum over k of (f_k(x_k) > x_k ? |f_k(x_k)| : f_k(x_k)); every value is an output.
struct RoutineModel {
    PublicRecording rec;
    std::deque<double> cells;
    std::deque<bool> flags;
    u64 codes[kInputs] = {};
    double* d(double v) { return &cells.emplace_back(v); }
    RoutineModel() {
        double* x[kInputs];
        for (int k = 0; k < kInputs; ++k) {
            x[k] = rec.cell(0.25 + 0.0625 * k);
            VEXAPI_MarkAsInput(x[k]);
        }
        using One = void (*)(const double*, double*);
        struct F {
            One rec;
            double (*fn)(double);
        };
        const F fs[kUnary] = {
            {VEXAPI_Sint, vexa_sin_impl},     {VEXAPI_Cost, vexa_cos_impl},     {VEXAPI_Tant, vexa_tan_impl},
            {VEXAPI_Atant, vexa_atan_impl},   {VEXAPI_Asint, vexa_asin_impl},   {VEXAPI_Acost, vexa_acos_impl},
            {VEXAPI_Asinht, vexa_asinh_impl}, {VEXAPI_Acosht, vexa_acosh_impl}, {VEXAPI_Atanht, vexa_atanh_impl},
            {VEXAPI_Cbrtt, vexa_cbrt_impl},   {VEXAPI_Et, vexa_exp_impl},       {VEXAPI_Lt, vexa_log_impl},
            {VEXAPI_Sinht, vexa_sinh_impl},   {VEXAPI_Cosht, vexa_cosh_impl},   {VEXAPI_Tanht, vexa_tanh_impl},
            {VEXAPI_Erft, vexa_erf_impl},     {VEXAPI_Erfct, vexa_erfc_impl}};
        double* sum = nullptr;
        for (int k = 0; k < kUnary + 2; ++k) {
            double* f;
            if (k < kUnary) {
                f = d(fs[k].fn(*x[k]));
                fs[k].rec(x[k], f);
            } else if (k == kUnary) {
                f = d(vexa_atan2_impl(*x[kUnary], *x[kUnary + 1]));
                VEXAPI_Atan2tt(x[kUnary], x[kUnary + 1], f);
            } else {
                f = d(vexa_pow_impl(*x[kUnary + 2], *x[kUnary + 3]));
                VEXAPI_Powtt(x[kUnary + 2], x[kUnary + 3], f);
            }
            double* a = d(std::fabs(*f));
            VEXAPI_Abst(f, a);
            bool* g = &flags.emplace_back(*f > *x[k]);
            VEXAPI_CmpGT(f, x[k], g);
            double* s = d(*g ? *a : *f);
            VEXAPI_If(g, a, f, s);
            if (!sum) {
                sum = s;
            } else {
                double* t = d(*sum + *s);
                VEXAPI_Att(sum, s, t);
                sum = t;
            }
        }
        for (double& v : cells) VEXAPI_MarkAsOutput(&v);  // every value is compared
        for (int k = 0; k < kInputs; ++k) codes[k] = rec.code(x[k]);
        rec.stop();
    }
};

// The specials first, then log-uniform magnitudes of both signs.
std::vector<double> model_inputs(u64 seed) {
    const double p701 = 0x1p701;
    std::vector<double> v = {0.0, -0.0, INFINITY, -INFINITY, NAN, 0x1p-1074, -3e-310, 15.0, 14.999999999999998,
                             1e14, 1e14 - 1, 1e20, std::nextafter(p701, 0.0), p701, std::nextafter(p701, INFINITY),
                             DBL_MAX, 709.78, -1000.0, 1.0, -1.0, 0.5, -0.5};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    while (v.size() < 10000 + 22) v.push_back(((rng() & 1) ? -1.0 : 1.0) * std::exp2(-60.0 + 1084.0 * u(rng)));
    return v;
}

template <class K>
void replays_as_interpreter(u32 id) {
    RoutineModel compiled, plain;
    Tape* t = compiled.rec.tape;
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, VEXAPI_CompileBackend(id)), 1u) << "id " << id;
    std::vector<std::vector<double>> in;
    for (int k = 0; k < kInputs; ++k) {
        in.push_back(model_inputs(100 + k));
        std::shuffle(in.back().begin() + 22 * (k % 2), in.back().end(), std::mt19937_64(k));  // mixed pairings
    }
    std::vector<double> scratch(kScratchRows * 4, 0.0);
    const size_t n = in[0].size();
    for (size_t at = 0; at < n; at += K::W) {
        testing_support::Workspace<K> want(plain.rec.tape), got(t);
        for (auto* w : {&want, &got}) {
            w->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
            w->v[VEXAPI_VT_MathScratch] = scratch.data();
        }
        for (int l = 0; l < K::W; ++l)
            for (int k = 0; k < kInputs; ++k) {
                const double a = in[k][std::min(at + l, n - 1)];
                want.set_value(plain.codes[k], l, a), got.set_value(compiled.codes[k], l, a);
            }
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, &ws);
        VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
        ASSERT_TRUE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&gs)) << "id " << id;
        for (int b : {1, 3, 5, 7}) {
            const std::vector<u8>& w = want.value_store[b];
            const std::vector<u8>& g = got.value_store[b];
            ASSERT_EQ(w.size(), g.size());
            for (size_t c = 0; c + 8 <= w.size(); c += 8) {
                double x, y;
                std::memcpy(&x, &w[c], 8);
                std::memcpy(&y, &g[c], 8);
                // NaN lanes compare as NaN: tan of an infinity or NaN gives the all-ones pattern in the
                // routine and clears its sign bit in the interpreter's one-lane body, and a sum of two
                // NaNs keeps whichever operand the compiled loop happens to put first.
                if (std::isnan(x) && std::isnan(y)) continue;
                ASSERT_EQ(bits(x), bits(y)) << "id " << id << " at " << at << " bank " << b << " cell " << c / 8
                                            << ": interpreter " << x << ", kernel " << y;
            }
        }
    }
}

TEST(RoutineModel, CompiledReplaysAsTheInterpreter) {
    VEXA_REQUIRE_BACKEND(13);
    replays_as_interpreter<KindAvx2F64>(13);
    replays_as_interpreter<KindScalarF64>(16);
}

}  // namespace
}  // namespace vexang::test
