// Sweeps of the out-of-line math routines against the interpreter's lane functions, bit for bit:
// inputs log-uniform over every binade of both signs, subnormals, the specials and the boundaries a
// routine names (each with its two neighbours), run through the routine harness four lanes per
// call, so every register mixes lanes from different regimes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "compile/child_process.h"
#include "math/lane_math.h"
#include "processor/routine_harness.h"
#include "processor/routines_harness.h"

namespace vexang::test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One argument: mostly log-uniform magnitudes in [2^lo, 2^hi] with a random sign, some over the
// whole range of exponents, subnormals, specials and the boundaries with their neighbours.
inline std::vector<double> sweep_inputs(u64 seed, size_t n, int lo, int hi, const std::vector<double>& boundaries) {
    std::mt19937_64 rng(seed);
    std::vector<double> v;
    v.reserve(n);
    const double specials[] = {0.0, -0.0, 1.0, -1.0, kInf, -kInf, kNaN, -kNaN, dbl(0x7FF0000000000001ull),
                               0x1p-1074, -0x1p-1074, 0x1p-1022, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
    for (double s : specials) v.push_back(s);
    for (double b : boundaries)
        for (double c : {b, -b}) v.insert(v.end(), {c, std::nextafter(c, kInf), std::nextafter(c, -kInf)});
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (v.size() < n) {
        const u64 r = rng();
        const double sign = (r >> 63) ? -1.0 : 1.0;
        switch (r & 7) {
            case 0: v.push_back(dbl(rng()));                                          // any pattern
                break;
            case 1: v.push_back(dbl(rng() & 0x800FFFFFFFFFFFFFull));                   // subnormal
                break;
            case 2: {                                                                  // near a boundary
                if (boundaries.empty()) continue;
                const double b = boundaries[(r >> 8) % boundaries.size()];
                v.push_back(sign * b * (1.0 + (unit(rng) - 0.5) * 1e-6));
                break;
            }
            default: v.push_back(sign * std::exp2(lo + (hi - lo) * unit(rng)));
        }
    }
    return v;
}

// Runs routine id over x (and y) and counts the lanes whose bits differ from the oracle's.
template <class Oracle>
u64 sweep_mismatches(i32 id, const std::vector<double>& x, const std::vector<double>* y, Oracle oracle,
                     u8 kind = ProcJitAvx2F64) {
    RoutineHarness h(id, kind);
    EXPECT_TRUE(h.ready()) << "routine " << id;
    if (!h.ready()) return x.size();
    std::vector<double> out(x.size());
    h.run(x.data(), y ? y->data() : nullptr, out.data(), x.size());
    u64 bad = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = y ? oracle(x[i], (*y)[i]) : oracle(x[i], 0.0);
        if (bits(out[i]) == bits(want)) continue;
        if (++bad <= 8)
            ADD_FAILURE() << "routine " << id << std::hexfloat << " x=" << x[i] << (y ? " y=" : "") << (y ? (*y)[i] : 0.0)
                          << " gave " << out[i] << " (0x" << std::hex << bits(out[i]) << "), want " << want << " (0x"
                          << bits(want) << ")";
    }
    return bad;
}

// One argument, one expected bit pattern.
struct SpecialCase {
    i32 id;
    double x;
    u64 want;
};

inline void expect_specials(const std::vector<SpecialCase>& cases) {
    for (const SpecialCase& c : cases) {
        RoutineHarness h(c.id);
        ASSERT_TRUE(h.ready()) << "routine " << c.id;
        double out = 0;
        h.run(&c.x, nullptr, &out, 1);
        EXPECT_EQ(bits(out), c.want) << "routine " << c.id << " of " << c.x;
    }
}

// Runs the named tests again in a child with VEXANG_DIVLESS=1 (the switch is read once per
// process); the child's own run is the sweep.
inline void expect_child_passes(const std::string& filter, int tests) {
    const ChildRun r = run_child(filter, {{"VEXANG_DIVLESS", "1"}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] " + std::to_string(tests) + " test"), std::string::npos) << r.out;
}

}  // namespace vexang::test
