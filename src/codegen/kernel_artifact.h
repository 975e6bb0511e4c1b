// The record of one compiled kernel, from the generator's hand-over until it is released with its
// tape, and the numbering of the code generators that make such records. Both reach the kernel
// blobs stored in saved tapes: their numbers and layout never change meaning.
#pragma once

#include "codegen/byte_buffer.h"

namespace vexang {

// The kind of a code generator and of the artifacts it makes; the installer decides by it.
enum ProcessorKind : u8 {
    ProcCppScalarF64 = 0,       // C++ source, one lane, double
    ProcCppAvx2F64 = 1,
    ProcCppAvx512F64 = 2,
    ProcAsmAvx2F64 = 3,         // assembly text
    ProcAsmAvx512F64 = 4,
    ProcAsmAvx2F32 = 5,
    ProcAsmAvx512F32 = 6,
    ProcAsmArm64F64 = 7,
    ProcAsmArm64F32 = 8,
    ProcUnused9 = 9,            // 9, 10, 15 and 16: made by no generator
    ProcUnused10 = 10,
    ProcJitAvx2F64 = 11,        // x86-64 machine code
    ProcJitAvx2F32 = 12,
    ProcJitArm64F64 = 13,       // AArch64 machine code
    ProcJitArm64F32 = 14,
    ProcUnused15 = 15,
    ProcUnused16 = 16,
    ProcCppScalarKmaskF64 = 17, // C++ source with k-mask types
    ProcCppAvx2KmaskF64 = 18,
    ProcJitAvx512F64 = 19,      // x86-64 AVX-512 machine code
    ProcJitX64ScalarF64 = 20,   // x86-64 scalar machine code
    ProcJitArm64ScalarF64 = 21, // AArch64 scalar machine code
    ProcCppScalarF32 = 22,      // C++ source, single precision
    ProcCppAvx2F32 = 23,
    ProcCppAvx512F32 = 24,
    ProcJitAvx512F32 = 25,
};

// Machine code, installed as an executable mapping: kinds 11, 12, 13, 14, 19, 20, 21 and 25.
// Every other kind is text (C++ source built into a library, or assembly).
inline bool processor_kind_is_machine_code(u8 kind) {
    return kind < 32 && ((u32{1} << kind) & 0x02387800u) != 0;
}

// A compiled kernel function: called with the value table and the adjoint table (the same type as
// the kernel tables' entries).
using KernelEntryFn = void (*)(void* const* values, void* const* adjoints);

// Owns its source text, code, compiler flags and both paths (heap blocks), the library or the
// executable mapping, and the two temporary files. An all-zero record is empty.
struct KernelArtifact {
    u8 kind;                  // ProcessorKind
    u8 cpp_source;            // 1: C++ translation unit (".cpp"), 0: C (".c")
    char entry_name[64];      // NUL-terminated, at most 63 characters
    char* source_text;        // text generators; null for machine code
    u64 source_length;
    u8* code;                 // machine-code generators (one chunk of a chunked kernel)
    u64 code_length;
    u64 code_capacity;        // the buffer's capacity when its flag is set, else 0
    u8 code_flag;             // the buffer's flag (always 0 here)
    u32 reserved_offset;      // 0 from every generator; kept through kernel blobs
    u32 win64_entry_offset;   // the Windows x64 entry adapter inside the code; 0: none
    KernelEntryFn entry;      // set by the installer
    void* module_or_base;     // library handle or executable mapping; null while not installed
    u64 mapped_size;          // the code length rounded up to whole pages
    char* temp_source_path;   // written source file (C++ only)
    char* temp_library_path;  // built library (C++ only)
    char* compiler_flags;     // extra flags of the C++ build; null for other generators
};

// Moves source into target and returns target. Nothing happens when both are the same record.
// Otherwise what target held is released and freed, every field of source is copied, and source
// keeps only its kind, C++ source flag and name (destroying it then releases nothing).
KernelArtifact* artifact_move(KernelArtifact* target, KernelArtifact* source);

// Releases the installation (mapping or library, temporary files) and frees text, code and flags.
// Lengths, kind and name stay. Destroying twice, or an all-zero record, is harmless.
void artifact_destroy(KernelArtifact* a);

// Copies at most 63 characters of name (null counts as empty), always NUL-terminated.
void copy_entry_name(char out[64], const char* name);

// The entry name of chunk chunk_number (1 for a kernel's second chunk): "%s_c%llu", cut to 63.
void chunk_entry_name(char out[64], const char* kernel_name, u64 chunk_number);

// The extra compiler flags of the C++ source kinds (g++ spelling), null for the other kinds.
const char* cpp_kind_compiler_flags(u8 kind);

// Moves a generator's buffer into the record: code bytes (capacity only when the buffer's flag
// is set) or source text. The buffer is left empty.
void artifact_take_code(KernelArtifact* a, ByteBuffer& buffer);
void artifact_take_source(KernelArtifact* a, ByteBuffer& buffer);

}  // namespace vexang
