// Linked into test programs built with instruction-set flags: on a host without those instruction
// sets the program exits at once, before any code built with them runs, and lists no tests.
#include <unistd.h>

#include <cstdio>

namespace {

__attribute__((constructor(101))) void leave_unless_supported() {
    __builtin_cpu_init();
#if defined(VEXA_GUARD_AVX512)
    const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                    __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma");
#else
    const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    if (!ok) {
        std::fputs("host lacks the instruction sets this test program is built for; nothing runs\n", stderr);
        _exit(0);
    }
}

}  // namespace
