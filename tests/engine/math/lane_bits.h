// Comparisons shared by the lane math tests: bit identity of two results (any two NaNs agree,
// since NaN payloads may differ by fma path), and the error of a result in units in the last place.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vexang::test {

template <class T>
bool same_bits(T a, T b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    return std::bit_cast<U>(a) == std::bit_cast<U>(b);
}

// |computed - exact| in units of the last place of the exact value's binade (the subnormal
// spacing below the normal range), with the exact value carried in long double; an infinite
// result counts as exact only for the exact value's own infinity, any other non-finite result
// as a huge error.
template <class T>
double ulp_error(T computed, long double exact) {
    const int mant = std::numeric_limits<T>::digits;
    const int emin = std::numeric_limits<T>::min_exponent;
    int e;
    std::frexp(exact, &e);
    if (e < emin) e = emin;
    long double ulp = std::ldexp(1.0L, e - mant);
    if (std::isinf(computed)) return std::isinf(exact) && (computed > 0) == (exact > 0) ? 0.0 : 1e9;
    if (!std::isfinite(computed)) return 1e9;
    return static_cast<double>(std::fabs(static_cast<long double>(computed) - exact) / ulp);
}

// Special operands and result patterns of the special-value tables.
inline const double kInf = std::numeric_limits<double>::infinity();
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kOddNaN = std::bit_cast<double>(0xFFF4000000000123ull);  // negative signalling-pattern payload
inline const float kInfF = std::numeric_limits<float>::infinity();
inline const float kNaNF = std::numeric_limits<float>::quiet_NaN();
inline const float kOddNaNF = std::bit_cast<float>(0xFFA00123u);
inline constexpr uint64_t kQNaN = 0x7FF8000000000000ull, kOnes = ~0ull;
inline constexpr uint32_t kQNaNF = 0x7FC00000u, kOnesF = ~0u;

inline uint64_t b(double x) { return std::bit_cast<uint64_t>(x); }
inline uint32_t bf(float x) { return std::bit_cast<uint32_t>(x); }

}  // namespace vexang::test
