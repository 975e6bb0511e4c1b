// The engine's small platform layer (Linux): memory pages, the calling thread's id.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexang::platform {

// Zero-filled read/write pages, committed lazily; null on failure.
void* pages_alloc(size_t bytes);
void pages_free(void* p, size_t bytes);
// Changes a mapping to read+execute (true on success); instruction-cache sync where needed.
bool pages_make_executable(void* p, size_t bytes);
size_t page_size();

uint64_t current_thread_id();

}  // namespace vexang::platform
