// Tape segments compiled by the AArch64 forward driver (processor kinds 13, 14 and 21, the ids 15,
// 23 and 17) and called on a workspace's tables in place of the interpreter: on an AArch64 host
// every value plane ends as the interpreter of the arm64-f64, arm64-f32 and scalar-f64 workspaces
// leaves it in the same process, and as the native x86-64 interpreter left it (a results file the
// cross lane writes first). On x86-64 the driver installs nothing and says why.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "compile/a64_driver.h"
#include "compile/artifact_install.h"
#include "lane_pack/workspace_kinds.h"
#include "processor/a64_harness.h"
#include "replay/forward_drive.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;

std::pair<u64, u64> segment_range(const Tape* t, u64 s) {
    const auto pos = [&](u64 c) { return c < t->chunks.size ? t->chunk_starts.data[c] : VEXAPI_Ctl_TapeBytes(t); };
    return {pos(segment_begin_chunk(t, s)), pos(segment_end_chunk(t, s))};
}

// The workspace planes plus the single-precision copies that float kernels read and the constant
// table of the math routines.
template <class K>
struct KernelWorkspace : testing_support::Workspace<K> {
    explicit KernelWorkspace(Tape* t) : testing_support::Workspace<K>(t) {
        this->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        this->v[VEXAPI_VT_F32Constants] = const_cast<float*>(VEXAPI_Ctl_TapeF32ConstPlane(t));
        this->v[VEXAPI_VT_I32Constants] = const_cast<int32_t*>(VEXAPI_Ctl_TapeI32ConstPlane(t));
        for (int b = 2; b < 16; b += 2)
            this->v[VEXAPI_VT_F32FrozenBase + b] = const_cast<float*>(VEXAPI_Ctl_TapeF32FrozenPlane(t, b));
    }
    void set_int(u64 code, int lane, i64 x) {
        using I = typename K::I;
        const I v = static_cast<I>(x);
        u8* cell = this->value_store[code & 15].data() + ((code & 4) ? (code >> 4) * K::W + lane : (code >> 4)) * sizeof(I);
        std::memcpy(cell, &v, sizeof v);
    }
    void set_bool(u64 code, int lane, bool x) {
        this->value_store[code & 15][(code & 4) ? (code >> 4) * K::W + lane : (code >> 4)] = x ? 1 : 0;
    }
};

constexpr double kTwo63 = 9223372036854775808.0;
const double kGrid[] = {0.3,     -0.0,   INFINITY, -INFINITY, NAN,     2.5,    -2.5,  0.5,
                        kTwo63,  -kTwo63, 9.3e18,  -9.3e18,   0.49999999999999994, 1e300, 3e9, -3e9,
                        2147483648.0, -2147483648.0, 1.0, 2.0, 3.0,    7.0,    -1.0,  1.5};
constexpr int kGridSize = sizeof kGrid / sizeof kGrid[0];
const i64 kIntGrid[] = {0, 1, -1, 3, -5, 100, 2, INT64_MAX, INT64_MIN, (i64{1} << 40) + 3, 7, -9, 4, (i64{1} << 33) + 1};
constexpr int kIntGridSize = sizeof kIntGrid / sizeof kIntGrid[0];

// Three segments without math calls: arithmetic, compares, classification, masks and selects;
// integers and conversions; selections, table reads and lower bounds; then a segment of every math
// function (routine calls, refused by the float kind). Inputs of every slot kind:
// per-lane and scalar doubles, integers and bools, a frozen double and constants.
struct Model {
    PublicRecording rec;
    std::deque<double> dbl;
    std::deque<int64_t> ints;
    std::deque<bool> bools;
    double mixed[4] = {0, 0, 1.5, 0};
    double run[3] = {0, 0, 0};
    double *x, *y, *s, *f;
    int64_t *n, *ns;
    bool *b, *bs;
    u64 cx = 0, cy = 0, cs = 0, cn = 0, cns = 0, cb = 0, cbs = 0;
    u64 crun[3] = {};
    double* d(double v) { return &dbl.emplace_back(v); }
    int64_t* i(int64_t v) { return &ints.emplace_back(v); }
    bool* q(bool v) { return &bools.emplace_back(v); }

    Model() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        s = rec.cell(2.0);
        f = rec.cell(0.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_MarkAsDiff(f);
        n = i(3);
        ns = i(-2);
        VEXAPI_iIntMarkAsInput(n);
        VEXAPI_iIntMarkAsInputScalar(ns);
        b = q(true);
        bs = q(false);
        VEXAPI_BoolMarkAsInput(b);
        VEXAPI_BoolMarkAsInputScalar(bs);
        const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");

        // Segment 0.
        double* a = d(*x * *y);
        VEXAPI_Mtt(x, y, a);
        VEXAPI_Att(x, y, d(0));
        VEXAPI_Stc(x, inf, d(0));
        VEXAPI_Mtt(a, f, d(0));
        VEXAPI_Dct(1.0, y, d(0));
        VEXAPI_Dtt(x, y, d(0));
        VEXAPI_Nt(x, d(0));
        VEXAPI_Sqrtt(x, d(0));
        VEXAPI_Floort(x, d(0));
        VEXAPI_Ceilt(y, d(0));
        VEXAPI_Trunct(x, d(0));
        VEXAPI_Abst(y, d(0));
        VEXAPI_Maxtt(x, y, d(0));
        VEXAPI_Mintt(x, y, d(0));
        VEXAPI_Maxtc(x, nan, d(0));
        VEXAPI_Minct(-0.0, x, d(0));
        VEXAPI_Mtt(x, s, d(0));
        VEXAPI_Stt(s, f, d(0));
        bool* lt = q(false);
        VEXAPI_CmpLT(x, y, lt);
        VEXAPI_CmpLE(x, y, q(false));
        VEXAPI_CmpGT(x, s, q(false));
        VEXAPI_CmpGE(y, x, q(false));
        VEXAPI_CmpEQ(x, y, q(false));
        bool* ne = q(false);
        VEXAPI_CmpNE(x, y, ne);
        bool* isnan = q(false);
        VEXAPI_IsNan(x, isnan);
        VEXAPI_IsFinite(y, q(false));
        VEXAPI_IsInf(x, q(false));
        VEXAPI_BoolAnd(lt, b, q(false));
        VEXAPI_BoolOr(isnan, bs, q(false));
        VEXAPI_BoolXor(ne, b, q(false));
        VEXAPI_BoolNot(bs, q(false));
        VEXAPI_If(lt, x, y, d(0));
        VEXAPI_If(b, y, s, d(0));
        VEXAPI_CheckPoint();

        // Segment 1.
        int64_t* r = i(0);
        VEXAPI_iIntRoundFromDouble(x, r);
        int64_t* t = i(0);
        VEXAPI_iIntTruncFromDouble(y, t);
        VEXAPI_iIntTruncFromDouble(x, i(0));
        VEXAPI_iIntRoundFromDouble(y, i(0));
        int64_t* sum = i(0);
        VEXAPI_iIntAtt(n, r, sum);
        VEXAPI_iIntStt(t, ns, i(0));
        VEXAPI_iIntMtt(n, t, i(0));
        VEXAPI_iIntMtt(n, n, i(0));
        VEXAPI_iIntCmpLT(n, r, q(false));
        VEXAPI_iIntCmpGT(n, ns, q(false));
        VEXAPI_iIntCmpEQ(r, t, q(false));
        VEXAPI_iIntIf(b, n, r, i(0));
        VEXAPI_iIntToDouble(sum, d(0));
        VEXAPI_iIntToDouble(n, d(0));
        VEXAPI_CheckPoint();

        // Segment 2: indices n (out of range in many lanes) and keys x, y.
        static const double table[4] = {10.5, -20.25, 30.125, 1e300};
        VEXAPI_iIntArrayGetD(table, 1, 4, n, d(0));
        static const int64_t itable[3] = {7, (int64_t{1} << 40) + 3, -9};
        VEXAPI_iIntArrayGetI(itable, 1, 3, n, i(0));
        VEXAPI_Assign(y, &mixed[1], 0);
        VEXAPI_Assign(x, &mixed[3], 0);
        VEXAPI_iIntArrayGetD(mixed, 1, 4, n, d(0));
        static const double sorted[5] = {-1, 1, 2, 2, 3};
        VEXAPI_iIntLowerBound(sorted, 1, 5, x, i(0));
        VEXAPI_iIntLowerBound(sorted, 1, 1, y, i(0));
        static const double sorted8[8] = {-1e300, -3, -1, 0, 0.5, 2.5, 3e9, 1e300};
        VEXAPI_iIntLowerBound(sorted8, 1, 8, y, i(0));
        VEXAPI_iIntLowerBound(mixed, 1, 4, s, i(0));
        // Three results born in a row: a run of consecutive slots.
        VEXAPI_Atc(x, -1.0, &run[0]);
        VEXAPI_Atc(x, 0.0, &run[1]);
        VEXAPI_Atc(x, 1.0, &run[2]);
        VEXAPI_iIntLowerBound(run, 1, 3, y, i(0));
        VEXAPI_iIntArrayGetD(run, 1, 3, n, d(0));
        VEXAPI_CheckPoint();

        // Segment 3: the nineteen math functions of the double routines on x and y, scaled and
        // shifted copies of them, and both operand orders of pow and atan2.
        double* xs = d(0);
        VEXAPI_Mtc(x, 0.37, xs);
        double* ys = d(0);
        VEXAPI_Atc(y, -0.75, ys);
        for (double* v : {x, y, xs, ys}) {
            VEXAPI_Et(v, d(0));
            VEXAPI_Lt(v, d(0));
            VEXAPI_Sinht(v, d(0));
            VEXAPI_Cosht(v, d(0));
            VEXAPI_Tanht(v, d(0));
            VEXAPI_Erft(v, d(0));
            VEXAPI_Erfct(v, d(0));
            VEXAPI_Sint(v, d(0));
            VEXAPI_Cost(v, d(0));
            VEXAPI_Tant(v, d(0));
            VEXAPI_Atant(v, d(0));
            VEXAPI_Asint(v, d(0));
            VEXAPI_Acost(v, d(0));
            VEXAPI_Asinht(v, d(0));
            VEXAPI_Acosht(v, d(0));
            VEXAPI_Atanht(v, d(0));
            VEXAPI_Cbrtt(v, d(0));
        }
        VEXAPI_Powtt(x, y, d(0));
        VEXAPI_Powtt(y, x, d(0));
        VEXAPI_Powtt(ys, xs, d(0));
        VEXAPI_Atan2tt(x, y, d(0));
        VEXAPI_Atan2tt(y, x, d(0));
        VEXAPI_Atan2tt(xs, ys, d(0));

        for (double& v : dbl) VEXAPI_MarkAsOutput(&v);
        for (int64_t& v : ints) VEXAPI_iIntMarkAsOutput(&v);
        for (bool& v : bools) VEXAPI_BoolMarkAsOutput(&v);
        for (double& v : run) VEXAPI_MarkAsOutput(&v);
        for (int j = 0; j < 3; ++j) crun[j] = rec.code(&run[j]);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        cn = VEXAPI_Ctl_GetVarIdx(n);
        cns = VEXAPI_Ctl_GetVarIdx(ns);
        cb = VEXAPI_Ctl_GetVarIdx(b);
        cbs = VEXAPI_Ctl_GetVarIdx(bs);
        rec.stop();
    }
};

Model& model() {
    static Model m;
    return m;
}

template <class K>
void set_inputs(KernelWorkspace<K>& w, const Model& m, int run) {
    using E = typename K::E;
    for (int l = 0; l < K::W; ++l) {
        const int at = run * K::W + l;
        w.set_value(m.cx, l, static_cast<E>(kGrid[at % kGridSize]));
        w.set_value(m.cy, l, static_cast<E>(kGrid[(at + 5) % kGridSize]));
        w.set_int(m.cn, l, kIntGrid[at % kIntGridSize]);
        w.set_bool(m.cb, l, (at % 3) != 0);
    }
    w.set_value(m.cs, 0, static_cast<E>(kGrid[(run + 9) % kGridSize]));
    w.set_int(m.cns, 0, kIntGrid[(run + 4) % kIntGridSize]);
    w.set_bool(m.cbs, 0, run % 2);
}

constexpr int kRuns = 12;

// Every random value bank (double, integer, bool) after the segments; `kernels` null: interpreter.
template <class K>
std::vector<std::vector<u8>> replay(Model& m, int run, const std::vector<Arm64SegmentKernel>* kernels) {
    Tape* t = m.rec.tape;
    const u64 segments = t->checkpoints.size + 1;
    KernelWorkspace<K> w(t);
    set_inputs<K>(w, m, run);
    for (u64 seg = 0; seg < segments; ++seg) {
        const Arm64SegmentKernel* k = kernels ? &(*kernels)[seg] : nullptr;
        if (k && k->main.entry) {
            if (k->chunk_count) {
                for (u64 c = 0; c <= k->chunk_count; ++c) k->entries[c](w.v, w.d);
            } else {
                k->main.entry(w.v, w.d);
            }
        } else {
            VEXAPI_Ctl_ForwardRangeWS(t, w.v, w.d, &w.flags, K::kind, seg, seg, nullptr);
        }
    }
    std::vector<std::vector<u8>> banks;
    for (int b : {1, 3, 5, 7, 9, 11, 13, 15}) banks.push_back(w.value_store[b]);
    return banks;
}

// Double banks compare NaN against NaN; integer and bool banks byte for byte.
template <class K>
void expect_same_banks(const std::vector<std::vector<u8>>& got, const std::vector<std::vector<u8>>& want,
                       const std::string& what) {
    using E = typename K::E;
    const int banks[] = {1, 3, 5, 7, 9, 11, 13, 15};
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), want[i].size()) << what << " bank " << banks[i];
        if (banks[i] & 8) {
            EXPECT_TRUE(got[i] == want[i]) << what << " bank " << banks[i];
            continue;
        }
        for (size_t at = 0; at + sizeof(E) <= got[i].size(); at += sizeof(E)) {
            E g, w;
            std::memcpy(&g, got[i].data() + at, sizeof g);
            std::memcpy(&w, want[i].data() + at, sizeof w);
            ASSERT_TRUE(same_value(g, w)) << what << " bank " << banks[i] << " cell " << at / sizeof(E) << ": want "
                                          << w << ", got " << g;
        }
    }
}

// The native interpreter's banks: records (kind, run, bank index, size, bytes).
using Results = std::map<std::tuple<u32, u32, u32>, std::vector<u8>>;

Results read_results(const char* path) {
    Results r;
    FILE* f = std::fopen(path, "rb");
    if (!f) return r;
    u32 key[3];
    u64 n;
    while (std::fread(key, sizeof key, 1, f) == 1 && std::fread(&n, sizeof n, 1, f) == 1 && n < (u64{1} << 30)) {
        std::vector<u8> bytes(n);
        if (n && std::fread(bytes.data(), 1, n, f) != n) break;
        r[{key[0], key[1], key[2]}] = std::move(bytes);
    }
    std::fclose(f);
    return r;
}

struct KindCase {
    i32 workspace;
    u8 processor;
    u32 id;
};
const KindCase kKinds[] = {{VEXAPI_WS_Arm64F64, ProcJitArm64F64, 15},
                           {VEXAPI_WS_Arm64F32, ProcJitArm64F32, 23},
                           {VEXAPI_WS_ScalarF64, ProcJitArm64ScalarF64, 17}};

class A64Segments : public ::testing::TestWithParam<KindCase> {};

TEST_P(A64Segments, CompiledSegmentsReplayAsTheInterpreter) {
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Aarch64);
    const KindCase kc = GetParam();
    Model& m = model();
    Tape* t = m.rec.tape;
    ASSERT_NE(t, nullptr);
    const u64 segments = t->checkpoints.size + 1;
    ASSERT_EQ(segments, 4u);
    // The three results born in a row sit in consecutive slots: the lower bound reads them as a run.
    EXPECT_EQ(m.crun[1], m.crun[0] + 16);
    EXPECT_EQ(m.crun[2], m.crun[0] + 32);
    const char* path = std::getenv("VEXA_A64_RESULTS_IN");
    const Results native = path ? read_results(path) : Results{};
    if (path) {
        EXPECT_FALSE(native.empty()) << "no native results in " << path;
    }
    with_workspace_kind(kc.workspace, [&](auto kd) {
        using K = decltype(kd);
        std::vector<Arm64SegmentKernel> kernels(segments);
        for (u64 seg = 0; seg < segments; ++seg) {
            const auto [begin, end] = segment_range(t, seg);
            const std::string name = "vexang_seg_" + std::to_string(seg);
            const bool built =
                compile_segment_arm64_jit_kernel(t, name.c_str(), begin, end, kc.processor, 0, &kernels[seg]);
            // Float kernels refuse the indexed operations and the math calls: segments 2 and 3 stay
            // interpreted there.
            EXPECT_EQ(built, !(K::single && seg >= 2)) << "segment " << seg;
        }
        for (int run = 0; run < kRuns; ++run) {
            const auto want = replay<K>(m, run, nullptr);
            const auto got = replay<K>(m, run, &kernels);
            expect_same_banks<K>(got, want, "id " + std::to_string(kc.id) + " run " + std::to_string(run));
            for (u32 i = 0; path && i < want.size(); ++i) {
                const auto it = native.find({static_cast<u32>(kc.workspace), static_cast<u32>(run), i});
                ASSERT_NE(it, native.end()) << "no native result for run " << run;
                std::vector<std::vector<u8>> one(want.size());
                one[i] = it->second;
                std::vector<std::vector<u8>> mine(want.size());
                mine[i] = want[i];
                expect_same_banks<K>(mine, one, "native x86-64 interpreter, run " + std::to_string(run));
            }
        }
        for (Arm64SegmentKernel& k : kernels) arm64_segment_kernel_destroy(&k);
    });
}

// A segment long enough to be cut at the smallest chunk limit: the chunks, called in order, give
// the interpreter's values.
TEST_P(A64Segments, ChunkedKernelReplaysAsTheInterpreter) {
    const KindCase kc = GetParam();
    PublicRecording rec;
    double* x = rec.cell(0.5);
    VEXAPI_MarkAsInput(x);
    std::deque<double> cells;
    double* last = x;
    for (int k = 0; k < 3000; ++k) {
        double* nxt = &cells.emplace_back(*last * 1.0001 + 0.25);
        double* tmp = &cells.emplace_back(*last * 1.0001);
        VEXAPI_Mtc(last, 1.0001, tmp);
        VEXAPI_Atc(tmp, 0.25, nxt);
        last = nxt;
        if (k % 97 == 0) VEXAPI_MarkAsOutput(nxt);
    }
    VEXAPI_MarkAsOutput(last);
    const u64 cx = rec.code(x);
    Tape* t = rec.stop();
    Arm64SegmentKernel k;
    const auto [begin, end] = segment_range(t, 0);
    ::testing::internal::CaptureStderr();
    const bool built = compile_segment_arm64_jit_kernel(t, "K", begin, end, kc.processor, 1, &k);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!kA64Host) {
        EXPECT_FALSE(built);
        EXPECT_EQ(k.main.code, nullptr);
        GTEST_SKIP() << vexa_test::host_skip_text(vexa_test::HostIsa::Aarch64, "AArch64 kernels (the AArch64 lane runs them under qemu)");
    }
    ASSERT_TRUE(built) << err;
    ASSERT_GE(k.chunk_count, 1u);
    EXPECT_STREQ(k.main.entry_name, "K");
    EXPECT_STREQ(k.chunk_artifacts[0].entry_name, "K_c1");
    with_workspace_kind(kc.workspace, [&](auto kd) {
        using K = decltype(kd);
        KernelWorkspace<K> ref(t), ws(t);
        for (KernelWorkspace<K>* w : {&ref, &ws})
            for (int l = 0; l < K::W; ++l) w->set_value(cx, l, static_cast<typename K::E>(0.5 + l));
        VEXAPI_Ctl_ForwardRangeWS(t, ref.v, ref.d, &ref.flags, K::kind, 0, 0, nullptr);
        for (u64 c = 0; c <= k.chunk_count; ++c) k.entries[c](ws.v, ws.d);
        EXPECT_TRUE(ref.value_store[5] == ws.value_store[5] && ref.value_store[1] == ws.value_store[1]);
    });
    arm64_segment_kernel_destroy(&k);
}

// Through the compile API: on an AArch64 host the driver files a kernel for every segment it can
// express (not the float kind's indexed operations) and the replay dispatching them gives the
// values of an uncompiled recording; elsewhere the gate refuses the id before a segment is tried
// (no installer speaks, every segment stays free for another id), and the replay is the
// interpreter's.
TEST_P(A64Segments, CompileApiFilesKernelsOnlyOnAArch64) {
    const KindCase kc = GetParam();
    Model compiled, plain;
    Tape* t = compiled.rec.tape;
    ::testing::internal::CaptureStderr();
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 0, 3, kc.id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string which;
    for (u64 s = 0; s < 4; ++s) which += VEXAPI_Ctl_TapeSegmentCompiled(t, s) ? '1' : '0';
    if (kA64Host) {
        EXPECT_EQ(which, kc.id == 23 ? "1100" : "1111");
        EXPECT_EQ(n, kc.id == 23 ? 2u : 4u);
    } else {
        EXPECT_EQ(which, "0000");
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(err.find("vexang::processor::"), std::string::npos) << err;
        for (u64 s = 0; s < 4; ++s) EXPECT_EQ(VEXAPI_Ctl_TapeSegmentKernelState(t, s, 0, kc.id, nullptr), 0) << s;
    }
    with_workspace_kind(kc.workspace, [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run < kRuns; ++run) {
            KernelWorkspace<K> want(plain.rec.tape), got(t);
            set_inputs<K>(want, plain, run);
            set_inputs<K>(got, compiled, run);
            ReplayStats ws{}, gs{};
            VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
            EXPECT_EQ(VEXAPI_Ctl_WSLastForwardUsedCompiled(&gs), kA64Host);
            std::vector<std::vector<u8>> a, b;
            for (int bank : {1, 3, 5, 7, 9, 11, 13, 15}) {
                a.push_back(want.value_store[bank]);
                b.push_back(got.value_store[bank]);
            }
            expect_same_banks<K>(b, a, "compile API, id " + std::to_string(kc.id) + " run " + std::to_string(run));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Kinds, A64Segments, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& i) { return "id" + std::to_string(i.param.id); });

// On x86-64 the driver lowers but the installer refuses AArch64 code with its message; the
// segments stay interpreted. With VEXA_A64_RESULTS_OUT set, writes the interpreter's banks of the
// model for the emulated run to compare.
TEST(A64Native, InstallsNothingOffAArch64AndWritesInterpreterResults) {
    if (kA64Host) GTEST_SKIP() << "an AArch64 host installs the kernels";
    Model& m = model();
    Tape* t = m.rec.tape;
    const u64 segments = t->checkpoints.size + 1;
    for (const KindCase& kc : kKinds) {
        const auto [begin, end] = segment_range(t, 0);
        Arm64SegmentKernel k;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_segment_arm64_jit_kernel(t, "vexang_seg_0", begin, end, kc.processor, 0, &k));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(k.main.entry, nullptr);
        EXPECT_EQ(k.main.code, nullptr);
        const char* want = kc.processor == ProcJitArm64ScalarF64
                               ? "vexang::processor::install: the arm64 SCALAR JIT backend (BinArm64ScalarF64) needs an "
                                 "AArch64 host"
                               : "vexang::processor::install_jit_arm64: AArch64 machine code needs an AArch64 host; not "
                                 "installed, the segment replays on the interpreter\n";
        EXPECT_EQ(err.rfind(want, 0), 0u) << err;
    }
    (void)segments;
    const char* path = std::getenv("VEXA_A64_RESULTS_OUT");
    if (!path) return;
    FILE* f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr) << path;
    for (const KindCase& kc : kKinds) {
        with_workspace_kind(kc.workspace, [&](auto kd) {
            using K = decltype(kd);
            for (int run = 0; run < kRuns; ++run) {
                const auto banks = replay<K>(m, run, nullptr);
                for (u32 i = 0; i < banks.size(); ++i) {
                    const u32 key[3] = {static_cast<u32>(kc.workspace), static_cast<u32>(run), i};
                    const u64 n = banks[i].size();
                    std::fwrite(key, sizeof key, 1, f);
                    std::fwrite(&n, sizeof n, 1, f);
                    if (n) std::fwrite(banks[i].data(), 1, n, f);
                }
            }
        });
    }
    ASSERT_EQ(std::fclose(f), 0);
}

}  // namespace
}  // namespace vexang::test
