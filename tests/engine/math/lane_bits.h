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
// spacing below the normal range), with the exact value carried in long double; a non-finite
// result counts as a huge error.
template <class T>
double ulp_error(T computed, long double exact) {
    const int mant = std::numeric_limits<T>::digits;
    const int emin = std::numeric_limits<T>::min_exponent;
    int e;
    std::frexp(exact, &e);
    if (e < emin) e = emin;
    long double ulp = std::ldexp(1.0L, e - mant);
    if (!std::isfinite(computed)) return 1e9;
    return static_cast<double>(std::fabs(static_cast<long double>(computed) - exact) / ulp);
}

}  // namespace vexang::test
