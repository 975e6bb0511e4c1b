/*
 * Keeps a tape's table of forward kernels, one entry per segment, and answers the queries that
 * replay and the compile API make of it. The table is created on the first compile and hung on the
 * tape with a release store; an entry is filled first and its state stored last, so a reader that
 * loads the state with acquire sees complete fields. One flags word, shared by the dispatch mark
 * and the mismatch notices, is changed atomically.
 */
#include "compile/compiled_kernel_table.h"

#include <atomic>
#include <cstring>

#include "codegen/codegen_context.h"
#include "compile/artifact_install.h"
#include "recording/runtime.h"
#include "recording/tape_lazy.h"

namespace vexang {

namespace {

// The tape's field is a plain pointer, so every access goes through this atomic view; the cast
// lets readers holding a const tape load it.
std::atomic_ref<CompiledKernelTable*> table_slot(const Tape* tape) {
    return std::atomic_ref<CompiledKernelTable*>(const_cast<Tape*>(tape)->forward_kernels);
}

std::atomic_ref<u32> flags_of(const CompiledKernelTable* t) {
    return std::atomic_ref<u32>(const_cast<CompiledKernelTable*>(t)->flags);
}

// The entry of an installed segment kernel, or null.
const CompiledKernelEntry* installed_entry(const Tape* tape, u64 segment) {
    const CompiledKernelTable* t = compiled_table(tape);
    if (!t || segment >= t->entry_count) return nullptr;
    const CompiledKernelEntry* e = &t->entries()[segment];
    return compiled_entry_state(e) == kKernelInstalled ? e : nullptr;
}

// Start must lie on a record boundary. A record that cannot be decoded ends the scan with false,
// the same answer as no match.
template <class Match>
bool scan_records(const Tape* tape, u64 start, u64 end, Match match) {
    DecodedEntry d;
    u64 pos = start, next = 0;
    while (pos < end) {
        if (!VEXAPI_Ctl_TapeDecodeAt(tape, pos, &d, &next)) return false;
        if (match(d.opcode)) return true;
        pos = next;
    }
    return false;
}

// The range test relies on the numeric order of the opcodes from SinT to ErfcT.
bool is_transcendental(u8 op) {
    return op == ExpT || op == LogT || op == PowTT || (op >= SinT && op <= ErfcT) || op == Atan2TT || op == CbrtT ||
           op == Expm1T;
}

}  // namespace

const CompiledKernelTable* compiled_table(const Tape* tape) {
    return tape ? table_slot(tape).load(std::memory_order_acquire) : nullptr;
}

// Creation is a load followed by a store, not an exchange, so calls that may create must be
// serialised; the compile export holds compile_lock() around it.
CompiledKernelTable* compiled_table_acquire(Tape* tape) {
    const u64 count = tape->checkpoints.size + 1;
    CompiledKernelTable* t = table_slot(tape).load(std::memory_order_acquire);
    if (t) {
        // A table sized for another number of checkpoints no longer matches the segments and is
        // refused, not resized.
        if (t->entry_count != count) return nullptr;
        // Keeps the dispatched mark but drops the notice bits, so each workspace tag can be
        // reported again after a new compile.
        flags_of(t).fetch_and(kKernelDispatchedFlag);
        return t;
    }
    // Largest count for which header plus entries still fits in 64 bits.
    const u64 limit = (~u64{0} - sizeof(CompiledKernelTable)) / sizeof(CompiledKernelEntry);
    if (count > limit) {
        record_failure();
        return nullptr;
    }
    // Header and entries share one block, and the zero fill is what starts each entry as not
    // attempted.
    t = static_cast<CompiledKernelTable*>(
        engine_calloc(1, sizeof(CompiledKernelTable) + count * sizeof(CompiledKernelEntry)));
    if (!t) {
        record_failure();
        return nullptr;
    }
    t->entry_count = count;
    table_slot(tape).store(t, std::memory_order_release);
    return t;
}

void publish_compiled_entry(CompiledKernelEntry* e) { set_compiled_entry_state(e, kKernelInstalled); }

u8 compiled_entry_state(const CompiledKernelEntry* e) {
    return std::atomic_ref<u8>(const_cast<CompiledKernelEntry*>(e)->state).load(std::memory_order_acquire);
}

void set_compiled_entry_state(CompiledKernelEntry* e, u8 state) {
    std::atomic_ref<u8>(e->state).store(state, std::memory_order_release);
}

// Pointers and count are reset after freeing, so a second call finds nothing to release. The state
// is left as it was.
void compiled_entry_release(CompiledKernelEntry* e) {
    if (e->chunk_artifacts)
        for (u64 i = 0; i < e->chunk_count; ++i) artifact_destroy(&e->chunk_artifacts[i]);
    engine_free(e->chunk_artifacts);
    engine_free(e->chunk_entries);
    e->chunk_artifacts = nullptr;
    e->chunk_entries = nullptr;
    e->chunk_count = 0;
    artifact_destroy(&e->artifact);
    std::memset(&e->artifact, 0, sizeof e->artifact);
}

void free_compiled_table(CompiledKernelTable* t) {
    if (!t) return;
    for (u64 s = 0; s < t->entry_count; ++s) compiled_entry_release(&t->entries()[s]);
    engine_free(t);
}

// Only planes with content need a single-precision copy; an empty constant pool or frozen plane
// passes without one.
bool ensure_f32_planes(const Tape* tape) {
    const DerivedPlanes* d = derived_planes_get(tape);
    if (!d) return false;
    if (tape->constants.size && (!d->f32_constants || !d->i32_constants)) return false;
    for (int b = 0; b < 16; ++b)
        if (tape->frozen_planes[b].size && !d->f32_frozen[b]) return false;
    return true;
}

// Requires s to be at most the checkpoint count. With 2 checkpoints there are 3 segments: 0 runs
// from byte 0 to checkpoint 0, 1 from there to checkpoint 1, and 2 from there to byte_pos.
void segment_byte_range(const Tape* tape, u64 s, u64* start, u64* end) {
    const u64 total = tape->byte_pos;
    // A checkpoint taken at the end of the tape names a chunk that does not exist yet; it maps to
    // the total, giving an empty last segment.
    const auto chunk_start = [&](u64 chunk) { return chunk < tape->chunks.size ? tape->chunk_starts.data[chunk] : total; };
    const u64 c = tape->checkpoints.size;
    *start = s == 0 ? 0 : chunk_start(tape->checkpoints.data[s - 1].start_chunk);
    *end = s >= c ? total : chunk_start(tape->checkpoints.data[s].start_chunk);
}

bool segment_uses_transcendentals(const Tape* tape, u64 start, u64 end) {
    return scan_records(tape, start, end, is_transcendental);
}

// With divless on, divide, square root and log1p count as table users too.
bool segment_needs_kernel_tables(const Tape* tape, u64 start, u64 end) {
    if (!divless_enabled()) return segment_uses_transcendentals(tape, start, end);
    return scan_records(tape, start, end,
                        [](u8 op) { return is_transcendental(op) || op == DivTT || op == SqrtT || op == Log1pT; });
}

KernelDispatch* compiled_kernel_for_segment(KernelDispatch* out, const Tape* tape, u64 segment) {
    std::memset(out, 0, sizeof *out);
    const CompiledKernelEntry* e = installed_entry(tape, segment);
    if (!e) return out;
    out->entry = e->artifact.entry;
    out->tag = e->tag;
    out->needs_tables = e->needs_tables;
    out->value_planes = e->value_planes;
    out->adjoint_planes = e->adjoint_planes;
    out->entries = e->chunk_entries;
    // The chunk count excludes one entry: chunk_count 3 reports 4 entries, an unchunked kernel 1.
    out->entry_count = !out->entry ? 0 : out->entries ? e->chunk_count + 1 : 1;
    return out;
}

// True means the table fits the present checkpoints, not that each segment has a kernel.
bool compiled_table_complete(const Tape* tape) {
    const CompiledKernelTable* t = compiled_table(tape);
    return t && t->entry_count == tape->checkpoints.size + 1;
}

void note_kernel_dispatched(Tape* tape) {
    const CompiledKernelTable* t = compiled_table(tape);
    // The load first spares repeated dispatches an atomic write to the shared word.
    if (t && !(flags_of(t).load(std::memory_order_relaxed) & kKernelDispatchedFlag))
        flags_of(t).fetch_or(kKernelDispatchedFlag);
}

bool claim_mismatch_notice(Tape* tape, u8 workspace_tag, bool* no_kernel_dispatched_yet) {
    if (no_kernel_dispatched_yet) *no_kernel_dispatched_yet = false;
    const CompiledKernelTable* t = compiled_table(tape);
    if (!t || workspace_tag >= 31) return false;
    const u32 bit = u32{1} << workspace_tag;
    std::atomic_ref<u32> flags = flags_of(t);
    u32 seen = flags.load();
    if (seen & bit) return false;
    // A failed exchange reloads seen. If another thread has set the bit meanwhile, the test below
    // sees it, so one caller alone wins the notice.
    while (!flags.compare_exchange_weak(seen, seen | bit)) {
    }
    if (seen & bit) return false;
    // Judged from the flags as they were at the moment of the claim.
    if (no_kernel_dispatched_yet) *no_kernel_dispatched_yet = !(seen & kKernelDispatchedFlag);
    return true;
}

const KernelArtifact* segment_artifact(const Tape* tape, u64 segment, u8* tag) {
    const CompiledKernelEntry* e = installed_entry(tape, segment);
    if (tag) *tag = e ? e->tag : 0;
    return e ? &e->artifact : nullptr;
}

// A failed attempt is not absent, and neither is a segment beyond the table.
bool segment_kernel_absent(const Tape* tape, u64 segment) {
    const CompiledKernelTable* t = compiled_table(tape);
    if (!t) return true;
    if (segment >= t->entry_count) return false;
    return compiled_entry_state(&t->entries()[segment]) == kKernelNotAttempted;
}

u64 segment_kernel_blob_count(const Tape* tape, u64 segment) {
    const CompiledKernelEntry* e = installed_entry(tape, segment);
    if (!e || !e->artifact.entry) return 0;
    return e->chunk_entries ? e->chunk_count + 1 : 1;
}

// On false the caller still owns the artifact, as it is moved only after the checks pass. The
// plane masks must arrive complete, since no table bits are added here.
bool reinstate_segment_kernel(Tape* tape, u64 segment, KernelArtifact* installed, u8 tag, u8 needs_tables,
                              u64 value_planes, u64 adjoint_planes) {
    if (!tape || !installed) return false;
    CompiledKernelTable* t = compiled_table_acquire(tape);
    if (!t || segment >= t->entry_count) return false;
    CompiledKernelEntry* e = &t->entries()[segment];
    if (compiled_entry_state(e) != kKernelNotAttempted) return false;
    artifact_move(&e->artifact, installed);
    e->tag = tag;
    e->needs_tables = needs_tables;
    e->value_planes = value_planes;
    e->adjoint_planes = adjoint_planes;
    publish_compiled_entry(e);
    return true;
}

}  // namespace vexang
