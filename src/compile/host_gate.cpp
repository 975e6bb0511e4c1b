#include "compile/host_gate.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VEXA_HOST_X86 1
#endif
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace vexang {

namespace {

// Bit k is set once the notice of backend id k has been printed.
std::atomic<u32> g_notice_mask{0};

// Tests only: the AArch64 ids pass the gate on any host.
std::atomic<bool> g_test_pass_aarch64{false};

#if defined(VEXA_HOST_X86)

// Steps shared by both probes: enough CPUID leaves, OSXSAVE, then the XCR0 bits the operating
// system must have enabled. leaf1_ecx_extra: further CPUID.1:ECX bits that must be set.
bool os_saves_state(u32 xcr0_mask, u32 leaf1_ecx_extra) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    if (static_cast<int>(a) < 7) return false;
    __cpuid(1, a, b, c, d);
    if (!(c & (1u << 27))) return false;  // OSXSAVE: xgetbv is available
    if ((c & leaf1_ecx_extra) != leaf1_ecx_extra) return false;
    u32 lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    return (lo & xcr0_mask) == xcr0_mask;
}

u32 leaf7_ebx() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(7, 0, a, b, c, d);
    return b;
}

#endif

bool is_separator(char c) { return c == '\t' || c == ' ' || c == ','; }

}  // namespace

int parse_isa_disable_value(const char* value) {
    if (!value) return 0;
    int mask = 0;
    const char* p = value;
    while (*p) {
        while (*p && is_separator(*p)) ++p;
        const char* start = p;
        while (*p && !is_separator(*p)) ++p;
        const size_t n = static_cast<size_t>(p - start);
        if (n == 3 && std::memcmp(start, "all", 3) == 0) mask |= IsaDisableAvx2 | IsaDisableAvx512 | IsaDisableArm64;
        else if (n == 4 && std::memcmp(start, "avx2", 4) == 0) mask |= IsaDisableAvx2;
        else if (n == 6 && std::memcmp(start, "avx512", 6) == 0) mask |= IsaDisableAvx512;
        else if (n == 5 && std::memcmp(start, "arm64", 5) == 0) mask |= IsaDisableArm64;
    }
    if (mask & IsaDisableAvx2) mask |= IsaDisableAvx512;
    return mask;
}

int parse_isa_disable_env() { return parse_isa_disable_value(std::getenv("VEXANG_HOST_ISA_DISABLE")); }

int host_isa_disabled_mask() {
    static const int mask = parse_isa_disable_env();
    return mask;
}

bool host_has_avx2() {
    if (host_isa_disabled_mask() & IsaDisableAvx2) return false;
#if defined(VEXA_HOST_X86)
    // Every AVX2 kernel uses fused multiply-adds: FMA (bit 12) and AVX (bit 28) are required too.
    if (!os_saves_state(0x6, (1u << 12) | (1u << 28))) return false;
    return (leaf7_ebx() & (1u << 5)) != 0;
#else
    return false;
#endif
}

bool host_has_avx512() {
    if (host_isa_disabled_mask() & IsaDisableAvx512) return false;
#if defined(VEXA_HOST_X86)
    if (!os_saves_state(0xE6, 0)) return false;
    const u32 need = (1u << 16) | (1u << 17) | (1u << 31);  // F, DQ, VL
    return (leaf7_ebx() & need) == need;
#else
    return false;
#endif
}

bool host_has_aarch64() {
#if defined(__aarch64__)
    // The kernels are Advanced SIMD code.
    return (host_isa_disabled_mask() & IsaDisableArm64) == 0 && (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#else
    host_isa_disabled_mask();  // every query reads the switch at the latest here
    return false;
#endif
}

bool host_supports_backend(u32 id) {
    switch (backend_required_isa(id)) {
        case IsaAvx2: return host_has_avx2();
        case IsaAvx512: return host_has_avx512();
        case IsaAarch64: return host_has_aarch64();
        default: host_isa_disabled_mask(); return true;
    }
}

bool host_gate_backend(u32 id) {
    const IsaRequirement isa = backend_required_isa(id);
    if (isa == IsaAvx2 && !host_has_avx2()) {
        warn_backend_isa_once(id, "AVX2");
        return false;
    }
    if (isa == IsaAvx512 && !host_has_avx512()) {
        warn_backend_isa_once(id, "AVX-512 (F+DQ+VL)");
        return false;
    }
    // The AArch64 ids follow the Advanced SIMD probe and the "arm64" switch on an AArch64 host; any
    // other host refuses them here, before a segment is tried, so that the tape stays free for an
    // id this host runs.
    if (isa == IsaAarch64 && !host_has_aarch64() && !g_test_pass_aarch64.load(std::memory_order_relaxed)) {
        warn_backend_isa_once(id, "AArch64 Advanced SIMD");
        return false;
    }
    return true;
}

bool test_gate_passes_aarch64(bool on) { return g_test_pass_aarch64.exchange(on); }

bool backend_id_known(u32 id) {
    if (id < kBackendCount) return true;
    std::fprintf(stderr,
                 "[vexa] backend id %u is not a backend of this engine (engine %s has ids 0 to 23) - no kernels were "
                 "installed for it.\n[vexa] Those segments replay on the interpreter and stay untried: compile them "
                 "with one of the ids VEXAPI_CompileBackend lists.\n",
                 id, VEXAPI_Ctl_Version());
    std::fflush(stderr);
    return false;
}

void warn_backend_isa_once(u32 id, const char* isa_text) {
    if (id >= 32) return;  // no notice bit; every id with a requirement is below 24
    const u32 bit = u32{1} << id;
    u32 seen = g_notice_mask.load(std::memory_order_acquire);
    if (seen & bit) return;
    while (!g_notice_mask.compare_exchange_weak(seen, seen | bit, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
    }
    if (seen & bit) return;  // another thread claimed it first
    std::fprintf(stderr,
                 "[vexa] the %s backend needs a CPU with %s and this host does not have it (engine %s) - no "
                 "kernels were installed for it.\n[vexa] Those segments replay on the interpreter: identical "
                 "results, slower. Ask VEXAPI_Ctl_HostSupportsBackend() before selecting a vector backend, or "
                 "VEXAPI_Ctl_HostScalarJitBackend() for the one native to this host.\n",
                 backend_display_name(id), isa_text, VEXAPI_Ctl_Version());
    std::fflush(stderr);
}

}  // namespace vexang

extern "C" {

VEXAPI int VEXAPI_Ctl_HostSupportsBackend(uint32_t backend) {
    return vexang::host_supports_backend(backend) ? 1 : 0;
}

VEXAPI int VEXAPI_Ctl_HostScalarJitBackend(void) {
#if defined(__aarch64__)
    // The scalar JIT native to an AArch64 host is "arm64 scalar JIT".
    return vexang::host_has_aarch64() ? 17 : 0;
#else
    return vexang::host_has_avx2() ? 16 : 0;
#endif
}

}  // extern "C"
