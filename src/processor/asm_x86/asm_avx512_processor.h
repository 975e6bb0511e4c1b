// The AVX-512 assembly text generator: the AVX2 text generator's twin for processor kinds 4
// (double, 8 lanes a register) and 6 (float, 16 lanes a register). The same operations, frame,
// routine calls and hand-over, printed on the 512-bit zmm registers with masks in the k registers
// (one bit a lane): a kernel is one System V function
//     void <name>(void* const* v /* rdi */, void* const* d /* rsi */)
// followed by the math routines it calls ("vexa_<name>v_avx512"), a read-only block of 64-byte
// lane masks and the GNU-stack note. Vector-plane slots are 64 bytes; bool vector planes hold one
// byte a lane (8 bytes a slot in kind 4, 16 in kind 6). Needs AVX-512 F, DQ and VL.
//
// Register contract of a kernel (body and routines):
// - rdi = v and rsi = d, never written; r8-r11 hold plane base pointers (bank_pointers); rax is
//   the body's scratch; each routine loads rax = v[4] and rcx = v[12] itself, sin, cos and tan
//   also write rdx and r8;
// - zmm0 and k0 are the emitters' scratch and never hold a lowered value; the lower registers a
//   lowering pool leaves out are the scratch of the emitters that name them (iround: zmm1-zmm3;
//   store_d to a scalar plane: zmm15; load_bool: zmm0, or zmm15 in reverse kernels, whose zmm0
//   holds the incoming adjoint);
// - a routine call overwrites zmm0-zmm5, k1-k3, rax and rcx and keeps zmm6-zmm31 and k4-k7.
#pragma once

#include "codegen/bank_pointer_cache.h"
#include "codegen/kernel_artifact.h"
#include "codegen/segment_emitter.h"
#include "processor/asm_x86/asm_avx2_processor.h"

namespace vexang::processor {

class AsmAvx512F64Processor : public AsmX86TextState {
public:
    // Kind 6 prints single-precision kernels, any other kind double-precision ones.
    explicit AsmAvx512F64Processor(u8 kind);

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
    void load_bool(u16 k, u64 slot, u32 plane);
    void store_v(u16 r, u64 slot, u32 plane);
    void store_bool(u16 k, u64 slot, u32 plane);
    void load_d(u16 r, u64 slot, u32 plane);
    void store_d(u16 r, u64 slot, u32 plane);
    void set_imm(u16 d, double x);
    void set_int_imm(u16 d, i64 n);
    void mask_imm(u16 k, u8 truth);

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
    // The call sequences: argument(s) to zmm0 (zmm1), the call, the result back from zmm0.
    void call_one(u32 routine, u16 d, u16 s);
    void call_two(u32 routine, u16 d, u16 a, u16 b);
    // zmm d = zmm a / zmm b through the soft-divide program, every other register kept (zmm0-zmm5
    // go through the spill rows of the thread's codegen context); needs rax = v[4], rcx = v[12].
    void soft_div_spilled(u16 d, u16 a, u16 b);

    // ---- comparisons and masks (mask operands and results are k registers) ---------------------
    void cmp_lt(u16 k, u16 a, u16 b);
    void cmp_le(u16 k, u16 a, u16 b);
    void cmp_gt(u16 k, u16 a, u16 b);
    void cmp_ge(u16 k, u16 a, u16 b);
    void cmp_eq(u16 k, u16 a, u16 b);
    void cmp_ne(u16 k, u16 a, u16 b);  // true where an operand is NaN
    void is_nan(u16 k, u16 a);
    void is_finite(u16 k, u16 a);  // overwrites zmm0 and k0
    void is_inf(u16 k, u16 a);     // overwrites zmm0
    void mask_and(u16 d, u16 a, u16 b);
    void mask_or(u16 d, u16 a, u16 b);
    void mask_xor(u16 d, u16 a, u16 b);
    void mask_not(u16 d, u16 a);
    void blend(u16 d, u16 mask, u16 if_true, u16 if_false);
    void iblend(u16 d, u16 mask, u16 if_true, u16 if_false);

    // ---- integer lanes (int64 in kind 4, int32 in kind 6) -----------------------------------------
    void iadd(u16 d, u16 a, u16 b);
    void isub(u16 d, u16 a, u16 b);
    void imul(u16 d, u16 a, u16 b);
    void cmp_ilt(u16 k, u16 a, u16 b);
    void cmp_igt(u16 k, u16 a, u16 b);
    void cmp_ieq(u16 k, u16 a, u16 b);
    // As the interpreter: halves away from zero and truncation toward zero; kind 4 into int64 (NaN
    // and lanes outside [-2^63, 2^63) give INT64_MIN; iround overwrites zmm1); kind 6 truncation
    // into int32 (INT32_MIN outside [-2^31, 2^31)) and rounding of the widened lane into int64, of
    // which the low 32 bits are kept (overwrites zmm1-zmm3).
    void iround(u16 d, u16 a);
    void itrunc(u16 d, u16 a);
    void itod(u16 d, u16 a);

    // ---- arrays (kind 4 only; int64 index and result lanes; overwrite zmm0-zmm5, k1-k3, rax) --------
    void select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void read_table(u16 d, u64 table, u32 stride, i64 n, u16 index);
    void lower_bound_table(u16 d, u64 table, u32 stride, i64 n, u16 x);
    void lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x);

    // In a reverse kernel (reverse_kernel set) load_bool widens through zmm15 instead of zmm0, and a
    // divide under VEXANG_DIVLESS is the spilled soft divide (every register but its destination
    // kept) instead of a call of the divide routine, since the adjoint rules keep the incoming
    // adjoint and their temporaries in zmm0-zmm9 across a divide.

private:
    // slot * size as a displacement: false (and unsupported) beyond 0x7FFFFFFF.
    bool displacement(u64 slot, u64 size, u64* out);
    void binary(const char* op, u16 d, u16 a, u16 b);
    void compare(u16 k, u16 a, u16 b, u32 predicate);
    void enter_call(u32 routine);
};

static_assert(SegmentEmitter<AsmAvx512F64Processor>);

}  // namespace vexang::processor
