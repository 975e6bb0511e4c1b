/*
 * Keeps the state of one x86 kernel text and prints its frame: the header, plane pointer loads,
 * argument moves for routine calls, and the epilogue followed by the routines the kernel used.
 * begin_kernel comes first and forgets the pointers bound so far; print_asm_kernel_end comes last,
 * when the used routines are known. Failures do not stop the printing: they set the unsupported
 * flag or come back as false.
 */
#include "processor/asm_x86/asm_x86_text.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codegen/kernel_artifact.h"
#include "processor/c_pack/c_pack_processor.h"
#include "recording/runtime.h"

namespace vexang::processor {

namespace {
// Caller-saved registers in the System V calling convention, so a kernel may overwrite them
// without saving.
constexpr const char* kSlotRegister[4] = {"r8", "r9", "r10", "r11"};
}  // namespace

// If the allocation fails, text points to the failed buffer instead of null, so later appends need
// no null check.
AsmX86TextState::AsmX86TextState(bool single_precision) {
    void* block = engine_malloc(sizeof(ByteBuffer));
    text = block ? new (block) ByteBuffer() : failed_byte_buffer();
    std::memset(kernel_name, 0, sizeof kernel_name);
    unsupported = 0;
    single = single_precision ? 1 : 0;
    reverse_kernel = 0;
    bank_pointers.reset();
    routine_called = 0;
    frame_pushed = 0;
    std::memset(routine_used, 0, sizeof routine_used);
    std::memset(group_base, 0, sizeof group_base);
    scratch_base = 0;
}

// The failed buffer was not allocated here and must not be freed. A real one was built by
// placement new, so its destructor is called by hand.
AsmX86TextState::~AsmX86TextState() {
    if (!is_failed_byte_buffer(text)) {
        text->~ByteBuffer();
        engine_free(text);
    }
}

void AsmX86TextState::begin_kernel(const char* name, u32, u32, u32) {
    if (!print_asm_kernel_header(*text, kernel_name, name)) unsupported = 1;
    bank_pointers.reset();
}

void AsmX86TextState::set_unsupported(u16, u16) { unsupported = 1; }

// Appends the load before returning, so the register is ready for the instruction the caller
// prints next.
const char* AsmX86TextState::bank_pointer(u32 side, u32 plane) {
    const PlaneSlot s = bank_pointers.acquire(side, plane);
    if (s.needs_load) emit_plane_load_x86_text(*text, s.slot, side, plane);
    return kSlotRegister[s.slot & 3];
}

// Not a plain query: asking in a single-precision kernel already marks it unsupported.
bool AsmX86TextState::call_allowed() {
    if (single) {
        unsupported = 1;
        return false;
    }
    return true;
}

// With 32-byte slots, slot 67108863 gives 2147483616 and passes, while 67108864 gives 2^31 and
// fails. On failure *out is left unchanged.
bool asm_text_displacement(u64 slot, u64 size, u64* out) {
    u64 bytes;
    if (__builtin_mul_overflow(slot, size, &bytes) || bytes > 0x7FFFFFFF) return false;
    *out = bytes;
    return true;
}

// A refused name still gets a header, printed with an empty symbol, so the caller must act on the
// false result.
bool print_asm_kernel_header(ByteBuffer& text, char kernel_name[64], const char* name) {
    copy_entry_name(kernel_name, name);
    // Printed into assembled text: anything but a plain symbol is refused, not printed.
    const bool ok = asm_symbol_name_ok(kernel_name);
    if (!ok) kernel_name[0] = 0;
    text.appendf(
        "    .intel_syntax noprefix\n    .text\n    .p2align 4\n    .globl %s\n    .type  %s, @function\n%s:\n"
        "    # \xE2\x94\x80\xE2\x94\x80 kernel body (rdi = v_banks, rsi = d_banks) \xE2\x94\x80\xE2\x94\x80\n",
        kernel_name, kernel_name, kernel_name);
    return ok;
}

// The order of moves keeps a source from being overwritten before it is read. For a = 1, b = 3,
// register 1 is copied to 0 before 3 replaces it; for a = 5, b = 0, register 0 goes to 1 first.
void print_call_arguments(ByteBuffer& text, const char* vec, u16 a, u16 b) {
    if (a == 0 && b == 1) return;  // already in place
    if (b != 0) {
        if (a != 0) text.appendf("    vmovapd %s0, %s%u\n", vec, vec, a);
        if (b != 1) text.appendf("    vmovapd %s1, %s%u\n", vec, vec, b);
    } else if (a == 1) {
        text.appendf("    vmovapd %s2, %s0\n    vmovapd %s0, %s1\n    vmovapd %s1, %s2\n", vec, vec, vec, vec, vec, vec);
    } else {
        text.appendf("    vmovapd %s1, %s0\n", vec, vec);
        if (a != 0) text.appendf("    vmovapd %s0, %s%u\n", vec, vec, a);
    }
}

bool print_asm_kernel_end(ByteBuffer& text, const char* kernel_name, bool routine_called, const u8* routine_used,
                          const u64* group_base, u64 scratch_base, const char* (*label)(u32),
                          AsmRoutineBody (*body)(u32), const char* vec) {
    // Must match 8 bytes taken from the stack earlier in the kernel, or ret would pop the wrong
    // address.
    if (routine_called) text.append("    add rsp, 8\n");
    text.appendf("    # \xE2\x94\x80\xE2\x94\x80 end body \xE2\x94\x80\xE2\x94\x80\n    vzeroupper\n    ret\n    .size %s, .-%s\n",
                 kernel_name, kernel_name);
    bool notice = false;
    for (u32 r = 0; r < kAsmRoutineCount; ++r) notice = notice || (r != kAsmDiv && routine_used[r]);
    if (notice) write_provenance_notice(text, 1);
    bool complete = true;
    for (u32 r = 0; r < kAsmRoutineCount; ++r) {
        if (!routine_used[r]) continue;
        const char* name = label(r);
        // Each routine reloads rax and rcx from entries 4 and 12 of the pointer table at rdi, so
        // rdi must still hold v_banks at the call.
        text.appendf("    .text\n    .p2align 4\n    .type  %s, @function\n%s:\n    mov     rax, [rdi+32]\n"
                     "    mov     rcx, [rdi+96]\n",
                     name, name);
        if (const AsmRoutineBody b = body(r)) {
            const MathRoutineEmitContext c{&text, group_base[asm_routine_group(r)], scratch_base};
            const u32 result = b(c);
            if (result != 0) text.appendf("    vmovapd %s0, %s%d\n", vec, vec, static_cast<int>(result));
        } else {
            // The loop goes on, so the label already printed still gets its ret and size.
            complete = false;
        }
        text.appendf("    ret\n    .size %s, .-%s\n", name, name);
    }
    return complete;
}

}  // namespace vexang::processor
