/*
 * Thin wrappers over Linux calls for page mappings and the thread id; a mapping goes from
 * pages_alloc, optionally through pages_make_executable, to pages_free with its size.
 */
#include "platform/platform.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vexang::platform {

void* pages_alloc(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void pages_free(void* p, size_t bytes) {
    if (p) munmap(p, bytes);
}

bool pages_make_executable(void* p, size_t bytes) {
    // Write access ends here, so the code must already be in place.
    if (mprotect(p, bytes, PROT_READ | PROT_EXEC) != 0) return false;
#if defined(__aarch64__)
    __builtin___clear_cache(static_cast<char*>(p), static_cast<char*>(p) + bytes);
#endif
    return true;
}

size_t page_size() {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : 4096;
}

uint64_t current_thread_id() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace vexang::platform
