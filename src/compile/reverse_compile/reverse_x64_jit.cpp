// The reverse kernel compiler of the x86-64 machine-code generator (backend ids 13, 16 and 21):
// four cache registers 10 to 13, the guard's mask in register 15, chunked at the kernel chunk limit.
#include "codegen/codegen_context.h"
#include "compile/reverse_compile/reverse_walk.h"
#include "processor/x86/bin_avx2_processor.h"

namespace vexang {

namespace reverse_detail {

// Fills in what the shared reverse_detail templates need to know about BinAvx2F64Processor. Its
// emit hook hands each decoded entry to emit_adjoint_x64_jit, which forwards to emit_adjoint_t, so
// the specialization must stand ahead of the functions below that instantiate those templates.
template <>
struct GenTraits<BinAvx2F64Processor> {
    // First register and count belong together: 10 + 4 - 1 = 13 is the last cache register, which
    // leaves 15 free for the guard mask within the 16 value registers.
    static constexpr u32 kCacheFirst = 10;
    static constexpr i32 kCacheCount = 4;
    static constexpr u16 kGuardMaskReg = 15;
    static constexpr u32 kValueRegisters = 16;
    static constexpr bool kChunks = true;
    // The integer index of an array read.
    static void load_index(BinAvx2F64Processor& g, u16 d, u64 slot, u32 bank) { g.load_v(d, slot, bank); }
    static bool failed(const BinAvx2F64Processor& g) { return g.failed != 0; }
    static void prepare(BinAvx2F64Processor& p, u8 kind) {
        p.set_chunk_limit(kernel_chunk_bytes());
        p.exp_base = 1;
        p.log_base = 81;
        p.pow_base = 181;
        p.hyperbolic_base = 373;
        p.erf_base = 473;
        p.trig_base = 1249;
        p.inverse_trig_base = 5413;
        p.atan2_cbrt_base = 5713;
        p.inverse_hyperbolic_base = 5609;
        p.divide_base = 5953;
        p.set_scratch_base(8);
        // Kind 20 selects the scalar scratch and spill bases for soft division; the constant base
        // is the same in both cases.
        const bool scalar = kind == 20;
        set_codegen_tls_context(kSoftDivideConstBase, scalar ? kSoftDivideScratchBaseScalar : kSoftDivideScratchBase,
                                scalar ? kSoftDivideSpillBaseScalar : kSoftDivideSpillBase);
    }
    static bool emit(ReverseEmitContext<BinAvx2F64Processor>* ctx, const DecodedEntry* e) {
        return emit_adjoint_x64_jit(ctx, e);
    }
};

}  // namespace reverse_detail

void guard_zero_adjoint(ReverseEmitContext<BinAvx2F64Processor>* ctx, u16 reg) { reverse_detail::guard_t(ctx, reg); }

// The false form of accumulate_t works from reg, so the two product operands are passed as 0. Any
// non-zero guarded value turns the guard on.
void accumulate_adjoint_x64_jit(ReverseEmitContext<BinAvx2F64Processor>* ctx, u64 code, u16 reg, u8 guarded) {
    reverse_detail::accumulate_t<BinAvx2F64Processor, false>(ctx, code, reg, 0, 0, guarded != 0);
}

// The true form takes its operands from b and c and leaves reg at 0. Unlike the single-register
// form, it offers no choice: the guard is on for each product.
void accumulate_adjoint_product_x64_jit(ReverseEmitContext<BinAvx2F64Processor>* ctx, u64 code, u16 b, u16 c) {
    reverse_detail::accumulate_t<BinAvx2F64Processor, true>(ctx, code, 0, b, c, true);
}

bool emit_adjoint_x64_jit(ReverseEmitContext<BinAvx2F64Processor>* ctx, const DecodedEntry* e) {
    return reverse_detail::emit_adjoint_t(ctx, e);
}

bool compile_reverse_segment_x64_jit(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                     BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes,
                                     u8 tag, u8 kind) {
    return reverse_detail::compile_reverse_t<BinAvx2F64Processor>(tape, table, segment, live, carried, analysis,
                                                                 tape_bytes, tag, kind);
}

}  // namespace vexang
