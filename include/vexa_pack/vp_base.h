/* vexa_pack: standard headers, the inline macros and the scalar conversions.
   (Part of vexa_pack.h; included only through it.)

   VEXA_AINLINE forces a function inline. VEXA_NOINLINE keeps one out of line: the transcendental
   and soft-divide entry functions (vexa_exp, vexa_div, ...) are static and out of line, compiled
   once per pack type in a unit and called directly, so that a kernel with thousands of calls
   compiles in time linear in its length, and no copy built with other instruction-set flags in
   another unit can stand in for a unit's own. */
#include <math.h>
#include <string.h>
#include <stddef.h>

#if defined(__GNUC__) || defined(__clang__)
#define VEXA_AINLINE inline __attribute__((always_inline))
#define VEXA_NOINLINE __attribute__((noinline))
#else
#define VEXA_AINLINE __forceinline
#define VEXA_NOINLINE __declspec(noinline)
#endif

/* Truncation toward zero with one answer for every input: values in [-2^63, 2^63) truncate,
   everything else (NaN included) gives INT64_MIN, as the x86 truncating conversions do. */
VEXA_AINLINE long long vexa_trunc_to_i64(double x) {
    return (x >= -9223372036854775808.0 && x < 9223372036854775808.0) ? (long long)x
                                                                      : (-9223372036854775807LL - 1);
}

/* The same for float lanes, on the double value of x: [-2^31, 2^31) truncates, else INT32_MIN. */
VEXA_AINLINE int vexa_trunc_to_i32(float x) {
    double d = (double)x;
    return (d >= -2147483648.0 && d < 2147483648.0) ? (int)d : (-2147483647 - 1);
}

/* llround: nearest integer, halves away from zero; NaN and values outside [-2^63, 2^63) give
   INT64_MIN (the C library's answer on x86-64). Written out so that it inlines: x - trunc(x) is
   exact for every double, and zero from 2^52 on. */
VEXA_AINLINE long long vexa_llround(double x) {
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return -9223372036854775807LL - 1;
    long long i = (long long)x;
    double f = x - (double)i;
    return i + (long long)(f >= 0.5) - (long long)(f <= -0.5);
}
