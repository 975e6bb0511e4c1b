// The AVX2 text generator's frame: construction, the kernel header and epilogue, plane pointers,
// the routine call sequences, the routine bodies and mask blocks after the kernel, the hand-over.
#include <cstdlib>
#include <new>
#include <cstring>

#include "codegen/codegen_context.h"
#include "processor/asm_x86/asm_avx2_processor.h"
#include "processor/asm_x86/asm_x86_text.h"
#include "processor/asm_x86/routine_program.h"
#include "processor/c_pack/c_pack_processor.h"
#include "recording/runtime.h"

namespace vexang::processor {

namespace {

// Indexed by routine number, in the same order as kGroups, so a new routine needs its entry at the
// same position in both tables. The calls printed by call_one and call_two use these names, and
// end_kernel passes the same names on through asm_avx2_routine_label, which keeps call and
// definition in agreement.
const char* const kLabels[kAsmRoutineCount] = {
    "vexa_expv_avx2",   "vexa_logv_avx2",   "vexa_powv_avx2",   "vexa_divv_avx2",   "vexa_sinhv_avx2",
    "vexa_coshv_avx2",  "vexa_tanhv_avx2",  "vexa_erfv_avx2",   "vexa_erfcv_avx2",  "vexa_sinv_avx2",
    "vexa_cosv_avx2",   "vexa_tanv_avx2",   "vexa_atanv_avx2",  "vexa_asinv_avx2",  "vexa_acosv_avx2",
    "vexa_asinhv_avx2", "vexa_acoshv_avx2", "vexa_atanhv_avx2", "vexa_atan2v_avx2", "vexa_cbrtv_avx2",
};

// Constant group of each routine, as an index into group_base.
const u8 kGroups[kAsmRoutineCount] = {0, 1, 2, 9, 3, 3, 3, 4, 4, 5, 5, 5, 6, 6, 6, 8, 8, 8, 7, 7};

// Each constant fills four 64-bit lanes, exactly 32 bytes, so the single .p2align 5 keeps every
// later label on a 32-byte boundary too. An entry of another size would break the alignment of
// those after it.
const char* const kMaskBlock =
    "    .section .rodata\n    .p2align 5\n.Lvexa_signmask:\n    .quad 0x8000000000000000, 0x8000000000000000\n"
    "    .quad 0x8000000000000000, 0x8000000000000000\n.Lvexa_allones:\n"
    "    .quad 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF\n    .quad 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF\n"
    ".Lvexa_absmask:\n    .quad 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF\n"
    "    .quad 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF\n.Lvexa_inf:\n"
    "    .quad 0x7FF0000000000000, 0x7FF0000000000000\n    .quad 0x7FF0000000000000, 0x7FF0000000000000\n"
    ".Lvexa_half:\n    .quad 0x3FE0000000000000, 0x3FE0000000000000\n"
    "    .quad 0x3FE0000000000000, 0x3FE0000000000000\n";

// Has no section or alignment line of its own: it must directly follow kMaskBlock, whose five
// entries take 160 bytes, a multiple of 32. Each entry here is eight 32-bit lanes, again 32 bytes.
const char* const kMaskBlock32 =
    ".Lvexa_signmask32:\n    .long 0x80000000, 0x80000000, 0x80000000, 0x80000000\n"
    "    .long 0x80000000, 0x80000000, 0x80000000, 0x80000000\n.Lvexa_absmask32:\n"
    "    .long 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF\n    .long 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF\n"
    ".Lvexa_inf32:\n    .long 0x7F800000, 0x7F800000, 0x7F800000, 0x7F800000\n"
    "    .long 0x7F800000, 0x7F800000, 0x7F800000, 0x7F800000\n";


}  // namespace

// An out-of-range number gives an empty string, not null, so the result can be printed or compared
// directly.
const char* asm_avx2_routine_label(u32 routine) { return routine < kAsmRoutineCount ? kLabels[routine] : ""; }

// Div maps to group 9, while atan2 and cbrt share group 7. An out-of-range number gives 0, which
// is also exp's group, so the result cannot be used to detect a bad number.
u32 asm_routine_group(u32 routine) { return routine < kAsmRoutineCount ? kGroups[routine] : 0; }

namespace {

// These wrappers give every routine the one signature of AsmRoutineBody, so that a plain function
// pointer can stand for its step list and the rendering of it.
u32 exp_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::exp_program(), c); }
u32 log_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::log_program(), c); }
u32 sinh_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::sinh_program(), c); }
u32 cosh_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::cosh_program(), c); }
u32 tanh_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::tanh_program(), c); }
u32 div_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::div_program(), c); }
u32 pow_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::pow_program(), c); }
u32 atan_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::atan_program(), c); }
u32 asin_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::asin_program(), c); }
u32 acos_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::acos_program(), c); }
u32 sin_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::sin_program(), c); }
u32 cos_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::cos_program(), c); }
u32 tan_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::tan_program(), c); }
u32 erf_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::erf_program(), c); }
u32 erfc_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::erfc_program(), c); }
u32 asinh_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::asinh_program(), c); }
u32 acosh_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::acosh_program(), c); }
u32 atanh_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::atanh_program(), c); }
u32 atan2_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::atan2_program(), c); }
u32 cbrt_body(const MathRoutineEmitContext& c) { return rp::render_avx2(rp::cbrt_program(), c); }

}  // namespace

AsmRoutineBody asm_avx2_routine_body(u32 routine) {
    // Null is how call_one and call_two learn that a routine has no body; they then set
    // unsupported.
    switch (routine) {
        case kAsmExp: return exp_body;
        case kAsmLog: return log_body;
        case kAsmSinh: return sinh_body;
        case kAsmCosh: return cosh_body;
        case kAsmTanh: return tanh_body;
        case kAsmPow: return pow_body;
        case kAsmDiv: return div_body;
        case kAsmAtan: return atan_body;
        case kAsmAsin: return asin_body;
        case kAsmAcos: return acos_body;
        case kAsmSin: return sin_body;
        case kAsmCos: return cos_body;
        case kAsmTan: return tan_body;
        case kAsmErf: return erf_body;
        case kAsmErfc: return erfc_body;
        case kAsmAsinh: return asinh_body;
        case kAsmAcosh: return acosh_body;
        case kAsmAtanh: return atanh_body;
        case kAsmAtan2: return atan2_body;
        case kAsmCbrt: return cbrt_body;
        default: return nullptr;  // not printed yet: a kernel that calls it stays on the interpreter
    }
}

// Accepts a letter or underscore followed by letters, digits and underscores: "k_1" passes, "1k"
// and "a.b" do not. Null is refused, and so is the empty name, because its terminator is not a
// letter; that also makes the scan from name + 1 valid. The explicit ranges keep the answer
// independent of the locale.
bool asm_symbol_name_ok(const char* name) {
    if (!name) return false;
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0])) return false;
    for (const char* p = name + 1; *p; ++p)
        if (!letter(*p) && !(*p >= '0' && *p <= '9')) return false;
    return true;
}

// Only ProcAsmAvx2F32 passes true to the base; every other kind passes false.
AsmAvx2F64Processor::AsmAvx2F64Processor(u8 kind) : AsmX86TextState(kind == ProcAsmAvx2F32) {}

void AsmAvx2F64Processor::call_one(u32 routine, u16 d, u16 s) {
    // When calls are not allowed, nothing is printed or recorded. Otherwise routine must be below
    // kAsmRoutineCount, as it indexes routine_used and kLabels unchecked.
    if (!call_allowed()) return;
    routine_called = 1;
    // Printed once, at the first call, since a second subtraction would move rsp again. With just
    // the return address on the stack, rsp is 8 bytes off a 16-byte boundary, and these 8 bytes
    // restore it.
    if (!frame_pushed) {
        text->append("    sub rsp, 8\n");
        frame_pushed = 1;
    }
    routine_used[routine] = 1;
    if (!asm_avx2_routine_body(routine)) unsupported = 1;
    // Argument and result both travel in ymm0, so a move is left out when the register is already
    // 0. With d = 3 and s = 5 the text copies ymm5 to ymm0, calls, then copies ymm0 to ymm3;
    // whatever ymm0 held before is lost.
    if (s != 0) text->appendf("    vmovapd ymm0, ymm%u\n", s);
    text->appendf("    call %s\n", kLabels[routine]);
    // sin, cos and tan overwrite r8.
    if (routine == kAsmSin || routine == kAsmCos || routine == kAsmTan) bank_pointers.reset();
    if (d != 0) text->appendf("    vmovapd ymm%u, ymm0\n", d);
}

// Keeps the same bookkeeping as call_one. The bank pointer reset has no counterpart here because
// sin, cos and tan take one argument.
void AsmAvx2F64Processor::call_two(u32 routine, u16 d, u16 a, u16 b) {
    if (!call_allowed()) return;
    routine_called = 1;
    if (!frame_pushed) {
        text->append("    sub rsp, 8\n");
        frame_pushed = 1;
    }
    routine_used[routine] = 1;
    if (!asm_avx2_routine_body(routine)) unsupported = 1;
    print_call_arguments(*text, "ymm", a, b);
    text->appendf("    call %s\n", kLabels[routine]);
    if (d != 0) text->appendf("    vmovapd ymm%u, ymm0\n", d);
}

void AsmAvx2F64Processor::end_kernel() {
    // Must come before the mask blocks, which switch the output to .rodata; code printed after
    // them would land in that section. The routine_used flags gathered by the calls are handed
    // over here with the label and body lookups.
    if (!print_asm_kernel_end(*text, kernel_name, routine_called, routine_used, group_base, scratch_base,
                              asm_avx2_routine_label, asm_avx2_routine_body, "ymm"))
        unsupported = 1;
    text->append(kMaskBlock);
    if (single) text->append(kMaskBlock32);
    // On ELF targets this empty section tells the linker that the code needs no executable stack.
    text->append("\n.section .note.GNU-stack,\"\",@progbits\n");
}

void AsmAvx2F64Processor::take_artifact(KernelArtifact* out) {
    // Clears the whole struct without releasing anything it held, so out must not own resources on
    // entry.
    std::memset(out, 0, sizeof *out);
    out->kind = single ? ProcAsmAvx2F32 : ProcAsmAvx2F64;
    copy_entry_name(out->entry_name, kernel_name);
    artifact_take_source(out, *text);
    // Emptied only after the name has been copied into the artifact; the reverse order would hand
    // over an empty name.
    kernel_name[0] = 0;
}

}  // namespace vexang::processor
