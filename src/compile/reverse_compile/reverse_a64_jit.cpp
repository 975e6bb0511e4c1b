// The reverse kernel compiler of the AArch64 machine-code generator (backend ids 15, 17 and 23):
// sixteen cache registers v16 to v31, the guard's mask in v15 (also the generator's scratch in
// reverse kernels), chunked at the kernel chunk limit.
#include "codegen/codegen_context.h"
#include "compile/a64_driver.h"
#include "compile/reverse_compile/reverse_walk.h"
#include "processor/a64/bin_arm64_processor.h"

namespace vexang {

namespace reverse_detail {

template <>
struct GenTraits<BinArm64F64Processor> {
    static constexpr u32 kCacheFirst = 16;
    static constexpr i32 kCacheCount = 16;
    static constexpr u16 kGuardMaskReg = 15;
    static constexpr u32 kValueRegisters = 32;
    static constexpr bool kChunks = true;
    // The integer index of an array read.
    static void load_index(BinArm64F64Processor& g, u16 d, u64 slot, u32 bank) { g.load_v(d, slot, bank); }
    static bool failed(const BinArm64F64Processor& g) { return g.failed != 0; }
    static void prepare(BinArm64F64Processor& p, u8) {
        p.reverse_kernel = 1;
        p.set_chunk_limit(kernel_chunk_bytes());
        for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];
        set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    }
    static bool emit(ReverseEmitContext<BinArm64F64Processor>* ctx, const DecodedEntry* e) {
        return emit_adjoint_arm64_jit(ctx, e);
    }
};

}  // namespace reverse_detail

void guard_zero_adjoint(ReverseEmitContext<BinArm64F64Processor>* ctx, u16 reg) { reverse_detail::guard_t(ctx, reg); }

void accumulate_adjoint_arm64_jit(ReverseEmitContext<BinArm64F64Processor>* ctx, u64 code, u8 reg, u8 guarded) {
    reverse_detail::accumulate_t<BinArm64F64Processor, false>(ctx, code, reg, 0, 0, guarded != 0);
}

void accumulate_adjoint_product_arm64_jit(ReverseEmitContext<BinArm64F64Processor>* ctx, u64 code, u8 b, u8 c) {
    reverse_detail::accumulate_t<BinArm64F64Processor, true>(ctx, code, 0, b, c, true);
}

bool emit_adjoint_arm64_jit(ReverseEmitContext<BinArm64F64Processor>* ctx, const DecodedEntry* e) {
    return reverse_detail::emit_adjoint_t(ctx, e);
}

bool compile_reverse_segment_arm64_jit(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                       BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes,
                                       u8 tag, u8 kind) {
    return reverse_detail::compile_reverse_t<BinArm64F64Processor>(tape, table, segment, live, carried, analysis,
                                                                  tape_bytes, tag, kind);
}

}  // namespace vexang
