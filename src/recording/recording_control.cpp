// Start and stop of a recording, recording options, break-on-op and active-to-passive reports.
#include "recording/recording_control.h"

#include <cstdio>
#include <cstdlib>

#include "blocks/cb_node.h"
#include "recording/block_pool.h"
#include "recording/call_sites.h"
#include "recording/debugger_registry.h"
#include "recording/recording_context.h"
#include "recording/session.h"
#include "vexaNG/apiNG.h"

namespace vexang {

std::atomic<u64> g_break_on_op_pos{kBreakUnset};

namespace {

std::atomic<u8> g_break_env_once{0};

// VEXA_BREAK_ON_OP_POS, read by the first start of the process while no position is set.
void read_break_env_once() {
    u8 expected = 0;
    if (!g_break_env_once.compare_exchange_strong(expected, 1)) return;
    if (g_break_on_op_pos.load(std::memory_order_relaxed) != kBreakUnset) return;
    const char* v = std::getenv("VEXA_BREAK_ON_OP_POS");
    if (!v || !*v) return;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end != v) g_break_on_op_pos.store(n, std::memory_order_relaxed);
}

const char* a2p_kind_text(u32 kind) {
    switch (kind) {
        case 3: return "idoubleNG->double";
        case 5: return "iboolNG->bool";
        default: return "active->passive";
    }
}

u8 a2p_severity(u32 kind) { return kind == 7 ? 3 : 4; }

u64 warnings_at_least(const GrowArray<PassiveWarning>& w, u8 severity) {
    u8 floor = severity < 4 ? severity : 4;
    u64 n = 0;
    for (u64 i = 0; i < w.size; ++i)
        if (a2p_severity(w.data[i].kind) >= floor) ++n;
    return n;
}

}  // namespace

void start_recording(u64 chunk_bytes, u8 reuse, u8 call_sites, u8 inputs_random, u8 switch_mask) {
    ThreadRecordingState& s = thread_state();
    if (s.context) return;

    u64 c = g_session_counter.load(std::memory_order_relaxed);
    for (;;) {
        if (c >= kMaxSessionGeneration) {
            s.err_sessions_exhausted = 1;
            return;
        }
        if (g_session_counter.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) break;
    }
    s.session_generation = c + 1;
    s.err_failure = 0;
    s.err_code_overflow = 0;
    s.err_scalar_tap = 0;
    s.err_frozen_uncaptured = 0;
    s.err_operand_class = 0;

    RecordingContext* ctx = context_new(chunk_bytes);
    if (!ctx) return;
    thread_exit_guard_arm();

    s.context = ctx;
    recording_open_count_up();
    ctx->tape.opt_slot_reuse = reuse;
    ctx->reuse_floor = reuse ? 0 : ~u64{0};
    ctx->tape.opt_call_sites = call_sites;
    ctx->tape.opt_inputs_random = inputs_random;
    ctx->tape.opt_switch_classes = switch_mask;

    dbg_registry_enter(ctx);
    // A start whose own allocations failed (the tape's first chunk) stays paused: it can only
    // stop with no tape.
    if (s.err_failure) note_recording_failure(1);
    else s.active = 1;
    diag_bind(&ctx->diag, nullptr, nullptr);
    VEXAPI_Ctl_DiagInitFromEnv();
    read_break_env_once();
    if (s.active) recording_count_up();
    cb_open_root(&ctx->tape);
}

void break_on_op_check(u64 position) {
    u64 b = g_break_on_op_pos.load(std::memory_order_relaxed);
    if (b == kBreakUnset || b != position) return;
    u64 scratch[4] = {position, 0, 0, 0};
    VEXAPI_Ctl_DebugStopHook(100, scratch);
}

void report_active_to_passive(u32 kind, const char* site, u64 line, u64 column, u64 count) {
    ThreadRecordingState& s = thread_state();
    if (s.active && s.context && site) {
        GrowArray<PassiveWarning>& w = s.context->warnings;
        bool found = false;
        for (u64 i = 0; i < w.size; ++i) {
            PassiveWarning& x = w.data[i];
            if (x.site == site && x.line == line && x.column == column) {
                x.count += count;
                found = true;
                break;
            }
        }
        if (!found) vec_push(w, PassiveWarning{site, line, column, count, kind});
    }
    if (s.a2p_handler) {
        s.a2p_handler(kind, s.a2p_user);
    } else {
        VEXAPI_Ctl_DebugStopHook(kind, nullptr);
    }
    if (s.break_on_bool_conversion) {
        std::fprintf(stderr, "VEXA-NG: Break on %s at %s:%llu:%llu\n", a2p_kind_text(kind),
                     site ? site : "<unknown>", static_cast<unsigned long long>(line),
                     static_cast<unsigned long long>(column));
    }
}

void tape_shrink_chunks(Tape* t) {
    for (u64 i = 0; i < t->chunks.size; ++i) {
        TapeChunk* ch = t->chunks.data[i];
        if (!ch || ch->capacity == 0 || ch->failed) continue;
        u64 s = ch->size, cap = ch->capacity;
        if (!(5 * s < 4 * cap) || s == cap) continue;
        if (s == 0) {
            block_release(ch->data, cap);
            ch->data = nullptr;
            ch->capacity = 0;
            continue;
        }
        // A kept block of about this size first (the last chunk of an earlier tape of the same
        // model, given back when that tape was freed): its pages are resident, where a fresh
        // block takes a page fault on every 4 KiB the copy writes. Counted as an allocation.
        u64 got = 0;
        auto* block = s + s / 8 >= kBlockPoolMinBytes ? static_cast<u8*>(block_pool_take(s, s + s / 8, &got)) : nullptr;
        if (block && engine_alloc_fault_injected()) {
            block_release(block, got);
            continue;  // left as it is, without an error
        }
        if (!block) block = static_cast<u8*>(engine_malloc(s));
        if (!block) continue;  // left as it is, without an error
        std::memcpy(block, ch->data, s);
        block_release(ch->data, cap);
        ch->data = block;
        ch->capacity = s;
    }
}

}  // namespace vexang

using namespace vexang;

namespace {

Tape* stop_recording() {
    ThreadRecordingState& s = thread_state();
    RecordingContext* ctx = s.context;
    if (!ctx) return nullptr;
    if (s.active) {
        s.active = 0;
        recording_count_down();
    }
    // A failure dropped an operation: no tape, whatever was cleared and resumed since, and the
    // error of that first failure stands for the caller to read.
    if (ctx->failure_code) restore_recording_failure(ctx->failure_code);
    if (DiagState* d = diag_bound_state()) {
        diag_close_owned_sink(d);
        diag_unbind();
    }
    Tape* sealed = nullptr;
    Tape* t = &ctx->tape;
    if (!s.err_failure) {
        print_marks_close(t);
        cb_seal_root(t);

        t->passive_warnings.size = 0;
        vec_reserve(t->passive_warnings, ctx->warnings.size);
        for (u64 i = 0; i < ctx->warnings.size; ++i) vec_push(t->passive_warnings, ctx->warnings.data[i]);

        if (t->per_op_site_ids.size == 0 && t->per_op_sites.size != 0) {
            u64 n = t->per_op_sites.size;
            vec_reserve(t->per_op_site_ids, n);
            for (u64 i = 0; i < n; ++i) {
                const CallSiteRecord* r = t->per_op_sites.data[i];
                vec_push(t->per_op_site_ids, r ? call_site_intern(t, r) : i32{-1});
            }
            if (t->per_op_site_ids.failed || t->per_op_site_ids.size != n) t->per_op_site_ids.size = 0;
        }
        if (t->call_site_rows.size) call_site_record_at(t, 0);
    }
    // A record that computes from a frozen leaf whose value the recording never kept: no tape.
    if (!s.err_failure && !frozen_planes_seal(t)) s.err_frozen_uncaptured = 1;
    if (!s.err_failure && !s.err_frozen_uncaptured) {
        tape_drop_recording_state(t);
        t->fast_limit = 0;
        tape_shrink_chunks(t);
        sealed = static_cast<Tape*>(malloc_or_fail(sizeof(Tape)));
        if (sealed) tape_move(sealed, t);
    }
    dbg_registry_leave();
    // The thread records nothing from here on: destroying a failed recording's tape runs its client
    // blocks' destructors, user code that may call the engine (a stop returns no tape, a start opens
    // a recording of its own) and must not reach the context being torn down.
    s.context = nullptr;
    recording_open_count_down();
    context_destroy(ctx, sealed ? 2 : 0);
    context_recycle(ctx);
    return sealed;
}

bool option_legal(u64 key, u64 value) {
    switch (key) {
        case 1: return (value & 15) == 0 && value >= 32 && value <= 0x40000000;
        case 2: case 3: case 4: return value <= 1;
        case 5: return value <= 3;
        default: return false;
    }
}

}  // namespace

extern "C" {

VEXAPI void VEXAPI_Ctl_StartRecording(void) { start_recording(kDefaultChunkBytes, 1, 0, 0, 0); }

VEXAPI void VEXAPI_Ctl_StartRecordingWithOptions(const RecordingOption* options, uint64_t count) {
    u64 chunk = kDefaultChunkBytes;
    u8 reuse = 1, sites = 0, random = 0, mask = 0;
    if (options) {
        for (u64 i = 0; i < count; ++i) {
            u64 k = options[i].key, v = options[i].value;
            if (!option_legal(k, v)) continue;
            switch (k) {
                case 1: chunk = v; break;
                case 2: reuse = v == 0; break;
                case 3: sites = v != 0; break;
                case 4: random = v != 0; break;
                case 5: mask = static_cast<u8>(v); break;
            }
        }
    }
    start_recording(chunk, reuse, sites, random, mask);
}

VEXAPI int VEXAPI_Ctl_RecordingOptionLegal(uint64_t key, uint64_t value) { return option_legal(key, value); }

VEXAPI Tape* VEXAPI_Ctl_StopRecording(void) { return stop_recording(); }

VEXAPI void VEXAPI_Ctl_SetCallSiteTracking(const void*, uint64_t) {}

VEXAPI void VEXAPI_Ctl_SetBreakOnOpPos(uint64_t position) {
    g_break_on_op_pos.store(position, std::memory_order_relaxed);
}

VEXAPI uint64_t VEXAPI_Ctl_GetBreakOnOpPos(void) { return g_break_on_op_pos.load(std::memory_order_relaxed); }

VEXAPI void VEXAPI_Ctl_SetCustomA2PHandler(VEXAPI_A2PHandler handler, void* user) {
    ThreadRecordingState& s = thread_state();
    s.a2p_handler = handler;
    s.a2p_user = handler ? user : nullptr;
}

VEXAPI void VEXAPI_Ctl_GetCustomA2PHandler(VEXAPI_A2PHandler* handler, void** user) {
    const ThreadRecordingState& s = thread_state();
    // Without a handler the default one is reported: the debug stop hook, which takes the kind.
    if (handler) *handler = s.a2p_handler ? s.a2p_handler : reinterpret_cast<VEXAPI_A2PHandler>(reinterpret_cast<void (*)()>(&VEXAPI_Ctl_DebugStopHook));
    if (user) *user = s.a2p_handler ? s.a2p_user : nullptr;
}

VEXAPI void VEXAPI_Ctl_SetBreakOnActiveBoolConversion(uint8_t on) { thread_state().break_on_bool_conversion = on; }

VEXAPI uint8_t VEXAPI_Ctl_A2PSeverityOf(uint32_t kind) { return a2p_severity(kind); }

VEXAPI uint64_t VEXAPI_Ctl_GetPassiveWarningsCount(void) {
    RecordingContext* c = thread_state().context;
    return c ? c->warnings.size : 0;
}

VEXAPI int VEXAPI_Ctl_GetPassiveWarning(uint64_t index, PassiveWarning* out) {
    RecordingContext* c = thread_state().context;
    if (!out || !c || index >= c->warnings.size) return 0;
    *out = c->warnings.data[index];
    return 1;
}

VEXAPI uint64_t VEXAPI_Ctl_GetPassiveWarningsCountAtLeast(uint8_t severity) {
    RecordingContext* c = thread_state().context;
    return c ? warnings_at_least(c->warnings, severity) : 0;
}

VEXAPI void VEXAPI_Ctl_ClearPassiveWarnings(void) {
    if (RecordingContext* c = thread_state().context) c->warnings.size = 0;
}

VEXAPI uint64_t VEXAPI_Ctl_GetTapePassiveWarningsCount(const Tape* tape) {
    return tape ? tape->passive_warnings.size : 0;
}

VEXAPI int VEXAPI_Ctl_GetTapePassiveWarning(const Tape* tape, uint64_t index, PassiveWarning* out) {
    if (!tape || !out || index >= tape->passive_warnings.size) return 0;
    *out = tape->passive_warnings.data[index];
    return 1;
}

VEXAPI uint64_t VEXAPI_Ctl_GetTapePassiveWarningsCountAtLeast(const Tape* tape, uint8_t severity) {
    return tape ? warnings_at_least(tape->passive_warnings, severity) : 0;
}

VEXAPI void VEXAPI_Ctl_ClearTapePassiveWarnings(Tape* tape) {
    if (!tape) return;
    tape->passive_warnings.size = 0;
    tape->warning_text.size = 0;
}

VEXAPI uint64_t VEXAPI_Ctl_MapChunkCount(void) {
    RecordingContext* c = active_recording_context();
    return c ? shadow_map_page_count(c->map) : 0;
}

VEXAPI uint64_t VEXAPI_Ctl_MapOpCount(void) { return ~uint64_t{0}; }

}  // extern "C"
