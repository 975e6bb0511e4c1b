/*
 * Holds the per-thread notes a kernel compile leaves behind: which planes were used, whether an
 * allocation failed, and three base addresses. codegen_planes_reset has to run before a compile,
 * or marks from the previous one remain. The base addresses live in the thread state and are
 * untouched by that reset.
 */
#include "codegen/codegen_context.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace vexang {

static_assert(offsetof(GeneratorHead, failed) == 64, "the failed flag follows the entry name");

namespace {
thread_local u64 t_planes_used[2];
thread_local bool t_allocation_failed;
}  // namespace

void codegen_planes_reset() {
    t_planes_used[0] = t_planes_used[1] = 0;
    t_allocation_failed = false;
}
void codegen_note_allocation_failure() { t_allocation_failed = true; }
bool codegen_allocation_failed() { return t_allocation_failed; }
// Masks side and entry just as plane_key does, so bank 65 marks bit 1.
void codegen_note_plane(u32 side, u32 entry) { t_planes_used[side & 1] |= u64{1} << (entry & 63); }
u64 codegen_planes_used(u32 side) { return t_planes_used[side & 1]; }

void set_codegen_tls_context(u64 div_const_base, u64 scratch_base, u64 spill_base) {
    u64* slots = thread_state().codegen;
    slots[0] = div_const_base;
    slots[1] = scratch_base;
    slots[2] = spill_base;
}

u64 codegen_tls_div_const_base() { return thread_state().codegen[0]; }
u64 codegen_tls_scratch_base() { return thread_state().codegen[1]; }
u64 codegen_tls_spill_base() { return thread_state().codegen[2]; }

namespace {

// -1 until the environment was read, then 0 or 1. Racing first readers store the same value.
std::atomic<int> g_divless{-1};

}  // namespace

bool divless_enabled() {
    // Relaxed order is enough, since no other data is published through this value.
    int cached = g_divless.load(std::memory_order_relaxed);
    if (cached < 0) {
        const char* v = std::getenv("VEXANG_DIVLESS");
        // Only the first character counts: "10" enables it, while "true" or an unset variable does
        // not.
        cached = (v && v[0] == '1') ? 1 : 0;
        g_divless.store(cached, std::memory_order_relaxed);
    }
    return cached != 0;
}

void set_unsupported(GeneratorHead* generator, u16, u16) { generator->failed = 1; }

}  // namespace vexang
