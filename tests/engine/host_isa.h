// The one question every test asks before it executes code of an instruction-set extension (AVX2 with
// FMA, AVX-512 F+DQ+VL, AArch64 Advanced SIMD): can this host run it? The answer comes from the
// engine's own probes, so VEXANG_HOST_ISA_DISABLE=avx512 (or avx2, arm64, all) makes every test
// behave as on a host without that set. A test that cannot run skips visibly with a message that
// starts with "[host-skip]"; the test command counts those lines at its end.
//
//   VEXA_REQUIRE_HOST(vexa_test::HostIsa::Avx512);   // whole test: GTEST_SKIP when missing
//   VEXA_REQUIRE_BACKEND(13);                         // whole test: the backend id's instruction set
//   if (!vexa_test::host_runs_backend(id)) continue; // one case of a table: prints a [host-skip] line
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "compile/backend_ids.h"
#include "compile/host_gate.h"

namespace vexa_test {

enum class HostIsa { Avx2, Avx512, Aarch64 };

inline const char* host_isa_name(HostIsa isa) {
    switch (isa) {
        case HostIsa::Avx2: return "AVX2+FMA";
        case HostIsa::Avx512: return "AVX-512 (F+DQ+VL)";
        default: return "AArch64 Advanced SIMD";
    }
}

inline bool host_has(HostIsa isa) {
    switch (isa) {
        case HostIsa::Avx2: return vexang::host_has_avx2();
        case HostIsa::Avx512: return vexang::host_has_avx512();
        default: return vexang::host_has_aarch64();
    }
}

// The instruction set a backend id's kernels need, or false when they need none.
inline bool backend_isa(vexang::u32 id, HostIsa* isa) {
    switch (vexang::backend_required_isa(id)) {
        case vexang::IsaAvx2: *isa = HostIsa::Avx2; return true;
        case vexang::IsaAvx512: *isa = HostIsa::Avx512; return true;
        case vexang::IsaAarch64: *isa = HostIsa::Aarch64; return true;
        default: return false;
    }
}

inline std::string host_skip_text(HostIsa isa, const std::string& what) {
    return "[host-skip] this host lacks " + std::string(host_isa_name(isa)) + (what.empty() ? "" : ": ") + what +
           " not run";
}

// For one case inside a test: true when the host runs the set; otherwise prints the [host-skip]
// line (seen in the test's output and counted) and returns false.
inline bool host_runs(HostIsa isa, const std::string& what = "") {
    if (host_has(isa)) return true;
    std::printf("%s\n", host_skip_text(isa, what).c_str());
    std::fflush(stdout);
    return false;
}

inline bool host_runs_backend(vexang::u32 id) {
    HostIsa isa;
    if (!backend_isa(id, &isa)) return true;
    return host_runs(isa, std::string("kernels of backend id ") + std::to_string(id));
}

// The same for a processor kind (the kind of the kernels a backend id makes).
inline bool kind_isa(vexang::u8 kind, HostIsa* isa) {
    for (vexang::u32 id = 0; id < vexang::kBackendCount; ++id)
        if (vexang::kBackendTable[id].generator != vexang::GenNone && vexang::kBackendTable[id].kind == kind)
            return backend_isa(id, isa);
    return false;
}

inline bool host_runs_kind(vexang::u8 kind) {
    HostIsa isa;
    if (!kind_isa(kind, &isa)) return true;
    return host_runs(isa, std::string("kernels of processor kind ") + std::to_string(kind));
}

}  // namespace vexa_test

#define VEXA_REQUIRE_HOST(isa)                                                                        \
    do {                                                                                              \
        if (!::vexa_test::host_has(isa)) GTEST_SKIP() << ::vexa_test::host_skip_text(isa, "this test"); \
    } while (0)

#define VEXA_REQUIRE_BACKEND(id)                                                                         \
    do {                                                                                                 \
        ::vexa_test::HostIsa vexa_isa_;                                                                  \
        if (::vexa_test::backend_isa((id), &vexa_isa_) && !::vexa_test::host_has(vexa_isa_))             \
            GTEST_SKIP() << ::vexa_test::host_skip_text(vexa_isa_, "kernels of backend id " + std::to_string(id)); \
    } while (0)

// A tool the test needs (GNU as or objdump of another target) is not installed.
#define VEXA_SKIP_FOR_TOOL(tool) GTEST_SKIP() << "[host-skip] this host lacks " << (tool) << ": not run"
