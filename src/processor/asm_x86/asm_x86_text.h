// The parts of a kernel text that the AVX2 and AVX-512 text generators print alike, apart from
// the name of their vector registers ("ymm" or "zmm") and their routine tables: the header and
// epilogue, the argument moves of a two-argument routine call, the routine bodies after the
// kernel, and the displacement rule of every plane access.
#pragma once

#include "codegen/byte_buffer.h"
#include "processor/asm_x86/asm_avx2_processor.h"

namespace vexang::processor {

// slot * size as an unsigned 32-bit displacement: false beyond 0x7FFFFFFF (or on overflow).
bool asm_text_displacement(u64 slot, u64 size, u64* out);

// Copies name (cut to 63 characters) into kernel_name and prints the kernel's header; a name that
// is not an assembler symbol is not printed: false, and kernel_name is empty.
bool print_asm_kernel_header(ByteBuffer& text, char kernel_name[64], const char* name);

// Brings a into register 0 and b into register 1 of the vector file vec ("ymm", "zmm") for a
// two-argument routine call, through register 2 when they are swapped.
void print_call_arguments(ByteBuffer& text, const char* vec, u16 a, u16 b);

// The epilogue ("add rsp, 8" after a routine call), the provenance notice when a routine other than
// the divide was used, and every used routine's label, body and return, the result moved into
// register 0 of vec. False when a used routine has no body (its label and return are printed).
bool print_asm_kernel_end(ByteBuffer& text, const char* kernel_name, bool routine_called, const u8* routine_used,
                          const u64* group_base, u64 scratch_base, const char* (*label)(u32),
                          AsmRoutineBody (*body)(u32), const char* vec);

}  // namespace vexang::processor
