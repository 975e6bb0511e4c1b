// The prelude's AVX-512 pack (eight lanes) over plain arrays, compiled on its own with -O3
// -mavx512f -mavx512dq -mfma -ffp-contract=off: the reference for the inline kernels of the
// AVX-512 JIT in the math benchmark.
#define VEXA_HAVE_AVX512 1
#include "vexa_pack/vexa_pack.h"

namespace vexang::bench_math {

// fn: 0 exp, 1 log, 2 pow, 3 tanh, 4 divide, 5 and 6 sin, 7 atan2, 8 erf; n a multiple of eight.
void pack512_run(int fn, const double* x, const double* y, double* out, unsigned long n) {
    typedef VexaAvx512D P;
    for (unsigned long i = 0; i < n / 8; ++i) {
        const P a = P::loadu(x, i), b = P::loadu(y, i);
        P r;
        switch (fn) {
            case 0: r = vexa_exp(a); break;
            case 1: r = vexa_log(a); break;
            case 2: r = vexa_pow(a, b); break;
            case 3: r = vexa_tanh(a); break;
            case 5:
            case 6: r = vexa_sin(a); break;
            case 7: r = vexa_atan2(a, b); break;
            case 8: r = vexa_erf(a); break;
            default: r = vexa_div(a, b); break;
        }
        P::storeu(out, i, r);
    }
}

}  // namespace vexang::bench_math
