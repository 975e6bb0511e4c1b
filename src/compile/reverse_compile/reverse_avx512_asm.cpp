// The reverse kernel compiler of the AVX-512 assembly text generator (backend ids 4 and 6): sixteen
// cache registers 16 to 31, the guard's mask in k6, no chunks; the generator's reverse flag moves
// load_bool's widening register to zmm15 so that zmm0 keeps the incoming adjoint. The kernel is
// installed through the system compiler driver.
#include "codegen/codegen_context.h"
#include "compile/reverse_compile/reverse_walk.h"
#include "processor/asm_x86/asm_avx512_processor.h"

namespace vexang {

namespace reverse_detail {

template <>
struct GenTraits<AsmAvx512F64Processor> {
    static constexpr u32 kCacheFirst = 16;
    static constexpr i32 kCacheCount = 16;
    static constexpr u16 kGuardMaskReg = 6;
    static constexpr u32 kValueRegisters = 32;
    static constexpr bool kChunks = false;
    static constexpr bool kIntegerBlend = true;
    // The integer index of an array read.
    static void load_index(AsmAvx512F64Processor& g, u16 d, u64 slot, u32 bank) { g.load_v(d, slot, bank); }
    static bool failed(const AsmAvx512F64Processor& g) { return g.unsupported != 0; }
    static void prepare(AsmAvx512F64Processor& p, u8) {
        constexpr u64 kGroupBases[10] = {1, 81, 181, 373, 473, 1249, 5413, 5713, 5609, 5953};
        for (int i = 0; i < 10; ++i) p.group_base[i] = kGroupBases[i];
        p.scratch_base = 8;
        p.reverse_kernel = 1;
        set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    }
    static bool emit(ReverseEmitContext<AsmAvx512F64Processor>* ctx, const DecodedEntry* e) {
        return emit_adjoint_avx512_asm(ctx, e);
    }
};

}  // namespace reverse_detail

void guard_zero_adjoint(ReverseEmitContext<AsmAvx512F64Processor>* ctx, u16 reg) { reverse_detail::guard_t(ctx, reg); }

void accumulate_adjoint_avx512_asm(ReverseEmitContext<AsmAvx512F64Processor>* ctx, u64 code, u16 reg, u8 guarded) {
    reverse_detail::accumulate_t<AsmAvx512F64Processor, false>(ctx, code, reg, 0, 0, guarded != 0);
}

void accumulate_adjoint_product_avx512_asm(ReverseEmitContext<AsmAvx512F64Processor>* ctx, u64 code, u16 b, u16 c) {
    reverse_detail::accumulate_t<AsmAvx512F64Processor, true>(ctx, code, 0, b, c, true);
}

bool emit_adjoint_avx512_asm(ReverseEmitContext<AsmAvx512F64Processor>* ctx, const DecodedEntry* e) {
    return reverse_detail::emit_adjoint_t(ctx, e);
}

bool compile_reverse_segment_avx512_asm(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                        BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes,
                                        u8 tag, u8 kind) {
    return reverse_detail::compile_reverse_t<AsmAvx512F64Processor>(tape, table, segment, live, carried, analysis,
                                                                   tape_bytes, tag, kind);
}

}  // namespace vexang
