// Tape segments compiled through the C++ path (lowered, built with the system compiler, loaded) and
// called on a workspace's tables in place of the interpreter, for every C++ backend id the host
// runs: every value plane ends as an all-interpreted replay leaves it (non-NaN cells bit for bit,
// NaN cells NaN). Also: a reverse-shaped kernel printed through the emitters gives the
// interpreter's adjoints; a failing toolchain leaves nothing installed and nothing behind.
#include <dirent.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "lane_pack/lane_math_ops.h"
#include "platform/platform.h"
#include "processor/c_pack/c_pack_compile.h"
#include "processor/c_pack_harness.h"
#include "replay/forward_drive.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;
template <class K>
using TapeWorkspace = testing_support::Workspace<K>;

// Turns the first and past-the-end chunk numbers of segment s into byte offsets on the tape. The
// end of the last segment is one past the last chunk, which has no start entry to read, so the
// tape's byte count stands in for it.
std::pair<u64, u64> segment_range(const Tape* t, u64 s) {
    const auto pos = [&](u64 c) { return c < t->chunks.size ? t->chunk_starts.data[c] : VEXAPI_Ctl_TapeBytes(t); };
    return {pos(segment_begin_chunk(t, s)), pos(segment_end_chunk(t, s))};
}

// The workspace planes plus the single-precision copies that float kernels read.
template <class K>
struct KernelWorkspace : TapeWorkspace<K> {
    // The table slots hold mutable pointers, hence the casts. The planes stay the tape's own, so
    // the tape must outlive the workspace.
    explicit KernelWorkspace(Tape* t) : TapeWorkspace<K>(t) {
        this->v[VEXAPI_VT_F32Constants] = const_cast<float*>(VEXAPI_Ctl_TapeF32ConstPlane(t));
        this->v[VEXAPI_VT_I32Constants] = const_cast<int32_t*>(VEXAPI_Ctl_TapeI32ConstPlane(t));
        for (int b : {2, 6, 8, 10})
            this->v[VEXAPI_VT_F32FrozenBase + b] = const_cast<float*>(VEXAPI_Ctl_TapeF32FrozenPlane(t, b));
    }
};

// Three segments: products and sums; the straight-line ops over per-lane, scalar, frozen and
// constant operands with edge constants, every one-operand function and pow on the input, and a
// long chain; atan2, cbrt, expm1, log1p and a negation of every result before.
struct Model {
    PublicRecording rec;
    double *x, *y, *s, *f;
    u64 cx = 0, cy = 0, cs = 0;
    // Each operation is done twice here: plain C++ computes the value at the recorded inputs into
    // a fresh cell, then the VEXAPI call records the operation with the same operand and result
    // addresses. The two must agree in operands and order.
    Model() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        s = rec.cell(2.0);
        f = rec.cell(0.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        // f is marked active but not as an input, and set_inputs does not write it. It supplies
        // the frozen operand of a * f in the second segment.
        VEXAPI_MarkAsDiff(f);
        const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
        double* a = rec.cell(*x * *y);
        VEXAPI_Mtt(x, y, a);
        // Adding -0.0 leaves every number as it is, while +0.0 would turn -0.0 into +0.0. A kernel
        // that loses the sign of the constant is caught when x = 3.75 meets y = -0.0 and a becomes
        // -0.0.
        double* b = rec.cell(*a + -0.0);
        VEXAPI_Atc(a, -0.0, b);
        // Closes segment 0. Both checkpoints in this constructor matter to the tests, which expect
        // checkpoints + 1 = 3 segments.
        VEXAPI_CheckPoint();
        std::vector<double*> out;
        // Makes a result cell and remembers it, so that the end of the constructor can negate it
        // in the last segment and mark it as an output.
        const auto o = [&](double v) {
            out.push_back(rec.cell(v));
            return out.back();
        };
        VEXAPI_Att(x, y, o(*x + *y));
        // The infinite constant gives -inf for finite x and NaN when the grid puts +inf in x.
        VEXAPI_Stc(x, inf, o(*x - inf));
        VEXAPI_Mtt(a, f, o(*a * *f));
        VEXAPI_Dct(1.0, y, o(1.0 / *y));
        VEXAPI_Dtt(x, y, o(*x / *y));
        VEXAPI_Nt(x, o(-*x));
        VEXAPI_Et(a, o(std::exp(*a)));
        VEXAPI_Lt(y, o(std::log(*y)));
        VEXAPI_Sqrtt(x, o(std::sqrt(*x)));
        // The exponent s is one value shared by the lanes; in the next call both operands differ
        // per lane.
        VEXAPI_Powtt(x, s, o(std::pow(*x, *s)));
        VEXAPI_Powtt(y, x, o(std::pow(*y, *x)));
        VEXAPI_Sint(b, o(std::sin(*b)));
        VEXAPI_Cost(b, o(std::cos(*b)));
        VEXAPI_Floort(x, o(std::floor(*x)));
        VEXAPI_Ceilt(x, o(std::ceil(*x)));
        VEXAPI_Trunct(y, o(std::trunc(*y)));
        VEXAPI_Maxtc(x, nan, o(*x));
        // At replay x also takes 0.0, where the two operands differ in the sign bit alone. The
        // comparison is bit for bit, so the kernel has to pick the same zero as the interpreter.
        VEXAPI_Minct(-0.0, x, o(-0.0));
        VEXAPI_Abst(x, o(std::fabs(*x)));
        // Every one-operand function on the input itself, whose lanes run over the edge grid.
        using M = LaneMath<double>;
        VEXAPI_Et(x, o(M::exp(*x)));
        VEXAPI_Lt(x, o(M::log(*x)));
        VEXAPI_Sint(x, o(M::sin(*x)));
        VEXAPI_Cost(x, o(M::cos(*x)));
        VEXAPI_Tant(x, o(M::tan(*x)));
        VEXAPI_Asint(x, o(M::asin(*x)));
        VEXAPI_Acost(x, o(M::acos(*x)));
        VEXAPI_Atant(x, o(M::atan(*x)));
        VEXAPI_Sinht(x, o(M::sinh(*x)));
        VEXAPI_Cosht(x, o(M::cosh(*x)));
        VEXAPI_Tanht(x, o(M::tanh(*x)));
        VEXAPI_Asinht(x, o(M::asinh(*x)));
        // acosh is NaN at the recorded x = 0.3, since its domain starts at 1. Grid entries such as
        // 1.0, 2.0 and 7.0 give it real work at replay.
        VEXAPI_Acosht(x, o(M::acosh(*x)));
        VEXAPI_Atanht(x, o(M::atanh(*x)));
        VEXAPI_Erft(x, o(M::erf(*x)));
        VEXAPI_Erfct(x, o(M::erfc(*x)));
        VEXAPI_Powtt(x, y, o(M::pow(*x, *y)));
        // A chain long enough that the kernels run in several pieces.
        double* t = x;
        // Each step needs the one before: t = t * y + x, so 0.3 becomes 0.3 * 1.7 + 0.3 = 0.81
        // after the first. That makes 240 dependent operations, and since p and t both go through
        // o, their 240 results are outputs too.
        for (int k = 0; k < 120; ++k) {
            double* p = o(*t * *y);
            VEXAPI_Mtt(t, y, p);
            t = o(*p + *x);
            VEXAPI_Att(p, x, t);
        }
        VEXAPI_CheckPoint();
        VEXAPI_Atan2tt(x, y, o(std::atan2(*x, *y)));
        VEXAPI_Cbrtt(x, o(std::cbrt(*x)));
        VEXAPI_Expm1t(x, o(std::expm1(*x)));
        VEXAPI_Log1pt(x, o(std::log1p(*x)));
        // The count is taken before the loop because o appends to the same vector. Stopping four
        // short leaves out the atan2, cbrt, expm1 and log1p results, so the negations read values
        // made in the segment before and check that these were stored across the checkpoint.
        const size_t firsts = out.size();
        for (size_t i = 0; i + 4 < firsts; ++i) VEXAPI_Nt(out[i], o(-*out[i]));
        // Every result is an output: kernels store only what is live after the segment.
        VEXAPI_MarkAsOutput(a);
        VEXAPI_MarkAsOutput(b);
        for (double* r : out) VEXAPI_MarkAsOutput(r);
        // Codes are looked up while the recording is still running. The tests later address the
        // inputs in a workspace by these codes, not by the cell pointers.
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        rec.stop();
    }
};

// Signed zeros, infinities, NaN, a subnormal and values on both sides of limits: exp overflows
// between 709.78 and 709.79, and 15.0 comes with its two neighbouring doubles. In single precision
// those neighbours round to 15.0 itself and 1e-310 rounds to zero.
const double kGrid[] = {0.3,    -0.0,    INFINITY, -INFINITY, NAN,    1e-310, -2.5,  1e300,
                        0.5,    1e14,    709.78,   709.79,    27.2,   27.3,   15.0,  std::nextafter(15.0, 0.0),
                        std::nextafter(15.0, 16.0), -1.0, 7.0, 0.0, 3.75, -1e-300, 1.0, 2.0};
constexpr int kGridSize = sizeof kGrid / sizeof kGrid[0];

// Lane l of a run reads grid entry run * W + l for x and the entry five further on for y, both
// wrapping at 24. With W = 4, run 1 and lane 2 give x = entry 6 = -2.5 and y = entry 11 = 709.79.
template <class K>
void set_inputs(TapeWorkspace<K>& ws, const Model& m, int run) {
    for (int l = 0; l < K::W; ++l) {
        ws.set_value(m.cx, l, static_cast<typename K::E>(kGrid[(run * K::W + l) % kGridSize]));
        ws.set_value(m.cy, l, static_cast<typename K::E>(kGrid[(run * K::W + l + 5) % kGridSize]));
    }
    // s has a single cell, so it takes one grid value per run, starting at entry 9, which is 1e14.
    ws.set_value(m.cs, 0, static_cast<typename K::E>(kGrid[(run + 9) % kGridSize]));
}

// Compiles the segments once, then replays each block of grid inputs on two workspaces: ref wholly
// through the interpreter, ws through the kernels. The kernels can be reused from run to run
// because they reach their data through the v and d tables passed at the call.
template <class K>
void compiled_segments_match(u32 id, Model& m) {
    Tape* t = m.rec.tape;
    const u64 segments = t->checkpoints.size + 1;
    ASSERT_EQ(segments, 3u);
    const bool f32 = K::single;
    // A refused segment keeps an artifact without an entry, and the replay loop uses that to
    // choose between kernel and interpreter.
    std::vector<KernelArtifact> kernels(segments);
    for (u64 seg = 0; seg < segments; ++seg) {
        const auto [begin, end] = segment_range(t, seg);
        const bool built = processor::compile_segment_c(t, begin, end, seg, id, &kernels[seg]);
        // Float kernels refuse atan2, cbrt, expm1 and log1p: segment 2 stays interpreted.
        EXPECT_EQ(built, !(f32 && seg == 2)) << "segment " << seg;
        if (built) {
            EXPECT_EQ(std::string(kernels[seg].entry_name), "vexang_seg_" + std::to_string(seg));
            // The long segments run as several piece functions.
            EXPECT_EQ(std::strstr(kernels[seg].source_text, "struct VexaRegisterFile") != nullptr, seg > 0);
        }
    }
    // Runs until the grid is used up, six runs for W = 4. Where W does not divide 24, the last
    // run's extra lanes wrap to the grid's start: with W = 16, run 1 takes entries 16 to 23 and
    // then 0 to 7.
    for (int run = 0; run * K::W < kGridSize; ++run) {
        // New workspaces for each run, so a store that a kernel misses cannot be hidden by the
        // value a former run left there.
        KernelWorkspace<K> ref(t), ws(t);
        set_inputs<K>(ref, m, run);
        set_inputs<K>(ws, m, run);
        VEXAPI_Ctl_ForwardRangeWS(t, ref.v, ref.d, &ref.flags, K::kind, 0, segments - 1, nullptr);
        // Segments must go in tape order, as the later ones read results of the earlier ones from
        // the planes. Kernels and interpreter share the same tables here, so whatever an
        // interpreted segment needs must already have been stored by the kernels before it.
        for (u64 seg = 0; seg < segments; ++seg) {
            if (kernels[seg].entry) kernels[seg].entry(ws.v, ws.d);
            else VEXAPI_Ctl_ForwardRangeWS(t, ws.v, ws.d, &ws.flags, K::kind, seg, seg, nullptr);
        }
        // Visits banks 1, 3, 5 and 7. Those with bit 8 set do not hold cells of type E; the
        // discrete test below compares them as bytes.
        for (int b = 1; b < 16; b += 2) {
            if (b & 8) continue;
            using E = typename K::E;
            const std::vector<u8>& r = ref.value_store[b];
            const std::vector<u8>& w = ws.value_store[b];
            ASSERT_EQ(r.size(), w.size());
            for (size_t at = 0; at + sizeof(E) <= r.size(); at += sizeof(E)) {
                E x, y;
                // The store is a byte vector, so cells are copied out rather than read through a
                // cast pointer, which the aliasing rules forbid.
                std::memcpy(&x, r.data() + at, sizeof x);
                std::memcpy(&y, w.data() + at, sizeof y);
                ASSERT_TRUE(same_value(y, x)) << "id " << id << " run " << run << " bank " << b << " cell "
                                              << at / sizeof(E) << ": interpreter " << x << ", kernel " << y;
            }
        }
    }
    // Must follow the last call, since the entries are not usable once released. Artifacts of
    // refused segments pass through here as well.
    for (KernelArtifact& a : kernels) artifact_destroy(&a);
}

// Ids that differ in backend can share a workspace kind, as 0 and 11 do. An id added to the test
// list without a case here falls to the single-precision AVX-512 kind, which is meant for id 20.
i32 workspace_kind_of(u32 id) {
    switch (id) {
        case 0: case 11: return VEXAPI_WS_ScalarF64;
        case 1: case 12: return VEXAPI_WS_Avx2F64;
        case 2: return VEXAPI_WS_Avx512F64;
        case 18: return VEXAPI_WS_ScalarF32;
        case 19: return VEXAPI_WS_Avx2F32;
        default: return VEXAPI_WS_Avx512F32;
    }
}

class CppSegments : public ::testing::TestWithParam<u32> {};

TEST_P(CppSegments, CompiledSegmentsReplayAsTheInterpreter) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    Model m;
    ASSERT_NE(m.rec.tape, nullptr);
    // Turns the run-time kind into a type: the lambda is instantiated per kind, and decltype(k)
    // carries the lane count and element type into the template.
    with_workspace_kind(workspace_kind_of(id), [&](auto k) { compiled_segments_match<decltype(k)>(id, m); });
}

// The name generator puts the backend id into the test name, such as id12; otherwise a failure
// would show just the position in this list.
INSTANTIATE_TEST_SUITE_P(Ids, CppSegments, ::testing::Values(0u, 1u, 2u, 11u, 12u, 18u, 19u, 20u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

// Integer, bool, select, table read and lower bound ops over per-lane inputs x and y: two
// segments, the discrete results in the first, their doubles and a select in the second.
struct DiscreteModel {
    PublicRecording rec;
    double *x, *y, *s;
    u64 cx = 0, cy = 0, cs = 0;
    // Deques, because the tape records the addresses of elements and emplace_back on a deque
    // leaves existing ones in place. A vector could move them, and vector<bool> has no bool
    // objects to point at.
    std::deque<int64_t> ints;
    std::deque<bool> bools;
    // Element 0 stays constant, while the constructor assigns y and x to the other two. That makes
    // a table read whose elements are partly active.
    double mixed[3] = {1.25, 0, 0};
    std::deque<double> dbl;
    int64_t* i(int64_t v) { return &ints.emplace_back(v); }
    bool* b(bool v) { return &bools.emplace_back(v); }
    double* d(double v) { return &dbl.emplace_back(v); }
    DiscreteModel() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        s = rec.cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        int64_t* n = i(0);
        // At the recorded inputs n = 0 and m = 1, hence sum 1, difference -1 and product 0 below.
        // At replay the grid sends NaN, infinities and 1e300 through both conversions, and the
        // kernel must return the interpreter's integers for those too.
        VEXAPI_iIntRoundFromDouble(x, n);
        int64_t* m = i(1);
        VEXAPI_iIntTruncFromDouble(y, m);
        int64_t* sum = i(1);
        VEXAPI_iIntAtt(n, m, sum);
        VEXAPI_iIntStt(n, m, i(-1));
        VEXAPI_iIntMtt(n, m, i(0));
        bool* lt = b(true);
        VEXAPI_CmpLT(x, y, lt);
        VEXAPI_CmpGE(x, s, b(false));
        VEXAPI_CmpNE(x, y, b(true));
        bool* nan = b(false);
        VEXAPI_IsNan(x, nan);
        VEXAPI_IsInf(y, b(false));
        bool* ilt = b(true);
        VEXAPI_iIntCmpLT(n, m, ilt);
        bool* ieq = b(false);
        VEXAPI_iIntCmpEQ(n, m, ieq);
        VEXAPI_iIntCmpGT(n, m, b(false));
        VEXAPI_BoolAnd(lt, ilt, b(true));
        VEXAPI_BoolOr(nan, ieq, b(false));
        VEXAPI_BoolXor(lt, nan, b(true));
        VEXAPI_BoolNot(lt, b(false));
        int64_t* pick = i(0);
        VEXAPI_iIntIf(lt, n, m, pick);
        static const double table[4] = {10.5, -20.25, 30.125, 1e300};
        VEXAPI_iIntArrayGetD(table, 1, 4, sum, d(30.125));
        // The middle element needs more than 32 bits and more digits than a float holds, so a read
        // that narrows it on the way would show.
        static const int64_t itable[3] = {7, (int64_t{1} << 40) + 3, -9};
        VEXAPI_iIntArrayGetI(itable, 1, 3, n, i(7));
        VEXAPI_Assign(y, &mixed[1], 0);
        VEXAPI_Assign(x, &mixed[2], 0);
        VEXAPI_iIntArrayGetD(mixed, 1, 3, m, d(1.7));
        static const double sorted[4] = {1, 2, 2, 3};
        // The recorded y = 1.7 lies after the first element, which gives 1. The repeated 2 matters
        // when the grid sets y to 2.0: the kernel must then settle on the same one of the equal
        // elements as the interpreter.
        VEXAPI_iIntLowerBound(sorted, 1, 4, y, i(1));
        VEXAPI_CheckPoint();
        double* z = d(0.3);
        // This segment reads a bool (lt) and two integers (pick, sum) made before the checkpoint,
        // so the first kernel has to store these banks correctly, not just the doubles.
        VEXAPI_If(lt, x, y, z);
        VEXAPI_iIntToDouble(pick, d(0.0));
        double* w = d(1.0);
        VEXAPI_iIntToDouble(sum, w);
        VEXAPI_Mtt(z, w, d(0.3));
        // Every result is an output, so every kernel stores it.
        for (int64_t& v : ints) VEXAPI_iIntMarkAsOutput(&v);
        for (bool& v : bools) VEXAPI_BoolMarkAsOutput(&v);
        for (double& v : dbl) VEXAPI_MarkAsOutput(&v);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        rec.stop();
    }
};

// Every value bank (double, integer and bool) after the compiled segments, against the interpreter.
template <class K>
void compiled_discrete_segments_match(u32 id, DiscreteModel& m) {
    Tape* t = m.rec.tape;
    const u64 segments = t->checkpoints.size + 1;
    ASSERT_EQ(segments, 2u);
    std::vector<KernelArtifact> kernels(segments);
    for (u64 seg = 0; seg < segments; ++seg) {
        const auto [begin, end] = segment_range(t, seg);
        // Unlike the first model, no backend may refuse a segment here. The replay below relies on
        // it and calls each entry without a null check.
        ASSERT_TRUE(processor::compile_segment_c(t, begin, end, seg, id, &kernels[seg])) << "segment " << seg;
    }
    using E = typename K::E;
    for (int run = 0; run * K::W < kGridSize; ++run) {
        KernelWorkspace<K> ref(t), ws(t);
        for (KernelWorkspace<K>* w : {&ref, &ws}) {
            for (int l = 0; l < K::W; ++l) {
                w->set_value(m.cx, l, static_cast<E>(kGrid[(run * K::W + l) % kGridSize]));
                w->set_value(m.cy, l, static_cast<E>(kGrid[(run * K::W + l + 5) % kGridSize]));
            }
            w->set_value(m.cs, 0, static_cast<E>(kGrid[(run + 9) % kGridSize]));
        }
        VEXAPI_Ctl_ForwardRangeWS(t, ref.v, ref.d, &ref.flags, K::kind, 0, segments - 1, nullptr);
        for (u64 seg = 0; seg < segments; ++seg) kernels[seg].entry(ws.v, ws.d);
        for (int b : {1, 3, 5, 7, 9, 11, 13, 15}) {
            const std::vector<u8>& r = ref.value_store[b];
            const std::vector<u8>& w = ws.value_store[b];
            ASSERT_EQ(r.size(), w.size());
            // Integers and bools have no NaN to allow for, so the whole bank is compared as bytes.
            if (b & 8) {
                EXPECT_TRUE(r == w) << "id " << id << " run " << run << " bank " << b;
                continue;
            }
            for (size_t at = 0; at + sizeof(E) <= r.size(); at += sizeof(E)) {
                E want, got;
                std::memcpy(&want, r.data() + at, sizeof want);
                std::memcpy(&got, w.data() + at, sizeof got);
                ASSERT_TRUE(same_value(got, want)) << "id " << id << " run " << run << " bank " << b << " cell "
                                                   << at / sizeof(E) << ": interpreter " << want << ", kernel " << got;
            }
        }
    }
    for (KernelArtifact& a : kernels) artifact_destroy(&a);
}

TEST_P(CppSegments, CompiledDiscreteSegmentsReplayAsTheInterpreter) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    DiscreteModel m;
    ASSERT_NE(m.rec.tape, nullptr);
    with_workspace_kind(workspace_kind_of(id), [&](auto k) { compiled_discrete_segments_match<decltype(k)>(id, m); });
}

// dy/dx and dy/ds of y = x * s with x per-lane and s one value: the adjoint rules printed with
// load_d, store_d (into a per-lane and into a scalar cell) and fma, as the reverse compiler does.
TEST(CppReverse, ReverseShapedKernelGivesTheInterpretersAdjoints) {
    for (u32 id : {0u, 1u, 2u}) {
        if (!vexa_test::host_runs_backend(id)) continue;
        with_workspace_kind(id == 0 ? VEXAPI_WS_ScalarF64 : id == 1 ? VEXAPI_WS_Avx2F64 : VEXAPI_WS_Avx512F64,
                            [&](auto kd) {
            using K = decltype(kd);
            PublicRecording rec;
            double* x = rec.cell(1.5);
            double* s = rec.cell(-2.25);
            VEXAPI_MarkAsInput(x);
            VEXAPI_MarkAsInputScalar(s);
            double* y = rec.cell(*x * *s);
            VEXAPI_Mtt(x, s, y);
            VEXAPI_MarkAsOutput(y);
            const u64 cx = rec.code(x), cs = rec.code(s), cy = rec.code(y);
            Tape* t = rec.stop();
            // Bit 4 of a code is set for a per-lane cell and clear for a single value. The kernel
            // below needs both sorts, and passes code >> 4 as the cell and code & 15 as the bank.
            ASSERT_TRUE((cx & 4) && !(cs & 4) && (cy & 4));
            TapeWorkspace<K> ref(t), ws(t);
            // Both workspaces get the same forward values, as the interpreter's reverse pass and
            // the kernel each read x and s from the value planes.
            for (TapeWorkspace<K>* w : {&ref, &ws}) {
                for (int l = 0; l < K::W; ++l) w->set_value(cx, l, 0.5 + l);
                w->set_value(cs, 0, -2.25);
                VEXAPI_Ctl_ForwardWS(t, w->v, w->d, &w->flags, K::kind, nullptr);
            }
            ref.begin_seeds();
            for (int l = 0; l < K::W; ++l) ref.seed(cy, l, 0.25 * (l + 1));
            VEXAPI_Ctl_ReverseWS(t, ref.v, ref.d, &ref.flags, K::kind, nullptr);
            // The kernel is called directly, so its seeds are written straight into the adjoint
            // cells of y. They equal those given to ref.
            for (int l = 0; l < K::W; ++l) ws.adj_cell(cy, l) = 0.25 * (l + 1);
            // Registers: 1 is dy, 2 is x, 3 is s and 14 the zero that fma adds. With four lanes, x
            // is 0.5 to 3.5 and dy is 0.25 to 1, so lane 0 gets dx = 0.25 * -2.25 = -0.5625 and ds
            // sums to 0.125 + 0.75 + 1.875 + 3.5 = 6.25. These values are exact in binary, so the
            // order of the lane sum cannot change the result.
            CppKernel k(backend_processor_kind(id), [&](processor::CPackProcessor& p) {
                p.set_imm(14, 0.0);
                p.load_d(1, cy >> 4, cy & 15);
                p.load_v(2, cx >> 4, cx & 15);
                p.load_v(3, cs >> 4, cs & 15);
                p.fma(4, 1, 3, 14);  // dx = dy * s + 0
                p.store_d(4, cx >> 4, cx & 15);
                p.mul(5, 1, 2);  // ds = lane sum of dy * x
                p.store_d(5, cs >> 4, cs & 15);
            }, 32, 7, "vexang_rev_seg_0");
            ASSERT_TRUE(k.ready());
            k(ws.v, ws.d);
            for (int l = 0; l < K::W; ++l) EXPECT_EQ(ws.adj_cell(cx, l), ref.adjoint(cx, l)) << "lane " << l;
            EXPECT_EQ(ws.adj_cell(cs, 0), ref.adjoint(cs, 0));
            // Guards against a pass in which both sides are merely zero.
            EXPECT_NE(ref.adjoint(cs, 0), 0.0);
        });
    }
}

// The kernels' own files: the precompiled prelude that a build with a cold cache leaves in the
// directory serves every later build of the process.
int count_entries(const char* dir) {
    // Skips dot entries and names starting with the eight characters "prelude-", because the
    // cached prelude appears at the first build and stays, which would upset the before and after
    // counts. A directory that cannot be opened counts as 0.
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.' && std::strncmp(e->d_name, "prelude-", 8) != 0;
        closedir(d);
    }
    return n;
}

TEST(CppInstall, FailingToolchainInstallsNothingAndLeavesNoFile) {
    Model m;
    Tape* t = m.rec.tape;
    const char* dir = platform::private_temp_directory();
    ASSERT_NE(dir, nullptr);
    const int before = count_entries(dir);
    // The standard command false does nothing and exits with 1, which is the rc=1 in the message
    // expected below.
    setenv("VEXANG_PROC_CXX", "false", 1);
    ::testing::internal::CaptureStderr();
    for (u64 seg = 0; seg < 3; ++seg) {
        const auto [begin, end] = segment_range(t, seg);
        KernelArtifact a;
        EXPECT_FALSE(processor::compile_segment_c(t, begin, end, seg, 0, &a));
        EXPECT_EQ(a.entry, nullptr);
        EXPECT_EQ(a.source_text, nullptr);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The real toolchain has to be back before the second half, which expects a successful build.
    unsetenv("VEXANG_PROC_CXX");
    // One message per segment.
    const std::string line = "vexang::processor::install: toolchain failed (rc=1)\n  cmd: false\n";
    size_t count = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 3u) << err;
    EXPECT_EQ(count_entries(dir), before);
    // Installed kernels keep their files until released; released, nothing is left.
    const auto [begin, end] = segment_range(t, 0);
    KernelArtifact a;
    ASSERT_TRUE(processor::compile_segment_c(t, begin, end, 0, 0, &a));
    // An installed kernel accounts for two entries in the directory.
    EXPECT_EQ(count_entries(dir), before + 2);
    artifact_destroy(&a);
    EXPECT_EQ(count_entries(dir), before);
}

// A select over 5,000 elements is refused before any build and the segment stays interpreted;
// over 100 it is compiled and reads as the interpreter does.
TEST(CppInstall, LongElementListIsRefusedAndInterpreted) {
    const std::string dir = platform::private_temp_directory();
    for (int64_t count : {100, 5000}) {
        PublicRecording rec;
        double* x = rec.cell(3.0);
        VEXAPI_MarkAsInput(x);
        std::vector<double> list(static_cast<size_t>(count));
        for (size_t i = 0; i < list.size(); ++i) list[i] = 0.5 * double(i);
        // Replaces the 3.5 at index 7 by x, so a replay that reads this element returns the input,
        // not the table value.
        VEXAPI_Assign(x, &list[7], 0);  // one active element: an element list, not a constant table
        int64_t n = 0;
        VEXAPI_iIntRoundFromDouble(x, &n);
        double r = list[3];
        VEXAPI_iIntArrayGetD(list.data(), 1, count, &n, &r);
        VEXAPI_MarkAsOutput(&r);
        const u64 cx = rec.code(x), cr = rec.code(&r);
        Tape* t = rec.stop();
        KernelArtifact a;
        const int before = count_entries(dir.c_str());
        // The recording has no checkpoint, so the range from 0 to the largest u64 takes in the
        // whole tape as one segment.
        const bool built = processor::compile_segment_c(t, 0, ~u64{0}, 0, 0, &a);
        EXPECT_EQ(built, count == 100);
        EXPECT_EQ(count_entries(dir.c_str()), before + (built ? 2 : 0));
        TapeWorkspace<KindScalarF64> ws(t), ref(t);
        for (double v : {3.0, 7.0, -2.0, 1e9}) {
            ws.set_value(cx, 0, v);
            ref.set_value(cx, 0, v);
            VEXAPI_Ctl_ForwardWS(t, ref.v, ref.d, &ref.flags, KindScalarF64::kind, nullptr);
            if (built) a.entry(ws.v, ws.d);
            else VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, KindScalarF64::kind, nullptr);
            // Index 7 gives x itself, and indices out of range are clamped: -2 reads element 0 and
            // 1e9 the last one, 49.5 for 100 elements and 2499.5 for 5,000. An ordinary index such
            // as 3 gives 1.5.
            const double want = v == 7.0 ? 7.0 : v < 0 ? 0.0 : v >= double(count) ? 0.5 * double(count - 1) : 0.5 * v;
            EXPECT_EQ(ref.value(cr, 0), want) << v;
            EXPECT_EQ(ws.value(cr, 0), want) << v;
        }
        artifact_destroy(&a);
    }
}

// The unit the compiler receives is the generator's text, captured by a wrapper command.
TEST(CppInstall, TheCompilerReceivesTheUnit) {
    char tmpl[] = "/tmp/vexa_cpack_capture_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string captured = std::string(tmpl) + "/unit.cpp";
    // Copies the unit aside and then builds it as usual. The && makes a failed copy fail the
    // install as well.
    const std::string cmd = "cp {IN} '" + captured + "' && c++ -shared -fPIC -O2 {FLAGS} -o {OUT} {IN}";
    setenv("VEXANG_PROC_CXX", cmd.c_str(), 1);
    processor::CPackProcessor p(ProcCppAvx2F64);
    p.begin_kernel("vexang_seg_7", 32, 16, 0);
    p.load_v(1, 0, 5);
    p.store_v(1, 1, 5);
    p.end_kernel();
    // The text is copied before take_artifact, so the comparison does not depend on what the
    // processor still holds afterwards.
    const std::string text(p.text().data, p.text().length);
    KernelArtifact a;
    p.take_artifact(&a);
    const bool runs = vexa_test::host_runs(vexa_test::HostIsa::Avx2, "the installed kernel");
    const bool ok = runs && processor::install(a);
    // Restored before the assertions, since a failing ASSERT leaves the test at once and later
    // tests would inherit the wrapper command.
    unsetenv("VEXANG_PROC_CXX");
    if (runs) {
        ASSERT_TRUE(ok);
        FILE* f = std::fopen(captured.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string got;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
        std::fclose(f);
        EXPECT_EQ(got, text);
        // rfind with 4000 accepts a match that starts at or before that offset, so the define has
        // to stand near the head of the unit.
        EXPECT_EQ(got.rfind("#define VEXA_HAVE_AVX2 1\n", 4000) != std::string::npos, true);
        EXPECT_NE(got.find("\n\ntypedef Avx2Pack Pack;\ntypedef Avx2Mask Mask;\n"), std::string::npos);
    }
    artifact_destroy(&a);
    // rmdir removes empty directories only, so the captured file has to go first.
    std::remove(captured.c_str());
    rmdir(tmpl);
}

}  // namespace
}  // namespace vexang::test
