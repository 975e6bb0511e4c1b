// The AVX-512 text generator's frame: construction, the kernel header and epilogue, plane
// pointers, the routine call sequences and the spilled soft divide, the routine bodies and 64-byte
// mask blocks after the kernel, the hand-over.
#include <cstdlib>
#include <cstring>
#include <new>

#include "codegen/codegen_context.h"
#include "processor/asm_x86/asm_avx512_processor.h"
#include "processor/asm_x86/asm_avx512_routines.h"
#include "processor/asm_x86/asm_x86_text.h"
#include "recording/runtime.h"

namespace vexang::processor {

namespace {

// Prints what surrounds a kernel's operations: the calls of math routines, the ending after the
// last operation and the transfer of the finished text. The call emitters record each routine in
// routine_used, and end_kernel hands that record to the printer of the ending, so it has to run
// after the last operation. It then adds the constants that the operations address through
// rip-relative labels. A routine without a body or a failed ending is recorded in unsupported, not
// returned. take_artifact comes last, because it clears the name that end_kernel passes on.
const char* const kMaskBlock =
    "    .section .rodata\n    .p2align 6\n.Lvexa_signmask512:\n"
    "    .quad 0x8000000000000000, 0x8000000000000000\n    .quad 0x8000000000000000, 0x8000000000000000\n"
    "    .quad 0x8000000000000000, 0x8000000000000000\n    .quad 0x8000000000000000, 0x8000000000000000\n"
    "    .p2align 6\n.Lvexa_qones512:\n    .quad 1, 1, 1, 1\n    .quad 1, 1, 1, 1\n.Lvexa_absmask512:\n"
    "    .quad 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF\n    .quad 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF\n"
    "    .quad 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF\n    .quad 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF\n"
    ".Lvexa_inf512:\n"
    "    .quad 0x7FF0000000000000, 0x7FF0000000000000\n    .quad 0x7FF0000000000000, 0x7FF0000000000000\n"
    "    .quad 0x7FF0000000000000, 0x7FF0000000000000\n    .quad 0x7FF0000000000000, 0x7FF0000000000000\n"
    ".Lvexa_half512:\n"
    "    .quad 0x3FE0000000000000, 0x3FE0000000000000\n    .quad 0x3FE0000000000000, 0x3FE0000000000000\n"
    "    .quad 0x3FE0000000000000, 0x3FE0000000000000\n    .quad 0x3FE0000000000000, 0x3FE0000000000000\n";

// This block names no section of its own, so it has to follow kMaskBlock, whose .rodata directive
// is still in force. Each label covers sixteen 4-byte values, 64 bytes, so the one alignment
// directive keeps the later labels aligned too.
const char* const kMaskBlock32 =
    "    .p2align 6\n.Lvexa_signmask32_512:\n"
    "    .long 0x80000000, 0x80000000, 0x80000000, 0x80000000\n    .long 0x80000000, 0x80000000, 0x80000000, 0x80000000\n"
    "    .long 0x80000000, 0x80000000, 0x80000000, 0x80000000\n    .long 0x80000000, 0x80000000, 0x80000000, 0x80000000\n"
    ".Lvexa_absmask32_512:\n"
    "    .long 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF\n    .long 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF\n"
    "    .long 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF\n    .long 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF\n"
    ".Lvexa_inf32_512:\n"
    "    .long 0x7F800000, 0x7F800000, 0x7F800000, 0x7F800000\n    .long 0x7F800000, 0x7F800000, 0x7F800000, 0x7F800000\n"
    "    .long 0x7F800000, 0x7F800000, 0x7F800000, 0x7F800000\n    .long 0x7F800000, 0x7F800000, 0x7F800000, 0x7F800000\n"
    ".Lvexa_dones512:\n    .long 1, 1, 1, 1, 1, 1, 1, 1\n    .long 1, 1, 1, 1, 1, 1, 1, 1\n";


}  // namespace

AsmAvx512F64Processor::AsmAvx512F64Processor(u8 kind) : AsmX86TextState(kind == ProcAsmAvx512F32) {}

// The common head of both call sequences: the one stack adjustment, the routine's flag, and the
// refusal while the routine has no body.
void AsmAvx512F64Processor::enter_call(u32 routine) {
    routine_called = 1;
    // On entry to a System V function rsp is 8 past a multiple of 16, so subtracting 8 once aligns
    // it for the call. frame_pushed keeps later calls from moving rsp again.
    if (!frame_pushed) {
        text->append("    sub rsp, 8\n");
        frame_pushed = 1;
    }
    routine_used[routine] = 1;
    if (!asm_avx512_routine_body(routine)) unsupported = 1;
}

void AsmAvx512F64Processor::call_one(u32 routine, u16 d, u16 s) {
    if (!call_allowed()) return;
    enter_call(routine);
    // The routine takes its argument and leaves its result in zmm0, so a move is printed only when
    // the operand or the destination is another register.
    if (s != 0) text->appendf("    vmovapd zmm0, zmm%u\n", s);
    text->appendf("    call %s\n", asm_avx512_routine_label(routine));
    // sin, cos and tan overwrite r8.
    if (routine == kAsmSin || routine == kAsmCos || routine == kAsmTan) bank_pointers.reset();
    if (d != 0) text->appendf("    vmovapd zmm%u, zmm0\n", d);
}

void AsmAvx512F64Processor::call_two(u32 routine, u16 d, u16 a, u16 b) {
    if (!call_allowed()) return;
    enter_call(routine);
    // The argument moves can overlap: with a in zmm1 and b in zmm0, copying a first would destroy
    // b. Both register numbers therefore go to one helper instead of being moved separately here.
    print_call_arguments(*text, "zmm", a, b);
    text->appendf("    call %s\n", asm_avx512_routine_label(routine));
    if (d != 0) text->appendf("    vmovapd zmm%u, zmm0\n", d);
}

void AsmAvx512F64Processor::soft_div_spilled(u16 d, u16 a, u16 b) {
    rp::render_spilled_divide_avx512(*text, d, a, b);
}

void AsmAvx512F64Processor::end_kernel() {
    if (!print_asm_kernel_end(*text, kernel_name, routine_called, routine_used, group_base, scratch_base,
                              asm_avx512_routine_label, asm_avx512_routine_body, "zmm"))
        unsupported = 1;
    // The double-precision block is printed for both kinds, since the single-precision iround also
    // uses its sign mask and its halves. The 32-bit block is needed only by packed-single forms.
    text->append(kMaskBlock);
    if (single) text->append(kMaskBlock32);
    text->append("\n.section .note.GNU-stack,\"\",@progbits\n");
}

void AsmAvx512F64Processor::take_artifact(KernelArtifact* out) {
    std::memset(out, 0, sizeof *out);
    out->kind = single ? ProcAsmAvx512F32 : ProcAsmAvx512F64;
    // The name has to be copied before it is cleared below, and after the memset, which would wipe
    // it.
    copy_entry_name(out->entry_name, kernel_name);
    artifact_take_source(out, *text);
    kernel_name[0] = 0;
}

}  // namespace vexang::processor
