/*
 * Keeps the reverse kernels of a tape in one zero-initialised block hung off the tape, and hands
 * them to replays through acquire loads. The compile side first acquires the table, then builds
 * liveness, then the carried-state analysis that takes liveness as input, and finally fills
 * entries and publishes their state byte. Builders and installers rely on the reverse compile
 * lock, while lookups, notice claims and dispatch marks use atomics alone. Byte maps for the
 * compilers and the choice of compiler per backend id are handled here as well.
 */
#include "compile/reverse_kernel_tables.h"

#include <atomic>
#include <cstring>

#include "compile/analyses/segment_walk.h"
#include "compile/backend_ids.h"
#include "compile/reverse_compile/reverse_emit.h"
#include "compile/seg_lists_view.h"
#include "recording/process_locks.h"

namespace vexang {

namespace {

// The const_cast lets read-only callers share this accessor, since atomic_ref needs a non-const
// object even for a load.
std::atomic_ref<ReverseKernelTable*> table_slot(const Tape* tape) {
    return std::atomic_ref<ReverseKernelTable*>(const_cast<Tape*>(tape)->reverse_kernels);
}

std::atomic_ref<u32> flags_of(const ReverseKernelTable* t) {
    return std::atomic_ref<u32>(const_cast<ReverseKernelTable*>(t)->flags);
}

// The installed entry of a segment, or null.
const ReverseKernelEntry* installed_entry(const Tape* tape, u64 s) {
    const ReverseKernelTable* t = reverse_table_of(tape);
    if (!t || s >= t->entry_count) return nullptr;
    const ReverseKernelEntry* e = &reverse_entries(t)[s];
    // The state is loaded with acquire before any other field is used, so a caller given a
    // non-null entry also sees the fields written ahead of its publication.
    return reverse_entry_state(e) == kReverseInstalled ? e : nullptr;
}

// Works on an entry in any state: one still zeroed has no chunk array, so the loop is skipped and
// the null pointers go straight to the release calls.
void free_entry(ReverseKernelEntry* e) {
    if (e->chunk_artifacts)
        for (u64 i = 0; i < e->chunk_count; ++i) artifact_destroy(&e->chunk_artifacts[i]);
    engine_free(e->chunk_artifacts);
    engine_free(e->chunk_entries);
    vec_free(e->carried_codes);
    artifact_destroy(&e->artifact);
}

// The reverse compiler member of each backend id's generator (null: none yet).
constexpr ReverseSegmentCompiler kReverseCompilers[kBackendCount] = {
    compile_reverse_segment_c,       compile_reverse_segment_c,       compile_reverse_segment_c,
    compile_reverse_segment_avx2_asm, compile_reverse_segment_avx512_asm, compile_reverse_segment_avx2_asm,
    compile_reverse_segment_avx512_asm, compile_reverse_segment_arm64_asm, compile_reverse_segment_arm64_asm,
    nullptr,                         nullptr,                         compile_reverse_segment_c,
    compile_reverse_segment_c,       compile_reverse_segment_x64_jit, compile_reverse_segment_avx512_jit,
    compile_reverse_segment_arm64_jit, compile_reverse_segment_x64_jit, compile_reverse_segment_arm64_jit,
    compile_reverse_segment_c,       compile_reverse_segment_c,       compile_reverse_segment_c,
    compile_reverse_segment_x64_jit, compile_reverse_segment_avx512_jit, compile_reverse_segment_arm64_jit,
};
std::atomic<ReverseSegmentCompiler> g_member_override[kBackendCount];

}  // namespace

ReverseKernelTable* reverse_table_of(const Tape* tape) {
    return tape ? table_slot(tape).load(std::memory_order_acquire) : nullptr;
}

SegmentLiveness* reverse_table_liveness(const ReverseKernelTable* t) {
    return std::atomic_ref<SegmentLiveness*>(const_cast<ReverseKernelTable*>(t)->liveness)
        .load(std::memory_order_acquire);
}

CarriedStateAnalysis* reverse_table_carried(const ReverseKernelTable* t) {
    return std::atomic_ref<CarriedStateAnalysis*>(const_cast<ReverseKernelTable*>(t)->carried_state)
        .load(std::memory_order_acquire);
}

u8 reverse_entry_state(const ReverseKernelEntry* e) {
    return std::atomic_ref<u8>(const_cast<ReverseKernelEntry*>(e)->state).load(std::memory_order_acquire);
}

void reverse_entry_publish(ReverseKernelEntry* e, u8 state) {
    std::atomic_ref<u8>(e->state).store(state, std::memory_order_release);
}

std::mutex* reverse_compile_lock() { return &g_reverse_compile_lock; }

ReverseKernelTable* reverse_table_acquire(Tape* tape) {
    const u64 n = analyses::segment_count(tape);
    // A table of the wrong size is neither replaced nor resized, because replays may be reading it
    // without a lock. This null return records no failure, unlike the two below.
    if (ReverseKernelTable* t = reverse_table_of(tape)) return t->entry_count == n ? t : nullptr;
    // Keeps header plus n entries from wrapping around 64 bits, which would give a block too small
    // for its entry_count.
    if (n > (UINT64_MAX - sizeof(ReverseKernelTable)) / sizeof(ReverseKernelEntry)) {
        record_failure();
        return nullptr;
    }
    auto* t = static_cast<ReverseKernelTable*>(engine_calloc(1, sizeof(ReverseKernelTable) + n * sizeof(ReverseKernelEntry)));
    if (!t) {
        record_failure();
        return nullptr;
    }
    t->entry_count = n;
    // This is a plain store rather than a compare-and-exchange, so callers must hold the reverse
    // compile lock; two racing creators would each install a table and one would be lost.
    table_slot(tape).store(t, std::memory_order_release);
    return t;
}

// No lock is taken and the tape's pointer is not cleared, so the caller must make sure nobody can
// still reach the table. The entries lie in the same block as the header, so their contents go
// first and the final free releases both.
void free_reverse_table(ReverseKernelTable* t) {
    if (!t) return;
    segment_liveness_free(t->liveness);
    if (t->carried_state) {
        carried_state_free(t->carried_state);
        engine_free(t->carried_state);
    }
    ReverseKernelEntry* e = reverse_entries(t);
    for (u64 i = 0; i < t->entry_count; ++i) free_entry(&e[i]);
    engine_free(t);
}

SegmentLiveness* reverse_liveness_build_locked(const Tape* tape, ReverseKernelTable* t) {
    // The plain read suffices because stores to this field happen under the lock the caller holds;
    // only the store needs release, for readers without the lock.
    if (!t->liveness) {
        if (SegmentLiveness* l = build_segment_liveness(tape))
            std::atomic_ref<SegmentLiveness*>(t->liveness).store(l, std::memory_order_release);
    }
    return t->liveness;
}

CarriedStateAnalysis* reverse_carried_build_locked(const Tape* tape, ReverseKernelTable* t) {
    if (!t->carried_state) {
        if (CarriedStateAnalysis* a = build_carried_state(tape, t->liveness))
            std::atomic_ref<CarriedStateAnalysis*>(t->carried_state).store(a, std::memory_order_release);
    }
    return t->carried_state;
}

bool reverse_analyses_ready(Tape* tape) {
    if (!tape) return false;
    std::lock_guard<std::mutex> lock(*reverse_compile_lock());
    return reverse_analyses_ready_locked(tape);
}

bool reverse_analyses_ready_locked(Tape* tape) {
    ReverseKernelTable* t = reverse_table_acquire(tape);
    if (!t) return false;
    // The mask keeps bit 31 and clears bits 0 to 30, so mismatch notices can be claimed again
    // while the record that a kernel has run survives.
    flags_of(t).fetch_and(kReverseDispatchedBit, std::memory_order_acq_rel);
    const SegmentLiveness* l = reverse_liveness_build_locked(tape, t);
    if (!l) return false;
    // The carried-state build comes first in the condition, so it is attempted even when liveness
    // exists but is marked failed; that mark only turns the result false.
    return reverse_carried_build_locked(tape, t) && !l->failed;
}

bool reinstate_reverse_kernel(Tape* tape, u64 s, KernelArtifact* installed, u8 tag, const u64* codes, u64 count,
                              u8 needs_tables) {
    if (!tape || !installed) return false;
    std::lock_guard<std::mutex> lock(*reverse_compile_lock());
    return reinstate_reverse_kernel_locked(tape, s, installed, tag, codes, count, needs_tables);
}

bool reinstate_reverse_kernel_locked(Tape* tape, u64 s, KernelArtifact* installed, u8 tag, const u64* codes,
                                     u64 count, u8 needs_tables, u64 value_planes, u64 adjoint_planes) {
    ReverseKernelTable* t = reverse_table_of(tape);
    if (!t || s >= t->entry_count) return false;
    ReverseKernelEntry* e = &reverse_entries(t)[s];
    // An attempted entry is refused like an installed one, so fields that a replay may already be
    // reading are never overwritten here.
    if (reverse_entry_state(e) != kReverseNeverCompiled) return false;
    GrowArray<u64> copy{};
    // A zero count accepts null codes and leaves an empty list. The copy is the last step that can
    // fail and comes before the move, which is why the artifact still belongs to the caller on
    // each false return.
    if (count && (!codes || !vec_append(copy, codes, count))) {
        if (!codes) record_failure();
        vec_free(copy);
        return false;
    }
    artifact_move(&e->artifact, installed);
    vec_free(e->carried_codes);
    e->carried_codes = copy;
    e->needs_tables = needs_tables;
    e->value_planes = value_planes;
    e->adjoint_planes = adjoint_planes;
    e->tag = tag;
    // Must stay the last write: a replay that sees the installed state reads the fields above
    // without a lock.
    reverse_entry_publish(e, kReverseInstalled);
    return true;
}

u64 reverse_table_installed_count(const Tape* tape) {
    const ReverseKernelTable* t = reverse_table_of(tape);
    if (!t) return 0;
    const ReverseKernelEntry* e = reverse_entries(t);
    u64 n = 0;
    for (u64 i = 0; i < t->entry_count; ++i) n += reverse_entry_state(&e[i]) == kReverseInstalled;
    return n;
}

// Compares sizes only: true means the table has one entry for each current segment, not that any
// kernel is installed.
bool reverse_table_complete(const Tape* tape) {
    const ReverseKernelTable* t = reverse_table_of(tape);
    return t && t->entry_count == analyses::segment_count(tape);
}

ReverseKernelDispatch* reverse_kernel_for_segment(ReverseKernelDispatch* out, const Tape* tape, u64 s) {
    // Zeroing first means a segment without an installed kernel yields a null entry and an
    // entry_count of 0.
    std::memset(out, 0, sizeof(*out));
    const ReverseKernelEntry* e = installed_entry(tape, s);
    if (!e) return out;
    out->entry = e->artifact.entry;
    out->carried_codes = e->carried_codes.data;
    out->carried_count = e->carried_codes.size;
    out->tag = e->tag;
    out->needs_tables = e->needs_tables;
    out->value_planes = e->value_planes;
    out->adjoint_planes = e->adjoint_planes;
    out->entries = e->chunk_entries;
    // chunk_count leaves out the first chunk, so a kernel with 2 further chunks reports 3 entries,
    // an unchunked one 1, and one with no entry function 0.
    out->entry_count = !out->entry ? 0 : e->chunk_entries ? e->chunk_count + 1 : 1;
    return out;
}

bool claim_reverse_mismatch_notice(const Tape* tape, u8 tag, bool* no_kernel_yet) {
    if (no_kernel_yet) *no_kernel_yet = false;
    const ReverseKernelTable* t = reverse_table_of(tape);
    // Tag 31 would shift onto the dispatched bit, so tags from 31 up never claim a notice. Tag 3,
    // for example, uses bit value 8.
    if (!t || tag >= 31) return false;
    const u32 bit = u32{1} << tag;
    std::atomic_ref<u32> flags = flags_of(t);
    u32 seen = flags.load(std::memory_order_acquire);
    if (seen & bit) return false;
    // A failed exchange reloads seen, so the loop retries with current flags. After success seen
    // holds the flags from just before the exchange, which both the check for a rival claim and
    // the dispatched test below depend on.
    while (!flags.compare_exchange_weak(seen, seen | bit, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    if (seen & bit) return false;  // another thread claimed it meanwhile
    if (no_kernel_yet) *no_kernel_yet = (seen & kReverseDispatchedBit) == 0;
    return true;
}

void note_reverse_kernel_dispatched(const Tape* tape) {
    const ReverseKernelTable* t = reverse_table_of(tape);
    if (!t) return;
    std::atomic_ref<u32> flags = flags_of(t);
    // The relaxed load spares later replays an atomic write to shared flags. Two threads passing
    // it together do no harm, as setting the bit twice changes nothing.
    if (!(flags.load(std::memory_order_relaxed) & kReverseDispatchedBit))
        flags.fetch_or(kReverseDispatchedBit, std::memory_order_acq_rel);
}

const KernelArtifact* reverse_segment_artifact(const Tape* tape, u64 s, u8* tag, const u64** codes, u64* count) {
    const ReverseKernelEntry* e = installed_entry(tape, s);
    if (!e) return nullptr;
    if (tag) *tag = e->tag;
    // The list is lent, not copied: it points into the entry's own storage and must not be freed
    // or used after the table is released.
    if (codes) *codes = e->carried_codes.data;
    if (count) *count = e->carried_codes.size;
    return &e->artifact;
}

u64 reverse_segment_kernel_blob_count(const Tape* tape, u64 s) {
    const ReverseKernelEntry* e = installed_entry(tape, s);
    if (!e || !e->artifact.entry) return 0;
    return e->chunk_entries ? e->chunk_count + 1 : 1;
}

bool reverse_segment_kernel_absent(const Tape* tape, u64 s) {
    const ReverseKernelTable* t = reverse_table_of(tape);
    if (!t) return true;
    if (s >= t->entry_count) return false;
    // An attempted entry gives false here and is not counted as installed either, so false does
    // not imply a usable kernel.
    return reverse_entry_state(&reverse_entries(t)[s]) == kReverseNeverCompiled;
}

bool alloc_bank_maps(BankByteMaps* m, const Tape* tape) {
    // Zeroing up front lets free_bank_maps be called after a partial failure, since maps not
    // reached stay null with size 0.
    std::memset(m, 0, sizeof(*m));
    for (u8 k = 0; k < 16; ++k) {
        const u64 n = analyses::bank_slot_count(tape, k);
        m->maps[k] = static_cast<u8*>(engine_calloc(n, 1));
        if (!m->maps[k]) {
            record_failure();
            return false;
        }
        m->sizes[k] = n;
    }
    return true;
}

void clear_bank_maps(BankByteMaps* m) {
    for (int k = 0; k < 16; ++k)
        if (m->maps[k]) std::memset(m->maps[k], 0, m->sizes[k]);
}

void free_bank_maps(BankByteMaps* m) {
    for (int k = 0; k < 16; ++k) engine_free(m->maps[k]);
    // Resets pointers and sizes, so a second call finds only null maps.
    std::memset(m, 0, sizeof(*m));
}

ReverseSegmentCompiler reverse_compiler_for(u32 backend) {
    if (backend >= kBackendCount) return nullptr;
    // An override wins over the built-in table, even for ids whose built-in member is null.
    if (ReverseSegmentCompiler m = g_member_override[backend].load(std::memory_order_acquire)) return m;
    return kReverseCompilers[backend];
}

ReverseSegmentCompiler test_set_reverse_compiler(u32 backend, ReverseSegmentCompiler member) {
    if (backend >= kBackendCount) return nullptr;
    return g_member_override[backend].exchange(member, std::memory_order_acq_rel);
}

}  // namespace vexang
