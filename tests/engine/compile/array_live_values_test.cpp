// Array reads and lower bounds over element lists holding random integer and bool variables (a
// client that stores integer and comparison results into the cells of a double or integer
// array), replayed on every workspace kind: each element is read by its value converted to the
// read's result type (a true bool is the integer 1 or 1.0, an integer is its value as a double),
// and a lower bound compares the key with the integers' values.
#include <cmath>
#include <string>

#include "reverse_kernels_fixture.h"

namespace vexang::test {
namespace {

// Per-lane inputs: x gives the index (trunc, clamped) and the search key, y the integers.
const double kX[] = {-1.0, 0.25, 1.5, 2.75, 9.0, 2.0, 0.0, 1.0, 3.5, 1.25, 2.5, 5.5, 0.75, 4.0, 1.75, 2.25};
const double kY[] = {0.6, 1.3, 2.7, 0.9, 1.9, 2.2, 1.1, 0.7, 2.45, 1.6, 0.55, 2.9, 1.45, 0.8, 2.05, 1.15};
constexpr double kS = 1.0;
constexpr double kScale[3] = {1.0, 3.0, 7.0};

// di: three random integers trunc(y * scale); dm: two of them around a passive 2.5; ib: three
// random bools; im: two bools around a passive 7.
struct LiveValueModel : ReverseModel {
    double di[3] = {0, 0, 0};
    double dm[3] = {0, 2.5, 0};
    i64 ib[3] = {0, 0, 0};
    i64 im[3] = {0, 7, 0};
    std::deque<i64> ints;
    i64* int_cell() { return &ints.emplace_back(0); }
    static bool* as_bool(void* cell) { return static_cast<bool*>(cell); }
    static i64* as_int(void* cell) { return static_cast<i64*>(cell); }
    void int_out(const i64* r) { VEXAPI_iIntToDouble(r, out()); }
    LiveValueModel() {
        double* x = cell(0.3);
        double* y = cell(1.7);
        double* s = cell(kS);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        i64* i = int_cell();
        VEXAPI_iIntTruncFromDouble(x, i);
        for (int k = 0; k < 3; ++k) {
            double* t = cell();
            VEXAPI_Mtc(y, kScale[k], t);
            VEXAPI_iIntTruncFromDouble(t, as_int(&di[k]));
            if (k != 1) VEXAPI_iIntTruncFromDouble(t, as_int(&dm[k]));
        }
        VEXAPI_CmpLT(x, y, as_bool(&ib[0]));
        VEXAPI_CmpGE(x, s, as_bool(&ib[1]));
        VEXAPI_CmpLT(y, s, as_bool(&ib[2]));
        VEXAPI_CmpLT(x, y, as_bool(&im[0]));
        VEXAPI_CmpGT(x, s, as_bool(&im[2]));
        for (i64* a : {ib, im}) {
            i64* r = int_cell();
            VEXAPI_iIntArrayGetI(a, 1, 3, i, r);
            int_out(r);
        }
        for (double* a : {di, dm}) VEXAPI_iIntArrayGetD(a, 1, 3, i, out());
        for (double* a : {di, dm}) {
            i64* j = int_cell();
            VEXAPI_iIntLowerBound(a, 1, 3, x, j);
            int_out(j);
        }
        finish(x, y, s, {});
    }
};

// The expected outputs of one lane, computed in the kind's precision from the inputs.
template <class E>
std::vector<E> expected_outputs(E x, E y) {
    const E s = E(kS);
    E e[3];
    for (int k = 0; k < 3; ++k) e[k] = std::trunc(y * E(kScale[k]));
    const E di[3] = {e[0], e[1], e[2]}, dm[3] = {e[0], E(2.5), e[2]};
    const E ib[3] = {E(x < y), E(x >= s), E(y < s)}, im[3] = {E(x < y), E(7), E(x > s)};
    const double t = std::trunc(static_cast<double>(x));
    const int i = t < 0 ? 0 : t > 2 ? 2 : static_cast<int>(t);
    auto lower_bound = [&](const E* a) {
        E n = 0;
        for (int k = 0; k < 3; ++k) n += static_cast<double>(a[k]) < static_cast<double>(x);
        return n;
    };
    return {ib[i], im[i], di[i], dm[i], lower_bound(di), lower_bound(dm)};
}

// Every kind, every lane: ArrayGetI1 and ArrayGetI4 over bools, ArrayGetD1 and ArrayGetD4 over
// integers, lower bounds of kinds 1 and 4 over integers.
TEST(ArrayLiveValues, ElementsReadByValueOnEveryKind) {
    const char* what[] = {"int read of bools", "int read of bools and a passive", "double read of ints",
                          "double read of ints and a passive", "lower bound over ints",
                          "lower bound over ints and a passive"};
    LiveValueModel m;
    ASSERT_EQ(m.out_codes.size(), 6u);
    for (i32 kind = 0; kind < kWorkspaceKindCount; ++kind) {
        with_workspace_kind(kind, [&](auto kd) {
            using K = decltype(kd);
            using E = typename K::E;
            for (int run = 0; run * K::W < 16; ++run) {
                KernelWorkspace<K> ws(m.tape());
                for (int l = 0; l < K::W; ++l) {
                    ws.set_value(m.cx, l, static_cast<E>(kX[run * K::W + l]));
                    ws.set_value(m.cy, l, static_cast<E>(kY[run * K::W + l]));
                }
                ws.set_value(m.cs, 0, E(kS));
                VEXAPI_Ctl_ForwardWS(m.tape(), ws.v, ws.d, &ws.flags, K::kind, nullptr);
                for (int l = 0; l < K::W; ++l) {
                    const E x = static_cast<E>(kX[run * K::W + l]), y = static_cast<E>(kY[run * K::W + l]);
                    const std::vector<E> want = expected_outputs<E>(x, y);
                    for (size_t o = 0; o < want.size(); ++o)
                        EXPECT_EQ(ws.value(m.out_codes[o], l), want[o])
                            << what[o] << ", kind " << kind << ", x " << x << ", y " << y;
                }
            }
        });
    }
}

}  // namespace
}  // namespace vexang::test
