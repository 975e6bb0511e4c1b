// What this host can run: the AVX2 and AVX-512 probes, the VEXANG_HOST_ISA_DISABLE switch that
// pretends an instruction set is missing, and the gate every compile entry point passes first.
#pragma once

#include "compile/backend_ids.h"

namespace vexang {

// Flags of the disable mask.
enum : int {
    IsaDisableAvx2 = 1,
    IsaDisableAvx512 = 2,
    IsaDisableArm64 = 4,
};

// The mask a VEXANG_HOST_ISA_DISABLE value stands for (null or empty: 0). Tokens are separated by
// tab, space or comma and compared exactly: "all", "avx2", "avx512", "arm64"; others are ignored.
// Disabling AVX2 disables AVX-512 too.
int parse_isa_disable_value(const char* value);
// The mask of the current environment value.
int parse_isa_disable_env();
// The mask read from the environment at the first call in the process (thread-safe); the same
// value for the rest of the process.
int host_isa_disabled_mask();

// Probes run on every call (only the disable mask is cached). AVX2 includes FMA; AVX-512 means
// the F, DQ and VL subsets with the operating system saving the ZMM and opmask state. Always false
// on a host that is not x86-64.
bool host_has_avx2();
bool host_has_avx512();
// True on an AArch64 host unless "arm64" is disabled; false everywhere else.
bool host_has_aarch64();

// Whether this host can run kernels of the id (ids without a requirement: always).
bool host_supports_backend(u32 id);

// False when the id needs AVX2, AVX-512 or AArch64 and the host lacks it (after the once-per-id
// notice); true otherwise (ids above 23 included).
bool host_gate_backend(u32 id);

// Tests only: while on, the AArch64 ids pass the gate on any host (a test's stand-in driver under
// such an id then runs everywhere). Returns the previous setting.
bool test_gate_passes_aarch64(bool on);

// Whether the id is one of the table's 0 to 23; for any other, says so on standard error (at
// every call: the id is named, so no mask bit can stand for it) and gives false.
bool backend_id_known(u32 id);

// Prints the missing-instruction-set notice of the id to standard error, at most once per id per
// process, however many threads ask.
void warn_backend_isa_once(u32 id, const char* isa_text);

}  // namespace vexang
