#include "processor/c_pack/c_pack_compile.h"

#include <cstdio>
#include <cstring>

#include "codegen/codegen_context.h"
#include "codegen/fallback_lowering.h"
#include "compile/artifact_install.h"
#include "compile/backend_ids.h"
#include "processor/c_pack/c_pack_processor.h"

namespace vexang::processor {

bool is_cpack_backend(u32 backend_id) { return backend_generator(backend_id) == GenCPack; }

bool compile_segment_c(const Tape* tape, u64 first, u64 end, u64 segment, u32 backend_id, KernelArtifact* out) {
    std::memset(out, 0, sizeof *out);
    if (!is_cpack_backend(backend_id) || !tape) return false;
    CPackProcessor p(backend_processor_kind(backend_id));
    for (int i = 0; i < 10; ++i) p.group_base[i] = kCPackGroupBase[i];
    p.scratch_base = kCPackScratchBase;
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    char name[64];
    std::snprintf(name, sizeof name, "vexang_seg_%llu", static_cast<unsigned long long>(segment));
    // The straight-line lowering until the register-allocating C++ instance is wired here.
    if (!lower_segment_fallback(p, name, tape, first, end) || p.unsupported) return false;
    p.take_artifact(out);
    if (install(*out)) return true;
    artifact_destroy(out);
    std::memset(out, 0, sizeof *out);
    return false;
}

}  // namespace vexang::processor
