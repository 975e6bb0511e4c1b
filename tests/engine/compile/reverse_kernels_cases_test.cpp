// Compiled reverse kernels: the C++ source member (built by the system compiler) against the
// interpreter; the zero rule at a square root of 0; an empty segment.
#include <atomic>
#include <thread>

#include "compile/analyses_fixture.h"
#include "compile/reverse_kernel_tables.h"
#include "compile/reverse_kernels_fixture.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

// Arithmetic, a few functions and a select over two segments, with adjoint taps.
struct SmallModel : ReverseModel {
    std::deque<bool> conds;
    SmallModel() {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        double *xy = cell(), *q = cell(), *e = cell(), *sn = cell(), *m = cell();
        VEXAPI_Mtt(x, y, xy);
        VEXAPI_Dtt(xy, s, q);
        VEXAPI_MarkAdjointTap(q);
        VEXAPI_CheckPoint();
        VEXAPI_Et(q, e);
        VEXAPI_Sint(x, sn);
        VEXAPI_Maxtt(x, y, m);
        bool* c = &conds.emplace_back(*x < *y);
        VEXAPI_CmpLT(x, y, c);
        VEXAPI_If(c, e, sn, out());
        VEXAPI_Att(m, q, out());
        finish(x, y, s, {q});
    }
};

class ReverseKernelsC : public ::testing::TestWithParam<u32> {};

TEST_P(ReverseKernelsC, EqualTheInterpreter) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    SmallModel compiled, plain;
    expect_reverse_equal(id, compiled, plain);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 2u);
}

INSTANTIATE_TEST_SUITE_P(Ids, ReverseKernelsC, ::testing::Values(0u, 1u, 2u, 11u, 12u, 18u, 19u, 20u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

// y1 = sqrt(x) and y2 = 2x at x = 0: with seeds y1 = +0.0 or -0.0 and y2 = 1 the adjoint of x is
// exactly 2 (the infinite partial of the square root contributes 0); a NaN seed on y1 gives NaN.
TEST(ReverseKernelsZeroRule, SquareRootAtZero) {
    const double seeds[] = {0.0, -0.0, NAN, 0.0};
    for (const u32 id : {0u, 13u, 16u}) {  // 0: no kernel, the interpreter
        if (id && !vexa_test::host_runs_backend(id)) continue;
        testing_support::PublicRecording rec;
        double *x = rec.cell(0.0), *y1 = rec.cell(0.0), *y2 = rec.cell(0.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_CheckPoint();
        VEXAPI_Sqrtt(x, y1);
        VEXAPI_Mtc(x, 2.0, y2);
        VEXAPI_MarkAsOutput(y1);
        VEXAPI_MarkAsOutput(y2);
        const u64 cx = rec.code(x), c1 = rec.code(y1), c2 = rec.code(y2);
        Tape* t = rec.stop();
        if (id) {
            ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(id)), 2u);
        }
        with_workspace_kind(id == 13 ? VEXAPI_WS_Avx2F64 : VEXAPI_WS_ScalarF64, [&](auto kd) {
            using K = decltype(kd);
            // Only the scalar and AVX2 kinds run here; wider kinds are instantiated but never called.
            if constexpr (K::W > 4) return;
            for (int run = 0; run * K::W < 4; ++run) {
                KernelWorkspace<K> ws(t);
                for (int l = 0; l < K::W; ++l) ws.set_value(cx, l, 0.0);
                VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
                ws.begin_seeds();
                for (int l = 0; l < K::W; ++l) {
                    ws.seed(c1, l, seeds[run * K::W + l]);
                    ws.seed(c2, l, 1.0);
                }
                ReplayStats st{};
                VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, &st);
                EXPECT_EQ(VEXAPI_Ctl_WSLastReverseUsedCompiled(&st), id != 0) << id;
                for (int l = 0; l < K::W; ++l) {
                    const double want = std::isnan(seeds[run * K::W + l]) ? NAN : 2.0;
                    const double got = ws.adjoint(cx, l);
                    if (std::isnan(want))
                        EXPECT_TRUE(std::isnan(got)) << "id " << id << " lane " << run * K::W + l;
                    else
                        EXPECT_EQ(got, want) << "id " << id << " lane " << run * K::W + l;
                }
            }
        });
    }
}

// A segment without ops still gets a kernel (it only sets its zero register) and changes nothing.
TEST(ReverseKernelsEmpty, EmptySegmentIsInstalled) {
    VEXA_REQUIRE_BACKEND(13);
    struct Model : ReverseModel {
        Model() {
            double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
            VEXAPI_MarkAsInput(x);
            VEXAPI_MarkAsInput(y);
            VEXAPI_MarkAsInputScalar(s);
            VEXAPI_Att(x, s, out());
            VEXAPI_CheckPoint();
            VEXAPI_CheckPoint();  // segment 1 holds no op
            VEXAPI_Mtt(x, y, out());
            finish(x, y, s, {});
        }
    } compiled, plain;
    Tape* t = compiled.tape();
    expect_reverse_equal(13, compiled, plain);
    ASSERT_EQ(t->checkpoints.size, 2u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(t), 3u);
    EXPECT_EQ(reverse_segment_kernel_blob_count(t, 1), 1u);
}

// Forward and reverse compiles of one tape on two threads while a third replays forward and
// reverse: every replay gives the interpreter's adjoints.
TEST(ReverseKernelsThreads, CompilesRacingAReplay) {
    VEXA_REQUIRE_BACKEND(13);
    SmallModel compiled, plain;
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), VEXAPI_CompileBackend(16));
    KernelWorkspace<KindAvx2F64> want(plain.tape());
    prepare_reverse(want, plain, 1, false);
    ::testing::internal::CaptureStderr();
    VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, KindAvx2F64::kind, nullptr);
    ::testing::internal::GetCapturedStderr();
    std::atomic<int> done{0}, mismatches{0}, replays{0};
    std::thread replayer([&] {
        while (true) {
            const bool last = done.load() == 2;
            KernelWorkspace<KindAvx2F64> got(compiled.tape());
            prepare_reverse(got, compiled, 1, false);
            VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, KindAvx2F64::kind, nullptr);
            mismatches += compare_adjoints(plain, want, got) != "";
            ++replays;
            if (last) break;
        }
    });
    std::thread forward([&] {
        VEXAPI_Ctl_TapeCompile(compiled.tape(), 0, 1, VEXAPI_CompileBackend(13));
        ++done;
    });
    std::thread reverse([&] {
        VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), VEXAPI_CompileBackend(13));
        ++done;
    });
    forward.join();
    reverse.join();
    replayer.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GE(replays.load(), 1);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(compiled.tape()), 2u);
}

// A composite model compiled forward and reverse (VEXAPI_Ctl_TapeCompileAll, id 13): per-lane
// gradients equal the interpreter's bit for bit and match central differences taken with mpmath
// at 30 digits (step 1e-12) to 1e-10 relative.
//   f(x, y) = exp(x) log(y) + x^y + max(sin(xy), atan2(x, y)) + (x < y ? erf(x - y) : cbrt(x + y))
struct CompositeModel {
    testing_support::PublicRecording rec;
    std::deque<bool> conds;
    u64 cx = 0, cy = 0, cf = 0;
    CompositeModel() {
        double *x = rec.cell(0.3), *y = rec.cell(1.7);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        auto c = [&](double v) { return rec.cell(v); };
        double *a = c(std::exp(*x)), *b = c(std::log(*y)), *p = c(std::pow(*x, *y)), *xy = c(*x * *y);
        VEXAPI_Et(x, a);
        VEXAPI_Lt(y, b);
        VEXAPI_Powtt(x, y, p);
        VEXAPI_Mtt(x, y, xy);
        double *d = c(std::sin(*xy)), *e = c(std::atan2(*x, *y));
        VEXAPI_Sint(xy, d);
        VEXAPI_Atan2tt(x, y, e);
        VEXAPI_CheckPoint();
        double *dif = c(*x - *y), *sum = c(*x + *y);
        VEXAPI_Stt(x, y, dif);
        VEXAPI_Att(x, y, sum);
        double *g1 = c(std::erf(*dif)), *g2 = c(std::cbrt(*sum)), *h = c(std::max(*d, *e));
        VEXAPI_Erft(dif, g1);
        VEXAPI_Cbrtt(sum, g2);
        VEXAPI_Maxtt(d, e, h);
        bool* lt = &conds.emplace_back(*x < *y);
        VEXAPI_CmpLT(x, y, lt);
        double* sel = c(*lt ? *g1 : *g2);
        VEXAPI_If(lt, g1, g2, sel);
        double *ab = c(*a * *b), *t1 = c(0), *t2 = c(0), *f = c(0);
        VEXAPI_Mtt(a, b, ab);
        VEXAPI_Att(ab, p, t1);
        VEXAPI_Att(t1, h, t2);
        VEXAPI_Att(t2, sel, f);
        VEXAPI_MarkAsOutput(f);
        cx = rec.code(x);
        cy = rec.code(y);
        cf = rec.code(f);
        rec.stop();
    }
};

TEST(ReverseKernelsComposite, GradientsMatchTheInterpreterAndMpmath) {
    VEXA_REQUIRE_BACKEND(13);
    struct Lane { double x, y, dx, dy; };
    const Lane lanes[4] = {
        {0.3, 1.7, 3.0907503433448644983, 0.74141895249004930748},
        {1.2, 0.5, -1.3150199192282655514, 6.363914244769093021},
        {0.75, 1.4, 3.3962796815079416335, 0.95346585301185169105},
        {0.9, 1.1, 3.0105900325430911922, 1.5518582823749043761},
    };
    CompositeModel compiled, plain;
    EXPECT_EQ(VEXAPI_Ctl_TapeCompileAll(compiled.rec.tape, VEXAPI_CompileBackend(13)), 4u);
    KernelWorkspace<KindAvx2F64> want(plain.rec.tape), got(compiled.rec.tape);
    for (auto* m : {&plain, &compiled}) {
        auto& ws = m == &plain ? want : got;
        for (int l = 0; l < 4; ++l) {
            ws.set_value(m->cx, l, lanes[l].x);
            ws.set_value(m->cy, l, lanes[l].y);
        }
        ReplayStats f{}, b{};
        VEXAPI_Ctl_ForwardWS(m->rec.tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, &f);
        ws.begin_seeds();
        for (int l = 0; l < 4; ++l) ws.seed(m->cf, l, 1.0);
        VEXAPI_Ctl_ReverseWS(m->rec.tape, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, &b);
        const bool kernels = m == &compiled;
        EXPECT_EQ(VEXAPI_Ctl_WSLastForwardUsedCompiled(&f), kernels);
        EXPECT_EQ(VEXAPI_Ctl_WSLastReverseUsedCompiled(&b), kernels);
    }
    for (int l = 0; l < 4; ++l) {
        EXPECT_NEAR(got.adjoint(compiled.cx, l), lanes[l].dx, 1e-10 * std::fabs(lanes[l].dx)) << l;
        EXPECT_NEAR(got.adjoint(compiled.cy, l), lanes[l].dy, 1e-10 * std::fabs(lanes[l].dy)) << l;
        EXPECT_EQ(got.adjoint(compiled.cx, l), want.adjoint(plain.cx, l)) << l;
        EXPECT_EQ(got.adjoint(compiled.cy, l), want.adjoint(plain.cy, l)) << l;
    }
}

// A slot released with a DeallocVar record and written again by a later op in the same segment:
// the reused variable's adjoint and the old one's stay apart.
TEST(ReverseKernelsDealloc, ReusedSlotEqualsTheInterpreter) {
    VEXA_REQUIRE_BACKEND(13);
    struct Recorded {
        testing_support::TapePtr tape;
        using Rec = testing_support::Rec;
        u64 x = 0, y = 0, w = 0;
        Recorded() {
            testing_support::AnalysisRecorder r;
            Rec x0 = r.in(0.5), y_0 = r.in(1.5);
            r.out(r.op(AddTT, x0, y_0, 2.0));  // segment 0 holds an op: the inputs are born before segment 1
            r.checkpoint();
            Rec t = r.op(MulTT, x0, y_0, 0.75);
            Rec u = r.op(AddTT, t, x0, 1.25);
            r.dealloc(t.code);
            r.raw(SubTT, t.code, y_0.code, x0.code);  // the slot again, now y - x
            Rec w0 = r.op(MulTT, Rec{t.code, 1.0}, u, 1.25);
            r.out(w0);
            x = x0.code;
            y = y_0.code;
            w = w0.code;
            tape = r.seal();
        }
    } compiled, plain;
    ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverse(plain.tape.get(), VEXAPI_CompileBackend(16)), 2u);
    ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverse(compiled.tape.get(), VEXAPI_CompileBackend(13)), 2u);
    for (int run = 0; run < 3; ++run) {
        KernelWorkspace<KindAvx2F64> want(plain.tape.get()), got(compiled.tape.get());
        for (auto* ws : {&want, &got}) {
            Tape* t = ws == &want ? plain.tape.get() : compiled.tape.get();
            for (int l = 0; l < 4; ++l) {
                ws->set_value(compiled.x, l, kRevInputs[(run * 4 + l) % kRevInputCount]);
                ws->set_value(compiled.y, l, kRevInputs[(run * 4 + l + 6) % kRevInputCount]);
            }
            VEXAPI_Ctl_ForwardWS(t, ws->v, ws->d, &ws->flags, KindAvx2F64::kind, nullptr);
            ws->begin_seeds();
            for (int l = 0; l < 4; ++l) ws->seed(compiled.w, l, kRevSeeds[(run * 4 + l) % 13]);
            ReplayStats st{};
            ::testing::internal::CaptureStderr();
            VEXAPI_Ctl_ReverseWS(t, ws->v, ws->d, &ws->flags, KindAvx2F64::kind, &st);
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(VEXAPI_Ctl_WSLastReverseUsedCompiled(&st), ws == &got);
        }
        for (int l = 0; l < 4; ++l)
            for (const u64 c : {compiled.x, compiled.y}) {
                const double a = want.adjoint(c, l), b = got.adjoint(c, l);
                EXPECT_TRUE((a != a && b != b) || std::memcmp(&a, &b, 8) == 0) << run << " " << l << ": " << a << " " << b;
            }
    }
}

}  // namespace
}  // namespace vexang::test
