// Array reads and lower bounds whose element lists hold random bool variables (a client that
// stores comparison results into the cells of a double or integer array), compiled with every
// backend id the host runs: the outputs and the adjoints of the inputs equal the interpreter's on
// every lane, and the segment over bool elements stays on the interpreter. A bool plane holds one
// byte per lane, so a kernel that read such an element as an 8-byte cell would give wrong values
// and read past the plane.
#include <cstdio>
#include <string>

#include "reverse_kernels_fixture.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

// Segment 0 reads arrays of double variables only; segment 1 reads arrays holding bools: a
// double array of bools alone (ArrayGetD1, LowerBound kind 1), a passive, a bool and a
// differentiable product (ArrayGetD4, LowerBound kind 4), an integer array of bools alone
// (ArrayGetI1) and bools beside a passive integer (ArrayGetI4).
struct BoolElementModel : ReverseModel {
    double ax[3] = {0, 0, 0.5};
    double bd[3] = {0, 0, 0};
    double dm[3] = {2.5, 0, 0};
    i64 ii[2] = {0, 0};
    i64 im[3] = {0, 7, 0};
    std::deque<i64> ints;
    i64* int_cell() { return &ints.emplace_back(0); }
    static bool* as_bool(void* cell) { return static_cast<bool*>(cell); }
    void int_out(const i64* r) { VEXAPI_iIntToDouble(r, out()); }
    BoolElementModel() {
        double* x = cell(0.3);
        double* y = cell(1.7);
        double* s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        double* kx = cell();
        VEXAPI_Mtc(x, 1.5, kx);
        i64* i = int_cell();
        VEXAPI_iIntTruncFromDouble(kx, i);
        VEXAPI_Att(x, s, &ax[0]);
        VEXAPI_Mtt(x, y, &ax[1]);
        VEXAPI_iIntArrayGetD(ax, 1, 3, i, out());
        i64* j0 = int_cell();
        VEXAPI_iIntLowerBound(ax, 1, 3, y, j0);
        int_out(j0);
        VEXAPI_CheckPoint();
        VEXAPI_CmpLT(x, y, as_bool(&bd[0]));
        VEXAPI_IsNan(s, as_bool(&bd[1]));  // a bool of the scalar bank
        VEXAPI_CmpGE(y, x, as_bool(&bd[2]));
        VEXAPI_CmpLE(x, s, as_bool(&dm[1]));
        VEXAPI_Mtt(x, y, &dm[2]);
        VEXAPI_CmpGT(x, s, as_bool(&ii[0]));
        VEXAPI_CmpNE(x, y, as_bool(&ii[1]));
        VEXAPI_CmpLT(y, s, as_bool(&im[0]));
        VEXAPI_IsFinite(x, as_bool(&im[2]));
        VEXAPI_iIntArrayGetD(bd, 1, 3, i, out());
        VEXAPI_iIntArrayGetD(dm, 1, 3, i, out());
        for (i64* a : {ii, im}) {
            i64* r = int_cell();
            VEXAPI_iIntArrayGetI(a, 1, a == ii ? 2 : 3, i, r);
            int_out(r);
        }
        for (double* a : {bd, dm}) {
            i64* j = int_cell();
            VEXAPI_iIntLowerBound(a, 1, 3, x, j);
            int_out(j);
        }
        finish(x, y, s, {});
    }
};

class ArrayBoolElements : public ::testing::TestWithParam<u32> {};

TEST_P(ArrayBoolElements, KernelsMatchTheInterpreter) {
    const u32 id = GetParam();
    if (backend_generator(id) == GenNone) GTEST_SKIP() << "the id has no code generator";
    VEXA_REQUIRE_BACKEND(id);
    BoolElementModel compiled, plain;
    Tape* t = compiled.tape();
    ASSERT_EQ(VEXAPI_Ctl_TapeCheckPointCount(t), 1u);
    VEXAPI_Ctl_TapeCompile(t, 0, 1, static_cast<VEXAPI_CompileBackend>(id));
    const u64 reverse = VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(id));
    // Kernels of another family on the oracle: its reverse replay takes the same segment by
    // segment drive with every segment on the interpreter.
    const u32 other = workspace_kind_of_id(id) == VEXAPI_WS_ScalarF64 ? 13 : 16;
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(other));
    std::string which;
    for (u64 s = 0; s < 2; ++s) which += VEXAPI_Ctl_TapeSegmentCompiled(t, s) ? '1' : '0';
    // The segment over bool elements stays on the interpreter.
    EXPECT_EQ(which[1], '0') << "id " << id;
    std::printf("id %u: forward kernels %s, reverse kernels %llu\n", id, which.c_str(),
                static_cast<unsigned long long>(reverse));
    with_workspace_kind(workspace_kind_of_id(id), [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run * K::W < kRevInputCount; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(t);
            prepare_reverse(want, plain, run, false);
            prepare_reverse(got, compiled, run, true);
            ASSERT_EQ(output_difference(plain, want, got), "") << "id " << id << " run " << run;
            ::testing::internal::CaptureStderr();  // the family mismatch notice
            VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, nullptr);
            ::testing::internal::GetCapturedStderr();
            ReplayStats gs{};
            VEXAPI_Ctl_ReverseWS(t, got.v, got.d, &got.flags, K::kind, &gs);
            EXPECT_EQ(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs), reverse > 0);
            ASSERT_EQ(compare_adjoints(plain, want, got), "") << "id " << id << " run " << run;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ids, ArrayBoolElements, ::testing::Range(0u, kBackendCount),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

}  // namespace
}  // namespace vexang::test
