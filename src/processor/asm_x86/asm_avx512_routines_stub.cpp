// Stand-in until the AVX-512 routine bodies land: every label is known, no body is printed, so a
// kernel that calls a routine stays on the interpreter. Delete this file with the real bodies.
#include "processor/asm_x86/asm_avx512_routines.h"

namespace vexang::processor {

namespace {
constexpr const char* kLabels[kAsmRoutineCount] = {
    "vexa_expv_avx512",  "vexa_logv_avx512",  "vexa_powv_avx512",   "vexa_divv_avx512",   "vexa_sinhv_avx512",
    "vexa_coshv_avx512", "vexa_tanhv_avx512", "vexa_erfv_avx512",   "vexa_erfcv_avx512",  "vexa_sinv_avx512",
    "vexa_cosv_avx512",  "vexa_tanv_avx512",  "vexa_atanv_avx512",  "vexa_asinv_avx512",  "vexa_acosv_avx512",
    "vexa_asinhv_avx512", "vexa_acoshv_avx512", "vexa_atanhv_avx512", "vexa_atan2v_avx512", "vexa_cbrtv_avx512",
};
}  // namespace

const char* asm_avx512_routine_label(u32 routine) { return routine < kAsmRoutineCount ? kLabels[routine] : ""; }

AsmRoutineBody asm_avx512_routine_body(u32) { return nullptr; }

namespace rp {
u32 render_avx512(const Program&, const MathRoutineEmitContext&) { return 0; }
}  // namespace rp

}  // namespace vexang::processor
