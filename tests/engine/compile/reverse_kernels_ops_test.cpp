// Every op with an adjoint rule, each alone in its segment, reversed by compiled kernels of the
// x86-64 machine-code ids and by the interpreter: functions of x, of x + s and of constants;
// two-operand ops with variable and constant operands and with both operands the same variable
// (ties of max and min); selects with differentiable and constant branches; array reads by an
// active index, clamped below and above, over a mixed array and 128 differentiable elements.
#include "compile/reverse_kernels_fixture.h"

#include "compile/child_process.h"
#include "compile/reverse_kernel_tables.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

struct OpsModel : ReverseModel {
    std::deque<bool> conds;
    std::vector<double*> taps;
    double elems[128];
    double mixed[5];
    i64 index = 0;
    // split: every op in a segment of its own; otherwise one mixed segment after the inputs.
    explicit OpsModel(bool split = true) {
        auto checkpoint = [split] {
            if (split) VEXAPI_CheckPoint();
        };
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_iIntMarkAsInput(&index);
        // Every op reads its own copies of the inputs, each an adjoint tap, so that a wrong
        // contribution shows in that copy's adjoint alone.
        auto copy = [&](double* v) {
            double* c = cell(*v);
            VEXAPI_Atc(v, 0.0, c);
            VEXAPI_MarkAdjointTap(c);
            taps.push_back(c);
            return c;
        };
        auto copy_sum = [&](double* a, double* b) {
            double* c = cell(*a + *b);
            VEXAPI_Att(a, b, c);
            VEXAPI_MarkAdjointTap(c);
            taps.push_back(c);
            return c;
        };
        VEXAPI_CheckPoint();
#define ONE(name, op)                                    \
    {                                                    \
        double *a = copy(x), *b = copy_sum(x, s);        \
        checkpoint();                             \
        VEXAPI_##name(a, out());                         \
        checkpoint();                             \
        VEXAPI_##name(b, out());                         \
        checkpoint();                             \
    }
        VEXAPI_DOUBLE_RECORDERS_T(ONE)
#undef ONE
#define TWO(name, op)                                                   \
    {                                                                   \
        double *a = copy(x), *b = copy(y), *c = copy(y), *d = copy(x);  \
        checkpoint();                                            \
        VEXAPI_##name(a, b, out());                                     \
        checkpoint();                                            \
        VEXAPI_##name(c, s, out());                                     \
        checkpoint();                                            \
        VEXAPI_##name(d, d, out());                                     \
        checkpoint();                                            \
    }
#define TWO_C(name, op)                    \
    {                                      \
        double* a = copy(y);               \
        VEXAPI_##name(a, -1.25, out());    \
        checkpoint();               \
    }
#define C_TWO(name, op)                    \
    {                                      \
        double* a = copy(x);               \
        VEXAPI_##name(0.75, a, out());     \
        checkpoint();               \
    }
        VEXAPI_DOUBLE_RECORDERS_TT(TWO)
        VEXAPI_DOUBLE_RECORDERS_TC(TWO_C)
        VEXAPI_DOUBLE_RECORDERS_CT(C_TWO)
#undef TWO
#undef TWO_C
#undef C_TWO
        double* xs = copy_sum(x, s);
        // Selects: the condition x < y, branches variable/variable, variable/constant (the
        // false branch not differentiable) and constant/variable.
        bool* lt = &conds.emplace_back(*x < *y);
        VEXAPI_CmpLT(x, y, lt);
        double* two = cell(2.0);
        VEXAPI_If(lt, copy(x), copy(y), out());
        checkpoint();
        VEXAPI_If(lt, xs, two, out());
        checkpoint();
        VEXAPI_If(lt, two, copy(y), out());
        checkpoint();
        // Array reads by the active index: a mixed array, then 128 and 129 differentiable elements.
        mixed[0] = *x;
        mixed[1] = 4.0;
        mixed[2] = *y;
        mixed[3] = *s;
        mixed[4] = -1.0;
        VEXAPI_Assign(copy(x), &mixed[0], 0);
        VEXAPI_Assign(copy(y), &mixed[2], 0);
        VEXAPI_Assign(copy_sum(s, s), &mixed[3], 0);
        VEXAPI_iIntArrayGetD(mixed, 1, 5, &index, out());
        checkpoint();
        for (int k = 0; k < 128; ++k) {
            elems[k] = *x * (k + 1);
            VEXAPI_Mtc(x, k + 1.0, &elems[k]);
            VEXAPI_MarkAdjointTap(&elems[k]);
            taps.push_back(&elems[k]);
        }
        checkpoint();
        VEXAPI_iIntArrayGetD(elems, 1, 128, &index, out());
        finish(x, y, s, taps, &index);
    }
};

class ReverseKernelsOps : public ::testing::TestWithParam<u32> {};

TEST_P(ReverseKernelsOps, EqualTheInterpreter) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    OpsModel compiled, plain;
    for (const u64 code : compiled.out_codes) EXPECT_NE(code, 0u);
    expect_reverse_equal(id, compiled, plain);
    Tape* t = compiled.tape();
    const u64 last = t->checkpoints.size;  // the read of 128 differentiable elements
    EXPECT_EQ(reverse_segment_kernel_blob_count(t, last), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ids, ReverseKernelsOps, ::testing::Values(13u, 16u, 21u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

// All ops in one segment: many adjoints in play at once, cache evictions and reloads.
TEST_P(ReverseKernelsOps, MixedSegmentEqualsTheInterpreter) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    if (id == 21) GTEST_SKIP() << "single-precision kernels refuse the routine calls of the mixed segment";
    OpsModel compiled(false), plain(false);
    expect_reverse_equal(id, compiled, plain);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 2u);
}

// Switches read once per process, in a child: a chunk limit of 64 KiB cuts the mixed segment's
// kernel into several chunks; the software divide; both with equal adjoints.
TEST(ReverseKernelsChild, ChunkedAndDivlessKernels) {
    if (test::running_as_child()) {
        OpsModel compiled(false), plain(false);
        expect_reverse_equal(13, compiled, plain);
        std::printf("blobs=%llu\n",
                    static_cast<unsigned long long>(reverse_segment_kernel_blob_count(compiled.tape(), 1)));
        OpsModel split_compiled(true), split_plain(true);
        expect_reverse_equal(16, split_compiled, split_plain);
        std::printf("failed=%d\n", ::testing::Test::HasFailure() ? 1 : 0);
        std::fflush(stdout);
        return;
    }
    VEXA_REQUIRE_BACKEND(13);
    const test::ChildRun r = test::run_child("ReverseKernelsChild.ChunkedAndDivlessKernels",
                                             {{"VEXANG_KERNEL_CHUNK_BYTES", "65536"}, {"VEXANG_DIVLESS", "1"}});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(test::child_value(r.out, "failed"), "0") << r.out;
    EXPECT_GE(std::stoull(test::child_value(r.out, "blobs")), 2u) << r.out;  // chunked
}

}  // namespace
}  // namespace vexang::test
