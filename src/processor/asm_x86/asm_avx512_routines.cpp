// The math routines of the AVX-512 assembly text: labels, and bodies printed from the routines'
// step lists by render_avx512 (the same lists the AVX2 text, the C++ twins and the evaluator use).
#include "processor/asm_x86/asm_avx512_routines.h"

namespace vexang::processor {

namespace {

constexpr const char* kLabels[kAsmRoutineCount] = {
    "vexa_expv_avx512",  "vexa_logv_avx512",  "vexa_powv_avx512",   "vexa_divv_avx512",   "vexa_sinhv_avx512",
    "vexa_coshv_avx512", "vexa_tanhv_avx512", "vexa_erfv_avx512",   "vexa_erfcv_avx512",  "vexa_sinv_avx512",
    "vexa_cosv_avx512",  "vexa_tanv_avx512",  "vexa_atanv_avx512",  "vexa_asinv_avx512",  "vexa_acosv_avx512",
    "vexa_asinhv_avx512", "vexa_acoshv_avx512", "vexa_atanhv_avx512", "vexa_atan2v_avx512", "vexa_cbrtv_avx512",
};

template <const rp::Program& (*Program)()>
u32 body(const MathRoutineEmitContext& c) {
    return rp::render_avx512(Program(), c);
}

// In the AsmRoutine order.
constexpr AsmRoutineBody kBodies[kAsmRoutineCount] = {
    body<rp::exp_program>,   body<rp::log_program>,   body<rp::pow_program>,   body<rp::div_program>,
    body<rp::sinh_program>,  body<rp::cosh_program>,  body<rp::tanh_program>,  body<rp::erf_program>,
    body<rp::erfc_program>,  body<rp::sin_program>,   body<rp::cos_program>,   body<rp::tan_program>,
    body<rp::atan_program>,  body<rp::asin_program>,  body<rp::acos_program>,  body<rp::asinh_program>,
    body<rp::acosh_program>, body<rp::atanh_program>, body<rp::atan2_program>, body<rp::cbrt_program>,
};

}  // namespace

const char* asm_avx512_routine_label(u32 routine) { return routine < kAsmRoutineCount ? kLabels[routine] : ""; }

AsmRoutineBody asm_avx512_routine_body(u32 routine) { return routine < kAsmRoutineCount ? kBodies[routine] : nullptr; }

}  // namespace vexang::processor
