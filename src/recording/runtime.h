// Per-thread recording state, the failure policy of the recording path and the engine's allocator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexang {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i32 = int32_t;
using i64 = int64_t;

struct RecordingContext;
struct DiagState;
struct RecordingThreadRecord;

using A2PHandler = void (*)(u32 kind, void* user);

struct ThreadRecordingState;

// The active byte and the context pointer of the thread state. Each reads as the plain value it
// holds; each write also sets the state's gate (ThreadRecordingState::gate), so that the gate
// equals the context while the byte is set and null otherwise after every write of either, by
// whatever code makes it.
struct ActiveByte {
    u8 value;
    operator u8() const { return value; }
    ActiveByte& operator=(const ActiveByte&) = delete;
    inline ActiveByte& operator=(u8 v);
};
struct ContextPointer {
    RecordingContext* value;
    operator RecordingContext*() const { return value; }
    RecordingContext* operator->() const { return value; }
    ContextPointer& operator=(const ContextPointer&) = delete;
    inline ContextPointer& operator=(RecordingContext* c);
};

// The failure error byte; each write also sets the state's unbind gate
// (ThreadRecordingState::unbind_gate), as the context pointer's writes do.
struct FailureByte {
    u8 value;
    operator u8() const { return value; }
    FailureByte& operator=(const FailureByte&) = delete;
    inline FailureByte& operator=(u8 v);
};

// One block per thread, all zero when the thread starts. Every export reads it first.
struct ThreadRecordingState {
    ActiveByte active;              // recording open and not paused
    u8 err_load_failed;             // reported as 4
    FailureByte err_failure;        // reported as 1
    u8 err_scalar_tap;              // reported as 6
    u8 err_code_overflow;           // reported as 2
    u8 err_sessions_exhausted;      // reported as 3
    ContextPointer context;         // from a successful start to its stop, also while paused
    u64 session_generation;         // 1 .. 16,777,215; 0 before the first recording
    A2PHandler a2p_handler;         // null means the default handler
    void* a2p_user;
    u8 break_on_bool_conversion;
    u8 counted_unregistered;        // records without a debugger record (pool exhausted)
    RecordingThreadRecord* debugger_record;  // 0 never registered; the value 1 marks pool exhaustion
    void* lm_solve_context;         // tape-free Levenberg-Marquardt solve, saved/restored per solve
    void* lm_block_context;         // Levenberg-Marquardt blocks during a replay
    DiagState* diag_state;          // bound at start, cleared at stop
    const u32* channel_mask;
    const u8* level_floors;
    u64 codegen[3];                 // soft-divide constant base, scratch base, spill base
    RecordingContext* gate;         // context while active, else null: written only by the two
                                    // fields' assignments above
    u8 err_frozen_uncaptured;       // reported as 7
    u8 err_operand_class;           // reported as 8
    RecordingContext* unbind_gate;  // context unless the failure byte is set (the recording active
                                    // or paused), else null: written only by the context's and the
                                    // failure byte's assignments
    RecordingContext* write_gate;   // context while active, kPausedWriteGate while paused and not
                                    // failed, else null: written only by the three assignments
};

// The write gate of a paused recording that has not failed: not a context (no context lies at
// the first page).
constexpr uintptr_t kPausedWriteGate = 1;

inline void write_gate_update(ThreadRecordingState* s) {
    RecordingContext* c = s->context.value;
    s->write_gate = !c ? nullptr : s->active.value ? c : s->err_failure.value ? nullptr
                                                    : reinterpret_cast<RecordingContext*>(kPausedWriteGate);
}

inline ActiveByte& ActiveByte::operator=(u8 v) {
    ThreadRecordingState* s =
        reinterpret_cast<ThreadRecordingState*>(reinterpret_cast<char*>(this) - offsetof(ThreadRecordingState, active));
    value = v;
    s->gate = v ? s->context.value : nullptr;
    write_gate_update(s);
    return *this;
}
inline ContextPointer& ContextPointer::operator=(RecordingContext* c) {
    ThreadRecordingState* s =
        reinterpret_cast<ThreadRecordingState*>(reinterpret_cast<char*>(this) - offsetof(ThreadRecordingState, context));
    value = c;
    s->gate = s->active.value ? c : nullptr;
    s->unbind_gate = s->err_failure.value ? nullptr : c;
    write_gate_update(s);
    return *this;
}
inline FailureByte& FailureByte::operator=(u8 v) {
    ThreadRecordingState* s = reinterpret_cast<ThreadRecordingState*>(reinterpret_cast<char*>(this) -
                                                                       offsetof(ThreadRecordingState, err_failure));
    value = v;
    s->unbind_gate = v ? nullptr : s->context.value;
    write_gate_update(s);
    return *this;
}

// Initial-exec: read with one segment-relative load instead of a __tls_get_addr call per export
// (the block is small enough for the static TLS room a dlopen-ed library gets).
extern constinit thread_local ThreadRecordingState g_thread_state [[gnu::tls_model("initial-exec")]];

inline ThreadRecordingState& thread_state() { return g_thread_state; }

// The thread's context when its recording is active, else null. Every recorder starts with it.
// One load: the gate is the context exactly while the active byte is set, since the byte and the
// context change only through their assignments, each of which recomputes the gate from both
// (the block starts all zero: inactive, no context, null gate). Paused, stopped and failed
// recordings (the byte cleared) read null; a start that sets the context first and the byte
// second, and a stop that clears them in the other order, read null in between.
inline RecordingContext* active_recording_context() { return g_thread_state.gate; }

// The context in which an address is cleared when its value dies or a constant is made there:
// the thread's recording, active or paused, unless it has failed (a failed recording stops with no
// tape, so its bindings no longer matter, and a code it formed may have no slot record). A pause
// keeps a recording's bindings as they are except for these: a value made or destroyed while its
// thread's recording is paused leaves no binding that a later value at the same memory could read.
// One load, as active_recording_context().
inline RecordingContext* lifetime_context() { return g_thread_state.unbind_gate; }

// Both in one load, for the exports that write at a client address: the context while the
// thread's recording is active (as active_recording_context()), kPausedWriteGate while it is
// paused and has not failed, else null. Such an export tests it once (one compare), so that its
// path with no recording open costs what it cost with the gate alone.
inline RecordingContext* write_gate() { return g_thread_state.write_gate; }

// The engine's allocator. Every allocation of the engine goes through it so that tests can make
// the n-th one fail; engine_free is the C allocator's free.
void* engine_malloc(size_t bytes);
void* engine_calloc(size_t count, size_t bytes);
void* engine_realloc(void* p, size_t bytes);
void engine_free(void* p);

// Test hook: the n-th engine allocation on the calling thread from now on returns null
// (1 = the next one); 0 disables. Returns the allocations seen since the last call.
u64 test_fail_nth_allocation(u64 n);

// Counts one allocation against the test hook without allocating; true when the hook says this
// allocation must fail. Allocations that bypass engine_malloc (pages from the platform layer)
// call it so that the hook reaches them too.
bool engine_alloc_fault_injected();

// Failure policy of the recording path.
void* malloc_or_fail(u64 bytes);   // on null: failure error + pause
void record_failure();             // failure error + pause
void record_code_overflow();       // code-overflow + failure errors + pause
// An operand of another value class than the op reads (a bool's address given as a double's):
// operand-class + failure errors + pause. Out of line, off the recorders' common paths.
[[gnu::cold, gnu::noinline]] void record_operand_class_refused();
void pause_by_failure();           // clears the active byte and counts the recording down
// The first failure of the thread's open recording, kept in its context (nothing without one):
// the error bytes can be cleared and the recording resumed, but a recording that dropped an
// operation never yields a tape. The stop sets the error bytes of that code again (restore), so
// that its caller reads why.
void note_recording_failure(u8 code);
void restore_recording_failure(u8 code);

// Process recording count; keeps every registered recording flag equal to (count > 0).
void recording_count_up();
void recording_count_down();
int recording_count();

// Threads holding a recording context, active or paused; keeps the value cells' lifetime flag
// (VEXAPI_cell_lifetime_flag) equal to (count > 0). Up when a start sets a thread's context, down
// when a stop or the thread's exit clears it.
void recording_open_count_up();
void recording_open_count_down();

// Arms the thread-exit handler of the calling thread; a thread that exits with an open
// recording then counts it down and frees its context.
void thread_exit_guard_arm();

}  // namespace vexang
