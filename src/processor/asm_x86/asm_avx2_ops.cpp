// The operations of the AVX2 text generator: one fixed group of Intel-syntax lines each. Kind 3
// prints the packed-double forms, kind 5 the packed-single forms.
#include <cstring>

#include "codegen/codegen_context.h"
#include "processor/asm_x86/asm_avx2_processor.h"
#include "processor/asm_x86/asm_x86_arrays.h"
#include "processor/asm_x86/asm_x86_text.h"
#include "processor/asm_x86/routine_program.h"

namespace vexang::processor {

namespace {

// Turns lowered operations into assembly text appended to one buffer, with double or float
// mnemonics chosen by the single flag. Loads and stores first check the byte offset, then ask
// bank_pointer for a base register, which may print a load of its own, and only then append the
// access. An operation that cannot be printed sets unsupported, and the public operations return
// nothing, so the caller has to look at that flag before using the text. ymm15, rax and in places
// ymm0 and ymm1 are temporaries, so operands must stay out of them.
constexpr u64 kMaxDisplacement = 0x7FFFFFFF;
// First argument of bank_pointer: side 0 goes through the pointer array v, side 1 through d.
constexpr u32 kValueSide = 0, kAdjointSide = 1;
// load_scalar adds 16 to its plane in float kernels, so a float constant comes from plane 16 where
// a double one comes from plane 0. Integer constants are read from plane 32 directly.
constexpr u32 kConstantPlane = 0, kSinglePlaneOffset = 16, kIntConstantPlane = 32;

// Ordered quiet predicates; not-equal is unordered (true on NaN, as the interpreter's !=).
constexpr u32 kLt = 17, kLe = 18, kGt = 30, kGe = 29, kEq = 0, kNeq = 4, kUnord = 3;

// Bit 2 marks planes that hold a full register per slot. The plane offsets 16 and 32 leave that
// bit alone.
inline bool vector_plane(u32 plane) { return (plane & 4) != 0; }

}  // namespace

// Callers return at once on false. As this runs before bank_pointer, a refused access prints
// neither a pointer load nor half an instruction.
bool AsmAvx2F64Processor::displacement(u64 slot, u64 size, u64* out) {
    if (asm_text_displacement(slot, size, out)) return true;
    unsupported = 1;
    return false;
}

// Reads the member single, so it works only inside the class's methods. The double form comes
// first, the float form second.
#define VX_PS(pd, ps) (single ? ps : pd)

// ---- loads and stores ------------------------------------------------------------------------------

void AsmAvx2F64Processor::load_v(u16 r, u64 slot, u32 plane) {
    // A vector slot spans 32 bytes in both precisions, so slot 3 lies at byte 96. A slot of
    // another plane holds one element, which is broadcast so that every lane sees the same value.
    u64 disp;
    if (vector_plane(plane)) {
        if (!displacement(slot, 32, &disp)) return;
        // bank_pointer may append a load to the text, so it has to be called before this
        // instruction is appended, not between its parts.
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vmovupd ymm%u, [%s + %llu]\n", r, R, static_cast<unsigned long long>(disp));
    } else if (single) {
        if (!displacement(slot, 4, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vbroadcastss ymm%u, dword ptr [%s + %llu]\n", r, R, static_cast<unsigned long long>(disp));
    } else {
        if (!displacement(slot, 8, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vbroadcastsd ymm%u, qword ptr [%s + %llu]\n", r, R, static_cast<unsigned long long>(disp));
    }
}

// Unlike load_v, this broadcasts whatever the plane number says, and in float kernels it reads the
// plane 16 above the one passed in.
void AsmAvx2F64Processor::load_scalar(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (single) {
        if (!displacement(slot, 4, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane + kSinglePlaneOffset);
        text->appendf("    vbroadcastss ymm%u, dword ptr [%s + %llu]\n", r, R, static_cast<unsigned long long>(disp));
    } else {
        if (!displacement(slot, 8, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vbroadcastsd ymm%u, qword ptr [%s + %llu]\n", r, R, static_cast<unsigned long long>(disp));
    }
}

void AsmAvx2F64Processor::load_const(u16 r, u64 index) {
    load_scalar(r, index, kConstantPlane);
}

void AsmAvx2F64Processor::load_int_const(u16 r, u64 index) {
    u64 disp;
    // Only float kernels have a 4-byte integer constant load here; a double kernel is refused
    // before anything is printed.
    if (!single) {
        unsupported = 1;
        return;
    }
    if (!displacement(index, 4, &disp)) return;
    const char* R = bank_pointer(kValueSide, kIntConstantPlane);
    text->appendf("    vpbroadcastd ymm%u, dword ptr [%s + %llu]\n", r, R, static_cast<unsigned long long>(disp));
}

// Expands stored bool bytes into lane masks. Any nonzero byte counts as true, and the result is
// all ones or all zeros across the full lane width.
void AsmAvx2F64Processor::load_bool(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        // One byte per lane: 8 bytes a slot for eight floats, 4 bytes for four doubles.
        if (!displacement(slot, single ? 8 : 4, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        const char w = single ? 'd' : 'q';
        // The bytes are zero-extended, so a byte such as 0x80 becomes 128 and not a negative
        // number, and the signed greater-than-zero compare yields all ones for it. ymm15 supplies
        // the zero.
        text->appendf("    vpmovzxb%c ymm%u, %s ptr [%s + %llu]\n    vpxor    ymm%u, ymm%u, ymm%u\n"
                      "    vpcmpgt%c ymm%u, ymm%u, ymm%u\n",
                      w, r, single ? "qword" : "dword", R, static_cast<unsigned long long>(disp), 15, 15, 15, w, r, r,
                      15);
        return;
    }
    if (!displacement(slot, 1, &disp)) return;
    const char* R = bank_pointer(kValueSide, plane);
    // neg sets the carry exactly when the byte was nonzero, and sbb of rax with itself then leaves
    // -1 or 0. Broadcasting 64 bits serves float lanes too, since both halves are equal.
    text->appendf("    movzx rax, byte ptr [%s + %llu]\n    neg   rax\n    sbb   rax, rax\n    vmovq  xmm%u, rax\n"
                  "    vbroadcastsd ymm%u, xmm%u\n",
                  R, static_cast<unsigned long long>(disp), r, r, r);
}

// For planes without vector slots only lane 0 is written; the other lanes are dropped, not
// combined as store_d does.
void AsmAvx2F64Processor::store_v(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        if (!displacement(slot, 32, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vmovupd [%s + %llu], ymm%u\n", R, static_cast<unsigned long long>(disp), r);
    } else if (single) {
        if (!displacement(slot, 4, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vmovss  dword ptr [%s + %llu], xmm%u\n", R, static_cast<unsigned long long>(disp), r);
    } else {
        if (!displacement(slot, 8, &disp)) return;
        const char* R = bank_pointer(kValueSide, plane);
        text->appendf("    vmovlpd qword ptr [%s + %llu], xmm%u\n", R, static_cast<unsigned long long>(disp), r);
    }
}

// Packs lane masks back into bytes of exactly 0 or 1, the form load_bool reads.
void AsmAvx2F64Processor::store_bool(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        if (!displacement(slot, single ? 8 : 4, &disp)) return;
        if (single && disp + 4 > kMaxDisplacement) {
            unsupported = 1;
            return;
        }
        const char* R = bank_pointer(kValueSide, plane);
        const unsigned long long at = disp;
        if (single) {
            // The multiplier copies the 4-bit mask to shifts 0, 7, 14 and 21, which puts lane i's
            // bit at bit 8i, and the final and keeps just those bits. Mask 5 gives 0x00A14285,
            // then 0x00010001: lanes 0 and 2 are true. The lower half needs the and with 15 first,
            // because bit 7 of a full 8-bit mask would collide with a shifted copy of bit 0 and
            // carry into lane 1's bit. The upper half is already four bits after the shift.
            text->appendf("    vmovmskps eax, ymm%u\n    and   eax, 0x0000000F\n    imul  eax, eax, 0x00204081\n"
                          "    and   eax, 0x01010101\n    mov   dword ptr [%s + %llu], eax\n"
                          "    vmovmskps eax, ymm%u\n    shr   eax, 4\n    imul  eax, eax, 0x00204081\n"
                          "    and   eax, 0x01010101\n    mov   dword ptr [%s + %llu], eax\n",
                          r, R, at, r, R, at + 4);
        } else {
            // vmovmskpd yields four bits and no more, so the same multiply spreads them over four
            // bytes without masking first.
            text->appendf("    vmovmskpd eax, ymm%u\n    imul  eax, eax, 0x00204081\n    and   eax, 0x01010101\n"
                          "    mov   dword ptr [%s + %llu], eax\n",
                          r, R, at);
        }
        return;
    }
    if (!displacement(slot, 1, &disp)) return;
    const char* R = bank_pointer(kValueSide, plane);
    // Takes lane 0 only; its mask is all ones or zero, so the lowest bit is the bool.
    text->appendf("    vmovq rax, xmm%u\n    and   eax, 1\n    mov   byte ptr [%s + %llu], al\n", r, R,
                  static_cast<unsigned long long>(disp));
}

// Adjoint counterpart of load_v. A one-element slot is not broadcast here: it goes to lane 0 and
// the memory forms of vmovss and vmovsd clear the rest, so that store_d's sum over the lanes
// counts the old value once.
void AsmAvx2F64Processor::load_d(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        if (!displacement(slot, 32, &disp)) return;
        const char* R = bank_pointer(kAdjointSide, plane);
        text->appendf("    vmovupd ymm%u, [%s + %llu]\n", r, R, static_cast<unsigned long long>(disp));
    } else if (single) {
        if (!displacement(slot, 4, &disp)) return;
        const char* R = bank_pointer(kAdjointSide, plane);
        text->appendf("    vmovss  xmm%u, [%s + %llu]\n", r, R, static_cast<unsigned long long>(disp));
    } else {
        if (!displacement(slot, 8, &disp)) return;
        const char* R = bank_pointer(kAdjointSide, plane);
        text->appendf("    vmovsd  xmm%u, [%s + %llu]\n", r, R, static_cast<unsigned long long>(disp));
    }
}

// A one-element slot receives the sum of all lanes. With 10 loaded as (10, 0, 0, 0) and
// contributions (1, 2, 3, 4) added, the register holds (11, 2, 3, 4) and 20 is stored.
void AsmAvx2F64Processor::store_d(u16 r, u64 slot, u32 plane) {
    u64 disp;
    if (vector_plane(plane)) {
        if (!displacement(slot, 32, &disp)) return;
        const char* R = bank_pointer(kAdjointSide, plane);
        text->appendf("    vmovupd [%s + %llu], ymm%u\n", R, static_cast<unsigned long long>(disp), r);
        return;
    }
    // This path reduces in place: r and ymm15 are overwritten, so r no longer holds its lanes
    // afterwards. The order of the additions fixes the rounding of the result.
    if (!displacement(slot, single ? 4 : 8, &disp)) return;
    const char* R = bank_pointer(kAdjointSide, plane);
    const unsigned long long at = disp;
    if (single) {
        // ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7))
        text->appendf("    vextractf128 xmm15, ymm%u, 1\n    vaddps  xmm%u, xmm%u, xmm15\n"
                      "    vmovhlps xmm15, xmm%u, xmm%u\n    vaddps  xmm%u, xmm%u, xmm15\n"
                      "    vhaddps xmm%u, xmm%u, xmm%u\n    vmovss  [%s + %llu], xmm%u\n",
                      r, r, r, r, r, r, r, r, r, r, R, at, r);
    } else {
        // (l0 + l2) + (l1 + l3)
        text->appendf("    vextractf128 xmm%u, ymm%u, 1\n    vaddpd  xmm%u, xmm%u, xmm%u\n"
                      "    vhaddpd xmm%u, xmm%u, xmm%u\n    vmovsd  [%s + %llu], xmm%u\n",
                      15, r, r, r, 15, r, r, r, R, at, r);
    }
}

// ---- immediates ------------------------------------------------------------------------------------

void AsmAvx2F64Processor::broadcast_bits(u16 d, u64 bits) {
    // Passes a 64-bit pattern through rax, so anything held in rax is lost.
    text->appendf("    mov    rax, %llu\n    vmovq  xmm%u, rax\n    vbroadcastsd ymm%u, xmm%u\n",
                  static_cast<unsigned long long>(bits), d, d, d);
}

// Prints the value as its integer bit pattern, so the assembler parses no decimal fraction and
// signed zeros and infinities need no special case. For 1.0 the number is 4607182418800017408 in a
// double kernel and 1065353216 in a float one.
void AsmAvx2F64Processor::set_imm(u16 d, double x) {
    if (single) {
        // The conversion to float rounds here, while the text is generated; the kernel sees only
        // the rounded value.
        const float f = static_cast<float>(x);
        u32 bits;
        std::memcpy(&bits, &f, 4);
        text->appendf("    mov    eax, %u\n    vmovd  xmm%u, eax\n    vbroadcastss ymm%u, xmm%u\n", bits, d, d, d);
        return;
    }
    u64 bits;
    std::memcpy(&bits, &x, 8);
    broadcast_bits(d, bits);
}

void AsmAvx2F64Processor::set_int_imm(u16 d, i64 n) {
    if (single) {
        // Keeps the low 32 bits, so -1 prints as 4294967295 and values outside int32 wrap.
        text->appendf("    mov    eax, %u\n    vmovd  xmm%u, eax\n    vbroadcastss ymm%u, xmm%u\n",
                      static_cast<u32>(static_cast<u64>(n)), d, d, d);
        return;
    }
    text->appendf("    mov    rax, %lld\n    vmovq  xmm%u, rax\n    vbroadcastsd ymm%u, xmm%u\n",
                  static_cast<long long>(n), d, d, d);
}

void AsmAvx2F64Processor::mask_imm(u16 d, u8 truth) {
    // Comparing a register with itself as integers gives all ones whatever it held, even NaN
    // patterns; a floating-point compare would not.
    if (truth)
        text->appendf("    vpcmpeqd ymm%u, ymm%u, ymm%u\n", d, d, d);
    else
        text->appendf("    vxorpd   ymm%u, ymm%u, ymm%u\n", d, d, d);
}

// ---- floating point --------------------------------------------------------------------------------

void AsmAvx2F64Processor::binary(const char* op, u16 d, u16 a, u16 b) {
    // op is the mnemonic without its leading v. The three-operand form reads both sources before
    // writing, so d may be a or b.
    text->appendf("    v%s ymm%u, ymm%u, ymm%u\n", op, d, a, b);
}

void AsmAvx2F64Processor::add(u16 d, u16 a, u16 b) { binary(VX_PS("addpd", "addps"), d, a, b); }
void AsmAvx2F64Processor::sub(u16 d, u16 a, u16 b) { binary(VX_PS("subpd", "subps"), d, a, b); }
void AsmAvx2F64Processor::mul(u16 d, u16 a, u16 b) { binary(VX_PS("mulpd", "mulps"), d, a, b); }

// Prints the hardware divide unless divless_enabled() holds. Then a forward kernel calls the
// divide routine and a reverse kernel gets the divide inline.
void AsmAvx2F64Processor::div(u16 d, u16 a, u16 b) {
    if (divless_enabled()) {
        if (single) {
            unsupported = 1;  // no single-precision soft divide
        } else if (reverse_kernel) {
            // A called routine loads these two pointers itself; the inline form gets them here.
            // With 8-byte entries, offset 32 is v[4] and offset 96 is v[12].
            text->append("    mov     rax, [rdi+32]\n    mov     rcx, [rdi+96]\n");
            rp::render_spilled_divide(*text, d, a, b);
        } else {
            call_two(kAsmDiv, d, a, b);
        }
        return;
    }
    text->appendf("    %s ymm%u, ymm%u, ymm%u\n", VX_PS("vdivpd", "vdivps"), d, a, b);
}

// Second operand first: the instruction returns its second source on NaN and on equal zeros.
void AsmAvx2F64Processor::max_(u16 d, u16 a, u16 b) { binary(VX_PS("maxpd", "maxps"), d, b, a); }
// Swapped like max_, so a is returned when either operand is NaN: min_(NaN, 1) is NaN while
// min_(1, NaN) is 1.
void AsmAvx2F64Processor::min_(u16 d, u16 a, u16 b) { binary(VX_PS("minpd", "minps"), d, b, a); }

// The instruction overwrites one of its three inputs, so the form depends on which input d already
// is.
void AsmAvx2F64Processor::fma(u16 d, u16 a, u16 b, u16 c) {
    const char* s = VX_PS("pd", "ps");
    // The 231 form computes d = a * b + d, the 132 form d = d * third + second. In the last case d
    // differs from a and b, so copying c into it first destroys no factor.
    if (d == c)
        text->appendf("    vfmadd231%s ymm%u, ymm%u, ymm%u\n", s, d, a, b);
    else if (d == a)
        text->appendf("    vfmadd132%s ymm%u, ymm%u, ymm%u\n", s, d, c, b);
    else if (d == b)
        text->appendf("    vfmadd132%s ymm%u, ymm%u, ymm%u\n", s, d, c, a);
    else
        text->appendf("    vmovapd     ymm%u, ymm%u\n    vfmadd231%s ymm%u, ymm%u, ymm%u\n", d, c, s, d, a, b);
}

// Flips the sign bit instead of subtracting from zero, so +0 becomes -0. The masks named by these
// labels come from the blocks that end_kernel prints.
void AsmAvx2F64Processor::neg(u16 d, u16 a) {
    if (single)
        text->appendf("    vxorps ymm%u, ymm%u, ymmword ptr [rip + .Lvexa_signmask32]\n", d, a);
    else
        text->appendf("    vxorpd ymm%u, ymm%u, ymmword ptr [rip + .Lvexa_signmask]\n", d, a);
}

// Clears the sign bit, which also turns -0 into +0 and leaves a NaN a NaN.
void AsmAvx2F64Processor::fabs_(u16 d, u16 a) {
    if (single)
        text->appendf("    vandps ymm%u, ymm%u, ymmword ptr [rip + .Lvexa_absmask32]\n", d, a);
    else
        text->appendf("    vandpd ymm%u, ymm%u, ymmword ptr [rip + .Lvexa_absmask]\n", d, a);
}

void AsmAvx2F64Processor::sqrt_(u16 d, u16 a) { text->appendf("    v%s ymm%u, ymm%u\n", VX_PS("sqrtpd", "sqrtps"), d, a); }
void AsmAvx2F64Processor::floor_(u16 d, u16 a) {
    // The immediate is a rounding mode plus 8, which suppresses the inexact exception. Mode 1
    // rounds down, so -1.5 becomes -2; ceil_ uses mode 2 and trunc_ mode 3, and both give -1.
    text->appendf("    v%s ymm%u, ymm%u, 9\n", VX_PS("roundpd", "roundps"), d, a);
}
void AsmAvx2F64Processor::ceil_(u16 d, u16 a) {
    text->appendf("    v%s ymm%u, ymm%u, 10\n", VX_PS("roundpd", "roundps"), d, a);
}
void AsmAvx2F64Processor::trunc_(u16 d, u16 a) {
    text->appendf("    v%s ymm%u, ymm%u, 11\n", VX_PS("roundpd", "roundps"), d, a);
}
// Copies all 256 bits, so the same instruction serves float, integer and mask lanes.
void AsmAvx2F64Processor::mov(u16 d, u16 a) { text->appendf("    vmovapd ymm%u, ymm%u\n", d, a); }

// ---- math routines ---------------------------------------------------------------------------------

void AsmAvx2F64Processor::pow_(u16 d, u16 a, u16 b) { call_two(kAsmPow, d, a, b); }
void AsmAvx2F64Processor::atan2_(u16 d, u16 a, u16 b) { call_two(kAsmAtan2, d, a, b); }
void AsmAvx2F64Processor::exp_(u16 d, u16 a) { call_one(kAsmExp, d, a); }
void AsmAvx2F64Processor::log_(u16 d, u16 a) { call_one(kAsmLog, d, a); }
void AsmAvx2F64Processor::sin_(u16 d, u16 a) { call_one(kAsmSin, d, a); }
void AsmAvx2F64Processor::cos_(u16 d, u16 a) { call_one(kAsmCos, d, a); }
void AsmAvx2F64Processor::tan_(u16 d, u16 a) { call_one(kAsmTan, d, a); }
void AsmAvx2F64Processor::asin_(u16 d, u16 a) { call_one(kAsmAsin, d, a); }
void AsmAvx2F64Processor::acos_(u16 d, u16 a) { call_one(kAsmAcos, d, a); }
void AsmAvx2F64Processor::atan_(u16 d, u16 a) { call_one(kAsmAtan, d, a); }
void AsmAvx2F64Processor::sinh_(u16 d, u16 a) { call_one(kAsmSinh, d, a); }
void AsmAvx2F64Processor::cosh_(u16 d, u16 a) { call_one(kAsmCosh, d, a); }
void AsmAvx2F64Processor::tanh_(u16 d, u16 a) { call_one(kAsmTanh, d, a); }
void AsmAvx2F64Processor::asinh_(u16 d, u16 a) { call_one(kAsmAsinh, d, a); }
void AsmAvx2F64Processor::acosh_(u16 d, u16 a) { call_one(kAsmAcosh, d, a); }
void AsmAvx2F64Processor::atanh_(u16 d, u16 a) { call_one(kAsmAtanh, d, a); }
void AsmAvx2F64Processor::erf_(u16 d, u16 a) { call_one(kAsmErf, d, a); }
void AsmAvx2F64Processor::erfc_(u16 d, u16 a) { call_one(kAsmErfc, d, a); }
void AsmAvx2F64Processor::cbrt_(u16 d, u16 a) { call_one(kAsmCbrt, d, a); }
// AsmRoutine has no entry for expm1 or log1p, so both mark the kernel unsupported and print
// nothing.
void AsmAvx2F64Processor::expm1_(u16, u16) { unsupported = 1; }
void AsmAvx2F64Processor::log1p_(u16, u16) { unsupported = 1; }

// ---- comparisons and masks -------------------------------------------------------------------------

void AsmAvx2F64Processor::compare(u16 d, u16 a, u16 b, u32 predicate) {
    // Each lane becomes all ones or all zeros, which is what the mask operations and blend expect.
    text->appendf("    v%s ymm%u, ymm%u, ymm%u, %u\n", VX_PS("cmppd", "cmpps"), d, a, b, predicate);
}

void AsmAvx2F64Processor::cmp_lt(u16 d, u16 a, u16 b) { compare(d, a, b, kLt); }
void AsmAvx2F64Processor::cmp_le(u16 d, u16 a, u16 b) { compare(d, a, b, kLe); }
void AsmAvx2F64Processor::cmp_gt(u16 d, u16 a, u16 b) { compare(d, a, b, kGt); }
// With a NaN operand both this and cmp_lt are false, so neither can be replaced by mask_not of the
// other.
void AsmAvx2F64Processor::cmp_ge(u16 d, u16 a, u16 b) { compare(d, a, b, kGe); }
void AsmAvx2F64Processor::cmp_eq(u16 d, u16 a, u16 b) { compare(d, a, b, kEq); }
void AsmAvx2F64Processor::cmp_ne(u16 d, u16 a, u16 b) { compare(d, a, b, kNeq); }
// A value is unordered with itself only when it is NaN.
void AsmAvx2F64Processor::is_nan(u16 d, u16 a) { compare(d, a, a, kUnord); }

// A lane is finite when its absolute value is below infinity and it is ordered with itself. The
// first part is built in ymm15 and a is read for the last time by the instruction that first
// writes d, so d may be a.
void AsmAvx2F64Processor::is_finite(u16 d, u16 a) {
    if (single) {
        text->appendf("    vandps ymm15, ymm%u, ymmword ptr [rip + .Lvexa_absmask32]\n"
                      "    vcmpps ymm15, ymm15, ymmword ptr [rip + .Lvexa_inf32], 17\n"
                      "    vcmpps ymm%u, ymm%u, ymm%u, 7\n    vandps ymm%u, ymm%u, ymm15\n",
                      a, d, a, a, d, d);
        return;
    }
    text->appendf("    vandpd ymm%u, ymm%u, ymmword ptr [rip + .Lvexa_absmask]\n"
                  "    vcmppd ymm%u, ymm%u, ymmword ptr [rip + .Lvexa_inf], 17\n"
                  "    vcmppd ymm%u, ymm%u, ymm%u, 7\n    vandpd ymm%u, ymm%u, ymm%u\n",
                  15, a, 15, 15, d, a, a, d, d, 15);
}

// Clearing the sign first lets one equality test catch both infinities; NaN compares unequal and
// gives false.
void AsmAvx2F64Processor::is_inf(u16 d, u16 a) {
    if (single) {
        text->appendf("    vandps ymm15, ymm%u, ymmword ptr [rip + .Lvexa_absmask32]\n"
                      "    vcmpps ymm%u, ymm15, ymmword ptr [rip + .Lvexa_inf32], 0\n",
                      a, d);
        return;
    }
    text->appendf("    vandpd ymm%u, ymm%u, ymmword ptr [rip + .Lvexa_absmask]\n"
                  "    vcmppd ymm%u, ymm%u, ymmword ptr [rip + .Lvexa_inf], 0\n",
                  15, a, d, 15);
}

// Purely bitwise, so the packed-double mnemonics are also right for float masks.
void AsmAvx2F64Processor::mask_and(u16 d, u16 a, u16 b) { text->appendf("    vandpd ymm%u, ymm%u, ymm%u\n", d, a, b); }
void AsmAvx2F64Processor::mask_or(u16 d, u16 a, u16 b) { text->appendf("    vorpd  ymm%u, ymm%u, ymm%u\n", d, a, b); }
void AsmAvx2F64Processor::mask_xor(u16 d, u16 a, u16 b) { text->appendf("    vxorpd ymm%u, ymm%u, ymm%u\n", d, a, b); }
void AsmAvx2F64Processor::mask_not(u16 d, u16 a) {
    text->appendf("    vxorpd ymm%u, ymm%u, ymmword ptr [rip + .Lvexa_allones]\n", d, a);
}

// The instruction takes the false value first and the true value second, the reverse of this
// parameter order. It looks only at the top bit of each mask lane.
void AsmAvx2F64Processor::blend(u16 d, u16 mask, u16 if_true, u16 if_false) {
    text->appendf("    v%s ymm%u, ymm%u, ymm%u, ymm%u\n", VX_PS("blendvpd", "blendvps"), d, if_false, if_true, mask);
}

// ---- integer lanes ---------------------------------------------------------------------------------

void AsmAvx2F64Processor::iadd(u16 d, u16 a, u16 b) { binary(VX_PS("paddq", "paddd"), d, a, b); }
void AsmAvx2F64Processor::isub(u16 d, u16 a, u16 b) { binary(VX_PS("psubq", "psubd"), d, a, b); }

// Both paths keep the low half of the product, which is the same for signed and unsigned input.
// For a = 2^32 + 3 and b = 5 the cross terms give 5, shifted to 5 * 2^32, and the low product adds
// 15. d is written by the last instruction alone, so it may be a or b.
void AsmAvx2F64Processor::imul(u16 d, u16 a, u16 b) {
    if (single) {
        text->appendf("    vpmulld ymm%u, ymm%u, ymm%u\n", d, a, b);
        return;
    }
    // The low 64 bits of the product from 32-bit pieces: (hi(a) lo(b) + hi(b) lo(a)) << 32 + lo(a) lo(b).
    text->appendf("    vpsrlq   ymm%u, ymm%u, 32\n    vpmuludq ymm%u, ymm%u, ymm%u\n    vpsrlq   ymm%u, ymm%u, 32\n"
                  "    vpmuludq ymm%u, ymm%u, ymm%u\n    vpaddq   ymm%u, ymm%u, ymm%u\n    vpsllq   ymm%u, ymm%u, 32\n"
                  "    vpmuludq ymm%u, ymm%u, ymm%u\n    vpaddq   ymm%u, ymm%u, ymm%u\n",
                  15, a, 15, 15, b, 0, b, 0, 0, a, 15, 15, 0, 15, 15, 0, a, b, d, 15, 0);
}

// AVX2 has only a signed greater-than for integers, so less-than swaps the operands.
void AsmAvx2F64Processor::cmp_ilt(u16 d, u16 a, u16 b) { binary(VX_PS("pcmpgtq", "pcmpgtd"), d, b, a); }
void AsmAvx2F64Processor::cmp_igt(u16 d, u16 a, u16 b) { binary(VX_PS("pcmpgtq", "pcmpgtd"), d, a, b); }
void AsmAvx2F64Processor::cmp_ieq(u16 d, u16 a, u16 b) { binary(VX_PS("pcmpeqq", "pcmpeqd"), d, a, b); }

// The int64 value of each double lane of src, rounded (halves away from zero) or truncated, with
// INT64_MIN for NaN, infinities and lanes outside [-2^63, 2^63). src is read only by the first two
// instructions and dst written only after them (dst may be src); t and u are temporaries.
void AsmAvx2F64Processor::convert_to_i64(u16 src, u16 dst, u16 t, u16 u, bool round) {
    // src, dst, t and u may overlap only in src and dst; t and u are written while the other
    // values are still needed.
    text->appendf("    vroundpd   ymm%u, ymm%u, 11\n", t, src);
    // Adding 0.5 and truncating would turn 0.49999999999999994 into 1; testing the exact fraction
    // keeps it 0, while 2.5 becomes 3 and -2.5 becomes -3. An infinite lane gives infinity minus
    // infinity, a NaN, which the clamp below handles.
    if (round) {
        // src - t is exact, and trunc(2 (src - t)) is +-1 exactly where |src - t| >= 0.5.
        text->appendf("    vsubpd     ymm%u, ymm%u, ymm%u\n    vaddpd     ymm%u, ymm%u, ymm%u\n"
                      "    vroundpd   ymm%u, ymm%u, 11\n    vaddpd     ymm%u, ymm%u, ymm%u\n",
                      u, src, t, u, u, u, u, u, t, t, u);
    }
    // NaN and lanes below -2^63 become -2^63 (vmaxpd returns its second source on NaN), lanes from
    // 2^63 up as well.
    broadcast_bits(dst, 0xC3E0000000000000ull);
    // dst must be the second source here, because that is the operand returned for NaN.
    text->appendf("    vmaxpd     ymm%u, ymm%u, ymm%u\n", t, t, dst);
    broadcast_bits(u, 0x43E0000000000000ull);
    // dst still holds -2^63 from the clamp, which is why the upper bound went into u. After the
    // blend every lane lies in [-2^63, 2^63), so hi fits the 32-bit conversion further down.
    text->appendf("    vcmppd     ymm%u, ymm%u, ymm%u, 29\n    vblendvpd  ymm%u, ymm%u, ymm%u, ymm%u\n", u, t, u, t, t,
                  dst, u);
    // t = hi * 2^32 + lo with hi = floor(t / 2^32) in [-2^31, 2^31) and lo in [0, 2^32).
    broadcast_bits(dst, 0x3DF0000000000000ull);  // 2^-32
    // Scaling by a power of two is exact, and flooring rather than truncating keeps lo
    // nonnegative. For t = -5, hi is -1 and lo is 4294967291.
    text->appendf("    vmulpd     ymm%u, ymm%u, ymm%u\n    vroundpd   ymm%u, ymm%u, 9\n", u, t, dst, u, u);
    broadcast_bits(dst, 0x41F0000000000000ull);  // 2^32
    text->appendf("    vmulpd     ymm%u, ymm%u, ymm%u\n    vsubpd     ymm%u, ymm%u, ymm%u\n", dst, u, dst, t, t, dst);
    broadcast_bits(dst, 0x4330000000000000ull);  // 2^52: lo's bits under its exponent
    // Adding 2^52 places lo in the low mantissa bits and the xor removes the exponent, leaving lo
    // as an integer. hi is converted, sign-extended and shifted up by 32, then added: -1 * 2^32 +
    // 4294967291 = -5.
    text->appendf("    vaddpd     ymm%u, ymm%u, ymm%u\n    vpxor      ymm%u, ymm%u, ymm%u\n"
                  "    vcvttpd2dq xmm%u, ymm%u\n    vpmovsxdq  ymm%u, xmm%u\n    vpsllq     ymm%u, ymm%u, 32\n"
                  "    vpaddq     ymm%u, ymm%u, ymm%u\n",
                  t, t, dst, t, t, dst, u, u, u, u, u, u, dst, u, t);
}

void AsmAvx2F64Processor::itrunc(u16 d, u16 a) {
    if (single) {
        text->appendf("    vcvttps2dq ymm%u, ymm%u\n", d, a);
        return;
    }
    // ymm0 and ymm15 are the temporaries, so neither may be a or d.
    convert_to_i64(a, d, 0, 15, false);
}

// In float kernels a value beyond int32 wraps instead of saturating: 3e9 gives -1294967296. NaN
// gives 0, the low half of INT64_MIN, whereas itrunc gives INT32_MIN.
void AsmAvx2F64Processor::iround(u16 d, u16 a) {
    if (!single) {
        convert_to_i64(a, d, 0, 15, true);
        return;
    }
    // Each float widened to double and rounded to int64; the lanes keep the low 32 bits.
    text->appendf("    vcvtps2pd  ymm1, xmm%u\n    vextractf128 xmm0, ymm%u, 1\n    vcvtps2pd  ymm0, xmm0\n", a, a);
    // Both halves of a are already widened into ymm1 and ymm0, so d can serve as a temporary even
    // when it is a.
    convert_to_i64(1, 1, 15, d, true);
    convert_to_i64(0, 0, 15, d, true);
    // vshufps takes the low dword of each int64 but works within 128-bit halves, giving lanes 0 1
    // 4 5 2 3 6 7; vpermq swaps the middle quadwords to restore the order.
    text->appendf("    vshufps    ymm%u, ymm1, ymm0, 0x88\n    vpermq     ymm%u, ymm%u, 0xD8\n", d, d, d);
}

// Splits an int64 into 32-bit halves, builds each as a double through its exponent bits, and adds
// them. For -1, hi is -1 and lo is 2^32 - 1, and the two offsets of 2^52 cancel.
void AsmAvx2F64Processor::itod(u16 d, u16 a) {
    if (single) {
        text->appendf("    vcvtdq2ps  ymm%u, ymm%u\n", d, a);
        return;
    }
    // lo + 2^52 and hi * 2^32 - 2^52, both exact, then one rounded sum.
    const char* bcast = "    movabs rax, %lld\n    vmovq  xmm%u, rax\n    vbroadcastsd ymm%u, xmm%u\n";
    text->appendf(bcast, 4841369599423283200LL, 15, 15, 15);
    // Mask 85 takes the even dwords from a, so lo sits under the exponent of 2^52 and reads as
    // 2^52 + lo.
    text->appendf("    vpblendd   ymm%u, ymm%u, ymm%u, 85\n", 15, 15, a);
    text->appendf("    vpsrlq     ymm%u, ymm%u, 32\n", 0, a);
    // d is first written here, after the last read of a, so d may be a.
    text->appendf(bcast, 4985484789646622720LL, d, d, d);
    // The xor sets the exponent of 2^84 and flips the sign bit of hi, which makes the lane 2^84 +
    // 2^63 + hi * 2^32 without a negative mantissa.
    text->appendf("    vpxor      ymm%u, ymm%u, ymm%u\n", 0, 0, d);
    text->appendf(bcast, 4985484789647671296LL, d, d, d);
    // The constant is 2^84 + 2^63 + 2^52, so the subtraction leaves hi * 2^32 - 2^52 exactly; only
    // the next addition rounds.
    text->appendf("    vsubpd     ymm%u, ymm%u, ymm%u\n", 0, 0, d);
    text->appendf("    vaddpd     ymm%u, ymm%u, ymm%u\n", d, 0, 15);
}

// ---- arrays ----------------------------------------------------------------------------------------

// Double-precision kernels only (asm_x86_arrays.cpp); a refused lookup prints nothing.

void AsmAvx2F64Processor::select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    // The single test comes first, so a float kernel never enters the lookup printer. unsupported
    // is only ever set here, so a later success does not hide an earlier refusal.
    if (single || !x86_text_select_by_index(x86_array_text(*this, text, false), d, elements, n, index)) unsupported = 1;
}
void AsmAvx2F64Processor::read_table(u16 d, u64 table, u32 stride, i64 n, u16 index) {
    if (single || !x86_text_read_table(x86_array_text(*this, text, false), d, table, stride, n, index)) unsupported = 1;
}
// Same pattern as read_table, but the last operand is the value searched for, not an index.
void AsmAvx2F64Processor::lower_bound_table(u16 d, u64 table, u32 stride, i64 n, u16 x) {
    if (single || !x86_text_lower_bound_table(x86_array_text(*this, text, false), d, table, stride, n, x)) unsupported = 1;
}
void AsmAvx2F64Processor::lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x) {
    // Takes its elements as references, like select_by_index, instead of a table with a stride.
    if (single || !x86_text_lower_bound_vars(x86_array_text(*this, text, false), d, elements, n, x)) unsupported = 1;
}

#undef VX_PS

}  // namespace vexang::processor
