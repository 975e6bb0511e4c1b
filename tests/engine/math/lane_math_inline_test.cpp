// The in-line one-lane exp and log of the interpreter's loops against the out-of-line routines,
// bit for bit (NaN payloads included): special values, the edges of every regime they tell apart,
// and random arguments over the whole double range and over the ranges where the bodies work.
// VEXA_LANE_SWEEP=N runs N random arguments per function and range (default 200,000).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "math/lane_math.h"
#include "math/lane_math_inline.h"
#include "host_isa.h"

using namespace vexang;

namespace {

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}
double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, 8);
    return x;
}

// SplitMix64.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * ((next() >> 11) * 0x1.0p-53); }
};

long sweep_size() {
    if (const char* e = std::getenv("VEXA_LANE_SWEEP")) return std::max(1L, std::atol(e));
    return 200000;
}

// The special values and the edges: zeros, infinities, NaNs with payloads (quiet and signalling,
// both signs), subnormals, DBL_MIN and its neighbours, the exp clamps and their neighbours, the
// log mantissa split at 0.75 / 1.5, powers of two.
std::vector<double> edge_inputs() {
    std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 0.75, 1.5, 2.0, 0.5, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(), 709.782712893384, -1000.0, 709.0, -745.13,
                             -708.4, 1e-300, 1e300};
    for (uint64_t b : {0x7FF8000000000000ull, 0xFFF8000000000000ull, 0x7FF0000000000001ull, 0xFFF4000000000123ull,
                       0x7FF80000DEADBEEFull, 0x7FFFFFFFFFFFFFFFull, 0x000FFFFFFFFFFFFFull, 0x0010000000000000ull,
                       0x0010000000000001ull, 0x8010000000000000ull, 0x7FEFFFFFFFFFFFFFull})
        v.push_back(from_bits(b));
    for (double c : {709.782712893384, -1000.0, 709.0, -708.0, 709.436, -708.3964185322641, 0.75, 1.5, 1.0,
                     2.2250738585072014e-308}) {
        double up = c, down = c;
        for (int i = 0; i < 4; ++i) {
            up = std::nextafter(up, std::numeric_limits<double>::infinity());
            down = std::nextafter(down, -std::numeric_limits<double>::infinity());
            v.push_back(up);
            v.push_back(down);
        }
    }
    for (int e = -1074; e <= 1023; e += 7) {
        v.push_back(std::ldexp(1.0, e));
        v.push_back(-std::ldexp(1.0, e));
    }
    return v;
}

// Arguments of one sweep: every bit pattern, exp's working range and a little beyond, positive
// values of every exponent for log.
template <class F>
void for_each_argument(F&& f) {
    for (double x : edge_inputs()) f(x);
    Rng rng{68};
    const long n = sweep_size();
    for (long i = 0; i < n; ++i) {
        f(from_bits(rng.next()));
        f(rng.uniform(-1010.0, 720.0));
        f(rng.uniform(-709.0, -707.0));
        f(rng.uniform(708.0, 710.0));
        f(rng.uniform(-1.0, 1.0));
        f(from_bits(rng.next() >> 1));  // positive, any exponent
        f(rng.uniform(0.5, 2.0));
    }
}

struct Mismatch {
    long count = 0;
    double first = 0.0;
    void add(double x) {
        if (count++ == 0) first = x;
    }
};

void check_plain(Mismatch& e, Mismatch& l) {
    for_each_argument([&](double x) {
        if (bits(exp_lane_inline(x)) != bits(vexa_exp_impl(x))) e.add(x);
        if (bits(log_lane_inline(x)) != bits(vexa_log_impl(x))) l.add(x);
    });
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void check_fma(Mismatch& e, Mismatch& l) {
    for_each_argument([&](double x) {
        if (bits(exp_lane_inline(x)) != bits(vexa_exp_impl(x))) e.add(x);
        if (bits(log_lane_inline(x)) != bits(vexa_log_impl(x))) l.add(x);
    });
}
#endif

TEST(LaneMathInline, ExpAndLogGiveTheRoutinesBitsWithoutFma) {
    Mismatch e, l;
    check_plain(e, l);
    EXPECT_EQ(e.count, 0) << "exp differs first at " << e.first;
    EXPECT_EQ(l.count, 0) << "log differs first at " << l.first;
}

TEST(LaneMathInline, ExpAndLogGiveTheRoutinesBitsWithFma) {
#if defined(__x86_64__)
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Avx2);
    Mismatch e, l;
    check_fma(e, l);
    EXPECT_EQ(e.count, 0) << "exp differs first at " << e.first;
    EXPECT_EQ(l.count, 0) << "log differs first at " << l.first;
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

}  // namespace
