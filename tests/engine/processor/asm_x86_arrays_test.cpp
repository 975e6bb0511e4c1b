// The array lookups of the x86 assembly texts, AVX2 (ids 3 and 5) and AVX-512 (ids 4 and 6): their
// text assembles with GNU as without a warning, the searches print 1 + floor(log2 n) passes and the
// refusals print nothing; recorded tapes with table reads, element-list selects and lower bounds
// over constants, consecutive slots and scattered variables, compiled and installed, replay every
// value plane bit for bit as the interpreter does, at the clamp and search edges too; reverse
// kernels of segments holding the reads equal the interpreter's adjoints. Kernel cases skip with a
// message on a host that cannot run the id.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "compile/compiled_kernel_table.h"
#include "compile/host_gate.h"
#include "compile/reverse_kernels_fixture.h"
#include "processor/asm_x86/asm_avx2_processor.h"
#include "processor/asm_x86/asm_avx512_processor.h"
#include "replay/public_recording.h"
#include "vexaNG/apiNG_array.h"
#include "vexaNG/apiNG_compile.h"
#include "vexaNG/apiNG_int.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using processor::AsmAvx2F64Processor;
using processor::AsmAvx512F64Processor;
using testing_support::PublicRecording;

size_t count_of(const std::string& t, const std::string& what) {
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
}

// GNU as with warnings fatal: "" when the text assembles cleanly, else what it printed.
std::string assembler_complaints(const std::string& text) {
    char dir[] = "/tmp/vexa_asm_arrays_XXXXXX";
    if (!mkdtemp(dir)) return "no temporary directory";
    const std::string d = dir;
    std::ofstream(d + "/k.s", std::ios::binary) << text;
    const int rc = std::system(("as --64 --fatal-warnings -o '" + d + "/k.o' '" + d + "/k.s' 2>'" + d + "/err'").c_str());
    std::stringstream s;
    s << std::ifstream(d + "/err").rdbuf();
    for (const char* f : {"/k.s", "/k.o", "/err"}) unlink((d + f).c_str());
    rmdir(dir);
    const bool ok = rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    return ok && s.str().empty() ? "" : "as: " + s.str();
}

// Planes: 0 constants, 5 per-lane doubles, 1 one-value doubles, 15 per-lane integers, 9 bools.
constexpr u32 kRow = 5, kCell = 1, kIntRow = 15, kBoolRow = 13;

// ---- text -------------------------------------------------------------------------------------------

// The lines that differ between the two texts.
struct Avx2Text {
    using P = AsmAvx2F64Processor;
    static constexpr u8 f64 = ProcAsmAvx2F64, f32 = ProcAsmAvx2F32;
    static constexpr const char* single_load = "vbroadcastsd ymm7, qword ptr [r";
    static constexpr const char* select_blend = "vblendvpd ymm7, ymm7, ymm1, ymm0";
    static constexpr const char* doubled_index = "    vpaddq   ymm15, ymm15, ymm15\n";
    static constexpr const char* table_gather = " + ymm15*8 + 400], ymm0";
    static constexpr const char* zero_result = "    vpxor    ymm7, ymm7, ymm7\n";
    static constexpr const char* doubled_mid = "vpaddq   ymm4, ymm1, ymm1";
    static constexpr const char* row_gather = " + ymm4*8 + 1280], ymm3";  // slot 40, 32 bytes a slot
    static constexpr const char* cell_gather = " + ymm4*8 + 320], ymm3";
    static constexpr const char* lane_numbers = "vpmovzxbq ymm5, xmm5";
    static constexpr const char* scattered_blend = "vblendvpd ymm2, ymm2, ymm4, ymm3";
};

struct Avx512Text {
    using P = AsmAvx512F64Processor;
    static constexpr u8 f64 = ProcAsmAvx512F64, f32 = ProcAsmAvx512F32;
    static constexpr const char* single_load = "vbroadcastsd zmm7, qword ptr [r";
    static constexpr const char* select_blend = "vblendmpd zmm7 {k1}, zmm7, zmm2";
    static constexpr const char* doubled_index = "    vpaddq   zmm0, zmm0, zmm0\n";
    static constexpr const char* table_gather = " + zmm0*8 + 400]";
    static constexpr const char* zero_result = "    vpxorq   zmm7, zmm7, zmm7\n";
    static constexpr const char* doubled_mid = "vpaddq   zmm4, zmm2, zmm2";
    static constexpr const char* row_gather = " + zmm4*8 + 2560]";  // slot 40, 64 bytes a slot
    static constexpr const char* cell_gather = " + zmm4*8 + 320]";
    static constexpr const char* lane_numbers = "vpmovzxbq zmm5, xmm5";
    static constexpr const char* scattered_blend = "vblendmpd zmm3 {k2}, zmm3, zmm5";
};

// A kernel printing the lookup after an index in register 9 and a key in register 10; the lookup's
// lines.
template <class T>
std::string lookup_text(const std::function<void(typename T::P&)>& body) {
    typename T::P p(T::f64);
    p.begin_kernel("k", 15, 15, 0);
    p.load_v(9, 0, kIntRow);
    p.load_v(10, 1, kRow);
    const size_t before = p.body().length;
    body(p);
    EXPECT_FALSE(p.unsupported);
    const std::string op(p.body().data + before, p.body().length - before);
    p.store_v(7, 2, kIntRow);
    p.end_kernel();
    EXPECT_EQ(assembler_complaints(p.body().data), "") << op;
    return op;
}

template <class T>
class ArrayText : public ::testing::Test {};
using TextKinds = ::testing::Types<Avx2Text, Avx512Text>;
TYPED_TEST_SUITE(ArrayText, TextKinds);

TYPED_TEST(ArrayText, EveryFormAssemblesAndSearchesPrintTheirPasses) {
    using T = TypeParam;
    using P = typename T::P;
    const ArrayElementRef mixed[4] = {{0, 0, 0, 30}, {1, kCell, 20, 0}, {1, kRow, 21, 0}, {1, kIntRow, 3, 0}};
    ArrayElementRef row9[9], cells9[9];
    for (int j = 0; j < 9; ++j) {
        row9[j] = {1, kRow, u64(40 + j), 0};
        cells9[j] = {1, kCell, u64(40 + j), 0};
    }
    // select_by_index: n = 1 prints the clamp and one load, n prints n - 1 compare-and-blend groups.
    std::string t = lookup_text<T>([&](P& p) { p.select_by_index(7, mixed, 1, 9); });
    EXPECT_EQ(count_of(t, "vpcmpeqq"), 0u) << t;
    EXPECT_EQ(count_of(t, T::single_load), 1u) << t;
    t = lookup_text<T>([&](P& p) { p.select_by_index(7, mixed, 4, 9); });
    EXPECT_EQ(count_of(t, "vpcmpeqq"), 3u);
    EXPECT_EQ(count_of(t, T::select_blend), 3u) << t;
    t = lookup_text<T>([&](P& p) { p.select_by_index(9, mixed, 4, 9); });  // the index register as destination
    // read_table: one gather, the index doubled for stride 2; an empty table reads nothing.
    t = lookup_text<T>([](P& p) { p.read_table(7, 50, 2, 3, 9); });
    EXPECT_NE(t.find(T::doubled_index), std::string::npos) << t;
    EXPECT_NE(t.find(T::table_gather), std::string::npos) << t;
    t = lookup_text<T>([](P& p) { p.read_table(7, 50, 1, 0, 9); });
    EXPECT_EQ(t, T::zero_result);
    // lower_bound_table: 1 + floor(log2 n) passes of one gather each.
    for (const auto& [n, passes] : std::vector<std::pair<i64, size_t>>{{1, 1}, {3, 2}, {4, 3}, {1024, 11}}) {
        for (u32 stride : {1u, 2u}) {
            t = lookup_text<T>([&](P& p) { p.lower_bound_table(7, 50, stride, n, 10); });
            EXPECT_EQ(count_of(t, "vgatherqpd"), passes) << "n " << n << " stride " << stride;
            EXPECT_EQ(count_of(t, T::doubled_mid), stride == 2 ? passes : 0u);
        }
    }
    t = lookup_text<T>([](P& p) { p.lower_bound_table(7, 50, 1, 0, 10); });
    EXPECT_EQ(t, T::zero_result);
    // lower_bound_vars: consecutive slots gathered (per-lane rows through the lane numbers), a
    // scattered list assembled per pass.
    t = lookup_text<T>([&](P& p) { p.lower_bound_vars(7, row9, 9, 10); });
    EXPECT_EQ(count_of(t, T::row_gather), 4u) << t;
    EXPECT_EQ(count_of(t, T::lane_numbers), 1u);
    t = lookup_text<T>([&](P& p) { p.lower_bound_vars(7, cells9, 9, 10); });
    EXPECT_EQ(count_of(t, T::cell_gather), 4u) << t;
    EXPECT_EQ(count_of(t, "vpmovzxbq"), 0u);
    t = lookup_text<T>([&](P& p) { p.lower_bound_vars(10, mixed, 4, 10); });  // the key register as destination
    EXPECT_EQ(count_of(t, "vgatherqpd"), 0u);
    EXPECT_EQ(count_of(t, T::scattered_blend), 3u * 3u);
}

TYPED_TEST(ArrayText, RefusalsPrintNothing) {
    using T = TypeParam;
    using P = typename T::P;
    const ArrayElementRef one[1] = {{1, kCell, 1, 0}};
    ArrayElementRef constants9[9], big[4097];
    for (int j = 0; j < 9; ++j) constants9[j] = {0, 0, 0, u64(10 + 2 * j)};
    for (int j = 0; j < 4097; ++j) big[j] = {0, 0, 0, u64(j)};
    const ArrayElementRef bools[2] = {{1, kCell, 1, 0}, {1, kBoolRow, 2, 0}};
    // Rows of 32 or 64 bytes: the first slot whose displacement passes 0x7FFFFFFF, and the one before.
    const u64 far = T::f64 == ProcAsmAvx2F64 ? 0x4000000 : 0x2000000;
    const ArrayElementRef far_row[2] = {{1, kRow, far, 0}, {1, kRow, far + 1, 0}};
    const ArrayElementRef edge_row[2] = {{1, kRow, far - 1, 0}, {1, kRow, far, 0}};
    struct Case {
        const char* what;
        bool single;
        std::function<void(P&)> op;
        bool refused;
    };
    const Case cases[] = {
        {"select in single precision", true, [&](P& p) { p.select_by_index(7, one, 1, 9); }, true},
        {"read_table in single precision", true, [](P& p) { p.read_table(7, 0, 1, 3, 9); }, true},
        {"lower_bound_table in single precision", true, [](P& p) { p.lower_bound_table(7, 0, 1, 3, 10); }, true},
        {"lower_bound_vars in single precision", true, [&](P& p) { p.lower_bound_vars(7, one, 1, 10); }, true},
        {"select n = 0", false, [&](P& p) { p.select_by_index(7, one, 0, 9); }, true},
        {"select n = -1", false, [&](P& p) { p.select_by_index(7, one, -1, 9); }, true},
        {"select 4096 elements", false, [&](P& p) { p.select_by_index(7, big, 4096, 9); }, false},
        {"select 4097 elements", false, [&](P& p) { p.select_by_index(7, big, 4097, 9); }, true},
        {"select a bool element", false, [&](P& p) { p.select_by_index(7, bools, 2, 9); }, true},
        {"select a row beyond 2 GiB", false, [&](P& p) { p.select_by_index(7, far_row, 2, 9); }, true},
        {"lower_bound_vars n = 0", false, [&](P& p) { p.lower_bound_vars(7, one, 0, 10); }, true},
        {"9 scattered constants", false, [&](P& p) { p.lower_bound_vars(7, constants9, 9, 10); }, true},
        {"8 scattered constants", false, [&](P& p) { p.lower_bound_vars(7, constants9, 8, 10); }, false},
        {"consecutive rows beyond 2 GiB", false, [&](P& p) { p.lower_bound_vars(7, far_row, 2, 10); }, true},
        {"consecutive rows at 2 GiB", false, [&](P& p) { p.lower_bound_vars(7, edge_row, 2, 10); }, false},
        {"lower_bound_vars over bools", false, [&](P& p) { p.lower_bound_vars(7, bools, 2, 10); }, true},
        {"stride 3", false, [](P& p) { p.read_table(7, 0, 3, 3, 9); }, true},
        {"stride 0", false, [](P& p) { p.lower_bound_table(7, 0, 0, 3, 10); }, true},
        {"table offset 0x10000000", false, [](P& p) { p.lower_bound_table(7, 0x10000000, 1, 3, 10); }, true},
        {"table offset 0xFFFFFFF", false, [](P& p) { p.read_table(7, 0xFFFFFFF, 1, 3, 9); }, false},
        {"read_table n = 0", false, [](P& p) { p.read_table(7, 0, 1, 0, 9); }, false},
        {"lower_bound_table n = -3", false, [](P& p) { p.lower_bound_table(7, 0, 1, -3, 10); }, false},
    };
    for (const Case& c : cases) {
        P p(c.single ? T::f32 : T::f64);
        p.begin_kernel("k", 15, 15, 0);
        const size_t before = p.body().length;
        c.op(p);
        EXPECT_EQ(p.unsupported != 0, c.refused) << c.what;
        if (c.refused) {
            EXPECT_EQ(p.body().length, before) << c.what;
        }
    }
}

// ---- kernels ----------------------------------------------------------------------------------------

const double kGrid[] = {0.3,  -0.0, INFINITY, -INFINITY, NAN,  1e-310, -2.5, 1e300, 0.5, 1e14, 2.5,  -3.5, 27.3,
                        15.0, 0.0,  -1.0,     7.0,       3.75, 1.0,    2.0,  -0.5,  4.5, -1e9, 3e9,  5.0,  1.5,
                        9223372036854775808.0, -9223372036854775808.0, 2.0, 6.0, 8.0, 3.0};
constexpr int kGridSize = sizeof kGrid / sizeof kGrid[0];

// Two segments of lookups: reads of tables and element lists and lower bounds over constant
// tables (the register pool leaving ymm0-ymm3 free), then lower bounds over variables and over a
// table of frozen elements (the pool leaving ymm0-ymm5 free), with many values live across them.
struct ArraysModel {
    PublicRecording rec;
    double *x, *y, *s;
    u64 cx = 0, cy = 0, cs = 0;
    std::deque<int64_t> ints;
    std::deque<double> dbl;
    double mixed[4] = {-1.0, 0, 0, 8.0};
    double row[6], cells[3], scattered[5], frozen[5], one_var[1];
    int64_t imixed[3] = {0, 7, 0};
    int64_t* i(int64_t v) { return &ints.emplace_back(v); }
    double* d(double v) { return &dbl.emplace_back(v); }
    ArraysModel() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        s = rec.cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        for (int j = 0; j < 5; ++j) {
            frozen[j] = 0.5 * j * j - 1.0;
            VEXAPI_MarkAsDiff(&frozen[j]);  // frozen elements: a table of {code, value} pairs
        }
        // Values live across the lookups.
        std::vector<double*> live;
        for (int j = 0; j < 8; ++j) {
            live.push_back(d(0));
            VEXAPI_Mtc(x, 1.0 + j, live.back());
        }
        int64_t* k = i(0);
        VEXAPI_iIntTruncFromDouble(x, k);
        int64_t* ks = i(0);
        VEXAPI_iIntTruncFromDouble(s, ks);  // a one-value index
        static const double table[4] = {10.5, -20.25, 30.125, 1e300};
        VEXAPI_iIntArrayGetD(table, 1, 4, k, d(0));
        VEXAPI_iIntArrayGetD(table, 1, 4, ks, d(0));
        VEXAPI_iIntArrayGetD(table, 2, 2, k, d(0));
        static const int64_t itable[3] = {7, (int64_t{1} << 40) + 3, -9};
        VEXAPI_iIntArrayGetI(itable, 1, 3, k, i(0));
        VEXAPI_Assign(y, &mixed[1], 0);
        VEXAPI_Assign(x, &mixed[2], 0);
        VEXAPI_iIntArrayGetD(mixed, 1, 4, k, d(0));
        VEXAPI_iIntArrayGetD(mixed, 1, 4, ks, d(0));
        for (int j = 0; j < 6; ++j) {
            row[j] = *x + j;
            VEXAPI_Atc(x, static_cast<double>(j), &row[j]);
        }
        VEXAPI_iIntArrayGetD(row, 1, 6, k, d(0));  // every element per lane
        for (int j = 0; j < 3; ++j) {
            cells[j] = *s * j;
            VEXAPI_Mtc(s, static_cast<double>(j), &cells[j]);
        }
        VEXAPI_iIntArrayGetD(cells, 1, 3, k, d(0));  // every element one value
        one_var[0] = *y;
        VEXAPI_Assign(y, &one_var[0], 0);
        VEXAPI_iIntArrayGetD(one_var, 1, 1, k, d(0));
        VEXAPI_iIntAtt(k, &imixed[1], &imixed[0]);
        VEXAPI_iIntAtt(ks, &imixed[1], &imixed[2]);
        VEXAPI_iIntArrayGetI(imixed, 1, 3, k, i(0));  // integer variables and a constant
        VEXAPI_iIntArrayGetD(frozen, 1, 5, k, d(0));  // stride 2 from the pairs' values
        static const double sorted[5] = {-1, 2, 2, 3, 1e300};
        VEXAPI_iIntLowerBound(sorted, 1, 5, y, i(0));
        VEXAPI_iIntLowerBound(sorted, 1, 5, s, i(0));  // a one-value key
        static const double unsorted[3] = {1, NAN, 3};
        VEXAPI_iIntLowerBound(unsorted, 1, 3, y, i(0));
        static const double one[1] = {0.3};
        VEXAPI_iIntLowerBound(one, 1, 1, x, i(0));
        for (double* v : live) VEXAPI_Att(v, y, d(0));
        VEXAPI_CheckPoint();
        for (int j = 0; j < 8; ++j) {
            live[j] = d(0);
            VEXAPI_Mtc(y, 2.0 + j, live[j]);
        }
        VEXAPI_iIntLowerBound(mixed, 1, 4, x, i(0));  // variables and constants, scattered
        VEXAPI_iIntLowerBound(row, 1, 6, y, i(0));    // consecutive per-lane slots: gathered
        VEXAPI_iIntLowerBound(cells, 1, 3, x, i(0));  // consecutive one-value slots: gathered
        for (int j = 0; j < 5; ++j) scattered[j] = j % 2 ? row[5 - j] : 1.0 * j;
        for (int j = 1; j < 5; j += 2) VEXAPI_Assign(&row[5 - j], &scattered[j], 0);
        VEXAPI_iIntLowerBound(scattered, 1, 5, y, i(0));
        VEXAPI_iIntLowerBound(frozen, 1, 5, x, i(0));  // a table of pairs: stride 2
        VEXAPI_iIntLowerBound(one_var, 1, 1, x, i(0));
        for (double* v : live) VEXAPI_Att(v, x, d(0));
        for (int64_t& v : ints) VEXAPI_iIntMarkAsOutput(&v);
        for (double& v : dbl) VEXAPI_MarkAsOutput(&v);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        rec.stop();
    }
};

template <class K>
std::string planes_differ(const testing_support::Workspace<K>& want, const testing_support::Workspace<K>& got) {
    for (int b = 1; b < 16; ++b) {
        const std::vector<u8>& w = want.value_store[b];
        const std::vector<u8>& g = got.value_store[b];
        if (w.size() != g.size()) return "bank " + std::to_string(b) + " size";
        for (size_t at = 0; at < w.size(); ++at)
            if (w[at] != g[at]) return "bank " + std::to_string(b) + " byte " + std::to_string(at);
    }
    return "";
}

// The installed kernels' texts assemble without a warning; returns them joined.
std::string installed_texts(Tape* t) {
    std::string all;
    for (u64 s = 0; s <= t->checkpoints.size; ++s) {
        const KernelArtifact& a = compiled_table(t)->entries()[s].artifact;
        if (!a.source_text) continue;
        const std::string text(a.source_text, a.source_length);
        EXPECT_EQ(assembler_complaints(text), "") << "segment " << s;
        all += text;
    }
    return all;
}

// The text ids: AVX2 3 (f64) and 5 (f32), AVX-512 4 (f64) and 6 (f32).
#define VEXA_TEXT_IDS 3u, 5u, 4u, 6u
#define VEXA_TEXT_F64_IDS 3u, 4u
bool single_id(u32 id) { return id == 5 || id == 6; }
std::string vreg(u32 id) { return id == 3 || id == 5 ? "ymm" : "zmm"; }
// Visibly skipped on a host that cannot run the id's kernels.
bool lacks(u32 id) { return !vexa_test::host_runs_backend(id); }
std::string id_name(const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); }

class TextArrays : public ::testing::TestWithParam<u32> {};

TEST_P(TextArrays, CompiledTapesReplayAsTheInterpreter) {
    const u32 id = GetParam();
    if (lacks(id)) GTEST_SKIP() << "host lacks the id's instruction set";
    ArraysModel compiled, plain;
    Tape* t = compiled.rec.tape;
    ASSERT_EQ(t->checkpoints.size, 1u);
    ::testing::internal::CaptureStderr();
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 0, 1, static_cast<VEXAPI_CompileBackend>(id));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Single-precision kernels have no lookups: both segments stay on the interpreter.
    EXPECT_EQ(n, single_id(id) ? 0u : 2u);
    const std::string texts = installed_texts(t);
    if (!single_id(id)) {
        // Lane numbers for the per-lane lists of six and of one element; gathers by register 4 over
        // those, the three one-value slots and the five pairs: 1 + floor(log2 n) passes each.
        EXPECT_EQ(count_of(texts, "vpmovzxbq " + vreg(id) + "5, xmm5"), 2u);
        EXPECT_EQ(count_of(texts, " + " + vreg(id) + "4*8 + "), 3u + 1u + 2u + 3u);
    }
    auto run = [&](auto kd) {
        using K = decltype(kd);
        using E = typename K::E;
        for (int r = 0; r * K::W < 3 * kGridSize; ++r) {
            KernelWorkspace<K> want(plain.rec.tape), got(t);
            for (auto* w : {&want, &got}) {
                for (int l = 0; l < K::W; ++l) {
                    w->set_value(compiled.cx, l, static_cast<E>(kGrid[(r * K::W + l) % kGridSize]));
                    w->set_value(compiled.cy, l, static_cast<E>(kGrid[(r * K::W + 3 * l + 5) % kGridSize]));
                }
                w->set_value(compiled.cs, 0, static_cast<E>(kGrid[(r + 9) % kGridSize]));
            }
            ReplayStats ws{}, gs{};
            VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
            ASSERT_FALSE(ws.forward_used_compiled);
            ASSERT_EQ(gs.forward_used_compiled != 0, !single_id(id));
            ASSERT_EQ(planes_differ<K>(want, got), "") << "id " << id << " run " << r;
        }
    };
    with_workspace_kind(workspace_of_id(id), run);
}

INSTANTIATE_TEST_SUITE_P(Ids, TextArrays, ::testing::Values(VEXA_TEXT_IDS), id_name);

// One segment over a per-lane input x; the compiled lanes of its one output and the interpreter's.
struct OneLookup {
    PublicRecording rec;
    double* x;
    std::deque<double> dbl;
    std::deque<int64_t> ints;
    double arr[9] = {};
    u64 out = 0, cx = 0;
    template <class F>
    explicit OneLookup(F&& body) {
        x = rec.cell(0.3);
        VEXAPI_MarkAsInput(x);
        out = body(*this);
        cx = rec.code(x);
        rec.stop();
    }
    int64_t* index() {
        int64_t* k = &ints.emplace_back(0);
        VEXAPI_iIntTruncFromDouble(x, k);
        return k;
    }
    u64 result(double* r) {
        VEXAPI_MarkAsOutput(r);
        return VEXAPI_Ctl_GetVarIdx(r);
    }
    u64 result(int64_t* r) {
        VEXAPI_iIntMarkAsOutput(r);
        return VEXAPI_Ctl_GetVarIdx(r);
    }
};

// The output's lanes (as int64 bits) after forward replays of x = lanes on the workspace kind K,
// with the kernel of id or none.
template <class K>
std::vector<i64> lookup_lanes(OneLookup& m, u32 id, const std::vector<double>& lanes, bool compiled,
                              std::string* text = nullptr) {
    Tape* t = m.rec.tape;
    if (compiled) {
        EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, VEXAPI_CompileBackend(id)), 1u);
        if (text) *text = installed_texts(t);
    }
    std::vector<i64> r;
    for (size_t at = 0; at < lanes.size(); at += K::W) {
        KernelWorkspace<K> w(t);
        for (int l = 0; l < K::W; ++l) w.set_value(m.cx, l, lanes[(at + l) % lanes.size()]);
        ReplayStats st{};
        VEXAPI_Ctl_ForwardWS(t, w.v, w.d, &w.flags, K::kind, &st);
        EXPECT_EQ(st.forward_used_compiled != 0, compiled);
        for (size_t l = 0; l < size_t(K::W) && at + l < lanes.size(); ++l) {
            i64 v;
            const u64 cell = (m.out & 4) ? (m.out >> 4) * K::W + l : (m.out >> 4);
            std::memcpy(&v, w.value_store[m.out & 15].data() + cell * 8, 8);
            r.push_back(v);
        }
    }
    return r;
}

i64 bits(double v) {
    i64 b;
    std::memcpy(&b, &v, 8);
    return b;
}

// The edges the texts must keep: each lookup compiled alone, its lanes against the interpreter's
// and against the values the rules give.
class TextArrayEdges : public ::testing::TestWithParam<u32> {};

TEST_P(TextArrayEdges, ClampsSearchesAndLanes) {
    const u32 id = GetParam();
    if (lacks(id)) GTEST_SKIP() << "host lacks the id's instruction set";
    const bool z = vreg(id) == "zmm";
    struct Edge {
        const char* what;
        std::function<u64(OneLookup&)> body;
        std::vector<double> x;
        std::function<i64(double x, int lane)> want;
        size_t gathers;    // in the kernel text
        std::string must = "";  // in the kernel text
    };
    static const double sorted123[3] = {1, 2, 3};
    static const double single[1] = {42.0};
    const Edge edges[] = {
        {"n = 1 select: element 0 for any index",
         [](OneLookup& m) {
             m.arr[0] = *m.x * 2;
             VEXAPI_Mtc(m.x, 2.0, &m.arr[0]);
             double* r = &m.dbl.emplace_back(0);
             VEXAPI_iIntArrayGetD(m.arr, 1, 1, m.index(), r);
             return m.result(r);
         },
         {-5, 0, 1, 100, NAN, -1e300, 3, 1e19},
         [](double x, int) { return bits(2 * x); }, 0},
        {"n = 1 table: element 0 for any index",
         [](OneLookup& m) {
             double* r = &m.dbl.emplace_back(0);
             VEXAPI_iIntArrayGetD(single, 1, 1, m.index(), r);
             return m.result(r);
         },
         {-5, 0, 1, 100, NAN, -1e300, 3, 1e19},
         [](double, int) { return bits(42.0); }, 1},
        {"select: index -5 element 0, n + 7 element n - 1",
         [](OneLookup& m) {
             for (int j = 0; j < 3; ++j) {
                 m.arr[j] = *m.x + 10 * j;
                 VEXAPI_Atc(m.x, 10.0 * j, &m.arr[j]);
             }
             double* r = &m.dbl.emplace_back(0);
             VEXAPI_iIntArrayGetD(m.arr, 1, 3, m.index(), r);
             return m.result(r);
         },
         {-5, 10, 1, 2, 0, 3, -1, 2.5},
         [](double x, int) {
             const double k = std::trunc(x);
             return bits(x + 10 * (k < 0 ? 0 : k > 2 ? 2 : k));
         },
         0},
        {"read_table stride 2: index 3 reads entry offset + 6",
         [](OneLookup& m) {
             for (int j = 0; j < 5; ++j) {
                 m.arr[j] = 100.0 + j;
                 VEXAPI_MarkAsDiff(&m.arr[j]);
             }
             double* r = &m.dbl.emplace_back(0);
             VEXAPI_iIntArrayGetD(m.arr, 1, 5, m.index(), r);
             return m.result(r);
         },
         {3, -5, 12, 0, 1, 2, 4, 3.9},
         [](double x, int) {
             const double k = std::trunc(x);
             return bits(100 + (k < 0 ? 0 : k > 4 ? 4 : k));
         },
         1, z ? "    vpaddq   zmm0, zmm0, zmm0\n" : "    vpaddq   ymm15, ymm15, ymm15\n"},
        {"lower bound over (1, 2, 3)",
         [](OneLookup& m) {
             int64_t* r = &m.ints.emplace_back(0);
             VEXAPI_iIntLowerBound(sorted123, 1, 3, m.x, r);
             return m.result(r);
         },
         {0.5, 1.5, 1, 10, NAN, 3, 2.5, -INFINITY},
         [](double x, int) -> i64 { return x > 2 ? (x > 3 ? 3 : 2) : x > 1 ? 1 : 0; }, 2},
        {"lower bound over 9 consecutive per-lane slots, lane l of each",
         [](OneLookup& m) {
             for (int j = 0; j < 9; ++j) {
                 m.arr[j] = *m.x + j;
                 VEXAPI_Atc(m.x, 1.0 * j, &m.arr[j]);
             }
             double* key = &m.dbl.emplace_back(0);
             VEXAPI_Atc(m.x, 4.5, key);  // between elements 4 and 5 of its own lane only
             int64_t* r = &m.ints.emplace_back(0);
             VEXAPI_iIntLowerBound(m.arr, 1, 9, key, r);
             return m.result(r);
         },
         {0, 100, -100, 1e6, 5, 7, 1e-3, 33},
         [](double, int) -> i64 { return 5; }, 4},
        {"select over a per-lane list: lane l of the element",
         [](OneLookup& m) {
             for (int j = 0; j < 4; ++j) {
                 m.arr[j] = *m.x * (j + 1);
                 VEXAPI_Mtc(m.x, j + 1.0, &m.arr[j]);
             }
             double* r = &m.dbl.emplace_back(0);
             VEXAPI_iIntArrayGetD(m.arr, 1, 4, m.index(), r);
             return m.result(r);
         },
         {0, 1, 2, 3, 3, 2, 1, 0},
         [](double x, int) { return bits(x * (std::trunc(x) + 1)); }, 0},
    };
    with_workspace_kind(workspace_of_id(id), [&](auto kd) {
        using K = decltype(kd);
        for (const Edge& e : edges) {
            OneLookup compiled(e.body), plain(e.body);
            std::string text;
            const std::vector<i64> got = lookup_lanes<K>(compiled, id, e.x, true, &text);
            const std::vector<i64> want = lookup_lanes<K>(plain, id, e.x, false);
            EXPECT_EQ(got, want) << e.what;
            for (size_t l = 0; l < e.x.size(); ++l)
                EXPECT_EQ(got[l], e.want(e.x[l], static_cast<int>(l % K::W))) << e.what << " x = " << e.x[l];
            EXPECT_EQ(count_of(text, "vgatherqpd"), e.gathers) << e.what;
            EXPECT_NE(text.find(e.must), std::string::npos) << e.what;
        }
    });
}

// More than 8 elements that are not consecutive slots: the kernel is refused, the segment replays
// on the interpreter.
TEST_P(TextArrayEdges, ScatteredLongLowerBoundStaysInterpreted) {
    const u32 id = GetParam();
    if (lacks(id)) GTEST_SKIP() << "host lacks the id's instruction set";
    OneLookup m([](OneLookup& o) {
        for (int j = 0; j < 9; ++j) o.arr[j] = j;
        for (int j = 0; j < 9; j += 2) {
            double* c = &o.dbl.emplace_back(0);
            VEXAPI_Atc(o.x, j, c);
            VEXAPI_Assign(c, &o.arr[j], 0);
        }
        int64_t* r = &o.ints.emplace_back(0);
        VEXAPI_iIntLowerBound(o.arr, 1, 9, o.x, r);
        return o.result(r);
    });
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(m.rec.tape, 0, 0, VEXAPI_CompileBackend(id)), 0u);
    EXPECT_FALSE(VEXAPI_Ctl_TapeSegmentCompiled(m.rec.tape, 0));
}

INSTANTIATE_TEST_SUITE_P(Ids, TextArrayEdges, ::testing::Values(VEXA_TEXT_F64_IDS), id_name);

// Reverse kernels of segments holding table reads, selects and lower bounds: the reads' adjoints
// go to the selected elements.
struct ArraysReverseModel : ReverseModel {
    double mixed[5];
    double row[4];
    int64_t index = 0;
    std::deque<int64_t> ints;
    ArraysReverseModel() {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_iIntMarkAsInput(&index);
        static const double table[3] = {1.5, -2.0, 4.0};
        double* t = out();
        VEXAPI_iIntArrayGetD(table, 1, 3, &index, t);
        VEXAPI_Mtt(t, x, out());
        mixed[0] = *x;
        mixed[1] = 4.0;
        mixed[2] = *y;
        mixed[3] = *s;
        mixed[4] = -1.0;
        VEXAPI_Assign(x, &mixed[0], 0);
        VEXAPI_Assign(y, &mixed[2], 0);
        VEXAPI_Assign(s, &mixed[3], 0);
        double* m = out();
        VEXAPI_iIntArrayGetD(mixed, 1, 5, &index, m);
        VEXAPI_Mtt(m, y, out());
        VEXAPI_CheckPoint();
        for (int j = 0; j < 4; ++j) {
            row[j] = *x * (j + 1);
            VEXAPI_Mtc(x, j + 1.0, &row[j]);
        }
        VEXAPI_iIntArrayGetD(row, 1, 4, &index, out());
        int64_t* lb = &ints.emplace_back(0);
        VEXAPI_iIntLowerBound(row, 1, 4, y, lb);
        double* lbd = out();
        VEXAPI_iIntToDouble(lb, lbd);
        finish(x, y, s, {}, &index);
    }
};

class TextArraysReverse : public ::testing::TestWithParam<u32> {};

TEST_P(TextArraysReverse, EqualsTheInterpreter) {
    const u32 id = GetParam();
    if (lacks(id)) GTEST_SKIP() << "host lacks the id's instruction set";
    ArraysReverseModel compiled, plain;
    // A first -0.0 contribution onto a cleared adjoint gives +0.0 in every reverse kernel (a known
    // difference from the interpreter): zeros compare by value here.
    expect_reverse_equal(id, compiled, plain, true);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 2u);
}

INSTANTIATE_TEST_SUITE_P(Ids, TextArraysReverse, ::testing::Values(VEXA_TEXT_IDS), id_name);

}  // namespace
}  // namespace vexang::test
