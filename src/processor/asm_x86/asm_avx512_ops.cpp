// The operations of the AVX-512 text generator: one fixed group of Intel-syntax lines each, on zmm
// registers with masks in k registers. Kind 4 prints the packed-double forms, kind 6 the
// packed-single forms.
#include <cstring>

#include "codegen/codegen_context.h"
#include "processor/asm_x86/asm_avx512_processor.h"
#include "processor/asm_x86/asm_avx512_routines.h"
#include "processor/asm_x86/asm_x86_arrays.h"
#include "processor/asm_x86/asm_x86_text.h"

namespace vexang::processor {

namespace {

// Turns each operation into a few lines of assembly appended to the shared text, with registers
// given by number and the flag single choosing between double and float forms. Loads and stores
// first turn a slot into a byte displacement, then ask for the register holding the plane's base
// address, then print the access. Math functions go through the shared call sequences, and array
// lookups through helpers shared with other generators. An operation that cannot be printed sets
// unsupported and the caller continues, so that flag has to be checked before the text is used.
constexpr u32 kValueSide = 0, kAdjointSide = 1;
// These are plane numbers for bank_pointer. A constant is read from plane 0 in double precision
// and from 0 + 16 = 16 in single precision; integer constants have plane 32.
constexpr u32 kConstantPlane = 0, kSinglePlaneOffset = 16, kIntConstantPlane = 32;

// Ordered quiet predicates; not-equal is unordered (true on NaN, as the interpreter's !=).
constexpr u32 kLt = 17, kLe = 18, kGt = 30, kGe = 29, kEq = 0, kNeq = 4, kUnord = 3;

// Bit 2 of the plane number marks a plane with one value per lane: 5 (binary 101) is a vector
// plane, 8 (binary 1000) is a scalar one.
inline bool vector_plane(u32 plane) { return (plane & 4) != 0; }

using ull = unsigned long long;

}  // namespace

bool AsmAvx512F64Processor::displacement(u64 slot, u64 size, u64* out) {
    // Slot 3 of 64-byte slots gives 192. On failure the callers return at once without using the
    // output, so the access is left out of the text and only unsupported shows it.
    if (asm_text_displacement(slot, size, out)) return true;
    unsupported = 1;
    return false;
}

// Takes the double form first and the float form second. It reads the member single, so it works
// only inside member functions.
#define VX_PS(pd, ps) (single ? ps : pd)

// ---- loads and stores ------------------------------------------------------------------------------

void AsmAvx512F64Processor::load_v(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        // The displacement is checked before a base register is requested, so a refused slot
        // returns without touching the pointer cache. The unaligned move copies bits, which lets
        // the same line serve eight doubles or sixteen floats.
        if (!displacement(slot, 64, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vmovupd zmm%u, [%s + %llu]\n", r, R, static_cast<ull>(disp));
    } else if (single) {
        // A scalar plane holds one value per slot, 4 bytes here and 8 in double precision, so slot
        // 3 lies at byte 12 or 24. The broadcast copies it into every lane.
        if (!displacement(slot, 4, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vbroadcastss zmm%u, dword ptr [%s + %llu]\n", r, R, static_cast<ull>(disp));
    } else {
        if (!displacement(slot, 8, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vbroadcastsd zmm%u, qword ptr [%s + %llu]\n", r, R, static_cast<ull>(disp));
    }
}

void AsmAvx512F64Processor::load_scalar(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (single) {
        if (!displacement(slot, 4, &disp)) return;
        // Single precision reads these scalars from a separate plane, 16 numbers higher, whereas
        // load_v passes its plane number on unchanged. The two loads are therefore not
        // interchangeable for the same plane.
        const char* R = bank_pointer(kValueSide, plane + kSinglePlaneOffset);
        text->appendf("    vbroadcastss zmm%u, dword ptr [%s + %llu]\n", r, R, static_cast<ull>(disp));
    } else {
        if (!displacement(slot, 8, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vbroadcastsd zmm%u, qword ptr [%s + %llu]\n", r, R, static_cast<ull>(disp));
    }
}

void AsmAvx512F64Processor::load_const(u16 r, u64 index) { load_scalar(r, index, kConstantPlane); }

void AsmAvx512F64Processor::load_int_const(u16 r, u64 index) {
    u64 disp;
    // Only single-precision kernels have this load; in double precision nothing is printed and the
    // destination stays unset.
    if (!single) {
        unsupported = 1;
        return;
    }
    if (!displacement(index, 4, &disp)) return;
    const char* R = bank_pointer(kValueSide, kIntConstantPlane);
    text->appendf("    vpbroadcastd zmm%u, dword ptr [%s + %llu]\n", r, R, static_cast<ull>(disp));
}

// Any non-zero byte gives a set bit; a scalar byte gives all sixteen bits.
void AsmAvx512F64Processor::load_bool(u16 k, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        // One byte per lane makes a slot 16 or 8 bytes wide. The bytes are widened to full lanes
        // and each lane is tested against itself, so a byte of 2 sets its mask bit just as 1 does.
        if (!displacement(slot, single ? 16 : 8, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        const u32 w = reverse_kernel ? 15 : 0;
        if (single)
            text->appendf("    vpmovzxbd zmm%u, xmmword ptr [%s + %llu]\n    vptestmd  k%u, zmm%u, zmm%u\n", w, R,
                          static_cast<ull>(disp), k, w, w);
        else
            text->appendf("    vpmovzxbq zmm%u, qword ptr [%s + %llu]\n    vptestmq  k%u, zmm%u, zmm%u\n", w, R,
                          static_cast<ull>(disp), k, w, w);
        return;
    }
    if (!displacement(slot, 1, &disp)) return;
    const char* R = bank_pointer(kValueSide, plane);
    // neg sets the carry for any non-zero value, and sbb spreads the carry over eax: a byte of 2
    // ends as 0xFFFFFFFF and the mask as 0xFFFF, while 0 stays 0. This overwrites eax, so no live
    // value may be there.
    text->appendf("    movzx eax, byte ptr [%s + %llu]\n    neg   eax\n    sbb   eax, eax\n    kmovw k%u, eax\n", R,
                  static_cast<ull>(disp), k);
}

void AsmAvx512F64Processor::store_v(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        if (!displacement(slot, 64, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vmovupd [%s + %llu], zmm%u\n", R, static_cast<ull>(disp), r);
    } else if (single) {
        if (!displacement(slot, 4, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        // Only lane 0 is written and the other lanes are dropped. This suits a value that is equal
        // in all lanes; store_d, by contrast, sums them.
        text->appendf("    vmovss  dword ptr [%s + %llu], xmm%u\n", R, static_cast<ull>(disp), r);
    } else {
        if (!displacement(slot, 8, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vmovsd qword ptr [%s + %llu], xmm%u\n", R, static_cast<ull>(disp), r);
    }
}

// One byte 0 or 1 a lane: the zero-masked ones narrowed into the plane; a scalar plane gets bit 0.
void AsmAvx512F64Processor::store_bool(u16 k, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        // Zero-masking leaves 1 in lanes whose bit is set and 0 elsewhere, and the narrowing store
        // keeps the low byte of each lane: mask bits 101 give the bytes 1, 0, 1. zmm0 is
        // overwritten, and k cannot be k0, which does not work as a write mask.
        if (!displacement(slot, single ? 16 : 8, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        if (single)
            text->appendf("    vmovdqu32 zmm%u {k%u}{z}, zmmword ptr [rip + .Lvexa_dones512]\n"
                          "    vpmovdb   xmmword ptr [%s + %llu], zmm%u\n",
                          0, k, R, static_cast<ull>(disp), 0);
        else
            text->appendf("    vmovdqu64 zmm%u {k%u}{z}, zmmword ptr [rip + .Lvexa_qones512]\n"
                          "    vpmovqb   qword ptr [%s + %llu], zmm%u\n",
                          0, k, R, static_cast<ull>(disp), 0);
        return;
    }
    if (!displacement(slot, 1, &disp)) return;
    const char* R = bank_pointer(kValueSide, plane);
    // A uniformly true mask arrives as 0xFFFF, so without the and the byte would be 0xFF instead
    // of 1.
    text->appendf("    kmovw eax, k%u\n    and   eax, 1\n    mov   byte ptr [%s + %llu], al\n", k, R,
                  static_cast<ull>(disp));
}

void AsmAvx512F64Processor::load_d(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        if (!displacement(slot, 64, &disp)) return;
        const char* R = bank_pointer(kAdjointSide, plane);
        text->appendf("    vmovupd zmm%u, [%s + %llu]\n", r, R, static_cast<ull>(disp));
    } else if (single) {
        // The scalar load fills lane 0 and zeroes the rest instead of broadcasting. Because
        // store_d sums the lanes of a scalar plane, an adjoint of 3 loaded and stored again stays
        // 3; a broadcast would turn it into 24 over eight lanes.
        if (!displacement(slot, 4, &disp)) return;
        const char* R = bank_pointer(kAdjointSide, plane);
        text->appendf("    vmovss  xmm%u, [%s + %llu]\n", r, R, static_cast<ull>(disp));
    } else {
        if (!displacement(slot, 8, &disp)) return;
        const char* R = bank_pointer(kAdjointSide, plane);
        text->appendf("    vmovsd  xmm%u, [%s + %llu]\n", r, R, static_cast<ull>(disp));
    }
}

// The store replaces what is in memory, so accumulating an adjoint takes a load_d and an add
// beforehand.
void AsmAvx512F64Processor::store_d(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        if (!displacement(slot, 64, &disp)) return;
        const char* R = bank_pointer(kAdjointSide, plane);
        text->appendf("    vmovupd [%s + %llu], zmm%u\n", R, static_cast<ull>(disp), r);
        return;
    }
    // A scalar is shared by all lanes, so its adjoint is the sum of theirs. The sum is built in r
    // itself with zmm15 as scratch: r no longer holds its lanes afterwards, and r must not be 15.
    // Eight lanes 1 to 8 become 6, 8, 10, 12, then 16, 20, then 36. The order of the additions
    // fixes the rounding, so regrouping them can change the last bits.
    if (!displacement(slot, single ? 4 : 8, &disp)) return;
    const char* R = bank_pointer(kAdjointSide, plane);
    const ull at = disp;
    if (single) {
        // m_j = l_j + l_(j+8), then the same halving down to one lane.
        text->appendf("    vextractf64x4 ymm15, zmm%u, 1\n    vaddps  ymm%u, ymm%u, ymm15\n"
                      "    vextractf32x4 xmm15, ymm%u, 1\n    vaddps  xmm%u, xmm%u, xmm15\n"
                      "    vmovhlps xmm15, xmm%u, xmm%u\n    vaddps  xmm%u, xmm%u, xmm15\n"
                      "    vmovshdup xmm15, xmm%u\n    vaddss  xmm%u, xmm%u, xmm15\n    vmovss  [%s + %llu], xmm%u\n",
                      r, r, r, r, r, r, r, r, r, r, r, r, r, R, at, r);
    } else {
        // ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7))
        text->appendf("    vextractf64x4 ymm%u, zmm%u, 1\n    vaddpd  ymm%u, ymm%u, ymm%u\n"
                      "    vextractf32x4 xmm%u, ymm%u, 1\n    vaddpd  xmm%u, xmm%u, xmm%u\n"
                      "    vshufpd xmm%u, xmm%u, xmm%u, 1\n    vaddsd  xmm%u, xmm%u, xmm%u\n    vmovsd  [%s + %llu], xmm%u\n",
                      15, r, r, r, 15, 15, r, r, r, 15, 15, r, r, r, r, 15, R, at, r);
    }
}

// ---- immediates ------------------------------------------------------------------------------------

void AsmAvx512F64Processor::set_imm(u16 d, double x) {
    if (single) {
        // The value is rounded to float first and its bits are then printed as an integer, so no
        // decimal conversion can alter them: 1.0 is printed as 1065353216 (0x3F800000). Like the
        // double form below, this overwrites rax.
        const float f = static_cast<float>(x);
        u32 bits;
        std::memcpy(&bits, &f, 4);
        text->appendf("    mov    eax, %u\n    vmovd  xmm%u, eax\n    vbroadcastss zmm%u, xmm%u\n", bits, d, d, d);
        return;
    }
    u64 bits;
    std::memcpy(&bits, &x, 8);
    text->appendf("    mov    rax, %llu\n    vmovq  xmm%u, rax\n    vbroadcastsd zmm%u, xmm%u\n", static_cast<ull>(bits),
                  d, d, d);
}

void AsmAvx512F64Processor::set_int_imm(u16 d, i64 n) {
    // Only the low 32 bits of n are kept: -1 is printed as 4294967295 and 2^32 + 5 as 5. The float
    // broadcast copies bits unchanged, so it is fit for integer lanes.
    if (single) {
        text->appendf("    mov    eax, %u\n    vmovd  xmm%u, eax\n    vbroadcastss zmm%u, xmm%u\n",
                      static_cast<u32>(static_cast<u64>(n)), d, d, d);
        return;
    }
    text->appendf("    mov    rax, %llu\n    vmovq  xmm%u, rax\n    vbroadcastsd zmm%u, xmm%u\n",
                  static_cast<ull>(static_cast<u64>(n)), d, d, d);
}

void AsmAvx512F64Processor::mask_imm(u16 k, u8 truth) {
    // Combining a register with itself gives a constant whatever it held before: xnor sets all 16
    // bits, xor clears them. In double precision only the low eight bits stand for lanes.
    if (truth)
        text->appendf("    kxnorw k%u, k%u, k%u\n", k, k, k);
    else
        text->appendf("    kxorw  k%u, k%u, k%u\n", k, k, k);
}

// ---- floating point --------------------------------------------------------------------------------

void AsmAvx512F64Processor::binary(const char* op, u16 d, u16 a, u16 b) {
    // op comes without the leading v, which is added here. All three operands are separate, so d
    // may equal a or b.
    text->appendf("    v%s zmm%u, zmm%u, zmm%u\n", op, d, a, b);
}

void AsmAvx512F64Processor::add(u16 d, u16 a, u16 b) { binary(VX_PS("addpd", "addps"), d, a, b); }
void AsmAvx512F64Processor::sub(u16 d, u16 a, u16 b) { binary(VX_PS("subpd", "subps"), d, a, b); }
void AsmAvx512F64Processor::mul(u16 d, u16 a, u16 b) { binary(VX_PS("mulpd", "mulps"), d, a, b); }

void AsmAvx512F64Processor::div(u16 d, u16 a, u16 b) {
    if (divless_enabled()) {
        if (single) {
            unsupported = 1;  // no single-precision soft divide
        } else if (reverse_kernel) {
            // Byte offsets 32 and 96 are the pointers v[4] and v[12], which the inline divide
            // expects in rax and rcx. The called routine loads them itself, so the other branch
            // does not. Cached plane pointers live in r8 to r11 and are not disturbed.
            text->append("    mov     rax, [rdi+32]\n    mov     rcx, [rdi+96]\n");
            soft_div_spilled(d, a, b);
        } else {
            call_two(kAsmDiv, d, a, b);
        }
        return;
    }
    binary(VX_PS("divpd", "divps"), d, a, b);
}

// Second operand first: the instruction returns its second source on NaN and on equal zeros.
void AsmAvx512F64Processor::max_(u16 d, u16 a, u16 b) { binary(VX_PS("maxpd", "maxps"), d, b, a); }
// With the operands swapped, a is the second source. If either operand is NaN the result is
// therefore a: a NaN in a is passed on, a NaN in b is dropped. For zeros of opposite sign the
// result is also a.
void AsmAvx512F64Processor::min_(u16 d, u16 a, u16 b) { binary(VX_PS("minpd", "minps"), d, b, a); }

void AsmAvx512F64Processor::fma(u16 d, u16 a, u16 b, u16 c) {
    const char* s = VX_PS("pd", "ps");
    // The instruction overwrites one of its inputs, so the form depends on which operand shares d.
    // The 231 form computes a * b + d, and the 132 form multiplies d by its last operand and adds
    // the middle one. With a = 2, b = 3, c = 4 and d in a's register, it computes 2 * 3 + 4 = 10.
    // Only the last branch copies c into d first; there d is neither a nor b, so no factor is
    // lost.
    if (d == c)
        text->appendf("    vfmadd231%s zmm%u, zmm%u, zmm%u\n", s, d, a, b);
    else if (d == a)
        text->appendf("    vfmadd132%s zmm%u, zmm%u, zmm%u\n", s, d, c, b);
    else if (d == b)
        text->appendf("    vfmadd132%s zmm%u, zmm%u, zmm%u\n", s, d, c, a);
    else
        text->appendf("    vmovapd     zmm%u, zmm%u\n    vfmadd231%s zmm%u, zmm%u, zmm%u\n", d, c, s, d, a, b);
}

// Flipping the sign bit turns +0 into -0, which subtracting from zero would not do.
void AsmAvx512F64Processor::neg(u16 d, u16 a) {
    if (single)
        text->appendf("    vpxord zmm%u, zmm%u, zmmword ptr [rip + .Lvexa_signmask32_512]\n", d, a);
    else
        text->appendf("    vpxorq zmm%u, zmm%u, zmmword ptr [rip + .Lvexa_signmask512]\n", d, a);
}

void AsmAvx512F64Processor::fabs_(u16 d, u16 a) {
    if (single)
        text->appendf("    vpandd zmm%u, zmm%u, zmmword ptr [rip + .Lvexa_absmask32_512]\n", d, a);
    else
        text->appendf("    vpandq zmm%u, zmm%u, zmmword ptr [rip + .Lvexa_absmask512]\n", d, a);
}

void AsmAvx512F64Processor::sqrt_(u16 d, u16 a) {
    text->appendf("    v%s zmm%u, zmm%u\n", VX_PS("sqrtpd", "sqrtps"), d, a);
}
void AsmAvx512F64Processor::floor_(u16 d, u16 a) {
    // In the immediate, 8 suppresses the inexact exception and the low bits choose the direction:
    // 1 is down, 2 is up and 3 is toward zero. So -2.5 becomes -3 here, and -2 in both ceil_ and
    // trunc_.
    text->appendf("    v%s zmm%u, zmm%u, 9\n", VX_PS("rndscalepd", "rndscaleps"), d, a);
}
void AsmAvx512F64Processor::ceil_(u16 d, u16 a) {
    text->appendf("    v%s zmm%u, zmm%u, 10\n", VX_PS("rndscalepd", "rndscaleps"), d, a);
}
void AsmAvx512F64Processor::trunc_(u16 d, u16 a) {
    text->appendf("    v%s zmm%u, zmm%u, 11\n", VX_PS("rndscalepd", "rndscaleps"), d, a);
}
// Copies all 512 bits unchanged, so it serves float, double and integer lanes alike.
void AsmAvx512F64Processor::mov(u16 d, u16 a) { text->appendf("    vmovapd zmm%u, zmm%u\n", d, a); }

// ---- math routines ---------------------------------------------------------------------------------

void AsmAvx512F64Processor::pow_(u16 d, u16 a, u16 b) { call_two(kAsmPow, d, a, b); }
void AsmAvx512F64Processor::atan2_(u16 d, u16 a, u16 b) { call_two(kAsmAtan2, d, a, b); }
// Like the other calls in this group, this marks its routine as used, which is how end_kernel
// learns which bodies the kernel needs.
void AsmAvx512F64Processor::exp_(u16 d, u16 a) { call_one(kAsmExp, d, a); }
void AsmAvx512F64Processor::log_(u16 d, u16 a) { call_one(kAsmLog, d, a); }
void AsmAvx512F64Processor::sin_(u16 d, u16 a) { call_one(kAsmSin, d, a); }
void AsmAvx512F64Processor::cos_(u16 d, u16 a) { call_one(kAsmCos, d, a); }
void AsmAvx512F64Processor::tan_(u16 d, u16 a) { call_one(kAsmTan, d, a); }
void AsmAvx512F64Processor::asin_(u16 d, u16 a) { call_one(kAsmAsin, d, a); }
void AsmAvx512F64Processor::acos_(u16 d, u16 a) { call_one(kAsmAcos, d, a); }
void AsmAvx512F64Processor::atan_(u16 d, u16 a) { call_one(kAsmAtan, d, a); }
void AsmAvx512F64Processor::sinh_(u16 d, u16 a) { call_one(kAsmSinh, d, a); }
void AsmAvx512F64Processor::cosh_(u16 d, u16 a) { call_one(kAsmCosh, d, a); }
void AsmAvx512F64Processor::tanh_(u16 d, u16 a) { call_one(kAsmTanh, d, a); }
void AsmAvx512F64Processor::asinh_(u16 d, u16 a) { call_one(kAsmAsinh, d, a); }
void AsmAvx512F64Processor::acosh_(u16 d, u16 a) { call_one(kAsmAcosh, d, a); }
void AsmAvx512F64Processor::atanh_(u16 d, u16 a) { call_one(kAsmAtanh, d, a); }
void AsmAvx512F64Processor::erf_(u16 d, u16 a) { call_one(kAsmErf, d, a); }
void AsmAvx512F64Processor::erfc_(u16 d, u16 a) { call_one(kAsmErfc, d, a); }
void AsmAvx512F64Processor::cbrt_(u16 d, u16 a) { call_one(kAsmCbrt, d, a); }
// Neither this nor log1p_ prints anything, and the destination register keeps its old content;
// unsupported is the only sign.
void AsmAvx512F64Processor::expm1_(u16, u16) { unsupported = 1; }
void AsmAvx512F64Processor::log1p_(u16, u16) { unsupported = 1; }

// ---- comparisons and masks -------------------------------------------------------------------------

void AsmAvx512F64Processor::compare(u16 k, u16 a, u16 b, u32 predicate) {
    text->appendf("    v%s k%u, zmm%u, zmm%u, %u\n", VX_PS("cmppd", "cmpps"), k, a, b, predicate);
}

void AsmAvx512F64Processor::cmp_lt(u16 k, u16 a, u16 b) { compare(k, a, b, kLt); }
void AsmAvx512F64Processor::cmp_le(u16 k, u16 a, u16 b) { compare(k, a, b, kLe); }
void AsmAvx512F64Processor::cmp_gt(u16 k, u16 a, u16 b) { compare(k, a, b, kGt); }
void AsmAvx512F64Processor::cmp_ge(u16 k, u16 a, u16 b) { compare(k, a, b, kGe); }
void AsmAvx512F64Processor::cmp_eq(u16 k, u16 a, u16 b) { compare(k, a, b, kEq); }
// NaN compared with NaN is true here and false in cmp_eq, so the two are exact opposites in every
// lane.
void AsmAvx512F64Processor::cmp_ne(u16 k, u16 a, u16 b) { compare(k, a, b, kNeq); }
// A value is unordered with itself only when it is NaN, so one operand is enough.
void AsmAvx512F64Processor::is_nan(u16 k, u16 a) { compare(k, a, a, kUnord); }

void AsmAvx512F64Processor::is_finite(u16 k, u16 a) {
    // Two tests are joined: the magnitude is below infinity, and the value is ordered with itself.
    // For -3 both hold; for -infinity the first fails, because infinity is not below itself; NaN
    // fails both. k0 holds the first result until the kandw, so k must be another register.
    if (single)
        text->appendf("    vpandd zmm0, zmm%u, zmmword ptr [rip + .Lvexa_absmask32_512]\n"
                      "    vcmpps k0, zmm0, zmmword ptr [rip + .Lvexa_inf32_512], 17\n"
                      "    vcmpps k%u, zmm%u, zmm%u, 7\n    kandw  k%u, k%u, k0\n",
                      a, k, a, a, k, k);
    else
        text->appendf("    vpandq zmm0, zmm%u, zmmword ptr [rip + .Lvexa_absmask512]\n"
                      "    vcmppd k0, zmm0, zmmword ptr [rip + .Lvexa_inf512], 17\n"
                      "    vcmppd k%u, zmm%u, zmm%u, 7\n    kandw  k%u, k%u, k0\n",
                      a, k, a, a, k, k);
}

void AsmAvx512F64Processor::is_inf(u16 k, u16 a) {
    // Clearing the sign first lets one equality test catch both infinities. NaN equals nothing, so
    // it gives 0.
    if (single)
        text->appendf("    vpandd zmm0, zmm%u, zmmword ptr [rip + .Lvexa_absmask32_512]\n"
                      "    vcmpps k%u, zmm0, zmmword ptr [rip + .Lvexa_inf32_512], 0\n",
                      a, k);
    else
        text->appendf("    vpandq zmm0, zmm%u, zmmword ptr [rip + .Lvexa_absmask512]\n"
                      "    vcmppd k%u, zmm0, zmmword ptr [rip + .Lvexa_inf512], 0\n",
                      a, k);
}

void AsmAvx512F64Processor::mask_and(u16 d, u16 a, u16 b) { text->appendf("    kandw k%u, k%u, k%u\n", d, a, b); }
void AsmAvx512F64Processor::mask_or(u16 d, u16 a, u16 b) { text->appendf("    korw  k%u, k%u, k%u\n", d, a, b); }
void AsmAvx512F64Processor::mask_xor(u16 d, u16 a, u16 b) { text->appendf("    kxorw k%u, k%u, k%u\n", d, a, b); }
// This flips all 16 bits. In double precision a mask of 0x0003 becomes 0xFFFC: lanes 2 to 7 are
// now true, and the upper eight bits belong to no lane, so code that reads a whole mask has to
// ignore them.
void AsmAvx512F64Processor::mask_not(u16 d, u16 a) { text->appendf("    knotw k%u, k%u\n", d, a); }

void AsmAvx512F64Processor::blend(u16 d, u16 mask, u16 if_true, u16 if_false) {
    // A set bit selects the last operand, hence if_false is printed before if_true. With mask bits
    // 01, lane 0 comes from if_true and lane 1 from if_false. The mask cannot be k0.
    text->appendf("    v%s zmm%u {k%u}, zmm%u, zmm%u\n", VX_PS("blendmpd", "blendmps"), d, mask, if_false, if_true);
}

void AsmAvx512F64Processor::iblend(u16 d, u16 mask, u16 if_true, u16 if_false) {
    // The operand order is the same as in blend; only the instruction is the integer form.
    text->appendf("    v%s zmm%u {k%u}, zmm%u, zmm%u\n", VX_PS("pblendmq", "pblendmd"), d, mask, if_false, if_true);
}

// ---- integer lanes ---------------------------------------------------------------------------------

void AsmAvx512F64Processor::iadd(u16 d, u16 a, u16 b) { binary(VX_PS("paddq", "paddd"), d, a, b); }
void AsmAvx512F64Processor::isub(u16 d, u16 a, u16 b) { binary(VX_PS("psubq", "psubd"), d, a, b); }
// Only the low half of each product is kept, so overflow wraps: in 32-bit lanes 65536 * 65536
// gives 0.
void AsmAvx512F64Processor::imul(u16 d, u16 a, u16 b) { binary(VX_PS("pmullq", "pmulld"), d, a, b); }

void AsmAvx512F64Processor::cmp_ilt(u16 k, u16 a, u16 b) {
    text->appendf("    v%s k%u, zmm%u, zmm%u, 1\n", VX_PS("pcmpq", "pcmpd"), k, a, b);
}
void AsmAvx512F64Processor::cmp_igt(u16 k, u16 a, u16 b) {
    // Predicate 6 means not less than or equal. Integers have no unordered case, so this is
    // exactly a signed greater-than.
    text->appendf("    v%s k%u, zmm%u, zmm%u, 6\n", VX_PS("pcmpq", "pcmpd"), k, a, b);
}
void AsmAvx512F64Processor::cmp_ieq(u16 k, u16 a, u16 b) {
    text->appendf("    v%s k%u, zmm%u, zmm%u\n", VX_PS("pcmpeqq", "pcmpeqd"), k, a, b);
}

// The conversions into int64 give INT64_MIN for NaN and for lanes outside [-2^63, 2^63), as the
// interpreter does.
void AsmAvx512F64Processor::itrunc(u16 d, u16 a) {
    text->appendf("    %s zmm%u, zmm%u\n", VX_PS("vcvttpd2qq", "vcvttps2dq"), d, a);
}

void AsmAvx512F64Processor::itod(u16 d, u16 a) {
    // Integers too large for the significand are rounded: under round-to-nearest, 16777217 becomes
    // 16777216 in single precision. In double precision this starts above 2^53.
    text->appendf("    %s  zmm%u, zmm%u\n", VX_PS("vcvtqq2pd", "vcvtdq2ps"), d, a);
}

// d is written last, so it may equal a. In single precision a must lie outside zmm1 to zmm3,
// because its upper half is read after zmm1 and zmm2 have been overwritten. There the low 32 bits
// of the int64 result are kept, so 3000000000 becomes -1294967296.
void AsmAvx512F64Processor::iround(u16 d, u16 a) {
    // For -2.5 the added half takes the sign of a: the sum -3.0 truncates to -3. For
    // 0.49999999999999994, adding 0.5 under round-to-nearest would give 1.0 and so 1; rounding the
    // sum toward zero keeps it below 1, and the result is 0.
    if (!single) {
        // a + copysign(0.5, a) rounded toward zero never reaches the next integer up, so its
        // truncation is the rounding of a with halves away from zero.
        text->appendf("    vpandq zmm1, zmm%u, zmmword ptr [rip + .Lvexa_signmask512]\n"
                      "    vporq  zmm1, zmm1, zmmword ptr [rip + .Lvexa_half512]\n"
                      "    vaddpd zmm1, zmm%u, zmm1, {rz-sae}\n    vcvttpd2qq zmm%u, zmm1\n",
                      a, a, d);
        return;
    }
    // Each half of the floats widened to doubles (where adding copysign(0.5) is exact), rounded
    // into int64 and narrowed to its low 32 bits, as the interpreter's f32 rounding.
    text->appendf("    vcvtps2pd  zmm2, ymm%u\n    vpandq     zmm1, zmm2, zmmword ptr [rip + .Lvexa_signmask512]\n"
                  "    vporq      zmm1, zmm1, zmmword ptr [rip + .Lvexa_half512]\n    vaddpd     zmm2, zmm2, zmm1\n"
                  "    vcvttpd2qq zmm2, zmm2\n    vpmovqd    ymm2, zmm2\n"
                  "    vextractf64x4 ymm3, zmm%u, 1\n    vcvtps2pd  zmm3, ymm3\n"
                  "    vpandq     zmm1, zmm3, zmmword ptr [rip + .Lvexa_signmask512]\n"
                  "    vporq      zmm1, zmm1, zmmword ptr [rip + .Lvexa_half512]\n    vaddpd     zmm3, zmm3, zmm1\n"
                  "    vcvttpd2qq zmm3, zmm3\n    vpmovqd    ymm3, zmm3\n    vinserti64x4 zmm%u, zmm2, ymm3, 1\n",
                  a, a, d);
}

// ---- arrays ----------------------------------------------------------------------------------------

// Double-precision kernels only (asm_x86_arrays.cpp); a refused lookup prints nothing.

void AsmAvx512F64Processor::select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    // The test of single comes first and short-circuits, so the shared helper does not run for a
    // float kernel. A false result from the helper ends in the same flag, as in the three lookups
    // below.
    if (single || !x86_text_select_by_index(x86_array_text(*this, text, true), d, elements, n, index)) unsupported = 1;
}
void AsmAvx512F64Processor::read_table(u16 d, u64 table, u32 stride, i64 n, u16 index) {
    if (single || !x86_text_read_table(x86_array_text(*this, text, true), d, table, stride, n, index)) unsupported = 1;
}
void AsmAvx512F64Processor::lower_bound_table(u16 d, u64 table, u32 stride, i64 n, u16 x) {
    if (single || !x86_text_lower_bound_table(x86_array_text(*this, text, true), d, table, stride, n, x)) unsupported = 1;
}
void AsmAvx512F64Processor::lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x) {
    if (single || !x86_text_lower_bound_vars(x86_array_text(*this, text, true), d, elements, n, x)) unsupported = 1;
}

#undef VX_PS

}  // namespace vexang::processor
