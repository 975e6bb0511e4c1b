// The reverse kernel compiler of the AVX-512 machine-code generator (backend ids 14 and 22):
// sixteen cache registers 16 to 31, the guard's mask in mask register 6, no chunks; the generator's
// reverse flag moves the scratch of fabs_, neg and load_bool to zmm15 so that zmm0 keeps the
// incoming adjoint.
#include "codegen/codegen_context.h"
#include "compile/avx512_driver.h"
#include "compile/reverse_compile/reverse_walk.h"
#include "processor/avx512/bin_avx512_processor.h"

namespace vexang {

namespace reverse_detail {

template <>
struct GenTraits<BinAvx512F64Processor> {
    static constexpr u32 kCacheFirst = 16;
    static constexpr i32 kCacheCount = 16;
    static constexpr u16 kGuardMaskReg = 6;
    static constexpr u32 kValueRegisters = 32;
    static constexpr bool kChunks = false;
    static constexpr bool kIntegerBlend = true;
    // The integer index of an array read.
    static void load_index(BinAvx512F64Processor& g, u16 d, u64 slot, u32 bank) { g.load_v(d, slot, bank); }
    static bool failed(const BinAvx512F64Processor& g) { return g.failed != 0; }
    static void prepare(BinAvx512F64Processor& p, u8) {
        prepare_avx512_processor(p);
        p.reverse_kernel = 1;
    }
    static bool emit(ReverseEmitContext<BinAvx512F64Processor>* ctx, const DecodedEntry* e) {
        return emit_adjoint_avx512_jit(ctx, e);
    }
};

}  // namespace reverse_detail

void guard_zero_adjoint(ReverseEmitContext<BinAvx512F64Processor>* ctx, u16 reg) { reverse_detail::guard_t(ctx, reg); }

void accumulate_adjoint_avx512_jit(ReverseEmitContext<BinAvx512F64Processor>* ctx, u64 code, u16 reg, u8 guarded) {
    reverse_detail::accumulate_t<BinAvx512F64Processor, false>(ctx, code, reg, 0, 0, guarded != 0);
}

void accumulate_adjoint_product_avx512_jit(ReverseEmitContext<BinAvx512F64Processor>* ctx, u64 code, u16 b, u16 c) {
    reverse_detail::accumulate_t<BinAvx512F64Processor, true>(ctx, code, 0, b, c, true);
}

bool emit_adjoint_avx512_jit(ReverseEmitContext<BinAvx512F64Processor>* ctx, const DecodedEntry* e) {
    return reverse_detail::emit_adjoint_t(ctx, e);
}

bool compile_reverse_segment_avx512_jit(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                        BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes,
                                        u8 tag, u8 kind) {
    return reverse_detail::compile_reverse_t<BinAvx512F64Processor>(tape, table, segment, live, carried, analysis,
                                                                   tape_bytes, tag, kind);
}

}  // namespace vexang
