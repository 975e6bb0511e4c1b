// The process-wide RecordingFlagRegistry: client flag bytes kept equal to whether any thread
// records, and the static initialisation that runs when the engine loads.
#include <cstdlib>
#include <mutex>
#include <utility>

#include "recording/grow_array.h"
#include "recording/process_locks.h"
#include "recording/runtime.h"
#include "recording/session.h"
#include "vexaNG/apiNG.h"

namespace vexang {

std::mutex g_debugger_registry_lock;
std::mutex g_transc_table_lock;
std::mutex g_forward_compile_lock;
std::mutex g_reverse_compile_lock;

std::atomic<u64> g_session_counter{0};

namespace {

struct RecordingFlagRegistry {
    GrowArray<u8*> flags;
    // Recursive: a failed growth of the flag list pauses the calling thread's recording, which
    // counts the recording down under this same lock.
    std::recursive_mutex lock;
    i32 count;
};

RecordingFlagRegistry* g_registry = nullptr;
std::once_flag g_registry_once;

void free_registry_at_exit() {
    RecordingFlagRegistry* r = g_registry;
    if (!r) return;
    std::lock_guard<std::recursive_mutex> g(r->lock);
    vec_free(r->flags);
}

RecordingFlagRegistry& registry() {
    std::call_once(g_registry_once, [] {
        // Never freed itself: flags may still be unregistered by exit handlers of other
        // libraries after ours; only the address array is released at exit.
        static RecordingFlagRegistry storage{};
        storage.count = 0;
        g_registry = &storage;
        std::atexit(free_registry_at_exit);
    });
    return *g_registry;
}

// Flag bytes are read without a lock by every thread (the client cells, the module): each write
// is a relaxed atomic byte store, each read a relaxed atomic byte load.
void store_flag(u8* flag, u8 value) { __atomic_store_n(flag, value, __ATOMIC_RELAXED); }

void write_all_flags(RecordingFlagRegistry& r, u8 value) {
    for (u64 i = 0; i < r.flags.size; ++i) store_flag(r.flags.data[i], value);
}

// Threads that hold a recording context, active or paused: the value cells' lifetime flag is 1
// while there is one, so that a cell made or destroyed in a paused stretch still reaches its
// thread's recording and clears its address there.
std::mutex g_open_lock;
i32 g_open_count = 0;

}  // namespace

void recording_count_up() {
    RecordingFlagRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.count += 1;
    if (r.count == 1) write_all_flags(r, 1);
}

void recording_count_down() {
    RecordingFlagRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.count -= 1;
    if (r.count == 0) write_all_flags(r, 0);
}

void recording_open_count_up() {
    std::lock_guard<std::mutex> g(g_open_lock);
    if (++g_open_count == 1) store_flag(&VEXAPI_cell_lifetime_flag, 1);
}

void recording_open_count_down() {
    std::lock_guard<std::mutex> g(g_open_lock);
    if (--g_open_count == 0) store_flag(&VEXAPI_cell_lifetime_flag, 0);
}

int recording_count() {
    RecordingFlagRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    return r.count;
}

// The engine's own recording flags, registered when the engine loads. The second is the exported
// byte that the client value cells test before they record (VEXAValues.h); their other byte, the
// lifetime flag, follows the open contexts above instead, and the first slot is a byte of its own.
inline constexpr int kEngineFlagCount = 29;
u8 g_engine_flags[kEngineFlagCount - 1];

namespace {

template <int I>
u8* engine_flag() {
    if constexpr (I == 1) return &VEXAPI_cell_record_flag;
    else if constexpr (I == 0) return &g_engine_flags[0];
    else return &g_engine_flags[I - 1];
}

template <int I>
void unregister_flag_at_exit() {
    VEXAPI_Ctl_UnregisterRecordingFlag(engine_flag<I>());
}

// Registers flags First .. First+Count-1, each with an exit handler that unregisters it again.
template <int First, int Count>
void register_batch() {
    [&]<int... I>(std::integer_sequence<int, I...>) {
        ((VEXAPI_Ctl_RegisterRecordingFlag(engine_flag<First + I>()),
          std::atexit(&unregister_flag_at_exit<First + I>)), ...);
    }(std::make_integer_sequence<int, Count>{});
}

void lock_exit_handler() {}

// Load order: 3 flags, debugger lock, 5 flags, constant-table lock, 19 flags, forward and reverse
// compile locks, 2 flags. No thread, file or environment variable is touched here.
struct EngineLoad {
    EngineLoad() {
        register_batch<0, 3>();
        std::atexit(lock_exit_handler);  // debugger-registry lock
        register_batch<3, 5>();
        std::atexit(lock_exit_handler);  // constant-table build lock
        register_batch<8, 19>();
        std::atexit(lock_exit_handler);  // forward compile lock
        std::atexit(lock_exit_handler);  // reverse compile lock
        register_batch<27, 2>();
    }
};
EngineLoad g_engine_load;

}  // namespace
}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI_DATA uint8_t VEXAPI_cell_lifetime_flag = 0;
VEXAPI_DATA uint8_t VEXAPI_cell_record_flag = 0;

VEXAPI void VEXAPI_Ctl_RegisterRecordingFlag(uint8_t* flag) {
    if (!flag) return;  // a null address could never be written
    RecordingFlagRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    vec_push(r.flags, flag);
    store_flag(flag, r.count > 0 ? 1 : 0);
}

VEXAPI void VEXAPI_Ctl_UnregisterRecordingFlag(const uint8_t* flag) {
    RecordingFlagRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    for (u64 i = 0; i < r.flags.size; ++i) {
        if (r.flags.data[i] == flag) {
            for (u64 j = i + 1; j < r.flags.size; ++j) r.flags.data[j - 1] = r.flags.data[j];
            r.flags.size -= 1;
            return;
        }
    }
}

}  // extern "C"
