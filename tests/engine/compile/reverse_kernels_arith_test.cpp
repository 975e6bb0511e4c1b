// Compiled reverse kernels of the x86-64 machine-code ids (13, 16, 21) on arithmetic: per-lane,
// scalar and frozen variables, zeros, infinities and NaN among the inputs and zero seeds, so that
// the zero guard, the adjoint register cache (more than four adjoints in play: eviction,
// write-back, reload), first contributions over poisoned cells and adjoint taps are exercised.
#include "compile/reverse_kernels_fixture.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

struct ArithModel : ReverseModel {
    ArithModel() {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0), *f = cell(0.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_MarkAsDiff(f);
        // Segment 0: a product of a variable with itself, sums and differences of per-lane and
        // scalar variables, an adjoint tap of each kind.
        double *xx = cell(), *xs = cell(), *ss = cell(), *c = cell();
        VEXAPI_Mtt(x, x, xx);
        VEXAPI_Att(x, s, xs);
        VEXAPI_Mtt(s, s, ss);
        VEXAPI_Stt(xs, y, c);
        VEXAPI_MarkAdjointTap(xs);
        VEXAPI_MarkAdjointTap(ss);
        VEXAPI_CheckPoint();
        // Segment 1: divisions with one or both operands differentiable, a negation, an exp, and
        // a sum over more than four different adjoints.
        double *q = cell(), *p = cell(), *n = cell(), *e = cell(), *m = cell(), *dy = cell(), *acc = cell();
        VEXAPI_Dct(0.75, x, q);
        VEXAPI_Dtt(xx, y, p);
        VEXAPI_Nt(q, n);
        VEXAPI_Et(c, e);
        VEXAPI_Mtt(f, ss, m);
        VEXAPI_Dtc(y, 3.0, dy);
        VEXAPI_Att(n, p, acc);
        for (double* v : {e, m, xs, dy, ss, x, y, s, f, q, c}) {
            double* next = cell();
            VEXAPI_Att(acc, v, next);
            acc = next;
        }
        VEXAPI_Stt(acc, xx, out());
        VEXAPI_Mtt(ss, e, out());
        VEXAPI_CheckPoint();
        // Segment 2: reads of earlier variables only.
        VEXAPI_Mtt(p, s, out());
        VEXAPI_Stt(f, x, out());
        finish(x, y, s, {f, xs, ss});
    }
};

class ReverseKernelsArith : public ::testing::TestWithParam<u32> {};

TEST_P(ReverseKernelsArith, EqualTheInterpreter) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    ArithModel compiled, plain;
    expect_reverse_equal(id, compiled, plain);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 3u);
}

INSTANTIATE_TEST_SUITE_P(Ids, ReverseKernelsArith, ::testing::Values(13u, 16u, 21u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

}  // namespace
}  // namespace vexang::test
