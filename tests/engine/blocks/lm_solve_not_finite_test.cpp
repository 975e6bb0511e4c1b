// The tape-free least-squares solve on residuals or Jacobians that are not finite: MINPACK's gradient
// test reads a NaN gradient norm as 0 and reports convergence (info 4) at the start point, or with x
// NaN; the solve must report such an estimate as not finite, never as converged, with x and nfev as
// lmdif left them. A NaN met only at a trial step is a step lmdif rejects: that solve, and a clean
// one, report what lmdif reports, to the bit. The oracle is lmdif itself, run on the same problem.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "blocks/minpack/minpack.h"
#include "vexaNG/apiNG_blocks.h"

namespace {

using Residual = std::function<double(const double* x, int k)>;

struct Row {
    std::string name;
    Residual r;
    int m;
    std::vector<double> start;
    double gtol;
    bool not_finite;  // the solve must read VEXAPI_LM_INFO_NOT_FINITE; else as lmdif, converged
    bool trial_nan;   // a residual is NaN at some trial step of the solve
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The residual function of a row, counting the calls whose residuals are not finite.
struct Call {
    const Row* row;
    int not_finite = 0;
};
int residuals(void* user, int m, int, const double* x, double* f) {
    auto* c = static_cast<Call*>(user);
    bool finite = true;
    for (int k = 0; k < m; ++k) {
        f[k] = c->row->r(x, k);
        finite = finite && std::isfinite(f[k]);
    }
    c->not_finite += !finite;
    return 0;
}

thread_local Call* lmdif_call = nullptr;
void lmdif_residuals(int* m, int* n, double* x, double* f, int*) { residuals(lmdif_call, *m, *n, x, f); }

struct Outcome {
    std::vector<double> x, f;
    int info = -100, nfev = -1, not_finite = 0;
};

// lmdif as the tape-free solve calls it (epsfcn 0, mode 1, factor 100).
Outcome run_lmdif(const Row& row) {
    const int n = static_cast<int>(row.start.size()), m = row.m;
    Outcome o{row.start, std::vector<double>(static_cast<size_t>(m))};
    std::vector<double> fjac(static_cast<size_t>(m * n)), diag(n), qtf(n), wa1(n), wa2(n), wa3(n), wa4(m);
    std::vector<int32_t> ipvt(n);
    Call c{&row};
    lmdif_call = &c;
    int32_t info = 0, nfev = 0;
    vexang::lmdif(lmdif_residuals, m, n, o.x.data(), o.f.data(), 1e-8, 1e-8, row.gtol, 200 * n, 0.0, diag.data(), 1,
                  100.0, 0, &info, &nfev, fjac.data(), m, ipvt.data(), qtf.data(), wa1.data(), wa2.data(), wa3.data(),
                  wa4.data());
    lmdif_call = nullptr;
    o.not_finite = c.not_finite;
    o.info = info;
    o.nfev = nfev;
    return o;
}

Outcome run_solve(const Row& row) {
    const int n = static_cast<int>(row.start.size()), m = row.m;
    Outcome o{row.start, std::vector<double>(static_cast<size_t>(m))};
    Call c{&row};
    EXPECT_EQ(VEXAPI_Ctl_LMSolveD(residuals, &c, m, n, o.x.data(), 1e-8, 1e-8, row.gtol, 200 * n, o.f.data(), &o.nfev,
                                  nullptr, &o.info),
              1);
    o.not_finite = c.not_finite;
    return o;
}

bool all_finite(const std::vector<double>& v) {
    for (double d : v)
        if (!std::isfinite(d)) return false;
    return true;
}
bool converged(int info) { return info >= 1 && info <= 8 && info != 5; }

const double kT[6] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};

std::vector<Row> rows() {
    std::vector<Row> out;
    // A power law a t^b fitted to 2 t^1.5 with one datum NaN or infinite, from a start and from the
    // clean data's fit.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL})
        for (const std::vector<double>& start : {std::vector<double>{1.0, 1.0}, std::vector<double>{2.0, 1.5}}) {
            const std::string datum = std::isnan(bad) ? "nan" : bad > 0 ? "plus_inf" : "minus_inf";
            out.push_back({"power_law_datum_" + datum + (start[0] == 1.0 ? "_from_start" : "_from_fit"),
                           [bad](const double* x, int k) {
                               const double y = k == 3 ? bad : 2.0 * std::pow(kT[k], 1.5);
                               return x[0] * std::pow(kT[k], x[1]) - y;
                           },
                           6, start, 1e-8, true, false});
        }
    // Models NaN at their start: a sqrt(c) t from c = -1, a + log(c) t from c = -0.5.
    out.push_back({"sqrt_of_negative_start",
                   [](const double* x, int k) { return x[0] * std::sqrt(x[1]) * kT[k] - 3.0 * kT[k]; }, 6,
                   {1.0, -1.0}, 1e-8, true, false});
    out.push_back({"log_of_negative_start",
                   [](const double* x, int k) { return x[0] + std::log(x[1]) * kT[k] - (1.0 + 0.5 * kT[k]); }, 6,
                   {1.0, -0.5}, 1e-8, true, false});
    // a + b exp(-c t) fitted to 1 + exp(-t / 2), t = 0..5, from (1e12, 1e12, 1) with the unknowns in
    // units of 1 / 1e298: c's column, -b t exp(-c t) 1e298, overflows; lmdif ends with x NaN.
    for (double gtol : {0.0, 1e-15}) {
        out.push_back({gtol == 0.0 ? "overflowing_column_gtol_0" : "overflowing_column_gtol_1e-15",
                       [](const double* x, int k) {
                           const double t = k, a = x[0] * 1e298, b = x[1] * 1e298, c = x[2] * 1e298;
                           return a + b * std::exp(-c * t) - (1.0 + std::exp(-0.5 * t));
                       },
                       6, {1e12 / 1e298, 1e12 / 1e298, 1.0 / 1e298}, gtol, true, false});
    }
    // A weighted line w_k (a + b t_k - y_k), w_k = 10^(4 (k - 2.5)), with the unknowns near 1e-300
    // (a and b in units of 1e300): its Jacobian overflows, and lmdif stops at its start after 3 calls.
    out.push_back({"weighted_line_near_1e-300",
                   [](const double* x, int k) {
                       const double y[6] = {1.3, 2.1, 2.8, 4.2, 5.1, 5.8};
                       return std::pow(10.0, 4.0 * (k - 2.5)) * (x[0] * 1e300 + x[1] * 1e300 * k - y[k]);
                   },
                   6, {1e-300, 1e-300}, 1e-8, true, false});
    // Jacobians that overflow in the solve's own terms, where lmdif stops at its start with info 4
    // (and the judgement once read them singular): a level 2^923 v - d_k, d_k of size 1e293, from v =
    // 0 (lmdif's first difference reads the column as 0, and the judgement's steps in the fit's units,
    // ||d|| / 1, overflow 2^923 h at every step down to 2^-80 of the first); a line c (a + b k) with c
    // = 1e308, whose column b holds entries past DBL_MAX; and the same line with c = 3.44e307 from
    // (1, 1), whose residuals' norm passes DBL_MAX.
    out.push_back({"level_2_923_overflowing_steps",
                   [](const double* x, int k) {
                       return std::ldexp(x[0], 923) - 1e293 * (0.3 + 0.1 * k) * (k % 2 ? 1.0 : -1.0);
                   },
                   6, {0.0}, 1e-8, true, false});
    for (const auto& [c, x0, m] : std::vector<std::tuple<double, double, int>>{{1e308, 0.0, 6}, {3.44e307, 1.0, 4}}) {
        out.push_back({std::string(c == 1e308 ? "line_c_1e308_overflowing_column" : "line_c_3_44e307_overflowing_norm"),
                       [c](const double* x, int k) { return c * (x[0] + x[1] * k) - (1.0 + 2.0 * k); }, m, {x0, x0},
                       1e-8, true, false});
    }
    // sqrt(c) t fitted to t from c = 100: the first step goes to c < 0, where the residuals are NaN;
    // lmdif rejects it and converges to c = 1.
    out.push_back({"nan_at_a_trial_step_only", [](const double* x, int k) { return std::sqrt(x[0]) * kT[k] - kT[k]; },
                   6, {100.0}, 1e-8, false, true});
    out.push_back({"clean_power_law", [](const double* x, int k) {
                       return x[0] * std::pow(kT[k], x[1]) - 2.0 * std::pow(kT[k], 1.5);
                   },
                   6, {1.0, 1.0}, 1e-8, false, false});
    return out;
}

class LMSolveNotFinite : public ::testing::TestWithParam<Row> {};

TEST_P(LMSolveNotFinite, ReadsNotFiniteNeverConvergedAndKeepsWhatLmdifLeft) {
    const Row& row = GetParam();
    const Outcome want = run_lmdif(row), got = run_solve(row);
    // x and nfev as lmdif left them, to the bit (NaN included).
    ASSERT_EQ(got.x.size(), want.x.size());
    for (size_t i = 0; i < got.x.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint64_t>(got.x[i]), std::bit_cast<uint64_t>(want.x[i])) << "x" << i << " " << got.x[i];
    EXPECT_EQ(got.nfev, want.nfev);
    // Nothing that is not finite reads converged.
    if (!all_finite(got.f) || !all_finite(got.x)) {
        EXPECT_FALSE(converged(got.info)) << "info " << got.info;
    }
    if (row.not_finite) {
        EXPECT_TRUE(converged(want.info)) << "lmdif's info " << want.info << ": the row shows no fault";
        EXPECT_EQ(got.info, VEXAPI_LM_INFO_NOT_FINITE);
    } else {
        EXPECT_TRUE(converged(got.info)) << "info " << got.info;
        EXPECT_EQ(got.info, want.info);
        EXPECT_TRUE(all_finite(got.x) && all_finite(got.f));
        for (size_t i = 0; i < got.f.size(); ++i) EXPECT_EQ(got.f[i], want.f[i]) << "residual " << i;
    }
    if (row.trial_nan) {
        EXPECT_GT(want.not_finite, 0) << "lmdif met no residual that is not finite";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LMSolveNotFinite, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) {
                             std::string s;
                             for (char ch : i.param.name) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return s;
                         });

}  // namespace
