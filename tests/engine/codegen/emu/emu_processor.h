// EmuProcessor: the reference code generator of the tests. It offers all 86 SegmentEmitter
// operations, records every call (a readable dump for golden call-sequence tests) and, after
// end_kernel, executes the recorded program on W lanes over a workspace's real value and adjoint
// tables, computing every lane as the interpreter does.
//
// It behaves as one of the seven generators for one ProcessorKind (an EmuProfile): lanes and
// precision, register files, masks in value registers or in a mask file, which operations the
// generator has, what it refuses (failed flag), and which registers each operation overwrites
// besides its destination. Every overwritten register receives a poison pattern and is marked
// invalid, and so is every register after close_chunk; the run reports, with the instruction's
// index, any read of an invalid or never-written register and any mask lane that is neither all
// ones nor all zeros. Calling an operation the generator lacks, or naming a register outside its
// file, is reported when the call is made.
#pragma once

#include <string>
#include <vector>

#include "codegen/segment_emitter.h"

namespace vexang::emu {

enum class EmuFamily : u8 {
    CPack,      // CPackProcessor
    AsmAvx2,    // AsmAvx2F64Processor
    AsmAvx512,  // AsmAvx512F64Processor
    AsmArm64,   // AsmArm64F64Processor
    BinAvx2,    // BinAvx2F64Processor
    BinAvx512,  // BinAvx512F64Processor
    BinArm64,   // BinArm64F64Processor
};

struct EmuProfile {
    u8 kind = 0xFF;           // ProcessorKind; 0xFF: no generator makes this kind
    EmuFamily family = EmuFamily::CPack;
    const char* name = "";    // the generator's class name
    i32 workspace_kind = -1;  // the workspace kind whose lanes the kernel computes
    u32 lanes = 1;            // W
    bool single = false;      // f32 kernel (int32 integer lanes)
    u32 value_registers = 0;  // size of the value file; 0: as begin_kernel declares (C++)
    bool mask_file = false;   // masks in a file of their own (k registers, Mask variables)
    u32 mask_registers = 0;   // size of the mask file; 0 with a mask file: as begin_kernel declares
    // Operations of its own beyond SegmentEmitter.
    bool has_int_loads = false;
    bool has_iblend = false;
    bool has_select_by_index_int = false;
    bool has_read_table_int = false;
    bool has_chunks = false;           // would_overflow_chunk and close_chunk
    bool has_chunk_processor = false;  // chunk_processor
    bool native_expm1 = false;         // expm1_ and log1p_ compute (else they mark the kernel failed)
    // Settings (a test may change them before begin_kernel).
    bool divless = false;         // VEXANG_DIVLESS: div calls the software divide (x86 families)
    bool transc_reg_emu = false;  // VEXANG_TRANSC_REG_EMU (C++ f32 kinds refuse the math functions)
    u64 chunk_limit = 0;          // 0: no chunking; AArch64 generators raise others to 0x4000
};

// The profile of a ProcessorKind made by one of the seven generators (kind 0xFF for the others).
EmuProfile emu_profile(u8 kind);

// The 22 ProcessorKinds of the seven generators.
inline constexpr u8 kEmuKinds[] = {0, 1, 2, 17, 18, 22, 23, 24, 3, 5, 4, 6, 7, 8, 11, 12, 20, 13, 14, 21, 19, 25};

enum class EmuOp : u8 {
    load_v, load_int, load_scalar, load_const, load_int_const, load_bool, store_v, store_int, store_bool,
    load_d, store_d, set_imm, set_int_imm, mask_imm,
    add, sub, mul, div, pow_, atan2_, max_, min_, fma, neg, fabs_, sqrt_,
    exp_, log_, sin_, cos_, tan_, asin_, acos_, atan_, sinh_, cosh_, tanh_, asinh_, acosh_, atanh_, erf_, erfc_,
    cbrt_, expm1_, log1p_, floor_, ceil_, trunc_, mov,
    cmp_lt, cmp_le, cmp_gt, cmp_ge, cmp_eq, cmp_ne, is_nan, is_finite, is_inf,
    mask_and, mask_or, mask_xor, mask_not, blend, iblend,
    iadd, isub, imul, cmp_ilt, cmp_igt, cmp_ieq, iround, itod, itrunc,
    select_by_index, select_by_index_int, read_table, read_table_int, lower_bound_table, lower_bound_vars,
    close_chunk,  // a chunk boundary in the program
    count_
};

const char* emu_op_name(EmuOp op);
// Register roles in argument order: an upper-case first letter is the destination, V a value
// register, M a mask register (a value register in profiles whose masks live there).
const char* emu_op_roles(EmuOp op);
// The out-of-line math routine (MathRoutineId) an operation calls, or -1.
i32 emu_op_routine(EmuOp op);
bool emu_op_is_array(EmuOp op);

// One recorded operation of the program.
struct EmuInstr {
    EmuOp op;
    u16 r[4];         // registers in call order (destination first)
    u64 slot;         // loads and stores
    u32 bank;
    u64 index;        // pool index, first table entry
    u32 stride;
    i64 count;
    double x;         // set_imm
    i64 n;            // set_int_imm, mask_imm
    u32 elements_at;  // first element in the element store
    u64 clobber_v;    // value registers the operation overwrites besides its destination
    u64 clobber_m;    // mask registers likewise (mask-file profiles)
};

struct EmuIssue {
    u64 index;  // instruction index in the program (calls: the index the call would have had)
    std::string text;
};

class EmuProcessor {
public:
    explicit EmuProcessor(const EmuProfile& profile);
    explicit EmuProcessor(u8 kind) : EmuProcessor(emu_profile(kind)) {}

    // ---- framing --------------------------------------------------------------------------------
    void begin_kernel(const char* name, u32 value_count, u32 mask_count, u32 spare_count = 0);
    void end_kernel();
    void take_artifact(KernelArtifact* out);
    void chunk_processor(KernelArtifact* out, u64 i);
    bool would_overflow_chunk(i32 routine);
    void close_chunk();
    void set_unsupported(u16 d, u16 a);

    // ---- loads, stores, immediates --------------------------------------------------------------
    void load_v(u16 d, u64 slot, u32 bank);
    void load_int(u16 d, u64 slot, u32 bank);
    void load_scalar(u16 d, u64 slot, u32 bank);
    void load_const(u16 d, u64 index);
    void load_int_const(u16 d, u64 index);
    void load_bool(u16 m, u64 slot, u32 bank);
    void store_v(u16 a, u64 slot, u32 bank);
    void store_int(u16 a, u64 slot, u32 bank);
    void store_bool(u16 m, u64 slot, u32 bank);
    void load_d(u16 d, u64 slot, u32 bank);
    void store_d(u16 a, u64 slot, u32 bank);
    void set_imm(u16 d, double x);
    void set_int_imm(u16 d, i64 n);
    void mask_imm(u16 m, u8 truth);

    // ---- floating point -------------------------------------------------------------------------
    void add(u16 d, u16 a, u16 b) { binary(EmuOp::add, d, a, b); }
    void sub(u16 d, u16 a, u16 b) { binary(EmuOp::sub, d, a, b); }
    void mul(u16 d, u16 a, u16 b) { binary(EmuOp::mul, d, a, b); }
    void div(u16 d, u16 a, u16 b) { binary(EmuOp::div, d, a, b); }
    void pow_(u16 d, u16 a, u16 b) { binary(EmuOp::pow_, d, a, b); }
    void atan2_(u16 d, u16 a, u16 b) { binary(EmuOp::atan2_, d, a, b); }
    void max_(u16 d, u16 a, u16 b) { binary(EmuOp::max_, d, a, b); }
    void min_(u16 d, u16 a, u16 b) { binary(EmuOp::min_, d, a, b); }
    void fma(u16 d, u16 a, u16 b, u16 c);
    void neg(u16 d, u16 a) { unary(EmuOp::neg, d, a); }
    void fabs_(u16 d, u16 a) { unary(EmuOp::fabs_, d, a); }
    void sqrt_(u16 d, u16 a) { unary(EmuOp::sqrt_, d, a); }
    void exp_(u16 d, u16 a) { unary(EmuOp::exp_, d, a); }
    void log_(u16 d, u16 a) { unary(EmuOp::log_, d, a); }
    void sin_(u16 d, u16 a) { unary(EmuOp::sin_, d, a); }
    void cos_(u16 d, u16 a) { unary(EmuOp::cos_, d, a); }
    void tan_(u16 d, u16 a) { unary(EmuOp::tan_, d, a); }
    void asin_(u16 d, u16 a) { unary(EmuOp::asin_, d, a); }
    void acos_(u16 d, u16 a) { unary(EmuOp::acos_, d, a); }
    void atan_(u16 d, u16 a) { unary(EmuOp::atan_, d, a); }
    void sinh_(u16 d, u16 a) { unary(EmuOp::sinh_, d, a); }
    void cosh_(u16 d, u16 a) { unary(EmuOp::cosh_, d, a); }
    void tanh_(u16 d, u16 a) { unary(EmuOp::tanh_, d, a); }
    void asinh_(u16 d, u16 a) { unary(EmuOp::asinh_, d, a); }
    void acosh_(u16 d, u16 a) { unary(EmuOp::acosh_, d, a); }
    void atanh_(u16 d, u16 a) { unary(EmuOp::atanh_, d, a); }
    void erf_(u16 d, u16 a) { unary(EmuOp::erf_, d, a); }
    void erfc_(u16 d, u16 a) { unary(EmuOp::erfc_, d, a); }
    void cbrt_(u16 d, u16 a) { unary(EmuOp::cbrt_, d, a); }
    void expm1_(u16 d, u16 a) { unary(EmuOp::expm1_, d, a); }
    void log1p_(u16 d, u16 a) { unary(EmuOp::log1p_, d, a); }
    void floor_(u16 d, u16 a) { unary(EmuOp::floor_, d, a); }
    void ceil_(u16 d, u16 a) { unary(EmuOp::ceil_, d, a); }
    void trunc_(u16 d, u16 a) { unary(EmuOp::trunc_, d, a); }
    void mov(u16 d, u16 a) { unary(EmuOp::mov, d, a); }

    // ---- comparisons and masks ------------------------------------------------------------------
    void cmp_lt(u16 m, u16 a, u16 b) { binary(EmuOp::cmp_lt, m, a, b); }
    void cmp_le(u16 m, u16 a, u16 b) { binary(EmuOp::cmp_le, m, a, b); }
    void cmp_gt(u16 m, u16 a, u16 b) { binary(EmuOp::cmp_gt, m, a, b); }
    void cmp_ge(u16 m, u16 a, u16 b) { binary(EmuOp::cmp_ge, m, a, b); }
    void cmp_eq(u16 m, u16 a, u16 b) { binary(EmuOp::cmp_eq, m, a, b); }
    void cmp_ne(u16 m, u16 a, u16 b) { binary(EmuOp::cmp_ne, m, a, b); }
    void is_nan(u16 m, u16 a) { unary(EmuOp::is_nan, m, a); }
    void is_finite(u16 m, u16 a) { unary(EmuOp::is_finite, m, a); }
    void is_inf(u16 m, u16 a) { unary(EmuOp::is_inf, m, a); }
    void mask_and(u16 m, u16 a, u16 b) { binary(EmuOp::mask_and, m, a, b); }
    void mask_or(u16 m, u16 a, u16 b) { binary(EmuOp::mask_or, m, a, b); }
    void mask_xor(u16 m, u16 a, u16 b) { binary(EmuOp::mask_xor, m, a, b); }
    void mask_not(u16 m, u16 a) { unary(EmuOp::mask_not, m, a); }
    void blend(u16 d, u16 m, u16 a, u16 b);
    void iblend(u16 d, u16 m, u16 a, u16 b);

    // ---- integers -------------------------------------------------------------------------------
    void iadd(u16 d, u16 a, u16 b) { binary(EmuOp::iadd, d, a, b); }
    void isub(u16 d, u16 a, u16 b) { binary(EmuOp::isub, d, a, b); }
    void imul(u16 d, u16 a, u16 b) { binary(EmuOp::imul, d, a, b); }
    void cmp_ilt(u16 m, u16 a, u16 b) { binary(EmuOp::cmp_ilt, m, a, b); }
    void cmp_igt(u16 m, u16 a, u16 b) { binary(EmuOp::cmp_igt, m, a, b); }
    void cmp_ieq(u16 m, u16 a, u16 b) { binary(EmuOp::cmp_ieq, m, a, b); }
    void iround(u16 d, u16 a) { unary(EmuOp::iround, d, a); }
    void itod(u16 d, u16 a) { unary(EmuOp::itod, d, a); }
    void itrunc(u16 d, u16 a) { unary(EmuOp::itrunc, d, a); }

    // ---- arrays ---------------------------------------------------------------------------------
    void select_by_index(u16 d, const ArrayElementRef* elements, i64 count, u16 index);
    void select_by_index_int(u16 d, const ArrayElementRef* elements, i64 count, u16 index);
    void read_table(u16 d, u64 first, u32 stride, i64 count, u16 index);
    void read_table_int(u16 d, u64 first, u32 stride, i64 count, u16 index);
    void lower_bound_table(u16 d, u64 first, u32 stride, i64 count, u16 x);
    void lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 count, u16 x);

    // ---- inspection and execution ---------------------------------------------------------------
    const EmuProfile& profile() const { return p_; }
    bool failed() const { return failed_ != 0; }
    bool ended() const { return ended_; }
    const char* entry_name() const { return name_; }
    u64 chunk_count() const { return chunks_; }
    const std::vector<EmuInstr>& program() const { return prog_; }
    // The program, one operation per line: "load_v(1, 3, 5)", "sin_(0, 1)", "close_chunk()".
    std::string dump() const;
    // Every call made, framing and chunk queries included, one per line.
    const std::vector<std::string>& calls() const { return calls_; }
    // Contract violations found at call time and findings of the runs, in order.
    const std::vector<EmuIssue>& issues() const { return issues_; }
    std::string issues_text() const;
    // When set, pool reads at an index of n or more are reported (and read nothing).
    void set_pool_count(u64 n) { pool_count_ = n; }

    // Executes the ended program over the tables: chunk by chunk, registers invalid at every chunk
    // start. True when the run found nothing to report. A failed or unended kernel does not run.
    bool run(void* const* values, void* const* adjoints);
    // Executes chunk i of the ended program alone (0 .. chunk_count() - 1), as the i-th entry of a
    // chunked kernel runs: every register invalid at its start.
    bool run_chunk(void* const* values, void* const* adjoints, u64 i);

private:
    EmuInstr& emit(EmuOp op, std::initializer_list<u16> regs);
    void binary(EmuOp op, u16 d, u16 a, u16 b);
    void unary(EmuOp op, u16 d, u16 a);
    void load_store(EmuOp op, u16 r, u64 slot, u32 bank);
    void element_list(EmuOp op, u16 d, const ArrayElementRef* elements, i64 count, u16 x);
    void table(EmuOp op, u16 d, u64 first, u32 stride, i64 count, u16 x);
    bool lacks(EmuOp op, bool has);
    bool refuse(EmuOp op);
    void note_call(const std::string& text);
    void issue(u64 index, const std::string& text);
    void check_registers(EmuOp op, std::initializer_list<u16> regs);
    void set_clobbers(EmuInstr& in);
    void account_bytes(const EmuInstr& in);
    std::string instr_text(const EmuInstr& in) const;
    bool arm64_rule() const;
    u64 effective_chunk_limit() const;
    template <class E>
    bool run_as(void* const* values, void* const* adjoints, u64 only_chunk);

    EmuProfile p_;
    char name_[64] = {};
    u8 failed_ = 0;
    bool begun_ = false;
    bool ended_ = false;
    u32 vfile_ = 0;  // value registers
    u32 mfile_ = 0;  // mask registers (mask-file profiles)
    std::vector<EmuInstr> prog_;
    std::vector<ArrayElementRef> elements_;
    std::vector<std::string> calls_;
    std::vector<EmuIssue> issues_;
    u64 pool_count_ = 0;
    // Chunk accounting over nominal byte sizes.
    u64 chunks_ = 1;
    u64 chunk_bytes_ = 0;
    u64 pending_routine_bytes_ = 0;
    u32 routines_used_ = 0;  // bit per routine (19 math routines, the divide at bit 19)
};

static_assert(CompleteSegmentEmitter<EmuProcessor>);

}  // namespace vexang::emu
