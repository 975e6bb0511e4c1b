// The records a reverse (adjoint) kernel compiler shares with its adjoint rules and accumulation
// helpers: the adjoint register cache, the emit context, the backward op cursor; and the members
// of the two generators that compile reverse kernels here (x86-64 machine code, C++ source).
#pragma once

#include "compile/reverse_kernel_tables.h"
#include "recording/tape.h"

namespace vexang {

class BinAvx2F64Processor;
class BinAvx512F64Processor;
class BinArm64F64Processor;
class AsmArm64F64Processor;
namespace processor {
class CPackProcessor;
class AsmAvx2F64Processor;
class AsmAvx512F64Processor;
}
using processor::CPackProcessor;
using processor::AsmAvx2F64Processor;
using processor::AsmAvx512F64Processor;

inline constexpr u64 kFreeAdjointEntry = ~u64{0};

// Adjoints held in registers instead of the adjoint planes; entry i lives in register
// first_reg + i. A cached adjoint is the only current value: its cell is stale until written back.
struct AdjointRegisterCache {
    u32 first_reg;
    i32 count;        // 16, or 4 on the AVX2 generators
    u64 codes[16];    // kFreeAdjointEntry marks a free entry
    u32 stamps[16];
    u32 clock;
};

// Built by a reverse compiler on its stack for one kernel and handed to every adjoint rule.
template <class Gen>
struct ReverseEmitContext {
    Gen* generator;
    BankByteMaps* live;            // adjoint may hold a contribution not yet propagated
    BankByteMaps* carried;         // adjoint cell holds a value put there from outside the kernel
    const Tape* tape;
    u64 segment;
    u64 segment_start;             // variables born at or after it are born in this segment
    GrowArray<u64>* carried_list;  // becomes the entry's carried-state list
    AdjointRegisterCache cache;
    u16 incoming_reg;              // always 0
    u16 next_temp;
    u16 guard_src_reg;
    u8 routine_called;
    u8 unsupported;
    u16 guard_mask_reg;
    u8 single;  // the kernel computes in single precision
};

// A backward cursor over the op records.
struct ReverseTapeCursor {
    const Tape* tape;
    u64 chunk;
    u64 chunk_start;
    u64 offset;
    u64 position() const { return chunk_start + offset; }
};

ReverseTapeCursor* reverse_tape_cursor(ReverseTapeCursor* cursor, const Tape* tape, u64 position);

// The entry for a code not in the cache: the first free entry, else the least recently used one
// (lowest index among equal stamps), whose code goes to *evicted (all ones when none).
i32 adjoint_cache_acquire(AdjointRegisterCache* cache, u64 code, u64* evicted);

// The math routine an op's adjoint rule may call (low 8 bits of the opcode), else -1.
i32 adjoint_routine_for(u32 opcode);

// The reverse compiler members.
bool compile_reverse_segment_x64_jit(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                     BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes,
                                     u8 tag, u8 kind);
bool compile_reverse_segment_c(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                               BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes, u8 tag,
                               u8 kind);
// The C++ source ids' walk over segments last down to first: each segment's unit is generated as
// compile_reverse_segment_c does, and the units are built in batches (as the forward compile
// builds its units), then filed; returns the number of segments installed.
u64 compile_reverse_segments_c(Tape* tape, ReverseKernelTable* table, u64 first, u64 last, BankByteMaps* live,
                               BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes, u8 tag,
                               u8 kind);
bool compile_reverse_segment_avx512_jit(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                        BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes,
                                        u8 tag, u8 kind);
bool compile_reverse_segment_arm64_jit(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                       BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes,
                                       u8 tag, u8 kind);
bool compile_reverse_segment_arm64_asm(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                       BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes,
                                       u8 tag, u8 kind);

// The zero guard, accumulation pair and adjoint rule of each generator.
void guard_zero_adjoint(ReverseEmitContext<BinAvx2F64Processor>* ctx, u16 reg);
void guard_zero_adjoint(ReverseEmitContext<CPackProcessor>* ctx, u16 reg);
void accumulate_adjoint_x64_jit(ReverseEmitContext<BinAvx2F64Processor>* ctx, u64 code, u16 reg, u8 guarded);
void accumulate_adjoint_product_x64_jit(ReverseEmitContext<BinAvx2F64Processor>* ctx, u64 code, u16 b, u16 c);
void accumulate_adjoint_c(ReverseEmitContext<CPackProcessor>* ctx, u64 code, u16 reg, u8 guarded);
void accumulate_adjoint_product_c(ReverseEmitContext<CPackProcessor>* ctx, u64 code, u16 b, u16 c);
bool emit_adjoint_x64_jit(ReverseEmitContext<BinAvx2F64Processor>* ctx, const DecodedEntry* e);
bool emit_adjoint_c(ReverseEmitContext<CPackProcessor>* ctx, const DecodedEntry* e);
void guard_zero_adjoint(ReverseEmitContext<BinAvx512F64Processor>* ctx, u16 reg);
void accumulate_adjoint_avx512_jit(ReverseEmitContext<BinAvx512F64Processor>* ctx, u64 code, u16 reg, u8 guarded);
void accumulate_adjoint_product_avx512_jit(ReverseEmitContext<BinAvx512F64Processor>* ctx, u64 code, u16 b, u16 c);
bool emit_adjoint_avx512_jit(ReverseEmitContext<BinAvx512F64Processor>* ctx, const DecodedEntry* e);
void guard_zero_adjoint(ReverseEmitContext<BinArm64F64Processor>* ctx, u16 reg);
void accumulate_adjoint_arm64_jit(ReverseEmitContext<BinArm64F64Processor>* ctx, u64 code, u8 reg, u8 guarded);
void accumulate_adjoint_product_arm64_jit(ReverseEmitContext<BinArm64F64Processor>* ctx, u64 code, u8 b, u8 c);
bool emit_adjoint_arm64_jit(ReverseEmitContext<BinArm64F64Processor>* ctx, const DecodedEntry* e);
void guard_zero_adjoint(ReverseEmitContext<AsmArm64F64Processor>* ctx, u16 reg);
void accumulate_adjoint_arm64_asm(ReverseEmitContext<AsmArm64F64Processor>* ctx, u64 code, u16 reg, u8 guarded);
void accumulate_adjoint_product_arm64_asm(ReverseEmitContext<AsmArm64F64Processor>* ctx, u64 code, u16 b, u16 c);
bool emit_adjoint_arm64_asm(ReverseEmitContext<AsmArm64F64Processor>* ctx, const DecodedEntry* e);

// The AVX2 assembly text generator's members (backend ids 3 and 5).
bool compile_reverse_segment_avx2_asm(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                      BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes,
                                      u8 tag, u8 kind);
void guard_zero_adjoint(ReverseEmitContext<AsmAvx2F64Processor>* ctx, u16 reg);
void accumulate_adjoint_avx2_asm(ReverseEmitContext<AsmAvx2F64Processor>* ctx, u64 code, u16 reg, u8 guarded);
void accumulate_adjoint_product_avx2_asm(ReverseEmitContext<AsmAvx2F64Processor>* ctx, u64 code, u16 b, u16 c);
bool emit_adjoint_avx2_asm(ReverseEmitContext<AsmAvx2F64Processor>* ctx, const DecodedEntry* e);

// The AVX-512 assembly text generator's members (backend ids 4 and 6).
bool compile_reverse_segment_avx512_asm(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                                        BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes,
                                        u8 tag, u8 kind);
void guard_zero_adjoint(ReverseEmitContext<AsmAvx512F64Processor>* ctx, u16 reg);
void accumulate_adjoint_avx512_asm(ReverseEmitContext<AsmAvx512F64Processor>* ctx, u64 code, u16 reg, u8 guarded);
void accumulate_adjoint_product_avx512_asm(ReverseEmitContext<AsmAvx512F64Processor>* ctx, u64 code, u16 b, u16 c);
bool emit_adjoint_avx512_asm(ReverseEmitContext<AsmAvx512F64Processor>* ctx, const DecodedEntry* e);

}  // namespace vexang
