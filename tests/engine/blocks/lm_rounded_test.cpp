// The tape-free least-squares solve on residuals computed in float32: with a double's difference step
// (sqrt(eps) |x|) a float32 residual moves by less than its rounding, and the solve cannot leave its
// start or stops short. VEXAPI_Internal_LMSolveDRounded differences and judges on the residuals' own
// rounding and fits them; at a double's rounding it is VEXAPI_Ctl_LMSolveD, to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "module_api/vexaNG_module.h"
#include "vexaNG/apiNG_blocks.h"

namespace {

constexpr double kFloat32Rounding = 0x1p-23;

// Data written by formula and rounded to float32, as float32 data are.
struct Data {
    std::vector<float> t, y;
};

Data decay_data() {
    Data d;
    for (int k = 0; k < 20; ++k) {
        const double t = 5.0 * k / 19.0;
        d.t.push_back(static_cast<float>(t));
        d.y.push_back(static_cast<float>(3.0 * std::exp(-0.8 * t) + 0.5));
    }
    return d;
}

// p0 exp(-p1 t) + p2 - y computed in float32 (as NumPy computes it on float32 arrays and parameters).
int decay_f32(void* user, int m, int, const double* x, double* f) {
    const auto* d = static_cast<const Data*>(user);
    const float a = static_cast<float>(x[0]), k = static_cast<float>(x[1]), c = static_cast<float>(x[2]);
    for (int i = 0; i < m; ++i) f[i] = static_cast<double>(a * std::exp(-k * d->t[i]) + c - d->y[i]);
    return 0;
}

// The same model in doubles.
int decay_f64(void* user, int m, int, const double* x, double* f) {
    const auto* d = static_cast<const Data*>(user);
    for (int i = 0; i < m; ++i) f[i] = x[0] * std::exp(-x[1] * d->t[i]) + x[2] - d->y[i];
    return 0;
}

struct Solve {
    std::vector<double> x;
    int ok = -1, nfev = 0, info = 0;
};

Solve solve(VEXAPI_LMResidualFn fn, Data& d, std::vector<double> x0, double rounding, bool rounded_door) {
    Solve s;
    s.x = x0;
    int njev = 0;
    s.ok = rounded_door ? VEXAPI_Internal_LMSolveDRounded(fn, &d, static_cast<int>(d.t.size()), 3, s.x.data(), 1e-8, 1e-8,
                                                     1e-8, 400, rounding, nullptr, &s.nfev, &njev, &s.info)
                        : VEXAPI_Ctl_LMSolveD(fn, &d, static_cast<int>(d.t.size()), 3, s.x.data(), 1e-8, 1e-8, 1e-8,
                                              400, nullptr, &s.nfev, &njev, &s.info);
    return s;
}

bool near(const std::vector<double>& x, const std::vector<double>& want, double rel) {
    for (size_t i = 0; i < x.size(); ++i)
        if (!(std::fabs(x[i] - want[i]) <= rel * std::fabs(want[i]))) return false;
    return true;
}

TEST(LMSolveDRounded, FitsFloat32ResidualsThatADoublesStepCannotResolve) {
    Data d = decay_data();
    for (const std::vector<double>& x0 : {std::vector<double>{1.0, 0.1, 0.0}, std::vector<double>{5.0, 2.0, -1.0}}) {
        const Solve doubles = solve(decay_f32, d, x0, 0.0, false);
        ASSERT_EQ(doubles.ok, 1);
        EXPECT_FALSE(doubles.info >= 1 && doubles.info <= 4 && near(doubles.x, {3.0, 0.8, 0.5}, 1e-3))
            << "a double's step read the float32 fit: the fixture no longer shows the fault";
        const Solve rounded = solve(decay_f32, d, x0, kFloat32Rounding, true);
        ASSERT_EQ(rounded.ok, 1);
        EXPECT_GE(rounded.info, 1);
        EXPECT_LE(rounded.info, 4);
        EXPECT_TRUE(near(rounded.x, {3.0, 0.8, 0.5}, 1e-4)) << rounded.x[0] << " " << rounded.x[1] << " " << rounded.x[2];
    }
}

TEST(LMSolveDRounded, AtADoublesRoundingIsTheDoubleSolveToTheBit) {
    Data d = decay_data();
    const std::vector<double> x0{1.0, 0.1, 0.0};
    const Solve plain = solve(decay_f64, d, x0, 0.0, false);
    for (double rounding : {0.0, std::numeric_limits<double>::epsilon(), 1e-300}) {
        const Solve same = solve(decay_f64, d, x0, rounding, true);
        EXPECT_EQ(same.info, plain.info);
        EXPECT_EQ(same.nfev, plain.nfev);
        EXPECT_EQ(std::memcmp(same.x.data(), plain.x.data(), 3 * sizeof(double)), 0);
    }
}

TEST(LMSolveDRounded, RefusesARoundingThatIsNoFormatsRounding) {
    Data d = decay_data();
    for (double rounding : {std::nan(""), -1e-7, 0.0625, 1.0, std::numeric_limits<double>::infinity()}) {
        const Solve s = solve(decay_f32, d, {1.0, 0.1, 0.0}, rounding, true);
        EXPECT_EQ(s.ok, 0) << rounding;
        EXPECT_EQ(s.x[0], 1.0);
    }
}

}  // namespace
