// The forward compile exports: which segments to attempt, the C++ source path, the drivers of the
// other generators, and the publication of each installed kernel into the tape's table.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "compile/block_kinds.h"
#include "compile/compiled_kernel_table.h"
#include "compile/forward_drivers.h"
#include "compile/host_gate.h"
#include "compile/reverse_kernel_tables.h"
#include "processor/c_pack/c_pack_build.h"
#include "processor/c_pack/c_pack_compile.h"
#include "recording/runtime.h"

namespace vexang {

namespace {

// Builds segment s into the scratch entry; true when its kernel is installed there.
bool compile_one_segment(CompiledKernelEntry* scratch, const Tape* tape, u64 start, u64 end, u64 s, u32 id) {
    const ForwardCompileDriver driver = forward_driver(id);
    if (!driver) return false;
    char name[64];
    std::snprintf(name, sizeof name, "vexang_seg_%llu", static_cast<unsigned long long>(s));
    if (driver(scratch, tape, name, start, end, backend_dispatch_tag(id), s, backend_processor_kind(id))) {
        // A driver's kernel must be callable and its chunk fields consistent.
        const bool chunked = scratch->chunk_artifacts || scratch->chunk_entries;
        if (scratch->artifact.entry &&
            (!chunked || (scratch->chunk_artifacts && scratch->chunk_entries && scratch->chunk_count >= 1)))
            return true;
    }
    compiled_entry_release(scratch);
    return false;
}

// Each segment is attempted at most once per tape: true when segment s has not been attempted, and
// it is then marked failed until a kernel is published into it; an installed one is counted.
bool claim_segment(CompiledKernelEntry* e, u64* installed) {
    const u8 state = compiled_entry_state(e);
    if (state != kKernelNotAttempted) {
        *installed += state == kKernelInstalled;
        return false;
    }
    set_compiled_entry_state(e, kKernelFailed);
    return true;
}

// Moves an installed kernel into the tape's entry and publishes it: everything a replay reads is in
// place before the state says installed. value_planes and adjoint_planes: the table entries its
// generator noted (the math tables are added here when the kernel needs them).
void publish_installed(CompiledKernelEntry* e, CompiledKernelEntry* scratch, const Tape* tape, u64 start, u64 end,
                       u64 value_planes, u64 adjoint_planes) {
    artifact_move(&e->artifact, &scratch->artifact);
    artifact_destroy(&scratch->artifact);
    e->chunk_artifacts = scratch->chunk_artifacts;
    e->chunk_entries = scratch->chunk_entries;
    e->chunk_count = scratch->chunk_artifacts ? scratch->chunk_count : 0;
    e->tag = scratch->tag;
    e->needs_tables = segment_needs_kernel_tables(tape, start, end) ? 1 : 0;
    e->value_planes = value_planes | (e->needs_tables ? (u64{1} << 4) | (u64{1} << 12) : 0);
    e->adjoint_planes = adjoint_planes;
    publish_compiled_entry(e);
}

// The C++ source ids: the segments' units are lowered first and built in batches (one compiler
// run per core over a batch, one library), then installed one by one as the other ids are.
u64 compile_cpp_segments(Tape* tape, CompiledKernelTable* table, u64 first, u64 last, u32 id) {
    struct Pending {
        u64 segment, start, end;
        u64 value_planes, adjoint_planes;  // noted while its unit was lowered
        CompiledKernelEntry scratch;
    };
    std::vector<Pending> batch;
    u64 count = 0, bytes = 0;
    const auto flush = [&] {
        std::vector<KernelArtifact*> artifacts;
        for (Pending& p : batch) artifacts.push_back(&p.scratch.artifact);
        std::unique_ptr<bool[]> installed(new bool[batch.size()]());
        processor::build_cpp_batch(artifacts.data(), artifacts.size(), installed.get());
        for (size_t i = 0; i < batch.size(); ++i) {
            Pending& p = batch[i];
            if (!installed[i]) {
                artifact_destroy(&p.scratch.artifact);
                continue;
            }
            p.scratch.tag = backend_dispatch_tag(id);
            publish_installed(&table->entries()[p.segment], &p.scratch, tape, p.start, p.end, p.value_planes,
                              p.adjoint_planes);
            ++count;
        }
        batch.clear();
        bytes = 0;
    };
    for (u64 s = first; s <= last; ++s) {
        if (!claim_segment(&table->entries()[s], &count)) continue;
        Pending p;
        p.segment = s;
        segment_byte_range(tape, s, &p.start, &p.end);
        std::memset(&p.scratch, 0, sizeof p.scratch);
        codegen_planes_reset();
        const bool lowered = processor::lower_segment_cpp(tape, p.start, p.end, s, id, &p.scratch.artifact);
        if (!lowered || codegen_allocation_failed()) {
            artifact_destroy(&p.scratch.artifact);
            continue;
        }
        p.value_planes = codegen_planes_used(0);
        p.adjoint_planes = codegen_planes_used(1);
        bytes += p.scratch.artifact.source_length;
        batch.push_back(p);
        if (bytes >= processor::kCppBatchBytes || batch.size() >= processor::kCppBatchUnits) flush();
    }
    if (!batch.empty()) flush();
    return count;
}

// Whether a compile with an id that the host runs and the engine knows is refused for this tape
// before any segment is tried: ids 9 and 10, a compute block that does not replay on the id's
// workspace kind (its notice said here), or single-precision planes that cannot be made.
bool compile_refused(Tape* tape, u32 id) {
    if (id == 9 || id == 10) return true;
    // Kernels for a workspace kind that a block of the tape does not replay on could never run a
    // whole replay: the segments stay untried for a compile with a kind the blocks support.
    if (const CBNode* refusing = block_refusing_tag(tape, backend_dispatch_tag(id))) {
        block_refusal_notice(id, refusing);
        return true;
    }
    return backend_is_single_precision(id) && !ensure_f32_planes(tape);
}

}  // namespace

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI uint64_t VEXAPI_Ctl_TapeCompile(Tape* tape, uint64_t first, uint64_t last, VEXAPI_CompileBackend id) {
    if (!host_gate_backend(id) || !backend_id_known(id)) return 0;
    if (!tape || first > last || last > tape->checkpoints.size || compile_refused(tape, id)) return 0;

    std::lock_guard<std::mutex> lock(compile_lock());
    CompiledKernelTable* table = compiled_table_acquire(tape);
    if (!table) return 0;
    if (processor::is_cpack_backend(id)) return compile_cpp_segments(tape, table, first, last, id);
    u64 count = 0;
    for (u64 s = first; s <= last; ++s) {
        CompiledKernelEntry* e = &table->entries()[s];
        if (!claim_segment(e, &count)) continue;
        u64 start = 0, end = 0;
        segment_byte_range(tape, s, &start, &end);
        CompiledKernelEntry scratch;
        std::memset(&scratch, 0, sizeof scratch);
        codegen_planes_reset();
        if (!compile_one_segment(&scratch, tape, start, end, s, id)) continue;
        if (codegen_allocation_failed()) {
            // An allocation failed on the way: whatever was made is dropped, the segment interprets.
            compiled_entry_release(&scratch);
            continue;
        }
        publish_installed(e, &scratch, tape, start, end, codegen_planes_used(0), codegen_planes_used(1));
        ++count;
    }
    return count;
}

VEXAPI uint64_t VEXAPI_Ctl_TapeCompileAll(Tape* tape, VEXAPI_CompileBackend id) {
    // A refused id compiles nothing and counts nothing, not even the kernels of an earlier compile
    // with another id; each refusal's notice is said once, here.
    if (!tape || !host_gate_backend(id) || !backend_id_known(id) || compile_refused(tape, id)) return 0;
    const u64 last = tape->checkpoints.size;
    const u64 forward = VEXAPI_Ctl_TapeCompile(tape, 0, last, id);
    VEXAPI_Ctl_TapeCompileReverse(tape, id);
    u64 reverse = 0;
    for (u64 s = 0; s <= last; ++s) {
        ReverseKernelDispatch k;
        reverse_kernel_for_segment(&k, tape, s);
        reverse += k.entry != nullptr;
    }
    return forward + reverse;
}

VEXAPI bool VEXAPI_Ctl_TapeSegmentCompiled(const Tape* tape, uint64_t segment) {
    const CompiledKernelTable* t = compiled_table(tape);
    if (!t || segment >= t->entry_count) return false;
    const CompiledKernelEntry* e = &t->entries()[segment];
    return compiled_entry_state(e) == kKernelInstalled && e->artifact.entry != nullptr;
}

VEXAPI int VEXAPI_Ctl_TapeSegmentKernelState(const Tape* tape, uint64_t segment, uint32_t direction,
                                            VEXAPI_CompileBackend backend, DispatchTag* tag) {
    if (tag) *tag = 0;
    if (!tape || segment > tape->checkpoints.size || direction > 1) return -1;
    u8 state = 0, kernel_tag = 0;
    const KernelArtifact* artifact = nullptr;
    if (direction == 0) {
        const CompiledKernelTable* t = compiled_table(tape);
        if (!t || segment >= t->entry_count) return 0;
        const CompiledKernelEntry* e = &t->entries()[segment];
        state = compiled_entry_state(e);
        if (state == kKernelInstalled) {
            artifact = &e->artifact;
            kernel_tag = e->tag;
        }
    } else {
        const ReverseKernelTable* t = reverse_table_of(tape);
        if (!t || segment >= t->entry_count) return 0;
        const ReverseKernelEntry* e = &reverse_entries(t)[segment];
        state = reverse_entry_state(e);
        if (state == kReverseInstalled) {
            artifact = &e->artifact;
            kernel_tag = e->tag;
        }
    }
    if (!artifact) return state == 0 ? 0 : 1;
    if (tag) *tag = kernel_tag;
    const bool own = backend < kBackendCount && backend_generator(backend) != GenNone &&
                     artifact->kind == backend_processor_kind(backend) && kernel_tag == backend_dispatch_tag(backend);
    return own ? 3 : 2;
}

}  // extern "C"
