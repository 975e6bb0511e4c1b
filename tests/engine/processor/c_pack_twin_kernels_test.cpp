// C++ source kernels with the register-emulated blocks (children with VEXANG_TRANSC_REG_EMU=1 or
// VEXANG_DIVLESS=1), built with the system compiler and run on a workspace's tables next to the
// interpreter: non-NaN cells bit for bit, NaN cells NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/child_process.h"
#include "compile/host_gate.h"
#include "lane_pack/lane_math_ops.h"
#include "processor/c_pack/c_pack_compile.h"
#include "processor/c_pack/c_pack_processor.h"
#include "processor/c_pack_harness.h"
#include "replay/forward_drive.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;

// Byte range of segment s. A chunk number past the last chunk, as at the end of the final segment,
// maps to the tape's byte count.
std::pair<u64, u64> segment_range(const Tape* t, u64 s) {
    const auto pos = [&](u64 c) { return c < t->chunks.size ? t->chunk_starts.data[c] : VEXAPI_Ctl_TapeBytes(t); };
    return {pos(segment_begin_chunk(t, s)), pos(segment_end_chunk(t, s))};
}

// The workspace planes, the float copies, the constant table and the scratch rows.
template <class K>
struct TwinWorkspace : testing_support::Workspace<K> {
    // Backs table slot 12, which points into this vector. Resizing it after construction would
    // leave the slot dangling.
    std::vector<double> scratch;
    explicit TwinWorkspace(Tape* t) : testing_support::Workspace<K>(t) {
        this->v[VEXAPI_VT_F32Constants] = const_cast<float*>(VEXAPI_Ctl_TapeF32ConstPlane(t));
        this->v[VEXAPI_VT_I32Constants] = const_cast<int32_t*>(VEXAPI_Ctl_TapeI32ConstPlane(t));
        for (int b : {2, 6, 8, 10})
            this->v[VEXAPI_VT_F32FrozenBase + b] = const_cast<float*>(VEXAPI_Ctl_TapeF32FrozenPlane(t, b));
        this->v[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        // One double per lane for each scratch row the tape asks for. The slot is set afterwards
        // because assign may move the storage.
        scratch.assign(VEXAPI_Ctl_TapeTranscScratchRows(t) * K::W, 0.0);
        this->v[12] = scratch.data();
    }
};

// Segment 0: the functions with register-emulated blocks on the input x (pow on x and y), cosh(-x)
// and x / y; segment 1: the other transcendentals; segment 2: atan2 and cbrt, which keep their
// prelude calls.
struct MathModel {
    PublicRecording rec;
    double *x, *y;
    u64 cx = 0, cy = 0;
    std::vector<double*> out;
    double* cosh_x = nullptr;
    double* cosh_neg = nullptr;
    double* atan_x = nullptr;
    double* quot = nullptr;
    double* o(double v) {
        out.push_back(rec.cell(v));
        return out.back();
    }
    MathModel() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        using M = LaneMath<double>;
        VEXAPI_Et(x, o(M::exp(*x)));
        VEXAPI_Lt(x, o(M::log(*x)));
        VEXAPI_Powtt(x, y, o(M::pow(*x, *y)));
        VEXAPI_Asint(x, o(M::asin(*x)));
        VEXAPI_Acost(x, o(M::acos(*x)));
        // This cell is kept by name, like the two cosh results and the quotient, because the tests
        // check it against exact values and not just against the interpreter.
        atan_x = o(M::atan(*x));
        VEXAPI_Atant(x, atan_x);
        VEXAPI_Sinht(x, o(M::sinh(*x)));
        cosh_x = o(M::cosh(*x));
        VEXAPI_Cosht(x, cosh_x);
        // The negation is recorded as its own operation, so the second cosh gets -x as a computed
        // operand. Its bits are later compared with those of cosh(x).
        double* neg = o(-*x);
        VEXAPI_Nt(x, neg);
        cosh_neg = o(M::cosh(-*x));
        VEXAPI_Cosht(neg, cosh_neg);
        VEXAPI_Tanht(x, o(M::tanh(*x)));
        quot = o(*x / *y);
        VEXAPI_Dtt(x, y, quot);
        VEXAPI_CheckPoint();
        VEXAPI_Sint(x, o(M::sin(*x)));
        VEXAPI_Cost(x, o(M::cos(*x)));
        VEXAPI_Tant(x, o(M::tan(*x)));
        VEXAPI_Asinht(x, o(M::asinh(*x)));
        VEXAPI_Acosht(x, o(M::acosh(*x)));
        VEXAPI_Atanht(x, o(M::atanh(*x)));
        VEXAPI_Erft(x, o(M::erf(*x)));
        VEXAPI_Erfct(x, o(M::erfc(*x)));
        VEXAPI_CheckPoint();
        VEXAPI_Atan2tt(x, y, o(std::atan2(*x, *y)));
        VEXAPI_Cbrtt(x, o(std::cbrt(*x)));
        for (double* r : out) VEXAPI_MarkAsOutput(r);
        cx = rec.code(x);
        cy = rec.code(y);
        // Fills codes in the order of out, so that index k means the same result in both; code()
        // depends on this.
        for (double* r : out) codes.push_back(rec.code(r));
        rec.stop();
    }
    std::vector<u64> codes;
    // The code of an output cell, taken before the recording stopped.
    u64 code(double* c) const {
        for (size_t k = 0; k < out.size(); ++k)
            if (out[k] == c) return codes[k];
        // Reached for a cell that is not in out. 0 does not mark an error to the caller, so pass
        // only cells made by o.
        return 0;
    }
};

const double kInf = std::numeric_limits<double>::infinity();
// Operand pairs (x, y): the transcendentals' edges and the divide's subnormal, overflow, zero and
// NaN cases.
const double kPairs[][2] = {
    {0.3, 1.7},       {-0.0, 2.0},      {kInf, 3.0},        {-kInf, 0.5},     {NAN, 1.0},       {1e-310, 1e10},
    {-2.5, -0.0},     {1e300, 1e-10},   {0.5, 0.0},         {711.0, 3.0},     {-711.0, 1e-300}, {709.78, 7.0},
    {27.3, -3.0},     {15.0, 1e308},    {-1.0, -1.0},       {1.0, 0.0},       {-5.0, 2.5},      {-0.0, 5.0},
    {0.0, 0.0},       {kInf, kInf},     {2.0, NAN},         {0.999, 4e-320},  {1e-300, 1e10},   {4.9e-324, 0.5},
    {1.5, 2.25},      {-0.75, 3.5},     {20.0, -0.5},       {3.0, 1e-320},    {1e-8, 1e300},    {-1e308, 0.1},
    {0.7, 1.3},       {-1e-5, 7.0}};
// 32 pairs, which is eight runs of four lanes.
constexpr int kPairCount = sizeof kPairs / sizeof kPairs[0];

// Comparing bits tells -0.0 from 0.0 and one NaN from another, which == on doubles cannot do.
u64 bits_d(double x) {
    u64 b;
    std::memcpy(&b, &x, 8);
    return b;
}

// Which segments are built: mode 0 VEXANG_TRANSC_REG_EMU on, 1 VEXANG_DIVLESS on.
bool expect_built(int mode, bool single, u64 seg) {
    // Example: with single precision, mode 1 builds segments 0 and 1 and mode 0 builds none, while
    // double precision builds all three in both modes.
    if (seg == 2) return !single;  // atan2 and cbrt: refused in float kernels
    if (mode == 1) return true;
    // Float kernels refuse every transcendental under the switch.
    return !single;
}

// mode does not set a switch: it states which one the child process was started with, and so which
// segments should build and which marker the source should hold. Refused segments are replayed by
// the interpreter on the same workspace.
template <class K>
void twin_kernels_match(u32 id, MathModel& m, int mode) {
    using E = typename K::E;
    Tape* t = m.rec.tape;
    const u64 segments = t->checkpoints.size + 1;
    ASSERT_EQ(segments, 3u);
    std::vector<KernelArtifact> kernels(segments);
    for (u64 seg = 0; seg < segments; ++seg) {
        const auto [begin, end] = segment_range(t, seg);
        const bool built = processor::compile_segment_c(t, begin, end, seg, id, &kernels[seg]);
        EXPECT_EQ(built, expect_built(mode, K::single, seg)) << "id " << id << " segment " << seg;
        // Matching results alone would not show that the switch took effect, as ordinary kernels
        // match the interpreter too. The marker in the source text proves that the emulated code
        // was generated.
        if (built && seg == 0 && !K::single) {
            EXPECT_NE(std::strstr(kernels[seg].source_text, mode == 0 ? "register-emulated" : "virtual (software) divide"),
                      nullptr);
        }
    }
    for (int run = 0; run * K::W < kPairCount; ++run) {
        TwinWorkspace<K> ref(t), ws(t);
        for (auto* w : {&ref, &ws})
            for (int l = 0; l < K::W; ++l) {
                const int i = (run * K::W + l) % kPairCount;
                w->set_value(m.cx, l, static_cast<E>(kPairs[i][0]));
                w->set_value(m.cy, l, static_cast<E>(kPairs[i][1]));
            }
        VEXAPI_Ctl_ForwardRangeWS(t, ref.v, ref.d, &ref.flags, K::kind, 0, segments - 1, nullptr);
        for (u64 seg = 0; seg < segments; ++seg) {
            if (kernels[seg].entry) kernels[seg].entry(ws.v, ws.d);
            else VEXAPI_Ctl_ForwardRangeWS(t, ws.v, ws.d, &ws.flags, K::kind, seg, seg, nullptr);
        }
        for (size_t k = 0; k < m.out.size(); ++k) {
            const u64 c = m.code(m.out[k]);
            for (int l = 0; l < K::W; ++l)
                ASSERT_TRUE(same_value(ws.value(c, l), ref.value(c, l)))
                    << "id " << id << " output " << k << " x " << kPairs[(run * K::W + l) % kPairCount][0] << " y "
                    << kPairs[(run * K::W + l) % kPairCount][1] << ": interpreter " << ref.value(c, l) << ", kernel "
                    << ws.value(c, l);
        }
        // The checks below use exact double results, so single-precision kinds stop here.
        if (K::single) continue;
        for (int l = 0; l < K::W; ++l) {
            const double x = kPairs[(run * K::W + l) % kPairCount][0];
            const double ch = ws.value(m.code(m.cosh_x), l), chn = ws.value(m.code(m.cosh_neg), l);
            // NaN inputs are left out by x == x. For the rest, cosh is even and must give
            // identical bits for x and -x.
            if (x == x) { EXPECT_EQ(bits_d(ch), bits_d(chn)) << "cosh(-x) for x = " << x; }
            // cosh overflows a double a little above 710.47, so 711 has to give infinity for both
            // signs.
            if (x == 711.0 || x == -711.0) { EXPECT_EQ(ch, kInf); }
            if (x == kInf) { EXPECT_EQ(ws.value(m.code(m.atan_x), l), 1.5707963267948966); }
            if (x == -kInf) { EXPECT_EQ(ws.value(m.code(m.atan_x), l), -1.5707963267948966); }
        }
    }
    for (KernelArtifact& a : kernels) artifact_destroy(&a);
}

i32 workspace_kind_of(u32 id) {
    switch (id) {
        case 0: case 11: return VEXAPI_WS_ScalarF64;
        case 1: case 12: return VEXAPI_WS_Avx2F64;
        case 2: return VEXAPI_WS_Avx512F64;
        default: return VEXAPI_WS_Avx2F32;
    }
}

// One recording serves all the ids. Those the host cannot run are passed over, so the test still
// covers the others.
void run_ids(int mode) {
    MathModel m;
    ASSERT_NE(m.rec.tape, nullptr);
    for (u32 id : {0u, 1u, 2u, 11u, 12u, 19u}) {
        if (!vexa_test::host_runs_backend(id)) continue;
        with_workspace_kind(workspace_kind_of(id), [&](auto k) { twin_kernels_match<decltype(k)>(id, m, mode); });
    }
}

// Register-emulated transcendentals in ids 0, 1, 11 and (where the host runs them) 2 and 12; id 19
// refuses them and its segments stay interpreted.
TEST(CppTwinKernels, TranscendentalSwitch) {
    // The test starts itself again in a child process with the switch set, and the parent checks
    // just the outcome. The other switch is passed as null to keep an inherited setting out. The
    // name given to run_child must match this test's name.
    if (!running_as_child()) {
        const ChildRun r = run_child("CppTwinKernels.TranscendentalSwitch", {{"VEXANG_TRANSC_REG_EMU", "1"}, {"VEXANG_DIVLESS", nullptr}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        // A filter that matches no test also exits with 0, so the exit status alone would not show
        // that the child ran anything.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    ASSERT_TRUE(transc_reg_emu_enabled());
    run_ids(0);
}

// The soft-divide block in double kernels, the prelude's soft divide in float kernels; the
// quotients against the hardware quotient too: its bits on non-NaN results, the quiet NaN
// 0x7FF8000000000000 on NaN results.
TEST(CppTwinKernels, DivideSwitch) {
    if (!running_as_child()) {
        const ChildRun r = run_child("CppTwinKernels.DivideSwitch", {{"VEXANG_DIVLESS", "1"}, {"VEXANG_TRANSC_REG_EMU", nullptr}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    ASSERT_TRUE(divless_enabled());
    // With both switches on, float kernels would refuse the transcendentals and the expectations
    // for mode 1 would not hold.
    ASSERT_FALSE(transc_reg_emu_enabled());
    run_ids(1);
    // Id 1 against the IEEE quotient.
    MathModel m;
    Tape* t = m.rec.tape;
    KernelArtifact k{};
    const auto [begin, end] = segment_range(t, 0);
    // Segment 0 alone is enough, because it records x / y directly from the inputs.
    ASSERT_TRUE(processor::compile_segment_c(t, begin, end, 0, 1, &k));
    for (int run = 0; run * 4 < kPairCount; ++run) {
        TwinWorkspace<KindAvx2F64> ws(t);
        for (int l = 0; l < 4; ++l) {
            const int i = (run * 4 + l) % kPairCount;
            ws.set_value(m.cx, l, kPairs[i][0]);
            ws.set_value(m.cy, l, kPairs[i][1]);
        }
        k.entry(ws.v, ws.d);
        for (int l = 0; l < 4; ++l) {
            const int i = (run * 4 + l) % kPairCount;
            // volatile makes the division happen at run time in hardware instead of being folded
            // by the compiler.
            volatile double a = kPairs[i][0], b = kPairs[i][1];
            const double want = a / b, got = ws.value(m.code(m.quot), l);
            // NaN results are held to a fixed pattern and not to the bits of want, because x86
            // hardware sets the sign bit on the NaN it makes for 0 / 0. The pair {0.0, 0.0} covers
            // this.
            if (want != want) EXPECT_EQ(bits_d(got), 0x7FF8000000000000ull) << a << " / " << b;
            else EXPECT_EQ(bits_d(got), bits_d(want)) << a << " / " << b << " gave " << got;
        }
    }
    artifact_destroy(&k);
}

}  // namespace
}  // namespace vexang::test
