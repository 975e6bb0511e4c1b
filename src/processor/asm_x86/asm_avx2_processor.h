// The AVX2 assembly text generator: one object prints one lowered segment (or one reverse segment)
// as GNU-assembler text in Intel syntax for processor kinds 3 (double, 4 lanes a register) and 5
// (float, 8 lanes a register). The text is one System V function
//     void <name>(void* const* v /* rdi */, void* const* d /* rsi */)
// followed by the out-of-line math routines it calls, a read-only block of lane masks and the
// GNU-stack note. The installer assembles it into a shared library with the system compiler driver
// and loads it.
//
// Register contract of a kernel (body and routines):
// - rdi = v and rsi = d, never written; r8-r11 hold plane base pointers (bank_pointers);
// - rax is the body's scratch for immediates and bool conversions; rcx and rdx are left to the
//   routines (each routine loads rax = v[4] and rcx = v[12] itself; sin, cos and tan also write
//   rdx and r8);
// - ymm0 (first argument and result of a routine) and ymm15 are the emitters' scratch and never
//   hold a lowered value; a routine call overwrites ymm0-ymm5 and keeps ymm6-ymm14.
// - The body moves the stack only once, "sub rsp, 8" before the first routine call, so that the
//   routines run on a 16-byte aligned stack; the epilogue gives it back.
#pragma once

#include "codegen/bank_pointer_cache.h"
#include "codegen/kernel_artifact.h"
#include "codegen/segment_emitter.h"
#include "processor/x86/routines/routine_emit.h"

namespace vexang::processor {

// The routines of the x86 text generators in their fixed order (the order of routine_used and of
// the bodies after a kernel).
enum AsmRoutine : u8 {
    kAsmExp = 0, kAsmLog, kAsmPow, kAsmDiv, kAsmSinh, kAsmCosh, kAsmTanh, kAsmErf, kAsmErfc, kAsmSin,
    kAsmCos, kAsmTan, kAsmAtan, kAsmAsin, kAsmAcos, kAsmAsinh, kAsmAcosh, kAsmAtanh, kAsmAtan2, kAsmCbrt,
};
inline constexpr u32 kAsmRoutineCount = 20;

// "vexa_expv_avx2" ... "vexa_cbrtv_avx2"; "" beyond the table.
const char* asm_avx2_routine_label(u32 routine);
// Index of the routine's constant group in group_base (exp 0, log 1, pow 2, hyperbolic 3, erf 4,
// trigonometric 5, inverse trigonometric 6, atan2/cbrt 7, inverse hyperbolic 8, soft divide 9).
u32 asm_routine_group(u32 routine);

// A routine body printer: appends the body to c.code (the kernel text) and returns the register
// that holds the result.
using AsmRoutineBody = u32 (*)(const MathRoutineEmitContext& c);
// The printer of a routine's body, null while the routine has none; a kernel that calls a routine
// without a body is unsupported.
AsmRoutineBody asm_avx2_routine_body(u32 routine);

// Whether name can be printed as an assembler symbol: [A-Za-z_][A-Za-z0-9_]*.
bool asm_symbol_name_ok(const char* name);

// What the two x86 text generators (AVX2 and AVX-512) hold alike: the kernel text, its entry name,
// the plane pointer cache, the routines used and their constant bases, and the frame operations
// that print the same lines in both.
class AsmX86TextState {
public:
    explicit AsmX86TextState(bool single_precision);
    ~AsmX86TextState();
    AsmX86TextState(const AsmX86TextState&) = delete;
    AsmX86TextState& operator=(const AsmX86TextState&) = delete;

    // Only the name is used: cut to 63 characters; a name that is not an assembler symbol marks the
    // kernel unsupported and is not printed.
    void begin_kernel(const char* name, u32 value_registers, u32 mask_registers, u32 spare);
    void set_unsupported(u16 d, u16 a);
    // The register holding the base pointer of plane `plane` of v (side 0) or d (side 1); prints its
    // load first when the cache had to bind it.
    const char* bank_pointer(u32 side, u32 plane);
    bool single_precision() const { return single != 0; }
    const ByteBuffer& body() const { return *text; }

    ByteBuffer* text;            // the whole kernel text
    char kernel_name[64];        // entry symbol, at most 63 characters
    u8 unsupported;              // set by any operation that cannot be printed; never cleared
    u8 single;                   // the float kinds (5 and 6)
    // Set by the reverse-kernel compiler before the first operation (what it changes: see each
    // generator).
    u8 reverse_kernel;
    BankPointerCache4 bank_pointers;
    u8 routine_called;
    u8 frame_pushed;
    u8 routine_used[kAsmRoutineCount];
    u64 group_base[10];          // exp, log, pow, hyperbolic, erf, trig, inverse trig, atan2/cbrt,
                                 // inverse hyperbolic, soft divide
    u64 scratch_base;

protected:
    // Routine calls are refused in single-precision kernels (the kernel becomes unsupported).
    bool call_allowed();
};

class AsmAvx2F64Processor : public AsmX86TextState {
public:
    // Kind 5 prints single-precision kernels, any other kind double-precision ones.
    explicit AsmAvx2F64Processor(u8 kind);

    // ---- frame and hand-over ----------------------------------------------------------------------
    // Epilogue, provenance notice (when a routine other than the divide was called), the called
    // routines' bodies, the mask blocks and the GNU-stack note.
    void end_kernel();
    // Moves the text into out (cleared first); the name becomes empty.
    void take_artifact(KernelArtifact* out);

    // ---- loads, stores and immediates ---------------------------------------------------------
    void load_v(u16 r, u64 slot, u32 plane);
    void load_scalar(u16 r, u64 slot, u32 plane);
    void load_const(u16 r, u64 index);
    void load_int_const(u16 r, u64 index);
    void load_bool(u16 r, u64 slot, u32 plane);
    void store_v(u16 r, u64 slot, u32 plane);
    void store_bool(u16 r, u64 slot, u32 plane);
    void load_d(u16 r, u64 slot, u32 plane);
    void store_d(u16 r, u64 slot, u32 plane);
    void set_imm(u16 d, double x);
    void set_int_imm(u16 d, i64 n);
    void mask_imm(u16 d, u8 truth);

    // ---- floating point -------------------------------------------------------------------------
    void add(u16 d, u16 a, u16 b);
    void sub(u16 d, u16 a, u16 b);
    void mul(u16 d, u16 a, u16 b);
    void div(u16 d, u16 a, u16 b);
    void max_(u16 d, u16 a, u16 b);
    void min_(u16 d, u16 a, u16 b);
    void fma(u16 d, u16 a, u16 b, u16 c);  // d = a * b + c, one rounding
    void neg(u16 d, u16 a);
    void fabs_(u16 d, u16 a);
    void sqrt_(u16 d, u16 a);
    void floor_(u16 d, u16 a);
    void ceil_(u16 d, u16 a);
    void trunc_(u16 d, u16 a);
    void mov(u16 d, u16 a);

    // Math routine calls (refused in single-precision kernels).
    void pow_(u16 d, u16 a, u16 b);
    void atan2_(u16 d, u16 a, u16 b);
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
    void expm1_(u16 d, u16 a);  // refused
    void log1p_(u16 d, u16 a);  // refused
    // The call sequences: argument(s) to ymm0 (ymm1), the call, the result back from ymm0.
    void call_one(u32 routine, u16 d, u16 s);
    void call_two(u32 routine, u16 d, u16 a, u16 b);

    // ---- comparisons and masks (a mask lane is all ones for true) ---------------------------------
    void cmp_lt(u16 d, u16 a, u16 b);
    void cmp_le(u16 d, u16 a, u16 b);
    void cmp_gt(u16 d, u16 a, u16 b);
    void cmp_ge(u16 d, u16 a, u16 b);
    void cmp_eq(u16 d, u16 a, u16 b);
    void cmp_ne(u16 d, u16 a, u16 b);  // true where an operand is NaN
    void is_nan(u16 d, u16 a);
    void is_finite(u16 d, u16 a);
    void is_inf(u16 d, u16 a);
    void mask_and(u16 d, u16 a, u16 b);
    void mask_or(u16 d, u16 a, u16 b);
    void mask_xor(u16 d, u16 a, u16 b);
    void mask_not(u16 d, u16 a);
    void blend(u16 d, u16 mask, u16 if_true, u16 if_false);

    // ---- integer lanes (int64 in kind 3, int32 in kind 5) -----------------------------------------
    void iadd(u16 d, u16 a, u16 b);
    void isub(u16 d, u16 a, u16 b);
    void imul(u16 d, u16 a, u16 b);  // kind 3 overwrites ymm0 and ymm15
    void cmp_ilt(u16 d, u16 a, u16 b);
    void cmp_igt(u16 d, u16 a, u16 b);
    void cmp_ieq(u16 d, u16 a, u16 b);
    // Rounding halves away from zero and truncation toward zero, as the interpreter: kind 3 into
    // int64 (NaN, infinities and lanes outside [-2^63, 2^63) give INT64_MIN; overwrites ymm0,
    // ymm15 and rax); kind 5 truncation into int32 (INT32_MIN outside [-2^31, 2^31)) and rounding
    // of the widened lane into int64, of which the low 32 bits are kept (overwrites ymm0, ymm1,
    // ymm15 and rax).
    void iround(u16 d, u16 a);
    void itrunc(u16 d, u16 a);
    void itod(u16 d, u16 a);  // kind 3 overwrites ymm0, ymm15 and rax

    // ---- arrays (kind 3 only; int64 index and result lanes; overwrite ymm0-ymm5, ymm15, rax) --------
    void select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void read_table(u16 d, u64 table, u32 stride, i64 n, u16 index);
    void lower_bound_table(u16 d, u64 table, u32 stride, i64 n, u16 x);
    void lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x);

    // In a reverse kernel (reverse_kernel set) a divide under VEXANG_DIVLESS is printed inline (the
    // spilled soft divide, every register but its destination kept) instead of as a call of the
    // divide routine, since the reverse rules keep the incoming adjoint and their temporaries in
    // ymm0-ymm5 across a divide.

private:
    // slot * size as a displacement: false (and unsupported) beyond 0x7FFFFFFF.
    bool displacement(u64 slot, u64 size, u64* out);
    void broadcast_bits(u16 d, u64 bits);
    void binary(const char* op, u16 d, u16 a, u16 b);
    void compare(u16 d, u16 a, u16 b, u32 predicate);
    void convert_to_i64(u16 src, u16 dst, u16 t, u16 u, bool round);
};

static_assert(SegmentEmitter<AsmAvx2F64Processor>);

}  // namespace vexang::processor
