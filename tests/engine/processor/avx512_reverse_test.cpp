// Compiled reverse kernels of the AVX-512 machine-code ids 14 and 22 (and of the AVX-512 text ids 4
// and 6, whose rules share the register plan) against the interpreter's
// reverse replay on avx512-f64 and avx512-f32 workspaces: every op with an adjoint rule alone in
// its segment, reading its own copies of the inputs (adjoint taps), then all of them in one
// segment (more than sixteen adjoints in play: cache eviction, write-back and reload). Rules that
// call a math op without a linked inline kernel are refused: their segments stay interpreted.
// Scalar adjoints are summed over the lanes in the kernel's fixed order: compared to a tolerance.
#include "compile/reverse_kernels_fixture.h"

#include "compile/reverse_kernel_tables.h"
#include "processor/kernel_harness.h"
#include "vexaNG/apiNG_array.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

// Records the ops on fresh copies of x and y, so a copy's adjoint holds what its own ops sent back
// and not a sum over the whole tape. Two-operand ops see per-lane with per-lane, per-lane with
// scalar, the same variable twice (two contributions into one adjoint) and frozen with per-lane.
// Compiled and plain tapes must be built with the same split, or their segments no longer
// correspond.
struct OpsModel : ReverseModel {
    std::deque<bool> conds;
    std::vector<double*> taps;
    double elems[24];
    double mixed[5];
    i64 index = 0;
    explicit OpsModel(bool split) {
        auto checkpoint = [split] {
            if (split) VEXAPI_CheckPoint();
        };
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0), *f = cell(0.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_MarkAsDiff(f);
        VEXAPI_iIntMarkAsInput(&index);
        // Recorded as v + 0.0 into a new cell: same value, new variable. It is marked as an
        // adjoint tap and kept in taps, which finish receives, so the adjoint arriving at this
        // copy is compared by itself.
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
// The copies are recorded before the first checkpoint, so with split each op stands alone in its
// segment and its kernel needs that op's rule and no other. A refused op then costs its own
// segments, not its neighbours.
#define ONE(name, op)                             \
    {                                             \
        double *a = copy(x), *b = copy_sum(x, s); \
        checkpoint();                             \
        VEXAPI_##name(a, out());                  \
        checkpoint();                             \
        VEXAPI_##name(b, out());                  \
        checkpoint();                             \
    }
        VEXAPI_DOUBLE_RECORDERS_T(ONE)
#undef ONE
#define TWO(name, op)                                                  \
    {                                                                  \
        double *a = copy(x), *b = copy(y), *c = copy(y), *d = copy(x); \
        checkpoint();                                                  \
        VEXAPI_##name(a, b, out());                                    \
        checkpoint();                                                  \
        VEXAPI_##name(c, s, out());                                    \
        checkpoint();                                                  \
        VEXAPI_##name(d, d, out());                                    \
        checkpoint();                                                  \
        VEXAPI_##name(f, c, out());                                    \
        checkpoint();                                                  \
    }
        VEXAPI_DOUBLE_RECORDERS_TT(TWO)
#undef TWO
        double* xs = copy_sum(x, s);
        bool* lt = &conds.emplace_back(*x < *y);
        VEXAPI_CmpLT(x, y, lt);
        double* two = cell(2.0);
        VEXAPI_If(lt, copy(x), copy(y), out());
        checkpoint();
        VEXAPI_If(lt, xs, two, out());
        checkpoint();
        VEXAPI_If(lt, two, copy(y), out());
        checkpoint();
        bool* sge = &conds.emplace_back(*s >= *x);
        VEXAPI_CmpGE(s, x, sge);  // a condition in a scalar bool slot
        VEXAPI_If(sge, copy(y), copy(x), out());
        checkpoint();
        mixed[0] = *x;
        mixed[1] = 4.0;
        mixed[2] = *y;
        mixed[3] = *s;
        mixed[4] = -1.0;
        // Assign turns elements 0, 2 and 3 into variables while 1 and 4 keep the constants 4.0 and
        // -1.0. The indexed read must send its adjoint to the variable the index picked, and
        // nowhere if it picked a constant.
        VEXAPI_Assign(copy(x), &mixed[0], 0);
        VEXAPI_Assign(copy(y), &mixed[2], 0);
        VEXAPI_Assign(copy_sum(s, s), &mixed[3], 0);
        VEXAPI_iIntArrayGetD(mixed, 1, 5, &index, out());
        checkpoint();
        // Twenty-four variables x * (k + 1) in a row, more than sixteen adjoints for one read,
        // each tapped so that an adjoint sent to the wrong element shows up. With split, the read
        // that follows falls in the tape's last segment, which the test below looks up by number.
        for (int k = 0; k < 24; ++k) {
            elems[k] = *x * (k + 1);
            VEXAPI_Mtc(x, k + 1.0, &elems[k]);
            VEXAPI_MarkAdjointTap(&elems[k]);
            taps.push_back(&elems[k]);
        }
        checkpoint();
        VEXAPI_iIntArrayGetD(elems, 1, 24, &index, out());
        finish(x, y, s, taps, &index);
        checked.push_back(rec.code(f));
    }
};

// The oracle tape holds kernels of the x64 scalar family, so its avx512 replay is interpreted.
template <class K>
void expect_equal(u32 id, OpsModel& compiled, OpsModel& plain) {
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), VEXAPI_CompileBackend(16));
    VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(id));
    ASSERT_GT(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 0u);
    // Input sets advance by W lanes per run, so both workspace kinds go through at least 2 *
    // kRevInputCount lanes; sixteen float lanes need about half as many runs as eight double
    // lanes.
    for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
        KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
        prepare_reverse(want, plain, run, false);
        prepare_reverse(got, compiled, run, true);
        ReplayStats ws{}, gs{};
        ::testing::internal::CaptureStderr();  // the family mismatch notice
        VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
        ::testing::internal::GetCapturedStderr();
        VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
        // Both flags matter: if the plain tape ran kernels, or the compiled one fell back to the
        // interpreter, the comparison would set a path against itself and pass without testing
        // anything.
        ASSERT_FALSE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&ws));
        ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
        ASSERT_EQ(compare_adjoints(plain, want, got), "") << "id " << id << " run " << run;
    }
}

// The id picks the machine code, the workspace the lane type. The two have to agree (14 and 4 with
// f64, 22 and 6 with f32), since kernels of another family are passed over and the reverse pass is
// interpreted.
struct IdKind {
    u32 id;
    i32 workspace;
};

class Avx512Reverse : public ::testing::TestWithParam<IdKind> {};

TEST_P(Avx512Reverse, EveryRuledOpAloneEqualsTheInterpreter) {
    const IdKind c = GetParam();
    VEXA_REQUIRE_BACKEND(c.id);
    OpsModel compiled(true), plain(true);
    // The callback receives a tag object whose type is the workspace kind; decltype turns the
    // run-time number into the template argument. A failed ASSERT returns from expect_equal alone,
    // so the counts below are still taken and printed.
    with_workspace_kind(c.workspace, [&](auto k) { expect_equal<decltype(k)>(c.id, compiled, plain); });
    Tape* t = compiled.tape();
    // n checkpoints cut the tape into n + 1 segments, numbered from 0, so checkpoints.size is also
    // the number of the last one.
    const u64 segments = t->checkpoints.size + 1;
    u64 installed = 0;
    for (u64 s = 0; s < segments; ++s) installed += reverse_segment_kernel_blob_count(t, s);
    std::printf("id%u: %llu of %llu segments reversed by kernels\n", c.id, static_cast<unsigned long long>(installed),
                static_cast<unsigned long long>(segments));
    // Every segment whose rules call no math routine has a kernel.
    EXPECT_GT(installed, segments / 2);
    EXPECT_EQ(reverse_segment_kernel_blob_count(t, t->checkpoints.size), 1u);  // the read of 24 elements
}

// Forty arithmetic ops in one segment, each added into a running sum: more than sixteen adjoints in
// play at once (cache eviction, write-back and reload), per-lane, scalar and frozen variables.
TEST_P(Avx512Reverse, ArithmeticSegmentEqualsTheInterpreter) {
    const IdKind c = GetParam();
    VEXA_REQUIRE_BACKEND(c.id);
    struct Arith : ReverseModel {
        Arith() {
            double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0), *f = cell(0.25);
            VEXAPI_MarkAsInput(x);
            VEXAPI_MarkAsInput(y);
            VEXAPI_MarkAsInputScalar(s);
            VEXAPI_MarkAsDiff(f);
            double* acc = cell();
            VEXAPI_Mtt(x, y, acc);
            // The pool starts with four entries and gains one per step, so at step k it has k + 4
            // and a is simply vars[k]: x, y, s, f, then the result of step k - 4. From k = 21 on,
            // b is vars[k - 21]: at k = 39, 276 % 43 = 18. Operands recorded long before are thus
            // read again late, which keeps many adjoints open at once.
            std::vector<double*> vars = {x, y, s, f};
            for (int k = 0; k < 40; ++k) {
                double* v = cell();
                double* a = vars[k % vars.size()];
                double* b = vars[(k * 7 + 3) % vars.size()];
                switch (k % 6) {
                    case 0: VEXAPI_Att(a, b, v); break;
                    case 1: VEXAPI_Mtt(a, b, v); break;
                    case 2: VEXAPI_Dtt(a, b, v); break;
                    case 3: VEXAPI_Stt(a, b, v); break;
                    case 4: VEXAPI_Maxtt(a, b, v); break;
                    default: VEXAPI_Abst(a, v); break;
                }
                vars.push_back(v);
                double* next = cell();
                VEXAPI_Att(acc, v, next);
                acc = next;
            }
            VEXAPI_Mtt(acc, s, out());
            VEXAPI_Stt(acc, x, out());
            finish(x, y, s, {f});
        }
    };
    Arith compiled, plain;
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), VEXAPI_CompileBackend(16));
    VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(c.id));
    // No checkpoint is recorded, so the tape is one segment, and a single refused rule would leave
    // the count at 0.
    ASSERT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 1u);
    with_workspace_kind(c.workspace, [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
            prepare_reverse(want, plain, run, false);
            prepare_reverse(got, compiled, run, true);
            ReplayStats ws{}, gs{};
            ::testing::internal::CaptureStderr();
            VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            ::testing::internal::GetCapturedStderr();
            VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
            ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
            ASSERT_EQ(compare_adjoints(plain, want, got), "") << "id " << c.id << " run " << run;
        }
    });
}

// All nineteen math ops summed into one output, in one segment, over per-lane x in (0.2, 0.8) and
// y in (1.2, 3): compiled forward and reverse with id 14 it gives the interpreter's values and
// gradients bit for bit, and its gradients match central differences of its own forward replay.
struct MathModel : ReverseModel {
    // Arguments are chosen to stay inside each function's domain: asin, acos and atanh take x
    // below 1; acosh, log and the base of pow take y above 1. The first term x * s brings the
    // scalar input in, and the last multiplication by 1.0 copies the sum into the output cell.
    MathModel() {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        double* acc = cell();
        VEXAPI_Mtt(x, s, acc);
        auto add = [&](double* v) {
            double* next = cell();
            VEXAPI_Att(acc, v, next);
            acc = next;
        };
        auto one = [&](void (*f)(const double*, double*), double* a) {
            double* v = cell();
            f(a, v);
            add(v);
        };
        one(VEXAPI_Et, x), one(VEXAPI_Lt, y), one(VEXAPI_Sinht, x), one(VEXAPI_Cosht, x), one(VEXAPI_Tanht, x);
        one(VEXAPI_Erft, x), one(VEXAPI_Erfct, y), one(VEXAPI_Sint, y), one(VEXAPI_Cost, y), one(VEXAPI_Tant, x);
        one(VEXAPI_Atant, y), one(VEXAPI_Asint, x), one(VEXAPI_Acost, x), one(VEXAPI_Asinht, y);
        one(VEXAPI_Acosht, y), one(VEXAPI_Atanht, x), one(VEXAPI_Cbrtt, y);
        double *p = cell(), *q = cell();
        VEXAPI_Powtt(y, x, p);
        add(p);
        VEXAPI_Atan2tt(x, y, q);
        add(q);
        double* r = out();
        VEXAPI_Mtc(acc, 1.0, r);
        finish(x, y, s, {});
    }
};

TEST(Avx512Reverse, MathModelForwardAndReverseEqualTheInterpreter) {
    VEXA_REQUIRE_BACKEND(14);
    using K = KindAvx512F64;
    MathModel compiled, plain;
    // The range 0 to 0 names one segment, and the call returns how many kernels went in. The plain
    // tape gets no forward kernels, just reverse ones of id 16, which this workspace kind does not
    // use.
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(compiled.tape(), 0, 0, VEXAPI_CompileBackend(14)), 1u);
    VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), VEXAPI_CompileBackend(14));
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), VEXAPI_CompileBackend(16));
    ASSERT_GT(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 0u);
    const u64 out = compiled.out_codes[0];
    auto set = [&](KernelWorkspace<K>& w, const MathModel& m, const double* x, const double* y) {
        for (int l = 0; l < K::W; ++l) {
            w.set_value(m.cx, l, x[l]);
            w.set_value(m.cy, l, y[l]);
        }
        w.set_value(m.cs, 0, 0.75);
    };
    double x[K::W], y[K::W];
    for (int l = 0; l < K::W; ++l) {
        // Midpoints of equal slices: with eight lanes x runs from 0.2375 up to 0.7625 while y runs
        // from 2.8875 down to 1.3125, so no two lanes share a pair and the steps of 1e-5 below
        // stay inside the domains.
        x[l] = 0.2 + 0.6 * (l + 0.5) / K::W;
        y[l] = 1.2 + 1.8 * (K::W - l - 0.5) / K::W;
    }
    KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
    set(want, plain, x, y);
    set(got, compiled, x, y);
    ReplayStats ws{}, gs{};
    VEXAPI_Ctl_ForwardWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
    VEXAPI_Ctl_ForwardWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
    EXPECT_FALSE(ws.forward_used_compiled);
    ASSERT_TRUE(gs.forward_used_compiled);
    for (int l = 0; l < K::W; ++l)
        EXPECT_EQ(bits_of(got.value(out, l)), bits_of(want.value(plain.out_codes[0], l))) << "lane " << l;
    // One output code serves both workspaces, as both tapes come from the same recording steps.
    // Seeding 1.0 in each lane makes the adjoints of x and y the plain derivatives of that lane's
    // output.
    for (auto* w : {&want, &got}) {
        w->begin_seeds();
        for (int l = 0; l < K::W; ++l) w->seed(out, l, 1.0);
    }
    ::testing::internal::CaptureStderr();  // the family mismatch notice
    VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
    ::testing::internal::GetCapturedStderr();
    VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
    ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
    ASSERT_EQ(compare_adjoints(plain, want, got), "");
    // Central differences of the compiled forward replay, per input and lane.
    for (const u64 code : {compiled.cx, compiled.cy}) {
        double xp[K::W], xm[K::W], yp[K::W], ym[K::W];
        // Central differences err by the order of h squared, 1e-10, and by rounding of the order
        // of 1e-16 / h, 1e-11, both well under the relative 1e-6 allowed. Lanes do not mix, so all
        // of them are shifted in one pair of replays.
        const double h = 1e-5;
        for (int l = 0; l < K::W; ++l) {
            xp[l] = xm[l] = x[l];
            yp[l] = ym[l] = y[l];
            (code == compiled.cx ? xp : yp)[l] += h;
            (code == compiled.cx ? xm : ym)[l] -= h;
        }
        KernelWorkspace<K> plus(compiled.tape()), minus(compiled.tape());
        set(plus, compiled, xp, yp);
        set(minus, compiled, xm, ym);
        VEXAPI_Ctl_ForwardWS(compiled.tape(), plus.v, plus.d, &plus.flags, K::kind, nullptr);
        VEXAPI_Ctl_ForwardWS(compiled.tape(), minus.v, minus.d, &minus.flags, K::kind, nullptr);
        for (int l = 0; l < K::W; ++l) {
            const double fd = (plus.value(out, l) - minus.value(out, l)) / (2 * h);
            const double ad = got.adjoint(code, l);
            EXPECT_NEAR(ad, fd, 1e-6 * std::fabs(ad)) << (code == compiled.cx ? "x" : "y") << " lane " << l;
        }
    }
}

// gtest wants unique alphanumeric names for the parameters; the id alone is enough as long as no
// id is listed twice.
INSTANTIATE_TEST_SUITE_P(Ids, Avx512Reverse,
                         ::testing::Values(IdKind{14, VEXAPI_WS_Avx512F64}, IdKind{22, VEXAPI_WS_Avx512F32},
                                           IdKind{4, VEXAPI_WS_Avx512F64}, IdKind{6, VEXAPI_WS_Avx512F32}),
                         [](const ::testing::TestParamInfo<IdKind>& i) { return "id" + std::to_string(i.param.id); });

}  // namespace
}  // namespace vexang::test
