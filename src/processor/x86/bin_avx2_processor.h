// The x86-64 VEX machine-code generator: one object turns one lowered segment (or one reverse
// segment) into x86-64 machine code for processor kinds 11 (AVX2 double, 4 lanes), 12 (AVX2
// float, 8 lanes) and 20 (x64 scalar double: the same 256-bit code on 4 equal lanes, lane 0
// stored).
//
// Register convention of every kernel body:
// - rdi holds the value table and rsi the adjoint table (arrays of plane pointers); never written.
// - r8-r11 hold plane base pointers, loaded on demand through the bank cache (bank_base).
// - rax and rcx are scratch (immediates pass through rax).
// - ymm15 is the scratch register of single operations; ymm0-ymm5 are the scratch registers of
//   the integer conversions and the array operations (see each operation).
// - The body leaves the stack alone except around routine calls; a chunk ends with
//   [add rsp, 8] vzeroupper; ret.
#pragma once

#include "codegen/bank_pointer_cache.h"
#include "codegen/codegen_context.h"
#include "codegen/kernel_artifact.h"
#include "codegen/segment_emitter.h"

namespace vexang {

// One finished chunk taken out of the code buffer; the processor owns data until an artifact
// takes it.
struct KernelChunk {
    u8* data;
    u64 length;
    u64 capacity;
    u8 flag;                 // the code buffer's flag byte when the chunk was taken
    u32 win64_entry_offset;  // where the chunk's Windows x64 entry adapter starts
};

inline constexpr u32 kMathRoutineCount = 19;

// One call site of the current chunk, in call order: where the call's rel32 field is and which
// routine it calls (patched when the chunk's routines are placed).
struct CallFixup {
    u32 offset;
    u32 routine;
};
static_assert(sizeof(CallFixup) == 8);

// The Windows x64 entry adapter every chunk ends with.
inline constexpr u32 kWin64EntryThunkBytes = 210;

// The entry name and the failed flag come first (GeneratorHead), so set_unsupported serves it.
class BinAvx2F64Processor : public GeneratorHead {
public:
    explicit BinAvx2F64Processor(u8 kind);
    ~BinAvx2F64Processor();
    BinAvx2F64Processor(const BinAvx2F64Processor&) = delete;
    BinAvx2F64Processor& operator=(const BinAvx2F64Processor&) = delete;

    // ---- encoders (every byte of machine code goes through these) -------------------------------
    // VEX fields: map 1 = 0F, 2 = 0F38, 3 = 0F3A; pp 0 none, 1 66, 2 F3, 3 F2; L 0 = 128, 1 = 256
    // bits; vvvv 0 where the instruction has none.
    static void vex3_rr(ByteBuffer& b, u32 map, u32 w, u32 pp, u32 l, u8 opcode, u32 reg, u32 vvvv, u32 rm);
    // Memory operand [base + disp32], always with a 32-bit displacement and no SIB byte.
    static void vex3_mem(ByteBuffer& b, u32 map, u32 w, u32 pp, u32 l, u8 opcode, u32 reg, u32 vvvv, u32 base,
                         i32 disp32);
    // vgatherqpd ymm dst, [base + ymm index * 8 + disp32], ymm mask.
    static void vex3_gather(ByteBuffer& b, u32 dst, u32 base, u32 index, u32 mask, i32 disp32);
    // Every lane of reg set to the bit pattern (32-bit or 64-bit lanes), through rax.
    static void broadcast_imm32(ByteBuffer& b, u32 reg, u32 bits);
    static void broadcast_imm64(ByteBuffer& b, u32 reg, u64 bits);
    // The general register (8-11) that holds plane bank of the value table (side 0) or the adjoint
    // table (side 1); emits mov r, [rdi/rsi + bank * 8] when the cache says it is not there yet.
    u32 bank_base(u32 side, u32 bank);

    // ---- life cycle ------------------------------------------------------------------------------
    void init();
    // 0: no chunking; 1 to 0xFFFF become 0x10000; larger values are kept.
    void set_chunk_limit(u64 bytes);
    // The first 32-byte scratch row of plane 12; kind 20 counts 8-byte cells: (n + 3) >> 2.
    void set_scratch_base(u64 n);
    // Stores the name (at most 63 characters) and starts the kernel; the counts are ignored.
    void begin_kernel(const char* name, u32 value_registers, u32 mask_registers, u32 spare);
    void close_chunk();
    void end_kernel();
    void push_chunk();
    // The kernel, or its first chunk when it was chunked.
    void take_artifact(KernelArtifact* out);
    // Chunk k + 1 of a chunked kernel, named "<name>_c<k + 1>".
    void chunk_processor(KernelArtifact* out, u64 k);
    // Kind 12: the lowering then loads integer constants from the 32-bit integer plane.
    bool single_precision() const { return f32 != 0; }
    // The number of finished chunks (0 while the kernel stays in the code buffer).
    u64 chunk_count() const { return chunks.count; }

    void set_unsupported(u16 d, u16 a);

    // ---- loads, stores and immediates ----------------------------------------------------------
    void load_v(u16 d, u64 slot, u32 bank);
    void load_scalar(u16 d, u64 slot, u32 bank);
    void load_const(u16 d, u64 index);
    void load_int_const(u16 d, u64 index);
    void load_bool(u16 d, u64 slot, u32 bank);
    void store_v(u16 s, u64 slot, u32 bank);
    void store_bool(u16 s, u64 slot, u32 bank);
    void load_d(u16 d, u64 slot, u32 bank);
    void store_d(u16 s, u64 slot, u32 bank);
    void set_imm(u16 d, double x);
    void set_int_imm(u16 d, i64 bits);
    void mask_imm(u16 d, u8 truth);

    // ---- floating point --------------------------------------------------------------------------
    void add(u16 d, u16 a, u16 b);
    void sub(u16 d, u16 a, u16 b);
    void mul(u16 d, u16 a, u16 b);
    void div(u16 d, u16 a, u16 b);
    void max_(u16 d, u16 a, u16 b);
    void min_(u16 d, u16 a, u16 b);
    void fma(u16 d, u16 a, u16 b, u16 c);
    void neg(u16 d, u16 a);
    void fabs_(u16 d, u16 a);
    void sqrt_(u16 d, u16 a);
    void floor_(u16 d, u16 a);
    void ceil_(u16 d, u16 a);
    void trunc_(u16 d, u16 a);
    void mov(u16 d, u16 a);

    // Math routine calls: the argument moves to ymm0 (ymm1), a call of the out-of-line routine,
    // the result moves back from ymm0. Refused in kind 12. They overwrite ymm0-ymm5, rax and rcx
    // (sin, cos and tan also rdx and r8). expm1 and log1p are not offered (the kernel fails).
    void pow_(u16 d, u16 a, u16 b);  // a raised to b
    void atan2_(u16 d, u16 a, u16 b);  // a is y, b is x
    void exp_(u16 d, u16 a);
    void log_(u16 d, u16 a);
    void sin_(u16 d, u16 a);
    void cos_(u16 d, u16 a);
    void tan_(u16 d, u16 a);
    void asin_(u16 d, u16 a);
    void acos_(u16 d, u16 a);
    void atan_(u16 d, u16 a);
    void sinh_(u16 d, u16 a);
    void cosh_(u16 d, u16 a);
    void tanh_(u16 d, u16 a);
    void asinh_(u16 d, u16 a);
    void acosh_(u16 d, u16 a);
    void atanh_(u16 d, u16 a);
    void erf_(u16 d, u16 a);
    void erfc_(u16 d, u16 a);
    void cbrt_(u16 d, u16 a);
    void expm1_(u16 d, u16 a);
    void log1p_(u16 d, u16 a);

    // ---- routine calls, placement and chunking ------------------------------------------------
    // The chunk's stack adjustment for routine calls, once per chunk.
    void open_call_frame();
    // Moves a to ymm0 and b to ymm1 without losing either when they overlap.
    void move_two_arguments(u16 a, u16 b);
    // call rel32 to routine id, recorded as a fixup; counts the routine's bytes when chunking.
    void call_routine(i32 id);
    // The routine's byte size without alignment padding, measured once per processor.
    u32 routine_size(i32 id);
    // Places routine id at the next 16-byte boundary (starts[id] = its offset).
    void emit_routine(i32 id, u64* starts);
    // Places every routine the chunk calls in increasing id order and patches the calls.
    void emit_routines();
    // Appends the body of routine id; returns its result register (failed set, 0, when the id is
    // outside 0-18 or its body has not landed).
    u32 routine_body(i32 id);
    // Appends the 210-byte Windows x64 entry adapter at offset thunk_offset of the chunk.
    static void emit_win64_entry(ByteBuffer& code, u32 thunk_offset);
    // Whether the next op (calling routine id, or -1) must start a new chunk.
    bool would_overflow_chunk(i32 id);

    // ---- comparisons and masks (a mask lane is all ones for true) -------------------------------
    void cmp_lt(u16 d, u16 a, u16 b);
    void cmp_le(u16 d, u16 a, u16 b);
    void cmp_gt(u16 d, u16 a, u16 b);
    void cmp_ge(u16 d, u16 a, u16 b);
    void cmp_eq(u16 d, u16 a, u16 b);
    void cmp_ne(u16 d, u16 a, u16 b);  // true where an operand is NaN
    void is_nan(u16 d, u16 a);
    void is_finite(u16 d, u16 a);  // overwrites ymm0 and rax; a must not be ymm0
    void is_inf(u16 d, u16 a);     // overwrites ymm0 and rax
    void mask_and(u16 d, u16 a, u16 b);
    void mask_or(u16 d, u16 a, u16 b);
    void mask_xor(u16 d, u16 a, u16 b);
    void mask_not(u16 d, u16 a);
    void blend(u16 d, u16 mask, u16 if_true, u16 if_false);

    // ---- integer lanes (int64 in kinds 11 and 20, int32 in kind 12) ------------------------------
    void iadd(u16 d, u16 a, u16 b);
    void isub(u16 d, u16 a, u16 b);
    void imul(u16 d, u16 a, u16 b);  // kinds 11, 20: overwrites ymm0; a, b not ymm0
    void cmp_ilt(u16 d, u16 a, u16 b);
    void cmp_igt(u16 d, u16 a, u16 b);
    void cmp_ieq(u16 d, u16 a, u16 b);
    // Rounding halves away from zero (llround) and truncation toward zero into the integer lane;
    // NaN, infinities and values outside [-2^63, 2^63) give INT64_MIN. Kinds 11, 20 overwrite ymm0
    // and rax (a not ymm0); kind 12 iround keeps the low 32 bits of the int64 rounding of each lane
    // widened to double and overwrites ymm0, ymm1 and rax (d not ymm0 or ymm1); kind 12 itrunc
    // gives INT32_MIN outside [-2^31, 2^31).
    void iround(u16 d, u16 a);
    void itrunc(u16 d, u16 a);
    void itod(u16 d, u16 a);  // kinds 11, 20: overwrites ymm0 and rax; d not ymm0

    // ---- arrays (kinds 11 and 20; refused in kind 12) --------------------------------------------
    // Each overwrites ymm0-ymm5, ymm15 and rax; d is none of them.
    void select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void select_by_index_int(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void read_table(u16 d, u64 table, u32 stride, i64 n, u16 index);
    void lower_bound_table(u16 d, u64 table, u32 stride, i64 n, u16 x);
    void lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x);

    // ---- state -----------------------------------------------------------------------------------
    ByteBuffer* code;  // the current chunk's machine code
    u8 scalar_kind;    // kind 20
    u8 f32;            // kind 12
    BankPointerCache4 bank_cache;
    u64 exp_base;
    u64 log_base;
    u64 pow_base;
    u64 hyperbolic_base;
    u64 erf_base;
    u64 trig_base;
    u64 inverse_trig_base;
    u64 atan2_cbrt_base;
    u64 inverse_hyperbolic_base;
    u64 divide_base;
    u64 scratch_base;
    ByteBuffer* fixups;  // call fixups of the current chunk
    u8 frame_used;
    u8 frame_opened;
    u8 routine_used[kMathRoutineCount];
    u64 chunk_limit;
    u32 win64_entry_offset;
    struct {
        KernelChunk* data;
        u64 count;
        u64 capacity;
    } chunks;
    u32 routine_sizes[kMathRoutineCount];  // memo of routine_size (0: not measured yet)
    u64 pending_routine_bytes;
    char name_copy[64];

private:
    // The epilogue, routines and entry adapter of the current chunk (last: the kernel's last);
    // false when the kernel failed before the adapter.
    bool finish_chunk(bool last);
    void reset_chunk_state();
    // slot * size (+ extra) as a 32-bit displacement; false (and failed set) above 0x7FFFFFFF.
    bool displacement(u64 slot, u64 size, u64 extra, i32& out);
    void convert_to_i64(u32 src, u32 dst, u32 t, u32 u, bool round);
    void clamp_index(u16 index, i64 n);
    void load_element(u16 d, const ArrayElementRef& e);
    void search_steps(i64 n);
    // The argument bounds of a routine's call sites; false (and failed set) when refused.
    bool call_allowed(i32 id);
    void call_one(i32 id, u16 d, u16 a);
    void call_two(i32 id, u16 d, u16 a, u16 b);
};

static_assert(SegmentEmitter<BinAvx2F64Processor>);
static_assert(EmitterChunks<BinAvx2F64Processor>);
static_assert(EmitterHandsOverChunks<BinAvx2F64Processor>);

}  // namespace vexang
