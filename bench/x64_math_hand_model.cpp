// The replay model of million_op_model.h written by hand over the prelude's AVX2 pack (four lanes,
// the engine's exp and log entries), compiled on its own with -O3 -mavx2 -mfma -ffp-contract=off.
#define VEXA_HAVE_AVX2 1
#include "vexa_pack/vexa_pack.h"

namespace vexang::bench_model {

// x: 64 inputs of four lanes each (lane-blocked); out: the four lanes of the result.
void hand_model_avx2(const double* x, int iterations, double* out) {
    typedef VexaAvx2D P;
    P s = P::loadu(x, 0);
    const P c09 = P::set1(0.9), cm05 = P::set1(-0.5), c1 = P::set1(1.0), c2 = P::set1(2.0);
    for (int i = 0; i < iterations; ++i) {
        P t2 = s * c09 + P::loadu(x, i % 64);
        P t4 = vexa_log(vexa_exp(t2 * cm05) + c1);
        s = t2 / (t4 + c2);
    }
    P::storeu(out, 0, s);
}

}  // namespace vexang::bench_model
