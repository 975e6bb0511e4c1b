// Debugger registry: a pool of 64 RecordingThreadRecords pushed onto a lock-free list that
// debugger tools walk from VEXAPI_dbg_ptr_map_head, the sole-recording-thread pointer, and the
// breakpoint hook.
#include "recording/debugger_registry.h"

#include <atomic>
#include <mutex>

#include "platform/platform.h"
#include "recording/process_locks.h"
#include "vexaNG/apiNG.h"

extern "C" {
VEXAPI_DATA void* VEXAPI_dbg_ptr_map_head = nullptr;
VEXAPI_DATA void* VEXAPI_dbg_ptr_map_sole = nullptr;
}

namespace vexang {

namespace {

alignas(64) RecordingThreadRecord g_pool[kDebuggerPoolRecords];
std::atomic<u32> g_pool_taken{0};
std::atomic<u32> g_unregistered{0};   // recording threads without a record; changed under the lock

// The value the breakpoint hook returns; read through a volatile access so that neither the
// hook nor its callers can be reduced to a constant.
volatile int g_debug_stop_value = 1;

RecordingThreadRecord* const kPoolExhausted = reinterpret_cast<RecordingThreadRecord*>(uintptr_t{1});

std::atomic_ref<void*> head_ref() { return std::atomic_ref<void*>(VEXAPI_dbg_ptr_map_head); }
std::atomic_ref<void*> sole_ref() { return std::atomic_ref<void*>(VEXAPI_dbg_ptr_map_sole); }

void write_geometry(RecordingThreadRecord* r, u64 tid) {
    r->shard_count = 8;
    r->buckets_per_shard = 4096;
    r->page_index_bits = 17;
    r->bucket_bytes = 16;
    r->page_entry_bytes = 8;
    r->address_grain = 8;
    r->address_shift = 3;
    r->shard_stride = 65560;
    r->thread_id = tid;
}

}  // namespace

void dbg_registry_update_sole() {
    std::lock_guard<std::mutex> g(g_debugger_registry_lock);
    u64 counted = 0;
    RecordingThreadRecord* last = nullptr;
    for (auto* r = static_cast<RecordingThreadRecord*>(head_ref().load(std::memory_order_acquire)); r;
         r = reinterpret_cast<RecordingThreadRecord*>(std::atomic_ref<u64>(r->next).load(std::memory_order_relaxed))) {
        if (std::atomic_ref<u64>(r->map_address).load(std::memory_order_relaxed) != 0) {
            ++counted;
            last = r;
        }
    }
    void* sole = (g_unregistered.load(std::memory_order_relaxed) == 0 && counted == 1) ? &last->version : nullptr;
    sole_ref().store(sole, std::memory_order_release);
}

void dbg_registry_enter_map(u64 map_address) {
    ThreadRecordingState& ts = thread_state();
    RecordingThreadRecord* rec = ts.debugger_record;
    if (rec == nullptr) {
        u32 t = g_pool_taken.load(std::memory_order_relaxed);
        while (t < kDebuggerPoolRecords &&
               !g_pool_taken.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        }
        if (t >= kDebuggerPoolRecords) {
            ts.debugger_record = kPoolExhausted;
            rec = kPoolExhausted;
        } else {
            rec = &g_pool[t];
            rec->thread_id = platform::current_thread_id();
            rec->version = 1;
            std::atomic_ref<u64>(rec->map_address).store(0, std::memory_order_relaxed);
            void* old = head_ref().load(std::memory_order_relaxed);
            do {
                std::atomic_ref<u64>(rec->next).store(reinterpret_cast<u64>(old), std::memory_order_relaxed);
            } while (!head_ref().compare_exchange_weak(old, rec, std::memory_order_release, std::memory_order_relaxed));
            ts.debugger_record = rec;
        }
    }
    if (rec != kPoolExhausted) {
        write_geometry(rec, platform::current_thread_id());
        sole_ref().store(nullptr, std::memory_order_release);
        std::atomic_ref<u64>(rec->map_address).store(map_address, std::memory_order_release);
        dbg_registry_update_sole();
        return;
    }
    if (!ts.counted_unregistered) {
        std::lock_guard<std::mutex> g(g_debugger_registry_lock);
        ts.counted_unregistered = 1;
        g_unregistered.fetch_add(1, std::memory_order_relaxed);
    }
    dbg_registry_update_sole();
}

void dbg_registry_leave() {
    ThreadRecordingState& ts = thread_state();
    if (ts.counted_unregistered) {
        {
            std::lock_guard<std::mutex> g(g_debugger_registry_lock);
            ts.counted_unregistered = 0;
            g_unregistered.fetch_sub(1, std::memory_order_relaxed);
        }
        dbg_registry_update_sole();
    }
    RecordingThreadRecord* rec = ts.debugger_record;
    if (rec != nullptr && rec != kPoolExhausted) {
        std::atomic_ref<u64>(rec->map_address).store(0, std::memory_order_release);
        dbg_registry_update_sole();
    }
}

}  // namespace vexang

extern "C" {

// Never inlined, cloned or folded into its callers, so a breakpoint on it always hits (clang has
// no noipa: there noinline and the volatile load of the value do it).
#if defined(__clang__)
#define VEXA_BREAKPOINT_TARGET __attribute__((noinline))
#else
#define VEXA_BREAKPOINT_TARGET __attribute__((noipa))
#endif
VEXAPI VEXA_BREAKPOINT_TARGET int VEXAPI_Ctl_DebugStopHook(uint32_t code, const void* context) {
    (void)code;
    (void)context;
    return vexang::g_debug_stop_value;
}

}  // extern "C"
