// The reverse kernel compiler of the C++ source generator (backend ids 0, 1, 2, 11, 12, 18, 19,
// 20): sixteen cache registers 16 to 31, the guard's mask in mask register 6, no chunks.
#include "codegen/codegen_context.h"
#include "compile/reverse_compile/reverse_walk.h"
#include "processor/c_pack/c_pack_compile.h"
#include "processor/c_pack/c_pack_processor.h"

namespace vexang {

namespace reverse_detail {

template <>
struct GenTraits<CPackProcessor> {
    static constexpr u32 kCacheFirst = 16;
    static constexpr i32 kCacheCount = 16;
    static constexpr u16 kGuardMaskReg = 6;
    static constexpr u32 kValueRegisters = 32;
    static constexpr bool kChunks = false;
    // The integer index of an array read.
    static void load_index(CPackProcessor& g, u16 d, u64 slot, u32 bank) { g.load_int(d, slot, bank); }
    static bool failed(const CPackProcessor& g) { return g.unsupported != 0; }
    static void prepare(CPackProcessor& p, u8) {
        for (int i = 0; i < 10; ++i) p.group_base[i] = processor::kCPackGroupBase[i];
        p.scratch_base = processor::kCPackScratchBase;
        set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    }
    static bool emit(ReverseEmitContext<CPackProcessor>* ctx, const DecodedEntry* e) { return emit_adjoint_c(ctx, e); }
};

}  // namespace reverse_detail

void guard_zero_adjoint(ReverseEmitContext<CPackProcessor>* ctx, u16 reg) { reverse_detail::guard_t(ctx, reg); }

void accumulate_adjoint_c(ReverseEmitContext<CPackProcessor>* ctx, u64 code, u16 reg, u8 guarded) {
    reverse_detail::accumulate_t<CPackProcessor, false>(ctx, code, reg, 0, 0, guarded != 0);
}

void accumulate_adjoint_product_c(ReverseEmitContext<CPackProcessor>* ctx, u64 code, u16 b, u16 c) {
    reverse_detail::accumulate_t<CPackProcessor, true>(ctx, code, 0, b, c, true);
}

bool emit_adjoint_c(ReverseEmitContext<CPackProcessor>* ctx, const DecodedEntry* e) {
    return reverse_detail::emit_adjoint_t(ctx, e);
}

bool compile_reverse_segment_c(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                               BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes, u8 tag,
                               u8 kind) {
    return reverse_detail::compile_reverse_t<CPackProcessor>(tape, table, segment, live, carried, analysis,
                                                            tape_bytes, tag, kind);
}

}  // namespace vexang
