#include "compile/forward_drivers.h"

#include <atomic>

namespace vexang {

namespace {

// Indexed by backend id; null where the compile API has no driver to call.
std::atomic<ForwardCompileDriver> g_drivers[kBackendCount] = {
    nullptr,                      // 0 scalar C (C++ source path)
    nullptr,                      // 1 AVX2 C
    nullptr,                      // 2 AVX-512 C
    compile_segment_avx2_asm,     // 3 AVX2 assembly
    compile_segment_avx512_asm,   // 4 AVX-512 assembly
    compile_segment_avx2_asm,     // 5 AVX2 assembly f32
    compile_segment_avx512_asm,   // 6 AVX-512 assembly f32
    compile_segment_arm64_asm,    // 7 arm64 NEON assembly
    compile_segment_arm64_asm,    // 8 arm64 NEON assembly f32
    nullptr,                      // 9 PTX fp64
    nullptr,                      // 10 PTX fp32
    nullptr,                      // 11 scalar C (kmask)
    nullptr,                      // 12 AVX2 C (kmask)
    compile_segment_x64_jit,      // 13 AVX2 JIT
    compile_segment_avx512_jit,   // 14 AVX-512 JIT
    compile_segment_arm64_jit,    // 15 arm64 NEON JIT
    compile_segment_x64_jit,      // 16 x64 scalar JIT
    compile_segment_arm64_jit,    // 17 arm64 scalar JIT
    nullptr,                      // 18 scalar C f32
    nullptr,                      // 19 AVX2 C f32
    nullptr,                      // 20 AVX-512 C f32
    compile_segment_x64_jit,      // 21 AVX2 JIT f32
    compile_segment_avx512_jit,   // 22 AVX-512 JIT f32
    compile_segment_arm64_jit,    // 23 arm64 NEON JIT f32
};

bool has_driver(u32 id) {
    const BackendGenerator g = backend_generator(id);
    return g != GenNone && g != GenCPack;
}

}  // namespace

ForwardCompileDriver forward_driver(u32 backend_id) {
    return has_driver(backend_id) ? g_drivers[backend_id].load(std::memory_order_acquire) : nullptr;
}

ForwardCompileDriver set_forward_driver(u32 backend_id, ForwardCompileDriver driver) {
    if (!has_driver(backend_id)) return nullptr;
    return g_drivers[backend_id].exchange(driver, std::memory_order_acq_rel);
}

}  // namespace vexang
