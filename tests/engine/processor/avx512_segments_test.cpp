// The AVX-512 machine-code ids 14 and 22 on recorded tapes: tapes compiled through the compile API
// replay every value plane bit for bit as uncompiled copies on avx512-f64 and avx512-f32
// workspaces (arithmetic, NaN compares, masks and blends, every slot kind, integers, selects, table
// reads and lower bounds); the values the interpreter fixes at the edges; the variant choice; and,
// in a child process with AVX-512 disabled, the refusal path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "compile/artifact_install.h"
#include "compile/avx512_driver.h"
#include "compile/child_process.h"
#include "compile/compiled_kernel_table.h"
#include "compile/host_gate.h"
#include "math/math_routines.h"
#include "processor/avx512/bin_avx512_processor.h"
#include "processor/gnu_tools.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_array.h"
#include "vexaNG/apiNG_compile.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;

#define VEXA_REQUIRE_AVX512() VEXA_REQUIRE_BACKEND(14)

// Adds to the base workspace the pointers that kernels find through v: float and int32 constants,
// frozen float planes, the constants of the math kernels and their scratch. Uncompiled replays use
// it too, so both sides start from the same set-up. Constant and frozen planes come from the tape
// given, so a workspace is good for that tape alone.
template <class K>
struct KernelWorkspace : testing_support::Workspace<K> {
    // Owned here, so the pointer put into v lives as long as the workspace; 448 * 8 doubles are
    // 28672 bytes.
    std::vector<double> scratch;
    explicit KernelWorkspace(Tape* t) : testing_support::Workspace<K>(t), scratch(448 * 8, 0.0) {
        this->v[VEXAPI_VT_F32Constants] = const_cast<float*>(VEXAPI_Ctl_TapeF32ConstPlane(t));
        this->v[VEXAPI_VT_I32Constants] = const_cast<int32_t*>(VEXAPI_Ctl_TapeI32ConstPlane(t));
        for (int b : {2, 6, 8, 10})
            this->v[VEXAPI_VT_F32FrozenBase + b] = const_cast<float*>(VEXAPI_Ctl_TapeF32FrozenPlane(t, b));
        this->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        this->v[VEXAPI_VT_MathScratch] = scratch.data();
    }
};

// Every value bank, bit for bit.
template <class K>
std::string planes_differ(const testing_support::Workspace<K>& want, const testing_support::Workspace<K>& got) {
    // Bank 0 is left out. Sizes are compared first, which keeps the byte loop inside both vectors.
    // Comparing bytes, not numbers, lets NaNs with equal bits pass and tells -0.0 from +0.0; the
    // text names the first difference.
    for (int b = 1; b < 16; ++b) {
        const std::vector<u8>& w = want.value_store[b];
        const std::vector<u8>& g = got.value_store[b];
        if (w.size() != g.size()) return "bank " + std::to_string(b) + " size";
        for (size_t at = 0; at < w.size(); ++at)
            if (w[at] != g[at]) return "bank " + std::to_string(b) + " byte " + std::to_string(at);
    }
    return "";
}

// Inputs: ties, zeros of both signs, NaN, infinities, halves, the int64 and int32 range edges.
const double kGrid[] = {0.3,  -0.0, INFINITY, -INFINITY, NAN,   1e-310, -2.5,   1e300,  0.5,    1e14,
                        2.5,  -3.5, 27.3,     15.0,      0.0,   -1.0,   7.0,    3.75,   1.0,    2.0,
                        -0.5, 4.5,  -1e9,     3e9,       0.49999999999999994, 9223372036854775808.0,
                        -9223372036854775808.0, 2147483648.0, -2147483904.0, 1.5, 2.0, 0.3};
constexpr int kGridSize = sizeof kGrid / sizeof kGrid[0];

// Three segments without transcendentals: floating arithmetic, comparisons, masks and selects;
// integer and bool operations; array reads and lower bounds over constants and variables.
struct Model {
    PublicRecording rec;
    double *x, *y, *s;
    u64 cx = 0, cy = 0, cs = 0;
    // The recorder knows a variable by its address, so the cells must not move: a deque keeps them
    // in place as it grows at the end, and deque<bool> holds real bools where vector<bool> would
    // pack bits.
    std::deque<int64_t> ints;
    std::deque<bool> bools;
    std::deque<double> dbl;
    // Elements 1 and 2 are replaced by y and x in the third segment; -1.0 and 8.0 stay constants,
    // so one array mixes both.
    double mixed[4] = {-1.0, 0, 0, 8.0};
    double row[6];     // consecutive per-lane variables
    double cells[3];   // consecutive scalar variables
    double scattered[5];
    // Each of these helpers makes a new cell and returns its address. A d(0) written straight into
    // a call is thus an output that the loops at the end of the constructor still find and mark.
    int64_t* i(int64_t v) { return &ints.emplace_back(v); }
    bool* b(bool v) { return &bools.emplace_back(v); }
    double* d(double v) { return &dbl.emplace_back(v); }
    Model() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        s = rec.cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        double* p = d(*x * *y);
        VEXAPI_Mtt(x, y, p);
        VEXAPI_Att(p, s, d(0));
        VEXAPI_Stt(x, y, d(0));
        VEXAPI_Dtt(x, y, d(0));
        VEXAPI_Dct(1.0, s, d(0));
        // The sign of the constant counts: for x = -0.0, x - (-0.0) is +0.0, while subtracting
        // +0.0 would give -0.0.
        VEXAPI_Stc(x, -0.0, d(0));
        VEXAPI_Nt(p, d(0));
        VEXAPI_Nt(s, d(0));
        VEXAPI_Sqrtt(y, d(0));
        VEXAPI_Abst(x, d(0));
        VEXAPI_Maxtt(x, y, d(0));
        VEXAPI_Mintt(x, y, d(0));
        VEXAPI_Mintt(x, s, d(0));
        // Operand order matters in this and the next call: with NaN on the right the result is x,
        // and a constant -0.0 on the left wins the tie against x = +0.0.
        VEXAPI_Maxtc(x, NAN, d(0));
        VEXAPI_Maxct(-0.0, x, d(0));
        VEXAPI_Floort(x, d(0));
        VEXAPI_Ceilt(y, d(0));
        VEXAPI_Trunct(p, d(0));
        bool* lt = b(true);
        VEXAPI_CmpLT(x, y, lt);
        bool* ne = b(false);
        VEXAPI_CmpNE(x, y, ne);
        VEXAPI_CmpNE(x, s, b(false));
        VEXAPI_CmpEQ(x, y, b(false));
        VEXAPI_CmpLE(x, y, b(false));
        VEXAPI_CmpGT(x, y, b(false));
        bool* ge = b(false);
        VEXAPI_CmpGE(p, y, ge);
        VEXAPI_IsNan(x, b(false));
        VEXAPI_IsInf(y, b(false));
        VEXAPI_IsFinite(x, b(false));
        bool* sge = b(false);
        VEXAPI_CmpGE(s, x, sge);
        // Selects with two per-lane branches, then with the scalar s on the right and on the left,
        // where its one value has to reach each lane that picks it.
        VEXAPI_If(lt, x, y, d(0));
        VEXAPI_If(ne, p, s, d(0));
        VEXAPI_If(sge, s, x, d(0));
        bool* both = b(false);
        VEXAPI_BoolAnd(lt, ne, both);
        VEXAPI_BoolOr(ge, sge, b(false));
        VEXAPI_BoolXor(lt, ge, b(false));
        VEXAPI_BoolNot(both, b(false));
        VEXAPI_CheckPoint();
        int64_t* n = i(0);
        VEXAPI_iIntRoundFromDouble(x, n);
        int64_t* m = i(1);
        VEXAPI_iIntTruncFromDouble(y, m);
        VEXAPI_iIntRoundFromDouble(y, i(0));
        VEXAPI_iIntTruncFromDouble(x, i(0));
        int64_t* sum = i(1);
        VEXAPI_iIntAtt(n, m, sum);
        // Here values leave the int64 range: with eight lanes, run 0 gives lane 4 x = NaN and y =
        // 3.75, so n is INT64_MIN and m is 3, and n - m must come out the same in both replays.
        VEXAPI_iIntStt(n, m, i(0));
        VEXAPI_iIntMtt(n, m, i(0));
        static const int64_t five = 5;  // not active: recorded as an integer constant
        VEXAPI_iIntAtt(n, &five, i(0));
        bool* ilt = b(true);
        VEXAPI_iIntCmpLT(n, m, ilt);
        VEXAPI_iIntCmpEQ(n, m, b(false));
        VEXAPI_iIntCmpGT(n, m, b(false));
        int64_t* pick = i(0);
        VEXAPI_iIntIf(ilt, n, m, pick);
        VEXAPI_iIntToDouble(pick, d(0));
        VEXAPI_iIntToDouble(sum, d(0));
        // Compared again in this segment, so that the AND below joins a mask from a double compare
        // with one from an integer compare.
        bool* lt2 = b(true);
        VEXAPI_CmpLT(x, y, lt2);
        VEXAPI_BoolAnd(lt2, ilt, b(false));
        VEXAPI_CheckPoint();
        static const double table[4] = {10.5, -20.25, 30.125, 1e300};
        // The index comes straight from x, so the grid also yields negative, huge and NaN indexes;
        // the reads clamp them to the ends of the array.
        int64_t* k = i(0);
        VEXAPI_iIntTruncFromDouble(x, k);
        VEXAPI_iIntArrayGetD(table, 1, 4, k, d(0));
        VEXAPI_iIntArrayGetD(table, 2, 2, k, d(0));  // every second element
        static const int64_t itable[3] = {7, (int64_t{1} << 40) + 3, -9};
        VEXAPI_iIntArrayGetI(itable, 1, 3, k, i(0));
        VEXAPI_Assign(y, &mixed[1], 0);
        VEXAPI_Assign(x, &mixed[2], 0);
        VEXAPI_iIntArrayGetD(mixed, 1, 4, k, d(0));
        // The repeated 2 checks that the first of equal elements is found: key 2, which the grid
        // contains, gives 1 and not 2.
        static const double sorted[5] = {-1, 2, 2, 3, 1e300};
        VEXAPI_iIntLowerBound(sorted, 1, 5, y, i(0));
        VEXAPI_iIntLowerBound(sorted, 1, 5, x, i(0));
        static const double one[1] = {0.3};
        VEXAPI_iIntLowerBound(one, 1, 1, x, i(0));
        VEXAPI_iIntLowerBound(mixed, 1, 4, x, i(0));  // variable elements, not consecutive
        // One addition after the other with nothing recorded between them, which gives the six
        // results consecutive slots; the gather counts in compiled_tape_matches depend on that.
        for (int j = 0; j < 6; ++j) {
            row[j] = *x + j;
            VEXAPI_Atc(x, static_cast<double>(j), &row[j]);
        }
        VEXAPI_iIntLowerBound(row, 1, 6, y, i(0));  // consecutive per-lane slots: gathered
        VEXAPI_iIntArrayGetD(row, 1, 6, k, d(0));
        for (int j = 0; j < 3; ++j) {
            cells[j] = *s * j;
            VEXAPI_Mtc(s, static_cast<double>(j), &cells[j]);
        }
        VEXAPI_iIntLowerBound(cells, 1, 3, x, i(0));  // consecutive scalar slots: gathered
        // Becomes {0, x + 4, 2, x + 2, 4}, constants and variables in turn. For x = 0.3 that is
        // {0, 4.3, 2, 2.3, 4}, which is not sorted: even then the lower bound has to return what
        // the interpreter returns.
        for (int j = 0; j < 5; ++j) scattered[j] = j % 2 ? row[5 - j] : 1.0 * j;
        for (int j = 1; j < 5; j += 2) VEXAPI_Assign(&row[5 - j], &scattered[j], 0);
        VEXAPI_iIntLowerBound(scattered, 1, 5, y, i(0));
        for (int64_t& v : ints) VEXAPI_iIntMarkAsOutput(&v);
        for (bool& v : bools) VEXAPI_BoolMarkAsOutput(&v);
        for (double& v : dbl) VEXAPI_MarkAsOutput(&v);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        rec.stop();
    }
};

template <class K>
void set_inputs(testing_support::Workspace<K>& w, u64 cx, u64 cy, u64 cs, int run) {
    using E = typename K::E;
    // x walks the grid, y takes every third entry from 5 on and s moves one entry per run, so the
    // pairs change from run to run. With eight lanes, run 2 gives lane 3 entries 19 and 30, both
    // 2.0: a tie for the compares. In float, 1e300 becomes infinity and 1e-310 becomes zero.
    for (int l = 0; l < K::W; ++l) {
        w.set_value(cx, l, static_cast<E>(kGrid[(run * K::W + l) % kGridSize]));
        w.set_value(cy, l, static_cast<E>(kGrid[(run * K::W + 3 * l + 5) % kGridSize]));
    }
    w.set_value(cs, 0, static_cast<E>(kGrid[(run + 9) % kGridSize]));
}

struct IdCase {
    u32 id;
    u8 kind;
    i32 workspace;
};
const IdCase kIds[] = {{14, ProcJitAvx512F64, VEXAPI_WS_Avx512F64}, {22, ProcJitAvx512F32, VEXAPI_WS_Avx512F32}};

// Records the tape twice, compiles one copy and checks it in three ways: which segments got
// kernels, what instructions those hold, and whether replays leave the same bytes as the
// uncompiled copy.
template <class K>
void compiled_tape_matches(const IdCase& c) {
    Model compiled, plain;
    Tape* t = compiled.rec.tape;
    ASSERT_EQ(t->checkpoints.size + 1, 3u);
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 0, 2, static_cast<VEXAPI_CompileBackend>(c.id));
    std::string which;
    for (u64 s = 0; s < 3; ++s) which += VEXAPI_Ctl_TapeSegmentCompiled(t, s) ? '1' : '0';
    // Float kernels have no array operations: that segment stays interpreted.
    const bool f32 = c.kind == ProcJitAvx512F32;
    EXPECT_EQ(which, f32 ? "110" : "111") << c.id;
    EXPECT_EQ(n, f32 ? 2u : 3u);
    const CompiledKernelEntry& e = compiled_table(t)->entries()[0];
    EXPECT_STREQ(e.artifact.entry_name, "vexang_seg_0");
    EXPECT_EQ(e.artifact.kind, c.kind);
    EXPECT_EQ(e.artifact.win64_entry_offset, 0u);
    EXPECT_EQ(e.chunk_count, 0u);
    // Straight-line leaf code: no call, jump or stack access in any kernel.
    GnuTools tools;
    ASSERT_TRUE(tools.ready());
    size_t lane_numbers = 0, gathers_by_row = 0;
    for (u64 s = 0; s < 3; ++s) {
        const KernelArtifact& a = compiled_table(t)->entries()[s].artifact;
        if (!a.code) continue;
        for (const std::string& line : tools.disassemble(std::string(reinterpret_cast<const char*>(a.code), a.code_length))) {
            // These texts name registers, so a new register plan changes the counts even if the
            // kernels stay right: zmm5 widened from bytes holds the lane numbers, zmm4 is the
            // gather index.
            lane_numbers += line.find("vpmovzxbq zmm5,xmm5") != std::string::npos;
            gathers_by_row += line.find("vgatherqpd") != std::string::npos && line.find("zmm4*8") != std::string::npos;
            // The mnemonic is the text before the first space; one that starts with j is taken as
            // a jump. A ret passes, and the rsp and rbp tests catch stack access through operands.
            const std::string m = line.substr(0, line.find(' '));
            ASSERT_TRUE(m != "call" && m[0] != 'j' && m != "push" && m != "pop" && line.find("rsp") == std::string::npos &&
                        line.find("rbp") == std::string::npos && line.find("(bad)") == std::string::npos)
                << "segment " << s << ": " << line;
        }
    }
    if (!f32) {
        // The lower bounds over consecutive slots searched by gathers (a per-lane row: lane numbers).
        EXPECT_EQ(lane_numbers, 1u);
        EXPECT_EQ(gathers_by_row, 3u + 2u);  // 1 + floor(log2 n) steps: 3 over six elements, 2 over three
    }
    // That is 3 * 32 lane positions: twelve runs with eight lanes, six with sixteen. The scalar
    // input moves by one entry per run, so the f64 kind sees more of its values.
    for (int run = 0; run * K::W < 3 * kGridSize; ++run) {
        KernelWorkspace<K> want(plain.rec.tape), got(t);
        set_inputs<K>(want, plain.cx, plain.cy, plain.cs, run);
        set_inputs<K>(got, compiled.cx, compiled.cy, compiled.cs, run);
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, &ws);
        VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
        ASSERT_FALSE(ws.forward_used_compiled);
        ASSERT_TRUE(gs.forward_used_compiled);
        ASSERT_EQ(planes_differ<K>(want, got), "") << "id " << c.id << " run " << run;
    }
}

TEST(Avx512Segments, CompiledTapesReplayAsUncompiledCopies) {
    VEXA_REQUIRE_AVX512();
    for (const IdCase& c : kIds)
        with_workspace_kind(c.workspace, [&](auto k) { compiled_tape_matches<decltype(k)>(c); });
}

// One segment of one kind of op over a per-lane input x, compiled with the id, replayed on the
// inputs given: the compiled result lanes of the op's (single) output.
struct OneOp {
    PublicRecording rec;
    double* x;
    double mixed[3] = {0, 0, 0};
    std::deque<double> dbl;
    std::deque<int64_t> ints;
    std::deque<bool> bools;
    u64 out = 0, cx = 0;
    // body records the op on x and returns the tape code of its output, which run_compiled reads
    // lane by lane. It runs when x is already an input and before the recording stops.
    template <class F>
    explicit OneOp(F&& body) {
        x = rec.cell(0.3);
        VEXAPI_MarkAsInput(x);
        out = body(*this);
        cx = rec.code(x);
        rec.stop();
    }
    u64 code(void* cell) { return VEXAPI_Ctl_GetVarIdx(cell); }
};

// Compiles segment 0, replays it on the given lanes repeated to fill W, and returns the raw output
// lanes. Integer results come back in the bits of E and need as_int. With expect_kernel false it
// demands that nothing is installed and that the interpreter does the replay.
template <class K>
std::vector<typename K::E> run_compiled(OneOp& m, u32 id, const std::vector<double>& lanes, bool expect_kernel = true) {
    using E = typename K::E;
    Tape* t = m.rec.tape;
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 0, 0, static_cast<VEXAPI_CompileBackend>(id));
    EXPECT_EQ(n, expect_kernel ? 1u : 0u);
    KernelWorkspace<K> w(t);
    for (int l = 0; l < K::W; ++l) w.set_value(m.cx, l, static_cast<E>(lanes[l % lanes.size()]));
    ReplayStats st{};
    VEXAPI_Ctl_ForwardWS(t, w.v, w.d, &w.flags, K::kind, &st);
    EXPECT_EQ(st.forward_used_compiled, expect_kernel);
    std::vector<E> r;
    for (int l = 0; l < K::W; ++l) {
        const u8* plane = w.value_store[m.out & 15].data();
        // A code holds the bank in its low 4 bits and the slot above them; the bit of value 4
        // marks a per-lane bank with W elements per slot. Code 52 with eight lanes is bank 4, slot
        // 3, so lane 2 is element 26, byte 208 for doubles. A scalar slot gives all lanes the same
        // element.
        const u64 at = ((m.out & 4) ? (m.out >> 4) * K::W + l : (m.out >> 4)) * sizeof(E);
        E v;
        std::memcpy(&v, plane + at, sizeof v);
        r.push_back(v);
    }
    return r;
}

template <class I, class E>
I as_int(E v) {
    I i;
    std::memcpy(&i, &v, sizeof i);
    return i;
}

// The values the interpreter fixes, on the compiled f64 kernels.
TEST(Avx512Segments, EdgeValuesOfIntegerConversions) {
    VEXA_REQUIRE_AVX512();
    using K = KindAvx512F64;
    // 0.49999999999999994 is the last double below 0.5; adding 0.5 to it rounds to 1.0, so
    // rounding done as floor(x + 0.5) would give 1 where 0 is wanted.
    const std::vector<double> in = {0.49999999999999994, 0.5, 2.5, -2.5, NAN, 9223372036854775808.0,
                                    -9223372036854775808.0, -0.5};
    OneOp round([](OneOp& m) {
        int64_t* r = &m.ints.emplace_back(0);
        VEXAPI_iIntRoundFromDouble(m.x, r);
        VEXAPI_iIntMarkAsOutput(r);
        return m.code(r);
    });
    const std::vector<double> got = run_compiled<K>(round, 14, in);
    // Halves go away from zero: 2.5 to 3, -2.5 to -3, -0.5 to -1. NaN and 2^63 have no int64 value
    // and give INT64_MIN, which for -2^63 is the exact answer.
    const int64_t want_round[8] = {0, 1, 3, -3, INT64_MIN, INT64_MIN, INT64_MIN, -1};
    for (int l = 0; l < 8; ++l) EXPECT_EQ(as_int<int64_t>(got[l]), want_round[l]) << "iround lane " << l;
    OneOp trunc([](OneOp& m) {
        int64_t* r = &m.ints.emplace_back(0);
        VEXAPI_iIntTruncFromDouble(m.x, r);
        VEXAPI_iIntMarkAsOutput(r);
        return m.code(r);
    });
    const std::vector<double> t = run_compiled<K>(trunc, 14, in);
    const int64_t want_trunc[8] = {0, 0, 2, -2, INT64_MIN, INT64_MIN, INT64_MIN, 0};
    for (int l = 0; l < 8; ++l) EXPECT_EQ(as_int<int64_t>(t[l]), want_trunc[l]) << "itrunc lane " << l;
}

// Kind 25: 3e9 and the other float lanes outside int32 as the interpreter (iround keeps the low 32
// bits of the int64 rounding; itrunc gives INT32_MIN).
TEST(Avx512Segments, SinglePrecisionConversionsFollowTheInterpreter) {
    VEXA_REQUIRE_AVX512();
    using K = KindAvx512F32;
    const std::vector<double> in = {3e9, -3e9, 2147483648.0, NAN, 2.5, -2.5, 0.5, 1e20, -0.5, 16777215.0};
    for (bool rounding : {true, false}) {
        auto body = [rounding](OneOp& m) {
            int64_t* r = &m.ints.emplace_back(0);
            if (rounding) VEXAPI_iIntRoundFromDouble(m.x, r);
            else VEXAPI_iIntTruncFromDouble(m.x, r);
            VEXAPI_iIntMarkAsOutput(r);
            return m.code(r);
        };
        OneOp compiled(body), plain(body);
        const std::vector<float> got = run_compiled<K>(compiled, 22, in);
        KernelWorkspace<K> w(plain.rec.tape);
        for (int l = 0; l < K::W; ++l) w.set_value(plain.cx, l, static_cast<float>(in[l % in.size()]));
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, w.v, w.d, &w.flags, K::kind, nullptr);
        for (int l = 0; l < K::W; ++l) {
            int32_t want;
            // Integer results of this kind are four bytes wide. The code is taken as per-lane
            // without a test, because the result is computed from the per-lane input x.
            std::memcpy(&want, w.value_store[plain.out & 15].data() + ((plain.out >> 4) * K::W + l) * 4, 4);
            EXPECT_EQ(as_int<int32_t>(got[l]), want) << (rounding ? "iround" : "itrunc") << " lane " << l;
        }
        if (rounding) {
            // 3e9 rounds to 3000000000 in int64; its low 32 bits read as int32 are 3000000000 -
            // 4294967296 = -1294967296.
            EXPECT_EQ(as_int<int32_t>(got[0]), static_cast<int32_t>(static_cast<uint32_t>(3000000000u)));
            EXPECT_EQ(as_int<int32_t>(got[4]), 3);
            EXPECT_EQ(as_int<int32_t>(got[5]), -3);
        } else {
            EXPECT_EQ(as_int<int32_t>(got[0]), INT32_MIN);
        }
    }
}

// max_(NaN, b) = NaN, max_(a, NaN) = a, max_(-0, +0) = -0, min_(+0, -0) = +0; != true on NaN.
TEST(Avx512Segments, TieAndNaNRules) {
    VEXA_REQUIRE_AVX512();
    using K = KindAvx512F64;
    const std::vector<double> in = {NAN, 1.0, -0.0, 0.0, 2.0, NAN, 3.0, -1.0};
    OneOp maxed([](OneOp& m) {
        double* b = &m.dbl.emplace_back(0);
        VEXAPI_Nt(m.x, b);  // b = -x: (NaN, -1, +0, -0, ...)
        double* r = &m.dbl.emplace_back(0);
        // The cases checked follow one rule: keep the first operand unless the second compares
        // strictly greater (less for min). The x86 max and min instructions return their second
        // operand for a NaN or two zeros, so operands passed to them in the wrong order would show
        // here.
        VEXAPI_Maxtt(m.x, b, r);
        VEXAPI_MarkAsOutput(r);
        return m.code(r);
    });
    const std::vector<double> mx = run_compiled<K>(maxed, 14, in);
    EXPECT_TRUE(std::isnan(mx[0]));
    EXPECT_EQ(mx[1], 1.0);
    EXPECT_TRUE(std::signbit(mx[2]) && mx[2] == 0.0);  // max_(-0, +0) = -0
    EXPECT_TRUE(!std::signbit(mx[3]) && mx[3] == 0.0);
    OneOp nan_right([](OneOp& m) {
        double* r = &m.dbl.emplace_back(0);
        VEXAPI_Maxtc(m.x, NAN, r);
        VEXAPI_MarkAsOutput(r);
        return m.code(r);
    });
    const std::vector<double> nr = run_compiled<K>(nan_right, 14, in);
    EXPECT_EQ(nr[1], 1.0);  // max_(a, NaN) = a
    EXPECT_EQ(nr[4], 2.0);
    OneOp mined([](OneOp& m) {
        double* b = &m.dbl.emplace_back(0);
        VEXAPI_Nt(m.x, b);
        double* r = &m.dbl.emplace_back(0);
        VEXAPI_Mintt(m.x, b, r);
        VEXAPI_MarkAsOutput(r);
        return m.code(r);
    });
    const std::vector<double> mn = run_compiled<K>(mined, 14, in);
    EXPECT_TRUE(!std::signbit(mn[3]) && mn[3] == 0.0);  // min_(+0, -0) = +0
    OneOp ne([](OneOp& m) {
        bool* c = &m.bools.emplace_back(false);
        VEXAPI_CmpNE(m.x, m.x, c);
        double* r = &m.dbl.emplace_back(0);
        // run_compiled reads lanes of E, not bools, so a select makes the compare visible as 1.0
        // or 0.0. x != x holds for NaN alone.
        static const double one = 1.0, zero = 0.0;
        VEXAPI_If(c, &one, &zero, r);
        VEXAPI_MarkAsOutput(r);
        return m.code(r);
    });
    const std::vector<double> n = run_compiled<K>(ne, 14, in);
    EXPECT_EQ(n[0], 1.0);  // NaN != NaN
    EXPECT_EQ(n[1], 0.0);
    EXPECT_EQ(n[5], 1.0);
}

// Index -5 reads element 0, an index >= n element n - 1; a lower bound gives n when every element
// is less, 0 for a NaN key.
TEST(Avx512Segments, ClampsAndLowerBoundEdges) {
    VEXA_REQUIRE_AVX512();
    using K = KindAvx512F64;
    const std::vector<double> in = {-5.0, 0.0, 3.0, 4.0, 100.0, NAN, 2.0, 1.0};
    OneOp read([](OneOp& m) {
        int64_t* k = &m.ints.emplace_back(0);
        VEXAPI_iIntTruncFromDouble(m.x, k);
        static const double table[4] = {10, 20, 30, 40};
        double* r = &m.dbl.emplace_back(0);
        VEXAPI_iIntArrayGetD(table, 1, 4, k, r);
        VEXAPI_MarkAsOutput(r);
        return m.code(r);
    });
    const std::vector<double> r = run_compiled<K>(read, 14, in);
    const double want[8] = {10, 10, 40, 40, 40, 10, 30, 20};  // NaN truncates to INT64_MIN: element 0
    for (int l = 0; l < 8; ++l) EXPECT_EQ(r[l], want[l]) << l;
    OneOp bound([](OneOp& m) {
        static const double sorted[3] = {1, 2, 3};
        int64_t* r = &m.ints.emplace_back(0);
        VEXAPI_iIntLowerBound(sorted, 1, 3, m.x, r);
        VEXAPI_iIntMarkAsOutput(r);
        return m.code(r);
    });
    const std::vector<double> b = run_compiled<K>(bound, 14, in);
    // Key 3 gives 2, the place of the equal element, as equal is not less; 4 and 100 are above all
    // three elements and give 3. No element compares less than NaN, hence 0.
    const int64_t want_bound[8] = {0, 0, 2, 3, 3, 0, 1, 0};
    for (int l = 0; l < 8; ++l) EXPECT_EQ(as_int<int64_t>(b[l]), want_bound[l]) << l;
}

// More than 8 elements that are not consecutive slots: the kernel is refused, the segment replays
// on the interpreter.
TEST(Avx512Segments, ScatteredLongLowerBoundStaysInterpreted) {
    VEXA_REQUIRE_AVX512();
    OneOp m([](OneOp& o) {
        // Static, so the addresses given to the recorder outlive the lambda. The even elements
        // become x + j and the odd ones stay constants, which rules out consecutive slots; with
        // nine elements the array is one over the limit of eight.
        static double arr[9];
        for (int j = 0; j < 9; ++j) arr[j] = j;
        for (int j = 0; j < 9; j += 2) {
            double* c = &o.dbl.emplace_back(0);
            VEXAPI_Atc(o.x, j, c);
            VEXAPI_Assign(c, &arr[j], 0);
        }
        int64_t* r = &o.ints.emplace_back(0);
        VEXAPI_iIntLowerBound(arr, 1, 9, o.x, r);
        VEXAPI_iIntMarkAsOutput(r);
        return o.code(r);
    });
    run_compiled<KindAvx512F64>(m, 14, {1.0}, false);
}

// Segments with expm1, which the lowering refuses on these kernels, stay on the interpreter.
TEST(Avx512Segments, MathSegmentsStayInterpreted) {
    VEXA_REQUIRE_AVX512();
    OneOp m([](OneOp& o) {
        double* r = &o.dbl.emplace_back(0);
        VEXAPI_Expm1t(o.x, r);
        VEXAPI_MarkAsOutput(r);
        return o.code(r);
    });
    // Close, not bit-equal: the interpreter's result is held against the C library's, and 1e-15 is
    // under five steps of a double near 1.72.
    const std::vector<double> r = run_compiled<KindAvx512F64>(m, 14, {1.0}, false);
    EXPECT_NEAR(r[0], std::expm1(1.0), 1e-15);
}

// The variant rule: f32 2 (3 with iIntRound); f64 5 for math and variable lower bounds, 4 for array
// reads, 2 for iIntRound and the finite tests, else 1.
TEST(Avx512Segments, VariantChoice) {
    // Each letter adds one op to the addition that is recorded in any case, so the empty string is
    // the baseline. The letters v and l are the same search; one variable element in the array
    // lifts the f64 variant from 4 to 5.
    const struct {
        const char* ops;
        u8 f64, f32;
    } cases[] = {{"", 1, 2}, {"e", 5, 2}, {"g", 4, 2}, {"r", 2, 3}, {"f", 2, 2}, {"v", 5, 2}, {"l", 4, 2}};
    for (const auto& c : cases) {
        OneOp s([&](OneOp& o) {
            double* y = &o.dbl.emplace_back(0);
            VEXAPI_Att(o.x, o.x, y);
            for (const char* p = c.ops; *p; ++p) {
                int64_t* n = &o.ints.emplace_back(0);
                static const double table[3] = {1, 2, 3};
                switch (*p) {
                    case 'e': VEXAPI_Et(o.x, &o.dbl.emplace_back(0)); break;
                    case 'g':
                        VEXAPI_iIntTruncFromDouble(o.x, n);
                        VEXAPI_iIntArrayGetD(table, 1, 3, n, &o.dbl.emplace_back(0));
                        break;
                    case 'r': VEXAPI_iIntRoundFromDouble(o.x, n); break;
                    case 'f': VEXAPI_IsInf(o.x, &o.bools.emplace_back(false)); break;
                    case 'l': VEXAPI_iIntLowerBound(table, 1, 3, o.x, n); break;
                    case 'v':
                        VEXAPI_Assign(y, &o.mixed[1], 0);
                        VEXAPI_iIntLowerBound(o.mixed, 1, 3, o.x, n);
                        break;
                }
            }
            for (double& v : o.dbl) VEXAPI_MarkAsOutput(&v);
            for (int64_t& v : o.ints) VEXAPI_iIntMarkAsOutput(&v);
            for (bool& v : o.bools) VEXAPI_BoolMarkAsOutput(&v);
            return u64{0};
        });
        // The choice is asked for over the tape's whole byte range; nothing is compiled or
        // replayed, which is why the lambda can return 0 as its output code.
        const u64 end = VEXAPI_Ctl_TapeBytes(s.rec.tape);
        EXPECT_EQ(avx512_jit_variant(s.rec.tape, 0, end, ProcJitAvx512F64), c.f64) << c.ops;
        EXPECT_EQ(avx512_jit_variant(s.rec.tape, 0, end, ProcJitAvx512F32), c.f32) << c.ops;
    }
}

// With AVX-512 disabled: the gate answers 0, compiling twice installs nothing and prints the
// notice once, and the replays are the interpreter's.
TEST(Avx512SegmentsChild, RefusedWhenAvx512IsDisabled) {
    if (!running_as_child()) GTEST_SKIP() << "runs as a child of Avx512Segments.RefusalPath";
    // The parent picks these key=value lines out by key through child_value, so a key renamed here
    // must be renamed in RefusalPath.
    std::printf("supports=%d\n", VEXAPI_Ctl_HostSupportsBackend(14));
    Model compiled, plain;
    Tape* t = compiled.rec.tape;
    const u64 first = VEXAPI_Ctl_TapeCompile(t, 0, 2, VEXAPI_CompileBackend(14));
    const u64 second = VEXAPI_Ctl_TapeCompile(t, 0, 2, VEXAPI_CompileBackend(14));
    std::printf("installed=%llu\n", static_cast<unsigned long long>(first + second));
    using K = KindAvx512F64;
    KernelWorkspace<K> want(plain.rec.tape), got(t);
    set_inputs<K>(want, plain.cx, plain.cy, plain.cs, 1);
    set_inputs<K>(got, compiled.cx, compiled.cy, compiled.cs, 1);
    ReplayStats gs{};
    VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, nullptr);
    VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
    std::printf("compiled=%d\nsame=%d\n", gs.forward_used_compiled ? 1 : 0, planes_differ<K>(want, got).empty() ? 1 : 0);
    // An artifact handed to the installer directly is refused as well.
    KernelArtifact a;
    {
        // install is handed a finished artifact without going through the compile API, so the
        // installer's own host check is what answers. The test keeps the artifact and destroys it
        // afterwards.
        BinAvx512F64Processor p(ProcJitAvx512F64);
        p.begin_kernel("direct", 32, 8, 0);
        p.add(1, 2, 3);
        p.end_kernel();
        p.take_artifact(&a);
    }
    std::printf("direct=%d\n", processor::install(a) ? 1 : 0);
    artifact_destroy(&a);
    std::fflush(stdout);
}

TEST(Avx512Segments, RefusalPath) {
    // No backend gate stands before this: the child is denied AVX-512 by its environment, whatever
    // the host has.
    const ChildRun r = run_child("Avx512SegmentsChild.RefusedWhenAvx512IsDisabled", {{"VEXANG_HOST_ISA_DISABLE", "avx512"}});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(child_value(r.out, "supports"), "0");
    EXPECT_EQ(child_value(r.out, "installed"), "0");
    EXPECT_EQ(child_value(r.out, "compiled"), "0");
    EXPECT_EQ(child_value(r.out, "same"), "1");
    EXPECT_EQ(child_value(r.out, "direct"), "0");
    const std::string notice = "the AVX-512 JIT backend needs a CPU with AVX-512 (F+DQ+VL)";
    size_t notices = 0;
    // Counts the occurrences: the child compiles twice and must print the notice once. The
    // installer's refusal is a different text and is looked for separately.
    for (size_t at = r.err.find(notice); at != std::string::npos; at = r.err.find(notice, at + 1)) ++notices;
    EXPECT_EQ(notices, 1u) << r.err;
    EXPECT_NE(r.err.find("vexang::processor::install_jit: AVX-512 machine code needs a host with AVX-512 (F+DQ+VL)"),
              std::string::npos)
        << r.err;
}

// Under VEXANG_DIVLESS=1 a divide is the inline soft divide, which this build does not link yet: a
// segment with a divide stays interpreted in both kinds, one without is compiled.
TEST(Avx512SegmentsChild, DivlessDivideStaysInterpreted) {
    if (!running_as_child()) GTEST_SKIP() << "runs as a child of Avx512Segments.DivlessDivide";
    for (u32 id : {14u, 22u}) {
        // The multiply is the control: without it, a tape refused for some other reason would look
        // like a refused divide.
        for (bool with_divide : {true, false}) {
            OneOp m([with_divide](OneOp& o) {
                double* r = &o.dbl.emplace_back(0);
                if (with_divide) VEXAPI_Dct(1.0, o.x, r);
                else VEXAPI_Mtc(o.x, 3.0, r);
                VEXAPI_MarkAsOutput(r);
                return o.code(r);
            });
            const u64 n = VEXAPI_Ctl_TapeCompile(m.rec.tape, 0, 0, static_cast<VEXAPI_CompileBackend>(id));
            std::printf("id%u_divide%d=%llu\n", id, with_divide ? 1 : 0, static_cast<unsigned long long>(n));
        }
    }
    std::fflush(stdout);
}

TEST(Avx512Segments, DivlessDivide) {
    VEXA_REQUIRE_AVX512();
    // With the soft divide linked, the 0 expected for a divide would no longer hold, so the test
    // steps aside instead of failing.
    if (avx512_inline_kernel(kInlineSoftDivide)) GTEST_SKIP() << "the inline soft divide is linked";
    const ChildRun r = run_child("Avx512SegmentsChild.DivlessDivideStaysInterpreted", {{"VEXANG_DIVLESS", "1"}});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    for (const char* id : {"id14", "id22"}) {
        EXPECT_EQ(child_value(r.out, std::string(id) + "_divide1"), "0") << r.out;
        EXPECT_EQ(child_value(r.out, std::string(id) + "_divide0"), "1") << r.out;
    }
}

}  // namespace
}  // namespace vexang::test
