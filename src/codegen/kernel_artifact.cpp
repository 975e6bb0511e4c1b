/*
 * Manages who owns the memory of a compiled kernel record and pins the record's stored form at
 * compile time. A generator's finished buffer is handed over into a record, the record can then be
 * moved between holders, and destroying it first undoes the installation and then frees its
 * blocks. Helpers build the bounded entry names and pick the flags for kinds that go through a C++
 * compiler.
 */
#include "codegen/kernel_artifact.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "compile/artifact_install.h"

namespace vexang {

// Kinds and the record layout are read back from kernel blobs of saved tapes.
static_assert(sizeof(ProcessorKind) == 1);
// A new generator needs a number of its own, since shifting an existing one would change how
// stored records are installed.
static_assert(ProcCppScalarF64 == 0 && ProcCppAvx2F64 == 1 && ProcCppAvx512F64 == 2);
static_assert(ProcAsmAvx2F64 == 3 && ProcAsmAvx512F64 == 4 && ProcAsmAvx2F32 == 5 && ProcAsmAvx512F32 == 6);
static_assert(ProcAsmArm64F64 == 7 && ProcAsmArm64F32 == 8 && ProcUnused9 == 9 && ProcUnused10 == 10);
static_assert(ProcJitAvx2F64 == 11 && ProcJitAvx2F32 == 12 && ProcJitArm64F64 == 13 && ProcJitArm64F32 == 14);
static_assert(ProcUnused15 == 15 && ProcUnused16 == 16 && ProcCppScalarKmaskF64 == 17 && ProcCppAvx2KmaskF64 == 18);
static_assert(ProcJitAvx512F64 == 19 && ProcJitX64ScalarF64 == 20 && ProcJitArm64ScalarF64 == 21);
static_assert(ProcCppScalarF32 == 22 && ProcCppAvx2F32 == 23 && ProcCppAvx512F32 == 24 && ProcJitAvx512F32 == 25);

// The name ends at byte 66, so the 8-byte pointer after it lands on 72; likewise the flag byte at
// 112 is padded to 116 for the next u32.
static_assert(offsetof(KernelArtifact, kind) == 0);
static_assert(offsetof(KernelArtifact, cpp_source) == 1);
static_assert(offsetof(KernelArtifact, entry_name) == 2);
static_assert(offsetof(KernelArtifact, source_text) == 72);
static_assert(offsetof(KernelArtifact, source_length) == 80);
static_assert(offsetof(KernelArtifact, code) == 88);
static_assert(offsetof(KernelArtifact, code_length) == 96);
static_assert(offsetof(KernelArtifact, code_capacity) == 104);
static_assert(offsetof(KernelArtifact, code_flag) == 112);
static_assert(offsetof(KernelArtifact, reserved_offset) == 116);
static_assert(offsetof(KernelArtifact, win64_entry_offset) == 120);
static_assert(offsetof(KernelArtifact, entry) == 128);
static_assert(offsetof(KernelArtifact, module_or_base) == 136);
static_assert(offsetof(KernelArtifact, mapped_size) == 144);
static_assert(offsetof(KernelArtifact, temp_source_path) == 152);
static_assert(offsetof(KernelArtifact, temp_library_path) == 160);
static_assert(offsetof(KernelArtifact, compiler_flags) == 168);
static_assert(sizeof(KernelArtifact) == 176);

namespace {

// Clearing the pointers keeps a second destroy from freeing the same blocks again. The two path
// blocks are not handled here.
void free_owned_blocks(KernelArtifact* a) {
    engine_free(a->source_text);
    engine_free(a->code);
    engine_free(a->compiler_flags);
    a->source_text = nullptr;
    a->code = nullptr;
    a->compiler_flags = nullptr;
}

}  // namespace

KernelArtifact* artifact_move(KernelArtifact* target, KernelArtifact* source) {
    // Without this test a self-move would free the record's own blocks and then zero it.
    if (target == source) return target;
    artifact_release(target);
    free_owned_blocks(target);
    *target = *source;
    // Everything after the name leaves the source.
    const size_t from = offsetof(KernelArtifact, source_text);
    // Clears the last 104 of 176 bytes, so that the two records never both own the same blocks or
    // mapping.
    std::memset(reinterpret_cast<char*>(source) + from, 0, sizeof(KernelArtifact) - from);
    return target;
}

void artifact_destroy(KernelArtifact* a) {
    artifact_release(a);
    free_owned_blocks(a);
}

void copy_entry_name(char out[64], const char* name) {
    // Reading at most 63 characters leaves out[63] for the terminator: an 80-character name gives
    // n = 63.
    size_t n = name ? strnlen(name, 63) : 0;
    if (n) std::memcpy(out, name, n);
    out[n] = 0;
}

void chunk_entry_name(char out[64], const char* kernel_name, u64 chunk_number) {
    std::snprintf(out, 64, "%s_c%llu", kernel_name ? kernel_name : "",
                  static_cast<unsigned long long>(chunk_number));
}

const char* cpp_kind_compiler_flags(u8 kind) {
    switch (kind) {
        case ProcCppAvx2F64:
        case ProcCppAvx2F32:
            // -mfma makes fused instructions available, while -ffp-contract=off stops the compiler
            // from fusing a separate multiply and add, which would round once instead of twice.
            return "-mavx2 -mfma -ffp-contract=off -fno-fast-math";
        case ProcCppAvx512F64:
        case ProcCppAvx2KmaskF64:
        case ProcCppAvx512F32:
            // The AVX2 k-mask kind belongs here because mask registers on 256-bit vectors need
            // AVX-512VL.
            return "-mavx512f -mavx512dq -mavx512vl -mfma -ffp-contract=off -fno-fast-math";
        case ProcCppScalarF64:
        case ProcCppScalarKmaskF64:
        case ProcCppScalarF32:
            return "-ffp-contract=off -fno-fast-math";
        default:
            return nullptr;
    }
}

// Overwrites the code pointer without freeing it, so the record must not own code yet. Length and
// capacity are read before take() empties the buffer.
void artifact_take_code(KernelArtifact* a, ByteBuffer& buffer) {
    const u64 length = buffer.length;
    const u64 capacity = buffer.capacity;
    a->code_flag = buffer.flag;
    a->code_capacity = buffer.flag ? capacity : 0;
    a->code = reinterpret_cast<u8*>(buffer.take());
    a->code_length = length;
}

void artifact_take_source(KernelArtifact* a, ByteBuffer& buffer) {
    const u64 length = buffer.length;
    a->source_text = buffer.take();
    a->source_length = length;
}

}  // namespace vexang
