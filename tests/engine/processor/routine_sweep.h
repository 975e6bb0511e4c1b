// Sweeps one out-of-line math routine through the routine harness against the interpreter's
// one-lane function, bit for bit (NaN by bits too): wide random patterns over every exponent and
// sign, subnormals, log-uniform magnitudes in a routine's own range, and named boundaries with
// both neighbours, run four lanes per call so each register mixes regimes.
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compile/child_process.h"
#include "math/lane_math.h"
#include "processor/routine_harness.h"
#include "processor/routines_harness.h"

namespace vexang::test {

inline constexpr double kSweepInf = std::numeric_limits<double>::infinity();
inline constexpr double kSweepNaN = std::numeric_limits<double>::quiet_NaN();

// n arguments: the specials, each boundary of both signs with its neighbours, then a mix of any
// pattern, subnormals and log-uniform magnitudes in [2^lo, 2^hi] with a random sign.
inline std::vector<double> sweep_args(u64 seed, size_t n, int lo, int hi, const std::vector<double>& boundaries) {
    std::vector<double> v = {0.0, -0.0, 1.0, -1.0, kSweepInf, -kSweepInf, kSweepNaN, -kSweepNaN,
                             dbl(0x7FF0000000000001ull), dbl(0xFFFFFFFFFFFFFFFFull), 0x1p-1074, -0x1p-1074,
                             0x1p-1022, 0x1.fffffffffffffp-1023, DBL_MAX, -DBL_MAX};
    for (double b : boundaries)
        for (double c : {b, -b}) v.insert(v.end(), {c, std::nextafter(c, kSweepInf), std::nextafter(c, -kSweepInf)});
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (v.size() < n) {
        const u64 r = rng();
        const double sign = (r >> 63) ? -1.0 : 1.0;
        switch (r & 7) {
            case 0: v.push_back(dbl(rng())); break;
            case 1: v.push_back(dbl(rng() & 0x800FFFFFFFFFFFFFull)); break;
            case 2:
                if (!boundaries.empty()) {
                    const double b = boundaries[(r >> 8) % boundaries.size()];
                    v.push_back(sign * b * (1.0 + (unit(rng) - 0.5) * 1e-9));
                    break;
                }
                [[fallthrough]];
            default: v.push_back(sign * std::exp2(lo + (hi - lo) * unit(rng)));
        }
    }
    return v;
}

// The routine's results over x (and y: atan2 takes the ordinate x first, the abscissa y second).
inline std::vector<double> routine_results(i32 id, const std::vector<double>& x, const std::vector<double>* y = nullptr,
                                           u8 kind = ProcJitAvx2F64) {
    RoutineHarness h(id, kind);
    EXPECT_TRUE(h.ready()) << "routine " << id << " kind " << int(kind);
    std::vector<double> out(x.size(), 0.0);
    if (h.ready()) h.run(x.data(), y ? y->data() : nullptr, out.data(), x.size());
    return out;
}

// Counts (and reports the first few of) the lanes whose bits differ from the oracle's; with
// non_nan_only, lanes where the oracle gives NaN are skipped (the soft divide may change a NaN's
// bits, never whether a lane is NaN).
template <class Oracle>
u64 sweep_mismatches(i32 id, const std::vector<double>& x, const std::vector<double>* y, Oracle oracle,
                     u8 kind = ProcJitAvx2F64, bool non_nan_only = false) {
    const std::vector<double> out = routine_results(id, x, y, kind);
    u64 bad = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = y ? oracle(x[i], (*y)[i]) : oracle(x[i], 0.0);
        if (bits(out[i]) == bits(want) || (non_nan_only && std::isnan(want) && std::isnan(out[i]))) continue;
        if (++bad <= 8)
            ADD_FAILURE() << "routine " << id << " kind " << int(kind) << std::hexfloat << " x=" << x[i]
                          << (y ? " y=" : "") << (y ? (*y)[i] : 0.0) << " gave " << out[i] << " (0x" << std::hex
                          << bits(out[i]) << "), want " << want << " (0x" << bits(want) << ")";
    }
    return bad;
}

// A one-argument routine, its lane function and where its sweep draws log-uniform magnitudes.
struct SweptRoutine {
    i32 id;
    double (*fn)(double);
    int lo, hi;
    std::vector<double> boundaries;
};

// n arguments per routine, each lane bit for bit (non_nan_only: NaN lanes need only be NaN).
inline void sweep_routines(const std::vector<SweptRoutine>& routines, size_t n, bool non_nan_only) {
    for (const SweptRoutine& r : routines) {
        const std::vector<double> x = sweep_args(static_cast<u64>(r.id), n, r.lo, r.hi, r.boundaries);
        EXPECT_EQ(sweep_mismatches(r.id, x, nullptr, [&](double a, double) { return r.fn(a); }, ProcJitAvx2F64,
                                   non_nan_only),
                  0u)
            << "routine " << r.id;
    }
}

// Runs one test of this program again in a child with VEXANG_DIVLESS=1 (read once per process).
inline void expect_divless_child_passes(const std::string& test) {
    const ChildRun r = run_child(test, {{"VEXANG_DIVLESS", "1"}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// A constant row holds four equal copies of the value at double index base + 4k.
inline void expect_constant_rows(u64 base, const std::vector<std::pair<u32, double>>& rows) {
    const double* t = VEXAPI_Ctl_TranscConstTable();
    for (const auto& [k, v] : rows)
        for (int l = 0; l < 4; ++l)
            EXPECT_EQ(bits(t[base + 4 * k + l]), bits(v)) << "K[" << k << "] of group " << base << " lane " << l;
}

}  // namespace vexang::test
