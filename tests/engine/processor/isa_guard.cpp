// Linked into test programs built with instruction-set flags: on a host without those instruction
// sets the program exits at once, before any code built with them runs, and lists no tests. Run
// for any test (its host check, a ctest test of its own, among them), it reports the skip: exit 77
// and the "[host-skip]" line the test command counts.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "compile/host_gate.h"

namespace {

__attribute__((constructor(101))) void leave_unless_supported(int argc, char** argv, char**) {
#if defined(VEXA_GUARD_AVX512)
    const bool ok = vexang::host_has_avx512() && vexang::host_has_avx2();
    const char* isa = "AVX-512 (F+DQ+VL)";
#else
    const bool ok = vexang::host_has_avx2();
    const char* isa = "AVX2+FMA";
#endif
    if (ok) return;
    // Listing its tests, the program lists none; asked to run any (its host check, or tests listed
    // on a host that had the instruction sets), it reports the skip.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
    std::printf("[host-skip] this host lacks %s: %s not run\n", isa, argc > 0 ? argv[0] : "this program");
    std::fflush(stdout);
    _exit(listing ? 0 : 77);
}

}  // namespace
