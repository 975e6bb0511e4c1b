// Thread state, failure policy, allocator, pause/resume and version queries.
#include "recording/runtime.h"

#include <atomic>
#include <cstdlib>

#include "recording/recording_context.h"
#include "recording/session.h"
#include "vexaNG/apiNG.h"

namespace vexang {

// Keeps each thread's recording state and moves it between active, paused and failed. Allocations
// pass a per-thread fault counter; a null in malloc_or_fail, a code overflow or a refused operand
// sets error bytes, stores the first failure code in the context and pauses. Clearing the errors
// permits a resume, but the stored code outlasts both. Each change of the active byte here is
// paired with a change of the process count, which drives the registered flags.
constinit thread_local ThreadRecordingState g_thread_state [[gnu::tls_model("initial-exec")]]{};

namespace {

// Allocation-failure injection for tests, per thread.
struct AllocFailHook {
    u64 countdown;  // 0 = off; 1 = fail the next allocation
    u64 seen;
};
constinit thread_local AllocFailHook t_alloc_hook{};

inline bool alloc_should_fail() {
    AllocFailHook& h = t_alloc_hook;
    ++h.seen;
    // With a countdown of 2, the first call lowers it to 1 and passes, the second reaches 0 and
    // fails, and later calls pass because 0 means off.
    if (h.countdown == 0) return false;
    if (--h.countdown == 0) return true;
    return false;
}

}  // namespace

void* engine_malloc(size_t bytes) {
    if (alloc_should_fail()) return nullptr;
    // malloc(0) may return null, which callers would take for a failure, so one byte is requested.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void* engine_calloc(size_t count, size_t bytes) {
    if (alloc_should_fail()) return nullptr;
    if (count == 0 || bytes == 0) return std::calloc(1, 1);
    return std::calloc(count, bytes);
}

void* engine_realloc(void* p, size_t bytes) {
    // An injected failure leaves p allocated and still owned by the caller, as a real realloc
    // failure does.
    if (alloc_should_fail()) return nullptr;
    return std::realloc(p, bytes == 0 ? 1 : bytes);
}

void engine_free(void* p) { std::free(p); }

bool engine_alloc_fault_injected() { return alloc_should_fail(); }

u64 test_fail_nth_allocation(u64 n) {
    u64 seen = t_alloc_hook.seen;
    t_alloc_hook.countdown = n;
    t_alloc_hook.seen = 0;
    return seen;
}

void pause_by_failure() {
    ThreadRecordingState& s = g_thread_state;
    // A second failure while already paused must not lower the process count again.
    if (s.active) {
        s.active = 0;
        recording_count_down();
    }
}

void note_recording_failure(u8 code) {
    RecordingContext* c = g_thread_state.context;
    if (c && !c->failure_code) c->failure_code = code;
}

void restore_recording_failure(u8 code) {
    // The error bytes say that first failure alone: a later failure's bytes (an operand-class error
    // after a clear and a resume) would outrank it in VEXAPI_Ctl_GetLastError.
    ThreadRecordingState& s = g_thread_state;
    s.err_load_failed = 0;
    s.err_scalar_tap = 0;
    s.err_frozen_uncaptured = 0;
    s.err_sessions_exhausted = 0;
    // Code 1 sets neither specific byte, so err_failure alone is reported.
    s.err_code_overflow = code == 2;
    s.err_operand_class = code == 8;
    s.err_failure = 1;
}

void record_failure() {
    // Set before the pause, so write_gate goes from the context straight to null without passing
    // through kPausedWriteGate.
    g_thread_state.err_failure = 1;
    note_recording_failure(1);
    pause_by_failure();
}

void record_code_overflow() {
    g_thread_state.err_code_overflow = 1;
    g_thread_state.err_failure = 1;
    note_recording_failure(2);
    pause_by_failure();
}

void record_operand_class_refused() {
    g_thread_state.err_operand_class = 1;
    g_thread_state.err_failure = 1;
    note_recording_failure(8);
    pause_by_failure();
}

void* malloc_or_fail(u64 bytes) {
    // Matters where size_t is 32 bits: a request of 2^32 + 16 bytes would otherwise be cut to 16
    // by the cast.
    if (bytes > SIZE_MAX) {
        record_failure();
        return nullptr;
    }
    void* p = engine_malloc(static_cast<size_t>(bytes));
    if (!p) record_failure();
    return p;
}

namespace {

// A thread that exits with an open recording must not leave the recording flags set or leak
// its context: this guard, armed at the first start on a thread, discards such a recording.
struct ThreadExitGuard {
    bool armed = false;
    ~ThreadExitGuard() {
        ThreadRecordingState& s = g_thread_state;
        if (s.active) {
            s.active = 0;
            recording_count_down();
        }
        if (s.context) {
            RecordingContext* ctx = s.context;
            // Cleared before the discard, so code run during the teardown finds no open recording
            // on this thread.
            s.context = nullptr;
            recording_open_count_down();
            context_discard(ctx);
        }
    }
};
thread_local ThreadExitGuard t_exit_guard;

}  // namespace

// The first use in a thread constructs the guard and registers its destructor; the stored value is
// not read.
void thread_exit_guard_arm() { t_exit_guard.armed = true; }

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI int VEXAPI_Ctl_GetLastError(void) {
    const ThreadRecordingState& s = g_thread_state;
    // The order is the priority: an overflow also sets err_failure, so 2 and 8 must be tested
    // before 1.
    if (s.err_sessions_exhausted) return 3;
    if (s.err_code_overflow) return 2;
    if (s.err_load_failed) return 4;
    if (s.err_frozen_uncaptured) return 7;
    if (s.err_operand_class) return 8;
    if (s.err_failure) return 1;
    if (s.err_scalar_tap) return 6;
    return 0;
}

VEXAPI void VEXAPI_Ctl_ClearError(void) {
    ThreadRecordingState& s = g_thread_state;
    s.err_load_failed = 0;
    // Reopens the unbind gate and permits a resume, but does not itself resume.
    s.err_failure = 0;
    s.err_scalar_tap = 0;
    s.err_frozen_uncaptured = 0;
    s.err_operand_class = 0;
    s.err_code_overflow = 0;
    s.err_sessions_exhausted = 0;
}

VEXAPI int VEXAPI_Ctl_IsRecording(void) {
    const ThreadRecordingState& s = g_thread_state;
    return s.context != nullptr && s.active != 0;
}

VEXAPI int VEXAPI_Ctl_IsRecordingOpen(void) { return g_thread_state.context != nullptr; }

VEXAPI void VEXAPI_Ctl_PauseRecording(void) {
    ThreadRecordingState& s = g_thread_state;
    if (s.context && s.active) {
        s.active = 0;
        recording_count_down();
    }
}

VEXAPI void VEXAPI_Ctl_ResumeRecording(void) {
    ThreadRecordingState& s = g_thread_state;
    // After a failure this does nothing until the error is cleared.
    if (s.context && !s.active && !s.err_failure) {
        s.active = 1;
        recording_count_up();
    }
}

VEXAPI const char* VEXAPI_Ctl_Version(void) { return "2.22.1"; }
VEXAPI int VEXAPI_Ctl_AbiRevision(void) { return 3; }
VEXAPI int VEXAPI_Ctl_IRVersion(void) { return 20; }

VEXAPI void VEXAPI_Ctl_ReleaseMem(const void* p) { engine_free(const_cast<void*>(p)); }

VEXAPI uint64_t VEXAPI_Ctl_Test_GetSessionGen(void) { return g_thread_state.session_generation; }

VEXAPI void VEXAPI_Ctl_Test_SetSessionCounter(uint64_t value) {
    // The next start takes value + 1, so storing 41 yields generation 42; at kMaxSessionGeneration
    // or above, starts are refused.
    g_session_counter.store(value, std::memory_order_relaxed);
}

}  // extern "C"
