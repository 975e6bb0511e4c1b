/*
 * Lowers one tape segment to C++ source through the shared lowering code, which drives a
 * CPackProcessor living only for that call. The resulting artifact can be installed at once or
 * handed back uninstalled, to be built together with others.
 */
#include "processor/c_pack/c_pack_compile.h"

#include <cstdio>
#include <cstring>

#include "codegen/codegen_context.h"
#include "codegen/lowering_instances.h"
#include "codegen/segment_emitter.h"
#include "compile/artifact_install.h"
#include "compile/backend_ids.h"
#include "processor/c_pack/c_pack_processor.h"

namespace vexang::processor {

// What the C++ source lowering instance needs of its generator.
static_assert(SegmentEmitter<CPackProcessor>);
static_assert(EmitterHasIntLoads<CPackProcessor>);
static_assert(EmitterHasSelectByIndexInt<CPackProcessor>);
static_assert(EmitterHasReadTableInt<CPackProcessor>);

bool is_cpack_backend(u32 backend_id) { return backend_generator(backend_id) == GenCPack; }

bool lower_segment_cpp(const Tape* tape, u64 first, u64 end, u64 segment, u32 backend_id, KernelArtifact* out) {
    // Clearing comes before the first check, so every false return below leaves out zeroed.
    std::memset(out, 0, sizeof *out);
    if (!is_cpack_backend(backend_id) || !tape) return false;
    CPackProcessor p(backend_processor_kind(backend_id));
    for (int i = 0; i < 10; ++i) p.group_base[i] = kCPackGroupBase[i];
    p.scratch_base = kCPackScratchBase;
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    // The prefix takes 11 characters and the largest u64 20 digits, so with the terminator a name
    // needs at most 32 bytes.
    char name[64];
    std::snprintf(name, sizeof name, "vexang_seg_%llu", static_cast<unsigned long long>(segment));
    // Pack variables r1..r31 and masks m1..m15 (begin_kernel(name, 32, 16, 0)).
    if (!lower_segment_c(p, name, tape, first, end) || p.unsupported) return false;
    p.take_artifact(out);
    return true;
}

bool compile_segment_c(const Tape* tape, u64 first, u64 end, u64 segment, u32 backend_id, KernelArtifact* out) {
    if (!lower_segment_cpp(tape, first, end, segment, backend_id, out)) return false;
    if (install(*out)) return true;
    // Destroy before zeroing: the artifact still describes what lowering produced, and clearing it
    // first would lose track of that.
    artifact_destroy(out);
    std::memset(out, 0, sizeof *out);
    return false;
}

}  // namespace vexang::processor
