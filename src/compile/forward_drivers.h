// The per-backend-id table of forward compile drivers: one driver per code generator other than
// the C++ source generator (whose path the compile API runs itself). A driver builds one segment's
// kernel and installs it.
//
// Contract of a driver, called under compile_lock on the compiling thread:
//   entry    a zero-filled scratch entry the driver fills; on true: `artifact` installed (the first
//            chunk when the kernel is cut into chunks), for a chunked kernel `chunk_artifacts`
//            (chunk_count installed artifacts) and `chunk_entries` (chunk_count + 1 entry
//            functions in calling order), both allocated with engine_malloc, and `tag`. The
//            driver does not set `state` or `needs_tables`: the compile API moves the result into
//            the tape's table, sets needs_tables and publishes the entry.
//            On false nothing of the kernel may stay installed or allocated.
//   tape     the sealed tape; name the kernel's entry name ("vexang_seg_<segment>", at most 63
//            characters); [start, end) the segment's op byte range; tag and kind the backend id's
//            DispatchTag and ProcessorKind (backend_ids.h); segment the segment index.
#pragma once

#include "compile/backend_ids.h"
#include "compile/compiled_kernel_table.h"

namespace vexang {

using ForwardCompileDriver = bool (*)(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start,
                                      u64 end, u8 tag, u64 segment, u8 kind);

// The drivers, one per generator. Each is defined in its generator's area; until a generator's
// driver lands, a stand-in in src/compile/ returns false (the segment stays on the interpreter).
bool compile_segment_avx2_asm(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                              u8 tag, u64 segment, u8 kind);     // ids 3, 5
bool compile_segment_avx512_asm(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                                u8 tag, u64 segment, u8 kind);   // ids 4, 6
bool compile_segment_x64_jit(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                             u8 tag, u64 segment, u8 kind);      // ids 13, 16, 21
bool compile_segment_avx512_jit(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                                u8 tag, u64 segment, u8 kind);   // ids 14, 22
bool compile_segment_arm64_asm(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                               u8 tag, u64 segment, u8 kind);    // ids 7, 8
bool compile_segment_arm64_jit(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                               u8 tag, u64 segment, u8 kind);    // ids 15, 17, 23

// The driver of a backend id; null for the C++ source ids, ids 9 and 10 and ids above 23.
ForwardCompileDriver forward_driver(u32 backend_id);

// Replaces the driver of a backend id (tests: fault injection, fake generators) and returns the
// previous one; ignored (null returned) for ids that have no driver. Not for use while a compile
// runs.
ForwardCompileDriver set_forward_driver(u32 backend_id, ForwardCompileDriver driver);

}  // namespace vexang
